#pragma once
// Cash-drawer shifts of a till: open with a float, live figures, close with the counted amounts.
#include <cstdint>

#include "store/db.h"
#include "web/pos/pos_common.h"

namespace lojix::web::pos {

// GET /api/shifts/current (terminal 0 means terminal 1).
Answer current_shift(store::Db& db, int64_t terminal_id);
// POST /api/shifts/open: terminal_id, opening_cash.
Answer open_shift(store::Db& db, const json& body, const Actor& actor);
// POST /api/shifts/close: terminal_id, declared_cash, declared_card.
Answer close_shift(store::Db& db, const json& body);

}  // namespace lojix::web::pos
