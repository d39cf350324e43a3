#include "sales/doc_centre.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/paths.h"
#include "sales/sale_document.h"

namespace lojix::sales {

namespace {

struct ListedFile {
  std::string name;
  int64_t size = 0;
  struct timespec mtime {};
  bool regular = false;
};

// One archive folder while it is read: its entries that may be PDF files, then their details.
struct FolderListing {
  std::filesystem::path path;
  std::vector<ListedFile> files;
  int dir_fd = -1;
};

bool ends_with_pdf(std::string_view name) {
  if (name.size() < 4) return false;
  std::string_view tail = name.substr(name.size() - 4);
  return tail[0] == '.' && (tail[1] | 0x20) == 'p' && (tail[2] | 0x20) == 'd' && (tail[3] | 0x20) == 'f';
}

bool newer(const ListedFile& a, const ListedFile& b) {
  if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
  return a.mtime.tv_nsec > b.mtime.tv_nsec;
}

// Runs work(0) .. work(count - 1) on up to `threads` threads, the calling one included; the first
// failure of any of them is thrown here once all have finished. A thread that cannot be started
// leaves its share to the others.
void parallel_for(size_t count, size_t threads, const std::function<void(size_t)>& work) {
  threads = std::max<size_t>(1, std::min(threads, count));
  std::atomic<size_t> next{0};
  std::mutex failure_lock;
  std::exception_ptr failure;
  auto drain = [&] {
    try {
      for (size_t i = next++; i < count; i = next++) work(i);
    } catch (...) {
      std::lock_guard<std::mutex> guard(failure_lock);
      if (!failure) failure = std::current_exception();
      next = count;
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  for (size_t i = 1; i < threads; ++i) {
    try {
      helpers.emplace_back(drain);
    } catch (const std::system_error&) {
      break;
    }
  }
  drain();
  for (std::thread& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
}

// A stat costs microseconds on these machines and a shop's folders hold tens of thousands of
// files: their details are read in chunks spread over a few threads.
constexpr size_t STAT_CHUNK = 512;
constexpr size_t MAX_LISTING_THREADS = 8;

size_t listing_threads() {
  size_t cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores, 1, MAX_LISTING_THREADS);
}

// The names of a folder's entries that may be PDF files (a name ending in ".pdf" that the
// directory calls a regular file, or does not say); none when the folder does not exist.
void read_folder_names(FolderListing& folder) {
  folder.dir_fd = ::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder.dir_fd < 0) return;
  int scan_fd = ::dup(folder.dir_fd);
  DIR* dir = scan_fd < 0 ? nullptr : ::fdopendir(scan_fd);
  if (!dir) {
    if (scan_fd >= 0) ::close(scan_fd);
    return;
  }
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (!ends_with_pdf(name)) continue;
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    folder.files.push_back({std::string(name), 0, {}, false});
  }
  ::closedir(dir);
}

// Size and modification time of one entry, without following a symbolic link; `regular` stays
// false for anything but a regular file (or an entry gone meanwhile).
void read_file_details(int dir_fd, ListedFile& file) {
  struct statx info {};
  if (::statx(dir_fd, file.name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_SIZE | STATX_MTIME, &info) != 0)
    return;
  if (!S_ISREG(info.stx_mode)) return;
  file.regular = true;
  file.size = static_cast<int64_t>(info.stx_size);
  file.mtime.tv_sec = info.stx_mtime.tv_sec;
  file.mtime.tv_nsec = info.stx_mtime.tv_nsec;
}

// The regular PDF files of every folder, each list newest first (empty for a folder that does
// not exist).
std::vector<std::vector<ListedFile>> list_pdf_files(const std::vector<std::filesystem::path>& paths) {
  std::vector<FolderListing> folders(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) folders[i].path = paths[i];
  struct FdCloser {
    std::vector<FolderListing>& folders;
    ~FdCloser() {
      for (FolderListing& folder : folders)
        if (folder.dir_fd >= 0) ::close(folder.dir_fd);
    }
  } closer{folders};

  size_t threads = listing_threads();
  parallel_for(folders.size(), threads, [&](size_t i) { read_folder_names(folders[i]); });

  struct Chunk {
    FolderListing* folder;
    size_t from, to;
  };
  std::vector<Chunk> chunks;
  for (FolderListing& folder : folders)
    for (size_t from = 0; from < folder.files.size(); from += STAT_CHUNK)
      chunks.push_back({&folder, from, std::min(folder.files.size(), from + STAT_CHUNK)});
  parallel_for(chunks.size(), threads, [&](size_t i) {
    const Chunk& chunk = chunks[i];
    for (size_t k = chunk.from; k < chunk.to; ++k) read_file_details(chunk.folder->dir_fd, chunk.folder->files[k]);
  });

  std::vector<std::vector<ListedFile>> lists(folders.size());
  for (size_t i = 0; i < folders.size(); ++i) {
    std::vector<ListedFile>& files = folders[i].files;
    std::erase_if(files, [](const ListedFile& file) { return !file.regular; });
    std::sort(files.begin(), files.end(), newer);
    lists[i] = std::move(files);
  }
  return lists;
}

// The local minute "%Y-%m-%d %H:%M" of a time; neighbouring files (the list is sorted) mostly
// share a minute, whose text is then formatted once.
class MinuteText {
 public:
  const std::string& of(std::time_t when) {
    if (!known_ || when < start_ || when >= start_ + 60) {
      struct tm local {};
      ::localtime_r(&when, &local);
      char text[32];
      size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
      text_.assign(text, length);
      start_ = when - local.tm_sec;
      known_ = true;
    }
    return text_;
  }

