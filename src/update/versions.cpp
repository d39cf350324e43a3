/*
 * Keeps downloaded versions in folders beneath the program folder and decides which one runs.
 * stage_version unpacks an archive, moves it into place and records it in selection.json; at the
 * next start start_selected_version reads that record and replaces the process with the chosen
 * program. An empty name stands for the installed program itself. LOJIX_VERSION_FOLDER, set for
 * the chosen program, stops it from choosing again and later tells stage_version which version to
 * keep for going back.
 */
#include "update/versions.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/text.h"
#include "common/paths.h"
#include "update/archive.h"
#include "update/updater.h"

extern char** environ;

namespace lojix::update {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view SELECTION_FILE = "selection.json";
constexpr std::string_view VERSION_FILE = "VERSION";
constexpr std::string_view RUNNING_VERSION_ENV = "LOJIX_VERSION_FOLDER";
// Staging runs once at a time in this process; a second download waits for the first.
std::mutex staging_lock;

// A version becomes a folder name: digits, letters, ".", "-", "_" and "+", not starting with ".".
bool is_folder_name(std::string_view name) {
  // With "/" not allowed and no leading ".", a name cannot lead out of the versions folder, and
  // cannot clash with the ".incoming-" staging folders.
  if (name.empty() || name.size() > 64 || name.front() == '.') return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_' && c != '+') return false;
  }
  return true;
}

fs::path fresh_folder(const fs::path& parent, std::string_view prefix) {
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path path = parent / (std::string(prefix) + std::to_string(random()));
    std::error_code error;
    // create_directory returns false without an error when the folder already exists; that only
    // leads to another random name, while a real error ends the search.
    if (fs::create_directory(path, error)) return path;
    if (error) throw StageError("cannot create " + path.string() + ": " + error.message());
  }
  throw StageError("cannot create a folder in " + parent.string());
}

bool is_program_file(const fs::path& path) {
  std::error_code error;
  // symlink_status does not follow links, so a symbolic link is not accepted as a program.
  return fs::is_regular_file(fs::symlink_status(path, error)) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

fs::path versions_folder(const fs::path& program) { return program / "versions"; }

// A missing or malformed file gives an empty selection, which means the installed program. For
// `previous`, the empty string and nullopt differ: the first goes back to the installed program,
// the second means there is nothing to go back to.
Selection read_selection(const fs::path& program) {
  Selection selection;
  auto text = read_file(versions_folder(program) / std::string(SELECTION_FILE));
  if (!text) return selection;
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) return selection;
  auto name = [](const nlohmann::json& value) -> std::optional<std::string> {
    if (!value.is_string()) return std::nullopt;
    std::string text = value.get<std::string>();
    // The names become path components, so a file with an unsuitable one is treated as if it named
    // none.
    if (!text.empty() && !is_folder_name(text)) return std::nullopt;
    return text;
  };
  if (json.contains("current")) selection.current = name(json["current"]).value_or("");
  if (json.contains("previous")) selection.previous = name(json["previous"]);
  return selection;
}

void write_selection(const fs::path& program, const Selection& selection) {
  nlohmann::ordered_json json = {{"current", selection.current}};
  if (selection.previous) json["previous"] = *selection.previous;
  write_file_atomic(versions_folder(program) / std::string(SELECTION_FILE), json.dump(2) + "\n");
}

std::string running_version_folder() {
  const char* name = std::getenv(std::string(RUNNING_VERSION_ENV).c_str());
  return name && is_folder_name(name) ? name : "";
}

// The selection changes only after the new folder is complete and in place, so a failure before
// that leaves the earlier choice in force. Throws for a bad name, a version that is not newer, or
// an archive that does not match.
fs::path stage_version(std::string_view archive, std::string_view expected_version, std::string_view current_version,
                       const fs::path& program) {
  std::string version = trim(expected_version);
  if (!is_folder_name(version)) throw StageError("invalid version name: " + version);
  if (!is_newer(version, current_version))
    throw StageError("version " + version + " is not newer than " + std::string(current_version));

  std::lock_guard lock(staging_lock);
  fs::path versions = versions_folder(program);
  std::error_code error;
  fs::create_directories(versions, error);
  if (error) throw StageError("cannot create " + versions.string() + ": " + error.message());

  // Unpacked into a folder of its own first, so a refused archive never touches a version folder.
  fs::path incoming = fresh_folder(versions, ".incoming-");
  try {
    unpack_archive(archive, incoming);
    auto inside = read_file(incoming / std::string(VERSION_FILE));
    // Ties the content to the announced version: an archive that holds 1.0.1 cannot be installed
    // as 1.0.2.
    if (!inside || trim(*inside) != version)
      throw StageError("the archive's VERSION does not name version " + version);
    if (!is_program_file(incoming / "lojix") && !is_program_file(incoming / "lojix-server"))
      throw StageError("the archive holds no lojix program");
  } catch (...) {
    fs::remove_all(incoming, error);
    throw;
  }

  // The running version is never in the way: it is older than the new one.
  fs::path target = versions / version;
  // A folder left from an earlier staging of this version would block the rename. Source and
  // target share a parent folder, so the rename need not copy any files.
  fs::remove_all(target, error);
  fs::rename(incoming, target, error);
  if (error) {
    fs::remove_all(incoming, error);
    throw StageError("cannot move the new version into " + target.string());
  }
  Selection selection;
  selection.current = version;
  // Empty when the installed program is running, which is then what going back leads to.
  selection.previous = running_version_folder();
  write_selection(program, selection);

  // Keep the new version and the one to go back to; earlier ones and abandoned staging folders go.
  for (const auto& item : fs::directory_iterator(versions, error)) {
    std::string name = item.path().filename().string();
    // Running 1.0.1 and installing 1.0.2 keeps those two and removes 1.0.0. When `previous` is
    // empty no folder matches it, so only the new version stays.
    if (name == SELECTION_FILE || name == version || name == *selection.previous) continue;
    if (!item.is_directory(error)) continue;
    fs::remove_all(item.path(), error);
  }
  return target;
}

