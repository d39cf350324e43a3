#include "http_probe/bridge.h"

#include <strings.h>

#include "web/http.h"
#include "web/pipeline.h"
#include "web/server.h"

namespace lojix::probe {

namespace {

Answer take(httplib::Response& response) {
  Answer answer;
  answer.status = response.status > 0 ? response.status : 200;
  for (auto& [name, value] : response.headers) {
    if (strcasecmp(name.c_str(), "Content-Length") == 0) continue;
    if (strcasecmp(name.c_str(), "Connection") == 0) {
      answer.close = value == "close";
      continue;
    }
    answer.headers.emplace_back(name, value);
  }
  answer.body = std::move(response.body);
  return answer;
}

}  // namespace

Answer run_application(httplib::Request& raw, std::string body) {
  httplib::Response response;
  web::offer_gzip_only(raw);
  if (web::is_body_method(raw.method)) {
    // The body has arrived whole; the reader hands it over in one piece, as cpp-httplib does for a
    // body that fits its buffer. Multipart forms are outside the probe's workload.
    httplib::ContentReader reader(
        [&](httplib::ContentReceiver receive) { return body.empty() || receive(body.data(), body.size()); },
        [](httplib::MultipartContentHeader, httplib::ContentReceiver) { return false; });
    web::handle_with_body(raw, response, reader);
  } else {
    web::RequestState state;
    web::handle_request(raw, response, state);
  }
  return take(response);
}

Answer too_large() {
  httplib::Response response;
  web::apply_reply(web::error_page(413), response);
  Answer answer = take(response);
  answer.close = true;
  return answer;
}

}  // namespace lojix::probe
