#pragma once
// The sales register (the latest documents with their links) and the conversion of a sales slip
// into a formal document for a verified customer.
//
//   json values = sales::sales_register_values(db, actor);       // rows, customers, ...
//   Outcome made = sales::convert_sale(db, slip_id, body, actor); // new_sale_id, receipt_no, doc_type
#include <cstdint>

#include "common/json_input.h"
#include "common/outcome.h"
#include "store/db.h"

namespace lojix::sales {

// The register query: the 100 most recent sales, highest id first, each with every column of
// sales plus terminal, cashier, shift_opened, converted_no, nc_no and pay_detail.
std::vector<store::Row> sales_register_rows(store::Db& db);

// The values of the register page: `rows` (the register rows, each with the actions that its
// state and the actor's permissions allow: can_open, can_convert, can_void, can_delete, can_mark,
// can_credit, and doc_name, the type's name), `shown` (the same rows with only the members the page
// lays out), `customers` (every customer by name) and has_rows.
json sales_register_values(store::Db& db, const Actor& actor);

// Which actions the state of a document allows (permissions aside), as the register offers them.
struct DocumentActions {
  bool convert = false, void_it = false, remove = false, mark_uploaded = false, credit_note = false;
};
DocumentActions document_actions(const store::Row& sale);

// POST /api/sales/<id>/convert: the slip becomes a new formal document of body.to_type for the
// customer the body names (or the slip's own), checked as the checkout checks one. Refusals come
// back as answers with nothing written; a value of the wrong type throws before anything is written.
Outcome convert_sale(store::Db& db, int64_t sale_id, const json& body, const Actor& actor);

}  // namespace lojix::sales