std::string go_back_to_previous(const fs::path& program) {
  Selection selection = read_selection(program);
  if (!selection.previous) return "no previous version to go back to; starting the current one";
  std::string previous = *selection.previous;
  if (!previous.empty() && !fs::is_directory(versions_folder(program) / previous))
    return "the previous version " + previous + " is no longer there; starting the current one";
  // Clearing `previous` makes this a single step: a second request finds nothing to go back to.
  write_selection(program, Selection{previous, std::nullopt});
  return "going back to " + (previous.empty() ? std::string("the installed program") : "version " + previous);
}

// nullopt means that the installed program should run, either because nothing is selected or
// because the selected folder has no executable of this name.
std::optional<fs::path> selected_program(const fs::path& program, std::string_view program_name) {
  Selection selection = read_selection(program);
  if (selection.current.empty()) return std::nullopt;
  fs::path candidate = versions_folder(program) / selection.current / std::string(program_name);
  if (!is_program_file(candidate)) return std::nullopt;
  return candidate;
}

// Does not return when the switch succeeds, as execve replaces the process. In every other case it
// returns and the caller carries on as the installed program, so a broken version folder cannot
// prevent a start.
void start_selected_version(int argc, char** argv, bool honour_previous_flag, std::string_view console_prefix) {
  // A process started from a version folder has been chosen already.
  if (std::getenv(std::string(RUNNING_VERSION_ENV).c_str())) return;
  try {
    fs::path program = program_folder();
    std::vector<char*> arguments;
    bool go_back = false;
    for (int i = 0; i < argc; ++i) {
      // The flag is dropped from the arguments even when it is not honoured, so the chosen program
      // does not see it. argv[0] is never taken for it.
      if (i > 0 && argv[i] == PREVIOUS_VERSION_FLAG) {
        go_back = true;
        continue;
      }
      arguments.push_back(argv[i]);
    }
    arguments.push_back(nullptr);
    if (go_back && honour_previous_flag)
      std::cout << console_prefix << " " << go_back_to_previous(program) << std::endl;

    // The name of the running executable selects its counterpart, so lojix-server starts the
    // lojix-server of the version folder.
    fs::path self = fs::read_symlink("/proc/self/exe");
    auto chosen = selected_program(program, self.filename().string());
    if (!chosen) {
      if (!read_selection(program).current.empty())
        std::cout << console_prefix << " the selected version has no " << self.filename().string()
                  << "; starting the installed program" << std::endl;
      return;
    }

    // The chosen program gets this process's environment with the program folder fixed, its own
    // resources and the name of its folder.
    std::vector<std::string> settings = {
        "LOJIX_HOME=" + program.string(),
        std::string(RUNNING_VERSION_ENV) + "=" + chosen->parent_path().filename().string()};
    if (fs::is_directory(chosen->parent_path() / "resources"))
      settings.push_back("LOJIX_RESOURCES=" + (chosen->parent_path() / "resources").string());
    std::vector<char*> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
      std::string_view text(*entry);
      std::string_view name = text.substr(0, text.find('='));
      bool replaced = false;
      // Compares whole names up to "=", so LOJIX_HOME is replaced but a variable such as
      // LOJIX_HOME_X is passed on. Leaving out the old entry avoids duplicates.
      for (const auto& setting : settings) replaced |= std::string_view(setting).substr(0, setting.find('=')) == name;
      if (!replaced) environment.push_back(*entry);
    }
    // These pointers refer into `settings`, which must not grow or go away before execve.
    for (auto& setting : settings) environment.push_back(setting.data());
    environment.push_back(nullptr);
    ::execve(chosen->c_str(), arguments.data(), environment.data());
    // Reached only when execve has failed, with errno still giving the reason.
    std::cout << console_prefix << " cannot start " << chosen->string() << ": " << std::strerror(errno)
              << "; starting the installed program" << std::endl;
  } catch (const std::exception& error) {
    std::cout << console_prefix << " version selection failed: " << error.what() << "; starting the installed program"
              << std::endl;
  }
}

}  // namespace lojix::update
