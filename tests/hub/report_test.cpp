// The owner's report: signing in with the installation's password, sessions that every hub
// process shares, totals per branch and day, each shop's rows only, in pt, en and zh.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/time.h"
#include "support/hub_fixture.h"

namespace lojix {
namespace {

using json = nlohmann::json;
using testing::HubDatabase;
using testing::HubServer;

// Acts as the tills that push sales and as the owner's browser that reads them back as pages, CSV
// and PDF. Owner joins an HTTP client with a cookie map, so that a sign-in and a chosen language
// carry over to later requests; a test has to sign in before it asks for figures. Expected numbers
// are matched as exact pieces of the returned HTML or as whole CSV files. One test replaces the
// program's clock to step through login waits, and the last one runs the hub's own executable.
constexpr const char* PASSWORD = "hub-test-pw";

json sale(int64_t id, double total, const std::string& created_at) {
  return {{"local_id", id}, {"id", id}, {"receipt_no", "TL-" + std::to_string(id)}, {"doc_type", "talao"},
          {"total", total}, {"payment_method", "cash"}, {"created_at", created_at}, {"terminal_id", 1},
          {"shift_id", 0}, {"customer_name", ""}, {"customer_nif", ""}};
}

// True only when the hub stored the push: refusals can also come with status 200, so the ok member
// decides.
bool push(const HubServer& hub, const std::string& key, const std::string& machine, const json& tables) {
  httplib::Client client("127.0.0.1", hub.port());
  auto result = client.Post("/api/sync/push",
                            json({{"license_key", key}, {"machine_id", machine}, {"tables", tables}}).dump(),
                            "application/json");
  return result && result->status == 200 && json::parse(result->body).value("ok", false);
}

// A browser of the report: keeps its cookies.
struct Owner {
  explicit Owner(int port) : client("127.0.0.1", port) {}
  httplib::Client client;
  // Keyed by name, so a cookie that is set again replaces its old value instead of being sent
  // twice.
  std::map<std::string, std::string> cookies;

