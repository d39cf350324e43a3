/*
 * Checks, stores and looks up customers. A formal document's customer goes through
 * check_formal_customer, which validates the trimmed fields and then has verify_nif compare the
 * name with the local row; the resulting snapshot is what upsert_formal_customer writes, inside a
 * transaction its caller has opened. The customer page and the till use their own entry points,
 * which open and commit their own transactions and guard discount rates with the `discount` key.
 * Where several rows share a NIF, the exact NIF lookups settle on the lowest id.
 */
#include "customers/customers.h"

#include <cstdint>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace lojix::customers {

namespace {

constexpr std::string_view SQL_CUSTOMER_BY_NIF = "SELECT * FROM customers WHERE nif = ? ORDER BY id LIMIT 1";
constexpr std::string_view SQL_CUSTOMER_BY_ID = "SELECT * FROM customers WHERE id = ?";
constexpr std::string_view SQL_TYPE_DEFAULTS =
    "SELECT vip_discount_rate, wholesale_discount_rate FROM settings WHERE id = 1";
constexpr std::string_view SQL_EFATURA_SETUP =
    "SELECT efatura_client_id, efatura_api_base FROM settings WHERE id = 1";

constexpr std::string_view MSG_NAME_MATCHES = "✅ 本地客户，姓名一致";
// Only the first part of the message: verify_nif appends the stored name and the closing bracket.
constexpr std::string_view MSG_NAME_MISMATCH = "⚠️ 姓名与登记不符（本地客户：";
constexpr std::string_view MSG_EFATURA_PENDING = "NIF 格式正确；税务局实名核验将在 e-Fatura 凭据接入后自动启用";
constexpr std::string_view MSG_NOT_LOCAL = "NIF 格式正确；未在本地客户库找到（接入 e-Fatura 后可自动读取税务局登记名）";

// One code point from UTF-8; malformed bytes come back one by one as U+FFFD.
char32_t next_code_point(std::string_view text, size_t& pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start one, such
  // as a stray continuation byte.
  int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  // pos moves on even for a bad or cut-off sequence, otherwise the loop in _norm_name would never
  // end.
  if (length == 0 || pos + length > text.size()) {
    ++pos;
    return 0xFFFD;
  }
  // The mask drops the length bits of the lead. For ç (C3 A7), C3 & 1F leaves 3, and 3 << 6 | 27
  // gives E7.
  char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
  for (int i = 1; i < length; ++i) {
    unsigned char next = byte(pos + i);
    // Only the lead is skipped here, so the byte that broke the sequence is read again as a
    // possible start: C3 followed by "a" gives U+FFFD and then "a".
    if ((next & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    cp = (cp << 6) | (next & 0x3F);
  }
  pos += length;
  return cp;
}

// Three bytes is the longest form written. That is enough for _norm_name, whose filter lets
// nothing above ü (U+00FC) through.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The accented letters a name keeps (lower-case, precomposed).
constexpr char32_t NAME_ACCENTS[] = {U'ç', U'ã', U'õ', U'á', U'é', U'í', U'ó', U'ú', U'à',
                                     U'â', U'ê', U'ô', U'ä', U'ë', U'ï', U'ö', U'ü', U'ñ'};

bool is_name_accent(char32_t cp) {
  for (char32_t accent : NAME_ACCENTS)
    if (accent == cp) return true;
  return false;
}

// Lower-case mapping of the code points whose lower case can survive the filter: A-Z, the
// upper-case forms of the accented letters (Latin-1: lower = upper + 0x20), and the two
// letters whose full lower case is an ASCII letter (İ -> i + combining dot, Kelvin sign -> k).
char32_t name_lower(char32_t cp) {
  if (cp >= U'A' && cp <= U'Z') return cp + 0x20;
  // Only capitals whose lower case is in NAME_ACCENTS are mapped: Ç (C7) becomes ç (E7), while Å
  // stays as it is and the filter drops it.
  if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7 && is_name_accent(cp + 0x20)) return cp + 0x20;
  if (cp == 0x130) return U'i';
  if (cp == 0x212A) return U'k';
  return cp;
}

bool is_nine_digits(std::string_view text) {
  if (text.size() != 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

FormalCustomer formal_customer_from_json(const json& value) {
  // The empty customer returned for null is later refused by validate_formal_customer, at the NIF
  // check.
  if (value.is_null()) return {};
  if (!value.is_object()) throw BadValue("customer is not an object");
  return {json_text(value, "nif"), json_text(value, "name"), json_text(value, "phone"),
          json_text(value, "address"), json_text(value, "email")};
}

FormalCustomer trimmed(const FormalCustomer& c) {
  return {trim(c.nif), trim(c.name), trim(c.phone), trim(c.address), trim(c.email)};
}

bool is_nif_format(std::string_view nif) { return is_nine_digits(nif); }

// Spaces and punctuation vanish but accents count: "JOSÉ da Silva" and "José Da-Silva" both become
// "josédasilva", while "Jose da Silva" stays different. An accent sent as a separate combining
// mark is dropped, leaving the bare letter.
std::string _norm_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t pos = 0;
  while (pos < name.size()) {
    // Lower-casing must come before the filter, which knows only lower-case letters and would drop
    // capitals.
    char32_t cp = name_lower(next_code_point(name, pos));
    bool keep = (cp >= U'a' && cp <= U'z') || (cp >= U'0' && cp <= U'9') || is_name_accent(cp);
    if (keep) append_utf8(out, cp);
  }
  return out;
}

std::optional<store::Row> find_customer_by_nif(store::Db& db, std::string_view nif) {
  return db.query_one(SQL_CUSTOMER_BY_NIF, {std::string(nif)});
}

std::optional<store::Row> find_customer(store::Db& db, int64_t id) {
  return db.query_one(SQL_CUSTOMER_BY_ID, {id});
}

// Only a local row with a matching name gives verified = true. An empty name counts as a mismatch,
// and the message then shows the name on file.
NifVerification verify_nif(store::Db& db, std::string_view nif, std::string_view name) {
  if (auto customer = find_customer_by_nif(db, nif)) {
    std::string stored = customer->text("name");
    if (!name.empty() && _norm_name(name) == _norm_name(stored)) return {true, std::string(MSG_NAME_MATCHES)};
    return {false, std::string(MSG_NAME_MISMATCH) + stored + "）"};
  }
  auto setup = db.query_one(SQL_EFATURA_SETUP);
  // The e-Fatura settings only choose the wording; a NIF without a local row stays unverified
  // either way. Both the client id and the API base must be filled in.
  bool efatura_ready = setup && !setup->text("efatura_client_id").empty() && !setup->text("efatura_api_base").empty();
  return {false, std::string(efatura_ready ? MSG_EFATURA_PENDING : MSG_NOT_LOCAL)};
}

// Works on a trimmed copy, so a field of blanks counts as missing. The address is not checked, and
// the e-mail may be empty but otherwise needs an "@" and a "." somewhere.
std::optional<std::string> validate_formal_customer(const FormalCustomer& given) {
  FormalCustomer customer = trimmed(given);
  if (!is_nine_digits(customer.nif)) return "开票必须填写客户 NIF（9 位数字）";
  if (customer.name.empty()) return "开票必须填写客户全名（需与税务局登记一致）";
  if (customer.phone.empty()) return "开票必须填写客户电话";
  if (!customer.email.empty() &&
      (customer.email.find('@') == std::string::npos || customer.email.find('.') == std::string::npos))
    return "email 格式不正确（如 cliente@exemplo.cv；选填）";
  return std::nullopt;
}

FormalCheck check_formal_customer(store::Db& db, const FormalCustomer& given) {
  if (auto error = validate_formal_customer(given)) return {std::nullopt, *error};
  FormalCustomer snapshot = trimmed(given);
  // The untrimmed name will do here: _norm_name drops spaces, and the validation above has already
  // refused a blank name.
  NifVerification check = verify_nif(db, snapshot.nif, given.name);
  if (!check.verified) return {std::nullopt, "开票前必须核验客户 NIF+姓名：" + check.message};
  // On success the error is empty, on refusal the snapshot is; callers can test either one.
  return {std::move(snapshot), {}};
}

namespace {

// Same order and limit as SQL_CUSTOMER_BY_NIF, so that the row refreshed is the row verify_nif
// compared the name with. Change both together.
constexpr std::string_view SQL_CUSTOMER_ID_BY_NIF = "SELECT id FROM customers WHERE nif = ? ORDER BY id LIMIT 1";
constexpr std::string_view SQL_CUSTOMER_REFRESH =
    "UPDATE customers SET name = ?, address = ?, phone = ?, email = ? WHERE id = ?";
constexpr std::string_view SQL_CUSTOMER_ADD =
    "INSERT INTO customers (name, nif, phone, email, address) VALUES (?, ?, ?, ?, ?)";

}  // namespace

// The lookup and the write must belong to one transaction, and committing it is left to the
// caller. An existing row keeps its type, industry and discount rate.
int64_t upsert_formal_customer(store::Db& db, const FormalCustomer& snapshot) {
  if (!db.in_transaction()) throw std::logic_error("the customer upsert needs the caller's write transaction");
  store::Value existing = db.scalar(SQL_CUSTOMER_ID_BY_NIF, {snapshot.nif});
  if (!existing.is_null()) {
    // The values follow the placeholders of SQL_CUSTOMER_REFRESH, where the address comes second;
    // SQL_CUSTOMER_ADD has it last. An empty address or e-mail in the snapshot replaces the stored
    // one.
    db.execute(SQL_CUSTOMER_REFRESH, {snapshot.name, snapshot.address, snapshot.phone, snapshot.email, existing.as_int()});
    return existing.as_int();
  }
  db.execute(SQL_CUSTOMER_ADD, {snapshot.name, snapshot.nif, snapshot.phone, snapshot.email, snapshot.address});
  return db.last_insert_id();
}

double customer_discount_rate(const store::Row& customer, double vip_rate, double wholesale_rate) {
  double own = customer.real("discount_rate");
  // Zero means "no rate of its own": a VIP with 0 stored gets vip_rate, one with 5 stored gets 5.
  if (own != 0) return own;
  std::string type = customer.text("type");
  if (type == "vip") return vip_rate;
  if (type == "wholesale") return wholesale_rate;
  return 0;
}

json customer_type_defaults(store::Db& db) {
  // Without a settings row both defaults are 0, that is, no discount.
  auto row = db.query_one(SQL_TYPE_DEFAULTS);
  return {{"vip", row ? row->real("vip_discount_rate") : 0.0},
          {"wholesale", row ? row->real("wholesale_discount_rate") : 0.0}};
}

// ---- customer page -----------------------------------------------------------------------

namespace {

constexpr std::string_view SQL_CUSTOMERS_MATCHING =
    "SELECT * FROM customers WHERE name LIKE ? OR nif LIKE ? OR phone LIKE ? ORDER BY name LIMIT 100";
constexpr std::string_view SQL_CUSTOMERS_ALL = "SELECT * FROM customers ORDER BY name LIMIT 200";
// The eight columns stand in the same order in SQL_CUSTOMER_UPDATE, because save_customer_form
// fills both statements from one list of values.
constexpr std::string_view SQL_CUSTOMER_INSERT =
    "INSERT INTO customers (name, nif, phone, email, address, type, industry, discount_rate) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view SQL_CUSTOMER_UPDATE =
    "UPDATE customers SET name = ?, nif = ?, phone = ?, email = ?, address = ?, type = ?, industry = ?, "
    "discount_rate = ? WHERE id = ?";
constexpr std::string_view SQL_CUSTOMERS_SEARCH =
    "SELECT * FROM customers WHERE nif LIKE ? OR name LIKE ? OR phone LIKE ? LIMIT 10";

// An unknown key serves as its own label. The result may then point into the caller's text, so
// copy it if it has to outlive that text.
std::string_view type_label(std::string_view key) {
  for (const auto& type : CUSTOMER_TYPES)
    if (type.key == key) return type.label;
  return key;
}

}  // namespace

json customers_page_values(store::Db& db, std::string_view q_given) {
  std::string q = trim(q_given);
  std::vector<store::Row> rows;
  if (!q.empty()) {
    // One pattern serves all three columns: "91" becomes "%91%" and matches anywhere in the name,
    // NIF or phone.
    std::string like = "%" + q + "%";
    rows = db.query(SQL_CUSTOMERS_MATCHING, {like, like, like});
  } else {
    rows = db.query(SQL_CUSTOMERS_ALL);
  }
  json cust_types = json::object();
  for (const auto& type : CUSTOMER_TYPES) cust_types[std::string(type.key)] = type.label;

  // Besides every column, each row carries what the logic-less template cannot work out itself:
  // the type's label and the options of its edit form with the current type selected.
  json list = json::array();
  for (const auto& row : rows) {
    json item = row.to_json();
    std::string type = row.text("type");
    item["type_label"] = std::string(type_label(type));
    json options = json::array();
    for (const auto& option : CUSTOMER_TYPES)
      options.push_back({{"key", option.key}, {"label", option.label}, {"selected", option.key == type}});
    item["type_options"] = std::move(options);
    list.push_back(std::move(item));
  }
  json type_list = json::array();
  for (const auto& type : CUSTOMER_TYPES) type_list.push_back({{"key", type.key}, {"label", type.label}});
  // The page gets back the trimmed q. has_rows can still be read from rows, since only the JSON
  // list built from it was moved.
  return {{"rows", std::move(list)},
          {"q", q},
          {"cust_types", std::move(cust_types)},
          {"cust_type_list", std::move(type_list)},
          {"type_defaults", customer_type_defaults(db)},
          {"has_rows", !rows.empty()}};
}

Outcome save_customer_form(store::Db& db, const CustomerForm& form, const Actor& actor) {
  std::string type = form.type.empty() ? "normal" : form.type;
  store::Params values = {trim(form.name),  trim(form.nif),     trim(form.phone), trim(form.email),
                          trim(form.address), type, trim(form.industry), form.discount_rate};
  store::Tx tx(db);
  int64_t id = form.customer_id;
  // Without the key the posted rate must equal the stored one, or 0 for a new or unknown id. With
  // 5 stored, posting 5 passes, while 0 or 6 is refused before anything is written.
  if (!actor.can("discount")) {
    auto stored = id ? db.query_one("SELECT discount_rate FROM customers WHERE id = ?", {id}) : std::nullopt;
    double before = stored ? stored->real("discount_rate") : 0;
    if (form.discount_rate != before) return refusal(std::string(DISCOUNT_RATE_NEEDS_KEY), 403);
  }
  if (id) {
    // The id goes last, for the WHERE placeholder that follows the eight columns.
    values.push_back(id);
    db.execute(SQL_CUSTOMER_UPDATE, values);
  } else {
    db.execute(SQL_CUSTOMER_INSERT, values);
    id = db.last_insert_id();
  }
  tx.commit();
  return success({{"id", id}});
}

Outcome create_customer_quick(store::Db& db, const json& body, const Actor& actor) {
  std::string name = trim(json_text(body, "name"));
  if (name.empty()) return refusal("客户名称必填");
  std::string type = json_text(body, "type", "normal");
  double discount_rate = json_number(body, "discount_rate", 0);
  // A new customer has no earlier rate to compare with, so any rate other than 0 needs the key.
  if (discount_rate != 0 && !actor.can("discount")) return refusal(std::string(DISCOUNT_RATE_NEEDS_KEY), 403);
  store::Params values = {name,
                          trim(json_text(body, "nif")),
                          trim(json_text(body, "phone")),
                          trim(json_text(body, "email")),
                          trim(json_text(body, "address")),
                          type,
                          trim(json_text(body, "industry")),
                          discount_rate};
  store::Tx tx(db);
  db.execute(SQL_CUSTOMER_INSERT, values);
  int64_t id = db.last_insert_id();
  tx.commit();
  // The row is read back so that the answer carries every column as stored, including those the
  // insert does not set.
  auto row = find_customer(db, id);
  return success({{"customer", row ? row->to_json() : json(nullptr)}});
}

json search_customers(store::Db& db, std::string_view q_given) {
  std::string q = trim(q_given);
  // An empty q would become "%%", which matches any text, so it is answered without a query.
  if (q.empty()) return json::array();
  std::string like = "%" + q + "%";
  return store::rows_to_json(db.query(SQL_CUSTOMERS_SEARCH, {like, like, like}));
}

Outcome nif_lookup(store::Db& db, std::string_view nif_given, std::string_view name_given) {
  std::string nif = trim(nif_given);
  std::string name = trim(name_given);
  if (!is_nine_digits(nif)) return refusal("NIF 应为 9 位数字");
  NifVerification check = verify_nif(db, nif, name);
  // verify_nif returns no row, hence the second lookup. The customer is returned even when the
  // name is missing or differs, so "source" can be "local" while "verified" is false.
  auto customer = find_customer_by_nif(db, nif);
  return success({{"source", customer ? "local" : "none"},
                  {"customer", customer ? customer->to_json() : json(nullptr)},
                  {"verified", check.verified},
                  {"message", check.message}});
}

}  // namespace lojix::customers
