// The document centre's labels and listing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>

#include "common/paths.h"
#include "sales/doc_centre.h"
#include "sales/sale_document.h"
#include "support/temp_home.h"

namespace lojix::testing {
namespace {

TEST(DocCentre, LabelsByThePrefixOfTheName) {
  const std::pair<const char*, const char*> cases[] = {
      {"FT-20250101-0001.pdf", "发票"},       {"ft-20250101-0001.PDF", "发票"},
      {"RC-20250101-0001.pdf", "收据"},       {"FR-20250101-0001.pdf", "发票/收据"},
      {"OR-20250101-0001.pdf", "预算单"},     {"CP-20250101-0001.pdf", "采购入库"},
      {"CS-20250101-0001.pdf", "消耗/坏损"},  {"Inventario_2025-12-31.pdf", "年终盘点"},
      {"TL-20250101-0003_devolucao.pdf", "小票"}, {"NC-20250101-0001.pdf", "单据"},
      {"DS-20250101-0001.pdf", "单据"},       {"PY-202501-001_recibo.pdf", "单据"},
      {"F.pdf", "单据"},                      {"", "单据"},
  };
  for (const auto& [name, label] : cases) EXPECT_EQ(sales::file_label(name), label) << name;
  EXPECT_EQ(sales::file_prefix("Inventario_2025-12-31.pdf"), "IN");
  EXPECT_EQ(sales::file_prefix("tl_x-y"), "TL");
}

TEST(DocCentre, EveryFolderInOrderWithItsPdfsNewestFirst) {
  TempHome home;
  std::filesystem::path invoices = data_folder() / "receipts" / "FT";
  std::filesystem::create_directories(invoices / "old.pdf");  // a folder, not a file
  auto write = [&](const std::string& name, int age_minutes) {
    std::ofstream(invoices / name) << std::string(100 + age_minutes, 'x');
    std::filesystem::last_write_time(invoices / name,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::minutes(age_minutes));
  };
  write("FT-20250101-0001.pdf", 30);
  write("ft-20250101-0002.PDF", 10);
  write("FT-20250101-0003.pdf", 20);
  write("notes.txt", 1);
  std::filesystem::create_symlink(invoices / "FT-20250101-0001.pdf", invoices / "alias.pdf");

  nlohmann::json sections = sales::doc_centre_sections();
  ASSERT_EQ(sections.size(), std::size(sales::DOC_FOLDERS));
  for (size_t i = 0; i < sections.size(); ++i) {
    EXPECT_EQ(sections[i]["key"], sales::DOC_FOLDERS[i].key);
    EXPECT_EQ(sections[i]["label"], sales::DOC_FOLDERS[i].label);
    EXPECT_EQ(sections[i]["folder"], (data_folder() / sales::DOC_FOLDERS[i].folder).string());
  }
  const nlohmann::json& files = sections[1]["files"];
  ASSERT_EQ(files.size(), 3u) << files.dump();
  EXPECT_EQ(files[0]["name"], "ft-20250101-0002.PDF");
  EXPECT_EQ(files[1]["name"], "FT-20250101-0003.pdf");
  EXPECT_EQ(files[2]["name"], "FT-20250101-0001.pdf");
  EXPECT_EQ(files[0]["size"], 110);
  EXPECT_EQ(files[0]["label"], "发票");
  EXPECT_EQ(files[0]["mtime"].get<std::string>().size(), std::string("2025-01-01 10:00").size());
  // Folders that do not exist are listed empty, and listing creates none.
  EXPECT_TRUE(sections[0]["files"].empty());
  EXPECT_FALSE(std::filesystem::exists(data_folder() / "receipts" / "TL"));
}

}  // namespace
}  // namespace lojix::testing

