#pragma once
// Installed versions beside the running one, and which of them a start runs.
//
// The program folder (where data/ lives) holds the installed program. Every update is unpacked
// into its own folder, <program folder>/versions/<version>/, and versions/selection.json says
// which one the next start runs and which one ran before it:
//
//   {"current": "1.0.2", "previous": "1.0.1"}      "" names the installed program itself
//
// lojix and lojix-server call start_selected_version() before anything else: when the selection
// names a version folder, they replace themselves (execve, no shell) with that folder's program
// of the same name, keeping the program folder (LOJIX_HOME) so that the data stays where it is.
// `lojix --previous-version` first makes the previous version the current one again.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lojix::update {

inline constexpr std::string_view PREVIOUS_VERSION_FLAG = "--previous-version";

// An archive that unpacks but is not an installable program (its VERSION does not match, no
// program inside, a version that is not newer); what() says why.
class StageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Selection {
  std::string current;                  // "" = the installed program
  std::optional<std::string> previous;  // absent when there is nothing to go back to
};

std::filesystem::path versions_folder(const std::filesystem::path& program);
// A missing or unreadable file is the installed program with nothing before it.
Selection read_selection(const std::filesystem::path& program);
void write_selection(const std::filesystem::path& program, const Selection& selection);
// The version folder this process was started from ("" = the installed program).
std::string running_version_folder();

// Unpacks a verified archive into versions/<version>/ and selects it for the next start; the
// running version becomes the previous one and older folders are removed. The archive's VERSION
// file must name `expected_version`, which must be newer than `current_version`. Throws
// ArchiveError or StageError; then nothing of the versions folder has changed.
std::filesystem::path stage_version(std::string_view archive, std::string_view expected_version,
                                    std::string_view current_version, const std::filesystem::path& program);

// --previous-version: makes the previous version current. Returns the line to print.
std::string go_back_to_previous(const std::filesystem::path& program);
// The program to run instead of this one (versions/<current>/<program_name>), or nullopt when
// the installed program itself is selected or the selected folder has no such program.
std::optional<std::filesystem::path> selected_program(const std::filesystem::path& program,
                                                      std::string_view program_name);

// The start hook of lojix (honour_previous_flag) and lojix-server. Returns only when this
// process goes on as the installed program; failures are printed with `console_prefix`.
void start_selected_version(int argc, char** argv, bool honour_previous_flag, std::string_view console_prefix);

}  // namespace lojix::update
