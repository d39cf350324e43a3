// The check and the signed download against a local update server: what is offered, what is
// refused, and that nothing refused is left in the download folder or the versions folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "common/files.h"
#include "support/temp_home.h"
#include "update/update_fixture.h"
#include "update/updater.h"
#include "update/versions.h"

namespace lojix::testing {
namespace {

namespace fs = std::filesystem;
// A std::string rather than INSTALLER_NAME itself, so that names such as INSTALLER + ".sig" can be
// built from it.
const std::string INSTALLER(update::INSTALLER_NAME);

// Each test gets its own home folder, update server and signing key. The option builders point the
// updater at these, with 1.0.0 as the running version, and return a fresh struct that a test may
// alter before the call.
class Updater : public ::testing::Test {
 protected:
  update::CheckOptions check_options() const {
    update::CheckOptions options;
    // Ends with a slash here but not in download_options(); CheckReadsTheDescription checks the
    // path that results.
    options.server = server.url() + "/";
    options.current_version = "1.0.0";
    options.timeout_seconds = 5;
    return options;
  }
  update::DownloadOptions download_options() const {
    update::DownloadOptions options;
    options.server = server.url();
    options.folder = home.path() / "download";
    options.current_version = "1.0.0";
    // This key decides which signature passes: a package signed by another Publisher is refused.
    options.public_key = publisher.public_key_base64();
    options.check_timeout_seconds = 5;
    options.timeout_seconds = 5;
    return options;
  }
  // What the download folder and the versions folder hold, by file name.
  std::vector<std::string> listing(const fs::path& folder) const {
    std::vector<std::string> names;
    // With an error code instead of an exception, a missing folder lists as empty, so an empty
    // result does not tell the two apart. Sorting makes the comparison independent of directory
    // order.
    std::error_code ignored;
    for (const auto& item : fs::directory_iterator(folder, ignored)) names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempHome home;
  UpdateServer server;
  Publisher publisher;
};

TEST_F(Updater, CheckReadsTheDescription) {
  struct Case {
    std::string body;
    bool has_update;
    std::string latest;
    std::string notes;
  };
  // Spaces around the version are dropped, and a version may have fewer parts: "2" is newer than
  // 1.0.0 and "0.9" older. Without a version the notes are dropped too, so "ignored" becomes
  // empty.
  const Case cases[] = {
      {R"({"version": " 1.0.1 ", "notes": "novidades"})", true, "1.0.1", "novidades"},
      {R"({"version": "1.0.0", "notes": "igual"})", false, "1.0.0", "igual"},
      {R"({"version": "0.9"})", false, "0.9", ""},
      {R"({"version": "", "notes": "ignored"})", false, "", ""},
      {R"({"notes": "sem versão"})", false, "", ""},
      {R"({"version": "2", "extra": [1, 2]})", true, "2", ""},
  };
  for (const auto& c : cases) {
    server.set("version.json", {200, c.body});
    auto result = update::check_update(check_options());
    EXPECT_EQ(result.has_update, c.has_update) << c.body;
    EXPECT_EQ(result.current, "1.0.0");
    // A published file without a version gives an empty latest; no file at all gives none, as the
    // next test shows.
    ASSERT_TRUE(result.latest.has_value()) << c.body;
    EXPECT_EQ(*result.latest, c.latest) << c.body;
    EXPECT_EQ(result.notes, c.notes) << c.body;
  }
  for (const auto& agent : server.user_agents()) EXPECT_EQ(agent, "Lojix-Updater/1.0");
  // One "/" between the server and the folder, whatever the server address ends with.
  for (const auto& path : server.paths()) EXPECT_EQ(path, "/download/lojix/version.json");
}

TEST_F(Updater, CheckWithoutDescriptionOrWithAFailingServer) {
  auto missing = update::check_update(check_options());
  EXPECT_FALSE(missing.has_update);
  EXPECT_FALSE(missing.latest.has_value());
  EXPECT_EQ(missing.notes, "服务器未发布更新信息");

  struct Case {
    Published answer;
    std::string error_start;
  };
  // HTTP errors are reported by their status line; a body that cannot be used or a time-out gets
  // the prefix. The array is valid JSON but no object, which counts as unusable.
  const Case cases[] = {
      {{503, "x"}, "503 Service Unavailable"},
      {{500, "x"}, "500 Internal Server Error"},
      {{200, "not json"}, "检查更新失败: "},
      {{200, R"(["1.0.1"])"}, "检查更新失败: "},
      {{200, R"({"version": "1.0.1"})", false, 0, 2500}, "检查更新失败: "},  // slower than the time-out
  };
  for (const auto& c : cases) {
    server.set("version.json", c.answer);
    auto options = check_options();
    // Shortened from 5 seconds so that the delayed answer overruns it.
    options.timeout_seconds = 1;
    try {
      update::check_update(options);
      ADD_FAILURE() << "no failure for " << c.answer.body;
    } catch (const update::UpdateError& error) {
      // rfind with position 0 tests for a prefix, since the rest of the message depends on the
      // cause.
      EXPECT_EQ(std::string(error.what()).rfind(c.error_start, 0), 0u) << error.what();
    }
  }
  server.stop();
  EXPECT_THROW(update::check_update(check_options()), update::UpdateError);
}

TEST_F(Updater, NewerSignedVersionIsDownloadedVerifiedAndStaged) {
  publisher.publish(server, "1.2.0");
  // download_setup fetches and verifies; run_installer then takes its result, unpacks it into the
  // versions folder and selects the new version.
  auto download = update::download_setup(download_options());
  ASSERT_TRUE(download.verified) << download.message;
  EXPECT_EQ(download.version, "1.2.0");
  EXPECT_EQ(download.path, home.path() / "download" / INSTALLER);
  EXPECT_EQ(read_file(download.path), download.bytes);
  EXPECT_EQ(download.size, static_cast<int64_t>(download.bytes.size()));

  auto installed = update::run_installer(download);
  ASSERT_TRUE(installed.started) << installed.message;
  EXPECT_EQ(installed.message, "新版本已安装，重新启动程序后生效");
  fs::path staged = update::versions_folder(home.path()) / "1.2.0";
  EXPECT_EQ(read_file(staged / "lojix-server"), "server 1.2.0");
  EXPECT_EQ(read_file(staged / "resources" / "schema.sql"), "-- schema 1.2.0\n");
  auto selection = update::read_selection(home.path());
  EXPECT_EQ(selection.current, "1.2.0");
  // No earlier version was installed in the versions folder, so there is none to go back to.
  EXPECT_EQ(selection.previous, "");
  // The full listing also shows that unpacking left no temporary folder behind.
  EXPECT_EQ(listing(update::versions_folder(home.path())), (std::vector<std::string>{"1.2.0", "selection.json"}));
  for (const auto& agent : server.user_agents()) EXPECT_EQ(agent, "Lojix-Updater/1.0");
}

TEST_F(Updater, AnswerWithoutContentLengthHasSizeZeroAndIsStillWhole) {
  std::string archive = Publisher::program_archive("1.0.3");
  publisher.publish(server, "1.0.3", archive);
  // Serves the same bytes without a Content-Length, so digest and signature still match. The
  // reported size comes from that header and is 0, although the file is complete.
  server.set(INSTALLER, {200, archive, true});
  auto download = update::download_setup(download_options());
  ASSERT_TRUE(download.verified) << download.message;
  EXPECT_EQ(download.size, 0);
  EXPECT_EQ(read_file(download.path), archive);
}

// Every tampering is refused before anything is unpacked; nothing refused stays on disk, and an
// earlier download of the same name goes too (each download replaces it).
TEST_F(Updater, TamperedPublicationsAreRefused) {
  const std::string good = Publisher::program_archive("1.1.0");
  Publisher stranger;
  struct Case {
    const char* what;
    // Run just before its download, since a publication replaces the one before it on the shared
    // server.
    std::function<void()> publish;
    std::string message;
  };
  // Description overrides version, size and digest in that order; an empty {} keeps the true
  // value. So a case falsifies one field, and the others cannot be what refuses it.
  const Case cases[] = {
      {"size too small", [&] { publisher.publish(server, "1.1.0", good, Description{{}, good.size() - 1}); },
       "安装包校验失败: 大小不符"},
      {"size too large", [&] { publisher.publish(server, "1.1.0", good, Description{{}, good.size() + 10}); },
       "安装包校验失败: 大小不符"},
      {"no size", [&] { publisher.publish(server, "1.1.0", good, Description{{}, 0}); },
       "安装包校验失败: version.json 缺少有效的 size"},
      {"digest of other bytes",
       [&] { publisher.publish(server, "1.1.0", good, Description{{}, {}, update::sha256_hex("other")}); },
       "安装包校验失败: SHA-256 不符"},
      {"no digest", [&] { publisher.publish(server, "1.1.0", good, Description{{}, {}, ""}); },
       "安装包校验失败: version.json 缺少有效的 sha256"},
      {"signed by another key", [&] { stranger.publish(server, "1.1.0", good); }, "安装包校验失败: 签名无效"},
      {"archive changed after signing, digest recomputed",
       [&] {
         // The signature published here covers the good archive. Size and digest are then
         // rewritten to fit the changed one, so they both match and only the signature can expose
         // the change.
         publisher.publish(server, "1.1.0", good);
         std::string changed = Publisher::program_archive("1.1.0", {{update::ArchiveEntry::Kind::file, "x", "y"}});
         server.set(INSTALLER, {200, changed});
         server.set("version.json", {200,
                                     nlohmann::json{{"version", "1.1.0"},
                                                    {"size", changed.size()},
                                                    {"sha256", update::sha256_hex(changed)}}
                                         .dump()});
       },
       "安装包校验失败: 签名无效"},
      {"signature cut short",
       [&] {
         publisher.publish(server, "1.1.0", good);
         // A genuine signature for this archive, less its end: only its first 63 bytes are served.
         server.set(INSTALLER + ".sig", {200, update::sign_detached(good, publisher.keys().secret_key).substr(0, 63)});
       },
       "安装包校验失败: 签名无效"},
      {"equal version", [&] { publisher.publish(server, "1.0.0"); }, "没有可安装的新版本"},
      {"lower version", [&] { publisher.publish(server, "0.9.9"); }, "没有可安装的新版本"},
      {"no version", [&] { publisher.publish(server, "1.1.0", good, Description{std::string("")}); },
       "没有可安装的新版本"},
  };
  for (const auto& c : cases) {
    // Planted anew for each case: the empty listing below then proves that a refusal also removes
    // a file it did not write.
    write_file_atomic(home.path() / "download" / INSTALLER, "an earlier download");
    c.publish();
    auto download = update::download_setup(download_options());
    EXPECT_FALSE(download.verified) << c.what;
    EXPECT_EQ(download.message, c.message) << c.what;
    // The refused download is still handed to the installer, before the folders are checked, so
    // the checks cover both calls.
    auto installed = update::run_installer(download);
    EXPECT_FALSE(installed.started) << c.what;
    EXPECT_EQ(listing(home.path() / "download"), std::vector<std::string>{}) << c.what;
    EXPECT_FALSE(fs::exists(update::versions_folder(home.path()))) << c.what;
  }
}

// A transfer that breaks off is a failure of the download; it leaves nothing behind.
TEST_F(Updater, BrokenTransfersFailTheDownload) {
  const std::string good = Publisher::program_archive("1.1.0");
  struct Case {
    const char* what;
    Published installer;
  };
  // The values after the body set, in turn, a missing length header, the cut-off point and the
  // delay.
  const Case cases[] = {
      {"cut off mid-body", {200, good, false, good.size() / 2}},
      {"installer missing", {404, "gone"}},
      {"slower than the time-out", {200, good, false, 0, 2500}},
  };
  for (const auto& c : cases) {
    publisher.publish(server, "1.1.0", good);
    // Only the installer is spoilt; version.json and the signature stay good, so the failure comes
    // from the transfer.
    server.set(INSTALLER, c.installer);
    auto options = download_options();
    options.timeout_seconds = 1;
    EXPECT_THROW(update::download_setup(options), update::UpdateError) << c.what;
    EXPECT_EQ(listing(home.path() / "download"), std::vector<std::string>{}) << c.what;
  }
  // Publishing again restores the installer, so the missing signature file is the sole fault. It
  // throws as a failed transfer does, unlike a wrong signature, which returns a refusal.
  publisher.publish(server, "1.1.0", good);
  server.remove(INSTALLER + ".sig");
  EXPECT_THROW(update::download_setup(download_options()), update::UpdateError);
  server.stop();
  EXPECT_THROW(update::download_setup(download_options()), update::UpdateError);
  EXPECT_FALSE(fs::exists(update::versions_folder(home.path())));
}

// Archives that are signed but unsafe or not a program: nothing of them is installed.
TEST_F(Updater, SignedButUnsafeArchivesAreNotInstalled) {
  using Kind = update::ArchiveEntry::Kind;
  struct Case {
    const char* what;
    std::string archive;
    std::string message_start;
  };
  // The extra entries are added to an otherwise complete program. "resources/../../escaped" goes
  // one folder down and two up, ending above the root, and the link "up" does the same. In "write
  // through a link" the link itself stays inside; it is the file placed beneath it that is
  // refused.
  const Case cases[] = {
      {"parent path", Publisher::program_archive("1.1.0", {{Kind::file, "../escaped", "x"}}),
       "安装包校验失败: archive entry outside"},
      {"deep parent path", Publisher::program_archive("1.1.0", {{Kind::file, "resources/../../escaped", "x"}}),
       "安装包校验失败: archive entry outside"},
      {"absolute path", Publisher::program_archive("1.1.0", {{Kind::file, "/tmp/lojix-escaped", "x"}}),
       "安装包校验失败: archive entry outside"},
      {"link to an absolute path", Publisher::program_archive("1.1.0", {{Kind::symlink, "etc", "/etc"}}),
       "安装包校验失败: archive link points outside"},
      {"link upwards", Publisher::program_archive("1.1.0", {{Kind::symlink, "up", "resources/../.."}}),
       "安装包校验失败: archive link points outside"},
      {"write through a link",
       Publisher::program_archive("1.1.0", {{Kind::symlink, "res", "resources"}, {Kind::file, "res/x", "y"}}),
       "安装包校验失败: archive entry passes through a link"},
      {"hard link outside", Publisher::program_archive("1.1.0", {{Kind::hardlink, "passwd", "../../etc/passwd"}}),
       "安装包校验失败: archive link points outside"},
      {"VERSION of another version", Publisher::program_archive("1.0.1"), "安装包校验失败: the archive's VERSION"},
      {"no program", update::write_archive({{Kind::file, "VERSION", "1.1.0"}}), "安装包校验失败: the archive holds no"},
      {"not an archive", "this is not gzip at all", "安装包校验失败: "},
  };
  for (const auto& c : cases) {
    publisher.publish(server, "1.1.0", c.archive);
    auto download = update::download_setup(download_options());
    // The signature is right in all cases, so the download passes and the refusal must come from
    // run_installer.
    ASSERT_TRUE(download.verified) << c.what << ": " << download.message;
    auto installed = update::run_installer(download);
    EXPECT_FALSE(installed.started) << c.what;
    EXPECT_EQ(installed.message.rfind(c.message_start, 0), 0u) << c.what << ": " << installed.message;
    EXPECT_EQ(listing(home.path() / "download"), std::vector<std::string>{}) << c.what;
    // Unlike the tampering test, this accepts an existing but empty versions folder.
    EXPECT_EQ(listing(update::versions_folder(home.path())), std::vector<std::string>{}) << c.what;
  }
  EXPECT_FALSE(fs::exists(home.path().parent_path() / "escaped"));
  EXPECT_FALSE(fs::exists("/tmp/lojix-escaped"));
}

// A later update keeps the version it replaces for going back, and drops the ones before.
TEST_F(Updater, EachUpdateKeepsTheVersionItReplaces) {
  for (const char* version : {"1.1.0", "1.2.0"}) {
    publisher.publish(server, version);
    auto download = update::download_setup(download_options());
    ASSERT_TRUE(update::run_installer(download).started) << version;
  }
  // Now running 1.2.0 from its folder: the next update keeps 1.2.0 and removes 1.1.0.
  setenv("LOJIX_VERSION_FOLDER", "1.2.0", 1);
  publisher.publish(server, "1.3.0");
  auto options = download_options();
  // Matches the folder named in the variable, as for a program started from there.
  options.current_version = "1.2.0";
  auto installed = update::run_installer(update::download_setup(options));
  // Cleared before the assertion, which returns from the test on failure and would leave the
  // variable set for later tests.
  unsetenv("LOJIX_VERSION_FOLDER");
  ASSERT_TRUE(installed.started) << installed.message;
  auto selection = update::read_selection(home.path());
  EXPECT_EQ(selection.current, "1.3.0");
  EXPECT_EQ(selection.previous, "1.2.0");
  EXPECT_EQ(listing(update::versions_folder(home.path())),
            (std::vector<std::string>{"1.2.0", "1.3.0", "selection.json"}));
}

}  // namespace
}  // namespace lojix::testing
