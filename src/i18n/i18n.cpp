/*
 * Translates pages and single texts with one dictionary per target language, and lists the Chinese
 * a finished page still shows. Requests get their dictionary from dictionary_for, which loads it
 * on first use and shares it between threads through an atomic pointer. translate_page feeds the
 * tokenizer's output to a TextTranslator piece by piece, leaving script and style content alone.
 * The public wrappers catch standard exceptions and return the original text, or an empty object
 * in the case of i18n_dict. untranslated_chinese runs the same tokenizer over a page but only
 * reports.
 */
#include "i18n/i18n.h"

#include <cstdio>
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/paths.h"
#include "i18n/dictionary.h"
#include "i18n/html_tokenizer.h"

namespace lojix::i18n {

const Language LANGS[3] = {{"zh", "中文"}, {"pt", "Português"}, {"en", "English"}};

// A new language has to be added here and in LANGS; if it has a dictionary, also in
// TRANSLATED_LANGS, with the slot count of 2 in DictionaryCache and slot_of raised to match.
bool is_language(std::string_view code) { return code == "zh" || code == "pt" || code == "en"; }

namespace {

constexpr std::string_view TRANSLATED_LANGS[] = {"pt", "en"};

// The dictionaries are built once per language and read by every request thread without a
// lock. A reload (tests only) retires them instead of freeing them, so a reference handed out
// earlier (i18n_dict) never dangles.
struct DictionaryCache {
  // Guards `built` and every store to `current`; the fast path of dictionary_for reads `current`
  // without it.
  std::mutex mutex;
  std::atomic<const Dictionary*> current[2] = {nullptr, nullptr};
  std::vector<std::unique_ptr<Dictionary>> built;
};

DictionaryCache& cache() {
  static DictionaryCache instance;
  return instance;
}

// The position in TRANSLATED_LANGS is also the index into DictionaryCache::current. Chinese and
// unknown codes give -1, meaning there is nothing to translate with.
int slot_of(std::string_view lang) {
  for (int slot = 0; slot < 2; ++slot)
    if (lang == TRANSLATED_LANGS[slot]) return slot;
  return -1;
}

bool is_script_or_style(std::string_view name) {
  return equals_ignoring_case(name, "script") || equals_ignoring_case(name, "style");
}

// Changes ASCII letters only, so the bytes of UTF-8 characters pass through intact.
void append_lower(std::string& out, std::string_view text) {
  for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
}

std::string lower(std::string_view text) {
  std::string out;
  append_lower(out, text);
  return out;
}

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// Returns null for a language without a dictionary. A load that throws publishes nothing, so the
// next call tries again.
const Dictionary* dictionary_for(std::string_view lang) {
  int slot = slot_of(lang);
  if (slot < 0) return nullptr;
  DictionaryCache& dictionaries = cache();
  // The acquire pairs with the release store below: a thread that sees the pointer also sees the
  // fully built dictionary.
  if (const Dictionary* ready = dictionaries.current[slot].load(std::memory_order_acquire)) return ready;
  std::lock_guard lock(dictionaries.mutex);
  // Another thread may have finished loading while this one waited for the lock. Relaxed is enough
  // because the stores are made under the same mutex.
  if (const Dictionary* ready = dictionaries.current[slot].load(std::memory_order_relaxed)) return ready;
  auto loaded = std::make_unique<Dictionary>(load_dictionary_folder(resource_folder() / "i18n" / std::string(lang)));
  const Dictionary* ready = loaded.get();
  // Ownership is settled before the pointer is published; if push_back throws, no reader has seen
  // the dictionary. Moving the unique_ptr does not move the object, so `ready` stays valid.
  dictionaries.built.push_back(std::move(loaded));
  dictionaries.current[slot].store(ready, std::memory_order_release);
  return ready;
}

void reload_dictionaries() {
  DictionaryCache& dictionaries = cache();
  std::lock_guard lock(dictionaries.mutex);
  for (auto& slot : dictionaries.current) slot.store(nullptr, std::memory_order_release);
}

// The word placeholder or title (also as the end of a longer name such as data-title), "=",
// and a value quoted on one line: when the value holds Chinese it is translated and the white
// space around "=" goes; any other occurrence stays as written.
void translate_attributes(std::string_view tag, const TextTranslator& translator, std::string& out) {
  static constexpr std::string_view WORDS[] = {"placeholder", "title"};
  // Only a value holding Chinese is ever rewritten; most tags have none.
  if (!contains_chinese(tag)) {
    out.append(tag);
    return;
  }
  // Everything before `copied` has already been written to `out`; `at` is where the search goes
  // on. They differ because values that are not rewritten are skipped without being copied yet.
  size_t copied = 0;
  size_t at = 0;
  while (at < tag.size()) {
    size_t word_at = std::string_view::npos;
    std::string_view word;
    for (std::string_view candidate : WORDS) {
      size_t found = tag.find(candidate, at);
      // The earliest occurrence of either word wins. npos is the largest size_t, so a word that is
      // not found never does.
      if (found < word_at) {
        word_at = found;
        word = candidate;
      }
    }
    if (word_at == std::string_view::npos) break;
    size_t i = word_at + word.size();
    while (i < tag.size() && is_white_space(tag[i])) ++i;
    if (i >= tag.size() || tag[i] != '=') {
      // Resumes one byte after the start of the failed match, so a word within the stretch just
      // looked at is still found: in title title="中" the second one matches.
      at = word_at + 1;
      continue;
    }
    ++i;
    while (i < tag.size() && is_white_space(tag[i])) ++i;
    if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) {
      at = word_at + 1;
      continue;
    }
    char quote = tag[i];
    size_t value_start = i + 1;
    size_t close = value_start;
    while (close < tag.size() && tag[close] != quote && tag[close] != '\n' && tag[close] != '\r') ++close;
    if (close >= tag.size() || tag[close] != quote) {
      at = word_at + 1;
      continue;
    }
    std::string_view value = tag.substr(value_start, close - value_start);
    if (contains_chinese(value)) {
      // Flushes the untouched input up to the word, then writes the attribute anew. With title =
      // "中" the output is title="…", the translation in the original quotes.
      out.append(tag, copied, word_at - copied);
      out.append(word);
      out.push_back('=');
      out.push_back(quote);
      translator.translate_text(value, out);
      out.push_back(quote);
      copied = close + 1;
    }
    // Continues behind the closing quote, so a word inside a value is not taken for an attribute.
    at = close + 1;
  }
  // Copies the rest, which is the whole tag if nothing was rewritten and nothing at all if the
  // last value ended the input.
  out.append(tag, copied);
}

// Builds the translated page token by token. Apart from translated texts and attributes, only end
// tags can differ from the input.
std::string translate_page(std::string_view html, const TextTranslator& translator) {
  std::string out;
  out.reserve(html.size() + html.size() / 4);
  HtmlTokenizer tokens(html);
  Token token;
  int open_raw = 0;  // open script and style elements
  size_t consumed = 0;
  while (tokens.next(token)) {
    // Token sources point into `html`, so comparing addresses proves that this token starts where
    // the last one ended. A gap would silently drop part of the page; the exception makes
    // translate_page_or_original return the original instead.
    if (token.source.data() != html.data() + consumed) throw std::logic_error("tokenizer skipped input");
    consumed += token.source.size();
    switch (token.kind) {
      case TokenKind::start_tag:
      case TokenKind::self_closing_tag:
        if (open_raw == 0)
          translate_attributes(token.source, translator, out);
        else
          out.append(token.source);
        // Only a real start tag counts, matching the tokenizer, which does not enter raw text mode
        // for a self-closing one.
        if (token.kind == TokenKind::start_tag && is_script_or_style(token.name)) ++open_raw;
        break;
      case TokenKind::end_tag:
        if (is_script_or_style(token.name) && open_raw > 0) --open_raw;
        // End tags are normalised to the lower-case name alone: "</DIV >" comes out as "</div>".
        out.append("</");
        append_lower(out, token.name);
        out.push_back('>');
        break;
      case TokenKind::text:
        // Each text token is translated on its own. A reference splits the text around it, so
        // "A&nbsp;B" reaches the translator as "A" and "B".
        if (open_raw > 0)
          out.append(token.source);
        else
          translator.translate_text(token.source, out);
        break;
      default:
        // Comments, declarations, marked sections, processing instructions and references
        // come out as written.
        out.append(token.source);
        break;
    }
  }
  if (consumed != html.size()) throw std::logic_error("tokenizer stopped early");
  return out;
}

namespace {

// Translation never stops a page or a text from going out: what fails is shown as it was written,
// and the console says why.
void report_failure(const std::exception& error) { std::fprintf(stderr, "[i18n] left untranslated: %s\n", error.what()); }

}  // namespace

// The output is built in a local string of translate_page, so a failure midway discards it and the
// caller never gets a half-translated page.
std::string translate_page_or_original(std::string_view html, const TextTranslator& translator) {
  try {
    return translate_page(html, translator);
  } catch (const std::exception& error) {
    report_failure(error);
    return std::string(html);
  }
}

std::string translate_html(std::string_view html, std::string_view lang) {
  const Dictionary* dictionary = nullptr;
  try {
    // Loading can throw too, and it happens outside translate_page_or_original, so it needs its
    // own handler.
    dictionary = dictionary_for(lang);
  } catch (const std::exception& error) {
    report_failure(error);
    return std::string(html);
  }
  // Without entries the page skips the tokenizer altogether and comes back byte for byte, end tags
  // included.
  if (!dictionary || dictionary->empty()) return std::string(html);
  return translate_page_or_original(html, *dictionary);
}

std::string translate_text(std::string_view text, std::string_view lang) {
  try {
    const Dictionary* dictionary = dictionary_for(lang);
    if (!dictionary) return std::string(text);
    return dictionary->translate_text(text);
  } catch (const std::exception& error) {
    report_failure(error);
    return std::string(text);
  }
}

std::string translate(std::string_view text, std::string_view lang) {
  try {
    const Dictionary* dictionary = dictionary_for(lang);
    if (!dictionary) return std::string(text);
    // Looks up the whole text as one key, unlike translate_text above, which leaves the matching
    // to the dictionary's own text rule.
    const std::string* translation = dictionary->find(text);
    return translation ? *translation : std::string(text);
  } catch (const std::exception& error) {
    report_failure(error);
    return std::string(text);
  }
}

const nlohmann::json& i18n_dict(std::string_view lang) {
  // Static because the function returns a reference to it, both for languages without a dictionary
  // and after a failed load.
  static const nlohmann::json empty = nlohmann::json::object();
  try {
    const Dictionary* dictionary = dictionary_for(lang);
    return dictionary ? dictionary->as_json() : empty;
  } catch (const std::exception& error) {
    report_failure(error);
    return empty;
  }
}

namespace {

// A finding's text: white space runs folded to one space, and a long text cut to a window
// around its first Chinese character.
std::string snippet(std::string_view text) {
  std::string folded;
  for (char c : text) {
    if (is_white_space(c)) {
      // A space is added only after a non-space character, so leading white space vanishes and a
      // run leaves one space.
      if (!folded.empty() && folded.back() != ' ') folded.push_back(' ');
    } else {
      folded.push_back(c);
    }
  }
  while (!folded.empty() && folded.back() == ' ') folded.pop_back();
  constexpr size_t BEFORE = 20, AFTER = 40;
  std::vector<size_t> starts;  // byte offset of every code point
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped. Cutting only at the recorded
  // offsets never splits a character.
  for (size_t i = 0; i < folded.size(); ++i)
    if ((static_cast<unsigned char>(folded[i]) & 0xC0) != 0x80) starts.push_back(i);
  if (starts.size() <= BEFORE + AFTER) return folded;
  size_t first = 0;
  while (first < starts.size() && !is_chinese_at(folded, starts[first])) ++first;
  // With 100 code points and the first Chinese one at index 50, from is 30 and to is 90, and both
  // ends get an ellipsis. If that index is below 20, the window starts at 0 with no leading
  // ellipsis.
  size_t from = first > BEFORE ? first - BEFORE : 0;
  size_t to = std::min(starts.size(), from + BEFORE + AFTER);
  size_t begin = starts[from];
  size_t end = to < starts.size() ? starts[to] : folded.size();
  return (from > 0 ? "…" : "") + folded.substr(begin, end - begin) + (to < starts.size() ? "…" : "");
}

// Needs the complete attribute list because whether `value` is readable depends on the tag's
// `type`, which may come later. The first `type` decides; an input without one is not button-like.
bool is_readable_attribute(std::string_view tag, std::string_view name, const std::vector<Attribute>& attributes) {
  static constexpr std::string_view READABLE[] = {"title", "placeholder", "alt", "aria-label", "label"};
  for (std::string_view readable : READABLE)
    if (equals_ignoring_case(name, readable)) return true;
  if (!equals_ignoring_case(name, "value") || !equals_ignoring_case(tag, "input")) return false;
  // The value of a button-like input is its caption.
  for (const Attribute& attribute : attributes)
    if (equals_ignoring_case(attribute.name, "type"))
      return equals_ignoring_case(attribute.value, "button") || equals_ignoring_case(attribute.value, "submit") ||
             equals_ignoring_case(attribute.value, "reset");
  return false;
}

// Expects a name the tokenizer accepted, so the characters after an optional "x" are valid digits.
// "x4E2D" and "20013" both give 20013.
uint32_t character_reference_value(std::string_view name) {
  bool hex = !name.empty() && (name[0] == 'x' || name[0] == 'X');
  uint32_t value = 0;
  for (char c : name.substr(hex ? 1 : 0)) {
    // Setting bit 0x20 lower-cases a hex letter: "B" becomes "b" and gives 11.
    uint32_t digit = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value * (hex ? 16 : 10) + digit;
    // Checked after each digit, so the value cannot overflow 32 bits however long the reference
    // is. The 0 returned lies outside the range the caller looks for.
    if (value > 0x10FFFF) return 0;
  }
  return value;
}

}  // namespace

std::vector<std::string> untranslated_chinese(std::string_view html) {
  std::vector<std::string> findings;
  HtmlTokenizer tokens(html);
  Token token;
  int open_raw = 0;
  // Stands in for the element name in findings that come before the first tag.
  std::string element = "(page)";
  bool marked_chinese = false;  // text right after a tag that says lang="zh"
  while (tokens.next(token)) {
    switch (token.kind) {
      case TokenKind::start_tag:
      case TokenKind::self_closing_tag: {
        if (open_raw > 0) break;
        element = lower(token.name);
        auto attributes = parse_attributes(token.source);
        // Compares only the first two characters, so lang="zh-CN" counts as well.
        marked_chinese = std::any_of(attributes.begin(), attributes.end(), [](const Attribute& attribute) {
          return equals_ignoring_case(attribute.name, "lang") && attribute.value.size() >= 2 &&
                 equals_ignoring_case(attribute.value.substr(0, 2), "zh");
        });
        if (marked_chinese) break;
        for (const Attribute& attribute : attributes)
          if (attribute.has_value && is_readable_attribute(token.name, attribute.name, attributes) &&
              contains_chinese(attribute.value))
            findings.push_back("<" + element + " " + lower(attribute.name) + "=\"" + snippet(attribute.value) + "\">");
        if (token.kind == TokenKind::start_tag && is_script_or_style(token.name)) ++open_raw;
        break;
      }
      case TokenKind::end_tag:
        // Any end tag ends the exemption, and each start tag outside raw text sets it afresh. It
        // therefore covers only what directly follows the marked tag.
        marked_chinese = false;
        if (is_script_or_style(token.name) && open_raw > 0) --open_raw;
        break;
      case TokenKind::text:
        if (open_raw == 0 && !marked_chinese && contains_chinese(token.source))
          findings.push_back("<" + element + "> " + snippet(token.source));
        break;
      case TokenKind::character_reference:
        if (open_raw == 0 && !marked_chinese) {
          uint32_t value = character_reference_value(token.name);
          // Reported as written in the page, for example &#20013;, so that it can be searched for
          // in the source.
          if (value >= 0x4E00 && value <= 0x9FFF) findings.push_back("<" + element + "> " + std::string(token.source));
        }
        break;
      default:
        break;
    }
  }
  return findings;
}

}  // namespace lojix::i18n
