// The bridge's file rules, checked on real files in a fresh program folder with a recording
// opener in place of xdg-open.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "shell/bridge_files.h"
#include "support/temp_home.h"

namespace lojix::shell {
namespace {

// Drives Api against a temporary program folder on disk and compares both the returned text and
// the files left behind. The Api tests each build a TempHome, pass its path and an opener to Api,
// then read the results back. The opener made here only notes the path it gets, so a hand-over can
// be checked without starting a program. It captures the Recorder's address, so the Recorder must
// stay in place and outlive every call on the Api. Saves report failure as text starting with
// "ERROR: ", while open_folder lets the exception out.
struct Recorder {
  std::vector<std::filesystem::path> opened;
  Opener opener() {
    return [this](const std::filesystem::path& path) { opened.push_back(path); };
  }
};

TEST(BridgeSave, WritesTheLastNameComponentIntoTheExportFolderAndOpensIt) {
  struct Case {
    const char* name;
    const char* file;
  };
  // Only what follows the last slash counts, so "../../secret.key" cannot climb out of the folder.
  // "" and "folder/" leave nothing after it and fall back to export.bin.
  const Case cases[] = {
      {"a/b/report.pdf", "report.pdf"},
      {"report.pdf", "report.pdf"},
      {"/etc/passwd", "passwd"},
      {"../../secret.key", "secret.key"},
      {"", "export.bin"},
      {"folder/", "export.bin"},
      {"统计 2026.pdf", "统计 2026.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case keeps the file count below at one; a shared home would add up the
    // files of earlier cases.
    testing::TempHome home;
    Recorder recorder;
    Api api(home.path(), recorder.opener());
    // "%PDF-1.4\n" followed by a byte that is not text.
    std::string result = api.save_and_open(c.name, "JVBERi0xLjQK/w==");
    auto expected = home.data() / "efatura" / c.file;
    EXPECT_EQ(result, expected.string());
    // The sixteen base64 characters decode to ten bytes: nine of text including the newline, then
    // 0xff. Comparing them all shows that binary content arrives unchanged.
    EXPECT_EQ(read_file(expected), std::string("%PDF-1.4\n\xff"));
    // Must stop the test on failure, because the next check reads element 0.
    ASSERT_EQ(recorder.opened.size(), 1u);
    EXPECT_EQ(recorder.opened[0], expected);
    // Nothing but the one file lands anywhere in the program folder.
    size_t files = 0;
    // Walks the whole program folder, so a leftover temporary file would also raise the count to
    // 2.
    for (auto& entry : std::filesystem::recursive_directory_iterator(home.path()))
      files += entry.is_regular_file();
    EXPECT_EQ(files, 1u);
  }
}

// Documents the pages open (a sale's PDF) go to data/documents under the same rules, never into
// the e-Fatura export folder.
TEST(BridgeDocument, WritesIntoTheDocumentsFolderAndOpensIt) {
  struct Case {
    const char* name;
    const char* file;
  };
  for (const Case& c : {Case{"TL-20261221-0001.pdf", "TL-20261221-0001.pdf"}, Case{"../x/FT-1.pdf", "FT-1.pdf"},
                        Case{"", "export.bin"}}) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    Recorder recorder;
    Api api(home.path(), recorder.opener());
    std::string result = api.open_document(c.name, "JVBERi0xLjQK/w==");
    auto expected = home.data() / "documents" / c.file;
    EXPECT_EQ(result, expected.string());
    EXPECT_EQ(read_file(expected), std::string("%PDF-1.4\n\xff"));
    ASSERT_EQ(recorder.opened.size(), 1u);
    EXPECT_EQ(recorder.opened[0], expected);
    EXPECT_FALSE(std::filesystem::exists(home.data() / "efatura"));
    // rfind with start 0 can match only at index 0, so a result of 0 means "begins with" and
    // anything else gives npos.
    EXPECT_EQ(api.open_document("bad.pdf", "not base64!").rfind("ERROR: ", 0), 0u);
    // The documents folder already exists from the good call above, so this looks for the file
    // itself.
    EXPECT_FALSE(std::filesystem::exists(home.data() / "documents" / "bad.pdf"));
  }
}

TEST(BridgeSave, ReplacesAFileOfTheSameName) {
  testing::TempHome home;
  Recorder recorder;
  Api api(home.path(), recorder.opener());
  // The longer text must go first: writing six bytes over the old nineteen without truncating
  // would leave "secondwrite, longer".
  api.save_and_open("x.txt", "Zmlyc3Qgd3JpdGUsIGxvbmdlcg==");  // "first write, longer"
  std::string path = api.save_and_open("x.txt", "c2Vjb25k");       // "second"
  EXPECT_EQ(read_file(path), "second");
}

TEST(BridgeSave, BadContentReturnsAnErrorTextAndWritesNoFile) {
  // In order: characters outside the alphabet, a group of three, one padding sign too few, data
  // after padding, a group whose single character carries only 6 bits, and a control character
  // after a complete group.
  const char* bad[] = {"not base64!", "abc", "QQ=", "QQ==QQ==", "a===", "QUJD\x01"};
  for (const char* content : bad) {
    SCOPED_TRACE(content);
    testing::TempHome home;
    Recorder recorder;
    Api api(home.path(), recorder.opener());
    std::string result = api.save_and_open("report.pdf", content);
    EXPECT_EQ(result.rfind("ERROR: ", 0), 0u) << result;
    EXPECT_FALSE(std::filesystem::exists(home.data() / "efatura" / "report.pdf"));
    EXPECT_TRUE(recorder.opened.empty());
  }
}

TEST(BridgeSave, EveryFailureBecomesAnErrorText) {
  testing::TempHome home;
  {
    // The export folder cannot be created: data/efatura is a file.
    std::filesystem::create_directories(home.data());
    write_file_atomic(home.data() / "efatura", "x");
    Api api(home.path(), [](const std::filesystem::path&) {});
    EXPECT_EQ(api.save_and_open("a.pdf", "QQ==").rfind("ERROR: ", 0), 0u);
    // Clears the blocking file so that the next block can create a folder of that name.
    std::filesystem::remove(home.data() / "efatura");
  }
  {
    // The opener cannot start: the file is written, the page still gets an error text.
    Api api(home.path(), [](const std::filesystem::path&) { throw std::runtime_error("cannot start xdg-open"); });
    // The whole text is compared: the prefix, then the exception's message unchanged.
    EXPECT_EQ(api.save_and_open("a.pdf", "QQ=="), "ERROR: cannot start xdg-open");
  }
  {
    Api api(home.path(), [](const std::filesystem::path&) {});
    // ".." contains no slash, so taking the last component leaves it as it is; it needs a refusal
    // of its own.
    EXPECT_EQ(api.save_and_open("..", "QQ==").rfind("ERROR: ", 0), 0u);
    // The explicit length 3 keeps the zero byte inside the name; built from the plain literal, the
    // string would end after "a".
    EXPECT_EQ(api.save_and_open(std::string("a\0b", 3), "QQ==").rfind("ERROR: ", 0), 0u);
  }
}

TEST(BridgeBase64, DecodesStandardBase64) {
  EXPECT_EQ(decode_base64(""), "");
  EXPECT_EQ(decode_base64("TWFu"), "Man");
  EXPECT_EQ(decode_base64("TWE="), "Ma");
  EXPECT_EQ(decode_base64("TQ=="), "M");
  // Line breaks are skipped between groups and at the end.
  EXPECT_EQ(decode_base64("TWFu\r\nTWFu\n"), "ManMan");
  // The values 62, 63, 62, 63 give the bits 11111011 11111111 10111111, so both special characters
  // and high bytes are covered.
  EXPECT_EQ(decode_base64("+/+/"), std::string("\xfb\xff\xbf"));
  EXPECT_EQ(decode_base64("-_-_"), std::nullopt);  // URL-safe alphabet is not standard base64
  // The group is already complete after four characters, so further padding is an error.
  EXPECT_EQ(decode_base64("TWFu="), std::nullopt);
}

TEST(BridgeFolder, CreatesTheExportFolderWithItsParentsAndOpensIt) {
  testing::TempHome home;
  Recorder recorder;
  Api api(home.path(), recorder.opener());
  // Makes sure the parent folder is missing too, otherwise the test would not show that parents
  // are created.
  ASSERT_FALSE(std::filesystem::exists(home.data()));
  std::string result = api.open_folder();
  EXPECT_EQ(result, (home.data() / "efatura").string());
  EXPECT_TRUE(std::filesystem::is_directory(home.data() / "efatura"));
  ASSERT_EQ(recorder.opened.size(), 1u);
  EXPECT_EQ(recorder.opened[0], home.data() / "efatura");
}

TEST(BridgeFolder, FailuresReachTheCaller) {
  testing::TempHome home;
  Api api(home.path(), [](const std::filesystem::path&) { throw std::runtime_error("no opener"); });
  // Unlike save_and_open, this call does not turn the opener's exception into an error text.
  EXPECT_THROW(api.open_folder(), std::runtime_error);
}

}  // namespace
}  // namespace lojix::shell
