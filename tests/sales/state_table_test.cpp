// Every action of the register on every kind of document in every state: the answer, and what it
// leaves behind (rows, stock movements, archive files), or that it left nothing at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/paths.h"
#include "sales/checkout.h"
#include "sales/register.h"
#include "sales/sale_document.h"
#include "sales/takeback.h"
#include "sales/tax_queue.h"
#include "support/domain_fixture.h"

namespace lojix::testing {
namespace {

// Each value is a document in one state, built by make. The order must match the names in
// kind_name, which uses the value as an index, so a new kind goes at the same place in both lists.
enum class Kind {
  slip,
  slip_authorized,
  slip_voided,
  slip_converted,
  slip_converted_authorized,
  quote,
  quote_authorized,
  quote_voided,
  invoice,
  invoice_authorized,
  invoice_refunded,
  invoice_credited_completed,  // a damaged row: completed but already credited
  receipt,
  invoice_receipt_authorized,
  converted_invoice,
  credit_note,
  credit_note_authorized,
  missing,
};

// The order must match the names in action_name. Each value stands for one call in act.
enum class Action { void_it, remove, mark, credit, convert };

// The names become part of the test names, so they use only letters and underscores. A name
// missing from the list would shift the ones after it and leave the last index past the end.
const char* kind_name(Kind kind) {
  static const char* names[] = {"slip",          "slip_authorized",   "slip_voided",
                                "slip_converted", "slip_converted_authorized", "quote",
                                "quote_authorized", "quote_voided",   "invoice",
                                "invoice_authorized", "invoice_refunded", "invoice_credited_completed",
                                "receipt",       "invoice_receipt_authorized", "converted_invoice",
                                "credit_note",   "credit_note_authorized", "missing"};
  return names[static_cast<int>(kind)];
}
const char* action_name(Action action) {
  static const char* names[] = {"void", "delete", "mark_uploaded", "credit_note", "convert"};
  return names[static_cast<int>(action)];
}

// One cell of the table: an action on a kind of document, with the status and refusal text
// expected.
struct Case {
  Kind kind;
  Action action;
  int status;
  std::string error;  // "" on success
};

// Found by googletest through the namespace of Case, so a failure prints "slip/void" and not the
// raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const Case& c) {
  return out << kind_name(c.kind) << "/" << action_name(c.action);
}

// The refusals are written out in full, so a changed wording in the register shows up as a
// failure. They must stay above CASES, which copies them while it is being initialised: within one
// source file that happens from top to bottom.
const std::string NOT_COMPLETED = "该票据已不是完成状态";
const std::string VOID_CONVERTED = "已转换的票据请退回转换后的正式票据";
const std::string VOID_FORMAL = "正式票据不能直接退回（e-Fatura 二期走 nota de crédito 作废流程）";
const std::string DELETE_NOT_COMPLETED = "只有完成状态的票据可删除";
const std::string DELETE_CONVERTED = "已转换的票据请删除转换后的正式票据";
const std::string DELETE_REPORTED = "该票据已上传 e-Fatura，不能删除，请用红字退回单（Nota de Crédito）作废";
const std::string MARK_NO_UPLOAD = "该类型无需上传 e-Fatura";
const std::string MARK_NOT_COMPLETED = "已退回/已删除的票据不能上传";
const std::string CREDIT_AGAIN = "该票据已有红字退回单";
const std::string CREDIT_PENDING = "该票据还未上传 e-Fatura，可直接删除，无需红字退回";
const std::string CREDIT_TYPE = "预算单/红字单不能开红字";
const std::string CONVERT_NOT_SLIP = "只有小票可以转为正式票据";
const std::string CONVERT_AGAIN = "该小票已转换过";
const std::string CONVERT_TAKEN_BACK = "已退回的票据不能转换";
// Taken from the constant the register publishes, so this one text follows a change there by
// itself.
const std::string CREDIT_NOTE_KEPT(sales::MSG_CREDIT_NOTE_NOT_DELETABLE);

using K = Kind;
using A = Action;

// Where two refusals could apply, the row fixes which one wins. Deleting checks the state first,
// then the conversion, then the upload: a converted and authorized slip answers DELETE_CONVERTED,
// not DELETE_REPORTED. Crediting a pending quote answers CREDIT_PENDING, and only an authorized
// one gets as far as CREDIT_TYPE. Marking looks at the type before the state, so a voided quote
// answers MARK_NO_UPLOAD. Not each pair of kind and action has a row.
const Case CASES[] = {
    {K::slip, A::void_it, 200, ""},
    {K::slip, A::remove, 200, ""},
    {K::slip, A::mark, 200, ""},
    {K::slip, A::credit, 400, CREDIT_PENDING},
    {K::slip, A::convert, 200, ""},
    {K::slip_authorized, A::void_it, 200, ""},
    {K::slip_authorized, A::remove, 400, DELETE_REPORTED},
    {K::slip_authorized, A::mark, 200, ""},
    {K::slip_authorized, A::credit, 200, ""},
    {K::slip_authorized, A::convert, 200, ""},
    {K::slip_voided, A::void_it, 400, NOT_COMPLETED},
    {K::slip_voided, A::remove, 400, DELETE_NOT_COMPLETED},
    {K::slip_voided, A::mark, 400, MARK_NOT_COMPLETED},
    {K::slip_voided, A::credit, 400, NOT_COMPLETED},
    {K::slip_voided, A::convert, 400, CONVERT_TAKEN_BACK},
    {K::slip_converted, A::void_it, 400, VOID_CONVERTED},
    {K::slip_converted, A::remove, 400, DELETE_CONVERTED},
    {K::slip_converted, A::mark, 200, ""},
    {K::slip_converted, A::credit, 400, CREDIT_PENDING},
    {K::slip_converted, A::convert, 400, CONVERT_AGAIN},
    {K::slip_converted_authorized, A::credit, 400, VOID_CONVERTED},
    {K::slip_converted_authorized, A::remove, 400, DELETE_CONVERTED},
    {K::quote, A::void_it, 200, ""},
    {K::quote, A::remove, 200, ""},
    {K::quote, A::mark, 400, MARK_NO_UPLOAD},
    {K::quote, A::credit, 400, CREDIT_PENDING},
    {K::quote, A::convert, 400, CONVERT_NOT_SLIP},
    {K::quote_authorized, A::credit, 400, CREDIT_TYPE},
    {K::quote_authorized, A::remove, 400, DELETE_REPORTED},
    {K::quote_voided, A::void_it, 400, NOT_COMPLETED},
    {K::quote_voided, A::remove, 400, DELETE_NOT_COMPLETED},
    {K::quote_voided, A::mark, 400, MARK_NO_UPLOAD},
    {K::quote_voided, A::credit, 400, NOT_COMPLETED},
    {K::invoice, A::void_it, 400, VOID_FORMAL},
    {K::invoice, A::remove, 200, ""},
    {K::invoice, A::mark, 200, ""},
    {K::invoice, A::credit, 400, CREDIT_PENDING},
    {K::invoice, A::convert, 400, CONVERT_NOT_SLIP},
    {K::invoice_authorized, A::void_it, 400, VOID_FORMAL},
    {K::invoice_authorized, A::remove, 400, DELETE_REPORTED},
    {K::invoice_authorized, A::mark, 200, ""},
    {K::invoice_authorized, A::credit, 200, ""},
    {K::invoice_refunded, A::void_it, 400, NOT_COMPLETED},
    {K::invoice_refunded, A::remove, 400, DELETE_NOT_COMPLETED},
    {K::invoice_refunded, A::mark, 400, MARK_NOT_COMPLETED},
    {K::invoice_refunded, A::credit, 400, NOT_COMPLETED},
    {K::invoice_refunded, A::convert, 400, CONVERT_NOT_SLIP},
    {K::invoice_credited_completed, A::credit, 400, CREDIT_AGAIN},
    {K::receipt, A::remove, 200, ""},
    {K::receipt, A::void_it, 400, VOID_FORMAL},
    {K::invoice_receipt_authorized, A::credit, 200, ""},
    {K::invoice_receipt_authorized, A::remove, 400, DELETE_REPORTED},
    {K::converted_invoice, A::remove, 200, ""},
    {K::converted_invoice, A::void_it, 400, VOID_FORMAL},
    {K::converted_invoice, A::mark, 200, ""},
    {K::credit_note, A::void_it, 400, VOID_FORMAL},
    {K::credit_note, A::remove, 400, CREDIT_NOTE_KEPT},
    {K::credit_note, A::mark, 400, MARK_NO_UPLOAD},
    {K::credit_note, A::credit, 400, CREDIT_PENDING},
    {K::credit_note, A::convert, 400, CONVERT_NOT_SLIP},
    {K::credit_note_authorized, A::remove, 400, DELETE_REPORTED},
    {K::credit_note_authorized, A::credit, 400, CREDIT_TYPE},
    {K::credit_note_authorized, A::mark, 400, MARK_NO_UPLOAD},
    {K::missing, A::void_it, 404, "票据不存在"},
    {K::missing, A::remove, 404, "票据不存在"},
    {K::missing, A::mark, 404, "票据不存在"},
    {K::missing, A::credit, 404, "票据不存在"},
    {K::missing, A::convert, 404, "原票据不存在"},
};

// Each test starts from two products and one customer, makes its document with make, and acts on
// it with act. The document is made by the default cashier and acted on by user 7, which lets the
// checks tell the two sets of stock movements apart.
class StateTable : public DomainTest, public ::testing::WithParamInterface<Case> {
 protected:
  int64_t rice = 0, soap = 0;
  double rice_before = 0, soap_before = 0;  // stock before the document's goods left
  // Set only when make builds a converted_invoice. The id under test is then the invoice, and this
  // is the slip it came from.
  int64_t slip_of_conversion = 0;

