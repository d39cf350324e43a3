/*
 * Rewrites the small HTML-like markup of document paragraphs for Pango, and can also strip it down
 * to plain text. to_pango_markup walks the input once from left to right: entities go through
 * entity_at, a recognised tag is swapped for its Pango form, and other characters are copied or
 * escaped one at a time. For a font tag, font_span translates the attributes that parse_attributes
 * has split. markup_to_plain is a separate scan that shares only the lower helper. Neither keeps
 * state between calls, and neither checks that tags are nested or closed.
 */
#include "documents/markup.h"

#include "common/text.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace lojix::documents {

namespace {

constexpr std::string_view NBSP = "\xC2\xA0";

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values, so the bytes of UTF-8 characters are cast to
  // unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The entity at text[pos] == '&': its Pango form, and how many bytes it takes; nullopt when
// it is not an entity we know.
std::optional<std::pair<std::string, size_t>> entity_at(std::string_view text, size_t pos) {
  size_t end = text.find(';', pos + 1);
  // At most 13 bytes from '&' to ';' inclusive, so a bare '&' does not pair up with a semicolon
  // far along the text. The limit also keeps a numeric reference to ten digits or fewer; where
  // long has 32 bits, strtol clamps a larger number to LONG_MAX, which the range check below
  // refuses.
  if (end == std::string_view::npos || end - pos > 12) return std::nullopt;
  std::string_view name = text.substr(pos + 1, end - pos - 1);
  size_t length = end - pos + 1;
  // XML predefines these five, so they are copied unchanged, '&' and ';' included.
  if (name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos") {
    return std::pair{std::string(text.substr(pos, length)), length};
  }
  // nbsp belongs to HTML, not to XML's predefined entities, so the UTF-8 character itself is
  // written instead.
  if (name == "nbsp") return std::pair{std::string(NBSP), length};
  if (name.size() >= 2 && name[0] == '#') {
    bool hex = name[1] == 'x' || name[1] == 'X';
    std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return std::nullopt;
    // strtol would accept a sign and stop quietly at a bad digit, so "&#-5;" and "&#12ab;" have to
    // be turned away here.
    for (char c : digits) {
      if (hex ? !std::isxdigit(static_cast<unsigned char>(c)) : !std::isdigit(static_cast<unsigned char>(c))) {
        return std::nullopt;
      }
    }
    long code = std::strtol(std::string(digits).c_str(), nullptr, hex ? 16 : 10);
    // Only characters XML allows; anything else would make Pango refuse the paragraph.
    bool allowed = code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
                   (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
    // Surrogates fall outside the ranges: "&#xD800;" gives nullopt, and to_pango_markup then
    // prints it as "&amp;#xD800;".
    if (!allowed) return std::nullopt;
    return std::pair{std::string(text.substr(pos, length)), length};
  }
  return std::nullopt;
}

struct Attribute {
  std::string name;
  std::string value;
};

// Splits the inside of a tag into lowercased names and raw values. Values may be in single quotes,
// double quotes or none, and spaces around '=' are accepted: color = "red" size=5 gives {color,
// red} and {size, 5}. A name without '=' gets an empty value.
std::vector<Attribute> parse_attributes(std::string_view text) {
  std::vector<Attribute> attributes;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != '=' && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::string name = lower(text.substr(start, i - start));
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::string value;
    if (i < text.size() && text[i] == '=') {
      ++i;
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
      if (i < text.size() && (text[i] == '\'' || text[i] == '"')) {
        char quote = text[i++];
        size_t end = text.find(quote, i);
        // An unclosed quote takes the rest of the text. The index then ends one past the size,
        // which is harmless because each loop tests i < text.size() before reading.
        if (end == std::string_view::npos) end = text.size();
        value = std::string(text.substr(i, end - i));
        i = end + 1;
      } else {
        size_t begin = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        value = std::string(text.substr(begin, i - begin));
      }
    }
    // Trailing spaces or a stray '=' produce an empty name, which is dropped.
    if (!name.empty()) attributes.push_back({name, value});
  }
  return attributes;
}

// <font ...> as a Pango <span ...>.
std::string font_span(std::string_view attributes_text) {
  std::string span = "<span";
  for (const Attribute& attribute : parse_attributes(attributes_text)) {
    if (attribute.name == "color" || attribute.name == "colour" || attribute.name == "fg" ||
        attribute.name == "textcolor") {
      span += " foreground=\"" + escape_html(attribute.value) + "\"";
    } else if (attribute.name == "backcolor" || attribute.name == "bgcolor") {
      span += " background=\"" + escape_html(attribute.value) + "\"";
    } else if (attribute.name == "size") {
      char* end = nullptr;
      // Pango counts size in 1024ths of a point, so size=5 becomes 5120 and 10.5 becomes 10752.
      // Text without a leading number, NaN and values outside 0 to 1000 leave the attribute out,
      // and the text keeps the surrounding size.
      double points = std::strtod(attribute.value.c_str(), &end);
      if (end != attribute.value.c_str() && points > 0 && points < 1000) {
        span += " size=\"" + std::to_string(static_cast<long>(points * 1024 + 0.5)) + "\"";
      }
    } else if (attribute.name == "name" || attribute.name == "face" || attribute.name == "fontname") {
      std::string_view font = attribute.value;
      // The part after the first dash selects weight and slant: "Helvetica-BoldOblique" gives
      // family Helvetica, bold, oblique. A name without a variant writes both as normal, so it
      // also cancels a surrounding bold or italic.
      size_t dash = font.find('-');
      std::string_view family = font.substr(0, dash);
      std::string_view variant = dash == std::string_view::npos ? std::string_view{} : font.substr(dash + 1);
      span += " font_family=\"" + escape_html(family) + "\"";
      span += variant.find("Bold") != std::string_view::npos ? " weight=\"bold\"" : " weight=\"normal\"";
      bool slanted = variant.find("Oblique") != std::string_view::npos || variant.find("Italic") != std::string_view::npos;
      span += slanted ? " style=\"oblique\"" : " style=\"normal\"";
    }
  }
  return span + ">";
}

}  // namespace

