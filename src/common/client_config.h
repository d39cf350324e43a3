#pragma once
// The terminal configuration file data/client.json: {"role": "terminal", "host": "...", "name": "..."}.
#include <optional>

#include <nlohmann/json.hpp>

namespace lojix {

// The file's object, read fresh; nullopt when it is missing, unreadable, not JSON or not an object.
std::optional<nlohmann::json> read_client_config();
// True when the configuration's role is "terminal".
bool is_terminal(const std::optional<nlohmann::json>& config);
// Writes the file whole (temporary file, then rename), non-ASCII characters as themselves.
void write_client_config(const nlohmann::json& config);

}  // namespace lojix
