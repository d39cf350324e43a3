/*
 * Finds, downloads, verifies and installs a newer version. check_update turns version.json into a
 * CheckResult; download_setup starts with that check, fetches the installer and its signature into
 * memory and saves the installer only after size, digest and signature match. run_installer acts
 * on the resulting Download and goes by its verified flag. Failed transfers surface as
 * UpdateError, while a refusal is an ordinary Download with a message.
 */
#include "update/updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"
#include "sync/config.h"
#include "update/archive.h"
#include "update/http_get.h"
#include "update/signature.h"
#include "update/versions.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace lojix::update {
namespace fs = std::filesystem;
namespace {

constexpr int64_t MAX_DESCRIPTION_BYTES = 1 << 20;
constexpr int64_t MAX_INSTALLER_BYTES = int64_t{1} << 30;
constexpr std::string_view CHECK_FAILED = "检查更新失败: ";
constexpr std::string_view DOWNLOAD_FAILED = "下载更新失败: ";
constexpr std::string_view VERIFY_FAILED = "安装包校验失败: ";

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// The hub's address from the hub sync configuration ("" when there is none).
std::string hub_address() { return trim(sync::load_config().server); }

// Only an empty argument falls back to the configured server; both ways the result has no trailing
// "/", so the URL builders can append UPDATE_FOLDER, which starts with one.
std::string server_or_default(std::string_view server) {
  return server.empty() ? update_server() : without_trailing_slashes(std::string(server));
}

// Tolerates members of another type: {"version": 2} gives "2", while null and a missing member
// both give the empty string. So callers test for empty only.
std::string text_member(const nlohmann::json& object, const char* name) {
  if (!object.contains(name)) return "";
  const auto& value = object[name];
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

// A shared temporary folder could be prepared by another user of the machine: the download
// folder must be a real folder of ours.
void prepare_folder(const fs::path& folder) {
  std::error_code error;
  // The error is not looked at, because the check below decides: whatever went wrong, the path
  // must now be a directory owned by the effective user. lstat does not follow a symbolic link, so
  // a link to a directory is refused as well.
  fs::create_directories(folder, error);
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
    throw UpdateError(std::string(DOWNLOAD_FAILED) + folder.string() + " is not a folder of this user");
}

// Every refusal passes through here, so that none leaves an installer on disk, not even one saved
// by an earlier download, or hands bytes to the caller. The version fields of `download` are kept.
Download refuse(Download download, const fs::path& file, const std::string& reason) {
  std::error_code ignored;
  fs::remove(file, ignored);
  download.verified = false;
  download.message = reason;
  download.path.clear();
  download.bytes.clear();
  return download;
}

}  // namespace

std::vector<int64_t> version_numbers(std::string_view text) {
  std::vector<int64_t> numbers;
  size_t at = 0;
  while (numbers.size() < 3 && at < text.size()) {
    if (!std::isdigit(static_cast<unsigned char>(text[at]))) {
      ++at;
      continue;
    }
    int64_t value = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
      // Absurdly long runs saturate instead of overflowing.
      value = value > (INT64_MAX - 9) / 10 ? INT64_MAX : value * 10 + (text[at] - '0');
      ++at;
    }
    numbers.push_back(value);
  }
  if (numbers.empty()) numbers = {0, 0, 0};
  return numbers;
}

// Numbers decide, not text: 1.10 is greater than 1.9. Suffixes without digits do not count, so
// "1.2.3-beta" equals "1.2.3" and is not offered as an update to it.
int compare_versions(std::string_view a, std::string_view b) {
  auto left = version_numbers(a);
  auto right = version_numbers(b);
  for (size_t i = 0; i < left.size() && i < right.size(); ++i) {
    if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
  }
  // All shared elements are equal here, so the longer list is the greater one.
  if (left.size() == right.size()) return 0;
  return left.size() < right.size() ? -1 : 1;
}

bool is_newer(std::string_view published, std::string_view current) { return compare_versions(published, current) > 0; }

