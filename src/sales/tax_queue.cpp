/*
 * Builds the page values for sale documents waiting to be reported, marks them in bulk as
 * reported, and stores the automatic upload flag. The reading side takes one snapshot for its
 * three queries and produces each row twice, in full and as a small display copy. Both writers
 * commit their own transaction before they return success. A document leaves the queue once its
 * tax_status turns from pending to authorized.
 */
#include "sales/tax_queue.h"

#include <nlohmann/json.hpp>

#include "common/money.h"
#include "store/schema.h"

namespace lojix::sales {

namespace {

constexpr std::string_view SQL_QUEUE_ROWS =
    "SELECT s.*, t.name terminal, u.username cashier FROM sales s LEFT JOIN terminals t ON t.id = s.terminal_id "
    "LEFT JOIN users u ON u.id = s.user_id WHERE s.tax_status = 'pending' AND s.doc_type IN ('talao', 'fatura', "
    "'recibo', 'fatura_recibo', 'nota_credito') ORDER BY s.id DESC LIMIT 200";
// There is no LIMIT here, so the totals can cover more documents than the 200 rows. Credit notes
// carry negated amounts: a sale of 50 and a note of -20 give n 2, total 30 and nc_n 1.
constexpr std::string_view SQL_QUEUE_TOTALS =
    "SELECT COUNT(*) n, COALESCE(SUM(total), 0) total, COALESCE(SUM(CASE WHEN doc_type = 'nota_credito' THEN 1 "
    "ELSE 0 END), 0) nc_n FROM sales WHERE tax_status = 'pending' AND doc_type IN ('talao', 'fatura', 'recibo', "
    "'fatura_recibo', 'nota_credito')";
// The type list must match the two queries above. The status test is narrower than theirs: a
// pending document that is not completed is listed and counted, but not changed.
constexpr std::string_view SQL_UPLOAD_ALL =
    "UPDATE sales SET tax_status = 'authorized' WHERE tax_status = 'pending' AND status = 'completed' AND "
    "doc_type IN ('talao', 'fatura', 'recibo', 'fatura_recibo', 'nota_credito')";
constexpr std::string_view SQL_AUTO_UPLOAD = "SELECT auto_upload FROM settings WHERE id = 1";
constexpr std::string_view SQL_SET_AUTO_UPLOAD = "UPDATE settings SET auto_upload = ? WHERE id = 1";

// The members of a row that the page shows: the page lays out these copies, so that each of its 200
// rows is not turned into template data with every column of the sale.
constexpr const char* SHOWN_MEMBERS[] = {"id", "receipt_no", "created_at", "doc_name", "customer_name", "customer_nif",
                                         "terminal", "cashier", "total_text", "is_voided", "is_credit_note"};

// The switch as a page script or form may send it: a flag, a number, or a text.
bool is_switched_on(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return false;
}

}  // namespace

json tax_queue_values(store::Db& db) {
  store::ReadSnapshot snapshot(db);
  json rows = json::array();
  json shown = json::array();
  for (const store::Row& row : db.query(SQL_QUEUE_ROWS)) {
    json item = row.to_json();
    const store::DocType* type = store::find_doc_type(row.text("doc_type"));
    item["doc_name"] = type ? std::string(type->name) : row.text("doc_type");
    item["is_credit_note"] = row.text("doc_type") == "nota_credito";
    item["is_voided"] = row.text("status") == "voided";
    item["total_text"] = dinheiro(row.real("total"));
    json line = json::object();
    // Runs after the four derived members are set and before item is moved away, since it copies
    // from item.
    for (const char* member : SHOWN_MEMBERS) line[member] = item[member];
    shown.push_back(std::move(line));
    rows.push_back(std::move(item));
  }
  // An aggregate without GROUP BY yields one row even for an empty queue, so totals is
  // dereferenced without a test.
  std::optional<store::Row> totals = db.query_one(SQL_QUEUE_TOTALS);
  json values = json::object();
  // Has to be read before rows is moved from on the next line.
  values["has_rows"] = !rows.empty();
  values["rows"] = std::move(rows);
  values["shown"] = std::move(shown);
  values["totals"] = totals->to_json();
  values["totals"]["total_text"] = dinheiro(totals->real("total"));
  values["auto_upload"] = db.scalar(SQL_AUTO_UPLOAD).as_int() != 0;
  return values;
}

Outcome upload_all(store::Db& db) {
  store::Tx tx(db);
  int64_t changed = db.execute(SQL_UPLOAD_ALL);
  tx.commit();
  return success({{"uploaded", changed}});
}

Outcome set_auto_upload(store::Db& db, const json& body) {
  // A body that is no object, or lacks the member, switches the flag off.
  bool on = body.is_object() && body.contains("auto_upload") && is_switched_on(body["auto_upload"]);
  store::Tx tx(db);
  db.execute(SQL_SET_AUTO_UPLOAD, {on ? 1 : 0});
  tx.commit();
  return success();
}

}  // namespace lojix::sales
