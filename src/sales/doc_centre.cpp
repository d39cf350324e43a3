#include "sales/doc_centre.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "common/paths.h"
#include "sales/sale_document.h"

namespace lojix::sales {

namespace {

struct ListedFile {
  std::string name;
  int64_t size = 0;
  struct timespec mtime {};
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

// The regular PDF files of a folder (one directory read and one lstat per entry); none when the
// folder does not exist.
std::vector<ListedFile> list_pdf_files(const std::filesystem::path& folder) {
  std::vector<ListedFile> files;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return files;
  int dir_fd = ::dirfd(dir);
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (!ends_with_pdf(name)) continue;
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    struct stat info {};
    if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    files.push_back({std::string(name), static_cast<int64_t>(info.st_size), info.st_mtim});
  }
  ::closedir(dir);
  std::sort(files.begin(), files.end(), newer);
  return files;
}

std::string local_minute(std::time_t when) {
  struct tm local {};
  ::localtime_r(&when, &local);
  char text[32];
  size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return std::string(text, length);
}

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
  std::vector<ArchiveSection> sections;
  sections.reserve(std::size(DOC_FOLDERS));
  // Many files share a minute: its text is formatted once per distinct second.
  std::time_t last_second = -1;
  std::string last_text;
  for (const DocFolder& folder : DOC_FOLDERS) {
    std::filesystem::path path = data / folder.folder;
    ArchiveSection section{folder.key, folder.label, path.string(), {}};
    std::vector<ListedFile> listed = list_pdf_files(path);
    section.files.reserve(listed.size());
    for (ListedFile& file : listed) {
      if (file.mtime.tv_sec != last_second) {
        last_second = file.mtime.tv_sec;
        last_text = local_minute(last_second);
      }
      std::string_view label = file_label(file.name);
      section.files.push_back({std::move(file.name), file.size, last_text, label});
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
