// lojix: the desktop launcher. Starts the local server on the loopback address in a background
// thread, then shows the local server's pages (or, on a till, its host's pages) in a native window.
//
// Test hook: when LOJIX_TEST_SCRIPT is set, its text is run as the body of an async JavaScript
// function after every page that finished loading, and the result is printed as
// "[launcher] test script: <JSON>". The window tests use it to drive the bridge; a shop never sets it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <thread>

#include "common/client_config.h"
#include "common/paths.h"
#include "shell/bridge_files.h"
#include "shell/launcher_rules.h"
#include "shell/window/window.h"
#include "store/schema.h"
#include "sync/sync.h"
#include "update/versions.h"
#include "web/app.h"

namespace {

void run_server(int port) {
  try {
    lojix::web::load_app();
  } catch (const std::exception& error) {
    std::cout << "[launcher] server error: " << error.what() << std::endl;
    return;
  }
  try {
    lojix::store::init_db();
  } catch (const std::exception& error) {
    std::cout << "[launcher] init_db 警告: " << error.what() << std::endl;
  }
  try {
    lojix::sync::start_sync();
  } catch (const std::exception& error) {
    std::cout << "[launcher] sync 警告: " << error.what() << std::endl;
  }
  // A taken port ends only this thread; the window opens all the same.
  try {
    lojix::web::serve("127.0.0.1", port);
  } catch (const std::exception& error) {
    std::cout << "[launcher] server error: " << error.what() << std::endl;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // An installed update replaces this process with the selected version's launcher.
  lojix::update::start_selected_version(argc, argv, true, "[launcher]");
  lojix::shell::LauncherOptions options;
  if (auto code = lojix::shell::parse_launcher_args(argc, argv, options)) return *code;

  int port = 0;
  try {
    port = lojix::http_port();
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return 1;
  }

  auto config = lojix::read_client_config();

  // Detached: the process ends when the window closes, whatever this thread is doing.
  std::thread(run_server, port).detach();

  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  auto choice = lojix::shell::choose_window(options, config, port);
  lojix::shell::WindowOptions window;
  window.title = choice.title;
  window.address = choice.address;
  window.fullscreen = choice.kiosk;
  window.confirm_close = choice.confirm_close;
  if (const char* script = std::getenv("LOJIX_TEST_SCRIPT")) window.test_script = script;

  lojix::shell::Api api(lojix::program_folder());
  int code = lojix::shell::run_window(window, api);

  // The server and sync threads are never joined: leave without running static destructors
  // under their feet.
  std::fflush(nullptr);
  std::_Exit(code);
}
