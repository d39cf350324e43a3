#include "web/http.h"
#include "web/routes.h"

namespace lojix::web {

void register_settings_routes(Router& router) {}

}  // namespace lojix::web
