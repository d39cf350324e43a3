/*
 * Runs blocking HTTP requests over one libcurl easy handle per session and supplies the text
 * helpers used around them. The constructor sets the options that hold for the whole session; get
 * and post_form both end in perform, which sets the options of one request and returns status,
 * body and final address. Connections and, where enabled, cookies live in the handle, so
 * consecutive calls build on each other and calls on one session must not overlap. A transfer that
 * fails is thrown, while an HTTP error status is returned like any other answer.
 */
#include "efatura/http_client.h"

#include <cmath>
#include <mutex>
#include <stdexcept>

#include <curl/curl.h>

namespace lojix::efatura {
namespace {

// If the lambda throws, call_once leaves the flag unset, so the next session tries the
// initialisation again.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl cannot be initialised");
  });
}

// libcurl calls this once per received chunk; returning anything but the byte count it handed over
// would abort the transfer.
size_t append_body(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

CURL* as_curl(void* handle) { return static_cast<CURL*>(handle); }

}  // namespace

// Example: the field {"a b", "ç"} becomes "a+b=%C3%A7". Bytes are taken as unsigned so that c >> 4
// stays within 0 to 15 as an index into HEX.
std::string form_encode(const Fields& fields) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  auto encode = [&](std::string_view text) {
    for (unsigned char c : text) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
          c == '-' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(HEX[c >> 4]);
        out.push_back(HEX[c & 0xF]);
      }
    }
  };
  for (const auto& [name, value] : fields) {
    // Testing the output works even when the first name is empty, since each field writes at least
    // its "=".
    if (!out.empty()) out.push_back('&');
    encode(name);
    out.push_back('=');
    encode(value);
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    // The lead byte announces the length: 0xC3 gives 2. A stray continuation byte, or anything
    // from 0xF8 up, gives 0 and is invalid.
    size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool valid = length > 0 && i + length <= bytes.size();
    for (size_t k = 1; valid && k < length; ++k) valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (valid && length > 1) {
      // Overlong forms, surrogates and code points above U+10FFFF are not UTF-8 either.
      uint32_t code = c & (0x7F >> length);
      for (size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
      // Smallest code point allowed for each length, indexed by length. C3 A7 decodes to 0xE7 and
      // passes; C0 80 decodes to 0, below 0x80, and is dropped.
      static constexpr uint32_t MIN[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = code >= MIN[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    }
    if (valid) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      // Only one byte is skipped, so valid text right after a broken lead survives: C3 41 loses C3
      // and keeps "A".
      ++i;
    }
  }
  return out;
}

std::string first_chars(std::string_view text, size_t count) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes are not counted, so the cut falls just before a code point and never
    // inside one: two characters of "aço" are the three bytes of "aç".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == count) return std::string(text.substr(0, i));
      ++seen;
    }
  }
  return std::string(text);
}

HttpSession::HttpSession(bool cookies) {
  global_init();
  handle_ = curl_easy_init();
  if (!handle_) throw std::runtime_error("libcurl cannot create a session");
  CURL* curl = as_curl(handle_);
  if (cookies) curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");  // an empty store of this session only
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 20L);
  // Keeps libcurl from using signals for time-outs, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");  // brotli costs far more time than it saves
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
}

HttpSession::~HttpSession() {
  if (handle_) curl_easy_cleanup(as_curl(handle_));
}

HttpAnswer HttpSession::get(const std::string& url, const HeaderLines& headers, double timeout_seconds) {
  return perform(url, nullptr, headers, timeout_seconds);
}

HttpAnswer HttpSession::post_form(const std::string& url, const Fields& fields, const HeaderLines& headers,
                                  double timeout_seconds) {
  std::string body = form_encode(fields);
  return perform(url, &body, headers, timeout_seconds);
}

HttpAnswer HttpSession::perform(const std::string& url, const std::string* form_body, const HeaderLines& headers,
                                double timeout_seconds) {
  CURL* curl = as_curl(handle_);
  HttpAnswer answer;
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_slist* header_list = nullptr;
  for (const auto& line : headers) {
    // On failure the append returns null and leaves the old list intact, so the result is held
    // apart until checked; otherwise the old list could not be freed.
    curl_slist* grown = curl_slist_append(header_list, line.c_str());
    if (!grown) {
      curl_slist_free_all(header_list);
      throw std::runtime_error("out of memory");
    }
    header_list = grown;
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  // Points into this call's local answer, so it has to be set again for every request.
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  // Limits the whole transfer, redirects included. 20 becomes 20000 ms; a value that rounds to 0
  // means no limit to libcurl.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::lround(timeout_seconds * 1000)));
  if (form_body) {
    // The size must come before COPYPOSTFIELDS, which copies that many bytes at once.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(form_body->size()));
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, form_body->c_str());
  } else {
    // Switches the handle back to GET after an earlier POST on the same session.
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  CURLcode code = curl_easy_perform(curl);
  // The handle outlives this call, so it must let go of the header list and the stack buffer
  // before they disappear.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(header_list);
  if (code != CURLE_OK) {
    std::string message = curl_easy_strerror(code);
    if (error_text[0]) message += ": " + std::string(error_text);
    throw std::runtime_error(message);
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  answer.final_url = effective ? effective : url;
  return answer;
}

}  // namespace lojix::efatura
