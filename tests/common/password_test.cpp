// Password hashes: new argon2id hashes, and the pbkdf2 and scrypt forms that accounts of
// earlier installations still carry.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/password.h"

namespace lojix {
namespace {

// Two lowercase digits for each byte; pair has a third place for the terminating zero that
// snprintf writes.
std::string to_hex(const std::vector<unsigned char>& bytes) {
  std::string out;
  char pair[3];
  for (unsigned char byte : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    out += pair;
  }
  return out;
}

// Builds the stored form by hand, as method:digest:iterations$salt$key. The salt goes in as its
// plain text bytes, and the 32-byte key becomes 64 hex digits.
std::string pbkdf2_hash(const std::string& password, const std::string& salt, int iterations) {
  std::vector<unsigned char> key(32);
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                    EVP_sha256(), static_cast<int>(key.size()), key.data());
  return "pbkdf2:sha256:" + std::to_string(iterations) + "$" + salt + "$" + to_hex(key);
}

// The same layout with the three cost numbers in the prefix and a 64-byte key. The 256 MiB passed
// to OpenSSL is a memory ceiling; scrypt needs about 128 * n * r bytes, so n = 1024 and r = 8 take
// 1 MiB.
std::string scrypt_hash(const std::string& password, const std::string& salt, uint64_t n, uint64_t r, uint64_t p) {
  std::vector<unsigned char> key(64);
  EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()), salt.size(),
                 n, r, p, 256u << 20, key.data(), key.size());
  return "scrypt:" + std::to_string(n) + ":" + std::to_string(r) + ":" + std::to_string(p) + "$" + salt + "$" +
         to_hex(key);
}

// The random salt makes two hashes of one password differ, so a password can only be checked
// through verify_password, not by hashing again and comparing. An empty password is hashed and
// verified like any other.
TEST(Password, Argon2idForNewHashes) {
  std::string hash = hash_password("café-123");
  EXPECT_EQ(hash.rfind("$argon2id$", 0), 0u) << hash;
  EXPECT_NE(hash, hash_password("café-123"));  // salted
  EXPECT_TRUE(verify_password(hash, "café-123"));
  EXPECT_FALSE(verify_password(hash, "café-124"));
  EXPECT_FALSE(verify_password(hash, ""));
  EXPECT_TRUE(verify_password(hash_password(""), ""));
}

TEST(Password, HashesOfEarlierInstallations) {
  // Made by another implementation (Python's hashlib), as the old databases hold them.
  const std::string pbkdf2_fixture =
      "pbkdf2:sha256:1000$Xy7salt$8368ac9d668950b5aebf71c8651cddb788ba5e241a403186bc5afb0ee6a69494";
  const std::string scrypt_fixture =
      "scrypt:16384:8:1$Nacl0$6e49dcd704a6083d47dde8df8dfb927e60f548103374f738a8d6e79d007923f527656197805829ff847c41a"
      "bdafe83261ddf31ca437dc108c79c8f3ed09e11b8";
  // The fixed strings tie verify_password to outside results; the two computed ones add other
  // costs, such as p = 2. The wrong password is the right one less its last character, so a
  // comparison of a prefix would show.
  for (const std::string& stored :
       {pbkdf2_fixture, scrypt_fixture, pbkdf2_hash("café-123", "aBcD", 600000),
        scrypt_hash("café-123", "q9", 1024, 8, 2)}) {
    EXPECT_TRUE(verify_password(stored, "café-123")) << stored;
    EXPECT_FALSE(verify_password(stored, "café-12")) << stored;
  }
}

TEST(Password, MalformedHashesDoNotVerify) {
  std::string good = pbkdf2_hash("pw", "salt", 1000);
  // The real key for "pw", so that most cases below are wrong only in their prefix or in one
  // detail of the hex.
  std::string hex = good.substr(good.rfind('$') + 1);
  for (const std::string& stored : {
           std::string(""),
           std::string("pw"),
           "plain$salt$" + hex,
           "pbkdf2:sha256$salt$" + hex,               // no iteration count
           "pbkdf2:sha256:0$salt$" + hex,             // zero iterations
           "pbkdf2:sha256:abc$salt$" + hex,           // not a number
           "pbkdf2:md4:1000$salt$" + hex,             // unknown digest
           "pbkdf2:sha256:1000$salt$" + hex.substr(1),  // odd hex length
           "pbkdf2:sha256:1000$salt$zz" + hex.substr(2),
           std::string("pbkdf2:sha256:1000$salt$"),
           std::string("scrypt:16384:8$salt$00ff"),
           std::string("scrypt:0:8:1$salt$00ff"),
           std::string("scrypt:99999999999:8:1$salt$00ff"),
           std::string("$argon2id$v=19$m=65536,t=2,p=1$garbage"),
       })
    EXPECT_FALSE(verify_password(stored, "pw")) << stored;
  // The undamaged hash still verifies, which shows that the refusals above come from the damage.
  EXPECT_TRUE(verify_password(good, "pw"));
}

}  // namespace
}  // namespace lojix