  // Joins the pairs in the form of a Cookie header: a=1 and b=2 give "a=1; b=2", and no cookies
  // give an empty value.
  std::string cookie_header() const {
    std::string header;
    for (const auto& [name, value] : cookies) header += (header.empty() ? "" : "; ") + name + "=" + value;
    return header;
  }
  // Takes the result by value and returns it because httplib::Result can only be moved; a failed
  // request passes through without touching the cookies.
  httplib::Result keep(httplib::Result result) {
    if (!result) return result;
    for (size_t i = 0; i < result->get_header_value_count("Set-Cookie"); ++i) {
      std::string set = result->get_header_value("Set-Cookie", i);
      // Drops the attributes after the first semicolon: "a=1; HttpOnly" leaves "a=1". Expiry is
      // not read either, so a cookie the hub clears stays in the map with whatever value it was
      // given.
      std::string pair = set.substr(0, set.find(';'));
      // Splits at the first equals sign, so a value may contain more of them.
      cookies[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
    }
    return result;
  }
  httplib::Result sign_in(const std::string& password) {
    return keep(client.Post("/login", {{"Cookie", cookie_header()}}, httplib::Params{{"password", password}}));
  }
  httplib::Result get(const std::string& path) { return keep(client.Get(path.c_str(), {{"Cookie", cookie_header()}})); }
};

// Reads the first match, so the name must be registered, and only once, in the test's database.
int64_t shop_id(HubDatabase& database, const std::string& name) {
  return database.pg().exec("SELECT id FROM hub_shops WHERE name = $1", {name}).integer(0, 0);
}

// Builds a table row exactly as the page writes it: the first two cells are plain text cells,
// later ones carry the class for numbers. A change to the page's markup has to be made here too.
std::string row_html(const std::vector<std::string>& cells) {
  std::string html = "<tr>";
  for (size_t i = 0; i < cells.size(); ++i)
    html += (i < 2 ? "<td>" : "<td class=\"n\">") + cells[i] + "</td>";
  return html + "</tr>";
}

bool has_chinese(const std::string& text) {
  // UTF-8 lead bytes E4..E9 start the CJK unified ideographs U+4E00..U+9FFF.
  for (unsigned char c : text) {
    // The loop variable is unsigned because a signed char would make these bytes negative and
    // never match. Continuation bytes stop at BF and Portuguese letters such as "ç" start with C3,
    // so neither falls in the range.
    if (c >= 0xE4 && c <= 0xE9) return true;
  }
  return false;
}

TEST(HubReport, SignInWithTheInstallationPasswordAndSessionsSharedByEveryProcess) {
  HubDatabase database;
  HUB_DATABASE_OR_RETURN(database);
  HubServer first(database, PASSWORD);
  HubServer second(database, PASSWORD);

  Owner stranger(first.port());
  auto unsigned_in = stranger.get("/");
  ASSERT_TRUE(unsigned_in);
  EXPECT_EQ(unsigned_in->status, 302);
  EXPECT_EQ(unsigned_in->get_header_value("Location"), "/login");

  // Nothing, one character short, a trailing space and the wrong case: the password is neither
  // trimmed nor compared without regard to case.
  for (const char* wrong : {"", "hub-test-p", "hub-test-pw ", "HUB-TEST-PW"}) {
    SCOPED_TRACE(wrong);
    auto refused = stranger.sign_in(wrong);
    ASSERT_TRUE(refused);
    // A refused sign-in shows the form again with status 200, so the missing cookie and the error
    // element are what tell it from success.
    EXPECT_EQ(refused->status, 200);
    EXPECT_FALSE(refused->has_header("Set-Cookie"));
    EXPECT_NE(refused->body.find("id=\"login-error\""), std::string::npos);
  }

  Owner owner(first.port());
  auto signed_in = owner.sign_in(PASSWORD);
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(signed_in->status, 302);
  EXPECT_EQ(signed_in->get_header_value("Location"), "/");
  EXPECT_NE(signed_in->get_header_value("Set-Cookie").find("HttpOnly"), std::string::npos);
  EXPECT_EQ(owner.get("/")->status, 200);

  // Another hub process on the same database knows the session.
  Owner elsewhere(second.port());
  // The second server never issued this cookie; it can only accept it by looking the session up in
  // the shared database.
  elsewhere.cookies = owner.cookies;
  EXPECT_EQ(elsewhere.get("/")->status, 200);

  auto out = owner.keep(owner.client.Post("/logout", {{"Cookie", owner.cookie_header()}}, "", "text/plain"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 302);
  // The cookies were updated from the logout answer, so this request alone does not show that the
  // session ended; elsewhere still holds the old value and settles it.
  EXPECT_EQ(owner.get("/")->status, 302);
  // The session ended for every process, also for a browser that kept the old cookie.
  EXPECT_EQ(elsewhere.get("/")->status, 302);
}

// A browser of the report whose connections come from another loopback address.
void connect_from(Owner& owner, const std::string& address) {
  // httplib calls this on each new socket before it connects, so binding here sets the source
  // address the hub sees. The address is captured by value because the client keeps the function
  // after connect_from returns.
  owner.client.set_socket_options([address](socket_t sock) {
    // Zeroed, so the port stays 0 and the system picks a free one.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local);
  });
}

TEST(HubReport, RepeatedWrongPasswordsFromAnAddressWaitLongerAndOthersAreNotSlowed) {
  HubDatabase database;
  HUB_DATABASE_OR_RETURN(database);
  // Read once and then held, so waits pass only when the test moves offset and the seconds in the
  // messages are exact.
  const std::time_t base = std::time(nullptr);
  // Atomic because the server's threads may read the clock while the test moves it.
  std::atomic<std::time_t> offset{0};
  set_test_clock([&] { return base + offset.load(); });
  {
    // The inner block destroys the server and its clients before the clock is reset below, since
    // the clock function refers to local variables of this test.
    HubServer hub(database, PASSWORD);
    Owner guesser(hub.port());
    connect_from(guesser, "127.0.0.41");
    // Cuts out the text between the error element's opening tag and the end of its paragraph; no
    // answer and a page without an error both give empty text.
    auto error_of = [](const httplib::Result& result) {
      std::string body = result ? result->body : "";
      const std::string mark = "id=\"login-error\">";
      size_t at = body.find(mark);
      if (at == std::string::npos) return std::string();
      at += mark.size();
      return body.substr(at, body.find("</p>", at) - at);
    };
    // The first five wrong passwords get the plain error, the sixth names a wait of 1 s, and once
    // that second has passed the seventh names 2 s.
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(error_of(guesser.sign_in("guess")), "Palavra-passe errada") << i;
    EXPECT_EQ(error_of(guesser.sign_in("guess")), "Demasiadas tentativas falhadas; tente de novo daqui a 1 s");
    offset += 1;
    EXPECT_EQ(error_of(guesser.sign_in("guess")), "Demasiadas tentativas falhadas; tente de novo daqui a 2 s");
    // During the wait the right password is refused as well.
    auto early = guesser.sign_in(PASSWORD);
    ASSERT_TRUE(early);
    EXPECT_EQ(early->status, 200);
    EXPECT_FALSE(early->has_header("Set-Cookie"));
    EXPECT_EQ(error_of(early), "Demasiadas tentativas falhadas; tente de novo daqui a 2 s");

    // The owner elsewhere is not kept out by a stranger's guesses.
    Owner owner(hub.port());
    // The clock has not moved, so the guesser's wait is still running when this address signs in.
    connect_from(owner, "127.0.0.42");
    auto in = owner.sign_in(PASSWORD);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->status, 302);

    // The offset is now 1 + 2 = 3, the moment the 2 s wait ends, and the right password works
    // again.
    offset += 2;
    auto later = guesser.sign_in(PASSWORD);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->status, 302);
  }
  set_test_clock({});
}

TEST(HubReport, WithoutAnInstallationPasswordNobodySignsIn) {
  HubDatabase database;
  HUB_DATABASE_OR_RETURN(database);
  HubServer hub(database, "");
  Owner owner(hub.port());
  // An empty guess equals the empty installation password, so a plain comparison would let it in;
  // the hub has to refuse, and its page names the setting that is absent.
  auto refused = owner.sign_in("");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->has_header("Set-Cookie"));
  EXPECT_NE(refused->body.find("LOJIX_HUB_ADMIN_PASSWORD"), std::string::npos);
}

TEST(HubReport, TotalsPerBranchAndDay) {
  HubDatabase database;
  HUB_DATABASE_OR_RETURN(database);
  HubServer hub(database, PASSWORD);
  std::string key = database.add_shop("Loja Praia");
  // Two sales on the 19th add up to 100 + 200 = 300 and one on the 20th brings 1500, so this
  // branch shows two day rows. The settlement is a row of its own, listed in a separate table.
  ASSERT_TRUE(push(hub, key, "caixa-1",
                   {{"sales", json::array({sale(1, 100, "2026-12-19 09:00:00"), sale(2, 200, "2026-12-19 18:00:00"),
                                           sale(3, 1500, "2026-12-20 10:00:00")})},
                    {"daily", json::array({{{"local_id", 1}, {"doc_no", "DS-20261219-0001"}, {"day", "2026-12-19"},
                                            {"sales_total", 300}, {"cash_total", 250}, {"card_total", 50},
                                            {"sales_count", 2}}})}}));
  ASSERT_TRUE(push(hub, key, "caixa-2", {{"sales", json::array({sale(1, 40, "2026-12-20 11:00:00")})}}));
  // Outside the period asked for.
  ASSERT_TRUE(push(hub, key, "caixa-2", {{"sales", json::array({sale(2, 999, "2026-11-30 11:00:00")})}}));

  Owner owner(hub.port());
  owner.sign_in(PASSWORD);
  auto page = owner.get("/?lang=en&shop=" + std::to_string(shop_id(database, "Loja Praia")) +
                        "&from=2026-12-01&to=2026-12-31");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  const std::string& html = page->body;
  for (const auto& cells : std::vector<std::vector<std::string>>{{"caixa-1", "2026-12-19", "2", "300"},
                                                                 {"caixa-1", "2026-12-20", "1", "1,500"},
                                                                 {"caixa-2", "2026-12-20", "1", "40"}}) {
    EXPECT_NE(html.find(row_html(cells)), std::string::npos) << cells[0] << " " << cells[1];
  }
  // 2 + 1 = 3 documents and 300 + 1500 = 1,800 for the first machine.
  EXPECT_NE(html.find("<td>Branch total</td><td class=\"n\">3</td><td class=\"n\">1,800</td>"), std::string::npos);
  // The other machine's single sale of 40 brings the total to 4 documents and 1,840.
  EXPECT_NE(html.find("Grand total</td><td class=\"n\">4</td><td class=\"n\">1,840</td>"), std::string::npos);
  EXPECT_EQ(html.find("999"), std::string::npos);
  EXPECT_NE(html.find("<td>DS-20261219-0001</td><td class=\"n\">2</td><td class=\"n\">300</td><td class=\"n\">250</td>"
                      "<td class=\"n\">50</td>"),
            std::string::npos);
  // A date that is not one is said so, not queried.
  auto bad = owner.get("/?lang=en&from=2026-13&to=x");
  ASSERT_TRUE(bad);
  EXPECT_NE(bad->body.find("Invalid date"), std::string::npos);
}

TEST(HubReport, TwoShopsPushingAtOnceSeeOnlyTheirOwnRows) {
  HubDatabase database;
  HUB_DATABASE_OR_RETURN(database);
  HubServer hub(database, PASSWORD);
  std::string key_a = database.add_shop("Loja A");
  std::string key_b = database.add_shop("Loja B");
  // The same machine ids and local ids in both shops, pushed at the same time.
  auto pusher = [&](const std::string& key, double total, bool& all_ok) {
    all_ok = true;
    for (int batch = 0; batch < 10; ++batch) {
      json rows = json::array();
      // Ids go on from batch to batch: batch 0 sends 1 to 50 and batch 9 sends 451 to 500, so no
      // row repeats within a shop.
      for (int i = 1; i <= 50; ++i) rows.push_back(sale(batch * 50 + i, total, "2026-12-20 12:00:00"));
      // The push stands on the left of the &&, so later batches are still sent after one fails.
      all_ok = push(hub, key, "caixa-1", {{"sales", rows}}) && all_ok;
    }
  };
  bool ok_a = false, ok_b = false;
  // std::thread copies its arguments, so the result flag needs std::ref to reach the caller's
  // variable; each thread has its own flag, read only after the joins.
  std::thread a(pusher, key_a, 10.0, std::ref(ok_a));
  std::thread b(pusher, key_b, 1000.0, std::ref(ok_b));
  a.join();
  b.join();
  ASSERT_TRUE(ok_a && ok_b);
  // Two shops with 500 rows each. Were rows told apart by machine and local id alone, the second
  // shop's would count as repeats and only 500 would remain.
  EXPECT_EQ(database.count("hub_sales"), 1000);

  Owner owner(hub.port());
  owner.sign_in(PASSWORD);
  struct Expected {
    std::string shop;
    std::string total;
    std::string foreign_total;
  };
  // 500 sales at 10 make 5,000 and 500 at 1000 make 500,000, so a row leaking from the other shop
  // would change the total.
  for (const auto& expected : {Expected{"Loja A", "5,000", "500,000"}, Expected{"Loja B", "500,000", "5,000"}}) {
    SCOPED_TRACE(expected.shop);
    // The same day is both from and to and must still return its rows, so both ends belong to the
    // period.
    auto page = owner.get("/?lang=en&from=2026-12-20&to=2026-12-20&shop=" +
                          std::to_string(shop_id(database, expected.shop)));
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find(row_html({"caixa-1", "2026-12-20", "500", expected.total})), std::string::npos);
    // The angle brackets limit the match to a complete cell.
    EXPECT_EQ(page->body.find(">" + expected.foreign_total + "<"), std::string::npos);
  }
}

