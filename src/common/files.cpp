/*
 * Reads files in one go and replaces them in one step: new content goes to a uniquely named
 * sibling, which then takes the target's name.
 */
#include "common/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace lojix {

void write_file_atomic(const std::filesystem::path& target, std::string_view content, int mode) {
  std::error_code error;
  // The error is dropped here because a folder that could not be made shows up as a mkstemp
  // failure.
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), error);
  std::string temp = target.string() + ".tmp-XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) throw std::runtime_error("cannot write " + target.string() + ": " + std::strerror(errno));
  // mkstemp creates the file as 0600, so the wanted mode is set explicitly.
  fchmod(fd, static_cast<mode_t>(mode));
  size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      throw std::runtime_error("cannot write " + target.string() + ": " + std::strerror(saved));
    }
    // write may take fewer bytes than offered, so the loop resumes after those accepted.
    written += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 || std::rename(temp.c_str(), target.c_str()) != 0) {
    // unlink may change errno, so the cause is kept first.
    int saved = errno;
    ::unlink(temp.c_str());
    throw std::runtime_error("cannot write " + target.string() + ": " + std::strerror(saved));
  }
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buffer.str();
}

}  // namespace lojix
