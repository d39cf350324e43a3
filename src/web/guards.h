#pragma once
// The guard of every route, as data. Router::add() looks each route up here by its pattern and
// refuses a pattern the table does not list, so no route can be registered unguarded by mistake.
//
// Path parameters are written <name>. Every parameter is a whole number (digits only; anything
// else answers 404) except those listed in TEXT_PARAMS; a final <filename> takes the rest of the
// path, slashes included.
#include <optional>
#include <string_view>

namespace lojix::web {

enum class GuardKind {
  none,        // open (the installation check still applies, except where noted)
  signed_in,   // login_required
  permission,  // perm_required(key)
};

struct RouteGuard {
  std::string_view pattern;
  GuardKind kind;
  std::string_view perm;  // the key for GuardKind::permission, else ""
};

extern const RouteGuard ROUTE_GUARDS[];
extern const size_t ROUTE_GUARD_COUNT;

// Routes that the installation check lets through (besides the static files).
inline constexpr std::string_view INSTALL_EXEMPT[] = {"/setup", "/terminal-info"};

// Path parameters that are text rather than whole numbers.
struct TextParam {
  std::string_view name;
  bool takes_rest;  // matches the remainder of the path, slashes included
};
inline constexpr TextParam TEXT_PARAMS[] = {
    {"code", false}, {"key", false}, {"folder", false}, {"filename", true}};

// The entry of a pattern, or nullptr.
const RouteGuard* find_route_guard(std::string_view pattern);

}  // namespace lojix::web
