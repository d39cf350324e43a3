#pragma once
// The updater's HTTP GET (libcurl): the User-Agent of the updater, a time-out for the whole
// transfer, and a bound on the body so that a server cannot fill the disk or the memory.
#include <cstdint>
#include <optional>
#include <string>

namespace lojix::update {

struct HttpAnswer {
  long status = 0;
  std::string reason;                       // the status line's reason phrase ("Not Found")
  std::optional<int64_t> content_length;    // the Content-Length header, when sent
  std::string body;
  bool too_long = false;                    // the body went past max_bytes and was cut off there
};

// Any HTTP status is an answer, and so is a body longer than `max_bytes` (too_long, the transfer
// stopped there); a transfer that fails (no connection, time-out, a body cut short) throws
// std::runtime_error with curl's description.
HttpAnswer http_get(const std::string& url, long timeout_seconds, int64_t max_bytes);

}  // namespace lojix::update