std::string update_server() {
  std::string hub = without_trailing_slashes(hub_address());
  if (!hub.empty()) return hub;
  // An environment variable that is set but empty counts as not set.
  const char* setting = std::getenv("LOJIX_UPDATE_SERVER");
  return without_trailing_slashes(setting && *setting ? setting : std::string(DEFAULT_UPDATE_SERVER));
}

std::string version_url(std::string_view server) {
  return server_or_default(server) + std::string(UPDATE_FOLDER) + "/version.json";
}

std::string installer_url(std::string_view server) {
  return server_or_default(server) + std::string(UPDATE_FOLDER) + "/" + std::string(INSTALLER_NAME);
}

fs::path download_folder() { return fs::temp_directory_path() / "lojix_update"; }

CheckResult check_update(const CheckOptions& options) {
  CheckResult result;
  result.current = options.current_version;
  HttpAnswer answer;
  try {
    answer = http_get(version_url(options.server), options.timeout_seconds, MAX_DESCRIPTION_BYTES);
  } catch (const std::exception& error) {
    throw UpdateError(std::string(CHECK_FAILED) + error.what());
  }
  // Must come before the general status test: a server without a description is a normal answer,
  // with has_update false and `latest` left as nullopt.
  if (answer.status == 404) {
    result.notes = "服务器未发布更新信息";
    return result;
  }
  if (answer.status >= 400) throw UpdateError(std::to_string(answer.status) + " " + answer.reason);

  if (answer.too_long) throw UpdateError(std::string(CHECK_FAILED) + "version.json is too large");
  // With exceptions turned off, malformed JSON yields a discarded value, which is not an object
  // and so fails the next test.
  auto description = nlohmann::json::parse(answer.body, nullptr, false);
  if (!description.is_object()) throw UpdateError(std::string(CHECK_FAILED) + "version.json is not a JSON object");
  std::string latest = trim(text_member(description, "version"));
  result.latest = latest;
  if (latest.empty()) return result;
  result.has_update = is_newer(latest, options.current_version);
  result.notes = text_member(description, "notes");
  // A size of another type stays 0, which download_setup refuses.
  if (description.contains("size") && description["size"].is_number_integer())
    result.size = description["size"].get<int64_t>();
  result.sha256 = trim(text_member(description, "sha256"));
  // sha256_hex writes lower case and the digests are compared as text.
  for (char& c : result.sha256) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

// Repeats the check itself instead of taking a CheckResult, so the size and digest it relies on
// are fresh. The tests run from cheap to costly: nothing is fetched until the description and the
// public key are usable.
Download download_setup(const DownloadOptions& options) {
  CheckOptions check_options;
  check_options.server = options.server;
  check_options.current_version = options.current_version;
  check_options.timeout_seconds = options.check_timeout_seconds;
  CheckResult check = check_update(check_options);

  fs::path folder = options.folder.empty() ? download_folder() : options.folder;
  prepare_folder(folder);
  fs::path file = folder / std::string(INSTALLER_NAME);
  Download download;
  download.version = check.latest.value_or("");
  download.current_version = check.current;
  const std::string failed(VERIFY_FAILED);
  if (!check.has_update) return refuse(download, file, "没有可安装的新版本");
  // The announced size becomes the body limit of the GET, so it must be positive and is capped at
  // 1 GiB, as the body is held in memory.
  if (check.size <= 0 || check.size > MAX_INSTALLER_BYTES)
    return refuse(download, file, failed + "version.json 缺少有效的 size");
  if (check.sha256.size() != 64) return refuse(download, file, failed + "version.json 缺少有效的 sha256");
  auto public_key = trusted_public_key(options.public_key);
  if (!public_key) return refuse(download, file, failed + "LOJIX_UPDATE_PUBLIC_KEY 不是有效的公钥");

  // A body longer than announced is cut off at once; one shorter fails the size check below.
  HttpAnswer installer;
  HttpAnswer signature;
  try {
    std::string url = installer_url(options.server);
    installer = http_get(url, options.timeout_seconds, check.size);
    if (installer.status >= 400) throw UpdateError(std::to_string(installer.status) + " " + installer.reason);
    // 64 + 1 = 65 bytes let a whole signature through and bound what a wrong answer can take up.
    signature = http_get(url + ".sig", options.check_timeout_seconds, SIGNATURE_BYTES + 1);
    if (signature.status >= 400)
      throw UpdateError(std::to_string(signature.status) + " " + signature.reason + " (" + url + ".sig)");
  } catch (const UpdateError&) {
    // An UpdateError already carries its final text; without a handler of its own it would reach
    // the one below and get the download prefix as well. Both remove an installer left by an
    // earlier run.
    std::error_code ignored;
    fs::remove(file, ignored);
    throw;
  } catch (const std::exception& error) {
    std::error_code ignored;
    fs::remove(file, ignored);
    throw UpdateError(std::string(DOWNLOAD_FAILED) + error.what());
  }
  // Only reported to the caller; the checks go by the bytes received.
  download.size = installer.content_length.value_or(0);

  // With 1000 announced, 999 bytes fail here by length and 1001 by too_long.
  if (installer.too_long || static_cast<int64_t>(installer.body.size()) != check.size)
    return refuse(download, file, failed + "大小不符");
  if (sha256_hex(installer.body) != check.sha256) return refuse(download, file, failed + "SHA-256 不符");
  // The digest comes from the same server as the installer, so it shows only that the transfer is
  // intact; the signature ties the bytes to the publisher's key.
  if (!verify_detached(installer.body, signature.body, *public_key)) return refuse(download, file, failed + "签名无效");

  write_file_atomic(file, installer.body, 0600);
  download.verified = true;
  download.path = file;
  // Must follow the write, since the move empties installer.body.
  download.bytes = std::move(installer.body);
  return download;
}

// A Download that was not verified is answered with its own refusal message. On Linux no process
// is launched: `started` then means that the version is unpacked and selected for the next start.
InstallResult run_installer(const Download& download) {
  if (!download.verified) return {false, download.message.empty() ? std::string(VERIFY_FAILED) : download.message};
  std::error_code error;
  if (download.path.empty() || !fs::exists(download.path, error)) return {false, "安装包不存在"};
#ifdef _WIN32
  // The installer runs from its file: it must still be the bytes that were verified.
  auto on_disk = read_file(download.path);
  if (!on_disk || *on_disk != download.bytes) return {false, std::string(VERIFY_FAILED) + "安装包已被改动"};
  // The quotes keep a path with spaces together as one argument.
  std::string command = "\"" + download.path.string() + "\"";
  for (auto flag : INSTALLER_SWITCHES) command += " " + std::string(flag);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(download.path.string().c_str(), command.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | DETACHED_PROCESS, nullptr, nullptr, &startup, &process))
    return {false, "启动安装失败: error " + std::to_string(GetLastError())};
  std::string pid = std::to_string(process.dwProcessId);
  // Closing the handles does not end the installer; it runs on by itself.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {true, "安装程序已启动 (PID " + pid + ")，请按向导完成安装"};
#else
  // An archive that cannot be installed leaves nothing behind in the download folder either.
  auto refused = [&](std::string message) {
    std::error_code ignored;
    fs::remove(download.path, ignored);
    return InstallResult{false, std::move(message)};
  };
  try {
    // Works from the verified bytes in memory, so a later change to the saved file has no effect
    // on what gets unpacked.
    stage_version(download.bytes, download.version, download.current_version, program_folder());
  } catch (const ArchiveError& failure) {
    return refused(std::string(VERIFY_FAILED) + failure.what());
  } catch (const StageError& failure) {
    return refused(std::string(VERIFY_FAILED) + failure.what());
  } catch (const std::exception& failure) {
    return refused(std::string("启动安装失败: ") + failure.what());
  }
  return {true, "新版本已安装，重新启动程序后生效"};
#endif
}

}  // namespace lojix::update
