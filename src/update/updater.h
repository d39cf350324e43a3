#pragma once
// The updater: asks the update server whether a newer version is published, downloads its
// installer, checks that the publisher signed it, and installs it.
//
//   update::CheckResult check = update::check_update();          // throws update::UpdateError
//   if (check.has_update) {
//     update::Download download = update::download_setup();      // verified, or refused
//     if (download.verified) update::InstallResult done = update::run_installer(download);
//   }
//
// The server publishes one folder, <server>/download/lojix/, holding version.json
// ({"version": "1.0.1", "notes": "...", "size": <bytes>, "sha256": "<hex>"}), the installer and,
// beside it under the installer's name + ".sig", the raw 64-byte Ed25519 signature of the
// installer (libsodium crypto_sign_detached). Nothing downloaded is written, unpacked or started
// before its size, digest and signature have been checked against the publisher's public key
// (LOJIX_UPDATE_PUBLIC_KEY, else the built-in key), and a version that is not newer than the
// running one is never installed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lojix::update {

// The running program's version.
#ifdef LOJIX_VERSION
inline constexpr std::string_view VERSION = LOJIX_VERSION;
#else
inline constexpr std::string_view VERSION = "0.0.0";
#endif

inline constexpr std::string_view UPDATE_FOLDER = "/download/lojix";
inline constexpr std::string_view USER_AGENT = "Lojix-Updater/1.0";
inline constexpr std::string_view DEFAULT_UPDATE_SERVER = "https://updates.lojix.cv";
// The publisher's Ed25519 public key (32 bytes, standard base64). Its secret half never leaves
// the publisher's machine.
inline constexpr std::string_view DEFAULT_PUBLIC_KEY = "wYHMBIPu90aig+Y1ppJ0TXFyrBSmAEbj0oNmR8SBdao=";

#ifdef _WIN32
inline constexpr std::string_view INSTALLER_NAME = "Lojix-Setup.exe";
#else
// On Linux the published installer is an archive of the program folder, unpacked beside the
// running version (versions.h).
inline constexpr std::string_view INSTALLER_NAME = "Lojix-linux-x86_64.tar.gz";
#endif
inline constexpr std::string_view INSTALLER_SWITCHES[] = {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"};

// A failure of the check or the download itself (network, HTTP status, an answer that is not a
// version description); what() is the text the page shows.
class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A version text as the first three runs of decimal digits ("v1.2.3-beta4" -> 1, 2, 3;
// "beta" -> 0, 0, 0).
std::vector<int64_t> version_numbers(std::string_view text);
// Element by element from the left; a prefix is smaller (1.0 < 1.0.0).
int compare_versions(std::string_view a, std::string_view b);
// True when `published` is greater than `current`.
bool is_newer(std::string_view published, std::string_view current = VERSION);

// The update server: the hub's address when the hub sync configuration names one, otherwise
// LOJIX_UPDATE_SERVER (default DEFAULT_UPDATE_SERVER); trailing "/" removed.
std::string update_server();
// <server>/download/lojix/version.json and the installer's address, for a server without
// trailing "/" (an empty server means update_server()).
std::string version_url(std::string_view server = "");
std::string installer_url(std::string_view server = "");
// The system's temporary folder + "lojix_update".
std::filesystem::path download_folder();

struct CheckResult {
  bool has_update = false;
  std::string current;
  std::optional<std::string> latest;  // nullopt when the server publishes no description (404)
  std::string notes;
  // The installer as described by version.json (size 0 and empty digest when absent).
  int64_t size = 0;
  std::string sha256;
};

struct CheckOptions {
  std::string server;                       // empty: update_server()
  std::string current_version{VERSION};     // the running program's version
  long timeout_seconds = 15;
};

// GETs version.json. Throws UpdateError: "<status> <reason>" for an HTTP error other than 404,
// "检查更新失败: <text>" for anything else that fails.
CheckResult check_update(const CheckOptions& options = {});

struct DownloadOptions {
  std::string server;                    // empty: update_server()
  std::filesystem::path folder;          // empty: download_folder()
  std::string current_version{VERSION};
  std::string public_key;                // base64; empty: LOJIX_UPDATE_PUBLIC_KEY, else DEFAULT_PUBLIC_KEY
  long check_timeout_seconds = 15;
  long timeout_seconds = 120;
};

struct Download {
  bool verified = false;
  std::string message;                   // why it was refused (empty when verified)
  std::filesystem::path path;            // the saved installer (only when verified)
  int64_t size = 0;                      // the answer's Content-Length (0 when absent)
  std::string version;                   // the published version
  std::string current_version;           // the running version it was compared with
  std::string bytes;                     // the verified installer, as saved
};

// Checks first, then GETs the installer and its signature and verifies them. A refusal (nothing
// newer, a size, digest or signature that does not match) is answered with verified false and
// the installer file removed from the folder; a failure of the transfer itself throws UpdateError.
Download download_setup(const DownloadOptions& options = {});

struct InstallResult {
  bool started = false;
  std::string message;
};

// Windows: starts the saved installer with INSTALLER_SWITCHES, without waiting. Linux: unpacks
// the verified archive into a new version folder that the next start uses. Never throws.
InstallResult run_installer(const Download& download);

}  // namespace lojix::update
