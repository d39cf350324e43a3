#pragma once
// The back-office documents of stock and purchasing: goods received (CP), wastage (CS) and the
// inventory count (IN), each written in one transaction through the ledger, and their sheets.
//
//   Outcome answer = stock::create_purchase(db, body, actor);      // {"ok", "doc_no", "total"}
//   if (auto sheet = stock::purchase_sheet(db, purchase_id))       // bytes + archive name
//     sales::_save_doc("purchases", sheet->file_name, sheet->bytes);
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/outcome.h"
#include "store/db.h"

namespace lojix::stock {

// A rendered sheet and the name it is archived and sent under.
struct Sheet {
  std::string file_name;
  std::string bytes;
};

// purchases.html: rows (the 50 latest purchases + supplier), suppliers.
nlohmann::json purchases_page_values(store::Db& db);
// Goods received: stock in through the ledger, weighted average cost, new prices.
Outcome create_purchase(store::Db& db, const nlohmann::json& body, const Actor& actor);
Outcome create_supplier(store::Db& db, const nlohmann::json& body, const Actor& actor);
std::optional<Sheet> purchase_sheet(store::Db& db, int64_t purchase_id);
// A purchase's lines with the product names, for the history on the page.
nlohmann::json purchase_lines(store::Db& db, int64_t purchase_id);

// wastage.html: rows (the 50 latest documents).
nlohmann::json wastage_page_values(store::Db& db);
Outcome create_wastage(store::Db& db, const nlohmann::json& body, const Actor& actor);
std::optional<Sheet> wastage_sheet(store::Db& db, int64_t wastage_id);

// The count list: products without variants, then variants, with a quantity above 0. Each line
// has id (the product), variant_id (0 for a product line), name, barcode, unit, qty, cost.
nlohmann::json _inventory_items(store::Db& db);
// inventory.html: items, inv_date, history (the 10 latest counts).
nlohmann::json inventory_page_values(store::Db& db, std::string_view date);
// The count: every kept line gets an item; a difference sets the quantity with a "count" movement.
// A line with variant_id counts that variant's own quantity; without, the product's own.
Outcome confirm_inventory(store::Db& db, const nlohmann::json& body, const Actor& actor);
// The inventory sheet of a date (YYYY-MM-DD; anything else means today) from the list as it stands.
Sheet inventory_sheet(store::Db& db, std::string_view date);

}  // namespace lojix::stock
