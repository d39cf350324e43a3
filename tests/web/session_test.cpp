// The signed cookie session and its key file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/files.h"
#include "common/time.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "web/session.h"

namespace lojix::testing {
namespace {

using web::Session;

const std::string KEY = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

Session signed_in_session(bool permanent) {
  Session session;
  session.set("user_id", 5);
  session.set("username", "ana");
  session.set("lang", "pt");
  session.permanent = permanent;
  return session;
}

std::string cookie_header(const Session& session, const std::string& key, std::time_t now) {
  return "theme=dark; session=" + web::encode_session(session, key, now) + "; other=1";
}

TEST(SessionCookie, RoundTripAndEveryFormOfForgery) {
  const std::time_t now = 1'700'000'000;
  auto session = signed_in_session(true);
  auto decoded = web::decode_session(cookie_header(session, KEY, now), KEY, now + 10);
  EXPECT_EQ(decoded.data, session.data);
  EXPECT_TRUE(decoded.permanent);
  EXPECT_EQ(decoded.user_id(), 5);

  std::string value = web::encode_session(session, KEY, now);
  size_t dot = value.rfind('.');
  std::string flipped_payload = value;
  flipped_payload[3] = flipped_payload[3] == 'A' ? 'B' : 'A';
  std::string flipped_signature = value;
  flipped_signature[dot + 2] = flipped_signature[dot + 2] == 'A' ? 'B' : 'A';
  // A payload that claims another user, signed with nothing.
  std::string swapped = web::encode_session(Session{}, KEY, now).substr(0, dot) + value.substr(dot);
  for (const std::string& forged : {flipped_payload, flipped_signature, value.substr(0, value.size() - 3),
                                    value.substr(0, dot), value.substr(0, dot + 1), swapped, std::string("garbage"),
                                    std::string("."), std::string()}) {
    auto result = web::decode_session("session=" + forged, KEY, now);
    EXPECT_TRUE(result.data.empty()) << forged;
    EXPECT_FALSE(result.user_id()) << forged;
  }
  // Signed with another key (another installation, or a key file that was replaced).
  std::string foreign_key(64, 'f');
  EXPECT_TRUE(web::decode_session(cookie_header(session, foreign_key, now), KEY, now).data.empty());
}

TEST(SessionCookie, PermanentSessionsExpireAfterThirtyDays) {
  const std::time_t now = 1'700'000'000;
  auto header = cookie_header(signed_in_session(true), KEY, now);
  EXPECT_FALSE(web::decode_session(header, KEY, now + web::PERMANENT_SESSION_SECONDS - 1).data.empty());
  EXPECT_TRUE(web::decode_session(header, KEY, now + web::PERMANENT_SESSION_SECONDS).data.empty());
  // A browser-session cookie carries no expiry of its own.
  auto temporary = cookie_header(signed_in_session(false), KEY, now);
  EXPECT_FALSE(web::decode_session(temporary, KEY, now + 400LL * 24 * 3600).data.empty());

  std::string set_cookie = web::session_set_cookie(signed_in_session(true), KEY, now);
  EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(set_cookie.find("SameSite=Lax"), std::string::npos);
  EXPECT_NE(set_cookie.find("Max-Age=2592000"), std::string::npos);
  EXPECT_NE(set_cookie.find("Path=/"), std::string::npos);
  EXPECT_NE(web::session_set_cookie(Session{}, KEY, now).find("Max-Age=0"), std::string::npos);
}

TEST(SessionKey, CreatedOnceWithOwnerOnlyMode) {
  TempHome home;
  std::string key = web::load_secret_key();
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto file = home.data() / "secret.key";
  EXPECT_EQ(*read_file(file), key);  // no line end
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(web::load_secret_key(), key);

  // A key written by an earlier installation is taken as it stands, white space trimmed.
  write_file_atomic(file, "  handmade-key\n", 0600);
  EXPECT_EQ(web::load_secret_key(), "handmade-key");
  // An empty file would sign cookies with an empty key: it is replaced.
  write_file_atomic(file, "\n", 0600);
  std::string fresh = web::load_secret_key();
  EXPECT_EQ(fresh.size(), 64u);
  EXPECT_EQ(*read_file(file), fresh);
}

// Through the live server: sign-in survives a restart, a new key signs everybody out, and a
// cookie past its 30 days is no sign-in at all.
TEST(SessionKey, RestartKeepsSignInsAndANewKeySignsOut) {
  TempHome home;
  TestServer::Options options;
  options.home = &home;
  std::optional<TestClient> client;
  std::map<std::string, std::string> cookies;
  {
    TestServer server(options);
    client.emplace(server.admin());
    ASSERT_EQ(client->get("/").status, 200);
    cookies = client->cookies();
  }
  {
    TestServer server(options);
    TestClient again = server.client();
    again.cookies() = cookies;
    EXPECT_EQ(again.get("/").status, 200);

    set_test_clock([] { return std::time(nullptr) + 31LL * 24 * 3600; });
    auto expired = again.get("/");
    set_test_clock({});
    EXPECT_EQ(expired.status, 302);
    EXPECT_EQ(expired.location(), "/login");
  }
  std::filesystem::remove(home.data() / "secret.key");
  {
    TestServer server(options);
    TestClient again = server.client();
    again.cookies() = cookies;
    auto reply = again.get("/");
    EXPECT_EQ(reply.status, 302);
    EXPECT_EQ(reply.location(), "/login");
    EXPECT_TRUE(std::filesystem::exists(home.data() / "secret.key"));
  }
}

}  // namespace
}  // namespace lojix::testing
