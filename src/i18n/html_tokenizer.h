#pragma once
// A small HTML tokenizer for the page translator. It never converts character references and
// hands back every token with its exact source text: the sources of all tokens, in order, are
// the input byte for byte. The content of script and style elements is one raw text token.
// Anything that does not form a complete construct (a "<" that starts no tag, an unclosed tag
// or comment, a reference without its semicolon) is plain text.
#include <cstddef>
#include <string_view>
#include <vector>

namespace lojix::i18n {

enum class TokenKind {
  text,
  start_tag,
  self_closing_tag,  // a start tag whose source ends in "/>"
  end_tag,
  comment,                 // <!-- content -->
  declaration,             // <!DOCTYPE html>
  marked_section,          // <![CDATA[ ... ]]>
  processing_instruction,  // <?xml ... ?>
  entity_reference,        // &name;
  character_reference,     // &#123; or &#x7B;
};

struct Token {
  TokenKind kind = TokenKind::text;
  std::string_view source;  // the exact bytes of the token
  // Tags: the name as written. References: the part between "&" or "&#" and ";".
  // Comments, declarations, processing instructions: the content inside the delimiters.
  std::string_view name;
};

class HtmlTokenizer {
 public:
  explicit HtmlTokenizer(std::string_view html) : html_(html) {}
  // Fills `token` with the next token; false at the end of the input.
  bool next(Token& token);
  // Bytes handed out so far (equals the input size once next() returned false).
  size_t position() const { return pos_; }

 private:
  bool markup_at(size_t at, Token& token) const;
  bool reference_at(size_t at, Token& token) const;
  void enter(const Token& token);

  std::string_view html_;
  size_t pos_ = 0;
  std::string_view raw_text_of_;  // "script" or "style" while inside one of them
  bool have_pending_ = false;
  Token pending_;
};

// One attribute of a start tag as written; `value` excludes its quotes.
struct Attribute {
  std::string_view name;
  std::string_view value;
  bool has_value = false;
};

// The attributes of a start tag's source text ("<input type=text title='x'>").
std::vector<Attribute> parse_attributes(std::string_view start_tag_source);

bool equals_ignoring_case(std::string_view a, std::string_view b);

}  // namespace lojix::i18n
