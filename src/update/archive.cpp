/*
 * Packs entries into a tar.gz held in memory and unpacks such bytes into a folder, both through
 * libarchive. folder_entries produces the list that write_archive turns into bytes; unpack_archive
 * goes the other way, one entry at a time and straight to disk. Each name and link target passes
 * safe_relative first, then the parent folders on disk are checked for links, and only then is
 * something created. Because entries are written as they are read, an ArchiveError can leave
 * earlier ones in the target.
 */
#include "update/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <archive.h>
#include <archive_entry.h>

#include "common/files.h"

namespace lojix::update {
namespace fs = std::filesystem;
namespace {

std::string error_text(struct archive* handle) {
  const char* text = archive_error_string(handle);
  return text ? text : "unknown error";
}

using ReadHandle = std::unique_ptr<struct archive, decltype(&archive_read_free)>;
using WriteHandle = std::unique_ptr<struct archive, decltype(&archive_write_free)>;
using EntryHandle = std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)>;

// An archive path as its components, with "." and empty components dropped; nullopt when it is
// absolute or holds "..".
std::optional<fs::path> safe_relative(std::string_view text) {
  // A NUL is refused because the system calls take C strings and would stop at it, using a shorter
  // name than the one checked here.
  if (text.empty() || text.front() == '/' || text.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path clean;
  size_t start = 0;
  // "./a//b" splits into ".", "a", "" and "b" and gives a/b. "." or "./" gives an empty path
  // rather than nullopt, so callers must test for both.
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") clean /= std::string(part);
    start = end + 1;
  }
  return clean;
}

// No component of `relative`'s parent folders may be a symbolic link, so nothing is ever written
// through one.
void require_plain_parents(const fs::path& target, const fs::path& relative, const std::string& name) {
  fs::path at = target;
  for (const auto& part : relative.parent_path()) {
    at /= part;
    std::error_code error;
    auto status = fs::symlink_status(at, error);
    if (!error && fs::is_symlink(status)) throw ArchiveError("archive entry passes through a link: " + name);
  }
}

void write_regular(struct archive* reader, const fs::path& path, int mode, const std::string& name) {
  // O_EXCL makes the open fail if the name exists in any form, a link included, so a second entry
  // of the same name ends the unpacking. The mask drops set-user-id bits and write access for
  // group and others: 04777 becomes 0755 and 0666 becomes 0644, before the umask applies.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0755);
  if (fd < 0) throw ArchiveError("cannot write archive entry " + name + ": " + std::strerror(errno));
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  int status;
  while ((status = archive_read_data_block(reader, &block, &size, &offset)) == ARCHIVE_OK) {
    // Blocks carry their own offset, since a sparse entry can leave gaps. If the seek fails,
    // status is still ARCHIVE_OK after the loop, so the check for ARCHIVE_EOF below throws.
    if (::lseek(fd, offset, SEEK_SET) < 0) break;
    const char* bytes = static_cast<const char*>(block);
    // write may take fewer bytes than asked or be interrupted by a signal, so it repeats until the
    // block is used up.
    while (size > 0) {
      ssize_t n = ::write(fd, bytes, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ::close(fd);
        throw ArchiveError("cannot write archive entry " + name + ": " + std::strerror(errno));
      }
      bytes += n;
      size -= static_cast<size_t>(n);
    }
  }
  ::close(fd);
  if (status != ARCHIVE_EOF) throw ArchiveError("damaged archive entry " + name + ": " + error_text(reader));
}

}  // namespace

std::string write_archive(const std::vector<ArchiveEntry>& entries) {
  WriteHandle writer(archive_write_new(), archive_write_free);
  std::string out;
  archive_write_add_filter_gzip(writer.get());
  archive_write_set_format_pax_restricted(writer.get());
  // With 1 the last output block is not padded to the full block size.
  archive_write_set_bytes_in_last_block(writer.get(), 1);
  // libarchive hands over finished output here; returning the full size reports that all of it was
  // taken.
  auto on_write = [](struct archive*, void* user, const void* data, size_t size) -> la_ssize_t {
    static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
  };
  if (archive_write_open2(writer.get(), &out, nullptr, on_write, nullptr, nullptr) != ARCHIVE_OK)
    throw ArchiveError(error_text(writer.get()));
  for (const auto& item : entries) {
    EntryHandle entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), item.path.c_str());
    // A fixed time of 0 keeps the moment of packing out of the entry headers.
    archive_entry_set_mtime(entry.get(), 0, 0);
    switch (item.kind) {
      case ArchiveEntry::Kind::file:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), static_cast<mode_t>(item.mode));
        // The tar header holds the size and goes out before the data, so it must be set up front
        // and match what is written below.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.content.size()));
        break;
      case ArchiveEntry::Kind::folder:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        archive_entry_set_perm(entry.get(), 0755);
        break;
      case ArchiveEntry::Kind::symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_perm(entry.get(), 0777);
        archive_entry_set_symlink(entry.get(), item.content.c_str());
        break;
      case ArchiveEntry::Kind::hardlink:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        // A hard link entry has no data of its own: content names the earlier entry, and the data
        // step below is skipped for it.
        archive_entry_set_hardlink(entry.get(), item.content.c_str());
        break;
    }
    if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK)
      throw ArchiveError(error_text(writer.get()));
    if (item.kind == ArchiveEntry::Kind::file && !item.content.empty() &&
        archive_write_data(writer.get(), item.content.data(), item.content.size()) < 0)
      throw ArchiveError(error_text(writer.get()));
  }
  // Closing flushes the compressor and the end-of-archive marker into out, so the bytes are
  // complete only after it succeeds.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) throw ArchiveError(error_text(writer.get()));
  return out;
}

