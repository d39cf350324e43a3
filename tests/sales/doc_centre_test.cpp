// The document centre's labels and listing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
