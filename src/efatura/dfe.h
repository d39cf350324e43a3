#pragma once
// The tax authority's DFE document service: one page of documents (query_dfe), every page of a
// period (fetch_all), their totals, and the landscape statistics PDF.
//
//   auto fetched = efatura::fetch_all(context, token, nif, "E", "2025-01-01", "2025-01-31");
//   if (!fetched.error.empty()) ...                      // the service's or the transport's text
//   efatura::Summary sums = efatura::summarize(*fetched.items);
//   std::string pdf = efatura::build_stats_pdf(shop, "E", start, end, *fetched.items, fetched.total);
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/shop_settings.h"
#include "efatura/efatura.h"

namespace lojix::efatura {

inline constexpr int DFE_PAGE_SIZE = 100;
inline constexpr std::string_view DFE_PATH = "/v2/dfe";
inline constexpr std::string_view MSG_QUERY_FAILED = "查询失败";

// An HTTP error status answered by the DFE service, with the answer's text.
class DfeStatusError : public std::runtime_error {
 public:
  DfeStatusError(long status, std::string body);
  long status;
  std::string body;  // UTF-8, undecodable bytes dropped
};

struct DfeQuery {
  std::string nif;
  std::string direction = "E";  // "E": the business issued them; anything else: it received them
  std::string date_start;       // passed on unchanged, left out when empty
  std::string date_end;
  int page = 1;
  int items_per_page = DFE_PAGE_SIZE;
  std::string doc_types;        // DocumentTypeCodes, passed on unchanged, left out when empty
};

// The query string of one page, parameters in the service's order.
std::string dfe_query_string(const DfeQuery& query);
// One page. Throws DfeStatusError for an error status and std::runtime_error when no answer
// arrives or the answer is not JSON.
nlohmann::json query_dfe(const Context& context, std::string_view access_token, const DfeQuery& query);

struct FetchResult {
  std::shared_ptr<nlohmann::json> items;  // every document as received (an array); null on failure
  int64_t total = 0;                      // the service's allPagesItemCount
  int pages = 0;                          // the pages asked for
  std::string error;                      // set on failure
};
// Every page of 100 until the total has arrived or a page brings nothing. The service's refusals,
// error statuses and failures come back as `error`; an answer of another shape (a null payload,
// items that are not a list) throws std::runtime_error.
FetchResult fetch_all(const Context& context, std::string_view access_token, std::string_view nif,
                      std::string_view direction, std::string_view date_start, std::string_view date_end,
                      std::string_view doc_types = "");

struct Summary {
  double amount = 0;  // sum of PayableAmount, unrounded
  double tax = 0;     // sum of TaxTotalAmount, unrounded
};
// Absent or null amounts count 0; a number written as text is read; anything else throws.
Summary summarize(const nlohmann::json& items);
double amount_of(const nlohmann::json& document, const char* member);

// "Efatura_Vendas_<start>_<end>.pdf" (E) or "Efatura_Compras_..." (R).
std::string stats_file_name(std::string_view direction, std::string_view date_start, std::string_view date_end);
// The landscape A4 statistics sheet; it prints the shop's company_name and nif.
std::string build_stats_pdf(const ShopSettings& shop, std::string_view direction, std::string_view date_start,
                            std::string_view date_end, const nlohmann::json& items, int64_t total_count);
// Whole number with "," between thousands, rounded half-even: 1234567.5 -> "1,234,568".
std::string whole_amount(double value);

}  // namespace lojix::efatura
