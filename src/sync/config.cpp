/*
 * Reads the two JSON files of the data folder into SyncConfig and SyncState values and writes them
 * back. Reading is forgiving: a missing file, broken JSON or a member of the wrong type becomes an
 * empty or zero value. A configuration carries the whole object it came from, and to_json lays the
 * fields over a copy of it, so loading and then saving keeps members that have no field.
 */
#include "sync/config.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/paths.h"

namespace lojix::sync {

namespace {

using ordered_json = nlohmann::ordered_json;

constexpr const char* STATE_TABLES[] = {"sales", "daily", "customers"};

std::string text_member(const ordered_json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Text counts by being non-empty, not by what it says: "false" and "0" are true, while "", 0, [],
// {} and null are false.
bool truthy(const ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<int64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return false;
}

// A whole number from a JSON number (truncated) or a text of digits; nullopt otherwise.
std::optional<int64_t> whole_number(const ordered_json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_float()) {
    double number = value.get<double>();
    // Checked before the cast, because converting a double outside the int64_t range is undefined
    // behaviour; 9e18 lies just below the limit of about 9.22e18.
    if (!std::isfinite(number) || std::fabs(number) > 9e18) return std::nullopt;
    return static_cast<int64_t>(number);
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    int64_t number = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Parsing must reach the last byte: "60" gives 60, while "60s" and " 60" give nullopt.
    if (error == std::errc() && end == text.data() + text.size() && !text.empty()) return number;
  }
  return std::nullopt;
}

}  // namespace

// 0 gives 300, 10 and -5 give 30, 600 stays 600.
int64_t SyncConfig::effective_interval() const {
  int64_t seconds = interval == 0 ? DEFAULT_INTERVAL : interval;
  return seconds < MIN_INTERVAL ? MIN_INTERVAL : seconds;
}

ordered_json SyncConfig::to_json() const {
  ordered_json object = members ? *members : ordered_json::object();
  object["enabled"] = enabled;
  object["server"] = server;
  object["license_key"] = license_key;
  object["machine_id"] = machine_id;
  object["interval"] = interval;
  return object;
}

std::filesystem::path config_path() { return data_folder() / "sync.json"; }
std::filesystem::path state_path() { return data_folder() / "sync_state.json"; }

SyncConfig config_from_json(const ordered_json& object) {
  SyncConfig config;
  if (!object.is_object()) return config;
  // Set even for `{}`, so such a configuration is not empty() and sync_once uses it instead of
  // reading the file.
  config.members = std::make_shared<const ordered_json>(object);
  auto enabled = object.find("enabled");
  config.enabled = enabled != object.end() && truthy(*enabled);
  config.server = text_member(object, "server");
  config.license_key = text_member(object, "license_key");
  config.machine_id = text_member(object, "machine_id");
  auto interval = object.find("interval");
  if (interval != object.end()) config.interval = whole_number(*interval).value_or(0);
  return config;
}

SyncConfig load_config() {
  auto content = read_file(config_path());
  if (!content) return {};
  ordered_json object = ordered_json::parse(*content, nullptr, false);
  if (object.is_discarded()) return {};
  return config_from_json(object);
}

void save_config(const SyncConfig& config) {
  // dump throws on text that is not valid UTF-8; that happens before write_file_atomic is entered,
  // so the old file stays.
  write_file_atomic(config_path(), config.to_json().dump(2, ' ', false) + "\n", 0600);
}

SyncState load_state() {
  SyncState state;
  auto content = read_file(state_path());
  if (!content) return state;
  ordered_json object = ordered_json::parse(*content, nullptr, false);
  // A failed parse gives a discarded value, which is no object either, so one test covers both.
  if (!object.is_object()) return state;
  for (const auto& [name, value] : object.items()) {
    if (value.is_number_integer() || value.is_number_unsigned()) state[name] = value.get<int64_t>();
  }
  return state;
}

void save_state(const SyncState& state) {
  ordered_json object = ordered_json::object();
  // ordered_json writes members in insertion order, so these names go in first; the second loop
  // then adds the other names instead of dropping them.
  for (const char* table : STATE_TABLES) {
    auto it = state.find(table);
    if (it != state.end()) object[table] = it->second;
  }
  for (const auto& [name, id] : state) {
    if (!object.contains(name)) object[name] = id;
  }
  write_file_atomic(state_path(), object.dump(-1, ' ', false), 0600);
}

}  // namespace lojix::sync
