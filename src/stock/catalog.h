#pragma once
// Catalogue lookups: the incremental product search of the till and the back office.
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "store/db.h"

namespace lojix::stock {

// Active products by name or barcode, at most 20, in the table's order, then names that match
// only with case and accents ignored ("agua" finds "Água"); a text that is exactly a barcode
// answers the products with that barcode; an empty q gives the first 200 by name.
nlohmann::json search_products(store::Db& db, std::string_view q);

}  // namespace lojix::stock
