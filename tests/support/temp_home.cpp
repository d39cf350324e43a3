/*
 * Points the process-wide program folder at a new temporary directory for the object's lifetime,
 * so only one home is current at a time.
 */
#include "support/temp_home.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "common/paths.h"

namespace lojix::testing {

TempHome::TempHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lojix-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  // mkdtemp has replaced the X's in place.
  path_ = pattern;
  set_program_folder(path_);
  set_resource_folder(LOJIX_SOURCE_RESOURCES);
}

TempHome::~TempHome() {
  set_program_folder({});
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace lojix::testing
