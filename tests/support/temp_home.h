#pragma once
// A fresh temporary program folder per test: data/ (and the database) land inside it,
// resources come from the source tree. Removed again at the end of the test.
#include <filesystem>

namespace lojix::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path data() const { return path_ / "data"; }

 private:
  std::filesystem::path path_;
};

}  // namespace lojix::testing
