#pragma once
// Taking a sale document back: a slip or quotation is voided, a document not yet reported is
// deleted, a reported one is cancelled by a credit note; and a document is marked as reported.
// Each action checks the document's state under the write lock, so a document is taken back at
// most once however many tills ask at the same moment; its goods go back through the stock ledger.
//
//   Outcome voided = sales::void_sale(db, sale_id, actor);          // {"voided": number}
//   Outcome note = sales::issue_credit_note(db, sale_id, actor);    // {"nc_no", "nc_id"}
#include <cstdint>

#include "common/outcome.h"
#include "store/db.h"

namespace lojix::sales {

// A slip or quotation becomes voided; a slip's goods go back to stock and its return note is
// archived in data/receipts/ND after the commit (a failed note does not undo the void).
Outcome void_sale(store::Db& db, int64_t sale_id, const Actor& actor);
// The void's database part alone (checks, stock, status, one commit), without the return note;
// void_sale is this plus the note.
Outcome record_void(store::Db& db, int64_t sale_id, const Actor& actor);
// A document not yet reported disappears with its lines and payments; its goods go back to stock
// (a quotation's never left) and its archived PDF is removed after the commit. A credit note is
// never deleted: its goods went back when it was issued.
Outcome delete_sale(store::Db& db, int64_t sale_id, const Actor& actor);
// The document counts as reported to the tax authority.
Outcome mark_uploaded(store::Db& db, int64_t sale_id);
// A reported document is cancelled by a new credit note with the negated amounts and the same
// lines; the document becomes refunded and its goods go back to stock.
Outcome issue_credit_note(store::Db& db, int64_t sale_id, const Actor& actor);

// The refusal of deleting a credit note.
inline constexpr std::string_view MSG_CREDIT_NOTE_NOT_DELETABLE =
    "红字退回单不能删除：其商品已在开具时退回库存，原票据保持已退回";

}  // namespace lojix::sales
