/*
 * Takes documents back in the way their state allows: a void keeps the row, a delete removes it, a
 * credit note cancels it with a new document, and marking as uploaded moves it from the delete
 * route to the credit note route. Each operation reads the sale inside a transaction, refuses on
 * the wrong state, returns the goods where the type calls for it, and then writes the new state.
 * Files are touched only after the commit, so a file problem cannot undo the database change.
 */
#include "sales/takeback.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "common/money.h"
#include "common/paths.h"
#include "documents/pdf.h"
#include "sales/sale_document.h"
#include "stock/ledger.h"
#include "store/schema.h"

namespace lojix::sales {

namespace {

constexpr std::string_view SQL_SALE = "SELECT * FROM sales WHERE id = ?";
constexpr std::string_view SQL_LINES =
    "SELECT product_id, variant_id, qty, price, cost, discount, vat_rate FROM sale_items WHERE sale_id = ? "
    "ORDER BY id";
constexpr std::string_view SQL_SET_VOIDED = "UPDATE sales SET status = 'voided' WHERE id = ?";
constexpr std::string_view SQL_DELETE_PAYMENTS = "DELETE FROM sale_payments WHERE sale_id = ?";
constexpr std::string_view SQL_DELETE_ITEMS = "DELETE FROM sale_items WHERE sale_id = ?";
constexpr std::string_view SQL_DELETE_SALE = "DELETE FROM sales WHERE id = ?";
constexpr std::string_view SQL_SET_AUTHORIZED = "UPDATE sales SET tax_status = 'authorized' WHERE id = ?";
// The note starts as completed and pending with an empty payment method, and nc_from points back
// to the credited sale. No payment rows are written for it, so it does not alter the sums of
// close_shift.
constexpr std::string_view SQL_CREDIT_NOTE_INSERT =
    "INSERT INTO sales (receipt_no, terminal_id, customer_id, user_id, subtotal, discount, vat_amount, total, "
    "doc_type, payment_method, shift_id, customer_name, customer_nif, customer_address, customer_phone, "
    "customer_email, nif_verified, nc_from, tax_status, status) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'nota_credito', '', ?, ?, ?, ?, ?, ?, ?, ?, 'pending', 'completed')";
constexpr std::string_view SQL_LINE_COPY =
    "INSERT INTO sale_items (sale_id, product_id, variant_id, qty, price, cost, discount, vat_rate) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
// Status and link change in one statement, so that a refunded sale carries its note.
constexpr std::string_view SQL_SET_REFUNDED = "UPDATE sales SET status = 'refunded', nc_id = ? WHERE id = ?";

constexpr std::string_view MSG_MISSING = "票据不存在";

// A credit note's amount: the credited one negated, rounded to the cent (never a negative zero).
double negated(double amount) { return round2(-amount) + 0.0; }

// Every line of the document back into stock, in line order, as one movement each.
void return_lines(store::Db& db, const std::vector<store::Row>& lines, stock::Movement type, int64_t ref_id,
                  int64_t user_id) {
  for (const store::Row& line : lines) {
    // The quantity goes in with the sign stored on the line. This runs inside the caller's
    // transaction, so a failure on a later line also takes back the earlier movements, and ref_id
    // ties each movement to the sale.
    stock::change_stock(db, {line.integer("product_id"), line.integer("variant_id"), line.real("qty"), type, ref_id,
                             user_id, ""});
  }
}

// The return note of a voided slip, archived after the commit. The void stands whatever happens
// here; a failure is reported on the console only.
void archive_return_note(store::Db& db, int64_t sale_id, const std::string& receipt_no) {
  try {
    // Read again after the commit, so the note is built from the sale as voided.
    std::optional<SaleDocumentContext> context = _sale_ctx(db, sale_id);
    if (!context) return;
    std::string bytes = documents::build_return_note_pdf(context->sale, context->shop);
    _save_doc("devolucao", receipt_no + "_devolucao.pdf", bytes);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "[void] the return note of %s was not archived: %s\n", receipt_no.c_str(), error.what());
  }
}

// The archived PDF of a deleted document, removed after the commit when it is there.
void remove_archived_pdf(std::string_view doc_type, const std::string& receipt_no) {
  const DocFolder* folder = find_doc_folder(_sale_doc_folder(doc_type));
  std::string name = receipt_no + ".pdf";
  // Numbers are plain names; a stored number that is not one is never taken for a path.
  if (!folder || receipt_no.empty() || name.find_first_of("/\\") != std::string::npos || receipt_no == "." ||
      receipt_no == "..")
    return;
  // The error_code overloads report instead of throwing; the deletion is already committed, and an
  // exception here would make it look failed.
  std::error_code error;
  std::filesystem::path path = data_folder() / folder->folder / name;
  // symlink_status does not follow links, so a link or folder under that name is left alone. A
  // document that was never archived also ends here, without a message.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error))) return;
  // remove also returns false when the file has vanished in the meantime; that sets no error and
  // is not reported.
  if (!std::filesystem::remove(path, error) && error) std::fprintf(stderr, "[delete] %s was not removed: %s\n", path.c_str(), error.message().c_str());
}

}  // namespace

