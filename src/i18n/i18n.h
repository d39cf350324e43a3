#pragma once
// Interface translation: pages are written in Chinese and translated on the server.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace lojix::i18n {

// LANGS: zh "中文", pt "Português", en "English", in this order.
struct Language {
  const char* code;
  const char* label;
};
extern const Language LANGS[3];
bool is_language(std::string_view code);

// Translates a whole HTML page into `lang` ("zh" returns it unchanged). Never throws:
// a failure returns the page untranslated.
std::string translate_html(std::string_view html, std::string_view lang);
// Translates one text by the text rule (used for attribute values and script-free text).
std::string translate_text(std::string_view text, std::string_view lang);
// The exact lookup `t`: the dictionary's entry for the text, or the text itself.
std::string translate(std::string_view text, std::string_view lang);
// The dictionary of a language as a JSON object, Chinese -> translation; {} for zh.
const nlohmann::json& i18n_dict(std::string_view lang);

}  // namespace lojix::i18n
