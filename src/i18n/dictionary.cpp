/*
 * Merges JSON tables of Chinese texts into one entry list, and substitutes those entries in
 * running text. Loading settles which file wins for a key. The constructor then fixes the entries
 * and builds the lookup map, the length order and the first-character indexes over them, and the
 * const methods afterwards only read these. Translation applies keys of two or more code points
 * first, longest first, and one-character keys last, each working on the text left by the one
 * before.
 */
#include "i18n/dictionary.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unordered_set>

namespace lojix::i18n {
namespace {

constexpr uint32_t CHINESE_FIRST = 0x4E00;
constexpr uint32_t CHINESE_LAST = 0x9FFF;
// Bytes that do not begin a well-formed sequence are indexed under a code point of their own
// above the Unicode range, so that keys and texts of any bytes are matched alike.
constexpr uint32_t UNDECODABLE = 0x110000;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The code point that starts at `at` (at < text.size()).
uint32_t code_point_at(std::string_view text, size_t at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) return lead;
  // C0, C1 and F5 upwards never lead a valid UTF-8 sequence, so they get length 0, as a stray
  // continuation byte does.
  size_t length = lead >= 0xC2 && lead < 0xE0 ? 2 : lead >= 0xE0 && lead < 0xF0 ? 3 : lead >= 0xF0 && lead < 0xF5 ? 4 : 0;
  if (length == 0 || at + length > text.size()) return UNDECODABLE + lead;
  // The mask keeps the payload bits of the lead byte. For E4 B8 80 the length is 3, the mask 0x0F
  // leaves 4, and the two steps below give 0x138 and then 0x4E00.
  uint32_t code_point = lead & (0xFF >> (length + 1));
  for (size_t i = 1; i < length; ++i) {
    if (!is_continuation(byte(at + i))) return UNDECODABLE + lead;
    code_point = (code_point << 6) | (byte(at + i) & 0x3F);
  }
  return code_point;
}

void warn(const std::string& message) { std::fprintf(stderr, "warning: dictionary: %s\n", message.c_str()); }

}  // namespace

size_t code_point_length(std::string_view text) {
  size_t count = 0;
  for (char c : text)
    if (!is_continuation(static_cast<unsigned char>(c))) ++count;
  return count;
}

bool is_chinese_at(std::string_view text, size_t at) {
  // Positions at or past the end are allowed and give false, which replace_standing_alone relies
  // on when a key ends the text.
  if (at + 2 >= text.size()) return false;
  auto b0 = static_cast<unsigned char>(text[at]);
  auto b1 = static_cast<unsigned char>(text[at + 1]);
  auto b2 = static_cast<unsigned char>(text[at + 2]);
  // U+4E00 is E4 B8 80 and U+9FFF is E9 BF BF.
  return b0 >= 0xE4 && b0 <= 0xE9 && is_continuation(b1) && is_continuation(b2) && (b0 != 0xE4 || b1 >= 0xB8);
}

bool contains_chinese(std::string_view text) {
  for (size_t at = 0; at + 2 < text.size(); ++at) {
    auto byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0xE4 && byte <= 0xE9 && is_chinese_at(text, at)) return true;
  }
  return false;
}

// The key must not be empty: the search would then find the same position forever. Inserted
// replacements are not searched again; replacing "aa" by "a" in "aaaa" gives "aa".
std::string replace_all(std::string_view text, std::string_view key, std::string_view replacement) {
  std::string out;
  out.reserve(text.size() + replacement.size());
  size_t last = 0;
  for (size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, last)) {
    out.append(text, last, at - last);
    out.append(replacement);
    last = at + key.size();
  }
  out.append(text, last);
  return out;
}

std::string replace_standing_alone(std::string_view text, std::string_view key, std::string_view replacement) {
  std::string out;
  out.reserve(text.size() + replacement.size());
  size_t last = 0;
  for (size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + key.size())) {
    // Characters of the range take three bytes, so the one before starts at `at - 3`; the size
    // test keeps the subtraction from wrapping. Both neighbours are read from the source text, not
    // from what has already been replaced.
    bool chinese_before = at >= 3 && is_chinese_at(text, at - 3);
    bool chinese_after = is_chinese_at(text, at + key.size());
    // `last` stays where it was, so the skipped occurrence is copied unchanged by the next append.
    if (chinese_before || chinese_after) continue;
    out.append(text, last, at - last);
    out.append(replacement);
    last = at + key.size();
  }
  out.append(text, last);
  return out;
}

