#pragma once
// The home page's figures of the day.
#include <string>

#include <nlohmann/json.hpp>

namespace lojix::store {
class Db;
}

namespace lojix::web {

// counts, exp_soon, low_stock and top_products for the local day `today` ("YYYY-MM-DD"), with
// products expiring up to `expiry_limit` ("YYYY-MM-DD"). Display texts of the amounts are added as
// total_today_text and total_text.
nlohmann::json dashboard_values(store::Db& db, const std::string& today, const std::string& expiry_limit);

}  // namespace lojix::web