 private:
  bool known_ = false;
  std::time_t start_ = 0;
  std::string text_;
};

}  // namespace

std::string file_prefix(std::string_view name) {
  std::string_view part = name.substr(0, name.find('-'));
  part = part.substr(0, part.find('_'));
  std::string prefix(part.substr(0, 2));
  for (char& ch : prefix)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return prefix;
}

std::string_view file_label(std::string_view name) {
  std::string prefix = file_prefix(name);
  for (const DocTypeLabel& entry : DOC_TYPE_LABELS)
    if (entry.prefix == prefix) return entry.label;
  return DOC_LABEL_OTHER;
}

std::vector<ArchiveSection> archive_sections() {
  std::filesystem::path data = data_folder();
  std::vector<std::filesystem::path> paths;
  paths.reserve(std::size(DOC_FOLDERS));
  for (const DocFolder& folder : DOC_FOLDERS) paths.push_back(data / folder.folder);
  std::vector<std::vector<ListedFile>> lists = list_pdf_files(paths);

  std::vector<ArchiveSection> sections;
  sections.reserve(std::size(DOC_FOLDERS));
  MinuteText minute;
  for (size_t i = 0; i < std::size(DOC_FOLDERS); ++i) {
    const DocFolder& folder = DOC_FOLDERS[i];
    ArchiveSection section{folder.key, folder.label, paths[i].string(), {}};
    section.files.reserve(lists[i].size());
    for (ListedFile& file : lists[i]) {
      std::string_view label = file_label(file.name);
      section.files.push_back({std::move(file.name), file.size, minute.of(file.mtime.tv_sec), label});
    }
    sections.push_back(std::move(section));
  }
  return sections;
}

json doc_centre_sections() {
  json sections = json::array();
  for (ArchiveSection& section : archive_sections()) {
    json files = json::array();
    for (ArchivedFile& file : section.files)
      files.push_back({{"name", std::move(file.name)}, {"size", file.size}, {"mtime", std::move(file.mtime)}, {"label", file.label}});
    sections.push_back({{"key", section.key}, {"label", section.label}, {"folder", std::move(section.folder)}, {"files", std::move(files)}});
  }
  return sections;
}

std::optional<std::filesystem::path> find_archived_file(std::string_view folder_key, std::string_view name) {
  const DocFolder* folder = find_doc_folder(folder_key);
  if (!folder) return std::nullopt;
  size_t cut = name.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  if (last.empty() || last == "." || last == ".." || last.find('\0') != std::string_view::npos) return std::nullopt;
  std::filesystem::path path = data_folder() / folder->folder / std::string(last);
  // A symbolic link could point anywhere: only the folder's own regular files are served.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return path;
}

bool open_archive_folder(std::string_view folder_key) {
  const DocFolder* folder = find_doc_folder(folder_key);
  if (!folder) return false;
  std::filesystem::path path = data_folder() / folder->folder;
  std::filesystem::create_directories(path);
  _open_path(path);
  return true;
}

}  // namespace lojix::sales
