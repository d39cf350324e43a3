/*
 * Decodes base64 content handed over by a page, stores it as a file below the program folder and
 * opens it with the desktop's default program. save_and_open and open_document differ only in the
 * target folder; both go through save_in, which reduces the name to its last component, checks it,
 * decodes, writes and then opens. The opener is a replaceable function, so saving does not depend
 * on xdg-open.
 */
#include "shell/bridge_files.h"

#include <cerrno>
#include <cstring>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>

#include "common/files.h"

extern char** environ;

namespace lojix::shell {
namespace {

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

void open_with_default_program(const std::filesystem::path& path) {
  std::string program = "xdg-open";
  std::string argument = path.string();
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns the error number itself instead of setting errno, hence strerror(error)
  // below. The parent's environment is passed on, which is how the program learns about the
  // display session.
  int error = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (error != 0) throw std::runtime_error("cannot start xdg-open: " + std::string(std::strerror(error)));
  // The caller does not wait; a background thread collects the exit status instead.
  std::thread([pid] {
    int status = 0;
    // A signal may interrupt the wait; only then is it repeated, as any other failure would recur.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Each symbol adds 6 bits, and a byte is taken out as soon as 8 are present. "TWE=" has one
// padding sign, so three symbols give 18 bits: the bytes "Ma" come out and the 2 spare bits are
// dropped. An '=' anywhere but in the last two places fails as an unknown symbol. Empty text
// decodes to an empty string, not to nullopt.
std::optional<std::string> decode_base64(std::string_view text) {
  std::string symbols;
  symbols.reserve(text.size());
  for (unsigned char c : text) {
    if (!is_blank(c)) symbols.push_back(static_cast<char>(c));
  }
  if (symbols.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  while (padding < 2 && padding < symbols.size() && symbols[symbols.size() - 1 - padding] == '=') ++padding;
  std::string out;
  out.reserve(symbols.size() / 4 * 3);
  unsigned buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < symbols.size() - padding; ++i) {
    int value = base64_value(static_cast<unsigned char>(symbols[i]));
    if (value < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

std::string export_file_name(std::string_view name) {
  size_t slash = name.find_last_of('/');
  std::string last(slash == std::string_view::npos ? name : name.substr(slash + 1));
  // Reached for an empty name and for one ending in a slash, such as "a/b/".
  if (last.empty()) return "export.bin";
  return last;
}

// The folder is made absolute once, so a later change of the working directory does not move the
// files.
Api::Api(std::filesystem::path program_folder, Opener opener)
    : program_folder_(std::filesystem::absolute(program_folder)), opener_(std::move(opener)) {}

std::filesystem::path Api::export_folder() const { return program_folder_ / "data" / "efatura"; }

std::filesystem::path Api::documents_folder() const { return program_folder_ / "data" / "documents"; }

std::string Api::save_and_open(std::string_view name, std::string_view base64_content) const {
  return save_in(export_folder(), name, base64_content);
}

std::string Api::open_document(std::string_view name, std::string_view base64_content) const {
  return save_in(documents_folder(), name, base64_content);
}

std::string Api::save_in(const std::filesystem::path& folder, std::string_view name,
                         std::string_view base64_content) const {
  try {
    std::filesystem::create_directories(folder);
    std::string file_name = export_file_name(name);
    // A file name cannot hold a NUL byte; the system would silently cut the name there.
    if (file_name.find('\0') != std::string::npos) throw std::runtime_error("invalid file name");
    if (file_name == "." || file_name == "..") throw std::runtime_error("invalid file name: " + file_name);
    // Decoding comes before writing, so invalid content leaves an existing file of that name
    // untouched.
    auto content = decode_base64(base64_content);
    if (!content) throw std::runtime_error("invalid base64 content");
    std::filesystem::path target = folder / file_name;
    write_file_atomic(target, *content);
    // Throwing here still yields the "ERROR: " text, although the file has already been written.
    opener_(target);
    return target.string();
  } catch (const std::exception& error) {
    return std::string("ERROR: ") + error.what();
  }
}

std::string Api::open_folder() const {
  std::filesystem::path folder = export_folder();
  std::filesystem::create_directories(folder);
  opener_(folder);
  return folder.string();
}

}  // namespace lojix::shell
