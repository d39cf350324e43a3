// The real launcher window under Xvfb: the launcher runs as a child process with its own program
// folder; LOJIX_TEST_SCRIPT reports what the page sees, a fake xdg-open on PATH records what the
// bridge opens. Screenshots land in the build folder as shell_window_*.png.
#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/client_config.h"
#include "common/files.h"
#include "store/schema.h"
#include "support/ports.h"
#include "support/temp_home.h"
#include "shell/x_close.h"

extern char** environ;

namespace lojix::shell {
namespace {

using lojix::testing::free_port;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string read_all(const fs::path& path) { return read_file(path).value_or(""); }

fs::path build_folder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

std::optional<fs::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// A child process in a process group of its own, output into a file; killed with its group.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra_env,
        const fs::path& output) {
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry; ++entry) {
      std::string text(*entry);
      size_t equals = text.find('=');
      if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (auto& [key, value] : extra_env) env[key] = value;
    std::vector<std::string> env_texts;
    for (auto& [key, value] : env) env_texts.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> arg_texts = args;
    std::vector<char*> argv;
    for (auto& text : arg_texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_exited_ = pid_;
      pid_ = -1;
      return false;
    }
    return true;
  }
  // Asks first (Xvfb then removes its lock and socket), then forces; also ends what the child
  // left running in its group (the web view's helper processes).
  void stop() {
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      if (!wait_exit(std::chrono::seconds(3))) {
        kill(-pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_exited_ = pid_;
        pid_ = -1;
      }
    }
    if (pid_exited_ > 0) kill(-pid_exited_, SIGKILL);
    pid_exited_ = -1;
  }
  pid_t pid() const { return pid_; }
  // The exit status once the child ended by itself within the time, else nullopt.
  std::optional<int> wait_exit(std::chrono::seconds timeout) {
    for (auto until = Clock::now() + timeout; Clock::now() < until && pid_ > 0;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_exited_ = pid_;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  pid_t pid_exited_ = -1;  // the group of a child that ended: its own children may still run
};

// One Xvfb for all window tests; it is bigger than the window so a full-screen window shows.
class Screen {
 public:
  static Screen& get() {
    static Screen display;
    return display;
  }
  bool available() const { return child_ != nullptr; }
  const std::string& name() const { return name_; }

 private:
  Screen() {
    auto xvfb = find_program("Xvfb");
    if (!xvfb) return;
    for (int number = 90 + getpid() % 10, tries = 0; tries < 10; ++tries, number = 90 + (number - 89) % 10) {
      fs::path socket_path = "/tmp/.X11-unix/X" + std::to_string(number);
      // A lock left by an Xvfb that is gone is taken over by the next one.
      std::string old_lock = read_all("/tmp/.X" + std::to_string(number) + "-lock");
      if (!old_lock.empty() && kill(std::atoi(old_lock.c_str()), 0) == 0) continue;
      name_ = ":" + std::to_string(number);
      child_ = std::make_unique<Child>(
          std::vector<std::string>{xvfb->string(), name_, "-screen", "0", "1440x900x24", "-nolisten", "tcp"},
          std::map<std::string, std::string>{}, build_folder() / "shell_xvfb.log");
      // Ours once the lock file names our Xvfb: another test process may have raced us to the number.
      fs::path lock_path = "/tmp/.X" + std::to_string(number) + "-lock";
      for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until && child_->running();) {
        // An Xvfb that lost the race for the number ends by itself.
        std::string lock = read_all(lock_path);
        if (fs::exists(socket_path) && std::atoi(lock.c_str()) == child_->pid()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      child_.reset();
    }
  }
  std::unique_ptr<Child> child_;
  std::string name_;
};

// The JSON of the first "[launcher] test script: " line for which accept() holds.
template <typename Accept>
std::optional<nlohmann::json> wait_for_report(const fs::path& output, std::chrono::seconds timeout, Accept accept) {
  const std::string marker = "[launcher] test script: ";
  for (auto until = Clock::now() + timeout; Clock::now() < until;) {
    std::string text = read_all(output);
    size_t at = 0;
    while ((at = text.find(marker, at)) != std::string::npos) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) break;
      auto value = nlohmann::json::parse(text.substr(at + marker.size(), end - at - marker.size()), nullptr, false);
      if (!value.is_discarded() && accept(value)) return value;
      at = end;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

void screenshot(const std::string& display, const std::string& name) {
  auto import = find_program("import");
  if (!import) return;
  fs::path target = build_folder() / ("shell_window_" + name + ".png");
  Child shot({import->string(), "-display", display, "-window", "root", target.string()}, {},
             build_folder() / "shell_import.log");
  for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until && shot.running();)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

std::string command_output(const std::vector<std::string>& args) {
  fs::path output = fs::temp_directory_path() / ("lojix-shell-cmd-" + std::to_string(getpid()) + ".txt");
  {
    Child child(args, {{"DISPLAY", Screen::get().name()}}, output);
    for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until && child.running();)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string text = read_all(output);
  fs::remove(output);
  return text;
}

// The ids (xwininfo) of the windows whose title is exactly this.
std::vector<std::string> window_ids(const std::string& title) {
  std::vector<std::string> ids;
  auto xwininfo = find_program("xwininfo");
  if (!xwininfo) return ids;
  std::string tree = command_output({xwininfo->string(), "-root", "-tree"});
  std::string needle = " \"" + title + "\": ";
  for (size_t at = tree.find(needle); at != std::string::npos; at = tree.find(needle, at + 1)) {
    size_t line = tree.rfind('\n', at);
    size_t begin = line == std::string::npos ? 0 : line + 1;
    std::string id = tree.substr(begin, at - begin);
    id.erase(0, id.find_first_not_of(' '));
    ids.push_back(id);
  }
  return ids;
}

// The X properties (xprop) of the window whose title is exactly this, or "" when there is none.
std::string window_properties(const std::string& title) {
  auto xprop = find_program("xprop");
  auto ids = window_ids(title);
  if (!xprop || ids.empty()) return "";
  return command_output({xprop->string(), "-id", ids.front()});
}

// The page's helpers come from a module script, which WebKit may still be evaluating when the load
// finishes: the report waits for them (at most 5 s) before it answers.
constexpr const char* PAGE_REPORT =
    "const report = () => ({path: location.pathname, title: document.title, width: innerWidth, height: innerHeight,"
    " bridge: typeof (window.lojix_bridge && window.lojix_bridge.save_and_open),"
    " on_lojix: typeof (window.lojix && window.lojix.save_and_open),"
    " page_api: typeof (window.lojix && window.lojix.api)});"
    "return new Promise(resolve => { const started = Date.now(); const poll = () => {"
    " const now = report(); if (now.page_api === 'function' || Date.now() - started > 5000) resolve(now);"
    " else setTimeout(poll, 50); }; poll(); });";

class LauncherWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Screen::get().available()) GTEST_SKIP() << "Xvfb is not installed";
    launcher_ = build_folder() / "lojix";
    ASSERT_TRUE(fs::exists(launcher_)) << "the launcher is not built: " << launcher_;
    // A fake xdg-open records what the bridge asks to open instead of starting programs.
    fake_bin_ = home_.path() / "fake-bin";
    fs::create_directories(fake_bin_);
    opened_log_ = home_.path() / "opened.log";
    write_file_atomic(fake_bin_ / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_log_.string() + "'\n",
                      0755);
    output_ = home_.path() / "launcher.log";
  }

  std::unique_ptr<Child> start(int port, const std::string& script, std::vector<std::string> args = {}) {
    args.insert(args.begin(), launcher_.string());
    const char* path = std::getenv("PATH");
    std::map<std::string, std::string> env = {
        {"DISPLAY", Screen::get().name()},
        {"LOJIX_HOME", home_.path().string()},
        {"PORT", std::to_string(port)},
        {"LOJIX_TEST_SCRIPT", script},
        {"PATH", fake_bin_.string() + ":" + (path ? path : "/usr/bin:/bin")},
        {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
        {"LIBGL_ALWAYS_SOFTWARE", "1"},
        {"NO_AT_BRIDGE", "1"},
    };
    return std::make_unique<Child>(args, env, output_);
  }

  std::string output() { return read_all(output_); }

  testing::TempHome home_;
  fs::path launcher_, fake_bin_, opened_log_, output_;
};

// Another program that holds the port and serves a page of its own.
struct PageServer {
  explicit PageServer(int port, std::string title = "other server") {
    server.Get("/", [title](const httplib::Request&, httplib::Response& response) {
      response.set_content("<!DOCTYPE html><html><head><title>" + title +
                               "</title><script src=\"/static/js/bridge.js\"></script></head><body>x</body></html>",
                           "text/html");
    });
    // The pages' helper, as the real server ships it.
    server.Get("/static/js/bridge.js", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(read_all(fs::path(LOJIX_SOURCE_RESOURCES) / "static/js/bridge.js"),
                           "application/javascript");
    });
    server.bind_to_port("127.0.0.1", port);
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~PageServer() {
    server.stop();
    thread.join();
  }
  httplib::Server server;
  std::thread thread;
};

TEST_F(LauncherWindow, ShowsTheSignInPageOfTheLocalServer) {
  ASSERT_TRUE(store::init_db("retail"));
  int port = free_port();
  auto launcher = start(port, PAGE_REPORT, {"--no-kiosk"});
  auto report = wait_for_report(output_, std::chrono::seconds(40),
                                [](const nlohmann::json& value) { return value.value("path", "") == "/login"; });
  screenshot(Screen::get().name(), "login");
  ASSERT_TRUE(report) << output();
  EXPECT_EQ(report->value("width", 0), 1280);
  EXPECT_EQ(report->value("height", 0), 800);
  // The page's own script replaced window.lojix with its helpers; the bridge is still on it.
  EXPECT_EQ(report->value("bridge", ""), "function");
  EXPECT_EQ(report->value("page_api", ""), "function");
  EXPECT_EQ(report->value("on_lojix", ""), "function");
  EXPECT_TRUE(launcher->running());
}

TEST_F(LauncherWindow, OpensWhenThePortIsTakenAndTheBridgeSavesIntoTheExportFolder) {
  int port = free_port();
  PageServer other(port);
  // A folder where the database file belongs: preparing the database fails, the start goes on.
  fs::create_directories(home_.data() / "demo.db");
  // Runs on every page that loads; each run writes the same files again.
  std::string script =
      "const saved = await window.lojix.save_and_open('a/b/report.pdf', btoa('%PDF-1.4 bridge'));"
      "const unnamed = await window.lojix_bridge.save_and_open('', 'AAEC');"
      "const bad = await window.lojix.save_and_open('bad.pdf', 'not base64!');"
      "const folder = await window.lojix.open_folder();"
      "const helper = await lojix_save('c/helper.txt', btoa('through the helper'));"
      "let helper_error = '';"
      "try { await lojix_save('helper-bad.txt', '***'); } catch (e) { helper_error = e.message; }"
      "return {title: document.title, width: innerWidth, height: innerHeight, saved, unnamed, bad, folder,"
      "        helper, helper_error};";
  auto launcher = start(port, script, {"--no-kiosk"});
  auto report = wait_for_report(output_, std::chrono::seconds(40), [](const nlohmann::json&) { return true; });
  screenshot(Screen::get().name(), "port_taken");
  ASSERT_TRUE(report) << output();
  EXPECT_EQ(report->value("title", ""), "other server");
  EXPECT_EQ(report->value("width", 0), 1280);
  EXPECT_EQ(report->value("height", 0), 800);
  // The launcher's own server reported that it could not listen, and the process lives on.
  EXPECT_NE(output().find("[launcher] init_db 警告: "), std::string::npos) << output();
  EXPECT_NE(output().find("[launcher] server error: "), std::string::npos) << output();
  EXPECT_TRUE(launcher->running());
  // A normal window: 1280 x 800 as the page saw it, resizable down to 1024 x 700, not full screen.
  std::string properties = window_properties("Lojix");
  EXPECT_NE(properties.find("program specified minimum size: 1024 by 700"), std::string::npos) << properties;
  EXPECT_EQ(properties.find("_NET_WM_STATE_FULLSCREEN"), std::string::npos) << properties;

  fs::path folder = home_.data() / "efatura";
  EXPECT_EQ(report->value("saved", ""), (folder / "report.pdf").string());
  EXPECT_EQ(read_file(folder / "report.pdf"), "%PDF-1.4 bridge");
  EXPECT_EQ(report->value("unnamed", ""), (folder / "export.bin").string());
  EXPECT_EQ(read_file(folder / "export.bin"), std::string("\x00\x01\x02", 3));
  EXPECT_EQ(report->value("bad", "").rfind("ERROR: ", 0), 0u) << report->dump();
  EXPECT_FALSE(fs::exists(folder / "bad.pdf"));
  EXPECT_EQ(report->value("folder", ""), folder.string());
  // The pages' helper goes through the bridge inside the window and turns "ERROR: " into a rejection.
  EXPECT_EQ(report->value("helper", ""), (folder / "helper.txt").string());
  EXPECT_EQ(read_file(folder / "helper.txt"), "through the helper");
  EXPECT_EQ(report->value("helper_error", "").rfind("ERROR: ", 0), 0u) << report->dump();
  EXPECT_FALSE(fs::exists(folder / "helper-bad.txt"));
  // xdg-open was started for both files and the folder (it runs on its own; give it a moment).
  std::string opened;
  for (auto until = Clock::now() + std::chrono::seconds(5); Clock::now() < until; ) {
    opened = read_all(opened_log_);
    if (opened.find(folder.string() + "\n") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(opened.find((folder / "report.pdf").string() + "\n"), std::string::npos) << opened;
  EXPECT_NE(opened.find((folder / "export.bin").string() + "\n"), std::string::npos) << opened;
  EXPECT_NE(opened.find(folder.string() + "\n"), std::string::npos) << opened;
}

TEST_F(LauncherWindow, TerminalKioskRetriesUntilItsHostAnswers) {
  int host_port = free_port();
  write_client_config({{"role", "terminal"}, {"host", "http://127.0.0.1:" + std::to_string(host_port) + "//"},
                       {"name", "Caixa 1"}});
  auto launcher = start(free_port(), PAGE_REPORT);
  // The host is down for a while: the window waits and shows no page to the script.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  screenshot(Screen::get().name(), "waiting");
  EXPECT_EQ(output().find("[launcher] test script: "), std::string::npos) << output();
  ASSERT_TRUE(launcher->running()) << output();

  PageServer host(host_port, "host page");
  auto report = wait_for_report(output_, std::chrono::seconds(30),
                                [](const nlohmann::json& value) { return value.value("title", "") == "host page"; });
  screenshot(Screen::get().name(), "terminal");
  ASSERT_TRUE(report) << output();
  EXPECT_EQ(report->value("path", ""), "/");
  // Full screen: the kiosk asks for it and covers the whole 1440 x 900 screen (Xvfb has no window
  // manager, so the window does that by itself).
  EXPECT_EQ(report->value("width", 0), 1440);
  EXPECT_EQ(report->value("height", 0), 900);
  std::string properties = window_properties("Lojix \u2014 Caixa 1");
  EXPECT_NE(properties.find("_NET_WM_STATE_FULLSCREEN"), std::string::npos) << properties;
}

TEST_F(LauncherWindow, ClosingAsksFirstInAWindowAndEndsAKioskAtOnce) {
  int port = free_port();
  PageServer other(port);
  {
    auto launcher = start(port, "return document.title;", {"--no-kiosk"});
    ASSERT_TRUE(wait_for_report(output_, std::chrono::seconds(40), [](const nlohmann::json&) { return true; }))
        << output();
    auto ids = window_ids("Lojix");
    ASSERT_EQ(ids.size(), 1u);
    ASSERT_TRUE(request_close(Screen::get().name(), ids.front()));
    // The question dialog (titled like the window) appears and the launcher keeps running.
    for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until && window_ids("Lojix").size() < 2;)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    screenshot(Screen::get().name(), "close_question");
    EXPECT_EQ(window_ids("Lojix").size(), 2u);
    EXPECT_EQ(launcher->wait_exit(std::chrono::seconds(1)), std::nullopt);
  }
  {
    fs::remove(output_);
    auto launcher = start(port, "return document.title;", {"--kiosk"});
    ASSERT_TRUE(wait_for_report(output_, std::chrono::seconds(40), [](const nlohmann::json&) { return true; }))
        << output();
    auto ids = window_ids("Lojix");
    ASSERT_EQ(ids.size(), 1u);
    ASSERT_TRUE(request_close(Screen::get().name(), ids.front()));
    // No question: the process ends, the server thread with it.
    EXPECT_EQ(launcher->wait_exit(std::chrono::seconds(10)), 0) << output();
  }
}

TEST_F(LauncherWindow, PagesOfOtherServersCannotUseTheBridge) {
  int port = free_port();
  int foreign_port = free_port();
  PageServer own(port, "own page");
  PageServer foreign(foreign_port, "foreign page");
  std::string script =
      "if (document.title === 'own page') { location.href = 'http://127.0.0.1:" + std::to_string(foreign_port) +
      "/'; return 'moved'; }"
      "const saved = await window.lojix.save_and_open('f.txt', 'QQ==');"
      "const folder_error = await window.lojix.open_folder().then(() => '', e => String(e && e.message || e));"
      "return {title: document.title, saved, folder_error};";
  auto launcher = start(port, script, {"--no-kiosk"});
  auto report = wait_for_report(output_, std::chrono::seconds(40),
                                [](const nlohmann::json& value) { return value.is_object(); });
  ASSERT_TRUE(report) << output();
  EXPECT_EQ(report->value("title", ""), "foreign page");
  EXPECT_EQ(report->value("saved", "").rfind("ERROR: ", 0), 0u) << report->dump();
  EXPECT_NE(report->value("folder_error", ""), "") << report->dump();
  EXPECT_FALSE(fs::exists(home_.data() / "efatura" / "f.txt"));
  EXPECT_EQ(read_all(opened_log_), "");
}

// A page of documents as the system's pages link them: a PDF behind a target="_blank" link, one
// opened with window.open(), and a page opened the same way.
struct DocumentServer {
  explicit DocumentServer(int port) {
    server.Get("/", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(
          "<!DOCTYPE html><html><head><title>documents</title><script src=\"/static/js/bridge.js\"></script></head>"
          "<body><a id=\"pdf\" href=\"/receipt/pdf/7\" target=\"_blank\" rel=\"noopener\">PDF</a>"
          "<a id=\"page\" href=\"/page\" target=\"_blank\">page</a></body></html>",
          "text/html");
    });
    server.Get("/page", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("<!DOCTYPE html><html><head><title>second page</title></head><body>p</body></html>",
                           "text/html");
    });
    server.Get("/receipt/pdf/7", [](const httplib::Request&, httplib::Response& response) {
      response.set_header("Content-Disposition", "inline; filename=\"TL-20261221-0007.pdf\"");
      response.set_content("%PDF-1.4 slip", "application/pdf");
    });
    server.Get("/export/users", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("%PDF-1.4 list", "application/pdf");
    });
    server.Get("/static/js/bridge.js", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(read_all(fs::path(LOJIX_SOURCE_RESOURCES) / "static/js/bridge.js"),
                           "application/javascript");
    });
    server.bind_to_port("127.0.0.1", port);
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~DocumentServer() {
    server.stop();
    thread.join();
  }
  httplib::Server server;
  std::thread thread;
};

