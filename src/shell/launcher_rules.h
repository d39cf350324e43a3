#pragma once
// The desktop launcher's choices, kept free of GTK so they can be checked without a display:
// the command line, the address the window shows, the kiosk flag and the window title.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lojix::shell {

struct LauncherOptions {
  bool kiosk = false;     // --kiosk
  bool no_kiosk = false;  // --no-kiosk
  // --previous-version: the start goes back to the version used before the last update; the
  // version selection (update/versions.h) acts on it before the parser runs.
  bool previous_version = false;
};

// Parses the launcher's command line (argv[0] is the program name). Returns nullopt when the
// start goes on; otherwise the process exit code, after the parser printed its help or its
// usage error (an unknown argument ends the start this way).
std::optional<int> parse_launcher_args(int argc, const char* const* argv, LauncherOptions& options);

// What the window is created with.
struct WindowChoice {
  std::string address;
  bool kiosk = false;
  bool confirm_close = true;
  std::string title;
};

// The address a terminal shows: the file's host, or the local default when it is absent or
// empty, with every trailing slash replaced by exactly one.
std::string terminal_address(const nlohmann::json& config);
// Host mode shows the local server; terminal mode the host of the configuration file.
std::string launcher_address(const std::optional<nlohmann::json>& config, int port);
// --kiosk wins, then --no-kiosk; without either a terminal is a kiosk and a host is not.
bool kiosk_flag(const LauncherOptions& options, bool terminal);
// "Lojix", or "Lojix — <name>" for a terminal with a name.
std::string window_title(const std::optional<nlohmann::json>& config);
// "scheme://host[:port]" of an address, lower-cased; empty when it has no scheme. The window's
// bridge answers only pages of the origin it was opened on.
std::string url_origin(std::string_view url);

// All of the above from one reading of the terminal configuration file.
WindowChoice choose_window(const LauncherOptions& options, const std::optional<nlohmann::json>& config,
                           int port);

}  // namespace lojix::shell
