#pragma once
// One language's dictionary and the text rule that substitutes its entries. The public
// operations in i18n.h use the process-wide dictionaries loaded from resources/i18n/; this
// header is for them and for tests that need a dictionary of their own.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace lojix::i18n {

struct Entry {
  std::string key;          // the Chinese text exactly as a page shows it
  std::string translation;  // inserted as it is (no HTML escaping)
};

// Code points of a UTF-8 text (a byte that is not a continuation byte starts one).
size_t code_point_length(std::string_view text);
// True when a character of U+4E00..U+9FFF starts at `at`.
bool is_chinese_at(std::string_view text, size_t at);
bool contains_chinese(std::string_view text);

// Something that translates the text pieces and attribute values of a page.
class TextTranslator {
 public:
  virtual ~TextTranslator() = default;
  virtual void translate_text(std::string_view text, std::string& out) const = 0;
};

class Dictionary : public TextTranslator {
 public:
  // `entries` in table order; a key that appears again keeps its first place and takes the
  // last translation. Empty keys are ignored.
  explicit Dictionary(std::vector<Entry> entries);
  // The lookup table views the stored keys: a dictionary stays where it was built.
  Dictionary(const Dictionary&) = delete;
  Dictionary& operator=(const Dictionary&) = delete;

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  // Indices into entries(): every key longest first (ties in table order); the keys of two
  // or more code points in that order; the one-character keys in table order.
  const std::vector<uint32_t>& sorted_keys() const { return sorted_; }
  const std::vector<uint32_t>& safe_keys() const { return safe_; }
  const std::vector<uint32_t>& one_character_keys() const { return single_; }

  // The exact lookup; nullptr when the text is not a key.
  const std::string* find(std::string_view text) const;
  // The text rule, appending the result to `out`.
  void translate_text(std::string_view text, std::string& out) const override;
  std::string translate_text(std::string_view text) const;
  // The dictionary as a JSON object, Chinese -> translation.
  const nlohmann::json& as_json() const { return json_; }

 private:
  // The lowest rank (position in safe_) >= `from` of a safe key that occurs in `text`, or
  // safe_.size() when none does.
  uint32_t first_occurring_key(std::string_view text, uint32_t from) const;
  const std::vector<uint32_t>* keys_starting_with(uint32_t code_point) const;

  std::vector<Entry> entries_;
  std::unordered_map<std::string_view, uint32_t> by_key_;
  std::vector<uint32_t> sorted_;
  std::vector<uint32_t> safe_;
  std::vector<uint32_t> single_;
  nlohmann::json json_;

  // The safe keys, by rank, grouped by their first code point (ranks ascending), so that a
  // text is scanned once per substitution instead of once per key.
  std::array<bool, 256> may_start_safe_key_{};
  std::array<bool, 256> may_start_single_key_{};
  std::array<std::vector<uint32_t>, 128> ascii_index_;
  std::vector<std::vector<uint32_t>> chinese_index_;  // U+4E00..U+9FFF
  std::unordered_map<uint32_t, std::vector<uint32_t>> other_index_;
};

// Replaces every non-overlapping occurrence of `key`, left to right.
std::string replace_all(std::string_view text, std::string_view key, std::string_view replacement);
// Replaces every occurrence of the one-character `key` that has no character of
// U+4E00..U+9FFF directly before or after it.
std::string replace_standing_alone(std::string_view text, std::string_view key, std::string_view replacement);

// Reads <folder>/core.json, then every other .json file of the folder in name order; the first
// entry of a text wins. A file that cannot be read is skipped with a warning on stderr.
std::vector<Entry> load_dictionary_folder(const std::filesystem::path& folder);
// The same merge over the given files, in the given order.
std::vector<Entry> load_dictionary_files(const std::vector<std::filesystem::path>& files);

// The page rule over any text translator; throws when tokenizing or translating fails.
std::string translate_page(std::string_view html, const TextTranslator& translator);
// translate_page, or the page unchanged when it fails (what translate_html sends).
std::string translate_page_or_original(std::string_view html, const TextTranslator& translator);
// The attribute rule over one start tag's source text, appended to `out`.
void translate_attributes(std::string_view start_tag, const TextTranslator& translator, std::string& out);

// The dictionary of "pt" or "en" from the resource folder, loaded on first use; nullptr for
// any other language.
const Dictionary* dictionary_for(std::string_view lang);

}  // namespace lojix::i18n
