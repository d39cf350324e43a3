#pragma once
// The hub sync configuration file data/sync.json and the delivery state data/sync_state.json.
//
//   lojix::sync::SyncConfig config = lojix::sync::load_config();   // empty when there is no file
//   if (config.enabled && !config.server.empty()) ...              // server: the hub's base address
//
// The file is one JSON object, pretty-printed (indent 2, non-ASCII characters as themselves).
// Members this program does not know are kept when the file is saved again. The file holds the
// shop's key, so it is written readable and writable by the program's own user only (0600).
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace lojix::sync {

// Pause between two background passes when none (or 0) is configured, and the shortest allowed.
inline constexpr int64_t DEFAULT_INTERVAL = 300;
inline constexpr int64_t MIN_INTERVAL = 30;

struct SyncConfig {
  bool enabled = false;       // a true value of `enabled` (true, a non-zero number, a non-empty text)
  std::string server;         // `server` as stored (text members that are not texts read as empty)
  std::string license_key;    // `license_key` as stored
  std::string machine_id;     // `machine_id` as stored
  int64_t interval = 0;       // `interval` as stored; 0 when absent or not a whole number
  // The file's whole object as read (unknown members included); null for an empty configuration.
  std::shared_ptr<const nlohmann::ordered_json> members;

  // Nothing configured: no file (or one that could not be read or parsed as an object) and no
  // field set.
  bool empty() const {
    return members == nullptr && !enabled && server.empty() && license_key.empty() && machine_id.empty() &&
           interval == 0;
  }
  // The pause between background passes: `interval`, 300 when 0, at least 30.
  int64_t effective_interval() const;
  // The object that save_config writes: the members as read, with the five known members set
  // from the fields above.
  nlohmann::ordered_json to_json() const;
};

// data/sync.json and data/sync_state.json of the program folder.
std::filesystem::path config_path();
std::filesystem::path state_path();

// The configuration file read fresh; an empty configuration when it is missing, unreadable, not
// JSON or not an object.
SyncConfig load_config();
// Reads a configuration from a JSON object (anything else gives an empty configuration).
SyncConfig config_from_json(const nlohmann::ordered_json& object);
// Writes the file whole with mode 0600, creating the data folder when needed.
// Throws std::runtime_error when it cannot be written.
void save_config(const SyncConfig& config);

// Delivered ids per table name; a table that is not listed counts as 0.
using SyncState = std::map<std::string, int64_t>;
// The state file; empty when it is missing or unreadable (members that are not whole numbers are
// left out).
SyncState load_state();
// Writes the state file whole, on one line, tables in the order sales, daily, customers.
void save_state(const SyncState& state);

}  // namespace lojix::sync
