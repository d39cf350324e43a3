/*
 * Checks how customers are identified, looked up and saved. Names are compared in a reduced form,
 * NIF checks look in the local customers table first, and the formal-customer check reports the
 * first field that fails. The quick form and the full form both trim what they store and guard the
 * discount rate with its own permission. The database tests share one fixture database within each
 * test, so row counts and search results build on the customers added before.
 */
#include <gtest/gtest.h>

#include "support/domain_fixture.h"
#include "customers/customers.h"

namespace lojix::testing {
namespace {

using customers::_norm_name;
using customers::FormalCustomer;
using customers::validate_formal_customer;
using customers::verify_nif;

// Two names count as the same when their reduced forms are equal. Case, spaces, hyphens and
// punctuation drop out, but accents stay significant, so "João" and "Joao" are different people.
TEST(NormName, KeepsLettersDigitsAndPortugueseAccentsOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"Maria da Luz Silva", "MARIA DA LUZ SILVA", true},
      {"Maria da Luz Silva", "Maria-da-Luz Silva", true},
      {"Maria da Luz Silva", "Maria Silva", false},
      {"Silva-Lopes Ana", "silva lopes ana", true},
      {"João", "Joao", false},
      {"JOÃO CONCEIÇÃO", "joão conceição", true},
      {"O'Neil, J. Jr.", "oneiljjr", true},
      {"Ñuño Müller", "ñuñomüller", true},
      {"Ana 2", "ana2", true},
      {"陈 Ana", "ana", true},  // letters outside the kept set disappear
  };
  for (const auto& c : cases) EXPECT_EQ(_norm_name(c.a) == _norm_name(c.b), c.equal) << c.a << " / " << c.b;
  EXPECT_EQ(_norm_name("Çá-Ê ü"), "çáêü");
  EXPECT_EQ(_norm_name(""), "");
  // The space after the escape also matters to the compiler: a hex escape takes all hex digits
  // that follow, so "\xfebad" would be read as one number.
  EXPECT_EQ(_norm_name("\xff\xfe bad"), "bad");  // malformed UTF-8 is dropped, not a crash
}

class Customers : public PosTest {};

// The NIF picks the customer and the name is then compared with that customer's. Once the NIF is
// found, a mismatch reports the stored name.
TEST_F(Customers, VerifyNifAgainstTheLocalFile) {
  add_customer("Maria da Luz Silva", "123456789");
  add_customer("Outra Pessoa", "123456789");  // same NIF later: the first one counts

  auto ok = verify_nif(db, "123456789", "MARIA DA LUZ SILVA");
  EXPECT_TRUE(ok.verified);
  EXPECT_EQ(ok.message, "✅ 本地客户，姓名一致");

  // This name is on file under the same NIF, but on the later row. It still fails, and the message
  // names the first customer.
  auto second = verify_nif(db, "123456789", "Outra Pessoa");
  EXPECT_FALSE(second.verified);
  EXPECT_EQ(second.message, "⚠️ 姓名与登记不符（本地客户：Maria da Luz Silva）");

  // An empty name does not skip the comparison; it is treated as a mismatch.
  auto empty_name = verify_nif(db, "123456789", "");
  EXPECT_FALSE(empty_name.verified);
  EXPECT_EQ(empty_name.message, "⚠️ 姓名与登记不符（本地客户：Maria da Luz Silva）");

  // Unknown NIF: the message depends on whether e-Fatura access is configured.
  set_setting("efatura_client_id", "");
  auto unknown = verify_nif(db, "876500219", "Maria");
  EXPECT_FALSE(unknown.verified);
  EXPECT_EQ(unknown.message, "NIF 格式正确；未在本地客户库找到（接入 e-Fatura 后可自动读取税务局登记名）");
  set_setting("efatura_client_id", "client");
  set_setting("efatura_api_base", "https://example.cv");
  EXPECT_EQ(verify_nif(db, "876500219", "Maria").message,
            "NIF 格式正确；税务局实名核验将在 e-Fatura 凭据接入后自动启用");
  // The client id is still set here. Removing the base address alone brings the first message
  // back, so both settings are needed for access to count as configured.
  set_setting("efatura_api_base", "");
  EXPECT_EQ(verify_nif(db, "876500219", "Maria").message,
            "NIF 格式正确；未在本地客户库找到（接入 e-Fatura 后可自动读取税务局登记名）");
}

