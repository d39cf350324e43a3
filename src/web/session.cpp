#include "web/session.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sodium.h>

#include "common/files.h"
#include "common/paths.h"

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

std::string trim(std::string_view text) {
  size_t start = text.find_first_not_of(" \t\r\n\f\v");
  if (start == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(start, end - start + 1));
}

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
  ::mkdir(folder.c_str(), 0755);
  std::string fresh = random_hex_key();
  if (create_key_file(file, fresh)) return fresh;
  // Another process created it a moment ago: use that one.
  auto text = read_file(file);
  if (!text || trim(*text).empty()) throw std::runtime_error("cannot read " + file.string());
  return trim(*text);
}

// ---- cookie coding ------------------------------------------------------------------------

namespace {

constexpr char B64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += B64URL[n >> 18];
    out += B64URL[(n >> 12) & 63];
    out += B64URL[(n >> 6) & 63];
    out += B64URL[n & 63];
  }
  if (i + 1 == bytes.size()) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    out += B64URL[n >> 18];
    out += B64URL[(n >> 12) & 63];
  } else if (i + 2 == bytes.size()) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += B64URL[n >> 18];
    out += B64URL[(n >> 12) & 63];
    out += B64URL[(n >> 6) & 63];
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t buffer = 0;
  int bits = 0;
  for (char ch : text) {
    int value;
    if (ch >= 'A' && ch <= 'Z') value = ch - 'A';
    else if (ch >= 'a' && ch <= 'z') value = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9') value = ch - '0' + 52;
    else if (ch == '-') value = 62;
    else if (ch == '_') value = 63;
    else return std::nullopt;
    buffer = (buffer << 6) | static_cast<uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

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
  auto signature = base64url_decode(value.substr(dot + 1));
  if (!signature) return session;
  std::string expected = sign(payload_text, key);
  if (signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0)
    return session;
  auto payload = base64url_decode(payload_text);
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
  int64_t expires = session.permanent ? static_cast<int64_t>(now) + PERMANENT_SESSION_SECONDS : 0;
  json payload = {{"d", session.data}, {"e", expires}};
  std::string payload_text = base64url_encode(payload.dump());
  return payload_text + "." + base64url_encode(sign(payload_text, key));
}

std::string session_set_cookie(const Session& session, const std::string& key, std::time_t now) {
  std::string name(SESSION_COOKIE);
  if (session.data.empty())
    return name + "=; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; Path=/; HttpOnly; SameSite=Lax";
  std::string cookie = name + "=" + encode_session(session, key, now);
  if (session.permanent)
    cookie += "; Expires=" + http_date(now + PERMANENT_SESSION_SECONDS) +
              "; Max-Age=" + std::to_string(PERMANENT_SESSION_SECONDS);
  cookie += "; Path=/; HttpOnly; SameSite=Lax";
  return cookie;
}

}  // namespace lojix::web
