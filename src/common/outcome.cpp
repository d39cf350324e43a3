/*
 * Builds the status and JSON body of an operation's answer and checks an actor's permission keys
 * by exact match.
 */
#include "common/outcome.h"

#include <algorithm>

namespace lojix {

using json = nlohmann::json;

Outcome refusal(std::string message, int status) {
  return {status, json{{"ok", false}, {"error", std::move(message)}}};
}

Outcome success(json extra) {
  json body = {{"ok", true}};
  // Members of extra are assigned last, so one named "ok" replaces the true.
  for (auto& [key, value] : extra.items()) body[key] = value;
  return {200, std::move(body)};
}

bool Actor::can(std::string_view key) const {
  return std::find(perms.begin(), perms.end(), key) != perms.end();
}

}  // namespace lojix
