#pragma once
// What the till page embeds (the active catalogue, variants, customers, terminals) and the
// incremental product search.
#include <string_view>

#include "store/db.h"
#include "web/pos/pos_common.h"

namespace lojix::web::pos {

// The till page's own values; see the list at the top of web/pos.cpp.
json pos_page_values(store::Db& db, const Actor& actor);

// Active products by name or barcode, at most 20, in the table's order; a text that is exactly a
// barcode answers the products with that barcode; an empty q gives the first 200 by name.
json search_products(store::Db& db, std::string_view q);

}  // namespace lojix::web::pos
