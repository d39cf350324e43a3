#pragma once
// The checkout: one cart from a till becomes one numbered sale document with its lines, stock
// movements and payments, written in a single transaction or not at all.
#include <cstdint>
#include <string_view>

#include "store/db.h"
#include "common/json_input.h"
#include "common/outcome.h"

namespace lojix::sales {

// The body of POST /api/pos/checkout, priced, checked and recorded. Refusals come back as
// answers; a value of the wrong type throws (HTTP 500) before anything is committed.
Outcome checkout(store::Db& db, const json& body, const Actor& actor);

}  // namespace lojix::sales