TEST(HubReport, PagesInEveryLanguage) {
  HubDatabase database;
  HUB_DATABASE_OR_RETURN(database);
  HubServer hub(database, PASSWORD);
  // The shop name here and the machine id below contain markup characters, so the page must escape
  // both a registered name and a value that came in with a push.
  std::string key = database.add_shop("Loja <Praia> & Filhos");
  ASSERT_TRUE(push(hub, key, "caixa-<1>", {{"sales", json::array({sale(1, 100, "2026-12-20 09:00:00")})}}));
  Owner owner(hub.port());
  owner.sign_in(PASSWORD);
  struct Case {
    const char* lang;
    const char* heading;
  };
  for (const auto& item : {Case{"pt", "Vendas por filial e dia"}, Case{"en", "Sales per branch and day"},
                           Case{"zh", "各分店每日销售"}}) {
    SCOPED_TRACE(item.lang);
    auto page = owner.get(std::string("/?from=2026-12-01&to=2026-12-31&lang=") + item.lang);
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find(item.heading), std::string::npos);
    EXPECT_NE(page->body.find("Loja &lt;Praia&gt; &amp; Filhos"), std::string::npos);
    EXPECT_NE(page->body.find("caixa-&lt;1&gt;"), std::string::npos);
    EXPECT_EQ(page->body.find("<Praia>"), std::string::npos);
    if (std::string(item.lang) != "zh") {
      EXPECT_FALSE(has_chinese(page->body));
      // Sent through the bare client without cookies, so the lang parameter alone decides the
      // language of the sign-in page.
      EXPECT_FALSE(has_chinese(owner.client.Get((std::string("/login?lang=") + item.lang).c_str())->body));
    }
  }
  // The language chosen stays for the next pages.
  auto remembered = owner.get("/?from=2026-12-01&to=2026-12-31");
  EXPECT_NE(remembered->body.find("各分店每日销售"), std::string::npos);
}

