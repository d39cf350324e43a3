// Sign-in to the identity stand-in: the PKCE pair, the form and its action, the code exchange,
// the token cache and its edges, refresh, failures after five attempts, the token file.
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>
#include <sodium.h>

#include "common/files.h"
#include "efatura/efatura.h"
#include "efatura/stand_ins.h"
#include "support/temp_home.h"

namespace lojix::testing {
namespace {

using ordered_json = nlohmann::ordered_json;
// The quarter second has an exact binary form, so times computed from NOW can be compared to the
// fraction, and a lost fraction would show.
constexpr double NOW = 1'750'000'000.25;

// Recomputes the challenge apart from the code under test. The 32-byte digest becomes 43 unpadded
// characters plus the terminating null, well within 64.
std::string sha256_url(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  char out[64];
  sodium_bin2base64(out, sizeof out, digest, sizeof digest, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return out;
}

bool url_safe(const std::string& text) {
  // isalnum is undefined for negative values, hence the unsigned char.
  for (unsigned char c : text)
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  return true;
}

class SignIn : public ::testing::Test {
 protected:
  SignIn() = default;
  explicit SignIn(IdentityStandIn::Options options) : identity(options) {}

  efatura::Context context() {
    efatura::Context c;
    c.services = {identity.base(), identity.portal_url(), "http://127.0.0.1:1"};
    c.token_file = home.data() / "efatura_token.json";
    c.timeouts = {5, 5, 5};
    c.clock = [this] { return now.load(); };
    c.pause = [this] { ++pauses; };
    return c;
  }
  efatura::LoginResult sign_in(bool force = false) { return efatura::login(context(), nif, password, force); }
  // Call it once a token has been saved: the result of read_file is dereferenced, and parse throws
  // on text that is not JSON.
  ordered_json stored() { return ordered_json::parse(*read_file(home.data() / "efatura_token.json")); }
  void store(ordered_json record) { write_file_atomic(home.data() / "efatura_token.json", record.dump(), 0600); }

  TempHome home;
  IdentityStandIn identity;
  // Atomic because the concurrency test reads the clock, and may count pauses, from eight threads.
  std::atomic<double> now{NOW};
  std::atomic<int> pauses{0};
  std::string nif = "123456789";
  std::string password = "segredo-ção";
};

TEST(Pkce, VerifierAndChallengeHaveTheirShapeAndNeverRepeat) {
  std::set<std::string> verifiers;
  for (int i = 0; i < 50; ++i) {
    auto pair = efatura::make_pkce_pair();
    EXPECT_EQ(pair.verifier.size(), 64u);
    EXPECT_TRUE(url_safe(pair.verifier)) << pair.verifier;
    EXPECT_EQ(pair.challenge.size(), 43u);
    EXPECT_EQ(pair.challenge, sha256_url(pair.verifier));
    verifiers.insert(pair.verifier);
  }
  // A set keeps one copy of equal strings, so 50 entries mean 50 different verifiers.
  EXPECT_EQ(verifiers.size(), 50u);
  // RFC 7636, appendix B.
  EXPECT_EQ(efatura::pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST_F(SignIn, FormFlowSavesTheAnswerWithItsExpiry) {
  auto result = sign_in();
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.message, "登录成功");
  ASSERT_TRUE(result.record);
  EXPECT_EQ((*result.record)["access_token"], "at-1");
  // The saved expiry lies 300 seconds before the announced end: 18000 - 300 puts it 17700 seconds
  // after NOW.
  EXPECT_DOUBLE_EQ((*result.record)["expires_at"].get<double>(), NOW + 18000 - 300);

  // The file holds the answer as received plus expires_at, readable by the owner only.
  ordered_json file = stored();
  EXPECT_EQ(file, *result.record);
  for (const char* member : {"access_token", "expires_in", "refresh_expires_in", "refresh_token", "token_type",
                             "session_state", "scope", "expires_at"})
    EXPECT_TRUE(file.contains(member)) << member;
  struct stat info {};
  ASSERT_EQ(stat((home.data() / "efatura_token.json").c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto seen = identity.seen();
  ASSERT_EQ(seen.authorize_targets.size(), 1u);
  std::string portal = identity.portal_url();
  std::string encoded_portal;
  // Builds the expected redirect_uri by hand; of the portal's address, just the colons and slashes
  // are escaped.
  for (char c : portal) encoded_portal += c == ':' ? "%3A" : c == '/' ? "%2F" : std::string(1, c);
  EXPECT_EQ(seen.authorize_targets[0], "/auth/realms/taxpayers/protocol/openid-connect/auth?client_id=efatura-frontend"
                                       "&redirect_uri=" + encoded_portal +
                                       "&response_type=code&scope=openid&state=st&code_challenge=" + seen.challenges[0] +
                                       "&code_challenge_method=S256");
  // The form's action had "&amp;": the post reached it with every parameter and the attempt's cookie.
  EXPECT_EQ(seen.posts, 1);
  EXPECT_EQ(seen.posts_without_session, 0);
  EXPECT_EQ(seen.exchanges, 1);
  // The session cookie belongs to the form steps; the code exchange has to go out without it.
  EXPECT_EQ(seen.exchanges_with_cookies, 0);
  ASSERT_EQ(seen.verifiers.size(), 1u);
  EXPECT_EQ(sha256_url(seen.verifiers[0]), seen.challenges[0]);
  for (const auto& agent : seen.user_agents) EXPECT_EQ(agent, "Mozilla/5.0");
  EXPECT_GE(seen.user_agents.size(), 4u);  // authorize, post, portal, exchange
  EXPECT_EQ(pauses, 0);
}

TEST_F(SignIn, ExpiresAtFollowsTheAnnouncedLifetime) {
  struct Case {
    std::optional<int> expires_in;
    double expected_offset;
  };
  // Each offset is the lifetime less 300 seconds: 300 gives 0, 3600 gives 3300, and a missing
  // expires_in counts as 18000, giving 17700.
  for (const Case& c : std::vector<Case>{{300, 0}, {std::nullopt, 17700}, {3600, 3300}, {18000, 17700}}) {
    identity.options().expires_in = c.expires_in;
    // Forced, since a fresh token from an earlier case would otherwise be answered from the file
    // and the new lifetime never asked for.
    auto result = sign_in(true);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_DOUBLE_EQ(stored()["expires_at"].get<double>(), NOW + c.expected_offset);
    EXPECT_EQ(stored().contains("expires_in"), c.expires_in.has_value());
    // expires_in 300 is stale at once: the next call refreshes instead of using it.
    EXPECT_EQ(efatura::token_is_fresh(stored(), NOW), c.expected_offset > 120);
  }
}

TEST_F(SignIn, CacheEdgesDecideBetweenCachedRefreshedAndNewTokens) {
  ASSERT_TRUE(sign_in().ok);  // issues at-1 / rt-1
  struct Case {
    double ahead;
    bool refresh_works;
    std::string expected;  // the token get_access_token answers
    int refreshes, sign_ins;
  };
  // The rows depend on their order, as every issued token takes the next number. More than 120
  // seconds ahead is fresh, so 121 uses the file and 120 refreshes. In the last row the refused
  // refresh issues nothing, and the sign-in that follows gets at-5.
  const std::vector<Case> cases = {
      {121, true, "cached", 0, 0},  {120, true, "at-2", 1, 0},  {0, true, "at-3", 1, 0},
      {-5000, true, "at-4", 1, 0},  {60, false, "at-5", 1, 1},
  };
  for (const Case& c : cases) {
    identity.options().refresh_works = c.refresh_works;
    auto base = identity.seen();
    ordered_json record = stored();
    // Moving the saved expiry while the clock stands still places the token at the wanted
    // distance.
    record["expires_at"] = NOW + c.ahead;
    store(record);
    auto token = efatura::get_access_token(context(), nif, password);
    auto seen = identity.seen();
    std::string expected = c.expected == "cached" ? record["access_token"].get<std::string>() : c.expected;
    EXPECT_EQ(token.access_token, expected) << c.ahead;
    EXPECT_TRUE(token.error.empty()) << token.error;
    EXPECT_EQ(seen.refreshes - base.refreshes, c.refreshes) << c.ahead;
    EXPECT_EQ(seen.authorize_targets.size() - base.authorize_targets.size(), static_cast<size_t>(c.sign_ins)) << c.ahead;
    // The refresh has to send the token of the latest saved record, which shows that a refresh
    // replaced the older one in the file.
    if (c.refreshes) EXPECT_EQ(seen.refresh_tokens.back(), record["refresh_token"]) << c.ahead;
    EXPECT_EQ(stored()["access_token"], expected) << c.ahead;
  }
}

TEST_F(SignIn, ForceSkipsAFreshCachedToken) {
  ASSERT_TRUE(sign_in().ok);
  auto cached = sign_in();
  EXPECT_TRUE(cached.ok);
  EXPECT_EQ(cached.message, "已使用缓存 token");
  EXPECT_EQ((*cached.record)["access_token"], "at-1");
  EXPECT_EQ(identity.seen().authorize_targets.size(), 1u);
  // The cached token is still good here, so a second authorize request can come from nothing but
  // the force flag.
  auto forced = sign_in(true);
  EXPECT_EQ(forced.message, "登录成功");
  EXPECT_EQ((*forced.record)["access_token"], "at-2");
  EXPECT_EQ(identity.seen().authorize_targets.size(), 2u);
}

TEST_F(SignIn, TokenFilesThatAreNotRecordsCountAsNoToken) {
  for (std::string content : {"not json", "[1, 2]", "{\"access_token\": \"\", \"expires_at\": 9e99}", "", "{\"access_token\": 5}"}) {
    // Written anew for each content, because the sign-in of the round before left a valid record
    // in the file.
    write_file_atomic(home.data() / "efatura_token.json", content);
    auto before = identity.seen().authorize_targets.size();
    auto token = efatura::get_access_token(context(), nif, password);
    EXPECT_FALSE(token.access_token.empty()) << content;
    EXPECT_EQ(identity.seen().authorize_targets.size(), before + 1) << content;
  }
  // An unreadable file (here a folder in its place) is no token either, and the sign-in that
  // cannot save its token fails with the reason after five attempts.
  std::filesystem::remove(home.data() / "efatura_token.json");
  // A folder with something in it can be neither read as a file nor replaced by one.
  std::filesystem::create_directories(home.data() / "efatura_token.json" / "x");
  EXPECT_FALSE(efatura::load_token(context()).has_value());
  auto result = sign_in();
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.record);
  EXPECT_NE(result.message.find("cannot write"), std::string::npos) << result.message;
  EXPECT_LE(result.message.size(), 120u + 3);
  // Five exchanges from the five contents above and five from the failing attempts: each of those
  // got its tokens and failed at the save.
  EXPECT_EQ(identity.seen().exchanges, 5 + 5);
  EXPECT_EQ(pauses, 5);
}

class DirectCode : public SignIn {
 protected:
  DirectCode() : SignIn(IdentityStandIn::Options{.login = IdentityStandIn::Login::direct_code}) {}
};

TEST_F(DirectCode, AFirstPageThatCarriesACodeGoesStraightToTheExchange) {
  auto result = sign_in();
  ASSERT_TRUE(result.ok) << result.message;
  auto seen = identity.seen();
  EXPECT_EQ(seen.posts, 0);
  EXPECT_EQ(seen.exchanges, 1);
}

// Failing sign-ins: five attempts with one PKCE pair, the last error, the pauses.
TEST(SignInFailures, FiveAttemptsEndWithTheLastError) {
  struct Case {
    const char* name;
    IdentityStandIn::Options options;
    std::string typed_password;
    std::string message;
    int pauses;
    int exchanges;
  };
  using Login = IdentityStandIn::Login;
  // Pauses and exchanges are per call. The first three cases stop before a code exists, so they
  // pause five times and exchange nothing; the last passes the form each time and is refused at
  // the exchange, five times without a pause.
  const std::vector<Case> cases = {
      {"wrong password", {}, "errada", "NIF 或密码错误", 5, 0},
      {"no form", {.login = Login::no_form}, "segredo-ção", "未找到登录表单", 5, 0},
      {"service down", {.login = Login::server_error}, "segredo-ção", "HTTP 503", 5, 0},
      {"verifier refused", {.tamper_challenge = true}, "segredo-ção", "PKCE verification failed: Invalid code verifier", 0, 5},
  };
  for (const Case& c : cases) {
    TempHome home;
    IdentityStandIn identity(c.options);
    int pauses = 0;
    efatura::Context context{{identity.base(), identity.portal_url(), ""}, home.data() / "efatura_token.json",
                             {5, 5, 5}, [] { return NOW; }, [&] { ++pauses; }};
    for (int call = 0; call < 2; ++call) {
      auto result = efatura::login(context, "123456789", c.typed_password);
      EXPECT_FALSE(result.ok) << c.name;
      EXPECT_FALSE(result.record) << c.name;
      EXPECT_EQ(result.message, c.message) << c.name;
    }
    EXPECT_EQ(pauses, 2 * c.pauses) << c.name;
    auto seen = identity.seen();
    EXPECT_EQ(seen.exchanges, 2 * c.exchanges) << c.name;
    // Two calls of five attempts ask for ten authorize pages. The check is an ASSERT because the
    // loops below index up to 9.
    ASSERT_EQ(seen.challenges.size(), 10u) << c.name;
    // One pair per call, the same for its five attempts.
    for (int i = 1; i < 5; ++i) EXPECT_EQ(seen.challenges[i], seen.challenges[0]) << c.name;
    for (int i = 6; i < 10; ++i) EXPECT_EQ(seen.challenges[i], seen.challenges[5]) << c.name;
    EXPECT_NE(seen.challenges[0], seen.challenges[5]) << c.name;
    for (const auto& verifier : seen.verifiers) EXPECT_EQ(verifier.size(), 64u);
    EXPECT_FALSE(std::filesystem::exists(home.data() / "efatura_token.json")) << c.name;
  }
  // Nobody answering: the transport's text, cut to 120 characters.
  TempHome home;
  int pauses = 0;
  efatura::Context context{{"http://127.0.0.1:1", "http://127.0.0.1:1/", ""}, home.data() / "efatura_token.json",
                           {2, 2, 2}, [] { return NOW; }, [&] { ++pauses; }};
  auto result = efatura::login(context, "123456789", "x");
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.message.empty());
  EXPECT_LE(result.message.size(), 120u);
  EXPECT_EQ(pauses, 5);
}

TEST_F(SignIn, ConcurrentCallersShareOneTokenFile) {
  constexpr int THREADS = 8;
  auto run_all = [&] {
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes its own element without a lock and the vector
    // never reallocates under them.
    std::vector<std::string> tokens(THREADS);
    for (int i = 0; i < THREADS; ++i)
      threads.emplace_back([&, i] { tokens[i] = efatura::get_access_token(context(), nif, password).access_token; });
    for (auto& thread : threads) thread.join();
    return tokens;
  };
  // An empty cache: parallel sign-ins are allowed, the last save wins, the file stays whole.
  for (const auto& token : run_all()) EXPECT_EQ(token.rfind("at-", 0), 0u) << token;
  ordered_json file = stored();
  EXPECT_EQ(file["access_token"].get<std::string>().rfind("at-", 0), 0u);
  // How many sign-ins ran in parallel is up to timing, so the count is only kept to be compared
  // after the second round.
  int issued = identity.seen().tokens_issued;
  EXPECT_GE(issued, 1);
  // A fresh token: every caller takes it from the file, nobody signs in.
  for (const auto& token : run_all()) EXPECT_EQ(token, file["access_token"]);
  EXPECT_EQ(identity.seen().tokens_issued, issued);
}

}  // namespace
}  // namespace lojix::testing
