#pragma once
// Interface translation: pages are written in Chinese and translated on the server.
// The dictionaries are resources/i18n/<lang>/*.json (core.json first, then the other files in
// name order; the first entry of a text wins), loaded once per process on first use.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace lojix::i18n {

// LANGS: zh "中文", pt "Português", en "English", in this order.
struct Language {
  const char* code;
  const char* label;
};
extern const Language LANGS[3];
inline constexpr std::string_view DEFAULT_LANG = "zh";
bool is_language(std::string_view code);

// Translates a whole HTML page into `lang` ("zh" returns it unchanged). Never throws:
// a failure returns the page untranslated.
std::string translate_html(std::string_view html, std::string_view lang);
// Translates one text by the text rule (used for attribute values and script-free text);
// any language but "pt" and "en" returns the text unchanged.
std::string translate_text(std::string_view text, std::string_view lang);
// The exact lookup `t`: the dictionary's entry for the text, or the text itself.
std::string translate(std::string_view text, std::string_view lang);
// The dictionary of a language as a JSON object, Chinese -> translation; {} for zh.
// The reference stays valid for the life of the process.
const nlohmann::json& i18n_dict(std::string_view lang);

// Forgets the loaded dictionaries so that the next translation reads the files again
// (for tests that change the resource folder or the files).
void reload_dictionaries();

// For page tests: the texts of a page that still hold a Chinese character (U+4E00..U+9FFF)
// outside script and style elements, in text, in character references, and in the attributes
// that people read (title, placeholder, alt, aria-label, label, and the value of button-like
// inputs). Each finding comes with a little context: the element it stands in. Text that
// the page marks as Chinese on purpose, right inside a tag with lang="zh" (the language
// switcher's "中文"), is not a finding; nor are that tag's attributes.
std::vector<std::string> untranslated_chinese(std::string_view html);

}  // namespace lojix::i18n
