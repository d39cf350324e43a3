// The request database handle: each worker thread's own connection, lent to one request at a
// time, and the signed-in user of a request.
#include <cstdio>
#include <filesystem>
#include <optional>

#include "store/db.h"
#include "web/auth.h"
#include "common/time.h"
#include "web/pipeline.h"

namespace lojix::web {

// ---- helpers ------------------------------------------------------------------------------

namespace {

struct ThreadConnection {
  std::filesystem::path file;
  std::optional<store::Db> db;
};
thread_local ThreadConnection thread_connection;

}  // namespace

store::Db& request_connection() {
  auto file = store::database_path();
  auto& slot = thread_connection;
  if (!slot.db || slot.file != file) {
    slot.db.reset();
    slot.db.emplace(store::Db::open(file));
    slot.file = file;
  }
  return *slot.db;
}

void release_request_connection(bool discard) {
  auto& slot = thread_connection;
  if (!slot.db) return;
  try {
    if (slot.db->in_transaction()) slot.db->rollback();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "[server] rolling back a request's work failed: %s\n", error.what());
    discard = true;
  }
  if (discard) slot.db.reset();
}

const std::optional<SignedInUser>& current_user(Request& request, RequestState& state) {
  if (!state.user_loaded) {
    state.user_loaded = true;
    if (auto id = state.session.user_id()) {
      state.user = load_active_user(request.db(), *id, state.session.get_text("sid"), clock_now());
      // A session that no longer signs anybody in (signed out elsewhere, revoked, expired) is
      // dropped, and with it the cookie.
      if (!state.user)
        for (const char* key : {"user_id", "username", "role", "sid"}) state.session.erase(key);
    }
  }
  return state.user;
}


}  // namespace lojix::web
