/*
 * Writes PDF bytes into a fresh temporary directory, runs poppler's command-line tools on the file
 * and parses what they print into values a test can compare. The constructor makes the directory
 * and the destructor removes it; each query in between starts a new process, so no result is
 * cached. word() and pieces() both search the list that words() builds. set_width() renders a
 * small PDF of its own and measures it through a temporary probe. The text helpers at the end
 * compare content whatever the number of spaces between words.
 */
#include "documents/pdf_probe.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lojix::testing {

// A command that starts and then fails gives empty or partial output, since the exit status is not
// examined; the exception covers a pipe that cannot be opened.
std::string run_command(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

PdfProbe::PdfProbe(std::string bytes) {
  // mkdtemp overwrites the six X's in place, so it needs this writable string, which afterwards
  // holds the real directory name.
  std::string pattern = (std::filesystem::temp_directory_path() / "lojix-pdf-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  path_ = dir_ / "document.pdf";
  // The unnamed stream closes at the end of this statement, so the file is complete before a tool
  // reads it.
  std::ofstream(path_, std::ios::binary) << bytes;
}

PdfProbe::~PdfProbe() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

PdfInfo PdfProbe::info() const {
  PdfInfo info;
  std::istringstream lines(run_command("pdfinfo '" + path_.string() + "' 2>&1"));
  std::string line;
  while (std::getline(lines, line)) {
    // Cuts the key and the padding after it: "Pages:      3" gives "3", and a key with nothing
    // after it gives "".
    auto value = [&](std::string_view key) -> std::string {
      std::string rest = line.substr(key.size());
      size_t start = rest.find_first_not_of(' ');
      return start == std::string::npos ? "" : rest.substr(start);
    };
    if (line.rfind("Title:", 0) == 0) info.title = value("Title:");
    if (line.rfind("Pages:", 0) == 0) info.pages = std::atoi(value("Pages:").c_str());
    if (line.rfind("Page size:", 0) == 0) std::sscanf(value("Page size:").c_str(), "%lf x %lf", &info.width, &info.height);
  }
  return info;
}

std::string PdfProbe::text(int page) const {
  std::string range = page > 0 ? " -f " + std::to_string(page) + " -l " + std::to_string(page) : "";
  return run_command("pdftotext -raw -enc UTF-8" + range + " '" + path_.string() + "' - 2>/dev/null");
}

std::string PdfProbe::layout_text() const {
  return run_command("pdftotext -layout -enc UTF-8 '" + path_.string() + "' - 2>/dev/null");
}

std::vector<WordBox> PdfProbe::pieces(std::string_view text) const {
  std::vector<WordBox> all = words();
  // Takes each word as a possible start and appends the following ones. For "abcdef" drawn as
  // "abc" and "def", "abc" is a prefix, so the loop goes on, and "abcdef" then matches and both
  // boxes are returned.
  for (size_t first = 0; first < all.size(); ++first) {
    std::string spelled;
    for (size_t last = first; last < all.size() && spelled.size() < text.size(); ++last) {
      spelled += all[last].word;
      if (spelled == text) return {all.begin() + static_cast<std::ptrdiff_t>(first), all.begin() + static_cast<std::ptrdiff_t>(last) + 1};
      if (text.substr(0, spelled.size()) != spelled) break;
    }
  }
  return {};
}

double set_width(std::string_view word, const documents::ParagraphStyle& style) {
  using namespace documents;
  std::vector<Flowable> flow{Paragraph{escape(word), style, false}};
  WordBox box = PdfProbe(render_pdf(PageSetup{A4, {mm(10), mm(10), mm(10), mm(10)}, "width"}, flow)).word(word);
  return box.x_max - box.x_min;
}

std::vector<WordBox> PdfProbe::words() const {
  std::vector<WordBox> words;
  std::istringstream lines(run_command("pdftotext -bbox -enc UTF-8 '" + path_.string() + "' - 2>/dev/null"));
  std::string line;
  int page = 0;
  while (std::getline(lines, line)) {
    // Words carry no page number of their own, so they get the count of page tags passed so far,
    // from 1.
    if (line.find("<page ") != std::string::npos) ++page;
    size_t tag = line.find("<word ");
    if (tag == std::string::npos) continue;
    WordBox box;
    box.page = page;
    std::sscanf(line.c_str() + tag, "<word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\">", &box.x_min, &box.y_min,
                &box.x_max, &box.y_max);
    size_t start = line.find('>', tag) + 1;
    size_t end = line.find("</word>", start);
    box.word = line.substr(start, end - start);
    words.push_back(box);
  }
  return words;
}

WordBox PdfProbe::word(std::string_view word) const {
  for (const WordBox& box : words()) {
    if (box.word == word) return box;
  }
  throw std::runtime_error("no word " + std::string(word));
}

std::vector<std::string> PdfProbe::page_sizes() const {
  std::vector<std::string> sizes;
  std::istringstream lines(run_command("pdfinfo -f 1 -l 9999 '" + path_.string() + "' 2>/dev/null"));
  std::string line;
  while (std::getline(lines, line)) {
    // "Pages: 3" also begins with "Page"; the test for "size:" keeps it out.
    if (line.rfind("Page", 0) != 0 || line.find("size:") == std::string::npos) continue;
    double width = 0, height = 0;
    std::sscanf(line.substr(line.find("size:") + 5).c_str(), "%lf x %lf", &width, &height);
    // Adding 0.5 before the cast rounds to the nearest point: 595.28 x 841.89 becomes "595x842".
    sizes.push_back(std::to_string(static_cast<int>(width + 0.5)) + "x" + std::to_string(static_cast<int>(height + 0.5)));
  }
  return sizes;
}

std::vector<std::string> PdfProbe::image_encodings() const {
  std::vector<std::string> encodings;
  std::istringstream lines(run_command("pdfimages -list '" + path_.string() + "' 2>/dev/null"));
  std::string line;
  int index = 0;
  while (std::getline(lines, line)) {
    if (index++ < 2) continue;  // the heading and its underline
    std::istringstream fields(line);
    std::string page, number, type, width, height, color, comp, bpc, encoding;
    fields >> page >> number >> type >> width >> height >> color >> comp >> bpc >> encoding;
    if (!type.empty()) encodings.push_back(type == "smask" ? "smask" : encoding);
  }
  return encodings;
}

std::vector<std::string> PdfProbe::fonts() const {
  std::vector<std::string> names;
  std::istringstream lines(run_command("pdffonts '" + path_.string() + "' 2>/dev/null"));
  std::string line;
  int index = 0;
  while (std::getline(lines, line)) {
    if (index++ < 2) continue;
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

std::string squeeze_spaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool space = false;
  for (size_t i = 0; i < text.size(); ++i) {
    // A non-breaking space is the two bytes C2 A0 in UTF-8, so the second byte must be skipped
    // too.
    bool nbsp = text[i] == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0';
    if (text[i] == ' ' || nbsp) {
      if (nbsp) ++i;
      if (!space) out += ' ';
      space = true;
      continue;
    }
    space = false;
    out += text[i];
  }
  return out;
}

size_t find_in_order(std::string_view text, std::initializer_list<std::string_view> needles, std::string* missing) {
  // pdftotext spaces words by their distance on the page, so runs of spaces are compared as one.
  std::string haystack = squeeze_spaces(text);
  size_t position = 0;
  for (std::string_view raw : needles) {
    std::string needle = squeeze_spaces(raw);
    size_t found = haystack.find(needle, position);
    if (found == std::string_view::npos) {
      if (missing) *missing = std::string(needle);
      return std::string::npos;
    }
    // The next search starts behind this match, so a repeated needle needs a second occurrence.
    // Positions count in the squeezed text, not in the caller's.
    position = found + needle.size();
  }
  return position;
}

}  // namespace lojix::testing
