#pragma once
// Carts parked on the server, visible from every till; the checkout prices them when they come back.
#include <cstdint>

#include "store/db.h"
#include "common/json_input.h"
#include "common/outcome.h"

namespace lojix::sales {

// POST /api/pos/suspend: stores the cart as sent; answers its id.
Outcome suspend_cart(store::Db& db, const json& body, const Actor& actor);
// GET /api/pos/suspended: every held cart, newest first (a bare array).
json list_suspended_carts(store::Db& db);
// POST /api/pos/resume/<cart_id>: hands the cart out once and removes it.
Outcome resume_cart(store::Db& db, int64_t cart_id);
// POST /api/pos/suspended/<cart_id>/delete
Outcome delete_suspended_cart(store::Db& db, int64_t cart_id);

}  // namespace lojix::sales
