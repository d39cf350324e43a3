#pragma once
// Password hashing: argon2id (libsodium) for new hashes; verification also accepts the
// pbkdf2:sha256 and scrypt forms that databases of earlier installations hold.
#include <string>
#include <string_view>

namespace lojix {

std::string hash_password(std::string_view password);
// Never throws; an unknown or malformed stored hash does not verify.
bool verify_password(std::string_view stored_hash, std::string_view password);

}  // namespace lojix
