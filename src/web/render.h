#pragma once
// Page rendering: Mustache templates from the resource folder, JSON view data, and the values
// that every page receives.
//
// View data is JSON, converted for the template engine as follows:
//   - integers print as digits, reals in their shortest form with at least one decimal ("15.0",
//     "12.5"), booleans stay booleans (sections), null becomes false;
//   - objects and arrays become objects and lists; an empty list is false in a section.
//   - `fromjson`: every member whose name ends in "_json" and whose value is text (or null) gets a
//     sibling "fromjson_<name>" holding the parsed value (an empty object when the text is empty,
//     null or not JSON). A template reads a variant's options with
//         {{#fromjson_options_json}}{{size}} / {{color}}{{/fromjson_options_json}}
//     C++ code uses fromjson() below for the same rule.
//
// Templates include the shared layout with {{> _head}} and {{> _foot}}; partials are inlined when
// a template is loaded, and a template is reloaded when it or one of its partials changes on disk.
#include <string>
#include <string_view>

#include <kainjow/mustache.hpp>
#include <nlohmann/json.hpp>

namespace lojix::web {

using MustacheData = kainjow::mustache::data;

// The fromjson rule: parses JSON text; anything that fails (null, "", junk) is {}.
nlohmann::json fromjson(const nlohmann::json& text);

// Converts view data as described above.
MustacheData to_mustache(const nlohmann::json& value);

// JSON text that is safe inside a <script> element (<, >, & and the line separators escaped).
std::string script_json(const nlohmann::json& value);

// The view of a page: the top-level values of `values` that the template (with its partials)
// names in a tag, converted as above; values it never names are not converted at all.
MustacheData view_for_template(std::string_view name, const nlohmann::json& values);
// Renders templates/<name> with `view`; names missing there are looked up in `fallback`
// (may be null). Throws std::runtime_error when the template is missing or does not parse.
std::string render_template(std::string_view name, const MustacheData& view, const MustacheData* fallback);

// The values that depend only on the language and are built once per language:
// i18n_dict (the dictionary as an object) and i18n_json (the same as JSON text for scripts).
const MustacheData& language_values(std::string_view lang);

}  // namespace lojix::web
