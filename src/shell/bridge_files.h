#pragma once
// The window's bridge object: what page scripts may ask of the machine the window runs on.
// Kept free of GTK; the window only forwards calls to it.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lojix::shell {

// Opens a file or folder with the system's default program, without waiting for it.
using Opener = std::function<void(const std::filesystem::path&)>;

// xdg-open with the path as its only argument, started directly (no shell) and reaped in the
// background so no zombie is left. Throws std::runtime_error when it cannot be started.
void open_with_default_program(const std::filesystem::path& path);

// Standard base64 (A-Z a-z 0-9 + /, '=' padding to a multiple of four); line breaks and blanks
// are skipped. nullopt for anything else.
std::optional<std::string> decode_base64(std::string_view text);

// The last path component of a name handed in by a page, or "export.bin" when that is empty.
std::string export_file_name(std::string_view name);

class Api {
 public:
  explicit Api(std::filesystem::path program_folder, Opener opener = open_with_default_program);

  // data/efatura of the program folder.
  std::filesystem::path export_folder() const;
  // Writes the decoded content to the export folder under the name's last component, opens it
  // and returns its full path; any failure becomes "ERROR: <message>" and nothing is raised.
  std::string save_and_open(std::string_view name, std::string_view base64_content) const;
  // Creates and opens the export folder and returns its full path. Failures are raised.
  std::string open_folder() const;
  // data/documents of the program folder: the documents pages open (sale documents, list
  // exports), kept apart from the e-Fatura files.
  std::filesystem::path documents_folder() const;
  // As save_and_open, into the documents folder.
  std::string open_document(std::string_view name, std::string_view base64_content) const;

 private:
  std::string save_in(const std::filesystem::path& folder, std::string_view name, std::string_view base64_content) const;

  std::filesystem::path program_folder_;
  Opener opener_;
};

}  // namespace lojix::shell
