#pragma once
// What both foreign servers do with a parsed request: the same road into the pipeline as the
// cpp-httplib server's handlers (a body is read by handle_with_body, a request without a body goes
// straight to handle_request), and the answer taken back out of the httplib::Response.
#include <httplib.h>

#include <string>
#include <utility>
#include <vector>

namespace lojix::probe {

struct Answer {
  int status = 500;
  std::vector<std::pair<std::string, std::string>> headers;  // without Content-Length
  std::string body;
  bool close = false;  // the pipeline asked for "Connection: close"
};

// `raw` holds method, path (decoded), headers, query parameters and remote address; `body` the
// whole request body as received.
Answer run_application(httplib::Request& raw, std::string body);

// The answer to a body above the size limit (the server stopped reading it).
Answer too_large();

}  // namespace lojix::probe
