// The updater's buttons on the settings page: check for a newer version, download and install it.
#include <string>
#include <string_view>

#include "update/updater.h"
#include "web/http.h"
#include "web/routes.h"

namespace lojix::web {
namespace {

// The first `limit` characters of a failure's text, for the page. Bytes that are not UTF-8 (an
// update server's reason phrase can hold anything) become "?", so the answer stays valid JSON.
std::string first_characters(std::string_view text, size_t limit = 200) {
  std::string out;
  size_t count = 0;
  for (size_t at = 0; at < text.size() && count < limit; ++count) {
    auto byte = static_cast<unsigned char>(text[at]);
    size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
    bool whole = length > 0 && at + length <= text.size();
    for (size_t i = 1; whole && i < length; ++i) whole = (static_cast<unsigned char>(text[at + i]) >> 6) == 0x2;
    if (!whole) {
      out += '?';
      ++at;
      continue;
    }
    out.append(text.substr(at, length));
    at += length;
  }
  return out;
}

Reply failure(const std::exception& error) {
  return json_reply({{"ok", false}, {"error", first_characters(error.what())}}, 500);
}

Reply check(Request&) {
  update::CheckResult result;
  try {
    result = update::check_update();
  } catch (const update::UpdateError& error) {
    return failure(error);
  }
  return ok({{"has_update", result.has_update},
             {"current", result.current},
             {"latest", result.latest ? json(*result.latest) : json(nullptr)},
             {"notes", result.notes}});
}

// A refused download (nothing newer, a check that failed) and a failed start both answer 200 with
// ok false; only a failure of the transfer itself answers 500.
Reply download(Request&) {
  update::Download downloaded;
  try {
    downloaded = update::download_setup();
  } catch (const update::UpdateError& error) {
    return failure(error);
  }
  update::InstallResult started = update::run_installer(downloaded);
  json answer = {{"ok", started.started}, {"message", started.message}, {"size", downloaded.size}};
  if (!started.started) answer["error"] = started.message;
  return json_reply(answer);
}

}  // namespace

void register_update_routes(Router& router) {
  router.add("POST", "/api/update/check", check);
  router.add("POST", "/api/update/download", download);
}

}  // namespace lojix::web