// The checks run in the order NIF, name, phone, email, and the first failure is the one reported.
// The row with ten digits and nothing else filled in shows this: it gets the NIF message, not the
// one about the name.
TEST(ValidateFormalCustomer, ChecksInOrder) {
  struct Case {
    // The braces fill the fields by position: NIF, name, phone, a field left empty in each row,
    // and email. A new or moved field in FormalCustomer would silently shift these values.
    FormalCustomer customer;
    const char* error;  // nullptr: acceptable
  };
  // Spaces around a NIF are tolerated, while a name or phone of spaces counts as missing. An email
  // of spaces counts as not given, which is allowed.
  const Case cases[] = {
      {{"", "Ana", "991", "", ""}, "开票必须填写客户 NIF（9 位数字）"},
      {{"12345678", "Ana", "991", "", ""}, "开票必须填写客户 NIF（9 位数字）"},
      {{"12345678a", "Ana", "991", "", ""}, "开票必须填写客户 NIF（9 位数字）"},
      {{"1234567890", "", "", "", ""}, "开票必须填写客户 NIF（9 位数字）"},
      {{" 123456789 ", "  ", "991", "", ""}, "开票必须填写客户全名（需与税务局登记一致）"},
      {{"123456789", "Ana", " ", "", ""}, "开票必须填写客户电话"},
      {{"123456789", "Ana", "991", "", "ana@mail"}, "email 格式不正确（如 cliente@exemplo.cv；选填）"},
      {{"123456789", "Ana", "991", "", "ana.mail.cv"}, "email 格式不正确（如 cliente@exemplo.cv；选填）"},
      {{"123456789", "Ana", "991", "", "ana@mail.cv"}, nullptr},
      {{"123456789", "Ana", "991", "", ""}, nullptr},
      {{"123456789", "Ana", "991", "", "   "}, nullptr},
  };
  for (const auto& c : cases) {
    auto error = validate_formal_customer(c.customer);
    if (c.error)
      EXPECT_EQ(error.value_or("(none)"), c.error) << c.customer.nif << "/" << c.customer.name;
    else
      EXPECT_FALSE(error.has_value()) << *error;
  }
}

// A NIF of the wrong length is an error, but a well-formed one that nobody has is a normal answer
// with status 200, source "none" and no customer.
TEST_F(Customers, NifLookup) {
  int64_t id = add_customer("Maria da Luz Silva", "223456789");
  auto short_nif = customers::nif_lookup(db, "22345678", "Maria");
  EXPECT_EQ(short_nif.status, 400);
  EXPECT_EQ(short_nif.body["error"], "NIF 应为 9 位数字");

  auto unknown = customers::nif_lookup(db, " 999999998 ", "Maria");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body["source"], "none");
  EXPECT_TRUE(unknown.body["customer"].is_null());
  EXPECT_EQ(unknown.body["verified"], false);
  // Finding the text at position 0 means that the message starts with it. The rest depends on the
  // e-Fatura settings, which this test does not set.
  EXPECT_EQ(unknown.body["message"].get<std::string>().rfind("NIF 格式正确；", 0), 0u);

  auto known = customers::nif_lookup(db, "223456789", " maria-da-luz silva ");
  EXPECT_EQ(known.body["ok"], true);
  EXPECT_EQ(known.body["source"], "local");
  EXPECT_EQ(known.body["customer"]["id"], id);
  EXPECT_EQ(known.body["verified"], true);
}

// Only the name is required. The other texts become empty strings rather than null, the type
// becomes normal and the rate 0.
TEST_F(Customers, QuickCreation) {
  auto created = customers::create_customer_quick(db, {{"name", "  Só Nome  "}}, cashier());
  ASSERT_EQ(created.status, 200);
  const json& row = created.body["customer"];
  EXPECT_EQ(row["name"], "Só Nome");
  for (const char* column : {"nif", "phone", "email", "address", "industry"}) EXPECT_EQ(row[column], "") << column;
  EXPECT_EQ(row["type"], "normal");
  EXPECT_EQ(row["discount_rate"].get<double>(), 0);

  // The rate arrives as text and is stored as the number 7.5. Setting one needs the discount
  // permission, hence the special actor.
  auto full = customers::create_customer_quick(
      db, {{"name", "Loja X"}, {"nif", " 333444555 "}, {"type", "wholesale"}, {"discount_rate", "7.5"}}, actor_with({"discount"}));
  EXPECT_EQ(full.body["customer"]["nif"], "333444555");
  EXPECT_EQ(full.body["customer"]["type"], "wholesale");
  EXPECT_EQ(full.body["customer"]["discount_rate"].get<double>(), 7.5);

  // Counted after the two successful creations, so it shows that neither the missing name nor the
  // unreadable rate left a row behind.
  int64_t before = count("customers");
  auto unnamed = customers::create_customer_quick(db, {{"name", "   "}, {"nif", "123456789"}}, cashier());
  EXPECT_EQ(unnamed.status, 400);
  EXPECT_EQ(unnamed.body["error"], "客户名称必填");
  EXPECT_THROW(customers::create_customer_quick(db, {{"name", "X"}, {"discount_rate", "abc"}}, actor_with({"discount"})), std::exception);
  EXPECT_EQ(count("customers"), before);
}

