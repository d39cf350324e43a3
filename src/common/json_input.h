#pragma once
// Reading numbers and JSON request values by the house rules: absent or empty takes the default,
// a value of the wrong type or a number that does not parse ends the request (BadValue, which the
// pipeline answers with HTTP 500 before anything is committed).
//
//   int64_t id = json_id(body, "customer_id");             // 12, "12" or absent (0)
//   double qty = json_number(line, "qty", 1);              // 2, "2" or absent (1)
//   std::string note = json_text(body, "note");            // text or absent ("")
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace lojix {

using json = nlohmann::json;

struct BadValue : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Texts that parse as a whole (surrounding white space allowed), like the number fields of a form.
// A whole number: optional sign and digits. A real: plain decimal notation with an optional
// exponent; no hexadecimal floats, infinities or NaN, which would be stored as amounts that nothing
// can add up.
int64_t parse_whole(std::string_view text);
double parse_real(std::string_view text);

// Members of a JSON object. "Empty" means absent, null or the empty text.
// A whole number: an integer, a real (truncated), or a text of digits; empty gives the fallback.
int64_t json_id(const json& object, std::string_view key, int64_t fallback = 0);
// An amount or quantity: a JSON number, or a text that is a plain decimal number; empty gives the
// fallback; anything else (true included) throws.
double json_number(const json& object, std::string_view key, double fallback = 0);
// The same, but absent or null throws.
double json_required_number(const json& object, std::string_view key);
// A text; empty gives the fallback; another type throws.
std::string json_text(const json& object, std::string_view key, std::string_view fallback = "");
// A value (not a member) read as json_number reads one: null or "" gives the fallback.
double json_value_number(const json& value, double fallback = 0);
int64_t json_value_id(const json& value, int64_t fallback = 0);

// JSON text that can stand inside a <script> element: "<", ">" and "&" are escaped.
std::string script_json(const json& value);

}  // namespace lojix