Dictionary::Dictionary(std::vector<Entry> entries) : json_(nlohmann::json::object()) {
  // Owns copies of the keys, because entries_ may reallocate while it grows and views into it
  // would dangle.
  std::unordered_map<std::string, uint32_t> places;
  for (auto& entry : entries) {
    if (entry.key.empty()) continue;
    if (auto found = places.find(entry.key); found != places.end()) {
      entries_[found->second].translation = std::move(entry.translation);
      continue;
    }
    // The key is copied here before the next line moves the entry away.
    places.emplace(entry.key, static_cast<uint32_t>(entries_.size()));
    entries_.push_back(std::move(entry));
  }
  // by_key_ views the keys in entries_, which no longer moves from here on.
  std::vector<size_t> lengths(entries_.size());
  for (uint32_t i = 0; i < entries_.size(); ++i) {
    by_key_.emplace(entries_[i].key, i);
    lengths[i] = code_point_length(entries_[i].key);
    sorted_.push_back(i);
    json_[entries_[i].key] = entries_[i].translation;
  }
  // Length is counted in code points, not bytes: three ASCII letters come before two Chinese
  // characters. Stability keeps ties in table order.
  std::stable_sort(sorted_.begin(), sorted_.end(), [&](uint32_t a, uint32_t b) { return lengths[a] > lengths[b]; });
  for (uint32_t i : sorted_)
    if (lengths[i] >= 2) safe_.push_back(i);
  for (uint32_t i = 0; i < entries_.size(); ++i)
    if (lengths[i] == 1) {
      single_.push_back(i);
      may_start_single_key_[static_cast<unsigned char>(entries_[i].key[0])] = true;
    }

  chinese_index_.resize(CHINESE_LAST - CHINESE_FIRST + 1);
  // Ranks are visited in ascending order, so every index list comes out sorted, as the binary
  // search in first_occurring_key requires.
  for (uint32_t rank = 0; rank < safe_.size(); ++rank) {
    const std::string& key = entries_[safe_[rank]].key;
    may_start_safe_key_[static_cast<unsigned char>(key[0])] = true;
    uint32_t first = code_point_at(key, 0);
    if (first < 128)
      ascii_index_[first].push_back(rank);
    else if (first >= CHINESE_FIRST && first <= CHINESE_LAST)
      chinese_index_[first - CHINESE_FIRST].push_back(rank);
    else
      other_index_[first].push_back(rank);
  }
}

// The pointer leads into entries_ and lives as long as the dictionary.
const std::string* Dictionary::find(std::string_view text) const {
  auto found = by_key_.find(text);
  return found == by_key_.end() ? nullptr : &entries_[found->second].translation;
}

const std::vector<uint32_t>* Dictionary::keys_starting_with(uint32_t code_point) const {
  if (code_point < 128) return &ascii_index_[code_point];
  if (code_point >= CHINESE_FIRST && code_point <= CHINESE_LAST) return &chinese_index_[code_point - CHINESE_FIRST];
  auto found = other_index_.find(code_point);
  return found == other_index_.end() ? nullptr : &found->second;
}

uint32_t Dictionary::first_occurring_key(std::string_view text, uint32_t from) const {
  uint32_t best = static_cast<uint32_t>(safe_.size());
  for (size_t at = 0; at < text.size(); ++at) {
    if (!may_start_safe_key_[static_cast<unsigned char>(text[at])]) continue;
    const auto* ranks = keys_starting_with(code_point_at(text, at));
    if (!ranks) continue;
    std::string_view rest = text.substr(at);
    // Ranks below `from` have had their turn. The list ascends, so the first match is the best for
    // this position, and ranks from `best` on cannot improve the result.
    for (auto rank = std::lower_bound(ranks->begin(), ranks->end(), from); rank != ranks->end() && *rank < best; ++rank) {
      if (rest.starts_with(entries_[safe_[*rank]].key)) {
        best = *rank;
        break;
      }
    }
    // No rank below `from` is eligible, so the rest of the text need not be scanned.
    if (best == from) break;
  }
  return best;
}

