// Reading a request's body: url-encoded and multipart forms, raw JSON, and the one size limit.
#include <httplib.h>

#include <map>
#include <string>
#include <vector>

#include "web/server.h"

namespace lojix::web {

namespace {

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

std::string url_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == '+') out += ' ';
    else if (ch == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else out += ch;
  }
  return out;
}

void parse_urlencoded(std::string_view body, std::multimap<std::string, std::string>& form) {
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t end = body.find('&', pos);
    if (end == std::string_view::npos) end = body.size();
    std::string_view pair = body.substr(pos, end - pos);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string name = url_decode(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1));
      form.emplace(std::move(name), std::move(value));
    }
    pos = end + 1;
  }
}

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
    apply_reply(error_page(400), response);
    response.set_header("Connection", "close");
    return;
  }
  handle_request(raw, response, state);
}


}  // namespace lojix::web
