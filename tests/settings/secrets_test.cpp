// Stored e-Fatura credentials: the encrypted form written today, the scrambled form of earlier
// installations, and texts in neither form.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/secrets.h"
#include "support/temp_home.h"

namespace lojix {
namespace {

// Checks how passwords are turned into stored text and back, each test in a temporary home of its
// own so that the key file starts out absent. decrypt_pwd takes encrypted, scrambled and plain
// text alike, and returns what it cannot open unchanged. ScrambleKeyEnv sets or clears the
// scrambling key's environment variable for one scope and puts the former state back at the end,
// telling an unset variable from an empty one by had_.
class ScrambleKeyEnv {
 public:
  explicit ScrambleKeyEnv(const char* value) {
    if (const char* old = std::getenv("LOJIX_EFATURA_SCRAMBLE_KEY")) saved_ = old, had_ = true;
    if (value)
      setenv("LOJIX_EFATURA_SCRAMBLE_KEY", value, 1);
    else
      unsetenv("LOJIX_EFATURA_SCRAMBLE_KEY");
  }
  ~ScrambleKeyEnv() {
    if (had_)
      setenv("LOJIX_EFATURA_SCRAMBLE_KEY", saved_.c_str(), 1);
    else
      unsetenv("LOJIX_EFATURA_SCRAMBLE_KEY");
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST(Secrets, EncryptedFormRoundTripsAndHidesThePassword) {
  testing::TempHome home;
  // Spaces at both ends have to come back too: encrypt_pwd does not trim what it is given.
  for (const std::string& password : std::vector<std::string>{"senha123", " espaços  ", "Olá ção 密码 🔑", std::string(500, 'x')}) {
    std::string stored = encrypt_pwd(password);
    EXPECT_TRUE(stored.starts_with(SECRET_PREFIX)) << stored;
    EXPECT_EQ(stored.find(password), std::string::npos);
    EXPECT_NE(stored, encrypt_pwd(password)) << "every value gets a fresh nonce";
    EXPECT_EQ(decrypt_pwd(stored), password);
  }
  EXPECT_EQ(encrypt_pwd(""), "");
  EXPECT_EQ(decrypt_pwd(""), "");
}

TEST(Secrets, KeyFileIsCreatedOncePrivateAndReused) {
  testing::TempHome home;
  std::filesystem::path key_path = home.data() / "credentials.key";
  // Has to run before the first encrypt_pwd, which writes the key file.
  EXPECT_EQ(decrypt_pwd("lojixsb1:AAAA"), "lojixsb1:AAAA");
  EXPECT_FALSE(std::filesystem::exists(key_path)) << "reading never creates a key";

  std::string first = encrypt_pwd("um");
  ASSERT_TRUE(std::filesystem::exists(key_path));
  struct stat info{};
  ASSERT_EQ(stat(key_path.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string key = *read_file(key_path);
  EXPECT_EQ(key.size(), 32u);

  std::string second = encrypt_pwd("dois");
  EXPECT_EQ(*read_file(key_path), key);
  EXPECT_EQ(decrypt_pwd(first), "um");
  EXPECT_EQ(decrypt_pwd(second), "dois");
}

TEST(Secrets, ValueOfAnotherKeyOrDamagedComesBackUnchanged) {
  testing::TempHome home;
  std::string stored = encrypt_pwd("segredo");
  std::string damaged = stored;
  // Swaps one character for another that is sure to differ, even where it already was 'A'.
  damaged[damaged.size() - 3] = damaged[damaged.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_EQ(decrypt_pwd(damaged), damaged);

  // With the file gone the next encrypt_pwd makes a different key, so stored belongs to a key that
  // no longer exists.
  std::filesystem::remove(home.data() / "credentials.key");
  encrypt_pwd("new key");  // another installation's key
  EXPECT_EQ(decrypt_pwd(stored), stored);
}

TEST(Secrets, ScrambledFormOfEarlierInstallations) {
  testing::TempHome home;
  ScrambleKeyEnv env(nullptr);
  // Vectors made outside this program: UTF-8 bytes XOR "Lojix-eFatura-2024", URL-safe base64.
  struct Case {
    const char* scrambled;
    const char* password;
  } cases[] = {
      {"PwoEARkcV3U=", "senha123"},
      {"AwOpyFjuwoXCG1WXzqvVkLMUvPD--A==", "Olá ção 密码 🔑"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decrypt_pwd(c.scrambled), c.password);
    // Scrambling uses no nonce, so the exact text can be compared: 's' (hex 73) XOR 'L' (4C) gives
    // 3F, the first byte of the first vector.
    EXPECT_EQ(scramble_pwd(c.password), c.scrambled);
  }
  EXPECT_EQ(scramble_pwd(""), "");
}

TEST(Secrets, ScramblingKeyComesFromTheEnvironment) {
  testing::TempHome home;
  {
    ScrambleKeyEnv env("ABCDEFGHIJKLMNOPQR");
    EXPECT_EQ(decrypt_pwd("MickNiAiKA=="), "segredo");
    EXPECT_EQ(unscramble_pwd(scramble_pwd("çá密")), "çá密");
  }
  {
    ScrambleKeyEnv env("short");
    EXPECT_THROW(scramble_key(), std::runtime_error);
  }
}

TEST(Secrets, TextInNeitherFormComesBackUnchanged) {
  testing::TempHome home;
  ScrambleKeyEnv env(nullptr);
  // s5Er decodes to the bytes B3 91 2B, and XOR with the key's 4C 6F 6A gives FF FE 41; FF never
  // occurs in UTF-8.
  for (const char* text : {
           "plain password",  // not base64 at all
           "abc",             // wrong length
           "PwoEARkcV3U",     // padding missing
           "PwoE+RkcV3U=",    // the standard alphabet, not the URL-safe one
           "s5Er",            // valid base64, but not UTF-8 after the XOR
           "lojixsb1:%%%",    // the encrypted marker with a broken body
       }) {
    EXPECT_EQ(decrypt_pwd(text), text);
  }
}

}  // namespace
}  // namespace lojix
