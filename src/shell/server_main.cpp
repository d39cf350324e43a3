// lojix-server: the server-only start. A host serves every interface so that tills can reach it;
// a machine configured as a terminal only opens its host's address in the browser.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include <httplib.h>

#include "common/client_config.h"
#include "common/paths.h"
#include "shell/bridge_files.h"
#include "shell/launcher_rules.h"
#include "store/schema.h"
#include "sync/sync.h"
#include "update/versions.h"
#include "web/app.h"
#include "web/connection_guard.h"
#include "web/pipeline.h"

namespace {

// Best effort: without a desktop session there is nothing to open, and a failure to start the
// browser never stops the server.
void open_browser(const std::string& address) {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!x11 || !*x11) && (!wayland || !*wayland)) return;
  try {
    lojix::shell::open_with_default_program(address);
  } catch (const std::exception&) {
  }
}

[[noreturn]] void run_terminal(const nlohmann::json& config) {
  std::string address = lojix::shell::terminal_address(config);
  std::string name = config.contains("name") && config["name"].is_string() ? config["name"].get<std::string>() : "";
  std::cout << "▶ 收银台模式（" << (name.empty() ? "未命名" : name) << "）: 连接 " << address << std::endl;
  open_browser(address);
  while (true) ::pause();
}

// Says clearly, at start, when the data folder or the database cannot be written: every sale would
// fail later otherwise.
void report_storage() {
  auto folder = lojix::data_folder();
  std::string probe = (folder / ".write-check-XXXXXX").string();
  int fd = ::mkstemp(probe.data());
  bool writable = fd >= 0 && ::write(fd, "x", 1) == 1 && ::fsync(fd) == 0;
  if (fd >= 0) {
    ::close(fd);
    ::unlink(probe.c_str());
  }
  if (!writable)
    std::cerr << "[server] 错误 / ERROR: the data folder " << folder.string()
              << " cannot be written (full disk or no permission): no sale can be saved" << std::endl;
  auto database = lojix::store::database_path();
  if (::access(database.c_str(), W_OK) != 0)
    std::cerr << "[server] 错误 / ERROR: the database " << database.string()
              << " cannot be written: no sale can be saved" << std::endl;
}

int run_host(int port) {
  lojix::web::load_app();
  lojix::store::init_db();
  report_storage();
  try {
    lojix::sync::start_sync();
  } catch (const std::exception& error) {
    std::cout << "[server] sync 警告: " << error.what() << std::endl;
  }
  lojix::web::GuardedServer server;
  lojix::web::install_application(server);
  lojix::web::bind_server(server, "0.0.0.0", port);
  std::thread([port] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    open_browser("http://127.0.0.1:" + std::to_string(port) + "/setup");
  }).detach();
  std::cout << "▶ Lojix 启动: http://0.0.0.0:" << port << "  (首次运行请完成安装向导)" << std::endl;
  bool served = server.listen_after_bind();
  lojix::store::stop_background_checkpoints();
  if (!served) throw std::runtime_error("the server stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // An installed update replaces this process with the selected version's server.
  lojix::update::start_selected_version(argc, argv, false, "[server]");
  try {
    int port = lojix::http_port();
    auto config = lojix::read_client_config();
    if (lojix::is_terminal(config)) run_terminal(*config);
    return run_host(port);
  } catch (const std::exception& error) {
    std::cerr << "lojix-server: " << error.what() << std::endl;
    return 1;
  }
}
