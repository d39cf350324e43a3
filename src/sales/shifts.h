#pragma once
// Cash-drawer shifts of a till: open with a float, live figures, close with the counted amounts.
#include <cstdint>

#include "store/db.h"
#include "common/json_input.h"
#include "common/outcome.h"

namespace lojix::sales {

// GET /api/shifts/current (terminal 0 means terminal 1).
Outcome current_shift(store::Db& db, int64_t terminal_id);
// POST /api/shifts/open: terminal_id, opening_cash.
Outcome open_shift(store::Db& db, const json& body, const Actor& actor);
// POST /api/shifts/close: terminal_id, declared_cash, declared_card.
Outcome close_shift(store::Db& db, const json& body);

}  // namespace lojix::sales
