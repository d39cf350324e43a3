#pragma once
// The native window of the desktop launcher: a GTK 3 window around a WebKitGTK web view,
// with the bridge object reachable from the pages' scripts.
#include <string>

#include "shell/bridge_files.h"

namespace lojix::shell {

struct WindowOptions {
  std::string title = "Lojix";
  std::string address;
  int width = 1280;
  int height = 800;
  int min_width = 1024;
  int min_height = 700;
  bool resizable = true;
  bool fullscreen = false;
  bool confirm_close = true;
  std::string background = "#0f172a";
  // Test hook: the body of an async JavaScript function run after every page that finished
  // loading; its result is printed as "[launcher] test script: <JSON>". Empty in normal use.
  std::string test_script;
};

// Initialises GTK, shows the window and runs its event loop on the calling (main) thread until
// the window is closed. Returns 0 then, or 1 when no display can be opened.
int run_window(const WindowOptions& options, const Api& api);

}  // namespace lojix::shell
