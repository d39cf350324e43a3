/*
 * Turns loosely typed JSON bodies and form texts into checked values and builds the answers of the
 * till's operations. The readers for ids, amounts, numbers and texts share one lookup that treats
 * absent, null and empty text alike, so the caller's fallback applies before any type check; the
 * required amount bypasses it. What cannot be read is thrown as BadValue, while a refusal is an
 * ordinary answer.
 */
#include "web/pos/pos_common.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace lojix::web::pos {

Answer refusal(std::string message, int status) {
  return {status, json{{"ok", false}, {"error", std::move(message)}}};
}

Answer success(json extra) {
  // Extra members are copied after "ok" is set, so an "ok" inside extra replaces the true.
  json body = {{"ok", true}};
  for (auto& [key, value] : extra.items()) body[key] = value;
  return {200, std::move(body)};
}

bool Actor::can(std::string_view key) const {
  return std::find(perms.begin(), perms.end(), key) != perms.end();
}

std::string trim(std::string_view text) {
  constexpr std::string_view SPACE = " \t\n\r\f\v";
  size_t start = text.find_first_not_of(SPACE);
  if (start == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(SPACE);
  return std::string(text.substr(start, end - start + 1));
}

int64_t parse_whole(std::string_view text) {
  std::string clean = trim(text);
  // One leading sign is skipped for the digit check: "-12" passes, while "-" alone has no digits
  // left and throws. The check comes first because strtoll would read "12abc" as 12.
  size_t start = (!clean.empty() && (clean[0] == '+' || clean[0] == '-')) ? 1 : 0;
  if (start == clean.size() || !std::all_of(clean.begin() + start, clean.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw BadValue("not a whole number: " + clean);
  // strtoll reports overflow only through errno and never clears it, so a stale ERANGE would
  // reject a good number.
  errno = 0;
  long long value = std::strtoll(clean.c_str(), nullptr, 10);
  if (errno == ERANGE) throw BadValue("whole number out of range: " + clean);
  return value;
}

double parse_real(std::string_view text) {
  std::string clean = trim(text);
  if (clean.empty()) throw BadValue("empty number");
  char* end = nullptr;
  double value = std::strtod(clean.c_str(), &end);
  // Hexadecimal floats, "inf" and "nan" are not numbers a shop types.
  bool plain = clean.find_first_of("xXnNiI") == std::string::npos;
  if (end != clean.c_str() + clean.size() || !plain || !std::isfinite(value))
    throw BadValue("not a number: " + clean);
  return value;
}

namespace {

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  if (found->is_string() && found->get_ref<const std::string&>().empty()) return nullptr;
  return &*found;
}

}  // namespace

int64_t json_id(const json& object, std::string_view key, int64_t fallback) {
  const json* value = member(object, key);
  if (!value) return fallback;
  if (value->is_number_integer()) return value->get<int64_t>();
  if (value->is_number_float()) {
    double real = value->get<double>();
    // The bound keeps the cast defined and lies where doubles still hold whole numbers exactly.
    // The fraction is then cut toward zero: 12.9 gives 12.
    if (!std::isfinite(real) || std::fabs(real) > 9e15) throw BadValue("id out of range");
    return static_cast<int64_t>(real);
  }
  if (value->is_string()) return parse_whole(value->get_ref<const std::string&>());
  throw BadValue("not an id: " + std::string(key));
}

double json_amount(const json& object, std::string_view key, double fallback) {
  const json* value = member(object, key);
  if (!value) return fallback;
  if (!value->is_number()) throw BadValue("not a number: " + std::string(key));
  return value->get<double>();
}

double json_number(const json& object, std::string_view key, double fallback) {
  const json* value = member(object, key);
  if (!value) return fallback;
  if (value->is_string()) return parse_real(value->get_ref<const std::string&>());
  if (!value->is_number()) throw BadValue("not a number: " + std::string(key));
  return value->get<double>();
}

double json_required_amount(const json& object, std::string_view key) {
  if (!object.is_object()) throw BadValue("not an object");
  // Looked up directly because member() would report null as absent; here null and text both fail
  // the number test and throw.
  auto found = object.find(key);
  if (found == object.end() || !found->is_number()) throw BadValue("missing number: " + std::string(key));
  return found->get<double>();
}

std::string json_text(const json& object, std::string_view key, std::string_view fallback) {
  const json* value = member(object, key);
  if (!value) return std::string(fallback);
  if (!value->is_string()) throw BadValue("not a text: " + std::string(key));
  return value->get<std::string>();
}

std::string script_json(const json& value) {
  // Invalid UTF-8 is replaced instead of making dump throw. In JSON the three escaped characters
  // occur only inside strings, so the escapes decode to the same text.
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

}  // namespace lojix::web::pos
