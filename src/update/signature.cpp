/*
 * Wraps libsodium for both ends of an update: the publisher makes keys and signs, the updater
 * picks its public key, hashes and verifies. Keys, signatures and digests travel as raw bytes in
 * std::string, except for the hex digest and the base64 text of the public key setting. Each
 * function that calls into libsodium's cryptography initialises the library first, so callers need
 * no set-up call.
 */
#include "update/signature.h"

#include <cstdlib>
#include <stdexcept>

#include <sodium.h>

#include "common/text.h"

#include "update/updater.h"

namespace lojix::update {
namespace {

void ensure_sodium() {
  // sodium_init returns 1 when it has already run, so repeated calls are fine; only a negative
  // result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

}  // namespace

KeyPair make_key_pair() {
  ensure_sodium();
  KeyPair pair;
  pair.public_key.resize(crypto_sign_PUBLICKEYBYTES);
  pair.secret_key.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(pair.public_key.data()),
                      reinterpret_cast<unsigned char*>(pair.secret_key.data()));
  return pair;
}

std::string sign_detached(std::string_view message, std::string_view secret_key) {
  ensure_sodium();
  // libsodium gets a bare pointer and reads 64 bytes from it, so a shorter key would be read past
  // its end.
  if (secret_key.size() != crypto_sign_SECRETKEYBYTES) throw std::invalid_argument("a secret key has 64 bytes");
  std::string signature(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       reinterpret_cast<const unsigned char*>(secret_key.data()));
  return signature;
}

bool verify_detached(std::string_view message, std::string_view signature, std::string_view public_key) {
  ensure_sodium();
  // Lengths are checked first for the same reason; a wrong one counts as a failed verification,
  // not as an exception.
  if (signature.size() != crypto_sign_BYTES || public_key.size() != crypto_sign_PUBLICKEYBYTES) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     reinterpret_cast<const unsigned char*>(public_key.data())) == 0;
}

std::string sha256_hex(std::string_view bytes) {
  ensure_sodium();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // 32 digest bytes make 64 hex digits, and sodium_bin2hex also writes a terminating NUL: 65 in
  // all, the last one dropped below.
  std::string hex(sizeof digest * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest, sizeof digest);
  hex.pop_back();
  return hex;
}

std::optional<std::string> trusted_public_key(std::string_view override_base64) {
  std::string_view text = override_base64;
  if (text.empty()) {
    const char* setting = std::getenv("LOJIX_UPDATE_PUBLIC_KEY");
    text = setting && *setting ? std::string_view(setting) : DEFAULT_PUBLIC_KEY;
  }
  auto key = base64_decode(trim(text));
  // A malformed setting gives nullopt and does not fall back to the built-in key.
  if (!key || key->size() != PUBLIC_KEY_BYTES) return std::nullopt;
  return key;
}

}  // namespace lojix::update
