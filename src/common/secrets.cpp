#include "common/secrets.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"

namespace lojix {
namespace {

// The scrambling key of installations that do not set LOJIX_EFATURA_SCRAMBLE_KEY. Values written
// by earlier installations with another key need the variable set to that key.
constexpr std::string_view DEFAULT_SCRAMBLE_KEY = "Lojix-eFatura-2024";
constexpr size_t SCRAMBLE_KEY_SIZE = 18;
static_assert(DEFAULT_SCRAMBLE_KEY.size() == SCRAMBLE_KEY_SIZE);

void init_sodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
}

bool is_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t extra;
    uint32_t code;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000) || code > 0x10FFFF ||
        (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

std::string xor_with_key(std::string_view bytes, std::string_view key) {
  std::string out(bytes);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ key[i % key.size()]);
  return out;
}

// Reads the key file; nullopt when it does not exist. A file of the wrong size is an error, since
// replacing it would make every stored secret unreadable.
std::optional<std::string> read_key_file(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return std::nullopt;
  auto content = read_file(path);
  if (!content) throw std::runtime_error("cannot read " + path.string());
  if (content->size() != crypto_secretbox_KEYBYTES)
    throw std::runtime_error(path.string() + " is not a key file of this program");
  return content;
}

// Creates the key file once. Two requests may race here: the key is written to a private
// temporary file and linked into place, so exactly one key wins and nobody reads half a file.
std::string load_or_create_key() {
  std::filesystem::path path = credentials_key_path();
  if (auto existing = read_key_file(path)) return *existing;
  std::filesystem::create_directories(path.parent_path());
  std::string key(crypto_secretbox_KEYBYTES, '\0');
  randombytes_buf(key.data(), key.size());
  std::string temp = path.string() + ".tmp-XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) throw std::runtime_error("cannot create " + path.string() + ": " + std::strerror(errno));
  fchmod(fd, 0600);
  bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  bool closed = ::close(fd) == 0;
  int link_result = (written && closed) ? ::link(temp.c_str(), path.c_str()) : -1;
  int saved = errno;
  ::unlink(temp.c_str());
  sodium_memzero(key.data(), key.size());
  if (link_result != 0 && !(written && closed && saved == EEXIST))
    throw std::runtime_error("cannot create " + path.string() + ": " + std::strerror(saved));
  auto stored = read_key_file(path);
  if (!stored) throw std::runtime_error("cannot read " + path.string());
  return *stored;
}

}  // namespace

std::filesystem::path credentials_key_path() { return data_folder() / "credentials.key"; }

std::string scramble_key() {
  const char* value = std::getenv("LOJIX_EFATURA_SCRAMBLE_KEY");
  if (!value || !*value) return std::string(DEFAULT_SCRAMBLE_KEY);
  std::string key(value);
  bool ascii = true;
  for (unsigned char c : key) ascii = ascii && c < 0x80;
  if (key.size() != SCRAMBLE_KEY_SIZE || !ascii)
    throw std::runtime_error("LOJIX_EFATURA_SCRAMBLE_KEY must be 18 ASCII characters");
  return key;
}

std::string scramble_pwd(std::string_view password) {
  if (password.empty()) return "";
  init_sodium();
  std::string mixed = xor_with_key(password, scramble_key());
  return base64_encode(mixed, Base64::url);
}

std::string unscramble_pwd(std::string_view scrambled) {
  init_sodium();
  std::optional<std::string> bytes = base64_decode(scrambled, Base64::url);
  if (!bytes) return std::string(scrambled);
  std::string plain = xor_with_key(*bytes, scramble_key());
  if (!is_utf8(plain)) return std::string(scrambled);
  return plain;
}

std::string encrypt_pwd(std::string_view password) {
  if (password.empty()) return "";
  init_sodium();
  std::string key = load_or_create_key();
  std::string sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + password.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(sealed.data());
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(password.data()),
                        password.size(), nonce, reinterpret_cast<const unsigned char*>(key.data()));
  sodium_memzero(key.data(), key.size());
  return std::string(SECRET_PREFIX) +
         base64_encode(sealed, Base64::standard);
}

std::string decrypt_pwd(std::string_view stored) {
  if (stored.empty()) return "";
  init_sodium();
  if (stored.substr(0, SECRET_PREFIX.size()) != SECRET_PREFIX) return unscramble_pwd(stored);
  // A value that does not open (another installation's key, a damaged text) is handed back as
  // it stands, like any other text that cannot be read; a sign-in with it then fails visibly.
  std::optional<std::string> unpacked = base64_decode(stored.substr(SECRET_PREFIX.size()), Base64::standard);
  std::string sealed = unpacked ? *unpacked : std::string();
  if (!unpacked ||
      sealed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
    return std::string(stored);
  std::optional<std::string> key;
  try {
    key = read_key_file(credentials_key_path());
  } catch (const std::runtime_error&) {
    key.reset();
  }
  if (!key) return std::string(stored);
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
  size_t box_size = sealed.size() - crypto_secretbox_NONCEBYTES;
  std::string plain(box_size - crypto_secretbox_MACBYTES, '\0');
  int opened = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                          nonce + crypto_secretbox_NONCEBYTES, box_size, nonce,
                                          reinterpret_cast<const unsigned char*>(key->data()));
  sodium_memzero(key->data(), key->size());
  if (opened != 0) return std::string(stored);
  return plain;
}

}  // namespace lojix
