#include "i18n/i18n.h"

#include <nlohmann/json.hpp>

// Placeholder until the translation engine lands: every page stays Chinese.
namespace lojix::i18n {

const Language LANGS[3] = {{"zh", "中文"}, {"pt", "Português"}, {"en", "English"}};

bool is_language(std::string_view code) { return code == "zh" || code == "pt" || code == "en"; }
std::string translate_html(std::string_view html, std::string_view) { return std::string(html); }
std::string translate_text(std::string_view text, std::string_view) { return std::string(text); }
std::string translate(std::string_view text, std::string_view) { return std::string(text); }
const nlohmann::json& i18n_dict(std::string_view) {
  static const nlohmann::json empty = nlohmann::json::object();
  return empty;
}

}  // namespace lojix::i18n
