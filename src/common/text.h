#pragma once
// Escaping of data texts placed into HTML (and Pango markup, which reads the same entities).
#include <string>
#include <string_view>

namespace lojix {

// & < > " ' as entities; everything else as it is.
std::string escape_html(std::string_view text);
// Like escape_html for ASCII (the apostrophe stays), and every other character as a numeric
// character reference: such text is left alone by the page translation.
std::string character_references(std::string_view text);

}  // namespace lojix
