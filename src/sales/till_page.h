#pragma once
// What the till page embeds: the active catalogue, variants, customers, terminals, and the
// document types the user may issue.
#include <nlohmann/json_fwd.hpp>

#include "common/outcome.h"
#include "store/db.h"

namespace lojix::sales {

// The till page's own values; see the list at the top of web/pos.cpp.
nlohmann::json pos_page_values(store::Db& db, const Actor& actor);

}  // namespace lojix::sales
