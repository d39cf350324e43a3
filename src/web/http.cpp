// Request accessors, reply helpers and number parsing of the handler contract.
#include <httplib.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "common/json_input.h"
#include "common/number_input.h"
#include "common/outcome.h"
#include "common/text.h"
#include "store/db.h"
#include "web/body_reader.h"
#include "web/pipeline.h"

namespace lojix::web {

// ---- Request ------------------------------------------------------------------------------

Request::Request(const httplib::Request& raw, RequestState& state) : raw(raw), state_(state) {}

const std::string& Request::method() const { return raw.method; }
const std::string& Request::path() const { return raw.path; }

// A name the pattern does not have gives an empty string rather than an error, and param_int()
// passes that empty text on to parse_whole().
std::string Request::param(const std::string& name) const {
  auto it = state_.params.find(name);
  return it == state_.params.end() ? std::string() : it->second;
}

int64_t Request::param_int(const std::string& name) const { return parse_whole(param(name)); }

store::Db& Request::db() {
  // Taken on first use: a request that never touches the database (a static file, an open route
  // of a session that already knows the shop is installed) costs nothing.
  if (!state_.db) state_.db = &request_connection();
  return *state_.db;
}

Session& Request::session() { return state_.session; }

// 0 stands for "nobody signed in".
int64_t Request::user_id() const { return state_.session.user_id().value_or(0); }

const std::vector<std::string>& Request::perms() {
  // The empty list is static because a reference to it is returned; a local one would be gone
  // before the caller could read it.
  static const std::vector<std::string> none;
  const auto& user = current_user(*this, state_);
  return user ? user->perms : none;
}

// Keys are compared exactly, and without a current user the list is empty, so the answer is false.
// No role is treated specially here: whatever a role grants must already be in perms().
bool Request::has_perm(std::string_view key) {
  for (const auto& perm : perms())
    if (perm == key) return true;
  return false;
}

Actor Request::actor() { return {user_id(), perms()}; }

std::string Request::lang() {
  // The first answer is kept for the rest of the request, so a session language set after this
  // call is not seen by later calls.
  if (state_.lang) return *state_.lang;
  std::string lang = state_.session.get_text("lang");
  // The shop's language is looked up only for a session with a user; other visitors without a
  // chosen language get "zh" without a query. A NULL setting also ends as "zh".
  if (lang.empty() && state_.session.has("user_id")) {
    constexpr std::string_view SQL_SHOP_LANG = "SELECT lang FROM settings WHERE id = 1";
    auto value = db().scalar(SQL_SHOP_LANG);
    lang = value.is_null() ? std::string() : value.as_text();
  }
  if (lang.empty()) lang = "zh";
  state_.lang = lang;
  return lang;
}

json Request::json_body() const {
  // Only a body sent as JSON is read as JSON: a plain HTML form of another site can post any
  // text as text/plain, but not as application/json without the browser asking this server first.
  if (!is_json_content_type(raw.get_header_value("Content-Type"))) return json::object();
  return read_json_object(state_.body);
}

// A field that was sent empty still counts as present, which form() alone cannot tell from an
// absent one.
bool Request::has_form(const std::string& name) const { return state_.form.count(name) > 0; }

// The fallback replaces an absent field only; one sent empty comes back as "". Use form_list() for
// a field that may be repeated.
std::string Request::form(const std::string& name, const std::string& fallback) const {
  auto it = state_.form.find(name);
  return it == state_.form.end() ? fallback : it->second;
}

std::vector<std::string> Request::form_list(const std::string& name) const {
  std::vector<std::string> values;
  auto [begin, end] = state_.form.equal_range(name);
  for (auto it = begin; it != end; ++it) values.push_back(it->second);
  return values;
}

// Absent, empty and blank fields take the fallback. Other text yields whatever read_money() makes
// of it, so the caller must check the optional before using the number.
std::optional<double> Request::form_money(const std::string& name, double fallback) const {
  std::string text = trim(form(name));
  if (text.empty()) return fallback;
  return read_money(text);
}

std::optional<double> Request::form_quantity(const std::string& name, double fallback) const {
  std::string text = trim(form(name));
  if (text.empty()) return fallback;
  return read_quantity(text);
}

// The text is not trimmed first, unlike in form_money(): a field holding only spaces goes to
// parse_whole() and does not take the fallback.
int64_t Request::form_int(const std::string& name, int64_t fallback) const {
  std::string text = form(name);
  if (text.empty()) return fallback;
  return parse_whole(text);
}

std::optional<UploadedFile> Request::file(const std::string& name) const {
  auto it = state_.files.find(name);
  if (it == state_.files.end()) return std::nullopt;
  return it->second;
}

// As with form(), the fallback is for an absent name: "?format=" gives "", not the fallback.
std::string Request::query(const std::string& name, const std::string& fallback) const {
  return raw.has_param(name) ? raw.get_param_value(name) : fallback;
}

bool Request::has_query(const std::string& name) const { return raw.has_param(name); }

std::string Request::header(const std::string& name) const { return raw.get_header_value(name); }
const std::string& Request::client_address() const { return raw.remote_addr; }

// ---- replies ------------------------------------------------------------------------------

Reply json_reply(const json& value, int status) {
  Reply reply;
  reply.status = status;
  reply.content_type = "application/json";
  // Compact output with UTF-8 text left unescaped. The replace handler puts U+FFFD in place of
  // invalid UTF-8 bytes, where the default handler would throw and the reply would be lost.
  reply.body = value.dump(-1, ' ', false, json::error_handler_t::replace);
  return reply;
}

// ok() and fail() build an Outcome and come through here, so their replies are serialised by
// json_reply() as well.
Reply reply(const Outcome& outcome) { return json_reply(outcome.body, outcome.status); }

Reply ok(json extra) { return reply(success(std::move(extra))); }

Reply fail(const std::string& message, int status) { return reply(refusal(message, status)); }

namespace {

struct StatusText {
  int status;
  const char* title;
  const char* text;
};
constexpr StatusText STATUS_TEXTS[] = {
    {400, "Bad Request", "The browser (or proxy) sent a request that this server could not understand."},
    {403, "Forbidden", "You don't have the permission to access the requested resource."},
    {404, "Not Found", "The requested URL was not found on the server."},
    {405, "Method Not Allowed", "The method is not allowed for the requested URL."},
    {413, "Request Entity Too Large", "The data value transmitted exceeds the capacity limit."},
    {500, "Internal Server Error", "The server encountered an internal error and was unable to complete your request."},
};

}  // namespace

Reply redirect(const std::string& location) {
  Reply reply;
  reply.status = 302;
  reply.headers.emplace_back("Location", location);
  // The body serves clients that do not follow the Location header. The address is escaped because
  // it stands in both an attribute and the text.
  reply.body = "<!doctype html>\n<html lang=en>\n<title>Redirecting...</title>\n<h1>Redirecting...</h1>\n"
               "<p>You should be redirected automatically to the target URL: <a href=\"" +
               escape_html(location) + "\">" + escape_html(location) + "</a>. If not, click the link.\n";
  return reply;
}

Reply error_page(int status) {
  // These defaults serve a status that STATUS_TEXTS does not list: 418 gives the title "418 Error"
  // and an empty paragraph.
  const char* title = "Error";
  const char* text = "";
  for (const auto& entry : STATUS_TEXTS)
    if (entry.status == status) title = entry.title, text = entry.text;
  Reply reply;
  reply.status = status;
  reply.body = "<!doctype html>\n<html lang=en>\n<title>" + std::to_string(status) + " " + title +
               "</title>\n<h1>" + title + "</h1>\n<p>" + text + "</p>\n";
  return reply;
}

Reply file_reply(std::string bytes, std::string content_type, const std::string& download_name,
                 bool as_attachment) {
  Reply reply;
  reply.content_type = std::move(content_type);
  reply.body = std::move(bytes);
  // An empty name leaves the Content-Disposition header out altogether.
  if (!download_name.empty()) {
    // RFC 6266: an ASCII fallback plus the UTF-8 name, percent-encoded.
    std::string ascii, encoded;
    // Bytes are read as unsigned so that those above 0x7F stay positive for isalnum() and print as
    // two hex digits. A name "é.pdf" (bytes C3 A9 for the first letter) becomes "__.pdf" in the
    // fallback and "%C3%A9.pdf" in the encoded form.
    for (unsigned char ch : download_name) {
      ascii += (ch >= 0x20 && ch < 0x7F && ch != '"' && ch != '\\') ? static_cast<char>(ch) : '_';
      if (std::isalnum(ch) || ch == '.' || ch == '-' || ch == '_') encoded += static_cast<char>(ch);
      else {
        // Room for the percent sign, two hex digits and the terminating null.
        char buffer[4];
        std::snprintf(buffer, sizeof buffer, "%%%02X", ch);
        encoded += buffer;
      }
    }
    reply.headers.emplace_back("Content-Disposition", std::string(as_attachment ? "attachment" : "inline") +
                                                          "; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded);
  }
  return reply;
}

}  // namespace lojix::web
