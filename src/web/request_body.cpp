// Reading a request's body: url-encoded and multipart forms, raw JSON, and the one size limit.
#include <httplib.h>

#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "web/body_reader.h"
#include "web/connection_guard.h"
#include "web/server.h"

namespace lojix::web {

namespace {

// How much of an oversized body is read and thrown away so that the 413 reaches the client on a
// clean connection; beyond this the connection is simply dropped.
constexpr size_t DRAIN_LIMIT = 16 * 1024 * 1024;

}  // namespace

bool is_body_method(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

void handle_with_body(const httplib::Request& raw, httplib::Response& response,
                      const httplib::ContentReader& reader) {
  RequestState state;
  size_t total = 0;
  bool too_large = false;
  auto count = [&](size_t n) {
    total += n;
    if (total > MAX_BODY_BYTES) too_large = true;
    return total <= MAX_BODY_BYTES + DRAIN_LIMIT;
  };
  bool read;
  if (raw.is_multipart_form_data()) {
    struct Part {
      httplib::MultipartFormData header;
      std::string content;
    };
    std::vector<Part> parts;
    read = reader(
        [&](const httplib::MultipartFormData& header) {
          parts.push_back({header, {}});
          return true;
        },
        [&](const char* data, size_t length) {
          if (!count(length)) return false;
          if (!too_large && !parts.empty()) parts.back().content.append(data, length);
          return true;
        });
    if (read && !too_large) {
      for (auto& part : parts) {
        if (!part.header.filename.empty() || !part.header.content_type.empty())
          state.files.emplace(part.header.name, UploadedFile{part.header.filename, part.header.content_type,
                                                             std::move(part.content)});
        else
          state.form.emplace(part.header.name, std::move(part.content));
      }
    }
  } else {
    read = reader([&](const char* data, size_t length) {
      if (!count(length)) return false;
      if (!too_large) state.body.append(data, length);
      return true;
    });
    if (read && !too_large && raw.get_header_value("Content-Type").find("application/x-www-form-urlencoded") == 0)
      parse_urlencoded(state.body, state.form);
  }
  if (too_large || response.status == 413) {
    apply_reply(error_page(413), response);
    response.set_header("Connection", "close");
    return;
  }
  if (!read) {
    // A body that did not arrive in time is a 408; one cut short or malformed a 400.
    apply_reply(error_page(body_deadline_passed() ? 408 : 400), response);
    response.set_header("Connection", "close");
    return;
  }
  // Bodies that no handler may see: text that is not UTF-8 (it would be stored as it is and break
  // every document and sign-in that prints it later) and JSON nested deep enough to exhaust the
  // stack of whatever walks it.
  std::string type = raw.get_header_value("Content-Type");
  bool json_body = is_json_content_type(type);
  std::optional<std::string_view> problem;
  if (json_body) problem = json_body_problem(state.body);
  else problem = form_problem(state.form);
  if (!problem)
    for (const auto& [name, file] : state.files)
      if (!is_valid_utf8(name) || !is_valid_utf8(file.filename)) problem = BODY_NOT_UTF8;
  if (problem) {
    bool wants_json = json_body || raw.path.rfind("/api/", 0) == 0 ||
                      raw.get_header_value("Accept").find("application/json") != std::string::npos;
    apply_reply(wants_json ? fail(std::string(*problem)) : error_page(400), response);
    return;
  }
  handle_request(raw, response, state);
}


}  // namespace lojix::web
