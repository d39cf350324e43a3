/*
 * Cuts HTML into tokens that are views into the input, so nothing is copied and the caller's
 * buffer must outlive the tokens and attributes. At each position next() tries markup_at, then
 * reference_at, and falls back to text when neither finds a complete construct. Both probes are
 * const and write their token only on success, which lets next() also use them to look ahead.
 * enter() alone moves past a markup or reference token and turns on raw text mode after a script
 * or style start tag.
 */
#include "i18n/html_tokenizer.h"

namespace lojix::i18n {
namespace {

constexpr size_t npos = std::string_view::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Walks the attributes of a start tag from just after its name. Returns the offset one past
// the closing ">", or npos when the tag never closes (then it is not a tag at all).
size_t scan_attributes(std::string_view s, size_t i, std::vector<Attribute>* attributes) {
  // Each round reads one attribute and consumes at least one byte, so the loop ends on malformed
  // tags too.
  const size_t n = s.size();
  while (true) {
    while (i < n && (is_space(s[i]) || s[i] == '/')) ++i;
    if (i >= n) return npos;
    if (s[i] == '>') return i + 1;
    // An attribute name takes at least one character, even a stray "=" or quote.
    size_t name_start = i++;
    while (i < n && !is_space(s[i]) && s[i] != '/' && s[i] != '>' && s[i] != '=') ++i;
    Attribute attribute{s.substr(name_start, i - name_start), {}, false};
    size_t after_name = i;
    while (i < n && is_space(s[i])) ++i;
    if (i < n && s[i] == '=') {
      ++i;
      while (i < n && is_space(s[i])) ++i;
      if (i >= n) return npos;
      if (s[i] == '"' || s[i] == '\'') {
        // A quoted value runs to the same quote character, so a ">" inside it does not end the
        // tag: title="a>b" has the value a>b.
        size_t close = s.find(s[i], i + 1);
        if (close == npos) return npos;
        attribute.value = s.substr(i + 1, close - i - 1);
        i = close + 1;
      } else {
        // Only white space or ">" ends an unquoted value; a "/" belongs to it, so href=a/b gives
        // a/b.
        size_t value_start = i;
        while (i < n && !is_space(s[i]) && s[i] != '>') ++i;
        attribute.value = s.substr(value_start, i - value_start);
      }
      attribute.has_value = true;
    } else {
      i = after_name;
    }
    // markup_at passes null because it needs only the end offset.
    if (attributes) attributes->push_back(attribute);
  }
}

size_t tag_name_end(std::string_view s, size_t i) {
  while (i < s.size() && !is_space(s[i]) && s[i] != '/' && s[i] != '>') ++i;
  return i;
}

// Where the raw text of a script or style element ends: at "</name" followed by white space,
// "/" or ">", compared without regard to case. npos when the element is never closed.
size_t find_raw_text_end(std::string_view html, size_t from, std::string_view name) {
  for (size_t at = html.find("</", from); at != npos; at = html.find("</", at + 1)) {
    // The bounds check on this offset comes first because html[after] is read below; a "</script"
    // at the very end of the input does not count as a close.
    size_t after = at + 2 + name.size();
    if (after < html.size() && equals_ignoring_case(html.substr(at + 2, name.size()), name) &&
        (is_space(html[after]) || html[after] == '/' || html[after] == '>'))
      return at;
  }
  return npos;
}

}  // namespace

// Only ASCII letters are folded; all other bytes, including those of UTF-8 sequences, must match
// exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Recognises one construct starting exactly at `at`. False means the "<" is plain text, and
// `token` is then left as it was.
bool HtmlTokenizer::markup_at(size_t at, Token& token) const {
  std::string_view rest = html_.substr(at);
  if (rest.size() < 2 || rest[0] != '<') return false;
  auto finish = [&](TokenKind kind, size_t length, std::string_view name) {
    token.kind = kind;
    token.source = rest.substr(0, length);
    token.name = name;
    return true;
  };
  // Must precede the general "<!" case, which would end a comment at its first ">". For "<!--a-->"
  // close is 5, the length 8 and the name "a".
  if (rest.starts_with("<!--")) {
    size_t close = rest.find("-->", 4);
    if (close == npos) return false;
    return finish(TokenKind::comment, close + 3, rest.substr(4, close - 4));
  }
  if (rest.starts_with("<![")) {
    size_t close = rest.find("]]>", 3);
    if (close == npos) return false;
    // The name starts at the bracket: "<![CDATA[x]]>" gives "[CDATA[x".
    return finish(TokenKind::marked_section, close + 3, rest.substr(2, close - 2));
  }
  if (rest[1] == '!' || rest[1] == '?') {
    size_t close = rest.find('>', 2);
    if (close == npos) return false;
    return finish(rest[1] == '!' ? TokenKind::declaration : TokenKind::processing_instruction, close + 1,
                  rest.substr(2, close - 2));
  }
  if (rest[1] == '/') {
    if (rest.size() < 3 || !is_ascii_letter(rest[2])) return false;
    size_t name_end = tag_name_end(rest, 2);
    // Whatever stands between the name and ">" stays in the source but not in the name.
    size_t close = rest.find('>', name_end);
    if (close == npos) return false;
    return finish(TokenKind::end_tag, close + 1, rest.substr(2, name_end - 2));
  }
  if (!is_ascii_letter(rest[1])) return false;
  size_t name_end = tag_name_end(rest, 1);
  size_t end = scan_attributes(rest, name_end, nullptr);
  if (end == npos) return false;
  std::string_view source = rest.substr(0, end);
  return finish(source.ends_with("/>") ? TokenKind::self_closing_tag : TokenKind::start_tag, end,
                rest.substr(1, name_end - 1));
}

bool HtmlTokenizer::reference_at(size_t at, Token& token) const {
  std::string_view rest = html_.substr(at);
  if (rest.size() < 3 || rest[0] != '&') return false;
  size_t i = 1;
  TokenKind kind = TokenKind::entity_reference;
  if (rest[1] == '#') {
    kind = TokenKind::character_reference;
    i = 2;
    if (i < rest.size() && (rest[i] == 'x' || rest[i] == 'X')) {
      size_t digits = ++i;
      while (i < rest.size() && is_hex_digit(rest[i])) ++i;
      if (i == digits) return false;
    } else {
      size_t digits = i;
      while (i < rest.size() && is_digit(rest[i])) ++i;
      if (i == digits) return false;
    }
  } else {
    if (!is_ascii_letter(rest[1])) return false;
    while (i < rest.size() && (is_ascii_letter(rest[i]) || is_digit(rest[i]))) ++i;
  }
  if (i >= rest.size() || rest[i] != ';') return false;
  // The name of a numeric reference keeps its "x": "&#x7B;" gives "x7B", from which a reader can
  // tell the base.
  size_t name_start = kind == TokenKind::character_reference ? 2 : 1;
  token.kind = kind;
  token.source = rest.substr(0, i + 1);
  token.name = rest.substr(name_start, i - name_start);
  return true;
}

// Raw text mode starts only when the tag is handed out, not when it is found by looking ahead. A
// self-closing tag does not start it.
void HtmlTokenizer::enter(const Token& token) {
  pos_ += token.source.size();
  if (token.kind == TokenKind::start_tag) {
    if (equals_ignoring_case(token.name, "script"))
      raw_text_of_ = "script";
    else if (equals_ignoring_case(token.name, "style"))
      raw_text_of_ = "style";
  }
}

bool HtmlTokenizer::next(Token& token) {
  // pos_ still points at the start of the pending token, so enter() advances over it here for the
  // first time.
  if (have_pending_) {
    have_pending_ = false;
    token = pending_;
    enter(token);
    return true;
  }
  if (pos_ >= html_.size()) return false;
  if (!raw_text_of_.empty()) {
    size_t end = find_raw_text_end(html_, pos_, raw_text_of_);
    // Cleared before returning, so that the following call reads the closing tag as ordinary
    // markup. An empty element yields no text token and falls through to that tag at once.
    raw_text_of_ = {};
    if (end == npos) end = html_.size();
    if (end > pos_) {
      token = {TokenKind::text, html_.substr(pos_, end - pos_), {}};
      pos_ = end;
      return true;
    }
  }
  if (markup_at(pos_, token) || reference_at(pos_, token)) {
    enter(token);
    return true;
  }
  // Text runs up to the next "<" or "&" that really starts a token; that token is kept for
  // the next call so that nothing is scanned twice.
  size_t at = pos_ + 1;
  // The byte at pos_ has already failed both probes, so the search starts one later and a text
  // token is never empty. "a<b>c" gives "a", "<b>" and "c", while "a < b" stays one text.
  for (; at < html_.size(); ++at) {
    char c = html_[at];
    if ((c == '<' && markup_at(at, pending_)) || (c == '&' && reference_at(at, pending_))) {
      have_pending_ = true;
      break;
    }
  }
  token = {TokenKind::text, html_.substr(pos_, at - pos_), {}};
  pos_ = at;
  return true;
}

std::vector<Attribute> parse_attributes(std::string_view start_tag_source) {
  std::vector<Attribute> attributes;
  if (start_tag_source.size() < 2 || start_tag_source[0] != '<') return attributes;
  // The returned offset is not used: if the tag never closes, the attributes completed before that
  // point are still returned.
  scan_attributes(start_tag_source, tag_name_end(start_tag_source, 1), &attributes);
  return attributes;
}

}  // namespace lojix::i18n
