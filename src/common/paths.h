#pragma once
// Where the program lives on disk: the program folder (runtime files go to its data/),
// the resource folder (schema.sql, templates, static files, dictionaries) and the HTTP port.
#include <filesystem>

namespace lojix {

// The program folder: LOJIX_HOME when set, otherwise the folder of the running executable.
std::filesystem::path program_folder();
// program_folder() / "data"; not created here.
std::filesystem::path data_folder();
// LOJIX_RESOURCES when set, else resources/ beside the program, else the source tree's resources/.
std::filesystem::path resource_folder();
// Overrides for tests and tools; an empty path restores the default rule.
void set_program_folder(const std::filesystem::path& folder);
void set_resource_folder(const std::filesystem::path& folder);

// PORT from the environment, default 5055. Throws std::runtime_error when it is not an integer.
int http_port();

}  // namespace lojix
