// Letterhead lines and paper size shared by every printed document.
#include <gtest/gtest.h>

#include "documents/pdf.h"

namespace lojix::documents {
namespace {

using nlohmann::json;
using Lines = std::vector<std::string>;

// A receipt_header with any characters, even only blanks, switches the automatic lines off; an
// empty, null or absent one leaves them on. The automatic lines come in the fixed order name, NIF,
// address, phone, and a field without a value gives no line.
TEST(HeaderLines, FollowTheCustomTextOrTheCompanyData) {
  struct Case {
    const char* name;
    json settings;
    Lines expected;
  };
  const Case cases[] = {
      {"custom text replaces the company data",
       {{"receipt_header", "Loja A\nRua B"}, {"company_name", "Ignored"}},
       {"Loja A", "Rua B"}},
      {"blank and space-only lines are dropped", {{"receipt_header", "Loja A\n\nRua B\n   \nTel 1"}}, {"Loja A", "Rua B", "Tel 1"}},
      {"a kept line keeps its leading spaces", {{"receipt_header", "Loja A\n   \n  Rua B"}}, {"Loja A", "  Rua B"}},
      {"carriage returns of a text area are not part of the lines", {{"receipt_header", "Loja A\r\nRua B\r\n"}}, {"Loja A", "Rua B"}},
      {"automatic lines in order",
       {{"company_name", "Loja"}, {"nif", "123"}, {"address", "Praia"}, {"phone", "999"}, {"receipt_header", ""}},
       {"Loja", "NIF: 123", "Praia", "Tel: 999"}},
      {"only the phone", {{"phone", "991 2345"}, {"company_name", ""}, {"receipt_header", nullptr}}, {"Tel: 991 2345"}},
      {"null fields count as empty", {{"company_name", nullptr}, {"nif", "5"}}, {"NIF: 5"}},
      {"nothing at all", json::object(), {}},
      {"a header of blanks only gives no lines and no automatic ones", {{"receipt_header", " \n "}, {"company_name", "X"}}, {}},
  };
  // The case name is printed on failure, since the settings and lines alone would not tell which
  // rule broke.
  for (const Case& c : cases) EXPECT_EQ(_header_lines(ShopSettings::from_row(c.settings)), c.expected) << c.name;
}

// The letter case does not matter, and a null value counts as empty. Any other name tried here,
// even the larger A3, gives A5.
TEST(PaperSize, IsA4OnlyForA4OrEmpty) {
  struct Case {
    json value;
    bool a4;
  };
  const Case cases[] = {{"a4", true}, {"A4", true}, {"", true},       {nullptr, true},
                        {"a5", false}, {"A5", false}, {"Letter", false}, {"A3", false}};
  for (const Case& c : cases) {
    PageSize size = _paper_size(ShopSettings::from_row(json{{"paper_size", c.value}}));
    EXPECT_DOUBLE_EQ(size.width, c.a4 ? A4.width : A5.width) << c.value.dump();
    EXPECT_DOUBLE_EQ(size.height, c.a4 ? A4.height : A5.height) << c.value.dump();
  }
  // Settings that were never filled from a row also give A4.
  EXPECT_DOUBLE_EQ(_paper_size(ShopSettings{}).width, A4.width);
}

// The space between size and colour stays when one of them is missing, hence "( Azul)" and "(42
// )". A number is printed as text. Input that is empty, not JSON or not an object gives an empty
// suffix instead of an error.
TEST(VariantSuffix, ReadsSizeAndColourOfAJsonObject) {
  EXPECT_EQ(variant_suffix(R"({"size":"M","color":"Azul"})"), "(M Azul)");
  EXPECT_EQ(variant_suffix(R"({"color":"Azul"})"), "( Azul)");
  EXPECT_EQ(variant_suffix(R"({"size":42})"), "(42 )");
  EXPECT_EQ(variant_suffix(""), "");
  EXPECT_EQ(variant_suffix("not json"), "");
  EXPECT_EQ(variant_suffix(R"(["M","Azul"])"), "");
}

// A method without a label of its own is printed under its stored name.
TEST(PaymentLabel, NamesTheKnownMethodsAndKeepsOthers) {
  EXPECT_EQ(payment_label("cash"), "Dinheiro");
  EXPECT_EQ(payment_label("card"), "Cartão");
  EXPECT_EQ(payment_label("transfer"), "Transferência");
  EXPECT_EQ(payment_label("vale"), "vale");
}

}  // namespace
}  // namespace lojix::documents
