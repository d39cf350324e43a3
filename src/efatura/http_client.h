#pragma once
// The HTTP client of the e-Fatura module (libcurl): one session is one cookie store, redirects
// are followed, TLS certificates are always verified. Only http and https are spoken.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lojix::efatura {

using Fields = std::vector<std::pair<std::string, std::string>>;
using HeaderLines = std::vector<std::string>;  // "Name: value"

struct HttpAnswer {
  long status = 0;
  std::string body;
  std::string final_url;  // the address after redirects
};

// Fields as application/x-www-form-urlencoded text, in their order (space as "+", every byte
// outside A-Z a-z 0-9 "_.-~" as %XX).
std::string form_encode(const Fields& fields);
// The text with every byte sequence that is not valid UTF-8 dropped.
std::string utf8_lossy(std::string_view bytes);
// The first `count` code points of a UTF-8 text.
std::string first_chars(std::string_view text, size_t count);

class HttpSession {
 public:
  // With `cookies` the session keeps the cookies its answers set (a store of its own).
  explicit HttpSession(bool cookies);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Throws std::runtime_error with the transport's message when no answer arrives (refused,
  // time-out, TLS failure, ...). Error statuses are answers, not failures.
  HttpAnswer get(const std::string& url, const HeaderLines& headers, double timeout_seconds);
  HttpAnswer post_form(const std::string& url, const Fields& fields, const HeaderLines& headers,
                       double timeout_seconds);

 private:
  HttpAnswer perform(const std::string& url, const std::string* form_body, const HeaderLines& headers,
                     double timeout_seconds);
  void* handle_ = nullptr;  // CURL*
};

}  // namespace lojix::efatura
