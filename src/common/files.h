#pragma once
// Files are written whole: a temporary file beside the target, then a rename, so no reader
// ever sees half a file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lojix {

// Creates missing parent folders. Throws std::runtime_error on failure.
void write_file_atomic(const std::filesystem::path& target, std::string_view content, int mode = 0644);
// The whole file, or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace lojix
