/*
 * Checks and decodes request bodies without keeping any state between calls. JSON is measured by a
 * plain bracket scan before the parser sees it, and what cannot be read as an object becomes {},
 * so callers need no error path. Form bodies are split first and decoded field by field;
 * form_problem() looks at the decoded fields, since an escape such as %FF yields a bad byte only
 * then.
 */
#include "web/body_reader.h"

#include <nlohmann/json.hpp>

#include <cctype>

#include "common/text.h"

namespace lojix::web {

// Does not validate: either closing bracket ends either kind of opening one. [{"a":"]"}] gives 2.
int json_nesting_depth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string.
      if (ch == '\\') ++i;
      else if (ch == '"') in_string = false;
      continue;
    }
    if (ch == '"') in_string = true;
    else if (ch == '[' || ch == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) return deepest;
    } else if (ch == ']' || ch == '}') {
      // Surplus closing brackets stop at zero; a negative depth would hide nesting that follows.
      if (depth > 0) --depth;
    }
  }
  return deepest;
}

bool is_json_content_type(std::string_view type) {
  constexpr std::string_view JSON_TYPE = "application/json";
  if (type.size() < JSON_TYPE.size()) return false;
  for (size_t i = 0; i < JSON_TYPE.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(type[i])) != JSON_TYPE[i]) return false;
  // The character after the type decides: "application/json;charset=utf-8" passes,
  // "application/jsonp" does not.
  return type.size() == JSON_TYPE.size() || type[JSON_TYPE.size()] == ';' || type[JSON_TYPE.size()] == ' ';
}

nlohmann::json read_json_object(std::string_view body) {
  if (body.empty() || json_nesting_depth(body) > MAX_JSON_DEPTH) return nlohmann::json::object();
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::json::object();
  return parsed;
}

namespace {

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  // Zero is a valid digit, so a character that is not hexadecimal needs a negative result.
  return -1;
}

}  // namespace

std::string url_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == '+') out += ' ';
    else if (ch == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // "%2B" gives 2 * 16 + 11 = 43, a plus sign that is added directly and so does not turn into
      // a space. An escape cut off by the end, such as "%4", is copied unchanged.
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else out += ch;
  }
  return out;
}

void parse_urlencoded(std::string_view body, std::multimap<std::string, std::string>& form) {
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t end = body.find('&', pos);
    if (end == std::string_view::npos) end = body.size();
    // Splitting comes before decoding, so an escaped & or = stays part of its field.
    std::string_view pair = body.substr(pos, end - pos);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string name = url_decode(pair.substr(0, eq));
      // Only the first = separates: "a=b=c" gives a the value "b=c", and "a" alone gives it an
      // empty value.
      std::string value = eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1));
      form.emplace(std::move(name), std::move(value));
    }
    pos = end + 1;
  }
}

std::optional<std::string_view> json_body_problem(std::string_view body) {
  if (!is_valid_utf8(body)) return BODY_NOT_UTF8;
  if (json_nesting_depth(body) > MAX_JSON_DEPTH) return BODY_TOO_DEEP;
  // Escapes can spell bytes that are not UTF-8 either (a lone surrogate, "\ud800"): the parser
  // refuses those, and such a body reads as {}.
  return std::nullopt;
}

std::optional<std::string_view> form_problem(const std::multimap<std::string, std::string>& form) {
  for (const auto& [name, value] : form)
    if (!is_valid_utf8(name) || !is_valid_utf8(value)) return BODY_NOT_UTF8;
  return std::nullopt;
}

}  // namespace lojix::web
