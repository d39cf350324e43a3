#pragma once
// The publisher's signature of an installer: Ed25519 detached signatures (libsodium), SHA-256
// digests and the key files of scripts/publish-update.
#include <optional>
#include <string>
#include <string_view>

namespace lojix::update {

inline constexpr size_t PUBLIC_KEY_BYTES = 32;
inline constexpr size_t SECRET_KEY_BYTES = 64;
inline constexpr size_t SIGNATURE_BYTES = 64;

struct KeyPair {
  std::string public_key;  // 32 raw bytes
  std::string secret_key;  // 64 raw bytes
};

KeyPair make_key_pair();
// The raw 64-byte detached signature of `message`.
std::string sign_detached(std::string_view message, std::string_view secret_key);
// True only for a 64-byte signature of exactly `message` by the 32-byte `public_key`.
bool verify_detached(std::string_view message, std::string_view signature, std::string_view public_key);

// Lower-case hex SHA-256.
std::string sha256_hex(std::string_view bytes);

// The public key the program trusts: LOJIX_UPDATE_PUBLIC_KEY when set, else the built-in key;
// `override_base64` (tests) wins over both. nullopt when it is not 32 bytes of base64.
std::optional<std::string> trusted_public_key(std::string_view override_base64 = "");

}  // namespace lojix::update
