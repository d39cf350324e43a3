#pragma once
// The paragraph markup of the documents (<b>, <i>, <u>, <font color size name>, <br/>, &nbsp;)
// turned into Pango markup. Anything that is not one of these tags or a known entity is
// escaped so that it prints as written; a stray '&' never empties a paragraph.
#include <string>
#include <string_view>

namespace lojix::documents {

struct PangoMarkup {
  std::string text;
  bool plain = false;  // no markup at all: set as text, not parsed
};

PangoMarkup to_pango_markup(std::string_view markup);
// The text without tags, entities decoded: the fallback when Pango refuses the markup.
std::string markup_to_plain(std::string_view markup);

}  // namespace lojix::documents
