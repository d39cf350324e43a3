#pragma once
// The contract between the request pipeline and the route handlers of every subsystem.
//
// A subsystem file registers its handlers in its register_*_routes function (routes.h):
//
//   void register_pos_routes(Router& router) {
//     router.add("POST", "/api/pos/checkout", [](Request& request) {
//       json body = request.json_body();
//       ...
//       return ok({{"sale_id", id}, {"receipt_no", number}});
//     });
//   }
//
// The guard of each route is not given here: it comes from the guard table (guards.h),
// and add() refuses a route that the table does not know.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/outcome.h"

namespace httplib {
struct Request;
}
namespace lojix::store {
class Db;
}


namespace lojix::web {

using json = nlohmann::json;

// The signed cookie session: a JSON object holding only the keys of the permission tables.
class Session {
 public:
  json data = json::object();
  bool permanent = false;
  bool modified = false;
  // Unix time after which the signed cookie is void (0: a browser-session cookie).
  int64_t expires = 0;

  bool has(const std::string& key) const { return data.contains(key); }
  // The stored value, or `fallback` when absent.
  json get(const std::string& key, json fallback = nullptr) const;
  std::string get_text(const std::string& key) const;  // "" when absent or not text
  void set(const std::string& key, json value);
  void erase(const std::string& key);
  void clear();
  // user_id when signed in.
  std::optional<int64_t> user_id() const;
};

struct UploadedFile {
  std::string filename;
  std::string content_type;
  std::string content;
};

class RequestState;  // the pipeline's per-request data

class Request {
 public:
  Request(const httplib::Request& raw, RequestState& state);

  const httplib::Request& raw;
  const std::string& method() const;
  const std::string& path() const;

  // Path parameters by name; whole-number parameters are already checked by the router.
  std::string param(const std::string& name) const;
  int64_t param_int(const std::string& name) const;

  // The request database handle, opened by the pipeline; handlers commit their own work.
  store::Db& db();
  Session& session();
  // The acting user (0 when nobody is signed in).
  int64_t user_id() const;
  // get_user_perms for this request (read from the database once per request).
  const std::vector<std::string>& perms();
  bool has_perm(std::string_view key);
  // The acting user with their permission keys, for domain operations.
  Actor actor();
  // current_lang: session lang, else the shop's lang when signed in, else "zh".
  std::string lang();

  // The body as JSON; a missing or invalid body, or one that is not an object, is {}.
  json json_body() const;
  // Form fields (url-encoded or multipart) and query parameters; "" / fallback when absent.
  bool has_form(const std::string& name) const;
  std::string form(const std::string& name, const std::string& fallback = "") const;
  std::vector<std::string> form_list(const std::string& name) const;
  // Numbers a person types, read by the kind of field as the pages read them (common/number_input.h):
  // money "1,000" is one thousand and "12,5" twelve and a half; quantities, weights and rates take
  // a decimal comma ("0,735"). Absent or blank gives the fallback; nullopt when the text is not such
  // a number, for the handler to answer the form again.
  std::optional<double> form_money(const std::string& name, double fallback = 0) const;
  std::optional<double> form_quantity(const std::string& name, double fallback = 0) const;
  // Whole-number fields the page fills itself (ids, flags): absent or empty gives the fallback;
  // text that does not parse throws (HTTP 500).
  int64_t form_int(const std::string& name, int64_t fallback = 0) const;
  std::optional<UploadedFile> file(const std::string& name) const;
  std::string query(const std::string& name, const std::string& fallback = "") const;
  bool has_query(const std::string& name) const;
  std::string header(const std::string& name) const;
  // The address of the connection's peer, as the socket reports it ("192.168.1.20").
  const std::string& client_address() const;

 private:
  RequestState& state_;
};

// The message of a form whose number field holds no number: "<label>: 请输入有效的数字".
std::string invalid_number(std::string_view label);

struct Reply {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// JSON answers.
Reply json_reply(const json& value, int status = 200);
// A domain operation's outcome, sent as it is.
Reply reply(const Outcome& outcome);
// {"ok": true, ...extra}
Reply ok(json extra = json::object());
// {"ok": false, "error": message} with the status (400 unless said otherwise).
Reply fail(const std::string& message, int status = 400);
// 302 to the location.
Reply redirect(const std::string& location);
// The framework's plain error page for a status (403, 404, ...), untranslated.
Reply error_page(int status);
// A file answer; with a download name it is sent as an attachment, otherwise inline.
Reply file_reply(std::string bytes, std::string content_type, const std::string& download_name = "",
                 bool as_attachment = false);
// A page: renders resources/templates/<name> with `values` plus the injected values, then translates
// it into the request's language. `values` must be a JSON object.
Reply page(Request& request, std::string_view template_name, json values = json::object());

using Handler = std::function<Reply(Request&)>;

class Router {
 public:
  virtual ~Router() = default;
  // Patterns use <name> for path parameters, as the permission table writes them:
  // "/receipt/<sale_id>". Registering a route the guard table does not list throws.
  virtual void add(std::string_view method, std::string_view pattern, Handler handler) = 0;
};

}  // namespace lojix::web