namespace lojix::testing {
namespace {

// A folder of thousands of files lists every file once, newest first, symbolic links left out.
TEST(DocCentre, ALargeFolderListsEveryFileNewestFirst) {
  TempHome home;
  std::filesystem::path slips = data_folder() / "receipts" / "TL";
  std::filesystem::create_directories(slips);
  auto now = std::filesystem::file_time_type::clock::now();
  const int count = 3001;
  for (int i = 0; i < count; ++i) {
    std::string name = "TL-20250101-" + std::to_string(10000 + i) + ".pdf";
    std::ofstream(slips / name) << i;
    std::filesystem::last_write_time(slips / name, now - std::chrono::seconds(count - i));
  }
  std::filesystem::create_symlink(slips / "TL-20250101-10000.pdf", slips / "TL-link.pdf");
  std::vector<sales::ArchiveSection> sections = sales::archive_sections();
  const auto& files = sections[0].files;
  ASSERT_EQ(files.size(), static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) ASSERT_EQ(files[i].name, "TL-20250101-" + std::to_string(10000 + count - 1 - i) + ".pdf");
  EXPECT_EQ(files[0].label, "小票");
}

}  // namespace
}  // namespace lojix::testing

namespace lojix::testing {
namespace {

std::string local_minute_of(std::time_t when) {
  struct tm local {};
  ::localtime_r(&when, &local);
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local));
}

// Several folders read at once, each spanning many chunks of details: every regular PDF is there
// once with its own size and minute, in its own folder, and nothing else is, whatever lies between.
TEST(DocCentre, FoldersReadTogetherKeepEachFileWithItsOwnDetails) {
  TempHome home;
  struct Folder {
    size_t section;
    const char* path;
    int count;
  };
  const Folder folders[] = {{0, "receipts/TL", 1300}, {1, "receipts/FT", 700}, {5, "purchases", 1}, {8, "daily", 0}};
  // Modification times an hour and a bit apart down to a few seconds apart, so that minutes are
  // shared by some neighbours and not by others, and some fall on a minute's edge.
  const std::time_t base = 1767225600;  // 2026-01-01 00:00:00 UTC
  auto mtime_of = [&](int i) { return base - 60 * (i / 3) - (i % 3 == 2 ? 1 : 0) - 3607 * (i % 5 == 0); };
  for (const Folder& folder : folders) {
    std::filesystem::path path = data_folder() / folder.path;
    std::filesystem::create_directories(path);
    for (int i = 0; i < folder.count; ++i) {
      std::filesystem::path file = path / (std::string(folder.path).substr(0, 2) + "-" + std::to_string(i) + ".pdf");
      std::ofstream(file) << std::string(static_cast<size_t>(i % 97), 'x');
      struct timespec times[2] = {{mtime_of(i), 0}, {mtime_of(i), 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
      // Things that are not regular PDF files, spread between them.
      if (i % 50 == 0) std::ofstream(path / ("note-" + std::to_string(i) + ".txt")) << "x";
      if (i % 70 == 0) std::filesystem::create_directories(path / ("dir-" + std::to_string(i) + ".pdf"));
      if (i % 90 == 0) std::filesystem::create_symlink(file, path / ("link-" + std::to_string(i) + ".pdf"));
    }
  }
  std::vector<sales::ArchiveSection> sections = sales::archive_sections();
  for (const Folder& folder : folders) {
    const auto& files = sections[folder.section].files;
    ASSERT_EQ(files.size(), static_cast<size_t>(folder.count)) << folder.path;
    std::set<std::string> seen;
    std::time_t previous = std::numeric_limits<std::time_t>::max();
    for (const sales::ArchivedFile& file : files) {
      std::string prefix = std::string(folder.path).substr(0, 2) + "-";
      ASSERT_EQ(file.name.rfind(prefix, 0), 0u) << file.name;
      int i = std::stoi(file.name.substr(prefix.size()));
      EXPECT_TRUE(seen.insert(file.name).second) << file.name;
      EXPECT_EQ(file.size, i % 97) << file.name;
      EXPECT_EQ(file.mtime, local_minute_of(mtime_of(i))) << file.name;
      EXPECT_LE(mtime_of(i), previous) << file.name;  // newest first
      previous = mtime_of(i);
    }
  }
}

}  // namespace
}  // namespace lojix::testing