// The window opens no second window: documents that pages open in a new tab are saved into
// data/documents (not the e-Fatura folder) and handed to the system's viewer; a page opens in the
// window itself.
TEST_F(LauncherWindow, DocumentLinksOpenInTheSystemViewerAndPagesInTheWindow) {
  int port = free_port();
  DocumentServer documents(port);
  fs::create_directories(home_.data() / "demo.db");   // the launcher's own server cannot start here
  std::string script =
      "if (document.title !== 'documents') return {title: document.title};"
      "document.getElementById('pdf').click();"
      "const opened = window.open('/export/users?format=pdf', '_blank');"
      "await new Promise((r) => setTimeout(r, 1500));"
      "document.getElementById('page').click();"
      "return {title: document.title, opened: opened === null};";   // (the report of the first page)
  auto launcher = start(port, script, {"--no-kiosk"});
  auto report = wait_for_report(output_, std::chrono::seconds(40),
                                [](const nlohmann::json& value) { return value.value("title", "") == "second page"; });
  ASSERT_TRUE(report) << output();
  fs::path folder = home_.data() / "documents";
  EXPECT_EQ(read_all(folder / "TL-20261221-0007.pdf"), "%PDF-1.4 slip");
  EXPECT_EQ(read_all(folder / "users.pdf"), "%PDF-1.4 list");
  EXPECT_FALSE(fs::exists(home_.data() / "efatura"));
  std::string opened;
  for (auto until = Clock::now() + std::chrono::seconds(5); Clock::now() < until;) {
    opened = read_all(opened_log_);
    if (opened.find("users.pdf") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(opened.find((folder / "TL-20261221-0007.pdf").string() + "\n"), std::string::npos) << opened;
  EXPECT_NE(opened.find((folder / "users.pdf").string() + "\n"), std::string::npos) << opened;
}

// The window's libraries stay out of the two other start modes.
TEST(StartModes, ServerOnlyStartAndInitialiserLinkNoWindowLibraries) {
  auto ldd = find_program("ldd");
  if (!ldd) GTEST_SKIP() << "ldd is not installed";
  for (const char* name : {"lojix-server", "lojix-initdb"}) {
    SCOPED_TRACE(name);
    fs::path program = build_folder() / name;
    if (!fs::exists(program)) GTEST_SKIP() << name << " is not built";
    fs::path output = fs::temp_directory_path() / ("lojix-ldd-" + std::to_string(getpid()) + ".txt");
    {
      Child child({ldd->string(), program.string()}, {}, output);
      child.wait_exit(std::chrono::seconds(30));
    }
    std::string libraries = read_all(output);
    fs::remove(output);
    EXPECT_NE(libraries.find("libsqlite3"), std::string::npos) << libraries;
    EXPECT_EQ(libraries.find("libgtk"), std::string::npos) << libraries;
    EXPECT_EQ(libraries.find("libwebkit2gtk"), std::string::npos) << libraries;
    EXPECT_EQ(libraries.find("libgdk-3"), std::string::npos) << libraries;
  }
}

}  // namespace
}  // namespace lojix::shell
