#pragma once
// The document centre: the archive folders with their PDF files, newest first, and the checks that
// keep its file routes inside those folders whatever name a request carries.
//
//   auto file = sales::find_archived_file("fatura", "FT-20250101-0001.pdf");   // nullopt: 404
//   if (file) sales::_open_path(*file);
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_input.h"

namespace lojix::sales {

// The label of an archived file by the prefix of its name.
struct DocTypeLabel {
  std::string_view prefix;
  std::string_view label;
};
inline constexpr DocTypeLabel DOC_TYPE_LABELS[] = {
    {"FT", "发票"},     {"RC", "收据"},      {"FR", "发票/收据"}, {"OR", "预算单"},
    {"CP", "采购入库"}, {"CS", "消耗/坏损"}, {"IN", "年终盘点"}, {"TL", "小票"},
};
inline constexpr std::string_view DOC_LABEL_OTHER = "单据";

// The prefix of a file name: before the first "-", then before the first "_", its first two
// characters in upper case.
std::string file_prefix(std::string_view name);
// DOC_TYPE_LABELS of the name's prefix, or "单据".
std::string_view file_label(std::string_view name);

// One archived file and one archive folder as listed.
struct ArchivedFile {
  std::string name;
  int64_t size = 0;
  std::string mtime;  // local time, "%Y-%m-%d %H:%M"
  std::string_view label;
};
struct ArchiveSection {
  std::string_view key;
  std::string_view label;
  std::string folder;  // full path
  std::vector<ArchivedFile> files;  // newest first
};
std::vector<ArchiveSection> archive_sections();

// The same as JSON, one entry per archive folder, in the order of DOC_FOLDERS, also for folders not yet created:
// key, label, folder (full path), files [{name, size, mtime, label}] newest first. Listing
// creates nothing.
json doc_centre_sections();

// The archived file a request names: the folder must be a key of DOC_FOLDERS, only the last
// component of the name counts, and it must be a regular file of that folder (not a symbolic
// link). nullopt otherwise.
std::optional<std::filesystem::path> find_archived_file(std::string_view folder_key, std::string_view name);

// Creates the archive folder when missing and opens it in the file manager; false for a key that
// is not an archive folder.
bool open_archive_folder(std::string_view folder_key);

}  // namespace lojix::sales
