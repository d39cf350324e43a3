#pragma once
// tar.gz archives of the program folder (libarchive), written by the publisher and unpacked by
// the updater. Unpacking refuses the archive at its first entry that could reach outside the
// target folder: an absolute path, a ".." component, a link whose target leaves the folder, or
// anything that is not a plain file, folder or link.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lojix::update {

// An archive that is damaged or unsafe to unpack; what() names the entry.
class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One entry for write_archive: a file with its content and mode, a folder, a symbolic link
// (`content` is its target) or a hard link (`content` is the entry it links to). The path is
// written as given, so tests can build archives that must be refused.
struct ArchiveEntry {
  enum class Kind { file, folder, symlink, hardlink };
  Kind kind = Kind::file;
  std::string path;
  std::string content;
  int mode = 0644;
};

// A gzip-compressed ustar/pax archive of the entries, in this order.
std::string write_archive(const std::vector<ArchiveEntry>& entries);
// Every file and folder under `folder`, with paths relative to it (sorted, so the same folder
// gives the same entries). Symbolic links are not followed and are refused.
std::vector<ArchiveEntry> folder_entries(const std::filesystem::path& folder);

// Unpacks `archive` (tar.gz bytes) into `target`, which must be an empty folder. Throws
// ArchiveError for a damaged or unsafe archive; the caller removes what was written.
void unpack_archive(std::string_view archive, const std::filesystem::path& target);

}  // namespace lojix::update
