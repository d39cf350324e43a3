// The hub sync endpoints of the settings page: save the configuration, show it with the delivery
// state, and run one pass at once.
#include <cctype>
#include <cmath>

#include <nlohmann/json.hpp>

#include "sync/config.h"
#include "sync/sync.h"
#include "web/http.h"
#include "web/routes.h"

namespace lojix::web {
namespace {

std::string trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

std::string upper_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A body member as text: absent or null is empty, other values that are not texts are written out.
std::string text_of(const json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return {};
  return trim(it->is_string() ? it->get<std::string>() : it->dump());
}

bool truthy(const json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  if (it->is_array() || it->is_object()) return !it->empty();
  return false;
}

// `interval` as whole seconds: a number is truncated; absent, null, 0 or "" give the default;
// a text that is not a whole number throws (the request ends with HTTP 500 and nothing is saved).
int64_t interval_of(const json& body) {
  auto it = body.find("interval");
  int64_t seconds = 0;
  if (it == body.end() || it->is_null()) {
    seconds = 0;
  } else if (it->is_boolean()) {
    seconds = it->get<bool>() ? 1 : 0;
  } else if (it->is_number_float()) {
    double number = it->get<double>();
    if (!std::isfinite(number) || std::fabs(number) > 9e18) throw std::invalid_argument("interval out of range");
    seconds = static_cast<int64_t>(number);
  } else if (it->is_number()) {
    seconds = it->get<int64_t>();
  } else if (it->is_string()) {
    std::string text = trim(it->get<std::string>());
    seconds = text.empty() ? 0 : parse_int(text);
  } else {
    throw std::invalid_argument("interval is not a number");
  }
  if (seconds == 0) seconds = sync::DEFAULT_INTERVAL;
  return seconds < sync::MIN_INTERVAL ? sync::MIN_INTERVAL : seconds;
}

Reply save_sync_config(Request& request) {
  json body = request.json_body();
  sync::SyncConfig config = sync::load_config();
  config.enabled = truthy(body, "enabled");
  config.server = text_of(body, "server");
  std::string key = upper_ascii(text_of(body, "license_key"));
  if (!key.empty()) config.license_key = key;
  config.machine_id = text_of(body, "machine_id");
  config.interval = interval_of(body);
  sync::save_config(config);
  // The loop follows the saved file at once: a new configuration replaces the running one, and a
  // disabled one stops it.
  sync::start_sync_thread();
  return ok();
}

Reply sync_status(Request&) {
  sync::SyncConfig config = sync::load_config();
  json shown = json::object();
  if (!config.empty()) {
    auto members = config.to_json();
    for (const auto& [name, value] : members.items()) {
      if (name != "license_key") shown[name] = json::parse(value.dump());
    }
  }
  json state = json::object();
  for (const auto& [table, id] : sync::load_state()) state[table] = id;
  // Whether a key is stored, so that the page can say so without ever showing it.
  return ok({{"config", shown}, {"state", state}, {"license_key_set", !config.license_key.empty()}});
}

Reply sync_now(Request&) {
  sync::SyncResult result = sync::sync_once();
  return json_reply({{"ok", result.ok}, {"message", result.message}});
}

}  // namespace

void register_sync_routes(Router& router) {
  router.add("POST", "/api/sync/config", save_sync_config);
  router.add("GET", "/api/sync/status", sync_status);
  router.add("POST", "/api/sync/now", sync_now);
}

}  // namespace lojix::web
