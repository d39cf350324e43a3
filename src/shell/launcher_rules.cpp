/*
 * Works out how the desktop window starts, from the command line and the terminal configuration.
 * choose_window combines the address, kiosk and title rules, and its results depend only on its
 * arguments. A configuration that is absent or not a terminal's leads to the local server, the
 * plain title and, without flags, a normal window. parse_launcher_args fills the options and has
 * to run first for the flags to count.
 */
#include "shell/launcher_rules.h"

#include <cctype>

#include <CLI/CLI.hpp>

#include "common/client_config.h"

namespace lojix::shell {
namespace {

constexpr const char* DEFAULT_HOST = "http://127.0.0.1:5055";

// A configuration value that is a non-empty text, else empty.
std::string text_member(const nlohmann::json& config, const char* key) {
  // find returns end() for JSON that is not an object, so such a configuration reads as empty text
  // too.
  auto found = config.find(key);
  if (found == config.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

}  // namespace

std::optional<int> parse_launcher_args(int argc, const char* const* argv, LauncherOptions& options) {
  CLI::App app{"Lojix desktop shell"};
  app.add_flag("--kiosk", options.kiosk, "force fullscreen kiosk");
  app.add_flag("--no-kiosk", options.no_kiosk, "force windowed mode");
  app.add_flag("--previous-version", options.previous_version, "start the version used before the last update");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // exit prints the message and gives the process code: 0 for --help, non-zero for a usage
    // error.
    return app.exit(error);
  }
  return std::nullopt;
}

std::string terminal_address(const nlohmann::json& config) {
  std::string host = text_member(config, "host");
  if (host.empty()) host = DEFAULT_HOST;
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host + "/";
}

std::string launcher_address(const std::optional<nlohmann::json>& config, int port) {
  // Dereferencing relies on is_terminal being true only when config holds a value; window_title
  // does the same.
  if (is_terminal(config)) return terminal_address(*config);
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

bool kiosk_flag(const LauncherOptions& options, bool terminal) {
  if (options.kiosk) return true;
  if (options.no_kiosk) return false;
  return terminal;
}

std::string window_title(const std::optional<nlohmann::json>& config) {
  if (!is_terminal(config)) return "Lojix";
  std::string name = text_member(*config, "name");
  if (name.empty()) return "Lojix";
  return "Lojix \u2014 " + name;
}

std::string url_origin(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  // Cutting at the first of these signs comes before the search for '@', so an '@' in a path or
  // query is not taken for a user part. Without such a sign the whole text is kept.
  size_t authority_end = url.find_first_of("/?#", scheme_end + 3);
  std::string origin(url.substr(0, authority_end));
  // The user part of an authority is not part of the origin.
  size_t at = origin.find('@', scheme_end + 3);
  // With "://" at position 4 the authority starts at 7; an '@' at 9 means 3 characters are erased,
  // the '@' included.
  if (at != std::string::npos) origin.erase(scheme_end + 3, at + 1 - (scheme_end + 3));
  for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return origin;
}

WindowChoice choose_window(const LauncherOptions& options, const std::optional<nlohmann::json>& config,
                           int port) {
  WindowChoice choice;
  choice.address = launcher_address(config, port);
  // The flags can override the mode: a terminal started with --no-kiosk gets a normal window, and
  // so the close confirmation.
  choice.kiosk = kiosk_flag(options, is_terminal(config));
  // A kiosk has no close confirmation; an ordinary window always asks.
  choice.confirm_close = !choice.kiosk;
  choice.title = window_title(config);
  return choice;
}

}  // namespace lojix::shell
