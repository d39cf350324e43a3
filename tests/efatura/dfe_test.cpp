// The DFE query against the document stand-in: parameters and headers, paging to the last page,
// the service's refusals and failures, the totals, and the statistics PDF read back as text.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/money.h"
#include "efatura/dfe.h"
#include "efatura/pdf_text.h"
#include "efatura/stand_ins.h"

namespace lojix::testing {
namespace {

using json = nlohmann::json;

efatura::Context dfe_context(const DfeStandIn& dfe, double timeout = 5) {
  efatura::Context context;
  context.services = {"", "", dfe.base()};
  context.timeouts.dfe = timeout;
  return context;
}

int param_of(const std::string& target, const std::string& name) {
  // The separator is part of the search, since "Page=" alone would also match the end of
  // "ItemsPerPage=".
  for (const char* separator : {"?", "&"}) {
    size_t at = target.find(separator + name + "=");
    // The 2 skips the separator and the equals sign. atoi then stops at the next "&", so
    // "&Page=3&x" gives 3. A missing parameter gives -1, which no expected page number equals.
    if (at != std::string::npos) return std::atoi(target.c_str() + at + name.size() + 2);
  }
  return -1;
}

TEST(DfeQuery, ParametersInOrderAndTheServiceHeaders) {
  DfeStandIn dfe;
  dfe.set_documents("E", make_documents(3, "E"));
  struct Case {
    efatura::DfeQuery query;
    std::string target;
  };
  // The paging parameters come first. "E" searches by emitter, and the other values used here,
  // even "X", by receiver. Empty dates and type lists are left out altogether. Values are
  // form-encoded but not checked: a comma becomes %2C, a slash %2F, a space "+", and a date in
  // another format passes through as it is.
  const std::vector<Case> cases = {
      {{"123456789", "E", "2025-03-01", "2025-03-31", 1, 100, "FTE,FRE"},
       "/v2/dfe?ItemsPerPage=100&Page=1&EmitterTaxId=123456789&AuthorizedDateStart=2025-03-01"
       "&AuthorizedDateEnd=2025-03-31&DocumentTypeCodes=FTE%2CFRE"},
      {{"123456789", "R", "", "", 3, 100, ""}, "/v2/dfe?ItemsPerPage=100&Page=3&ReceiverTaxId=123456789"},
      {{"123 456", "X", "1/3/2025", "", 2, 50, ""},
       "/v2/dfe?ItemsPerPage=50&Page=2&ReceiverTaxId=123+456&AuthorizedDateStart=1%2F3%2F2025"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    json answer = efatura::query_dfe(dfe_context(dfe), "tok-1", cases[i].query);
    EXPECT_EQ(answer["succeeded"], true);
    auto seen = dfe.seen();
    ASSERT_EQ(seen.targets.size(), i + 1);
    EXPECT_EQ(seen.targets[i], cases[i].target);
    const auto& headers = seen.headers[i];
    auto header = [&](const char* name) {
      // Looked up with find, so a header that was not sent reads as "<absent>" in the failure
      // message.
      auto it = headers.find(name);
      return it == headers.end() ? std::string("<absent>") : it->second;
    };
    EXPECT_EQ(header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(header("cv-ef-repository-code"), "1");
    EXPECT_EQ(header("Accept"), "application/json");
    EXPECT_EQ(header("User-Agent"), "Mozilla/5.0");
  }
}

TEST(DfeFetch, PagesUntilTheTotalOrAnEmptyPage) {
  struct Case {
    const char* name;
    int documents;
    std::optional<int64_t> total_override;
    std::optional<int> empty_from;
    size_t expected_items;
    int64_t expected_total;
    int expected_pages;
  };
  // Fetching stops once the items reach the announced total or a page comes back empty. With 200
  // documents the total is met after page 2, so no third request goes out. With 150 documents and
  // 1000 announced, page 2 brings only 50, which does not end it; the empty page 3 does. The
  // announced total is reported as received, even when fewer items arrived.
  const std::vector<Case> cases = {
      {"250 in three pages", 250, std::nullopt, std::nullopt, 250, 250, 3},
      {"exactly two pages", 200, std::nullopt, std::nullopt, 200, 200, 2},
      {"nothing", 0, std::nullopt, std::nullopt, 0, 0, 1},
      {"total 0 ends after page 1", 40, 0, std::nullopt, 40, 0, 1},
      {"an empty page ends it early", 350, std::nullopt, 3, 200, 350, 3},
      {"the total promises more than there is", 150, 1000, std::nullopt, 150, 1000, 3},
  };
  for (const Case& c : cases) {
    DfeStandIn::Options options;
    options.total_override = c.total_override;
    options.empty_from_page = c.empty_from;
    DfeStandIn dfe(options);
    dfe.set_documents("R", make_documents(c.documents, "R"));
    auto fetched = efatura::fetch_all(dfe_context(dfe), "tok", "123456789", "R", "2025-03-01", "2025-03-31");
    // Both checks abort, because the items are dereferenced below and exist only when the fetch
    // succeeded.
    ASSERT_TRUE(fetched.error.empty()) << c.name << ": " << fetched.error;
    ASSERT_TRUE(fetched.items) << c.name;
    EXPECT_EQ(fetched.items->size(), c.expected_items) << c.name;
    EXPECT_EQ(fetched.total, c.expected_total) << c.name;
    auto seen = dfe.seen();
    // The number of requests is the real proof of the stopping rule: one page too many could still
    // give the right items.
    ASSERT_EQ(seen.targets.size(), static_cast<size_t>(c.expected_pages)) << c.name;
    for (int page = 0; page < c.expected_pages; ++page) {
      EXPECT_EQ(param_of(seen.targets[page], "Page"), page + 1) << c.name;
      EXPECT_EQ(param_of(seen.targets[page], "ItemsPerPage"), 100) << c.name;
    }
    // Documents arrive in order and as received.
    for (size_t i = 0; i < fetched.items->size(); ++i)
      ASSERT_EQ((*fetched.items)[i]["DocumentNumber"], 1000 + static_cast<int>(i)) << c.name;
    if (!fetched.items->empty()) EXPECT_EQ((*fetched.items)[0]["Iud"], "CV0") << c.name;
  }
}

TEST(DfeFetch, RefusalsAndFailuresBecomeTheErrorText) {
  // Longer than the 200 characters of a body that the error text keeps, so the expected messages
  // hold only x's and never reach "-end".
  const std::string long_body = std::string(300, 'x') + "-end";
  struct Case {
    const char* name;
    // Changes the answer for a page by its number, counted from 1.
    std::function<void(DfeStandIn::Options&)> setup;
    std::string error;  // exact, or a prefix when it ends with "*"
  };
  // A refusal takes its text from the description of the first message. When the list is empty,
  // missing, or has no description, the general text stands in. An answer without "succeeded"
  // counts as a refusal too.
  const std::vector<Case> cases = {
      {"refused without messages", [](auto& o) { o.page_body[1] = R"({"succeeded": false, "messages": []})"; }, "查询失败"},
      {"refused without any member", [](auto& o) { o.page_body[1] = R"({"payload": {"items": []}})"; }, "查询失败"},
      {"refused, message without text", [](auto& o) { o.page_body[1] = R"({"succeeded": false, "messages": [{"code": "E1"}]})"; },
       "查询失败"},
      {"refused with its reason",
       [](auto& o) { o.page_body[1] = R"({"succeeded": false, "messages": [{"description": "NIF inválido"}, {"description": "x"}]})"; },
       "NIF inválido"},
      {"403 with a long body", [](auto& o) { o.page_status[1] = 403; }, "HTTP 403: " + long_body.substr(0, 200)},
      {"500 on the second page", [](auto& o) { o.page_status[2] = 500; }, "HTTP 500: " + long_body.substr(0, 200)},
      {"HTML instead of JSON", [](auto& o) { o.page_body[1] = "<html><body>Manutenção</body></html>"; }, "the DFE answer is not JSON"},
      {"a truncated page", [](auto& o) { o.page_body[2] = R"({"succeeded": true, "payload": {"allPagesItemCount": 250, "items": [{"Doc)"; },
       "the DFE answer is not JSON"},
      {"a time-out", [](auto& o) { o.page_delay_ms[1] = 1500; }, "Timeout was reached*"},
  };
  for (const Case& c : cases) {
    DfeStandIn::Options options;
    c.setup(options);
    DfeStandIn dfe(options);
    // 250 documents make three pages, so the failures planted on page 2 are actually reached.
    dfe.set_documents("E", make_documents(250, "E"));
    // The limit of 0.4 seconds is well under the 1500 ms delay of the time-out case, while the
    // undelayed pages have to answer within it.
    auto fetched = efatura::fetch_all(dfe_context(dfe, 0.4), "tok", "123456789", "E", "2025-03-01", "2025-03-31");
    // A failure on page 2 also discards the 100 documents of page 1; the caller never gets part of
    // a list.
    EXPECT_FALSE(fetched.items) << c.name;
    // Only the beginning of the time-out message is fixed; what follows can differ from run to
    // run.
    if (c.error.back() == '*')
      EXPECT_EQ(fetched.error.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << c.name << ": " << fetched.error;
    else
      EXPECT_EQ(fetched.error, c.error) << c.name;
  }
  // Nobody listening at all.
  efatura::Context nowhere;
  nowhere.services.dfe_url = "http://127.0.0.1:1";
  nowhere.timeouts.dfe = 2;
  auto fetched = efatura::fetch_all(nowhere, "tok", "1", "E", "2025-03-01", "2025-03-31");
  EXPECT_FALSE(fetched.items);
  EXPECT_FALSE(fetched.error.empty());
  // The wording comes from the network layer, so only its presence and its length limit are
  // checked.
  EXPECT_LE(fetched.error.size(), 200u);
}

TEST(DfeFetch, AnswersOfAnotherShapeThrow) {
  // These bodies are valid JSON and, but for the last, claim success, yet cannot be read as a
  // page: no payload, items that are not a list, a total that is text, or an array at the top.
  // They raise an exception, whereas refusals and broken JSON end up in the error text.
  for (const char* body : {R"({"succeeded": true, "payload": null})", R"({"succeeded": true})",
                           R"({"succeeded": true, "payload": {"items": {"a": 1}}})",
                           R"({"succeeded": true, "payload": {"allPagesItemCount": "many", "items": []}})", "[1, 2]"}) {
    DfeStandIn::Options options;
    options.page_body[1] = body;
    DfeStandIn dfe(options);
    // The exceptions of nlohmann's library derive from std::exception directly, so one let through
    // unconverted would not satisfy this check.
    EXPECT_THROW(efatura::fetch_all(dfe_context(dfe), "tok", "1", "E", "2025-03-01", "2025-03-31"), std::runtime_error)
        << body;
  }
}

TEST(DfeTotals, SumsCountAbsentAmountsAsZeroAndRoundOnce) {
  json items = json::parse(R"([
    {"PayableAmount": 0.5, "TaxTotalAmount": 0.001},
    {"PayableAmount": 0.5, "TaxTotalAmount": 0.003},
    {"PayableAmount": 0.006},
    {"PayableAmount": null, "TaxTotalAmount": null},
    {"Other": 1}
  ])");
  auto sums = efatura::summarize(items);
  // The amounts add up to 1.006 and the taxes to 0.004. The net is taken from the unrounded sums:
  // 1.002 gives 1.0, where subtracting the rounded figures would give 1.01.
  EXPECT_EQ(round2(sums.amount), 1.01);
  EXPECT_EQ(round2(sums.tax), 0.0);
  EXPECT_EQ(round2(sums.amount - sums.tax), 1.0);
  // An amount sent as text is accepted with a decimal point. A decimal comma or a list throws, so
  // a malformed amount is not quietly counted as zero the way an absent one is.
  EXPECT_EQ(efatura::amount_of(json::parse(R"({"PayableAmount": "12.5"})"), "PayableAmount"), 12.5);
  EXPECT_THROW(efatura::amount_of(json::parse(R"({"PayableAmount": "12,5"})"), "PayableAmount"), std::exception);
  EXPECT_THROW(efatura::amount_of(json::parse(R"({"PayableAmount": [1]})"), "PayableAmount"), std::exception);
  // Halves go to the even neighbour: 2.5 gives 2 but 3.5 gives 4, and -1234.5 gives -1,234. 999.5
  // also shows the comma appearing only after rounding.
  for (auto [value, text] : std::vector<std::pair<double, std::string>>{
           {1234567.5, "1,234,568"}, {2.5, "2"}, {3.5, "4"}, {0, "0"}, {999.5, "1,000"}, {-1234.5, "-1,234"}})
    EXPECT_EQ(efatura::whole_amount(value), text) << value;
}

TEST(StatsPdf, LandscapeSheetWithItsLabelsRowsAndSums) {
  ShopSettings settings;
  settings.company_name = "Mercado & Filhos";
  settings.nif = "123456789";
  json items = make_documents(3, "E", 1234567.5, 2.5);
  // The third document now counts as zero in the amount but keeps its tax and its place in the
  // count. So the amount is 2 x 1234567.5 = 2,469,135, the tax 3 x 2.5 = 7.5, printed as 8, and
  // the net 2,469,127.5, printed as 2,469,128.
  items[2].erase("PayableAmount");
  items[1]["ReceiverName"] = "Cliente com um nome muito comprido para a coluna";
  std::string pdf = efatura::build_stats_pdf(settings, "E", "2025-03-01", "2025-03-31", items, 3);
  auto reading = read_pdf(pdf);
  const std::string& text = reading.text;
  EXPECT_NE(reading.info.find("Title:           e-Fatura Vendas"), std::string::npos) << reading.info;
  // The longer side comes first, which is what makes the A4 sheet landscape.
  EXPECT_NE(reading.info.find("841.89 x 595.276 pts (A4)"), std::string::npos) << reading.info;
  EXPECT_NE(reading.info.find("Pages:           1"), std::string::npos) << reading.info;
  for (const std::string& expected :
       {std::string("Mercado & Filhos — 电子销售单 (e-Fatura)"), std::string("NIF: 123456789"),
        std::string("期间: 2025-03-01 ~ 2025-03-31"), std::string("共 3 条"), std::string("金额(CVE)"),
        std::string("税额(CVE)"), std::string("开票时间"), std::string("类型"), std::string("编号"), std::string("系列"),
        std::string("对方"), std::string("软件"), std::string("Cliente 0"), std::string("300000000"),
        std::string("Cliente com um nome muito c"), std::string("2025-03-01T10:15"), std::string("合计"),
        std::string("1,234,568"), std::string("2,469,135"), std::string("总金额: 2,469,135 CVE"),
        std::string("税额: 8 CVE"), std::string("净额: 2,469,128 CVE"), std::string("笔数: 3")})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  // Names are cut at 28 characters, times at 16, and the emitter's side is not the counterpart.
  EXPECT_EQ(text.find("muito comprido"), std::string::npos) << text;
  EXPECT_EQ(text.find("10:15:30"), std::string::npos) << text;
  EXPECT_EQ(text.find("Mercado Teste"), std::string::npos) << text;

  // Purchases name the emitter; a long list continues on pages that repeat the header row.
  json received = make_documents(120, "R");
  // With empty settings the heading falls back to a default company name. Documents are numbered
  // from 0, so "Fornecedor 119" is the last of the 120.
  auto purchases = read_pdf(efatura::build_stats_pdf(ShopSettings{}, "R", "2025-01-01", "2025-12-31", received, 120));
  EXPECT_NE(purchases.info.find("Title:           e-Fatura Compras"), std::string::npos);
  EXPECT_NE(purchases.text.find("Lojix — 电子采购单 (e-Fatura)"), std::string::npos);
  EXPECT_NE(purchases.text.find("Fornecedor 119"), std::string::npos);
  EXPECT_NE(purchases.text.find("笔数: 120"), std::string::npos);
  // The form feed marks the end of the first page. Searching from there keeps the header row of
  // page one from satisfying the check.
  size_t page_break = purchases.text.find('\f');
  ASSERT_NE(page_break, std::string::npos);
  EXPECT_NE(purchases.text.find("开票时间", page_break), std::string::npos) << "header row not repeated";
}

TEST(StatsPdf, FileNames) {
  // The side picks the word, Vendas for "E" and Compras for "R", and the dates go in unchanged.
  EXPECT_EQ(efatura::stats_file_name("E", "2025-03-01", "2025-03-31"), "Efatura_Vendas_2025-03-01_2025-03-31.pdf");
  EXPECT_EQ(efatura::stats_file_name("R", "2025-01-01", "2025-12-31"), "Efatura_Compras_2025-01-01_2025-12-31.pdf");
}

}  // namespace
}  // namespace lojix::testing
