// Version comparison and the addresses the updater asks.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/files.h"
#include "support/temp_home.h"
#include "update/updater.h"

namespace lojix::testing {
namespace {

TEST(Versions, ComparedAsTheirFirstThreeNumbers) {
  struct Case {
    const char* published;
    bool newer;
  };
  const Case cases[] = {
      {"1.0.1", true},         {"1.0.0", false},  {"1.0", false},   {"2", true},
      {"v1.2.3-beta4", true},  {"beta", false},   {"0.9.9", false}, {"1.0.0.5", false},
      {"1.10.0", true},        {" 1.0.2 ", true}, {"", false},      {"1.0.0-rc9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(update::is_newer(c.published, "1.0.0"), c.newer) << c.published;
}

// Text without digits gives three zeros, but "1.0" keeps just two numbers and sorts before "1.0.0"
// as its prefix. A number too large for int64_t stops at INT64_MAX instead of wrapping.
TEST(Versions, NumbersAreTheFirstThreeDigitRuns) {
  EXPECT_EQ(update::version_numbers("v1.2.3-beta4"), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(update::version_numbers("beta"), (std::vector<int64_t>{0, 0, 0}));
  EXPECT_EQ(update::version_numbers("1.0"), (std::vector<int64_t>{1, 0}));
  EXPECT_EQ(update::version_numbers("99999999999999999999999.1"), (std::vector<int64_t>{INT64_MAX, 1}));
  EXPECT_LT(update::compare_versions("1.0", "1.0.0"), 0);
  EXPECT_EQ(update::compare_versions("1.0.0", "v1.0.0"), 0);
}

// The environment belongs to the whole process, so the variable is cleared on both sides of each
// test: a value from outside or from an earlier test would change the expected address.
class Addresses : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("LOJIX_UPDATE_SERVER"); }
  void TearDown() override { unsetenv("LOJIX_UPDATE_SERVER"); }
  TempHome home;
};

// The order is the server in sync.json, then LOJIX_UPDATE_SERVER, then the built-in default. The
// sync.json address counts even with "enabled" false, and surrounding spaces and trailing slashes
// are dropped.
TEST_F(Addresses, HubAddressWinsOverTheInstallationSetting) {
  EXPECT_EQ(update::update_server(), update::DEFAULT_UPDATE_SERVER);
  EXPECT_EQ(update::version_url(), std::string(update::DEFAULT_UPDATE_SERVER) + "/download/lojix/version.json");

  setenv("LOJIX_UPDATE_SERVER", "http://updates.example//", 1);
  EXPECT_EQ(update::version_url(), "http://updates.example/download/lojix/version.json");

  write_file_atomic(home.data() / "sync.json", R"({"enabled": false, "server": " https://hub.example:8443/ "})");
  EXPECT_EQ(update::update_server(), "https://hub.example:8443");
  EXPECT_EQ(update::installer_url(),
            "https://hub.example:8443/download/lojix/" + std::string(update::INSTALLER_NAME));

  // The variable set above is still in place, so an unusable sync.json must lead back to it and
  // not to the default.
  for (const char* unusable : {R"({"server": ""})", R"({"server": 5})", "not json", "[]"}) {
    write_file_atomic(home.data() / "sync.json", unusable);
    EXPECT_EQ(update::update_server(), "http://updates.example") << unusable;
  }
}

}  // namespace
}  // namespace lojix::testing
