#pragma once
// Shared pieces of the till's domain code: the answer of an operation, the acting user, and the
// reading of JSON bodies by the house rules (absent or empty takes the default, a wrong type ends
// the request).
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lojix::web::pos {

using json = nlohmann::json;

// What an operation answers: the HTTP status and the JSON body. Handlers send it as it is.
struct Answer {
  int status = 200;
  json body;
};

// {"ok": false, "error": message} with a 400/403/404 status.
Answer refusal(std::string message, int status = 400);
// {"ok": true, ...extra}
Answer success(json extra = json::object());

// The signed-in user on whose behalf an operation runs (0 and no keys when nobody is signed in).
struct Actor {
  int64_t user_id = 0;
  std::vector<std::string> perms;
  bool can(std::string_view key) const;
};

// Raised for a value of the wrong type or a number that does not parse; the pipeline answers
// HTTP 500 and nothing is committed.
struct BadValue : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Texts that parse as a whole (surrounding white space allowed), like the number fields of a form.
int64_t parse_whole(std::string_view text);
double parse_real(std::string_view text);

// Reading members of a JSON object. "Empty" means absent, null or the empty text.
// A whole number: an integer, or a text of digits; empty gives the fallback.
int64_t json_id(const json& object, std::string_view key, int64_t fallback = 0);
// An amount or quantity: a JSON number; empty gives the fallback; anything else throws.
double json_amount(const json& object, std::string_view key, double fallback = 0);
// A number that may also come as a numeric text (fields the pages fill from input boxes).
double json_number(const json& object, std::string_view key, double fallback = 0);
// A required JSON number: absent, null or any other type throws.
double json_required_amount(const json& object, std::string_view key);
// A text; empty gives the fallback; another type throws.
std::string json_text(const json& object, std::string_view key, std::string_view fallback = "");

// Surrounding ASCII white space removed.
std::string trim(std::string_view text);

// JSON text that can stand inside a <script> element: "<", ">" and "&" are escaped.
std::string script_json(const json& value);

}  // namespace lojix::web::pos
