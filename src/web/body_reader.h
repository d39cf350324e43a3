#pragma once
// The readers of request bodies that need nothing of the HTTP library (also built alone into the
// fuzz targets): url-encoded forms and JSON bodies, with the checks every body passes before any
// handler sees it.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace lojix::web {

// Deepest nesting of arrays and objects a JSON body may have; a deeper one is bad input.
inline constexpr int MAX_JSON_DEPTH = 64;

// Messages of the refusals of bad bodies (translated by the pages).
inline constexpr std::string_view BODY_TOO_DEEP = "请求数据无效：嵌套层数过多";
inline constexpr std::string_view BODY_NOT_UTF8 = "请求数据无效：文字不是有效的 UTF-8 编码";

// The deepest nesting of [ and { in a JSON text (brackets inside strings do not count); counting
// stops once `limit` is exceeded.
int json_nesting_depth(std::string_view text, int limit = MAX_JSON_DEPTH);

// Content-Type application/json (any case, with or without parameters).
bool is_json_content_type(std::string_view type);

// A JSON body as the handlers read it: an object, or {} when the body is empty, is not JSON or is
// not an object. A body nested deeper than MAX_JSON_DEPTH is also {} (the pipeline refuses such a
// body before any handler runs).
nlohmann::json read_json_object(std::string_view body);

// Percent-decoding with '+' as a space; a malformed escape stays as it is.
std::string url_decode(std::string_view text);
// Adds the fields of an application/x-www-form-urlencoded body.
void parse_urlencoded(std::string_view body, std::multimap<std::string, std::string>& form);

// Why a body (or its fields) cannot be accepted, or nullopt when it can: text that is not UTF-8,
// or JSON nested too deep.
std::optional<std::string_view> json_body_problem(std::string_view body);
std::optional<std::string_view> form_problem(const std::multimap<std::string, std::string>& form);

}  // namespace lojix::web
