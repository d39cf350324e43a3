// The indexed text translation against a plain rendering of the rule (every safe key in
// order over the whole running text, then the one-character keys judged on code points), on
// generated texts, with the shipped dictionaries and with a dictionary of awkward keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "i18n/dictionary.h"
#include "i18n/i18n.h"
#include "core_dictionary.h"

namespace lojix::i18n {
namespace {

std::u32string decode(std::string_view text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t code_point = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (size_t k = 1; k < length; ++k) code_point = (code_point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(code_point);
    i += length;
  }
  return out;
}

std::string encode(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

bool chinese(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

// The rule as written, on code points, from the table alone.
class PlainRule {
 public:
  explicit PlainRule(const std::vector<Entry>& table) {
    std::vector<Key> keys;
    std::map<std::u32string, size_t> places;
    for (const Entry& entry : table) {
      std::u32string key = decode(entry.key);
      if (auto found = places.find(key); found != places.end()) {
        keys[found->second].translation = decode(entry.translation);
        continue;
      }
      places[key] = keys.size();
      keys.push_back({key, decode(entry.translation)});
    }
    for (const Key& key : keys) (key.key.size() >= 2 ? safe_ : single_).push_back(key);
    std::stable_sort(safe_.begin(), safe_.end(), [](const Key& a, const Key& b) { return a.key.size() > b.key.size(); });
  }

  std::string operator()(std::string_view input) const {
    std::u32string text = decode(input);
    for (const Key& key : safe_) {
      std::u32string out;
      size_t last = 0;
      for (size_t at = text.find(key.key); at != std::u32string::npos; at = text.find(key.key, last)) {
        out += text.substr(last, at - last) + key.translation;
        last = at + key.key.size();
      }
      text = out + text.substr(last);
    }
    for (const Key& key : single_) {
      std::u32string out;
      for (size_t i = 0; i < text.size(); ++i) {
        bool alone = text[i] == key.key[0] && (i == 0 || !chinese(text[i - 1])) &&
                     (i + 1 == text.size() || !chinese(text[i + 1]));
        out += alone ? key.translation : std::u32string(1, text[i]);
      }
      text = out;
    }
    return encode(text);
  }

 private:
  struct Key {
    std::u32string key, translation;
  };
  std::vector<Key> safe_, single_;
};

// Texts made of keys, pieces of keys, pieces of translations and loose characters, so that
// substitutions meet, overlap and straddle each other.
std::vector<std::string> generated_texts(const std::vector<Entry>& table, int count, unsigned seed) {
  std::vector<std::string> atoms = {" ", "  ", "\n", "a", "12", "是", "否", "件", "低", "台", "卡", "（", "）", "？",
                                    "🧾", "🗑️", "&", "单", "的", "x "};
  for (const Entry& entry : table) {
    atoms.push_back(entry.key);
    auto code_points = decode(entry.key);
    if (code_points.size() > 2) {
      atoms.push_back(encode(code_points.substr(0, code_points.size() / 2)));
      atoms.push_back(encode(code_points.substr(code_points.size() / 2)));
    }
    if (!entry.translation.empty()) atoms.push_back(entry.translation.substr(entry.translation.size() / 2));
  }
  std::mt19937 random(seed);
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) {
    std::string text;
    int pieces = 1 + static_cast<int>(random() % 8);
    for (int k = 0; k < pieces; ++k) text += atoms[random() % atoms.size()];
    // Cut translation halves may split a character; keep the texts well-formed.
    if (decode(text).size() && encode(decode(text)) == text) texts.push_back(text);
  }
  return texts;
}

// Keys whose substitutions create, destroy and straddle the matches of later keys.
const std::vector<Entry> AWKWARD = {
    {"库存", "Stock"},   {"Stock低", "LOW!"},   {"k低", "kk"},     {"存低", "never"},  {" 行", ""},
    {"AB", "joined"},    {"A 行B", "kept"},     {"低", "Baixo"},   {"是", "Sim"},      {"否", "Não"},
    {"Sim否", "yes-no"}, {"ab", "abab"},        {"ba", "X"},       {"保存", "Guardar"}, {"Guardar设置", "GS"},
    {"设置", "Definições"}, {"（", "("},       {"（是", "(yes"},  {"存", "S"},        {"ba", "Y"},
    {"x x", "y"},        {"标记 ", "Marcar "},  {" 条", ""},       {"r 条", "hit"},    {"12", "twelve"},
};

TEST(TextRule, AwkwardDictionaryMatchesThePlainRule) {
  const Dictionary dictionary(AWKWARD);
  const PlainRule plain_rule(AWKWARD);
  // Hand-picked cases first: a later key matching across an earlier replacement, and a key
  // that meets its neighbours once an empty translation joins them.
  EXPECT_EQ(dictionary.translate_text("库存低"), "Stockk");
  EXPECT_EQ(dictionary.translate_text("A 行B"), "kept");
  EXPECT_EQ(dictionary.translate_text("A 行 行B"), "joined");
  EXPECT_EQ(dictionary.translate_text("标记 条"), "Marcahit");
  EXPECT_EQ(dictionary.translate_text("是否"), "是否");
  for (const std::string& text : generated_texts(AWKWARD, 20000, 1))
    ASSERT_EQ(dictionary.translate_text(text), plain_rule(text)) << text;
}

TEST(TextRule, ShippedDictionariesMatchThePlainRule) {
  for (const char* lang : {"pt", "en"}) {
    const Dictionary* shipped = dictionary_for(lang);
    ASSERT_NE(shipped, nullptr);
    ASSERT_FALSE(shipped->empty());
    const PlainRule plain_rule(shipped->entries());
    for (const std::string& text : generated_texts(shipped->entries(), 3000, 2))
      ASSERT_EQ(shipped->translate_text(text), plain_rule(text)) << lang << ": " << text;
  }
}

TEST(TextRule, RepeatedKeyKeepsItsPlaceAndTakesTheLastTranslation) {
  const Dictionary dictionary({{"ab", "1"}, {"cd", "2"}, {"ab", "3"}});
  ASSERT_EQ(dictionary.entries().size(), 2u);
  EXPECT_EQ(dictionary.entries()[0].key, "ab");
  EXPECT_EQ(dictionary.entries()[0].translation, "3");
  // Equal lengths: table order decides, so "ab" works before "bc" can.
  const Dictionary ties({{"ab", "X"}, {"bc", "Y"}});
  EXPECT_EQ(ties.translate_text("abc"), "Xc");
  const Dictionary reversed({{"bc", "Y"}, {"ab", "X"}});
  EXPECT_EQ(reversed.translate_text("abc"), "aY");
}

}  // namespace
}  // namespace lojix::i18n
