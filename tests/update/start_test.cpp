// The next start runs the installed update, and `lojix --previous-version` goes back: the real
// lojix-server and lojix executables, started over a program folder whose versions/ holds
// copies of this test program. Started as such a copy (LOJIX_UPDATE_PROBE_OUT set), this program
// only writes down how it was started and exits.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "support/temp_home.h"
#include "update/update_fixture.h"
#include "update/versions.h"

extern char** environ;

namespace {

const bool probe_started = [] {
  const char* out = std::getenv("LOJIX_UPDATE_PROBE_OUT");
  if (!out) return false;
  auto setting = [](const char* name) { return std::getenv(name) ? std::string(std::getenv(name)) : std::string(); };
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
  nlohmann::json seen = {{"exe", std::filesystem::read_symlink("/proc/self/exe").string()},
                         {"home", setting("LOJIX_HOME")},
                         {"resources", setting("LOJIX_RESOURCES")},
                         {"version_folder", setting("LOJIX_VERSION_FOLDER")},
                         {"args", std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end())}};
  std::ofstream(out) << seen.dump();
  std::_Exit(0);
}();

}  // namespace

namespace lojix::testing {
namespace {

namespace fs = std::filesystem;

fs::path build_folder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

struct Started {
  int exit_code = -1;
  nlohmann::json seen;  // null when no probe ran
};

// Runs `program args` over the program folder `home` and waits for it.
Started start(const fs::path& program, const std::vector<std::string>& args, const fs::path& home) {
  fs::path out = home / "probe.json";
  fs::remove(out);
  std::vector<std::string> env;
  for (char** item = environ; *item; ++item) {
    std::string entry(*item);
    if (entry.rfind("LOJIX_", 0) == 0 || entry.rfind("DISPLAY=", 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back("LOJIX_HOME=" + home.string());
  env.push_back("LOJIX_UPDATE_PROBE_OUT=" + out.string());
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = {program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  Started started;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return started;
  int status = 0;
  ::waitpid(pid, &status, 0);
  started.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (auto text = read_file(out)) started.seen = nlohmann::json::parse(*text);
  return started;
}

// Installs `version` through the updater's staging, then puts this test program in the place of
// the archive's executables.
void install(const fs::path& home, const std::string& version, const std::string& running_folder) {
  if (running_folder.empty()) unsetenv("LOJIX_VERSION_FOLDER");
  else setenv("LOJIX_VERSION_FOLDER", running_folder.c_str(), 1);
  fs::path folder = update::stage_version(Publisher::program_archive(version), version, "1.0.0", home);
  unsetenv("LOJIX_VERSION_FOLDER");
  for (const char* name : {"lojix", "lojix-server"})
    fs::copy_file(fs::read_symlink("/proc/self/exe"), folder / name, fs::copy_options::overwrite_existing);
}

TEST(Start, ServerRunsTheInstalledUpdate) {
  ASSERT_FALSE(probe_started);
  TempHome home;
  install(home.path(), "1.1.0", "");
  auto started = start(build_folder() / "lojix-server", {}, home.path());
  EXPECT_EQ(started.exit_code, 0);
  ASSERT_TRUE(started.seen.is_object()) << "the installed version did not start";
  fs::path folder = update::versions_folder(home.path()) / "1.1.0";
  EXPECT_EQ(started.seen["exe"], (folder / "lojix-server").string());
  EXPECT_EQ(started.seen["home"], home.path().string());
  EXPECT_EQ(started.seen["resources"], (folder / "resources").string());
  EXPECT_EQ(started.seen["version_folder"], "1.1.0");
}

TEST(Start, LauncherGoesBackToThePreviousVersion) {
  if (!fs::exists(build_folder() / "lojix")) GTEST_SKIP() << "no desktop launcher in this build";
  TempHome home;
  install(home.path(), "1.1.0", "");
  install(home.path(), "1.2.0", "1.1.0");  // installed while 1.1.0 was running
  fs::path versions = update::versions_folder(home.path());

  auto current = start(build_folder() / "lojix", {"--no-kiosk"}, home.path());
  ASSERT_TRUE(current.seen.is_object());
  EXPECT_EQ(current.seen["exe"], (versions / "1.2.0" / "lojix").string());
  EXPECT_EQ(current.seen["args"], nlohmann::json({"--no-kiosk"}));

  // Going back sticks: the following plain start runs the previous version again.
  for (auto args : {std::vector<std::string>{"--previous-version", "--no-kiosk"}, std::vector<std::string>{}}) {
    auto back = start(build_folder() / "lojix", args, home.path());
    ASSERT_TRUE(back.seen.is_object());
    EXPECT_EQ(back.seen["exe"], (versions / "1.1.0" / "lojix").string());
    EXPECT_EQ(back.seen["version_folder"], "1.1.0");
    EXPECT_EQ(back.seen["args"].size(), args.empty() ? 0u : 1u);
  }
  auto selection = update::read_selection(home.path());
  EXPECT_EQ(selection.current, "1.1.0");
  EXPECT_FALSE(selection.previous.has_value());
}

TEST(Start, SelectionFallsBackToTheInstalledProgram) {
  TempHome home;
  EXPECT_FALSE(update::selected_program(home.path(), "lojix").has_value());
  install(home.path(), "1.1.0", "");
  EXPECT_TRUE(update::selected_program(home.path(), "lojix").has_value());
  EXPECT_FALSE(update::selected_program(home.path(), "lojix-initdb").has_value());

  // Back to the installed program, then nothing further to go back to.
  EXPECT_EQ(update::go_back_to_previous(home.path()), "going back to the installed program");
  EXPECT_FALSE(update::selected_program(home.path(), "lojix").has_value());
  EXPECT_EQ(update::go_back_to_previous(home.path()).rfind("no previous version", 0), 0u);

  // A damaged or hand-edited selection never names a folder outside versions/.
  for (const char* text : {R"({"current": "../../bin"})", R"({"current": "/usr/bin"})", "{", R"({"current": 3})"}) {
    write_file_atomic(update::versions_folder(home.path()) / "selection.json", text);
    EXPECT_EQ(update::read_selection(home.path()).current, "") << text;
    EXPECT_FALSE(update::selected_program(home.path(), "lojix").has_value()) << text;
  }
}

}  // namespace
}  // namespace lojix::testing
