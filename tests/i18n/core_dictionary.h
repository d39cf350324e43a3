#pragma once
// The shipped core dictionaries alone, without the area files of the pages, so that the
// documented translations are checked against exactly the entries they are about.
#include <string_view>

#include "common/paths.h"
#include "i18n/dictionary.h"

namespace lojix::testing {

inline const i18n::Dictionary& core_dictionary(std::string_view lang) {
  static const i18n::Dictionary pt(i18n::load_dictionary_files({resource_folder() / "i18n" / "pt" / "core.json"}));
  static const i18n::Dictionary en(i18n::load_dictionary_files({resource_folder() / "i18n" / "en" / "core.json"}));
  return lang == "pt" ? pt : en;
}

}  // namespace lojix::testing
