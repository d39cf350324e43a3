/*
 * Turns request values and form texts into numbers and strings, throwing BadValue for what does
 * not fit. The member readers look a key up through one helper that treats absent, null and empty
 * text alike, then pass the value to the value readers, which send texts on to the two parsers. A
 * separate function prepares JSON for embedding in a page.
 */
#include "common/json_input.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace lojix {

int64_t parse_whole(std::string_view text) {
  std::string clean = trim(text);
  // A leading sign is skipped for the digit check, so a lone "-" leaves start equal to the size
  // and is rejected.
  size_t start = (!clean.empty() && (clean[0] == '+' || clean[0] == '-')) ? 1 : 0;
  if (start == clean.size() ||
      !std::all_of(clean.begin() + start, clean.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw BadValue("not a whole number: " + clean);
  // strtoll sets errno only on failure, so an old ERANGE would otherwise be mistaken for this
  // call's.
  errno = 0;
  long long value = std::strtoll(clean.c_str(), nullptr, 10);
  if (errno == ERANGE) throw BadValue("whole number out of range: " + clean);
  return value;
}

double parse_real(std::string_view text) {
  std::string clean = trim(text);
  if (clean.empty()) throw BadValue("not a number: empty text");
  // strtod alone would also accept "0x1F", "inf" and "nan"; this character filter keeps them out.
  bool plain = std::all_of(clean.begin(), clean.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
  });
  char* end = nullptr;
  double value = plain ? std::strtod(clean.c_str(), &end) : 0;
  // The end check catches leftovers such as "1-2", where strtod stops after the 1, and isfinite
  // catches overflow such as "1e999".
  if (!plain || end != clean.c_str() + clean.size() || !std::isfinite(value)) throw BadValue("not a number: " + clean);
  return value;
}

namespace {

bool is_empty(const json& value) {
  return value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
}

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  if (found == object.end() || is_empty(*found)) return nullptr;
  return &*found;
}

}  // namespace

int64_t json_value_id(const json& value, int64_t fallback) {
  if (is_empty(value)) return fallback;
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    double real = value.get<double>();
    // Up to 9e15, just under 2^53, a double still holds every whole number exactly, and the cast
    // fits int64_t. The cast drops the fraction: 12.9 gives 12 and -12.9 gives -12.
    if (!std::isfinite(real) || std::fabs(real) > 9e15) throw BadValue("id out of range");
    return static_cast<int64_t>(real);
  }
  if (value.is_string()) return parse_whole(value.get_ref<const std::string&>());
  throw BadValue("not an id");
}

double json_value_number(const json& value, double fallback) {
  if (is_empty(value)) return fallback;
  if (value.is_string()) return parse_real(value.get_ref<const std::string&>());
  if (!value.is_number()) throw BadValue("not a number");
  return value.get<double>();
}

int64_t json_id(const json& object, std::string_view key, int64_t fallback) {
  // A null pointer stands for an empty member; otherwise it points into object and lives no longer
  // than that.
  const json* value = member(object, key);
  return value ? json_value_id(*value, fallback) : fallback;
}

double json_number(const json& object, std::string_view key, double fallback) {
  const json* value = member(object, key);
  return value ? json_value_number(*value, fallback) : fallback;
}

double json_required_number(const json& object, std::string_view key) {
  if (!object.is_object()) throw BadValue("not an object");
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) throw BadValue("missing number: " + std::string(key));
  // Empty text has to be refused here, because json_value_number would quietly turn it into its
  // fallback of 0.
  if (found->is_string() && found->get_ref<const std::string&>().empty())
    throw BadValue("missing number: " + std::string(key));
  return json_value_number(*found);
}

std::string json_text(const json& object, std::string_view key, std::string_view fallback) {
  const json* value = member(object, key);
  if (!value) return std::string(fallback);
  if (!value->is_string()) throw BadValue("not a text: " + std::string(key));
  return value->get<std::string>();
}

std::string script_json(const json& value) {
  // Invalid UTF-8 is replaced rather than thrown on, so bad stored text cannot stop the output.
  std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace lojix