// The database half of a void, with no file output. Only slips and quotations pass; the row, its
// lines and its payments stay, and the live and closing sums of the shifts leave out voided sales.
Outcome record_void(store::Db& db, int64_t sale_id, const Actor& actor) {
  store::Tx tx(db);
  std::optional<store::Row> sale = db.query_one(SQL_SALE, {sale_id});
  if (!sale) return refusal(std::string(MSG_MISSING), 404);
  if (sale->text("status") != "completed") return refusal("该票据已不是完成状态");
  if (sale->integer("converted_to") != 0) return refusal("已转换的票据请退回转换后的正式票据");
  std::string type = sale->text("doc_type");
  if (type != "talao" && type != "orcamento")
    return refusal("正式票据不能直接退回（e-Fatura 二期走 nota de crédito 作废流程）");
  // A quotation never moved stock.
  if (type == "talao")
    return_lines(db, db.query(SQL_LINES, {sale_id}), stock::Movement::void_sale, sale_id, actor.user_id);
  db.execute(SQL_SET_VOIDED, {sale_id});
  tx.commit();
  // doc_type is there for void_sale, which needs it to decide on the return note.
  return success({{"voided", sale->text("receipt_no")}, {"doc_type", type}});
}

// Voids first and archives second, as the return note must exist only for a void that was
// committed. Quotations get none, since no goods came back.
Outcome void_sale(store::Db& db, int64_t sale_id, const Actor& actor) {
  Outcome outcome = record_void(db, sale_id, actor);
  if (!outcome.ok()) return outcome;
  std::string receipt_no = outcome.body["voided"].get<std::string>();
  if (outcome.body["doc_type"] == "talao") archive_return_note(db, sale_id, receipt_no);
  // Only an aid between the two functions, so it is dropped from the answer.
  outcome.body.erase("doc_type");
  return outcome;
}

// Removes the sale for good, its goods going back to stock first. Only a completed, unconverted
// sale that is still pending for tax can go; anything later has to be cancelled by a credit note.
Outcome delete_sale(store::Db& db, int64_t sale_id, const Actor& actor) {
  store::Tx tx(db);
  std::optional<store::Row> sale = db.query_one(SQL_SALE, {sale_id});
  if (!sale) return refusal(std::string(MSG_MISSING), 404);
  if (sale->text("status") != "completed") return refusal("只有完成状态的票据可删除");
  if (sale->integer("converted_to") != 0) return refusal("已转换的票据请删除转换后的正式票据");
  if (sale->text("tax_status") != "pending")
    return refusal("该票据已上传 e-Fatura，不能删除，请用红字退回单（Nota de Crédito）作废");
  std::string type = sale->text("doc_type");
  // A credit note's goods went back to stock when it was issued, and the document it cancels stays
  // refunded with its link: deleting it would leave that document cancelled by nothing.
  if (type == "nota_credito") return refusal(std::string(MSG_CREDIT_NOTE_NOT_DELETABLE));
  // The lines must be read before they are deleted below, because the stock movements are made
  // from them. A quotation has none to make.
  if (type != "orcamento")
    return_lines(db, db.query(SQL_LINES, {sale_id}), stock::Movement::sale_delete, sale_id, actor.user_id);
  // Payments and lines go before the sale they point to, so that no row refers to a missing sale
  // at any step.
  db.execute(SQL_DELETE_PAYMENTS, {sale_id});
  db.execute(SQL_DELETE_ITEMS, {sale_id});
  db.execute(SQL_DELETE_SALE, {sale_id});
  tx.commit();

  std::string receipt_no = sale->text("receipt_no");
  // Waits for the commit: a removed file could not be brought back by a rollback.
  remove_archived_pdf(type, receipt_no);
  return success({{"deleted", receipt_no}});
}

