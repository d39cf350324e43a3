#pragma once
// The tax queue: the documents still to be reported to the tax authority (pending, of a reportable
// type), their totals, marking them all as reported, and the automatic upload switch. Reporting is
// recorded here, not transmitted.
#include "common/json_input.h"
#include "common/outcome.h"
#include "store/db.h"

namespace lojix::sales {

// The values of the queue page: rows (the newest 200 queued documents with terminal and cashier),
// totals {n, total, nc_n} over the whole queue, auto_upload, has_rows, and shown (the same rows with
// only the members the page shows, formatted).
json tax_queue_values(store::Db& db);
// Every completed queued document marked reported: {"uploaded": count}.
Outcome upload_all(store::Db& db);
// The automatic upload flag from body.auto_upload (true, or any non-empty non-zero value).
Outcome set_auto_upload(store::Db& db, const json& body);

}  // namespace lojix::sales
