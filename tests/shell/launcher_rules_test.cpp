// The launcher's choices: command line, address, kiosk flag, close confirmation and title,
// read from a real terminal configuration file in a fresh program folder.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/client_config.h"
#include "shell/launcher_rules.h"
#include "support/temp_home.h"

namespace lojix::shell {
namespace {

// Checks how the command line, the terminal file and a port become a window choice, and how
// addresses reduce to an origin. This helper builds an argument array and returns the parser's
// answer: no value means the start goes on, a value is the exit code. The filled options then go
// to choose_window with the result of read_client_config(). That reader takes no path, so a
// TempHome must exist, and client.json be written, before it is called.
std::optional<int> parse(std::vector<std::string> args, LauncherOptions& options) {
  // Slot 0 holds the program name, as in a real argv. Insert before collecting the pointers below,
  // because inserting moves the strings they point to.
  args.insert(args.begin(), "lojix");
  std::vector<const char*> argv;
  for (auto& arg : args) argv.push_back(arg.c_str());
  return parse_launcher_args(static_cast<int>(argv.size()), argv.data(), options);
}

struct StartCase {
  const char* label;
  std::vector<std::string> args;
  // An empty text is not the same as nullptr: it still creates the file, with no content.
  const char* client_json;  // nullptr: no file
  const char* address;
  bool kiosk;
  const char* title;
};

// Port 6123 is the one passed in and appears only in host mode; a terminal without a usable host
// gets 5055, so the address shows which rule applied. A file that does not parse means host mode,
// while a wrong type inside a terminal's file only resets that one value. The dash in the title
// appears only with a non-empty name.
const StartCase START_CASES[] = {
    {"host, no options", {}, nullptr, "http://127.0.0.1:6123/", false, "Lojix"},
    {"host, --kiosk", {"--kiosk"}, nullptr, "http://127.0.0.1:6123/", true, "Lojix"},
    {"both options: --kiosk wins", {"--no-kiosk", "--kiosk"}, nullptr, "http://127.0.0.1:6123/", true, "Lojix"},
    {"terminal is a kiosk with its name in the title",
     {},
     R"({"role": "terminal", "host": "http://192.168.1.10:5055", "name": "Caixa 2"})",
     "http://192.168.1.10:5055/", true, "Lojix \u2014 Caixa 2"},
    {"terminal with --no-kiosk is a normal window",
     {"--no-kiosk"},
     R"({"role": "terminal", "host": "http://192.168.1.10:5055", "name": "收银台"})",
     "http://192.168.1.10:5055/", false, "Lojix \u2014 收银台"},
    {"terminal, several trailing slashes become one",
     {},
     R"({"role": "terminal", "host": "http://10.0.0.5:5055///", "name": "A"})",
     "http://10.0.0.5:5055/", true, "Lojix \u2014 A"},
    {"terminal, empty host and empty name", {}, R"({"role": "terminal", "host": "", "name": ""})",
     "http://127.0.0.1:5055/", true, "Lojix"},
    {"terminal, no host and no name keys", {}, R"({"role": "terminal"})", "http://127.0.0.1:5055/", true, "Lojix"},
    {"terminal, host that is not a text", {}, R"({"role": "terminal", "host": 5, "name": null})",
     "http://127.0.0.1:5055/", true, "Lojix"},
    {"other role is host mode", {}, R"({"role": "host", "host": "http://10.0.0.5:5055", "name": "X"})",
     "http://127.0.0.1:6123/", false, "Lojix"},
    {"role with other case is host mode", {}, R"({"role": "Terminal", "host": "http://10.0.0.5:5055"})",
     "http://127.0.0.1:6123/", false, "Lojix"},
    {"invalid JSON is host mode", {}, R"({"role": "terminal", )", "http://127.0.0.1:6123/", false, "Lojix"},
    {"a JSON array is host mode", {}, R"(["terminal"])", "http://127.0.0.1:6123/", false, "Lojix"},
    {"an empty file is host mode", {}, "", "http://127.0.0.1:6123/", false, "Lojix"},
};

TEST(LauncherChoice, FollowsOptionsAndTerminalFile) {
  for (const auto& c : START_CASES) {
    SCOPED_TRACE(c.label);
    testing::TempHome home;
    if (c.client_json) {
      std::filesystem::create_directories(home.data());
      // The stream is a temporary, so it is flushed and closed at the end of this statement,
      // before the file is read back.
      std::ofstream(home.data() / "client.json") << c.client_json;
    }
    LauncherOptions options;
    ASSERT_EQ(parse(c.args, options), std::nullopt);
    WindowChoice choice = choose_window(options, read_client_config(), 6123);
    EXPECT_EQ(choice.address, c.address);
    EXPECT_EQ(choice.kiosk, c.kiosk);
    // The close question is always the opposite of kiosk, so the table has no column for it.
    EXPECT_EQ(choice.confirm_close, !c.kiosk);
    EXPECT_EQ(choice.title, c.title);
  }
}

TEST(LauncherChoice, UnreadableTerminalFileIsHostMode) {
  testing::TempHome home;
  // A folder where the file should be cannot be read as a file.
  std::filesystem::create_directories(home.data() / "client.json");
  auto choice = choose_window({}, read_client_config(), 5055);
  EXPECT_EQ(choice.address, "http://127.0.0.1:5055/");
  // This is the check that tells the modes apart: a terminal without host and name would have the
  // same address and title, but kiosk set.
  EXPECT_FALSE(choice.kiosk);
  EXPECT_EQ(choice.title, "Lojix");
}

TEST(LauncherCommandLine, UnknownArgumentsEndTheStartWithTheUsageError) {
  // The last case puts a valid option first, to show that it does not excuse the unknown one after
  // it.
  for (std::vector<std::string> args : {std::vector<std::string>{"--fullscreen"}, {"extra"}, {"--kiosk", "-x"}}) {
    SCOPED_TRACE(args.front());
    LauncherOptions options;
    ::testing::internal::CaptureStderr();
    auto code = parse(args, options);
    // End the capture before any ASSERT: a failing one returns from the test and would leave
    // stderr redirected.
    std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
    EXPECT_NE(printed.find("--help"), std::string::npos) << printed;
  }
}

TEST(LauncherCommandLine, HelpDescribesTheShellAndItsOptions) {
  LauncherOptions options;
  ::testing::internal::CaptureStdout();
  auto code = parse({"--help"}, options);
  std::string printed = ::testing::internal::GetCapturedStdout();
  // An empty optional does not equal 0, so this checks both that help ends the start and that it
  // counts as success.
  ASSERT_EQ(code, 0);
  EXPECT_NE(printed.find("Lojix desktop shell"), std::string::npos) << printed;
  EXPECT_NE(printed.find("force fullscreen kiosk"), std::string::npos);
  EXPECT_NE(printed.find("force windowed mode"), std::string::npos);
}

}  // namespace
}  // namespace lojix::shell

namespace lojix::shell {
namespace {

TEST(LauncherOrigin, ComparesSchemeHostAndPort) {
  EXPECT_EQ(url_origin("http://127.0.0.1:5055/"), "http://127.0.0.1:5055");
  EXPECT_EQ(url_origin("http://127.0.0.1:5055/pos?x=1"), "http://127.0.0.1:5055");
  // Scheme and host are lowered to small letters, and the fragment is cut off even without a slash
  // before it.
  EXPECT_EQ(url_origin("HTTP://Host:80#top"), "http://host:80");
  // The user part before "@" is dropped, so only the real host counts.
  EXPECT_EQ(url_origin("http://evil@127.0.0.1:5055/"), "http://127.0.0.1:5055");
  // The first address begins with the whole origin of the second, so a prefix comparison would
  // accept it; comparing complete origins does not.
  EXPECT_NE(url_origin("http://127.0.0.1:5055.evil.example/"), url_origin("http://127.0.0.1:5055/"));
  // An address without a host gives an empty origin.
  EXPECT_EQ(url_origin("about:blank"), "");
}

}  // namespace
}  // namespace lojix::shell
