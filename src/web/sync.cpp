// The hub sync endpoints of the settings page: save the configuration, show it with the delivery
// state, and run one pass at once.
#include <cctype>

#include <nlohmann/json.hpp>

#include "common/json_input.h"
#include "common/text.h"
#include "sync/config.h"
#include "sync/sync.h"
#include "web/http.h"
#include "web/routes.h"

namespace lojix::web {
namespace {

std::string upper_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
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
// anything else that is not a whole number ends the request (HTTP 500, nothing saved).
int64_t interval_of(const json& body) {
  int64_t seconds = json_id(body, "interval", 0);
  if (seconds == 0) seconds = sync::DEFAULT_INTERVAL;
  return seconds < sync::MIN_INTERVAL ? sync::MIN_INTERVAL : seconds;
}

Reply save_sync_config(Request& request) {
  json body = request.json_body();
  sync::SyncConfig config = sync::load_config();
  config.enabled = truthy(body, "enabled");
  // Every value is read before anything is saved.
  std::string server = trim(json_text(body, "server"));
  std::string key = upper_ascii(trim(json_text(body, "license_key")));
  std::string machine = trim(json_text(body, "machine_id"));
  int64_t interval = interval_of(body);
  config.server = server;
  if (!key.empty()) config.license_key = key;
  config.machine_id = machine;
  config.interval = interval;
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