  void SetUp() override {
    rice = add_product("Arroz 5kg", 150, 10);
    soap = add_product("Sabão", 40, 20);
    add_customer("Maria Tavares", "123456789");
    // Read before the first sale, so a document taken back must bring the stock to exactly these
    // numbers.
    rice_before = stock_of(rice);
    soap_before = stock_of(soap);
    // An empty hook body keeps the tests from opening documents on the machine that runs them.
    sales::set_open_path_hook([](const std::filesystem::path&) {});
  }
  void TearDown() override { sales::set_open_path_hook({}); }

  // Sells 2 rice and 3 soap. Two lines with different quantities show up a return that handles
  // only the first line or mixes the quantities, and they are why the checks expect 2 movements.
  // The three formal types carry the customer added in SetUp, while a talao or an orcamento goes
  // without.
  int64_t sell(const std::string& doc_type) {
    json cart = {{"items", {line(rice, 2, 150), line(soap, 3, 40)}}, {"doc_type", doc_type}};
    if (doc_type == "fatura" || doc_type == "recibo" || doc_type == "fatura_recibo")
      cart["customer"] = {{"nif", "123456789"}, {"name", "Maria Tavares"}, {"phone", "9911223"}};
    Outcome sold = sales::checkout(db, cart, cashier());
    EXPECT_EQ(sold.status, 200) << sold.body.dump();
    return sold.body["sale_id"].get<int64_t>();
  }
  // Sets the column directly, because the register refuses to mark some kinds. An authorized
  // quote, for one, can't be reached through mark_uploaded.
  void authorize(int64_t id) { db.execute("UPDATE sales SET tax_status = 'authorized' WHERE id = ?", {id}); }
  // Authorizes the invoice first, since a pending one can't be credited. The result is the id of
  // the credit note; the caller already holds the id of the invoice.
  int64_t credited(int64_t id) {
    authorize(id);
    Outcome note = sales::issue_credit_note(db, id, cashier());
    EXPECT_EQ(note.status, 200) << note.body.dump();
    return note.body["nc_id"].get<int64_t>();
  }
  // Returns the id of the new invoice. The slip stays in place, linked to it through converted_to.
  int64_t converted(int64_t slip) {
    Outcome made = sales::convert_sale(db, slip, {{"to_type", "fatura"}, {"nif", "123456789"},
                                                  {"customer_name", "Maria Tavares"}, {"phone", "9911223"}}, cashier());
    EXPECT_EQ(made.status, 200) << made.body.dump();
    return made.body["new_sale_id"].get<int64_t>();
  }

