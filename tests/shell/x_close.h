#pragma once
// Kept apart from the tests: Xlib's macros clash with GoogleTest's names.
#include <string>

namespace lojix::shell {

// Asks a window (hexadecimal id as xwininfo prints it) to close the way a window manager does:
// a WM_DELETE_WINDOW message. False when the display or Xlib cannot be reached.
bool request_close(const std::string& display_name, const std::string& window_id);

}  // namespace lojix::shell
