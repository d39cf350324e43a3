// Password guessing over HTTP: repeated failures for a name or from an address wait longer and
// longer, the real user gets in after the wait, and nobody else is slowed down.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "common/time.h"
#include "support/test_server.h"

namespace lojix::testing {
namespace {

constexpr std::string_view WRONG = "用户名或密码错误";

std::string wait_message(int seconds) { return "登录失败次数过多，请 " + std::to_string(seconds) + " 秒后再试"; }

// A stopped clock that the test moves: the server measures the waits with it.
class SigninThrottleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_test_clock([this] { return BASE + offset.load(); });
  }
  void TearDown() override { set_test_clock({}); }
  void advance(int seconds) { offset += seconds; }

  static inline const std::time_t BASE = std::time(nullptr);
  std::atomic<std::time_t> offset{0};
  TestServer server;
};

// A client whose connections come from another loopback address (127.0.0.0/8 is all loopback).
TestClient client_from(const TestServer& server, const std::string& address) {
  TestClient client = server.client();
  client.raw().set_socket_options([address](socket_t sock) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local);
  });
  return client;
}

HttpResult sign_in(TestClient& client, const std::string& name, const std::string& password) {
  return client.post_form("/login", {{"username", name}, {"password", password}});
}

// The answer is the sign-in page again, with this message and no session.
void expect_refused(const HttpResult& answer, std::string_view message) {
  EXPECT_EQ(answer.status, 200);
  EXPECT_NE(answer.body.find(std::string(message)), std::string::npos) << answer.body.substr(0, 2000);
  EXPECT_NE(answer.body.find("name=\"password\""), std::string::npos);
}

TEST_F(SigninThrottleTest, RepeatedWrongPasswordsWaitLongerAndTheRealUserGetsInAfterTheWait) {
  server.create_user("ana", "cashier", "pw-ana");
  server.create_user("rui", "stock", "pw-rui");
  TestClient browser = server.client();

  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    auto answer = sign_in(browser, "ana", "guess-" + std::to_string(i));
    expect_refused(answer, WRONG);
    EXPECT_EQ(answer.body.find("登录失败次数过多"), std::string::npos);
  }
  // The sixth failure starts the wait; each further one doubles it. The name is compared as the
  // sign-in compares it (surrounding white space removed).
  expect_refused(sign_in(browser, " ana ", "guess-6"), wait_message(1));
  advance(1);
  expect_refused(sign_in(browser, "ana", "guess-7"), wait_message(2));
  advance(2);
  expect_refused(sign_in(browser, "ana", "guess-8"), wait_message(4));

  // During the wait even the right password is refused without being checked, and the refusal
  // does not make the wait longer.
  advance(3);
  expect_refused(sign_in(browser, "ana", "pw-ana"), wait_message(1));
  expect_refused(sign_in(browser, "ana", "pw-ana"), wait_message(1));
  EXPECT_EQ(browser.get("/pos").status, 302);

  // Another name from the same browser is not slowed down.
  TestClient other = server.client();
  auto rui = sign_in(other, "rui", "pw-rui");
  EXPECT_EQ(rui.status, 302);
  EXPECT_EQ(rui.location(), "/");

  advance(1);
  auto in = sign_in(browser, "ana", "pw-ana");
  ASSERT_EQ(in.status, 302);
  EXPECT_EQ(in.location(), "/pos");
  EXPECT_EQ(browser.get("/pos").status, 200);

  // The success forgot the failures: a mistyped password is just wrong again, five times.
  TestClient later = server.client();
  for (int i = 1; i <= 5; ++i) expect_refused(sign_in(later, "ana", "typo"), WRONG);
  expect_refused(sign_in(later, "ana", "typo"), wait_message(1));
}

TEST_F(SigninThrottleTest, AnAddressThatTriesManyNamesIsSlowedAndOtherAddressesAreNot) {
  server.create_user("ana", "cashier", "pw-ana");
  TestClient prowler = client_from(server, "127.0.0.23");
  for (int i = 1; i <= 20; ++i) expect_refused(sign_in(prowler, "name" + std::to_string(i), "x"), WRONG);
  expect_refused(sign_in(prowler, "name21", "x"), wait_message(1));
  // Every name from that address waits, a real one with its right password too.
  expect_refused(sign_in(prowler, "ana", "pw-ana"), wait_message(1));

  TestClient till = client_from(server, "127.0.0.24");
  EXPECT_EQ(sign_in(till, "ana", "pw-ana").status, 302);
  TestClient host_window = server.client();
  EXPECT_EQ(sign_in(host_window, "ana", "pw-ana").status, 302);
  // Those successes were elsewhere: the address still waits.
  expect_refused(sign_in(prowler, "name22", "x"), wait_message(1));

  advance(1);
  expect_refused(sign_in(prowler, "name22", "x"), wait_message(2));
  advance(2);
  EXPECT_EQ(sign_in(prowler, "ana", "pw-ana").status, 302);
}

TEST_F(SigninThrottleTest, TheMessageIsTranslated) {
  for (const char* lang : {"pt", "en"}) {
    SCOPED_TRACE(lang);
    TestClient browser = client_from(server, std::string("127.0.0.") + (lang[0] == 'p' ? "31" : "32"));
    browser.get(std::string("/lang/") + lang);
    std::string name = std::string("nobody-") + lang;
    for (int i = 0; i < 5; ++i) sign_in(browser, name, "x");
    auto answer = sign_in(browser, name, "x");
    ASSERT_EQ(answer.status, 200);
    size_t alert = answer.body.find("role=\"alert\">");
    ASSERT_NE(alert, std::string::npos);
    std::string text = answer.body.substr(alert, answer.body.find("</div>", alert) - alert);
    EXPECT_NE(text.find(lang[0] == 'p' ? "tente de novo daqui a 1 s" : "try again in 1 s"), std::string::npos) << text;
    for (unsigned char c : text) EXPECT_FALSE(c >= 0xE4 && c <= 0xE9) << text;
  }
}

}  // namespace
}  // namespace lojix::testing
