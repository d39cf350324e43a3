#include "web/http.h"
#include "web/routes.h"

namespace lojix::web {

void register_receipt_routes(Router& router) {}

}  // namespace lojix::web
