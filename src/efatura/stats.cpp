/*
 * Answers the e-Fatura requests: it checks the JSON body, takes the credentials from the single
 * settings row, obtains an access token and queries the documents, then returns them as JSON or as
 * a PDF. Bad input is refused before the settings are read or the network is used. The document
 * routes report a failed sign-in as 401 and a query that returns an error as 502. Listing and
 * export each run their own query; no documents are kept between them.
 */
#include "efatura/stats.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "common/json_input.h"
#include "common/money.h"
#include "common/secrets.h"
#include "common/text.h"
#include "common/time.h"
#include "efatura/dfe.h"
#include "efatura/http_client.h"
#include "store/db.h"

namespace lojix::efatura {

using json = nlohmann::json;

namespace {

constexpr std::string_view MSG_NIF_REQUIRED = "NIF 必填";
constexpr std::string_view MSG_SAVED = "凭据已保存";
constexpr std::string_view MSG_CREDENTIALS_MISSING = "请先填写 NIF 和密码";
constexpr std::string_view MSG_BAD_DIRECTION = "direction 必须是 E 或 R";
constexpr std::string_view MSG_DATES_MISSING = "请选择起始和结束日期";
constexpr std::string_view MSG_BAD_DOC_TYPES = "doc_types 必须是类型代码列表";
constexpr std::string_view MSG_NOT_CONFIGURED = "请先在设置中配置 e-Fatura 凭据";
constexpr std::string_view MSG_LOGIN_FAILED = "登录失败: ";
constexpr std::string_view MSG_INCOMPLETE = "参数不完整";
constexpr std::string_view MSG_EXPORT_NOT_CONFIGURED = "未配置 e-Fatura 凭据";

constexpr std::string_view SQL_CREDENTIALS = "SELECT efatura_login, efatura_password FROM settings WHERE id = 1";
constexpr std::string_view SQL_SETTINGS = "SELECT * FROM settings WHERE id = 1";
constexpr std::string_view SQL_SAVE_CREDENTIALS =
    "UPDATE settings SET efatura_login = ?, efatura_password = ? WHERE id = 1";

// A text member trimmed; absent or null is empty, another type ends the request.
std::string body_text(const json& body, const char* key) { return trim(json_text(body, key)); }

// direction: "E" when absent, null or empty; "" when it is not text at all (refused later).
std::string body_direction(const json& body) {
  // On a body that is not an object, find returns end, so the direction falls back to "E". Text is
  // not trimmed here: " E" is later refused.
  auto it = body.find("direction");
  if (it == body.end() || it->is_null()) return "E";
  if (!it->is_string()) return "";
  const std::string& text = it->get_ref<const std::string&>();
  return text.empty() ? "E" : text;
}

// A period bound: a real day as YYYY-MM-DD, else empty (counted as missing).
std::string body_date(const json& body, const char* key) {
  std::string text = body_text(body, key);
  return is_valid_date(text) ? text : std::string();
}

// DocumentTypeCodes as the service reads them: codes separated by commas. A list of codes is
// joined; nullopt when the value is neither.
std::optional<std::string> body_doc_types(const json& body) {
  auto it = body.find("doc_types");
  // Absent and null give the same empty text as an empty string or an empty list; only nullopt
  // makes fetch_documents refuse.
  if (it == body.end() || it->is_null()) return std::string();
  std::string codes;
  if (it->is_string()) {
    codes = trim(it->get_ref<const std::string&>());
  } else if (it->is_array()) {
    for (const auto& code : *it) {
      // Integers are accepted as codes, so ["FT", 3] gives "FT,3". Any other type, such as true or
      // 1.5, becomes the "\x01" marker, which the next line refuses together with blank codes.
      std::string one = code.is_string() ? trim(code.get_ref<const std::string&>())
                        : code.is_number_integer() ? std::to_string(code.get<int64_t>())
                                                   : std::string("\x01");
      if (one.empty() || one == "\x01") return std::nullopt;
      codes += (codes.empty() ? "" : ",") + one;
    }
  } else {
    return std::nullopt;
  }
  // Checks the joined text, so a list element "FT,FR" passes as two codes while one containing "&"
  // is refused. The unsigned char keeps the argument within the range isalnum accepts.
  for (unsigned char c : codes)
    if (!std::isalnum(c) && c != ',' && c != '-' && c != '_' && c != ' ') return std::nullopt;
  return codes;
}

struct Credentials {
  // Tells a missing settings row from a row whose login is empty; both leave login as an empty
  // text.
  bool has_row = false;
  std::string login;
  std::string stored_password;  // encrypted (or the older scrambled form)
};

Credentials stored_credentials(store::Db& db) {
  auto row = db.query_one(SQL_CREDENTIALS);
  if (!row) return {};
  return {true, row->text("efatura_login"), row->text("efatura_password")};
}

}  // namespace

json stats_page_values(store::Db& db) {
  Credentials credentials = stored_credentials(db);
  // Looks at the login alone, whereas fetch_documents also needs a stored password.
  return {{"configured", credentials.has_row && !credentials.login.empty()},
          {"nif", credentials.login},
          {"today", today_local()},
          {"month_start", this_month() + "-01"}};
}

Outcome save_credentials(store::Db& db, const json& body) {
  std::string login = body_text(body, "login");
  std::string password = body_text(body, "password");
  if (login.empty()) return refusal(std::string(MSG_NIF_REQUIRED));
  // The old password is read in the same transaction as the update that writes it back, so both
  // work on one state of the row.
  store::Tx tx(db);
  auto row = db.query_one(SQL_CREDENTIALS);
  // Three cases: a typed password is encrypted; an empty one carries over the stored text as it
  // is, without decrypting it; with neither, the result is empty.
  std::string stored = password.empty() ? (row ? row->text("efatura_password") : "") : encrypt_pwd(password);
  db.execute(SQL_SAVE_CREDENTIALS, {login, stored});
  tx.commit();
  return success({{"message", std::string(MSG_SAVED)}});
}

Outcome test_connection(store::Db& db, const json& body, const Context& context) {
  std::string login = body_text(body, "login");
  std::string password = body_text(body, "password");
  Credentials credentials = stored_credentials(db);
  // Each missing half is filled in on its own, so a typed login without a password is tried with
  // the stored password. Decryption runs only when the stored password is needed.
  if ((login.empty() || password.empty()) && !credentials.login.empty()) {
    if (login.empty()) login = credentials.login;
    if (password.empty()) password = decrypt_pwd(credentials.stored_password);
  }
  if (login.empty() || password.empty()) return refusal(std::string(MSG_CREDENTIALS_MISSING));
  try {
    LoginResult result = efatura::login(context, login, password);
    // A refused sign-in is still a 200 answer with ok false; only an exception leads to the 500
    // below.
    return {200, {{"ok", result.ok}, {"message", result.message}}};
  } catch (const std::exception& failure) {
    return refusal(first_chars(failure.what(), 200), 500);
  }
}

// The net amount is rounded from the unrounded sums, so it can differ by a cent from the two
// rounded figures: 10.004 and 2.006 show as 10.00 and 2.01, but the net 7.998 shows as 8.00.
static json summary_of(const json& items) {
  Summary sums = summarize(items);
  return {{"total_amount", round2(sums.amount)},
          {"total_tax", round2(sums.tax)},
          {"net_amount", round2(sums.amount - sums.tax)}};
}

Outcome fetch_documents(store::Db& db, const json& body, const Context& context) {
  std::string direction = body_direction(body);
  std::string date_start = body_date(body, "date_start");
  std::string date_end = body_date(body, "date_end");
  auto doc_types = body_doc_types(body);
  // The body is read completely first, then refused in a fixed order: direction, dates, document
  // types. A request with several mistakes gets the message of the first.
  if (direction != "E" && direction != "R") return refusal(std::string(MSG_BAD_DIRECTION));
  if (date_start.empty() || date_end.empty()) return refusal(std::string(MSG_DATES_MISSING));
  if (!doc_types) return refusal(std::string(MSG_BAD_DOC_TYPES));
  Credentials credentials = stored_credentials(db);
  if (credentials.login.empty() || credentials.stored_password.empty())
    return refusal(std::string(MSG_NOT_CONFIGURED));
  TokenResult token =
      get_access_token(context, credentials.login, decrypt_pwd(credentials.stored_password));
  // An empty access token is the sign of failure. The message is cut at 150 code points, not
  // bytes, so it stays valid UTF-8.
  if (token.access_token.empty())
    return refusal(std::string(MSG_LOGIN_FAILED) + first_chars(token.error, 150), 401);
  FetchResult fetched =
      fetch_all(context, token.access_token, credentials.login, direction, date_start, date_end, *doc_types);
  // Must come before items is dereferenced below.
  if (!fetched.error.empty()) return refusal(fetched.error, 502);
  // Computed before the items are moved into the answer; afterwards there would be nothing left to
  // add up.
  json summary = summary_of(*fetched.items);
  return success({{"total_count", fetched.total}, {"items", std::move(*fetched.items)}, {"summary", std::move(summary)}});
}

// Takes the same path as fetch_documents but does not read doc_types, so a type filter used for
// the list does not carry over to the PDF.
Outcome export_stats_pdf(store::Db& db, const json& body, const Context& context) {
  std::string direction = body_direction(body);
  std::string date_start = body_date(body, "date_start");
  std::string date_end = body_date(body, "date_end");
  if ((direction != "E" && direction != "R") || date_start.empty() || date_end.empty())
    return refusal(std::string(MSG_INCOMPLETE));
  // The whole row is read, not just the credentials, because the PDF is also built from the shop's
  // settings.
  auto settings = db.query_one(SQL_SETTINGS);
  std::string login = settings ? settings->text("efatura_login") : "";
  // A missing row also gives an empty login and returns here, so settings can be dereferenced from
  // this point on.
  if (login.empty()) return refusal(std::string(MSG_EXPORT_NOT_CONFIGURED));
  // Declared outside the try block because the error check and the PDF need it afterwards.
  FetchResult fetched;
  try {
    TokenResult token =
        get_access_token(context, login, decrypt_pwd(settings->text("efatura_password")));
    if (token.access_token.empty()) return refusal(first_chars(token.error, 150), 401);
    fetched = fetch_all(context, token.access_token, login, direction, date_start, date_end);
  } catch (const std::exception& failure) {
    // Whatever is thrown while decrypting, signing in or fetching ends as 401; a query that
    // reports its failure in error gets the 502 below.
    return refusal(first_chars(failure.what(), 150), 401);
  }
  if (!fetched.error.empty()) return refusal(fetched.error, 502);
  std::string pdf =
      build_stats_pdf(ShopSettings::from_row(settings->to_json()), direction, date_start, date_end, *fetched.items, fetched.total);
  // Base64 lets the binary PDF travel inside the JSON answer.
  return success({{"filename", stats_file_name(direction, date_start, date_end)}, {"base64", base64_encode(pdf)}});
}

}  // namespace lojix::efatura