  // Builds the document through the register's own calls as far as they allow, so its items,
  // payments, stock and links are those of a real one. The result is the id the action will be
  // aimed at. Setup steps are checked with EXPECT, because ASSERT can't be used in a function that
  // returns a value.
  int64_t make(Kind kind) {
    switch (kind) {
      case K::slip: return sell("talao");
      case K::slip_authorized: { int64_t id = sell("talao"); authorize(id); return id; }
      case K::slip_voided: { int64_t id = sell("talao"); EXPECT_TRUE(sales::void_sale(db, id, cashier()).ok()); return id; }
      case K::slip_converted: { int64_t id = sell("talao"); converted(id); return id; }
      case K::slip_converted_authorized: { int64_t id = sell("talao"); converted(id); authorize(id); return id; }
      case K::quote: return sell("orcamento");
      case K::quote_authorized: { int64_t id = sell("orcamento"); authorize(id); return id; }
      case K::quote_voided: { int64_t id = sell("orcamento"); EXPECT_TRUE(sales::void_sale(db, id, cashier()).ok()); return id; }
      case K::invoice: return sell("fatura");
      case K::invoice_authorized: { int64_t id = sell("fatura"); authorize(id); return id; }
      // Drops the id of the note and returns the invoice, now refunded. The credit_note kind below
      // makes the same pair and returns the note.
      case K::invoice_refunded: { int64_t id = sell("fatura"); credited(id); return id; }
      case K::invoice_credited_completed: {
        int64_t id = sell("fatura");
        credited(id);
        // Only the status goes back, while nc_id still names the note. With the status left at
        // refunded, the answer would be NOT_COMPLETED and the check for an existing credit note
        // would never be reached.
        db.execute("UPDATE sales SET status = 'completed' WHERE id = ?", {id});
        return id;
      }
      case K::receipt: return sell("recibo");
      case K::invoice_receipt_authorized: { int64_t id = sell("fatura_recibo"); authorize(id); return id; }
      case K::converted_invoice: { slip_of_conversion = sell("talao"); return converted(slip_of_conversion); }
      case K::credit_note: return credited(sell("fatura"));
      case K::credit_note_authorized: {
        int64_t id = credited(sell("fatura"));
        // Goes through the upload queue, since marking a credit note by hand is refused. The queue
        // takes the note because it is still pending.
        EXPECT_TRUE(sales::upload_all(db).ok());
        return id;
      }
      // Far above the few ids a test creates, so no sale has it.
      case K::missing: return 999999;
    }
    // Reached only with a value outside the enum. Each case above returns.
    return 0;
  }

