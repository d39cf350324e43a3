// /api/update/check and /api/update/download on the real server, against a local update server
// named by LOJIX_UPDATE_SERVER (and by the hub address when one is configured).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/files.h"
#include "support/test_server.h"
#include "update/update_fixture.h"
#include "update/updater.h"
#include "update/versions.h"

namespace lojix::testing {
namespace {

namespace fs = std::filesystem;

// A version number above or equal to the running program's.
std::string running() { return std::string(update::VERSION); }
// Raises the first number by one and drops the rest, so 1.4.2 would give 2.0.0: above the running
// version whatever that is.
std::string newer() { return std::to_string(update::version_numbers(update::VERSION)[0] + 1) + ".0.0"; }

// Runs the routes of a real server against a local update server and a key made for the test. Both
// reach the updater through environment variables, set in SetUp because their values come from the
// members.
class UpdateRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("LOJIX_UPDATE_SERVER", updates.url().c_str(), 1);
    setenv("LOJIX_UPDATE_PUBLIC_KEY", publisher.public_key_base64().c_str(), 1);
    // The download folder is the temporary folder's lojix_update: one of this test's own.
    setenv("TMPDIR", app.home().path().c_str(), 1);
  }
  // The environment belongs to the whole process, so the settings are removed before the next
  // test.
  void TearDown() override {
    unsetenv("LOJIX_UPDATE_SERVER");
    unsetenv("LOJIX_UPDATE_PUBLIC_KEY");
    unsetenv("TMPDIR");
  }
  fs::path download_folder() const { return app.home().path() / "lojix_update"; }

  UpdateServer updates;
  Publisher publisher;
  TestServer app;
};

TEST_F(UpdateRoutes, CheckAnswers) {
  auto admin = app.admin();
  auto none = admin.post_json("/api/update/check", nlohmann::json::object());
  ASSERT_EQ(none.status, 200) << none.body;
  // With no description published the route still succeeds, and latest is null rather than an
  // empty string.
  EXPECT_EQ(none.json(), (nlohmann::json{{"ok", true},
                                         {"has_update", false},
                                         {"current", running()},
                                         {"latest", nullptr},
                                         {"notes", "服务器未发布更新信息"}}));

  publisher.publish(updates, newer());
  auto found = admin.post_json("/api/update/check", nlohmann::json::object()).json();
  EXPECT_EQ(found["has_update"], true);
  EXPECT_EQ(found["latest"], newer());
  EXPECT_EQ(found["notes"], "notas da versão");

  publisher.publish(updates, running());
  EXPECT_EQ(admin.post_json("/api/update/check", nlohmann::json::object()).json()["has_update"], false);

  // The hub's address replaces the installation setting.
  write_file_atomic(app.home().data() / "sync.json", nlohmann::json{{"server", "http://127.0.0.1:1/"}}.dump());
  // The good publication is still on the update server, so a failure shows that the address in
  // sync.json was used instead. Nothing is expected to listen on port 1.
  auto unreachable = admin.post_json("/api/update/check", nlohmann::json::object());
  EXPECT_EQ(unreachable.status, 500);
  EXPECT_EQ(unreachable.json()["ok"], false);
  std::string error = unreachable.json()["error"];
  EXPECT_EQ(error.rfind("检查更新失败: ", 0), 0u) << error;
  // Without this the next check would still go to the hub's address and not meet the 503.
  fs::remove(app.home().data() / "sync.json");

  updates.set("version.json", {503, "x"});
  auto busy = admin.post_json("/api/update/check", nlohmann::json::object());
  EXPECT_EQ(busy.status, 500);
  EXPECT_EQ(busy.json(), (nlohmann::json{{"ok", false}, {"error", "503 Service Unavailable"}}));
}

TEST_F(UpdateRoutes, DownloadInstallsOnlyWhatIsSigned) {
  auto admin = app.admin();
  Publisher stranger;
  stranger.publish(updates, newer());
  auto refused = admin.post_json("/api/update/download", nlohmann::json::object());
  // A refused package is an answer with status 200 and ok false; a server that cannot be reached
  // gives 500, as at the end.
  ASSERT_EQ(refused.status, 200) << refused.body;
  EXPECT_EQ(refused.json()["ok"], false);
  EXPECT_EQ(refused.json()["message"], "安装包校验失败: 签名无效");
  EXPECT_EQ(refused.json()["error"], "安装包校验失败: 签名无效");
  // is_empty throws on a missing path, so this also requires the folder to exist.
  EXPECT_TRUE(fs::is_empty(download_folder()));
  EXPECT_FALSE(fs::exists(update::versions_folder(app.home().path())));

  // The same version again, now signed with the key the program is set to accept.
  publisher.publish(updates, newer());
  auto installed = admin.post_json("/api/update/download", nlohmann::json::object());
  ASSERT_EQ(installed.status, 200) << installed.body;
  EXPECT_EQ(installed.json()["ok"], true) << installed.body;
  EXPECT_EQ(installed.json()["message"], "新版本已安装，重新启动程序后生效");
  EXPECT_EQ(installed.json()["size"], Publisher::program_archive(newer()).size());
  EXPECT_EQ(update::read_selection(app.home().path()).current, newer());
  // After a successful install the package stays in the download folder, unlike a refused one.
  EXPECT_TRUE(fs::is_regular_file(download_folder() / std::string(update::INSTALLER_NAME)));

  updates.stop();
  auto down = admin.post_json("/api/update/download", nlohmann::json::object());
  EXPECT_EQ(down.status, 500);
  EXPECT_EQ(down.json()["ok"], false);
}

}  // namespace
}  // namespace lojix::testing
