#pragma once
// Between the cpp-httplib server and the pipeline (only the server's own files include this: it
// brings httplib.h).
#include <httplib.h>

#include <string>

#include "web/pipeline.h"

namespace lojix::web {

// POST, PUT, PATCH and DELETE: the methods whose body the application reads.
bool is_body_method(const std::string& method);
// Reads the body within the size limit (413 beyond it), then hands the request to the pipeline.
void handle_with_body(const httplib::Request& raw, httplib::Response& response, const httplib::ContentReader& reader);

}  // namespace lojix::web
