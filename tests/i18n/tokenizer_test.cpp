// The tokenizer hands back every byte of a page, on messy markup too, and splits it where the
// translator needs the pieces.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "i18n/html_tokenizer.h"

namespace lojix::i18n {
namespace {

// One Token object is reused for the whole page and copied into the vector after each successful
// call. The loop ends when next returns false.
std::vector<Token> tokenize(std::string_view html) {
  std::vector<Token> tokens;
  HtmlTokenizer tokenizer(html);
  Token token;
  while (tokenizer.next(token)) tokens.push_back(token);
  return tokens;
}

// Joins the sources with nothing in between, so equality with the input proves that no byte was
// lost, repeated or moved. It says nothing about where the splits fall, which is what described is
// for.
std::string joined(const std::vector<Token>& tokens) {
  std::string out;
  for (const Token& token : tokens) out.append(token.source);
  return out;
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when a kind is added. The question mark covers a value outside the enumeration.
const char* kind_name(TokenKind kind) {
  switch (kind) {
    case TokenKind::text: return "text";
    case TokenKind::start_tag: return "start";
    case TokenKind::self_closing_tag: return "self";
    case TokenKind::end_tag: return "end";
    case TokenKind::comment: return "comment";
    case TokenKind::declaration: return "decl";
    case TokenKind::marked_section: return "marked";
    case TokenKind::processing_instruction: return "pi";
    case TokenKind::entity_reference: return "entity";
    case TokenKind::character_reference: return "charref";
  }
  return "?";
}

// "kind:source" per token, for compact expectations.
std::vector<std::string> described(std::string_view html) {
  std::vector<std::string> out;
  for (const Token& token : tokenize(html)) out.push_back(std::string(kind_name(token.kind)) + ":" + std::string(token.source));
  return out;
}

// Keep the sequence of a closing parenthesis and a double quote out of this page, since it would
// end the raw string early. The last span is left open so that the input ends in the middle of
// text.
constexpr std::string_view MESSY_PAGE = R"(<!DOCTYPE html>
<?xml version="1.0"?>
<HTML lang=zh><HEAD><TITLE>商品 &amp; 库存</TITLE>
<style type="text/css">td > a { content: "</td>"; }</STYLE>
<script>if (a < b && c > d) { s = '<p title="x">' + "</scripts>"; }</script >
</head><body class='main "quoted"' data-x="it's">
<!-- a comment with <b>tags</b> and 中文 -->
<![CDATA[ raw <stuff> ]]>
<div title="a > b" data-y='say "hi"' hidden><p>未闭合段落<li>一<li>二
<img src=/static/x.png alt=图片/><br/>
a < b, 3<4, x&y, &amp &copy; &#169; &#xA9; &#; &nbsp
</DIV ><span>尾巴)";

TEST(Tokenizer, MessyPageRoundTripsByteForByte) {
  auto tokens = tokenize(MESSY_PAGE);
  EXPECT_EQ(joined(tokens), MESSY_PAGE);
  // Raw text of script and style keeps its "<" and fake end tags.
  bool saw_script_body = false, saw_style_body = false;
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    // Names are kept as written, so this comparison works because the page opens both elements in
    // lowercase. The style element is closed in capitals, which shows that the search for the end
    // tag ignores case.
    if (tokens[i].kind == TokenKind::start_tag && tokens[i].name == "script") {
      EXPECT_EQ(tokens[i + 1].kind, TokenKind::text);
      // The quoted end tag has one more letter after script, so it is a different name and the raw
      // text runs on to the real end tag, which has a space before its bracket.
      EXPECT_EQ(tokens[i + 1].source, R"(if (a < b && c > d) { s = '<p title="x">' + "</scripts>"; })");
      EXPECT_EQ(tokens[i + 2].kind, TokenKind::end_tag);
      EXPECT_EQ(tokens[i + 2].source, "</script >");
      saw_script_body = true;
    }
    if (tokens[i].kind == TokenKind::start_tag && tokens[i].name == "style") {
      EXPECT_EQ(tokens[i + 1].source, R"(td > a { content: "</td>"; })");
      EXPECT_EQ(tokens[i + 2].source, "</STYLE>");
      saw_style_body = true;
    }
  }
  // The checks above sit inside conditions, so without these flags the test would pass even if
  // neither start tag had been found.
  EXPECT_TRUE(saw_script_body);
  EXPECT_TRUE(saw_style_body);
}

TEST(Tokenizer, SplitsWhereTheTranslatorNeedsIt) {
  // A bracket inside a quoted value does not end the tag, and each quote style may contain the
  // other.
  EXPECT_EQ(described(R"(<div title="a > b" data-y='say "hi"'>x</div>)"),
            (std::vector<std::string>{R"(start:<div title="a > b" data-y='say "hi"'>)", "text:x", "end:</div>"}));
  // Unlike script and style, the title element is not raw text: the reference inside it becomes a
  // token of its own and splits the text in two.
  EXPECT_EQ(described("<TITLE>商品 &amp; 库存</TITLE >"),
            (std::vector<std::string>{"start:<TITLE>", "text:商品 ", "entity:&amp;", "text: 库存", "end:</TITLE >"}));
  // The slash after an unquoted value still makes the tag self-closing.
  EXPECT_EQ(described("<img alt=图片/><br/><br />"),
            (std::vector<std::string>{"self:<img alt=图片/>", "self:<br/>", "self:<br />"}));
  EXPECT_EQ(described("<!DOCTYPE html><!--c--><![CDATA[x]]><?pi x?>&#169;&#xA9;"),
            (std::vector<std::string>{"decl:<!DOCTYPE html>", "comment:<!--c-->", "marked:<![CDATA[x]]>", "pi:<?pi x?>",
                                      "charref:&#169;", "charref:&#xA9;"}));
  // Stray "<" and "&", references without a semicolon, and unclosed constructs are text.
  EXPECT_EQ(described("a < b, 3<4, x&y, &amp &#; </ >"), (std::vector<std::string>{"text:a < b, 3<4, x&y, &amp &#; </ >"}));
  // The unfinished tag joins the text before it in a single token and does not start a second one.
  EXPECT_EQ(described("<p>一<div class=\"x"), (std::vector<std::string>{"start:<p>", "text:一<div class=\"x"}));
  EXPECT_EQ(described("x<!-- open"), (std::vector<std::string>{"text:x<!-- open"}));
  // An unclosed script runs to the end of the page as raw text.
  EXPECT_EQ(described("<script>a</b><p>"), (std::vector<std::string>{"start:<script>", "text:a</b><p>"}));
  // An empty script gives no empty text token between its tags.
  EXPECT_EQ(described("<script></script>"), (std::vector<std::string>{"start:<script>", "end:</script>"}));
  // A self-closing script does not open raw text.
  EXPECT_EQ(described("<script src=x /><p>y"), (std::vector<std::string>{"self:<script src=x />", "start:<p>", "text:y"}));

  // Tag names keep their case, so a caller that wants to ignore case has to do so itself.
  // Reference names leave out the ampersand, the hash sign and the semicolon, but a hexadecimal
  // one keeps its x.
  auto tokens = tokenize("<A HREF=x>y</A>&nbsp;&#x4FDD;");
  EXPECT_EQ(tokens[0].name, "A");
  EXPECT_EQ(tokens[2].name, "A");
  EXPECT_EQ(tokens[3].name, "nbsp");
  EXPECT_EQ(tokens[4].name, "x4FDD");
}

TEST(Tokenizer, AttributesAsWritten) {
  // The whole tag is passed in, brackets and element name included, and the name input is not
  // counted among the five attributes. The outer quotes are removed, inner ones stay, and spaces
  // around the equals sign are accepted.
  auto attributes = parse_attributes(R"(<input type=submit value='保存 "x"' title = "a > b" disabled data-title="t">)");
  ASSERT_EQ(attributes.size(), 5u);
  EXPECT_EQ(attributes[0].name, "type");
  EXPECT_EQ(attributes[0].value, "submit");
  EXPECT_EQ(attributes[1].value, R"(保存 "x")");
  EXPECT_EQ(attributes[2].name, "title");
  EXPECT_EQ(attributes[2].value, "a > b");
  EXPECT_EQ(attributes[3].name, "disabled");
  // Tells an attribute written without a value apart from one that has a value.
  EXPECT_FALSE(attributes[3].has_value);
  EXPECT_EQ(attributes[4].name, "data-title");
}

TEST(Tokenizer, RandomMarkupSoupRoundTrips) {
  // Mostly delimiters and parts of delimiters, so that random neighbours form half-open comments,
  // cut references and raw text elements that may or may not be closed.
  static const std::vector<std::string> PIECES = {
      "<",     ">",     "</",   "/>",      "<!--",   "-->",  "<!",      "<?",   "&",       "&#",   "&#x", ";",
      "amp",   "12",    "4e",   "\"",      "'",      "=",    " ",       "\n",   "script",  "STYLE", "p",  "div",
      "title", "保存", "设置", "<script>", "</script>", "<style>", "</style >", "]]>", "<![CDATA[", "x", "-"};
  // The seed is fixed and the standard defines the output of mt19937. Taking remainders instead of
  // using a library distribution keeps the sequence the same across standard libraries, so a
  // failing round can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    std::string soup;
    int length = 1 + static_cast<int>(random() % 40);
    for (int i = 0; i < length; ++i) soup += PIECES[random() % PIECES.size()];
    auto tokens = tokenize(soup);
    ASSERT_EQ(joined(tokens), soup);
    // Joining cannot reveal an empty token, since it adds no bytes, so this needs its own check.
    for (const Token& token : tokens) ASSERT_FALSE(token.source.empty()) << soup;
  }
}

}  // namespace
}  // namespace lojix::i18n
