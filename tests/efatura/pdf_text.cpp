/*
 * Turns PDF bytes into searchable text by writing them to a temporary file, running poppler's
 * command-line tools on it and collecting what they print.
 */
#include "efatura/pdf_text.h"

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

#include "common/files.h"

namespace lojix::testing {
namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

}  // namespace

PdfReading read_pdf(const std::string& bytes) {
  // The process id and the argument's address name the folder, so test processes running at the
  // same time do not overwrite each other's sheet.pdf.
  auto dir = std::filesystem::temp_directory_path() / ("efatura-pdf-" + std::to_string(::getpid()) + "-" +
                                                         std::to_string(reinterpret_cast<uintptr_t>(&bytes)));
  std::filesystem::create_directories(dir);
  auto file = dir / "sheet.pdf";
  write_file_atomic(file, bytes);
  PdfReading reading{run("pdftotext -raw '" + file.string() + "' - 2>/dev/null"),
                     run("pdfinfo '" + file.string() + "' 2>/dev/null")};
  std::filesystem::remove_all(dir);
  return reading;
}

}  // namespace lojix::testing
