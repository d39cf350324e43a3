#pragma once
// What a domain operation answers, and on whose behalf it runs. Expected refusals are values
// ({"ok": false, "error": message} with 400/403/404); the HTTP layer sends an Outcome as it is.
//
//   if (qty <= 0) return refusal("数量必须大于 0");
//   ...
//   return success({{"sale_id", id}});
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lojix {

struct Outcome {
  int status = 200;
  nlohmann::json body;
  bool ok() const { return status < 400; }
};

// {"ok": false, "error": message} with a 400/403/404 status.
Outcome refusal(std::string message, int status = 400);
// {"ok": true, ...extra}
Outcome success(nlohmann::json extra = nlohmann::json::object());

// The signed-in user on whose behalf an operation runs (0 and no keys when nobody is signed in).
struct Actor {
  int64_t user_id = 0;
  std::vector<std::string> perms;
  bool can(std::string_view key) const;
};

}  // namespace lojix