  // Acts as user 7, so the rows the action writes can be told from those make wrote. mark_uploaded
  // takes no user.
  Outcome act(Action action, int64_t id) {
    switch (action) {
      case A::void_it: return sales::void_sale(db, id, cashier(7));
      case A::remove: return sales::delete_sale(db, id, cashier(7));
      case A::mark: return sales::mark_uploaded(db, id);
      case A::credit: return sales::issue_credit_note(db, id, cashier(7));
      case A::convert:
        return sales::convert_sale(db, id, {{"to_type", "fatura"}, {"nif", "123456789"}, {"customer_name", "Maria Tavares"}, {"phone", "9911223"}},
                                   cashier(7));
    }
    return {};
  }

  // Counts only movements of user 7 that refer to this document. Stock that moved while the
  // document was being made is left out.
  int64_t movements(const std::string& type, int64_t ref) {
    return db.scalar("SELECT COUNT(*) FROM stock_movements WHERE type = ? AND ref_id = ? AND user_id = 7", {type, ref})
        .as_int();
  }
  std::filesystem::path archive(const std::string& folder, const std::string& name) {
    return data_folder() / folder / name;
  }
};

// A refusal must leave the database and the files as they were and ends the test early. A success
// goes on to the checks of its own action, which compare the row, the stock and the archive with
// what was noted before.
TEST_P(StateTable, AnswersAndLeavesWhatItShould) {
  const Case& c = GetParam();
  int64_t id = make(c.kind);
  // Empty for the missing kind, which is why the texts below fall back to "" and no PDF is
  // archived. Those rows expect 404 and never reach the code that reads before_row again.
  auto before_row = db.query_one("SELECT * FROM sales WHERE id = ?", {id});
  std::string doc_type = before_row ? before_row->text("doc_type") : "";
  std::string number = before_row ? before_row->text("receipt_no") : "";
  // Every document has its PDF archived, as after it was shown once.
  if (before_row) {
    auto context = sales::_sale_ctx(db, id);
    // Done before the snapshot, so that the new file doesn't count as a change. It also gives a
    // deletion a real PDF to remove.
    sales::archive_sale_document(db, *context);
  }
  // The stock after the document was made and before the action. For a plain sale of rice this is
  // rice_before - 2. Actions that move no goods must keep it, while those that take goods back
  // must reach rice_before.
  double rice_now = stock_of(rice), soap_now = stock_of(soap);
  // Nothing may be written between this snapshot and act, or a refusal would be blamed for it.
  std::string untouched = nothing_written();

  Outcome outcome = act(c.action, id);
  // ASSERT, because the rest reads fields that exist only in the expected kind of answer.
  ASSERT_EQ(outcome.status, c.status) << outcome.body.dump();
  if (c.status != 200) {
    EXPECT_EQ(outcome.body["ok"], false);
    EXPECT_EQ(outcome.body["error"], c.error);
    EXPECT_EQ(nothing_written(), untouched) << "a refusal wrote something";
    return;
  }
  EXPECT_EQ(outcome.body["ok"], true);
  // A quote takes no goods out of stock, so taking it back must return none.
  bool quotation = doc_type == "orcamento";
  auto after = db.query_one("SELECT * FROM sales WHERE id = ?", {id});
  // The last branch stands for the quote. Credit notes would land there too, but the folder is
  // used only after a successful deletion, and theirs is refused.
  std::string folder = doc_type == "talao" ? "receipts/TL" : doc_type == "fatura" ? "receipts/FT"
                       : doc_type == "recibo" ? "receipts/RC" : doc_type == "fatura_recibo" ? "receipts/FR"
                                                                                             : "receipts/OR";
  switch (c.action) {
    case A::void_it: {
      EXPECT_EQ(outcome.body["voided"], number);
      ASSERT_TRUE(after);
      EXPECT_EQ(after->text("status"), "voided");
      // Voiding changes the state of the sale and not what was reported: an authorized slip stays
      // authorized.
      EXPECT_EQ(after->text("tax_status"), before_row->text("tax_status"));
      // The return note is a file of its own, named after the voided document and kept in a folder
      // apart from the sale's PDF.
      bool note = std::filesystem::exists(archive("receipts/ND", number + "_devolucao.pdf"));
      if (quotation) {
        EXPECT_EQ(stock_of(rice), rice_now);
        EXPECT_EQ(movements("void", id), 0);
        EXPECT_FALSE(note);
      } else {
        EXPECT_EQ(stock_of(rice), rice_before);
        EXPECT_EQ(stock_of(soap), soap_before);
        // One movement for each of the two lines.
        EXPECT_EQ(movements("void", id), 2);
        EXPECT_TRUE(note);
      }
      break;
    }
    case A::remove: {
      EXPECT_EQ(outcome.body["deleted"], number);
      EXPECT_FALSE(after);
      // The items and payments must go with the sale, or they would stay behind under an id that
      // has no row. The stock movements stay and gain the two of the deletion.
      EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sale_items WHERE sale_id = ?", {id}).as_int(), 0);
      EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sale_payments WHERE sale_id = ?", {id}).as_int(), 0);
      EXPECT_FALSE(std::filesystem::exists(archive(folder, number + ".pdf")));
      if (quotation) {
        EXPECT_EQ(stock_of(rice), rice_now);
        EXPECT_EQ(movements("sale_delete", id), 0);
      } else {
        EXPECT_EQ(stock_of(rice), rice_before);
        EXPECT_EQ(stock_of(soap), soap_before);
        EXPECT_EQ(movements("sale_delete", id), 2);
      }
      if (c.kind == K::converted_invoice) {
        // The slip keeps its link: it can no longer be voided, deleted or converted.
        EXPECT_NE(db.scalar("SELECT converted_to FROM sales WHERE id = ?", {slip_of_conversion}).as_int(), 0);
        EXPECT_EQ(sales::void_sale(db, slip_of_conversion, cashier()).status, 400);
      }
      break;
    }
    case A::mark: {
      ASSERT_TRUE(after);
      EXPECT_EQ(after->text("tax_status"), "authorized");
      EXPECT_EQ(stock_of(rice), rice_now);
      break;
    }
    case A::credit: {
      int64_t nc_id = outcome.body["nc_id"].get<int64_t>();
      auto note = db.query_one("SELECT * FROM sales WHERE id = ?", {nc_id});
      ASSERT_TRUE(note);
      EXPECT_EQ(outcome.body["nc_no"], note->text("receipt_no"));
      EXPECT_EQ(note->text("receipt_no").substr(0, 3), "NC-");
      EXPECT_EQ(note->text("doc_type"), "nota_credito");
      EXPECT_EQ(note->text("status"), "completed");
      // The note starts as pending even though the document it cancels is authorized: it has to be
      // reported in its own right.
      EXPECT_EQ(note->text("tax_status"), "pending");
      EXPECT_EQ(note->text("payment_method"), "");
      EXPECT_EQ(note->integer("nc_from"), id);
      EXPECT_EQ(note->integer("user_id"), 7);
      // The amounts are the original's with the sign turned, so the two cancel out in a sum. A
      // discount of 0 becomes -0, which EXPECT_DOUBLE_EQ takes as equal to 0.
      for (const char* column : {"subtotal", "discount", "vat_amount", "total"})
        EXPECT_DOUBLE_EQ(note->real(column), -before_row->real(column)) << column;
      // Compared as text, so one loop can cover ids, names and the verified flag.
      for (const char* column : {"terminal_id", "customer_id", "shift_id", "customer_name", "customer_nif", "nif_verified"})
        EXPECT_EQ(note->text(column), before_row->text(column)) << column;
      EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sale_payments WHERE sale_id = ?", {nc_id}).as_int(), 0);
      // Each line is joined into one string and compared with the original's. The quantities and
      // prices keep their sign: only the totals in the sale's own row are negative.
      EXPECT_EQ(db.scalar("SELECT group_concat(product_id || ':' || variant_id || ':' || qty || ':' || price || ':' || "
                          "cost || ':' || vat_rate, ';') FROM sale_items WHERE sale_id = ?",
                          {nc_id}).as_text(),
                db.scalar("SELECT group_concat(product_id || ':' || variant_id || ':' || qty || ':' || price || ':' || "
                          "cost || ':' || vat_rate, ';') FROM sale_items WHERE sale_id = ?",
                          {id}).as_text());
      ASSERT_TRUE(after);
      EXPECT_EQ(after->text("status"), "refunded");
      // The link runs both ways: nc_from on the note names the document, and nc_id on the document
      // names the note.
      EXPECT_EQ(after->integer("nc_id"), nc_id);
      EXPECT_EQ(stock_of(rice), rice_before);
      EXPECT_EQ(stock_of(soap), soap_before);
      EXPECT_EQ(movements("credit_note", id), 2);
      // Issuing it renders nothing: the note's PDF is made when it is first shown.
      EXPECT_FALSE(std::filesystem::exists(archive("receipts/NC", note->text("receipt_no") + ".pdf")));
      break;
    }
    case A::convert: {
      int64_t new_id = outcome.body["new_sale_id"].get<int64_t>();
      ASSERT_TRUE(after);
      EXPECT_EQ(after->integer("converted_to"), new_id);
      // Converting doesn't close the slip. It stays completed, and converted_to is what blocks a
      // second conversion, a void or a deletion.
      EXPECT_EQ(after->text("status"), "completed");
      EXPECT_EQ(after->text("tax_status"), before_row->text("tax_status"));
      // The goods left with the slip, so the invoice made from it must not take them again. The
      // count below confirms that user 7 moved nothing, not even by two movements that cancel out.
      EXPECT_EQ(stock_of(rice), rice_now);
      EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM stock_movements WHERE user_id = 7").as_int(), 0);
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryDocument, StateTable, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // Joins with an underscore because googletest doesn't accept the slash
                           // that operator<< prints. The names must be unique too, so a pair of
                           // kind and action can stand in the table only once.
                           return std::string(kind_name(info.param.kind)) + "_" + action_name(info.param.action);
                         });

// The stock a document took returns exactly once, whichever way it is taken back, and the books
// of the ledger still add up: stock = first quantity + sum of its movements.
TEST_F(StateTable, StockComesBackOnceAndTheLedgerAddsUp) {
  // Three sales, one for each way back: void, credit note and deletion. Each takes 2 rice, hence
  // the 6 below.
  int64_t slip = sell("talao");
  int64_t invoice = sell("fatura");
  int64_t slip2 = sell("talao");
  EXPECT_EQ(stock_of(rice), rice_before - 6);
  EXPECT_TRUE(sales::void_sale(db, slip, cashier()).ok());
  // Marks the invoice as authorized and then issues the note, since the register credits only
  // reported documents.
  credited(invoice);
  EXPECT_TRUE(sales::delete_sale(db, slip2, cashier()).ok());
  EXPECT_EQ(stock_of(rice), rice_before);
  EXPECT_EQ(stock_of(soap), soap_before);
  // Second attempts of every kind change nothing.
  std::string settled = nothing_written();
  // The voided slip and the credited invoice still have rows and are refused with 400. The deleted
  // slip has none left, so it answers 404.
  EXPECT_EQ(sales::void_sale(db, slip, cashier()).status, 400);
  EXPECT_EQ(sales::delete_sale(db, slip2, cashier()).status, 404);
  EXPECT_EQ(sales::issue_credit_note(db, invoice, cashier()).status, 400);
  // Deleting the note would undo a return that already happened, so that is refused as well.
  int64_t note = db.scalar("SELECT nc_id FROM sales WHERE id = ?", {invoice}).as_int();
  EXPECT_EQ(sales::delete_sale(db, note, cashier()).status, 400);
  EXPECT_EQ(nothing_written(), settled);
  // Three sales of -2 and three returns of +2 add up to 0. A return booked twice, or one that
  // changed the stock without a movement, would break either this sum or the stock checks above.
  double moved = db.scalar("SELECT SUM(delta) FROM stock_movements WHERE product_id = ?", {rice}).as_double();
  EXPECT_EQ(moved, 0);
}

}  // namespace
}  // namespace lojix::testing
