/*
 * Hashes new passwords with libsodium and checks a password against a stored hash in one of three
 * forms. The start of the stored text picks the form: argon2 goes to libsodium whole, while pbkdf2
 * and scrypt texts are split at "$" and their cost parameters parsed. Those two derive as many
 * bytes as the stored hex holds and compare the results. Parse failures and exceptions along the
 * way end as a failed verification.
 */
#include "common/password.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

namespace lojix {
namespace {

void ensure_sodium() {
  // The static initialiser runs once, even with several threads; sodium_init answers negative only
  // on failure, and 1 when already initialised.
  static const int ready = sodium_init();
  if (ready < 0) throw std::runtime_error("libsodium could not be initialised");
}

bool parse_count(std::string_view text, uint64_t& out) {
  // Eighteen digits stay below 10^18, so the sum below cannot overflow uint64_t.
  if (text.empty() || text.size() > 18) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  out = value;
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits make one byte, so an odd length is refused. On false, out may already be resized and
// partly filled.
bool parse_hex(std::string_view text, std::vector<unsigned char>& out) {
  if (text.empty() || text.size() % 2 != 0) return false;
  out.resize(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int high = hex_digit(text[2 * i]), low = hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return true;
}

bool same_bytes(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  // Lengths are compared first because CRYPTO_memcmp reads the same count from both sides; its
  // running time does not depend on where the bytes differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// "<method>$<salt>$<hex>" split in three; the salt is used as its text bytes.
bool split_hash(std::string_view stored, std::string_view& method, std::string_view& salt, std::string_view& hex) {
  size_t first = stored.find('$');
  if (first == std::string_view::npos) return false;
  size_t second = stored.find('$', first + 1);
  if (second == std::string_view::npos) return false;
  method = stored.substr(0, first);
  salt = stored.substr(first + 1, second - first - 1);
  // Everything after the second "$" counts as hex, so a further "$" makes parse_hex fail later.
  hex = stored.substr(second + 1);
  return true;
}

// pbkdf2:<digest>:<iterations>
bool verify_pbkdf2(std::string_view method, std::string_view salt, std::string_view hex, std::string_view password) {
  // The caller has already matched the prefix, which keeps this substr in range.
  std::string_view rest = method.substr(std::string_view("pbkdf2:").size());
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return false;
  std::string digest_name(rest.substr(0, colon));
  uint64_t iterations = 0;
  // OpenSSL takes the iteration count as an int, so larger counts are refused before the cast.
  if (!parse_count(rest.substr(colon + 1), iterations) || iterations == 0 ||
      iterations > static_cast<uint64_t>(std::numeric_limits<int>::max()))
    return false;
  const EVP_MD* digest = nullptr;
  if (digest_name == "sha256") digest = EVP_sha256();
  else if (digest_name == "sha512") digest = EVP_sha512();
  else if (digest_name == "sha1") digest = EVP_sha1();
  else return false;
  std::vector<unsigned char> expected;
  if (!parse_hex(hex, expected)) return false;
  // The stored value sets the output length: 64 hex digits ask for 32 bytes.
  std::vector<unsigned char> derived(expected.size());
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), digest, static_cast<int>(derived.size()), derived.data()) != 1)
    return false;
  return same_bytes(derived, expected);
}

// scrypt:<n>:<r>:<p>
bool verify_scrypt(std::string_view method, std::string_view salt, std::string_view hex, std::string_view password) {
  std::string_view rest = method.substr(std::string_view("scrypt:").size());
  uint64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    size_t colon = rest.find(':');
    // The first two fields end at a colon and the third takes all that is left: "32768:8:1" gives
    // 32768, 8 and 1. With a fourth field, the third would contain a colon and fail parse_count.
    std::string_view field = i < 2 ? rest.substr(0, colon) : rest;
    if ((i < 2 && colon == std::string_view::npos) || !parse_count(field, parts[i]) || parts[i] == 0) return false;
    if (i < 2) rest = rest.substr(colon + 1);
  }
  uint64_t n = parts[0], r = parts[1], p = parts[2];
  // These limits also keep the maxmem sum small: its largest term is 128 * 2^24 * 2^10 * 2^10 =
  // 2^51, well within uint64_t.
  if (n > (1ull << 24) || r > 1024 || p > 1024) return false;
  std::vector<unsigned char> expected;
  if (!parse_hex(hex, expected)) return false;
  std::vector<unsigned char> derived(expected.size());
  // scrypt needs 128 * n * r bytes (plus a little); allow that generously.
  uint64_t maxmem = 128 * n * r * p + 128 * r * p + (64ull << 20);
  // The limit is passed because OpenSSL's default of 32 MiB is too tight for common settings: n =
  // 32768, r = 8, p = 1 needs 32 MiB for the main table alone.
  if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                     salt.size(), n, r, p, maxmem, derived.data(), derived.size()) != 1)
    return false;
  return same_bytes(derived, expected);
}

}  // namespace

std::string hash_password(std::string_view password) {
  ensure_sodium();
  char out[crypto_pwhash_STRBYTES];
  // The text written to out carries its own salt and cost settings, so verification needs nothing
  // stored beside it.
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    throw std::runtime_error("password hashing ran out of memory");
  return out;
}

bool verify_password(std::string_view stored_hash, std::string_view password) {
  try {
    // This form is tested first because it begins with "$", which split_hash would read as an
    // empty method.
    if (stored_hash.rfind("$argon2", 0) == 0) {
      ensure_sodium();
      if (stored_hash.size() >= crypto_pwhash_STRBYTES) return false;
      // libsodium wants a terminated C string, which a string_view does not promise, hence the
      // copy.
      std::string terminated(stored_hash);
      return crypto_pwhash_str_verify(terminated.c_str(), password.data(), password.size()) == 0;
    }
    std::string_view method, salt, hex;
    if (!split_hash(stored_hash, method, salt, hex)) return false;
    if (method.rfind("pbkdf2:", 0) == 0) return verify_pbkdf2(method, salt, hex, password);
    if (method.rfind("scrypt:", 0) == 0) return verify_scrypt(method, salt, hex, password);
    return false;
  } catch (const std::exception&) {
    // A stored hash that cannot be read (a number out of range in its parameters) verifies nothing.
    return false;
  }
}

}  // namespace lojix
