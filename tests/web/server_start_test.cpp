// lojix-server as a process: the lines it prints, PORT, a taken port, and terminal mode.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <httplib.h>

#include "common/client_config.h"
#include "support/ports.h"
#include "support/temp_home.h"

// Starts the real lojix-server as a child process with a filtered copy of this environment, then
// judges it by its output, exit code, HTTP answers and the files it leaves in its home. Output
// reaches the tests through a pipe that is read only while they wait for some text.
extern char** environ;

namespace lojix::testing {
namespace {

std::filesystem::path server_binary() {
  // Looks beside the running test binary, so the working directory does not matter; /proc makes
  // this Linux-only.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "lojix-server";
}

// A started lojix-server with its output collected; ended with SIGTERM when still running.
class ServerProcess {
 public:
  ServerProcess(const std::filesystem::path& home, const std::string& port) {
    std::vector<std::string> env;
    for (char** item = environ; *item; ++item) {
      std::string entry(*item);
      // Matches at position 0 only, so a name that merely ends in PORT is kept. PORT and
      // LOJIX_HOME are added again below with the test's values; the display variables stay out.
      if (entry.rfind("PORT=", 0) == 0 || entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
          entry.rfind("LOJIX_HOME=", 0) == 0)
        continue;
      env.push_back(entry);
    }
    env.push_back("PORT=" + port);
    env.push_back("LOJIX_HOME=" + home.string());
    std::vector<char*> envp;
    // These pointers refer into the strings of env, so env must be complete by now and outlive the
    // spawn call.
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Error output shares the pipe with standard output, so wait_for finds messages from either.
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = server_binary().string();
    char* argv[] = {program.data(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's write end is closed by now; while it stayed open, read would never report the
    // end of the output after the child exits.
    fd_ = out[0];
  }
  ~ServerProcess() {
    // A child already reaped by exit_code must not be signalled, since its pid may belong to
    // another process. The check above 0 also matters: kill with -1 would reach every process it
    // may signal.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(fd_);
  }
  // Reads output until it contains `text` or the time is up.
  bool wait_for(const std::string& text, int seconds = 60) {
    // One deadline covers all reads, so a child that keeps printing cannot extend the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (output_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd poller{fd_, POLLIN, 0};
      if (::poll(&poller, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[4096];
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return output_.find(text) != std::string::npos;
      output_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  // Blocks without a time limit until the child ends, so use it only where the server is expected
  // to stop, and once, because waiting reaps the child. Death by a signal gives -1.
  int exit_code() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Holds only what wait_for has read so far; call that first, even after the child has exited.
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool exited_ = false;
  std::string output_;
};

TEST(ServerStart, HostModePrintsItsAddressAndServes) {
  TempHome home;
  int port = free_port();
  ServerProcess server(home.path(), std::to_string(port));
  std::string line = "▶ Lojix 启动: http://0.0.0.0:" + std::to_string(port) + "  (首次运行请完成安装向导)";
  // Also the signal that the server is ready: the request below would fail if sent before it
  // listens.
  ASSERT_TRUE(server.wait_for(line)) << server.output();
  httplib::Client client("127.0.0.1", port);
  auto reply = client.Get("/login");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 302);
  EXPECT_EQ(reply->get_header_value("Location"), "/setup");
  EXPECT_TRUE(std::filesystem::exists(home.data() / "demo.db"));
  EXPECT_TRUE(std::filesystem::exists(home.data() / "secret.key"));

  // A second server on the same port fails clearly instead of sharing it.
  TempHome other;
  // A separate home leaves the port as the only thing the two servers compete for.
  ServerProcess second(other.path(), std::to_string(port));
  EXPECT_EQ(second.exit_code(), 1);
  second.wait_for("\n", 5);
  EXPECT_NE(second.output().find("already in use"), std::string::npos) << second.output();
}

TEST(ServerStart, PortThatIsNotANumberStopsTheStart) {
  TempHome home;
  // Starts with digits on purpose: a parser that stops at the first bad character would accept it
  // as 50.
  ServerProcess server(home.path(), "50x5");
  EXPECT_EQ(server.exit_code(), 1);
  server.wait_for("\n", 5);
  EXPECT_NE(server.output().find("PORT is not an integer"), std::string::npos) << server.output();
  EXPECT_FALSE(std::filesystem::exists(home.data() / "demo.db"));
}

TEST(ServerStart, TerminalModeOnlyNamesItsHost) {
  struct Case {
    nlohmann::json config;
    std::string line;
  };
  // The first case reduces three trailing slashes to one; the second has no host and an empty
  // name, so both fall back to defaults.
  for (const Case& c : std::vector<Case>{
           {{{"role", "terminal"}, {"host", "http://10.0.0.5:5055///"}, {"name", "Caixa 2"}},
            "▶ 收银台模式（Caixa 2）: 连接 http://10.0.0.5:5055/"},
           {{{"role", "terminal"}, {"name", ""}}, "▶ 收银台模式（未命名）: 连接 http://127.0.0.1:5055/"}}) {
    TempHome home;
    write_client_config(c.config);
    int port = free_port();
    ServerProcess server(home.path(), std::to_string(port));
    // The line end proves that nothing follows the address.
    EXPECT_TRUE(server.wait_for(c.line + "\n")) << server.output();
    // Nothing is served and no database is prepared.
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1);
    EXPECT_FALSE(client.Get("/"));
    EXPECT_FALSE(std::filesystem::exists(home.data() / "demo.db"));
  }
}

}  // namespace
}  // namespace lojix::testing
