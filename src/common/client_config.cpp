/*
 * Loads and saves the client's JSON settings in the data folder and tells from a loaded value
 * whether its role is terminal.
 */
#include "common/client_config.h"

#include <fstream>
#include <sstream>
#include <string>

#include "common/files.h"
#include "common/paths.h"

namespace lojix {

std::optional<nlohmann::json> read_client_config() {
  std::ifstream in(data_folder() / "client.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  auto parsed = nlohmann::json::parse(buffer.str(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

bool is_terminal(const std::optional<nlohmann::json>& config) {
  if (!config) return false;
  // The type is tested before get, which would throw on a role that is, say, a number.
  auto role = config->find("role");
  return role != config->end() && role->is_string() && role->get<std::string>() == "terminal";
}

void write_client_config(const nlohmann::json& config) {
  // dump throws on invalid UTF-8, and it runs before the file is touched.
  write_file_atomic(data_folder() / "client.json", config.dump(2, ' ', false));
}

}  // namespace lojix
