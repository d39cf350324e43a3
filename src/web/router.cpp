// The route table: patterns with <name> parameters, matched by literal path first.
#include <string>
#include <string_view>
#include <vector>

#include "web/pipeline.h"

namespace lojix::web {

// ---- route table --------------------------------------------------------------------------

namespace {

// Writes takes_rest only when the name is listed, so the caller must set it beforehand, as
// add_unlisted does with false. A parameter whose name is not listed becomes a number parameter
// there.
bool is_text_param(std::string_view name, bool* takes_rest) {
  for (const auto& entry : TEXT_PARAMS)
    if (entry.name == name) {
      *takes_rest = entry.takes_rest;
      return true;
    }
  return false;
}

}  // namespace

// The parts are views into the caller's path, which must outlive them. Empty parts are kept: "/"
// gives one empty part and "/a/" gives "a" and "", so a trailing slash makes a different path. A
// path without a leading slash gives no parts.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.empty() || path.front() != '/') return parts;
  path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

namespace {

// Eighteen digits is the longest length at which every value fits a signed 64-bit integer. Signs
// and spaces are refused, leading zeros pass.
bool whole_number(std::string_view text) {
  if (text.empty() || text.size() > 18) return false;
  for (char ch : text)
    if (ch < '0' || ch > '9') return false;
  return true;
}

// Matches a path against a route's segments; fills the parameters.
bool match_segments(const Route& route, const std::vector<std::string_view>& parts, std::string_view path,
                    std::map<std::string, std::string>& params) {
  const auto& segments = route.segments;
  size_t i = 0;
  for (; i < segments.size(); ++i) {
    const auto& segment = segments[i];
    if (segment.kind == RouteSegment::Kind::rest) {
      if (i >= parts.size()) return false;
      // The remainder of the path from this part on, slashes included; it must not be empty.
      size_t offset = static_cast<size_t>(parts[i].data() - path.data());
      // The offset works only because parts were split from this same path. For "/docs/a/b" with
      // the rest at part 1, the offset is 6 and the rest is "a/b". Segments after a rest segment
      // are never looked at.
      std::string_view rest = path.substr(offset);
      if (rest.empty()) return false;
      params[segment.text] = std::string(rest);
      return true;
    }
    if (i >= parts.size()) return false;
    std::string_view part = parts[i];
    switch (segment.kind) {
      case RouteSegment::Kind::literal:
        if (part != segment.text) return false;
        break;
      case RouteSegment::Kind::number:
        if (!whole_number(part)) return false;
        // Parameters are stored before the whole path is known to match, so a failed match can
        // leave some behind; match() therefore passes a fresh map for each route.
        params[segment.text] = std::string(part);
        break;
      case RouteSegment::Kind::text:
        if (part.empty()) return false;
        params[segment.text] = std::string(part);
        break;
      case RouteSegment::Kind::rest:
        break;
    }
  }
  // Parts left over after the last segment mean the path is longer than the route.
  return i == parts.size();
}

}  // namespace

// A pattern without a guard entry stops registration with an exception, so a route added here
// always carries a guard.
void AppRouter::add(std::string_view method, std::string_view pattern, Handler handler) {
  const RouteGuard* guard = find_route_guard(pattern);
  if (!guard) throw std::logic_error("route " + std::string(pattern) + " has no entry in the guard table");
  add_unlisted(method, pattern, guard, std::move(handler));
}

void AppRouter::add_unlisted(std::string_view method, std::string_view pattern, const RouteGuard* guard,
                             Handler handler) {
  for (const auto& route : routes_)
    if (route->method == method && route->pattern == pattern)
      throw std::logic_error("route " + std::string(method) + " " + std::string(pattern) + " registered twice");
  auto route = std::make_unique<Route>();
  route->method = std::string(method);
  route->pattern = std::string(pattern);
  route->guard = guard;
  route->handler = std::move(handler);
  bool parametric = false;
  for (auto part : split_path(pattern)) {
    // The size test keeps "<>" a literal, since it holds no name.
    if (part.size() > 2 && part.front() == '<' && part.back() == '>') {
      std::string name(part.substr(1, part.size() - 2));
      bool takes_rest = false;
      RouteSegment::Kind kind = RouteSegment::Kind::number;
      if (is_text_param(name, &takes_rest)) kind = takes_rest ? RouteSegment::Kind::rest : RouteSegment::Kind::text;
      route->segments.push_back({kind, name});
      parametric = true;
    } else {
      route->segments.push_back({RouteSegment::Kind::literal, std::string(part)});
    }
  }
  // The raw pointer is taken before the move. The Route stays at its heap address while routes_
  // owns it, so both lookup tables can keep pointing to it.
  const Route* stored = route.get();
  routes_.push_back(std::move(route));
  if (parametric) parametric_.push_back(stored);
  else literal_[stored->pattern].push_back(stored);
}

AppRouter::Match AppRouter::match(std::string_view method, std::string_view path) const {
  Match result;
  // HEAD is answered by the GET route, without the body.
  std::string_view wanted = method == "HEAD" ? std::string_view("GET") : method;
  // Records the method of each route that fits the path, even when it isn't the wanted one, so a
  // known path with a wrong method can be told from an unknown path. The first fitting route wins.
  auto consider = [&](const Route* route, std::map<std::string, std::string>& params) {
    result.path_known = true;
    result.methods.push_back(route->method);
    if (!result.route && route->method == wanted) {
      result.route = route;
      result.params = params;
    }
  };
  if (auto it = literal_.find(std::string(path)); it != literal_.end()) {
    std::map<std::string, std::string> none;
    for (const auto* route : it->second) consider(route, none);
  }
  // A literal path registered only for other methods still falls through to the parametric routes,
  // which are tried in registration order.
  if (!result.route) {
    auto parts = split_path(path);
    for (const auto* route : parametric_) {
      std::map<std::string, std::string> params;
      if (match_segments(*route, parts, path, params)) consider(route, params);
    }
  }
  return result;
}

// Compares pattern text, not a concrete path, so parameters must be spelled as registered.
bool AppRouter::has_get(std::string_view pattern) const {
  for (const auto& route : routes_)
    if (route->method == "GET" && route->pattern == pattern) return true;
  return false;
}


}  // namespace lojix::web
