#pragma once
// The customer file: types and their default discounts, the customer page, quick creation and
// lookups for the till, and the two checks that stand before every formal document.
#include <optional>
#include <string>
#include <string_view>

#include "store/db.h"
#include "common/json_input.h"
#include "common/outcome.h"

namespace lojix::customers {

struct CustomerType {
  std::string_view key;
  std::string_view label;
};
inline constexpr CustomerType CUSTOMER_TYPES[] = {
    {"normal", "普通客户"},
    {"vip", "VIP 客户"},
    {"wholesale", "批发客户"},
};

// The customer data a formal document carries (texts as given; the checks trim them).
struct FormalCustomer {
  std::string nif;
  std::string name;
  std::string phone;
  std::string address;
  std::string email;
};
// From a JSON object (null counts as empty); a member that is not a text, or a value that is
// not an object, throws.
FormalCustomer formal_customer_from_json(const json& value);
// The same five fields trimmed.
FormalCustomer trimmed(const FormalCustomer& customer);

// Exactly nine ASCII digits.
bool is_nif_format(std::string_view nif);

// Lower case, then only a-z, 0-9 and the accented letters of Portuguese and Spanish names kept.
std::string _norm_name(std::string_view name);

struct NifVerification {
  bool verified = false;
  std::string message;
};
// Against the local customer file only: the first customer with this NIF and a matching name.
NifVerification verify_nif(store::Db& db, std::string_view nif, std::string_view name);

// The first failed check of a formal document's customer, or nothing when acceptable.
std::optional<std::string> validate_formal_customer(const FormalCustomer& customer);

// A formal document's customer, checked as the checkout and the conversion check it: the fields
// first, then the verification against the customer file. Either the trimmed snapshot the sale
// carries, or the refusal message.
struct FormalCheck {
  std::optional<FormalCustomer> snapshot;
  std::string error;
};
FormalCheck check_formal_customer(store::Db& db, const FormalCustomer& given);
// The customer file after a formal document: the first customer with the snapshot's NIF gets its
// name, address, phone and e-mail refreshed, or a new customer is added; returns its id. Runs inside
// the caller's write transaction (std::logic_error otherwise).
int64_t upsert_formal_customer(store::Db& db, const FormalCustomer& snapshot);

// The customer's discount percent: its own rate, else its type's default from the settings.
double customer_discount_rate(const store::Row& customer, double vip_rate, double wholesale_rate);

// The first customer with exactly this NIF (lowest id), or nothing.
std::optional<store::Row> find_customer_by_nif(store::Db& db, std::string_view nif);
std::optional<store::Row> find_customer(store::Db& db, int64_t id);

// The settings' default discount rates: {"vip": rate, "wholesale": rate}.
json customer_type_defaults(store::Db& db);

// Values of the customer page (without the frame's): rows, q, cust_types, type_defaults.
json customers_page_values(store::Db& db, std::string_view q);

// The form of the customer page; texts as posted, numbers already checked by the caller.
struct CustomerForm {
  int64_t customer_id = 0;  // 0: a new customer
  std::string name, nif, phone, email, address, type, industry;
  double discount_rate = 0;
};
// Inserts or updates and commits; answers {"id"}. Giving a customer a discount rate (or changing
// the one stored) needs the `discount` key.
Outcome save_customer_form(store::Db& db, const CustomerForm& form, const Actor& actor);

// Quick creation from the till (JSON body); answers the new row. A discount rate needs `discount`.
Outcome create_customer_quick(store::Db& db, const json& body, const Actor& actor);

inline constexpr std::string_view DISCOUNT_RATE_NEEDS_KEY = "没有折扣权限，不能设置客户折扣率";
// Customers whose NIF, name or phone contains q: at most 10; an empty q gives [].
json search_customers(store::Db& db, std::string_view q);
// NIF lookup with name verification for the till.
Outcome nif_lookup(store::Db& db, std::string_view nif, std::string_view name);

}  // namespace lojix::customers
