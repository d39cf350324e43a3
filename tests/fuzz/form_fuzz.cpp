// libFuzzer target: the url-encoded form reader, its UTF-8 check and the U+FFFD repair.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "common/text.h"
#include "web/body_reader.h"

// Feeds arbitrary bytes through the form reader and aborts when its validity check and repair
// disagree; an empty form must not be refused.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::multimap<std::string, std::string> form;
  lojix::web::parse_urlencoded(body, form);
  bool refused = lojix::web::form_problem(form).has_value();
  bool all_valid = true;
  for (const auto& [name, value] : form) {
    all_valid = all_valid && lojix::is_valid_utf8(name) && lojix::is_valid_utf8(value);
    if (!lojix::is_valid_utf8(lojix::valid_utf8(value))) std::abort();
    // Text that is already valid must come back from the repair unchanged.
    if (lojix::is_valid_utf8(value) && lojix::valid_utf8(value) != value) std::abort();
  }
  // A form must be refused exactly when some name or value is invalid.
  if (refused == all_valid) std::abort();
  return 0;
}
