#pragma once
// Reads rendered PDFs back through poppler's command-line tools, as a person would see them.
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "documents/layout.h"

namespace lojix::testing {

struct PdfInfo {
  std::string title;
  int pages = 0;
  double width = 0, height = 0;  // of the first page, in points
};

struct WordBox {
  std::string word;
  int page = 0;
  double x_min = 0, y_min = 0, x_max = 0, y_max = 0;  // points from the page's top left
};

class PdfProbe {
 public:
  explicit PdfProbe(std::string bytes);
  ~PdfProbe();
  PdfProbe(const PdfProbe&) = delete;
  PdfProbe& operator=(const PdfProbe&) = delete;

  PdfInfo info() const;
  // The text in the order it is drawn (pdftotext -raw), of all pages or of one page (from 1).
  // Layout mode is not used for content checks: it drops the spaces between one-letter words.
  std::string text(int page = 0) const;
  // pdftotext -layout: the text placed as on the page.
  std::string layout_text() const;
  // Every word with its box (pdftotext -bbox).
  std::vector<WordBox> words() const;
  // The first word equal to `word`; throws when there is none.
  WordBox word(std::string_view word) const;
  // The words, one after the other, that together spell `text` (one word broken over lines);
  // empty when there are none.
  std::vector<WordBox> pieces(std::string_view text) const;
  // Each page's size as "WxH" in whole points.
  std::vector<std::string> page_sizes() const;
  // pdfimages -list: one entry per image, its encoding ("jpeg", "image", "smask", ...).
  std::vector<std::string> image_encodings() const;
  // pdffonts: the font names.
  std::vector<std::string> fonts() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

// The width pdftotext gives `word` (no spaces) set alone on one line in `style`. A piece of a
// word broken over lines measures the same unless something was drawn beside its letters, such
// as a hyphen that is not part of the text (the text tools do not report it).
double set_width(std::string_view word, const documents::ParagraphStyle& style);

// Runs a shell command and returns its standard output.
std::string run_command(const std::string& command);

// Runs of spaces (and non-breaking spaces) as one space.
std::string squeeze_spaces(std::string_view text);

// The position after the last of `needles` when they all occur in `haystack` in this order,
// else std::string::npos; `missing` names the first one not found. Runs of spaces compare as one.
size_t find_in_order(std::string_view haystack, std::initializer_list<std::string_view> needles,
                     std::string* missing = nullptr);

}  // namespace lojix::testing

// EXPECT that the texts appear in this order.
#define EXPECT_IN_ORDER(haystack, ...)                                                       \
  do {                                                                                       \
    std::string missing_text_;                                                               \
    size_t found_ = ::lojix::testing::find_in_order((haystack), {__VA_ARGS__}, &missing_text_); \
    EXPECT_NE(found_, std::string::npos) << "not found in order: \"" << missing_text_ << "\" in\n" << (haystack); \
  } while (0)