// Returns what the command prints to standard output, or empty text when it cannot be started. The
// exit status is dropped, so callers judge by the output and add 2>&1 when they want error
// messages in it.
std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  ::pclose(pipe);
  return output;
}

TEST(HubReport, EachTableExportsAsCsvAndPdfForTheShopAndPeriodShown) {
  HubDatabase database;
  HUB_DATABASE_OR_RETURN(database);
  HubServer hub(database, PASSWORD);
  std::string key = database.add_shop("Loja Mindelo");
  // 1250.7 separates the formats: the CSV keeps one decimal, while the PDF rounds to 1,251. The
  // sale of 777 lies in November, outside the period, and must not appear in the exports.
  ASSERT_TRUE(push(hub, key, "caixa-1",
                   {{"sales", json::array({sale(1, 1250.7, "2026-12-19 09:00:00"), sale(2, 200, "2026-12-20 18:00:00"),
                                           sale(3, 777, "2026-11-02 10:00:00")})},
                    {"daily", json::array({{{"local_id", 1}, {"doc_no", "DS-20261219-0001"}, {"day", "2026-12-19"},
                                            {"sales_total", 1250.7}, {"cash_total", 1000}, {"card_total", 250.7},
                                            {"sales_count", 1}}})}}));
  std::string query = "?shop=" + std::to_string(shop_id(database, "Loja Mindelo")) + "&from=2026-12-01&to=2026-12-31";
  Owner stranger(hub.port());
  // Exports need a session just like the page, so a direct link leads to the sign-in form.
  auto refused = stranger.get("/export/sales.csv" + query);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 302);
  EXPECT_EQ(refused->get_header_value("Location"), "/login");

  Owner owner(hub.port());
  owner.sign_in(PASSWORD);
  // Also sets the language for what follows: the CSV requests in the loop send no lang and still
  // expect English headings.
  auto page = owner.get("/" + query + "&lang=en");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("href=\"/export/sales.csv?shop="), std::string::npos);
  EXPECT_NE(page->body.find("href=\"/export/daily.pdf?shop="), std::string::npos);

  struct Case {
    std::string path;
    std::string expected;
  };
  // Each file starts with the UTF-8 byte order mark and ends its lines with CR LF. The mark is a
  // separate literal because the B of "Branch" is a hex digit and would otherwise be read as part
  // of the last \x escape.
  for (const auto& item : std::vector<Case>{
           {"/export/sales.csv", "\xEF\xBB\xBF" "Branch,Day,Documents,Total (CVE)\r\ncaixa-1,2026-12-19,1,1250.7\r\n"
                                 "caixa-1,2026-12-20,1,200.0\r\n"},
           {"/export/daily.csv", "\xEF\xBB\xBF" "Branch,Day,No.,Documents,Total (CVE),Cash (CVE),Card (CVE)\r\n"
                                 "caixa-1,2026-12-19,DS-20261219-0001,1,1250.7,1000.0,250.7\r\n"}}) {
    SCOPED_TRACE(item.path);
    auto csv = owner.get(item.path + query);
    ASSERT_TRUE(csv);
    EXPECT_EQ(csv->status, 200);
    EXPECT_EQ(csv->get_header_value("Content-Type"), "text/csv; charset=utf-8");
    // The whole file is compared, so an extra row, a missing one or a different number format
    // fails.
    EXPECT_EQ(csv->body, item.expected);
  }
  // The Portuguese CSV has no Chinese label.
  auto pt = owner.get("/export/daily.csv" + query + "&lang=pt");
  ASSERT_TRUE(pt);
  // Compares only the heading line, by asking whether the body starts with it.
  EXPECT_EQ(pt->body.rfind("\xEF\xBB\xBF" "Filial,Dia,N.º,Documentos,Total (CVE),Dinheiro (CVE),Cartão (CVE)\r\n", 0), 0u);

  auto pdf = owner.get("/export/sales.pdf" + query + "&lang=en");
  ASSERT_TRUE(pdf);
  ASSERT_EQ(pdf->status, 200);
  EXPECT_EQ(pdf->get_header_value("Content-Type"), "application/pdf");
  std::string file = ::testing::TempDir() + "/hub_sales.pdf";
  {
    FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(pdf->body.data(), 1, pdf->body.size(), out);
    // Closing writes out what is still buffered, so pdftotext below reads a complete file.
    std::fclose(out);
  }
  // Error output is merged in, so if the tool is absent or rejects the file, its message appears
  // in the failed checks.
  std::string text = run("pdftotext -layout '" + file + "' - 2>&1");
  EXPECT_NE(text.find("Lojix Hub — Report — Sales per branch and day"), std::string::npos) << text;
  // Two rows, one per day in December.
  EXPECT_NE(text.find("Loja Mindelo | Period: 2026-12-01 – 2026-12-31 | 2 rows"), std::string::npos) << text;
  EXPECT_NE(text.find("1,251"), std::string::npos) << text;
  EXPECT_EQ(text.find("777"), std::string::npos) << text;

  for (const std::string& bad : std::vector<std::string>{"/export/users.csv" + query, "/export/sales.csv?from=2026-13-01&to=x"}) {
    auto answer = owner.get(bad);
    ASSERT_TRUE(answer);
    // An unknown table is 404, while a known table with unreadable dates is 400.
    EXPECT_EQ(answer->status, bad.find("users") != std::string::npos ? 404 : 400) << bad;
  }
}

