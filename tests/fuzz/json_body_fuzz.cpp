// libFuzzer target: the JSON body reader and the checks every JSON body passes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "web/body_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto problem = lojix::web::json_body_problem(body);
  nlohmann::json object = lojix::web::read_json_object(body);
  if (!object.is_object()) std::abort();
  // Whatever was read is written back (a held cart is), and never deeper than the limit allows.
  std::string text = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (!problem && lojix::web::json_nesting_depth(text) > lojix::web::MAX_JSON_DEPTH) std::abort();
  return 0;
}
