#include "web/http.h"
#include "web/routes.h"

namespace lojix::web {

void register_users_routes(Router& router) {}

}  // namespace lojix::web
