#pragma once
// The operations behind the e-Fatura routes: the statistics page's values, storing and testing
// the credentials, the documents of a period with their summary, and their PDF. Each reads its
// JSON body by the house rules and answers an Outcome with the route's status and message.
//
//   Outcome answer = efatura::fetch_documents(db, body, efatura::default_context());
#include <nlohmann/json_fwd.hpp>

#include "common/outcome.h"
#include "efatura/efatura.h"

namespace lojix::store {
class Db;
}

namespace lojix::efatura {

// configured (a settings row with an efatura_login) and nif (the stored login), plus the period
// the page starts with (this month).
nlohmann::json stats_page_values(store::Db& db);
// body: login, password. An empty password keeps the stored one.
Outcome save_credentials(store::Db& db, const nlohmann::json& body);
// body: login, password, each completed from the settings when missing.
Outcome test_connection(store::Db& db, const nlohmann::json& body, const Context& context);
// body: direction, date_start, date_end, doc_types.
Outcome fetch_documents(store::Db& db, const nlohmann::json& body, const Context& context);
// body: direction, date_start, date_end. Answers filename and base64; no file is written.
Outcome export_stats_pdf(store::Db& db, const nlohmann::json& body, const Context& context);

}  // namespace lojix::efatura
