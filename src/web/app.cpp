// The application object: the session key and the route table, built once.
#include "web/app.h"

#include <memory>
#include <mutex>
#include <thread>

#include "documents/layout.h"
#include "web/auth.h"
#include "web/pipeline.h"
#include "web/routes.h"
#include "web/session.h"

namespace lojix::web {

namespace {

std::mutex app_mutex;
std::unique_ptr<App> the_app;

}  // namespace

App& app() {
  if (!the_app) load_app();
  return *the_app;
}

SigninThrottle& signin_throttle() { return app().signin_throttle; }

void reset_app_for_tests() {
  std::lock_guard lock(app_mutex);
  the_app.reset();
}

void load_app() {
  std::lock_guard lock(app_mutex);
  if (the_app) return;
  auto fresh = std::make_unique<App>();
  fresh->secret_key = load_secret_key();
  register_all_routes(fresh->router);
  // The fonts of the printed documents load once here, so that the first slip of the day does
  // not wait ~50 ms for fontconfig.
  documents::warm_up_fonts();
  the_app = std::move(fresh);
  // The first failed sign-in should not pay for making the dummy hash.
  std::thread([] { warm_password_checks(); }).detach();
}

}  // namespace lojix::web
