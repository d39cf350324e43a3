// The document centre page through the real server: the file list it embeds for its script
// holds every name as it is, whatever characters the name carries, and nothing in it can end or
// open markup.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "support/test_server.h"

namespace lojix::testing {
namespace {

using json = nlohmann::json;

TEST(DocsPage, EmbedsEveryFileNameAsItIs) {
  TestServer server;
  std::filesystem::path invoices = server.home().data() / "receipts" / "FT";
  std::filesystem::create_directories(invoices);
  const std::set<std::string> names = {
      "FT-20250101-0001.pdf", "a<b>.pdf",   "x&y.pdf",          "q\"uote.pdf",       "back\\slash.pdf",
      "line\u2028sep.pdf",    "para\u2029.pdf", "发票-中文.pdf", "tab\there.pdf",     "<!--x.pdf",
      "<script.pdf",          "\xe2\x82\xac-euro.pdf",
  };
  for (const std::string& name : names) std::ofstream(invoices / name) << name;
  TestClient admin = server.admin();
  for (const char* lang : {"zh", "pt"}) {
    admin.get(std::string("/lang/") + lang);
    auto page = admin.get("/docs");
    ASSERT_EQ(page.status, 200);
    const std::string open = "<script type=\"application/json\" id=\"docs-files\">";
    size_t from = page.body.find(open);
    ASSERT_NE(from, std::string::npos);
    from += open.size();
    size_t to = page.body.find("</script>", from);
    ASSERT_NE(to, std::string::npos);
    std::string embedded = page.body.substr(from, to - from);
    EXPECT_EQ(page.body.find("lojix-docs-files"), std::string::npos);  // the list's place holder is gone
    EXPECT_EQ(embedded.find_first_of("<>&"), std::string::npos) << embedded;
    EXPECT_EQ(embedded.find("\u2028"), std::string::npos);
    json files = json::parse(embedded);
    std::set<std::string> listed;
    for (const json& entry : files["fatura"]) {
      listed.insert(entry[0].get<std::string>());
      EXPECT_EQ(entry[1], entry[0].get<std::string>().size());
    }
    EXPECT_EQ(listed, names) << lang;
  }
}

}  // namespace
}  // namespace lojix::testing
