#pragma once
// A rendered PDF read back through poppler's tools, as a person would see it.
#include <string>

namespace lojix::testing {

struct PdfReading {
  std::string text;  // pdftotext -raw of every page, pages separated by form feeds
  std::string info;  // pdfinfo's report
};
PdfReading read_pdf(const std::string& bytes);

}  // namespace lojix::testing