// The rule substitutes the safe keys one after another, longest first, each on the result of
// the ones before. Scanning the text once per key would cost one search per dictionary entry
// for every text of a page; instead each step finds the next key, in that same order, that
// occurs in the running text and substitutes it. The keys skipped in between do not occur in
// the running text, so leaving them out changes nothing.
void Dictionary::translate_text(std::string_view text, std::string& out) const {
  std::string running, scratch;
  std::string_view current = text;
  uint32_t from = 0;
  while (from < safe_.size()) {
    uint32_t rank = first_occurring_key(current, from);
    if (rank >= safe_.size()) break;
    const Entry& entry = entries_[safe_[rank]];
    // `current` may view `running`, so the result is built in `scratch` and swapped in, after
    // which the view must be set again.
    scratch = replace_all(current, entry.key, entry.translation);
    running.swap(scratch);
    current = running;
    // A key gets one turn, which also guarantees an end. With "abc" at rank 0 and "ab" at rank 1,
    // "abc" is replaced first, and "ab" may then still match inside its translation.
    from = rank + 1;
  }
  if (!single_.empty() &&
      std::any_of(current.begin(), current.end(),
                  [&](char c) { return may_start_single_key_[static_cast<unsigned char>(c)]; })) {
    for (uint32_t index : single_) {
      const Entry& entry = entries_[index];
      // Many characters share a first byte, so passing the filter above does not mean that this
      // key occurs.
      if (current.find(entry.key) == std::string_view::npos) continue;
      scratch = replace_standing_alone(current, entry.key, entry.translation);
      running.swap(scratch);
      current = running;
    }
  }
  out.append(current);
}

std::string Dictionary::translate_text(std::string_view text) const {
  std::string out;
  translate_text(text, out);
  return out;
}

std::vector<Entry> load_dictionary_folder(const std::filesystem::path& folder) {
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) return {};
  std::vector<std::filesystem::path> files;
  for (const auto& item : std::filesystem::directory_iterator(folder, error)) {
    const auto& path = item.path();
    if (item.is_regular_file(error) && path.extension() == ".json" && path.filename() != "core.json")
      files.push_back(path);
  }
  // Directory iteration has no specified order; sorting makes the winner among files with the same
  // key predictable.
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
  if (std::filesystem::is_regular_file(folder / "core.json", error)) files.insert(files.begin(), folder / "core.json");
  return load_dictionary_files(files);
}

std::vector<Entry> load_dictionary_files(const std::vector<std::filesystem::path>& files) {
  std::vector<Entry> entries;
  std::unordered_set<std::string> seen;
  for (const auto& path : files) {
    std::ifstream stream(path, std::ios::binary);
    std::stringstream content;
    // A file that could not be opened leaves the content empty, which the parser rejects, so it
    // takes the same warning path as malformed JSON.
    content << stream.rdbuf();
    // The ordered type keeps the file's key order, which becomes the table order that breaks ties
    // between keys of equal length.
    nlohmann::ordered_json table;
    try {
      // Within one file a repeated key keeps its first place and its last translation.
      table = nlohmann::ordered_json::parse(content.str());
    } catch (const std::exception& failure) {
      warn(path.string() + " skipped: " + failure.what());
      continue;
    }
    if (!table.is_object()) {
      warn(path.string() + " skipped: not a JSON object");
      continue;
    }
    for (const auto& [key, value] : table.items()) {
      if (!value.is_string()) {
        warn(path.string() + ": the entry \"" + key + "\" is not a text");
        continue;
      }
      // A key is marked as seen only once its value has proved to be a string, so a later file can
      // still supply a text that was rejected here.
      if (key.empty() || !seen.insert(key).second) continue;
      entries.push_back({key, value.get<std::string>()});
    }
  }
  return entries;
}

}  // namespace lojix::i18n