// Only records that the document was uploaded; nothing is sent from here. Marking twice is
// accepted and changes nothing. Afterwards delete_sale refuses the document and issue_credit_note
// accepts it.
Outcome mark_uploaded(store::Db& db, int64_t sale_id) {
  store::Tx tx(db);
  std::optional<store::Row> sale = db.query_one(SQL_SALE, {sale_id});
  if (!sale) return refusal(std::string(MSG_MISSING), 404);
  std::string type = sale->text("doc_type");
  if (type == "orcamento" || type == "nota_credito") return refusal("该类型无需上传 e-Fatura");
  if (sale->text("status") != "completed") return refusal("已退回/已删除的票据不能上传");
  db.execute(SQL_SET_AUTHORIZED, {sale_id});
  tx.commit();
  return success();
}

// Cancels an uploaded sale by a mirror document. Goods return, the note gets its number and lines,
// and the sale becomes refunded, all in one transaction, so a failure midway leaves the sale as it
// was.
Outcome issue_credit_note(store::Db& db, int64_t sale_id, const Actor& actor) {
  store::Tx tx(db);
  std::optional<store::Row> sale = db.query_one(SQL_SALE, {sale_id});
  if (!sale) return refusal(std::string(MSG_MISSING), 404);
  if (sale->text("status") != "completed") return refusal("该票据已不是完成状态");
  if (sale->integer("nc_id") != 0) return refusal("该票据已有红字退回单");
  // The counterpart of the check in delete_sale: a pending document is deleted, an uploaded one is
  // credited.
  if (sale->text("tax_status") == "pending") return refusal("该票据还未上传 e-Fatura，可直接删除，无需红字退回");
  std::string type = sale->text("doc_type");
  if (type == "orcamento" || type == "nota_credito") return refusal("预算单/红字单不能开红字");
  if (sale->integer("converted_to") != 0) return refusal("已转换的票据请退回转换后的正式票据");

  std::vector<store::Row> lines = db.query(SQL_LINES, {sale_id});
  // The movements refer to the credited sale; the note has no id yet at this point.
  return_lines(db, lines, stock::Movement::credit_note, sale_id, actor.user_id);
  std::string nc_no = store::next_doc_no(db, "NC");
  // Only the sums change sign: a total of 24.60 becomes -24.60. The customer is copied from the
  // sale's snapshot, not from the customer file, so the note names whom the original named. The
  // shift is also the original's, the user the one issuing.
  db.execute(SQL_CREDIT_NOTE_INSERT,
             {nc_no, (*sale)["terminal_id"], (*sale)["customer_id"], actor.user_id, negated(sale->real("subtotal")),
              negated(sale->real("discount")), negated(sale->real("vat_amount")), negated(sale->real("total")),
              sale->integer("shift_id"), sale->text("customer_name"), sale->text("customer_nif"),
              sale->text("customer_address"), sale->text("customer_phone"), sale->text("customer_email"),
              sale->integer("nif_verified"), sale_id});
  int64_t nc_id = db.last_insert_id();
  // Quantities and prices are copied unchanged, so the lines of a note stay as sold while its sums
  // are negative.
  for (const store::Row& line : lines) {
    db.execute(SQL_LINE_COPY, {nc_id, line["product_id"], line["variant_id"], line["qty"], line["price"],
                               line["cost"], line["discount"], line["vat_rate"]});
  }
  // With the status no longer completed, the sale can't be voided, deleted, converted, marked or
  // credited again.
  db.execute(SQL_SET_REFUNDED, {nc_id, sale_id});
  tx.commit();
  return success({{"nc_no", nc_no}, {"nc_id", nc_id}});
}

}  // namespace lojix::sales
