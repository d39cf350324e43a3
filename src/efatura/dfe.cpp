/*
 * Queries the tax service for documents page by page, joins the pages into one JSON array and adds
 * up their amounts. fetch_all drives the work: it calls query_dfe for each page, which builds its
 * address with dfe_query_string and turns an error status into DfeStatusError. Refusals and failed
 * requests end up as text in the result, while an answer of an unknown shape leaves as an
 * exception, so a caller has to handle both. summarize then reads the joined array through
 * amount_of. No state is kept between calls.
 */
#include "efatura/dfe.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "common/money.h"
#include "common/text.h"
#include "efatura/http_client.h"

namespace lojix::efatura {

using json = nlohmann::json;

// what() holds only the status, such as "HTTP 503"; the answer's text stays in body for callers
// that want to show it.
DfeStatusError::DfeStatusError(long status, std::string body)
    : std::runtime_error("HTTP " + std::to_string(status)), status(status), body(std::move(body)) {}

std::string dfe_query_string(const DfeQuery& query) {
  Fields fields = {{"ItemsPerPage", std::to_string(query.items_per_page)}, {"Page", std::to_string(query.page)}};
  // The same NIF is sent under one of two names: "E" asks for documents it issued, and any other
  // direction for those it received.
  fields.emplace_back(query.direction == "E" ? "EmitterTaxId" : "ReceiverTaxId", query.nif);
  if (!query.date_start.empty()) fields.emplace_back("AuthorizedDateStart", query.date_start);
  if (!query.date_end.empty()) fields.emplace_back("AuthorizedDateEnd", query.date_end);
  if (!query.doc_types.empty()) fields.emplace_back("DocumentTypeCodes", query.doc_types);
  return form_encode(fields);
}

json query_dfe(const Context& context, std::string_view access_token, const DfeQuery& query) {
  HttpSession session(false);
  HttpAnswer answer = session.get(context.services.dfe_url + std::string(DFE_PATH) + "?" + dfe_query_string(query),
                                  {"User-Agent: " + std::string(USER_AGENT),
                                   "Authorization: Bearer " + std::string(access_token), "cv-ef-repository-code: 1",
                                   "Accept: application/json"},
                                  context.timeouts.dfe);
  // The status is checked before parsing, so an error page that is not JSON is still reported by
  // its status and text.
  if (answer.status >= 400) throw DfeStatusError(answer.status, utf8_lossy(answer.body));
  json parsed = json::parse(utf8_lossy(answer.body), nullptr, false);
  if (parsed.is_discarded()) throw std::runtime_error("the DFE answer is not JSON");
  return parsed;
}

namespace {

// The first message's description, else "查询失败".
std::string refusal_text(const json& answer) {
  // Only the first message is looked at. If its description is missing, empty or not text, the
  // fixed message is used even when a later message has one.
  auto messages = answer.find("messages");
  if (messages != answer.end() && messages->is_array() && !messages->empty()) {
    const json& first = messages->front();
    if (first.is_object()) {
      auto description = first.find("description");
      if (description != first.end() && description->is_string() && !description->get<std::string>().empty())
        return description->get<std::string>();
    }
  }
  return std::string(MSG_QUERY_FAILED);
}

// An answer of a shape the program does not know ends the request.
[[noreturn]] void unexpected_shape(std::string_view what) {
  throw std::runtime_error("unexpected DFE answer: " + std::string(what));
}

}  // namespace

// With a total of 250 and full pages of 100, the array grows to 100, 200 and 250, and the loop
// stops after page 3. A failure on any page discards the pages already collected and returns null
// items.
FetchResult fetch_all(const Context& context, std::string_view access_token, std::string_view nif,
                      std::string_view direction, std::string_view date_start, std::string_view date_end,
                      std::string_view doc_types) {
  FetchResult result;
  auto items = std::make_shared<json>(json::array());
  DfeQuery query{std::string(nif), std::string(direction), std::string(date_start), std::string(date_end),
                 1,                DFE_PAGE_SIZE,            std::string(doc_types)};
  for (;; ++query.page) {
    json answer;
    // Counted before the request, so a page that fails is included in the number reported.
    ++result.pages;
    try {
      answer = query_dfe(context, access_token, query);
    } catch (const DfeStatusError& failure) {
      return {nullptr, 0, result.pages, "HTTP " + std::to_string(failure.status) + ": " + first_chars(failure.body, 200)};
    } catch (const std::exception& failure) {
      return {nullptr, 0, result.pages, first_chars(failure.what(), 200)};
    }
    // The shape checks stand outside the try block, so what they throw reaches the caller instead
    // of becoming an error text.
    if (!answer.is_object()) unexpected_shape("not an object");
    auto succeeded = answer.find("succeeded");
    if (succeeded == answer.end() || *succeeded != true) return {nullptr, 0, result.pages, refusal_text(answer)};
    auto payload = answer.find("payload");
    if (payload == answer.end() || !payload->is_object()) unexpected_shape("payload");
    // A missing or null count stays 0, which ends the loop after this page, with its items kept.
    int64_t total = 0;
    if (auto count = payload->find("allPagesItemCount"); count != payload->end() && !count->is_null()) {
      if (!count->is_number()) unexpected_shape("allPagesItemCount");
      total = count->is_number_integer() ? count->get<int64_t>() : static_cast<int64_t>(count->get<double>());
    }
    size_t brought = 0;
    if (auto page_items = payload->find("items"); page_items != payload->end() && !page_items->is_null()) {
      if (!page_items->is_array()) unexpected_shape("items");
      brought = page_items->size();
      for (auto& item : *page_items) items->push_back(std::move(item));
    }
    result.total = total;
    // The second condition stops the loop when the service announces more documents than it
    // delivers.
    if (static_cast<int64_t>(items->size()) >= total || brought == 0) break;
  }
  result.items = std::move(items);
  return result;
}

double amount_of(const json& document, const char* member) {
  if (!document.is_object()) return 0;
  auto value = document.find(member);
  if (value == document.end() || value->is_null()) return 0;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) {
    const std::string& text = value->get_ref<const std::string&>();
    if (text.empty()) return 0;
    size_t used = 0;
    // std::stod stops at the first character it cannot use, so "12,50" is read as 12 with used at
    // 2 of 5 and is rejected below. Text without a leading number makes it throw
    // std::invalid_argument, and a value beyond double std::out_of_range.
    double number = std::stod(text, &used);
    if (used != text.size() || !std::isfinite(number)) throw std::invalid_argument("amount is not a number");
    return number;
  }
  throw std::invalid_argument("amount is not a number");
}

Summary summarize(const json& items) {
  Summary sums;
  for (const auto& document : items) {
    sums.amount += amount_of(document, "PayableAmount");
    sums.tax += amount_of(document, "TaxTotalAmount");
  }
  return sums;
}

std::string whole_amount(double value) { return grouped_fixed(value, 0); }

// The dates go into the name as given; with both empty an "E" file is called
// "Efatura_Vendas__.pdf".
std::string stats_file_name(std::string_view direction, std::string_view date_start, std::string_view date_end) {
  return "Efatura_" + std::string(direction == "E" ? "Vendas" : "Compras") + "_" + std::string(date_start) + "_" +
         std::string(date_end) + ".pdf";
}

}  // namespace lojix::efatura
