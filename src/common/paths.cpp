/*
 * Works out the program, data and resource folders and the HTTP port. Each folder lookup prefers
 * an override set in the process, then an environment variable, then a place derived from the
 * executable. Nothing is cached, so a later override or changed variable affects the next call.
 */
#include "common/paths.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace lojix {
namespace {

// Guards both overrides below.
std::mutex folder_mutex;
std::filesystem::path program_override;
std::filesystem::path resource_override;

std::filesystem::path executable_folder() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::filesystem::current_path();
  return exe.parent_path();
}

}  // namespace

void set_program_folder(const std::filesystem::path& folder) {
  std::lock_guard lock(folder_mutex);
  // An empty path removes the override, since the lookup treats empty as unset.
  program_override = folder;
}

void set_resource_folder(const std::filesystem::path& folder) {
  std::lock_guard lock(folder_mutex);
  resource_override = folder;
}

std::filesystem::path program_folder() {
  {
    // The lock covers only the check and copy of the override; the environment and file system are
    // consulted after its release.
    std::lock_guard lock(folder_mutex);
    if (!program_override.empty()) return program_override;
  }
  if (const char* home = std::getenv("LOJIX_HOME"); home && *home) return home;
  return executable_folder();
}

std::filesystem::path data_folder() { return program_folder() / "data"; }

std::filesystem::path resource_folder() {
  {
    std::lock_guard lock(folder_mutex);
    if (!resource_override.empty()) return resource_override;
  }
  if (const char* env = std::getenv("LOJIX_RESOURCES"); env && *env) return env;
  // This starts from the executable, not program_folder(), so LOJIX_HOME does not move the
  // resources.
  auto beside = executable_folder() / "resources";
  std::error_code error;
  // Only a folder that holds templates counts; otherwise the path compiled in is used.
  if (std::filesystem::is_directory(beside / "templates", error)) return beside;
  return LOJIX_SOURCE_RESOURCES;
}

int http_port() {
  const char* value = std::getenv("PORT");
  if (!value || !*value) return 5055;
  std::string text(value);
  // Python's int() accepts surrounding white space and a sign; nothing else.
  size_t start = text.find_first_not_of(" \t\r\n");
  size_t end = text.find_last_not_of(" \t\r\n");
  if (start == std::string::npos) throw std::runtime_error("PORT is not an integer: '" + text + "'");
  std::string trimmed = text.substr(start, end - start + 1);
  size_t used = 0;
  long port = 0;
  try {
    port = std::stol(trimmed, &used, 10);
  } catch (const std::exception&) {
    // stol throws both for text without digits and for values beyond long, so both get this
    // message.
    throw std::runtime_error("PORT is not an integer: '" + text + "'");
  }
  // stol stops quietly at the first foreign character: "80x" uses 2 of 3 and is refused here.
  if (used != trimmed.size()) throw std::runtime_error("PORT is not an integer: '" + text + "'");
  if (port < 0 || port > 65535) throw std::runtime_error("PORT is out of range: '" + text + "'");
  return static_cast<int>(port);
}

}  // namespace lojix