std::vector<ArchiveEntry> folder_entries(const fs::path& folder) {
  std::vector<ArchiveEntry> entries;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const auto& item = *it;
    std::string relative = fs::relative(item.path(), folder).generic_string();
    // symlink_status describes the link itself; status() would describe its target and the refusal
    // below would not trigger.
    auto status = item.symlink_status();
    if (fs::is_symlink(status)) throw ArchiveError("links are not packed: " + relative);
    ArchiveEntry entry;
    entry.path = relative;
    if (fs::is_directory(status)) {
      entry.kind = ArchiveEntry::Kind::folder;
    } else if (fs::is_regular_file(status)) {
      auto content = read_file(item.path());
      if (!content) throw ArchiveError("cannot read " + item.path().string());
      entry.content = std::move(*content);
      // Only the owner's execute bit is carried over: 0700 is packed as 0755 and 0600 as 0644.
      bool executable = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
      entry.mode = executable ? 0755 : 0644;
    } else {
      throw ArchiveError("not a file or folder: " + relative);
    }
    entries.push_back(std::move(entry));
  }
  // Directory iteration has no fixed order. Sorting by bytes also puts a folder before its
  // contents, since "a" is a prefix of "a/b", even when "a.txt" falls between them.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return entries;
}

void unpack_archive(std::string_view archive, const fs::path& target) {
  ReadHandle reader(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  // libarchive reads from this memory without copying it, so the bytes must outlive the reader.
  if (archive_read_open_memory(reader.get(), archive.data(), archive.size()) != ARCHIVE_OK)
    throw ArchiveError("not a tar.gz archive: " + error_text(reader.get()));
  struct archive_entry* entry = nullptr;
  int status;
  // The entry belongs to the reader and is reused by the next call, so nothing from it may be kept
  // past the round. A warning status also ends the loop and is refused at the end.
  while ((status = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK) {
    const char* raw_name = archive_entry_pathname(entry);
    std::string name = raw_name ? raw_name : "";
    auto relative = safe_relative(name);
    if (!relative) throw ArchiveError("archive entry outside the folder: " + name);
    if (relative->empty()) continue;  // "./" itself
    require_plain_parents(target, *relative, name);
    fs::path path = target / *relative;
    std::error_code error;

    // Tested before the file type, because a hard link entry can carry the type of a regular file
    // and would otherwise be written as an empty one.
    if (const char* link = archive_entry_hardlink(entry)) {
      auto source = safe_relative(link);
      if (!source || source->empty()) throw ArchiveError("archive link points outside the folder: " + name);
      require_plain_parents(target, *source, name);
      // The source must already be on disk, so a hard link has to come after its file in the
      // archive. A symbolic link as source is refused, as symlink_status does not follow it.
      auto source_status = fs::symlink_status(target / *source, error);
      if (error || !fs::is_regular_file(source_status)) throw ArchiveError("archive link to no file: " + name);
      fs::create_directories(path.parent_path(), error);
      fs::create_hard_link(target / *source, path, error);
      if (error) throw ArchiveError("cannot write archive entry " + name + ": " + error.message());
      continue;
    }

    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR:
        fs::create_directories(path, error);
        // A folder that already exists is accepted, so repeated folder entries do no harm; a
        // symbolic link in its place is refused even if it leads to a folder.
        if (error || !fs::is_directory(fs::symlink_status(path, error)))
          throw ArchiveError("cannot write archive entry " + name);
        break;
      case AE_IFREG:
        // The error is not examined here: without the folder, the open in write_regular fails and
        // throws.
        fs::create_directories(path.parent_path(), error);
        write_regular(reader.get(), path, static_cast<int>(archive_entry_perm(entry)), name);
        break;
      case AE_IFLNK: {
        // A link may only lead down from its own folder: a relative target without "..".
        // Links of that kind chained together still stay inside the folder.
        const char* raw_target = archive_entry_symlink(entry);
        std::string link_target = raw_target ? raw_target : "";
        auto down = safe_relative(link_target);
        if (!down || down->empty()) throw ArchiveError("archive link points outside the folder: " + name);
        fs::create_directories(path.parent_path(), error);
        // The link gets its text as stored, while down serves only for the check. In folder bin,
        // the target "lib/x" leads to bin/lib/x; "../x" and "." are refused.
        fs::create_symlink(link_target, path, error);
        if (error) throw ArchiveError("cannot write archive entry " + name + ": " + error.message());
        break;
      }
      default:
        throw ArchiveError("archive entry is not a file, folder or link: " + name);
    }
  }
  // Only ARCHIVE_EOF means the archive was read to its end; other statuses count as damage, even
  // if entries have already been unpacked.
  if (status != ARCHIVE_EOF) throw ArchiveError("damaged archive: " + error_text(reader.get()));
}

}  // namespace lojix::update