// The quick search matches parts of the NIF, phone and name and returns at most 10 customers; a
// blank query finds nobody. The page differs: an empty query there lists every customer.
TEST_F(Customers, SearchAndPage) {
  int64_t ana = add_customer("Ana Lopes", "111222333", "vip", 0, "9900001");
  add_customer("Bruno", "444555666", "normal", 0, "9900002");
  EXPECT_EQ(customers::search_customers(db, "  "), json::array());
  json by_nif = customers::search_customers(db, "1222");
  ASSERT_EQ(by_nif.size(), 1u);
  EXPECT_EQ(by_nif[0]["id"], ana);
  EXPECT_EQ(customers::search_customers(db, "99000").size(), 2u);
  // Fifteen matches are more than the limit, so the result of 10 below comes from the limit. The
  // empty phones keep these customers out of a search by number.
  for (int i = 0; i < 15; ++i) add_customer("Cliente " + std::to_string(i), "", "normal", 0, "");
  EXPECT_EQ(customers::search_customers(db, "Cliente").size(), 10u);

  set_setting("vip_discount_rate", 5.0);
  json values = customers::customers_page_values(db, " ana ");
  EXPECT_EQ(values["q"], "ana");
  ASSERT_EQ(values["rows"].size(), 1u);
  EXPECT_EQ(values["rows"][0]["type_label"], "VIP 客户");
  EXPECT_EQ(values["cust_types"]["wholesale"], "批发客户");
  EXPECT_EQ(values["type_defaults"]["vip"].get<double>(), 5.0);
  json all = customers::customers_page_values(db, "");
  EXPECT_EQ(all["rows"].size(), static_cast<size_t>(count("customers")));
}

TEST_F(Customers, FormSavesNewAndExisting) {
  customers::CustomerForm form;
  form.name = " Nova ";
  form.nif = "12";  // not validated here
  form.discount_rate = 3;
  // A customer_id left at its default creates a customer and returns the new id. Set to an
  // existing id, as further down, it updates that row and returns the same id.
  int64_t id = customers::save_customer_form(db, form, actor_with({"customers", "discount"})).body["id"];
  auto row = db.query_one("SELECT * FROM customers WHERE id = ?", {id});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text("name"), "Nova");
  EXPECT_EQ(row->text("type"), "normal");

  form.customer_id = id;
  form.name = "Nova Lda";
  form.type = "vip";
  form.industry = " retalho ";
  EXPECT_EQ(customers::save_customer_form(db, form, actor_with({"customers", "discount"})).body["id"], id);
  row = db.query_one("SELECT * FROM customers WHERE id = ?", {id});
  EXPECT_EQ(row->text("name"), "Nova Lda");
  EXPECT_EQ(row->text("type"), "vip");
  EXPECT_EQ(row->text("industry"), "retalho");
  EXPECT_EQ(row->real("discount_rate"), 3);
}

// Setting or changing a rate needs the discount permission in both ways of saving. Other data can
// be saved without it, as long as the rate is 0 for a new customer or equal to the stored one.
TEST_F(Customers, ADiscountRateNeedsTheDiscountKey) {
  Actor without = cashier_without("discount");
  int64_t before = count("customers");
  auto quick = customers::create_customer_quick(db, {{"name", "Amigo"}, {"discount_rate", 100}}, without);
  EXPECT_EQ(quick.status, 403);
  EXPECT_EQ(quick.body["error"], "没有折扣权限，不能设置客户折扣率");
  EXPECT_EQ(count("customers"), before);
  EXPECT_EQ(customers::create_customer_quick(db, {{"name", "Amigo"}}, without).status, 200);
  EXPECT_EQ(customers::create_customer_quick(db, {{"name", "Amigo 2"}, {"discount_rate", 10}}, cashier()).status, 200);

  customers::CustomerForm form;
  form.name = "Cliente";
  form.discount_rate = 5;
  Actor clerk = actor_with({"customers"});
  EXPECT_EQ(customers::save_customer_form(db, form, clerk).status, 403);
  form.discount_rate = 0;
  int64_t id = customers::save_customer_form(db, form, clerk).body["id"];
  form.customer_id = id;
  form.discount_rate = 50;
  // The stored rate is 0 and the form asks for 50, so the whole save is refused and the row keeps
  // its 0.
  EXPECT_EQ(customers::save_customer_form(db, form, clerk).status, 403);
  EXPECT_EQ(db.scalar("SELECT discount_rate FROM customers WHERE id = ?", {id}).as_double(), 0);
  EXPECT_EQ(customers::save_customer_form(db, form, actor_with({"customers", "discount"})).status, 200);
  // Editing the rest keeps a rate someone with the key gave.
  form.name = "Cliente Lda";
  // The form still carries 50, which by now is also the stored rate. Nothing about the discount
  // changes, so the clerk may save the new name.
  EXPECT_EQ(customers::save_customer_form(db, form, clerk).status, 200);
  EXPECT_EQ(db.scalar("SELECT name FROM customers WHERE id = ?", {id}).as_text(), "Cliente Lda");
}

}  // namespace
}  // namespace lojix::testing
