#include "web/session.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sodium.h>

#include "common/files.h"
#include "common/paths.h"
#include "common/text.h"

namespace lojix::web {

// ---- Session ------------------------------------------------------------------------------

json Session::get(const std::string& key, json fallback) const {
  auto it = data.find(key);
  return it == data.end() ? fallback : *it;
}

std::string Session::get_text(const std::string& key) const {
  auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void Session::set(const std::string& key, json value) {
  data[key] = std::move(value);
  modified = true;
}

void Session::erase(const std::string& key) {
  if (data.erase(key)) modified = true;
}

void Session::clear() {
  if (!data.empty() || permanent) modified = true;
  data = json::object();
  permanent = false;
}

std::optional<int64_t> Session::user_id() const {
  auto it = data.find("user_id");
  if (it == data.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// ---- key file -----------------------------------------------------------------------------

namespace {


std::string random_hex_key() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw std::runtime_error("no secure random source for the session key");
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 15]);
  }
  return hex;
}

// Creates the key file only when none exists: the key is written to a temporary file and then
// hard-linked into place, which fails when another process got there first.
bool create_key_file(const std::filesystem::path& file, const std::string& key) {
  std::string temp = file.string() + ".new-XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) throw std::runtime_error("cannot create " + file.string() + ": " + std::strerror(errno));
  fchmod(fd, 0600);
  bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size());
  written = (::fsync(fd) == 0) && written;
  ::close(fd);
  bool linked = written && ::link(temp.c_str(), file.c_str()) == 0;
  int saved = errno;
  ::unlink(temp.c_str());
  if (!written) throw std::runtime_error("cannot write " + file.string());
  if (!linked && saved != EEXIST) throw std::runtime_error("cannot create " + file.string() + ": " + std::strerror(saved));
  return linked;
}

}  // namespace

std::string load_secret_key() {
  auto folder = data_folder();
  auto file = folder / "secret.key";
  if (auto text = read_file(file)) {
    std::string key = trim(*text);
    // An empty key would let anyone sign a cookie; such a file is replaced by a fresh key.
    if (!key.empty()) return key;
    std::string fresh = random_hex_key();
    write_file_atomic(file, fresh, 0600);
    return fresh;
  }
  ::mkdir(folder.c_str(), 0700);
  std::string fresh = random_hex_key();
  if (create_key_file(file, fresh)) return fresh;
  // Another process created it a moment ago: use that one.
  auto text = read_file(file);
  if (!text || trim(*text).empty()) throw std::runtime_error("cannot read " + file.string());
  return trim(*text);
}

// ---- cookie coding ------------------------------------------------------------------------

namespace {


// HMAC-SHA256 (libsodium's, which takes a key of any length and needs no algorithm lookup per call).
std::string sign(std::string_view payload, const std::string& key) {
  crypto_auth_hmacsha256_state state;
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
  crypto_auth_hmacsha256_final(&state, mac);
  return std::string(reinterpret_cast<char*>(mac), sizeof mac);
}

// The value of one cookie in a Cookie header ("a=1; session=...; b=2").
std::string_view cookie_value(std::string_view header, std::string_view name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string_view::npos) end = header.size();
    std::string_view item = header.substr(pos, end - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (item.size() > name.size() && item.substr(0, name.size()) == name && item[name.size()] == '=')
      return item.substr(name.size() + 1);
    pos = end + 1;
  }
  return {};
}

std::string http_date(std::time_t when) {
  char buffer[64];
  std::tm tm{};
  gmtime_r(&when, &tm);
  std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buffer;
}

}  // namespace

namespace {

// The last cookie this thread verified, with what it decoded to. A till sends the same cookie with
// every request on its connection, and the same text under the same key always decodes the same
// way; only the expiry depends on the time, so it is checked on every use.
struct VerifiedCookie {
  std::string key;
  std::string value;
  json data;
  int64_t expires = 0;
};
thread_local VerifiedCookie last_verified;

bool same_secret_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Session session_of(const json& data, int64_t expires, std::time_t now) {
  Session session;
  if (expires != 0 && expires <= now) return session;
  session.data = data;
  session.permanent = expires != 0;
  session.expires = expires;
  return session;
}

}  // namespace

Session decode_session(std::string_view cookie_header, const std::string& key, std::time_t now) {
  Session session;
  std::string_view value = cookie_value(cookie_header, SESSION_COOKIE);
  if (value.empty()) return session;
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  VerifiedCookie& cached = last_verified;
  if (!cached.value.empty() && same_secret_text(cached.value, value) && same_secret_text(cached.key, key))
    return session_of(cached.data, cached.expires, now);
  size_t dot = value.rfind('.');
  if (dot == std::string_view::npos) return session;
  std::string_view payload_text = value.substr(0, dot);
  auto signature = base64_decode(value.substr(dot + 1), Base64::url_unpadded);
  if (!signature) return session;
  std::string expected = sign(payload_text, key);
  if (signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0)
    return session;
  auto payload = base64_decode(payload_text, Base64::url_unpadded);
  if (!payload) return session;
  auto parsed = json::parse(*payload, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return session;
  auto data = parsed.find("d");
  auto expiry = parsed.find("e");
  if (data == parsed.end() || !data->is_object() || expiry == parsed.end() || !expiry->is_number_integer())
    return session;
  int64_t expires = expiry->get<int64_t>();
  cached.key = key;
  cached.value = std::string(value);
  cached.data = std::move(*data);
  cached.expires = expires;
  return session_of(cached.data, expires, now);
}

std::string encode_session(const Session& session, const std::string& key, std::time_t now) {
  // The lifetime runs from the sign-in: a cookie written again later keeps the expiry it had.
  int64_t expires = 0;
  if (session.permanent)
    expires = session.expires != 0 ? session.expires : static_cast<int64_t>(now) + PERMANENT_SESSION_SECONDS;
  json payload = {{"d", session.data}, {"e", expires}};
  // Stored text that is not UTF-8 (a user name from before such input was refused) is written with
  // U+FFFD in its place: the cookie is always written.
  std::string payload_text =
      base64_encode(payload.dump(-1, ' ', false, json::error_handler_t::replace), Base64::url_unpadded);
  return payload_text + "." + base64_encode(sign(payload_text, key), Base64::url_unpadded);
}

std::string session_set_cookie(const Session& session, const std::string& key, std::time_t now) {
  std::string name(SESSION_COOKIE);
  if (session.data.empty())
    return name + "=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; Path=/; HttpOnly; SameSite=Lax";
  std::string cookie = name + "=" + encode_session(session, key, now);
  if (session.permanent) {
    std::time_t expires = session.expires != 0 ? static_cast<std::time_t>(session.expires) : now + PERMANENT_SESSION_SECONDS;
    cookie += "; Expires=" + http_date(expires) + "; Max-Age=" + std::to_string(std::max<std::time_t>(0, expires - now));
  }
  cookie += "; Path=/; HttpOnly; SameSite=Lax";
  return cookie;
}

}  // namespace lojix::web
