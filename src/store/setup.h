#pragma once
// Installation of a host: the business, its administrator, terminals and a demo catalogue.
#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"

namespace lojix::store {

struct BusinessType {
  std::string_view key;
  std::string_view name;
  std::string_view icon;
  std::string_view desc;
  std::vector<std::string_view> categories;
};
// retail, hardware, restaurant, in this order.
extern const std::vector<BusinessType> BUSINESS_TYPES;
const BusinessType* find_business_type(std::string_view key);

struct BusinessSetup {
  std::string business_type = "retail";
  std::string company_name = "Minha Empresa";
  std::string nif;
  std::string address;
  std::string phone;
  std::string admin_user = "admin";
  std::string admin_password;  // empty: the default admin password of the installation
  int terminal_count = 1;
  double vat_rate = 15;
};

// Installation settings, from the environment with documented defaults.
std::string default_admin_password();  // LOJIX_ADMIN_PASSWORD, default "admin123"
std::string initial_admin_pin();       // LOJIX_ADMIN_PIN, default "0000"

// Records the business on a connection of its own, in one transaction.
void setup_business(const BusinessSetup& setup);
// Categories, demo products (with stock and variants), demo customers, wholesale prices.
void _seed_catalog(Db& db, std::string_view business_type);

}  // namespace lojix::store
