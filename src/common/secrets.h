#pragma once
// Credentials kept in the settings row (the e-Fatura password and client secret) are stored
// encrypted, so that a copy of the database alone does not reveal them.
//
//   std::string stored = encrypt_pwd(typed);      // "lojixsb1:<base64 of nonce + box>"
//   std::string password = decrypt_pwd(stored);   // the typed text again
//
// The key is 32 random bytes in data/credentials.key, created on first use with mode 0600.
// Databases of earlier installations hold the XOR-scrambled form (URL-safe base64); decrypt_pwd
// still reads it with the installation's 18-byte scrambling key, and any text that is in
// neither form (a password that was never scrambled) comes back unchanged.
#include <filesystem>
#include <string>
#include <string_view>

namespace lojix {

// The marker that starts every encrypted value.
inline constexpr std::string_view SECRET_PREFIX = "lojixsb1:";

// The encrypted form of a secret; the empty text stays empty. Creates the key file when missing.
// Throws std::runtime_error when the key file cannot be created or read.
std::string encrypt_pwd(std::string_view password);
// The secret behind an encrypted or scrambled value; the argument itself when it is neither.
// Never creates the key file.
std::string decrypt_pwd(std::string_view stored);

// The scrambled form of earlier installations (XOR with the 18-byte key, URL-safe base64 with
// padding). Only kept for reading old values and for tests that build them.
std::string scramble_pwd(std::string_view password);
// The password behind a scrambled value; the argument itself when it is not valid URL-safe
// base64 with padding, or not UTF-8 after the XOR.
std::string unscramble_pwd(std::string_view scrambled);

// The scrambling key: LOJIX_EFATURA_SCRAMBLE_KEY when set (18 ASCII characters), otherwise the
// installation default. Throws std::runtime_error when the variable is set to something else.
std::string scramble_key();
// data/credentials.key of the program folder.
std::filesystem::path credentials_key_path();

}  // namespace lojix