TEST(HubCommand, AddShopPrintsTheNewKeyAloneOnOneLine) {
  HubDatabase database;
  HUB_DATABASE_OR_RETURN(database);
  ::setenv("LOJIX_HUB_DATABASE", database.connection_string().c_str(), 1);
  // The child process inherits the connection string from the environment set just above, so it
  // registers the shop in this test's database.
  std::string output = run(testing::hub_executable() + " add-shop 'Loja Nova' 2>&1");
  // The whole output must match: four groups of six characters joined by hyphens, 4 x 6 + 3 = 27,
  // and one newline. A stray log line would fail it, as error output is included.
  EXPECT_TRUE(std::regex_match(output, std::regex("[A-Z2-7]{6}(-[A-Z2-7]{6}){3}\n"))) << output;
  std::string key = output.substr(0, output.size() - 1);
  EXPECT_EQ(database.count("hub_shops", "name = 'Loja Nova'"), 1);
  // Started only after the command has run, and the printed key must then work for a real push.
  HubServer hub(database, PASSWORD);
  EXPECT_TRUE(push(hub, key, "caixa-1", {{"sales", json::array({sale(1, 5, "2026-12-20 09:00:00")})}}));
  // Without a name it refuses and registers nothing.
  run(testing::hub_executable() + " add-shop >/dev/null 2>&1");
  EXPECT_EQ(database.count("hub_shops"), 1);
}

}  // namespace
}  // namespace lojix
