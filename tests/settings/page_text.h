#pragma once
// Checks on rendered pages shared by the settings and user page tests.
#include <string>

namespace lojix::testing {

// Whether a translated page still shows Chinese outside its script and style elements.
inline std::string chinese_outside_scripts(const std::string& html) {
  std::string visible;
  size_t at = 0;
  while (at < html.size()) {
    size_t open = std::string::npos;
    std::string close;
    for (const char* tag : {"<script", "<style"}) {
      size_t found = html.find(tag, at);
      if (found < open) open = found, close = std::string("</") + (tag + 1) + ">";
    }
    visible += html.substr(at, open == std::string::npos ? std::string::npos : open - at);
    if (open == std::string::npos) break;
    size_t end = html.find(close, open);
    at = end == std::string::npos ? html.size() : end + close.size();
  }
  for (size_t i = 0; i + 2 < visible.size(); ++i) {
    unsigned char c = visible[i];
    // U+4E00..U+9FFF are E4 B8 80 .. E9 BF BF in UTF-8.
    if (c >= 0xE4 && c <= 0xE9 && (c != 0xE4 || static_cast<unsigned char>(visible[i + 1]) >= 0xB8))
      return visible.substr(i > 60 ? i - 60 : 0, 140);
  }
  return "";
}

}  // namespace lojix::testing
