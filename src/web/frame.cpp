#include "web/http.h"
#include "web/routes.h"

namespace lojix::web {

void register_frame_routes(Router& router) {}

}  // namespace lojix::web
