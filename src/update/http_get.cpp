/*
 * Runs one blocking libcurl GET per call and returns the whole answer in memory. http_get keeps a
 * Transfer on its stack and hands its address to both callbacks; while curl_easy_perform runs,
 * on_header fills in the reason and the announced length, and on_body appends the body up to the
 * limit. The status is read from the handle once the transfer has ended.
 */
#include "update/http_get.h"

#include <cctype>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include <curl/curl.h>

#include "common/text.h"
#include "update/updater.h"

namespace lojix::update {
namespace {

struct Transfer {
  HttpAnswer answer;
  int64_t max_bytes = 0;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  // A body of exactly max_bytes still passes. With a limit of 100 and 90 bytes held, a chunk of 16
  // would make 106, so the whole chunk is dropped and the body stays at 90.
  if (static_cast<int64_t>(transfer->answer.body.size() + bytes) > transfer->max_bytes) {
    transfer->answer.too_long = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  transfer->answer.body.append(data, bytes);
  return bytes;
}

// Every header line; a redirect starts a new status line, so each one resets what was read.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    transfer->answer.reason.clear();
    transfer->answer.content_length.reset();
    size_t code = line.find(' ');
    // In "HTTP/1.1 404 Not Found" the spaces at 8 and 12 leave "Not Found" from 13 on; without a
    // second space the reason stays empty.
    size_t reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
    if (reason != std::string_view::npos) transfer->answer.reason = trim(line.substr(reason + 1));
  } else if (line.size() > 15) {
    std::string name(line.substr(0, 15));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-length:") {
      std::string value = trim(line.substr(15));
      // At most 18 digits get through, so std::stoll cannot overflow; any other value leaves the
      // length unset.
      if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos && value.size() < 19)
        transfer->answer.content_length = std::stoll(value);
    }
  }
  return size * count;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

HttpAnswer http_get(const std::string& url, long timeout_seconds, int64_t max_bytes) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  Transfer transfer;
  transfer.max_bytes = max_bytes;
  char error[CURL_ERROR_SIZE] = {0};
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_USERAGENT, std::string(USER_AGENT).c_str());
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, timeout_seconds);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
  CURLcode code = curl_easy_perform(handle);
  // When on_body stops an overlong body, curl reports an error too, but the caller is to get that
  // as an answer, not as an exception.
  if (code != CURLE_OK && !transfer.answer.too_long)
    throw std::runtime_error(*error ? error : curl_easy_strerror(code));
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &transfer.answer.status);
  return std::move(transfer.answer);
}

}  // namespace lojix::update