PangoMarkup to_pango_markup(std::string_view markup) {
  PangoMarkup out;
  // With none of these three characters there is nothing to translate or escape, so the text skips
  // the parser; line breaks and tabs still become spaces, as in the scan below.
  if (markup.find_first_of("<&>") == std::string_view::npos) {
    out.plain = true;
    out.text.assign(markup);
    for (char& c : out.text) {
      if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    return out;
  }
  std::string& text = out.text;
  text.reserve(markup.size() + 16);
  size_t i = 0;
  while (i < markup.size()) {
    char c = markup[i];
    if (c == '&') {
      // A known entity is consumed whole, so its own '&' is not escaped a second time. Otherwise
      // only the '&' is replaced and the scan goes on right behind it: "a & b" gives "a &amp; b".
      if (auto entity = entity_at(markup, i)) {
        text += entity->first;
        i += entity->second;
      } else {
        text += "&amp;";
        ++i;
      }
      continue;
    }
    if (c == '>') {
      text += "&gt;";
      ++i;
      continue;
    }
    // Source line breaks count as spaces; a line feed in the result comes from a br tag.
    if (c == '\n' || c == '\r' || c == '\t') {
      text += ' ';
      ++i;
      continue;
    }
    if (c != '<') {
      text += c;
      ++i;
      continue;
    }
    size_t close = markup.find('>', i + 1);
    size_t next_open = markup.find('<', i + 1);
    // A '<' followed by another '<' before any '>' is text. In "a < b <b>c</b>" the first one
    // prints as written and the second still opens bold.
    if (close == std::string_view::npos || (next_open != std::string_view::npos && next_open < close)) {
      text += "&lt;";
      ++i;
      continue;
    }
    std::string_view inside = markup.substr(i + 1, close - i - 1);
    bool closing = !inside.empty() && inside.front() == '/';
    if (closing) inside.remove_prefix(1);
    bool self_closing = !inside.empty() && inside.back() == '/';
    if (self_closing) inside.remove_suffix(1);
    size_t name_end = 0;
    while (name_end < inside.size() && std::isalpha(static_cast<unsigned char>(inside[name_end]))) ++name_end;
    std::string name = lower(inside.substr(0, name_end));
    std::string_view rest = inside.substr(name_end);
    // b, i and u are accepted only without attributes, so "<b1>" or "<b x=1>" prints as written.
    bool bare = rest.find_first_not_of(" \t") == std::string_view::npos;
    std::string replacement;
    if (name == "br" && !closing) {
      replacement = "\n";
    } else if ((name == "b" || name == "strong") && bare && !self_closing) {
      replacement = closing ? "</b>" : "<b>";
    } else if ((name == "i" || name == "em") && bare && !self_closing) {
      replacement = closing ? "</i>" : "<i>";
    } else if (name == "u" && bare && !self_closing) {
      replacement = closing ? "</u>" : "<u>";
    } else if (name == "font" && !self_closing) {
      // Every </font> closes a span, so font_span returns a span even when it used none of the
      // attributes.
      replacement = closing ? "</span>" : font_span(rest);
    } else {
      // Not a tag of ours: it prints as written.
      text += "&lt;";
      ++i;
      continue;
    }
    text += replacement;
    i = close + 1;
  }
  return out;
}

std::string markup_to_plain(std::string_view markup) {
  std::string out;
  size_t i = 0;
  while (i < markup.size()) {
    char c = markup[i];
    if (c == '<') {
      size_t close = markup.find('>', i + 1);
      // Anything up to the next '>' is dropped, known tag or not. A '<' with no '>' after it falls
      // through and is copied.
      if (close != std::string_view::npos) {
        // Three bytes are enough to recognise "br", "br/" and "br " at the start.
        std::string name = lower(markup.substr(i + 1, std::min<size_t>(close - i - 1, 3)));
        if (name.rfind("br", 0) == 0) out += '\n';
        i = close + 1;
        continue;
      }
    }
    if (c == '&') {
      size_t end = markup.find(';', i + 1);
      if (end != std::string_view::npos && end - i <= 8) {
        std::string_view name = markup.substr(i + 1, end - i - 1);
        const char* decoded = name == "amp" ? "&" : name == "lt" ? "<" : name == "gt" ? ">" : name == "quot" ? "\""
                              : name == "apos" ? "'" : name == "nbsp" ? "\xC2\xA0" : nullptr;
        if (decoded) {
          out += decoded;
          // Skipping past the entity decodes one level only: "&amp;lt;" becomes the text "&lt;",
          // not "<".
          i = end + 1;
          continue;
        }
      }
    }
    out += (c == '\n' || c == '\t' || c == '\r') ? ' ' : c;
    ++i;
  }
  return out;
}

}  // namespace lojix::documents
