// e-Fatura read-back: 10,000 documents over 100 pages fetched and totalled from a local DFE
// stand-in, against the same 100 pages merely downloaded (the stand-in's own time), and the
// statistics PDF of 2,000 documents.
//
//   scripts/bench efatura
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "documents/layout.h"
#include "efatura/dfe.h"

namespace {

using json = nlohmann::json;
constexpr int DOCUMENTS = 10000;
constexpr int PAGE = 100;

// `first` numbers the documents: a render of documents no render has seen before starts its
// numbers, names and tax ids past those of the earlier ones.
json documents(int count, int first = 0) {
  json out = json::array();
  for (int i = first; i < first + count; ++i)
    out.push_back({{"DocumentTypeCode", i % 3 ? "FTE" : "FRE"},
                   {"DocumentNumber", 100000 + i},
                   {"Serie", "A"},
                   {"EmitterName", "Mercado Teste"},
                   {"EmitterTaxId", "123456789"},
                   {"ReceiverName", "Cliente " + std::to_string(i)},
                   {"ReceiverTaxId", std::to_string(200000000 + i)},
                   {"PayableAmount", 100.0 + i % 97},
                   {"TaxTotalAmount", 13.04 + i % 11},
                   {"IssueDateTime", "2025-03-15T10:15:30.000"},
                   {"SoftwareCode", "LJX"},
                   {"Iud", "CV" + std::to_string(i)},
                   {"AuthorizedDateTime", "2025-03-15T10:15:31.000"}});
  return out;
}

// The stand-in answers prepared page bodies, so that its own time is the transport alone.
struct StandIn {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::vector<std::string> pages;

  StandIn() {
    json all = documents(DOCUMENTS);
    for (int p = 0; p < DOCUMENTS / PAGE; ++p) {
      json items(all.begin() + p * PAGE, all.begin() + (p + 1) * PAGE);
      pages.push_back(json{{"succeeded", true}, {"payload", {{"allPagesItemCount", DOCUMENTS}, {"items", items}}}}.dump());
    }
    server.set_tcp_nodelay(true);
    server.Get("/v2/dfe", [this](const httplib::Request& req, httplib::Response& res) {
      int page = std::atoi(req.get_param_value("Page").c_str());
      res.set_content(page >= 1 && page <= static_cast<int>(pages.size()) ? pages[page - 1] : "{}", "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~StandIn() {
    server.stop();
    thread.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

StandIn& stand_in() {
  static StandIn instance;
  return instance;
}

size_t discard(char*, size_t size, size_t count, void* total) {
  *static_cast<size_t*>(total) += size * count;
  return size * count;
}

// The baseline: the 100 pages downloaded with libcurl, one connection each, nothing parsed.
void BM_StandInAlone(benchmark::State& state) {
  std::string base = stand_in().base();
  for (auto _ : state) {
    size_t bytes = 0;
    for (int page = 1; page <= DOCUMENTS / PAGE; ++page) {
      CURL* curl = curl_easy_init();
      std::string url = base + "/v2/dfe?ItemsPerPage=100&Page=" + std::to_string(page) + "&EmitterTaxId=123456789";
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bytes);
      curl_easy_perform(curl);
      curl_easy_cleanup(curl);
    }
    benchmark::DoNotOptimize(bytes);
  }
}

void BM_FetchAllAndTotal(benchmark::State& state) {
  lojix::efatura::Context context;
  context.services.dfe_url = stand_in().base();
  for (auto _ : state) {
    auto fetched = lojix::efatura::fetch_all(context, "token", "123456789", "E", "2025-01-01", "2025-12-31");
    if (!fetched.items || fetched.items->size() != DOCUMENTS) state.SkipWithError(fetched.error.c_str());
    auto sums = lojix::efatura::summarize(*fetched.items);
    benchmark::DoNotOptimize(sums);
  }
}

void BM_StatsPdf2000(benchmark::State& state) {
  json items = documents(2000);
  lojix::ShopSettings settings;
  settings.company_name = "Mercado Teste";
  settings.nif = "123456789";
  lojix::documents::warm_up_fonts();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string pdf = lojix::efatura::build_stats_pdf(settings, "E", "2025-01-01", "2025-12-31", items, 2000);
    bytes = pdf.size();
    benchmark::DoNotOptimize(pdf);
  }
  state.counters["pdf_kb"] = static_cast<double>(bytes) / 1024;
}

// The same report over documents never rendered before in this process, so that no text of their
// rows is among the shaped texts the layer keeps from one render to the next (only the labels are).
void BM_StatsPdf2000NewDocuments(benchmark::State& state) {
  lojix::ShopSettings settings;
  settings.company_name = "Mercado Teste";
  settings.nif = "123456789";
  lojix::documents::warm_up_fonts();
  static int next_first = 1000000;
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    json items = documents(2000, next_first);
    next_first += 2000;
    state.ResumeTiming();
    std::string pdf = lojix::efatura::build_stats_pdf(settings, "E", "2025-01-01", "2025-12-31", items, 2000);
    bytes = pdf.size();
    benchmark::DoNotOptimize(pdf);
  }
  state.counters["pdf_kb"] = static_cast<double>(bytes) / 1024;
}

}  // namespace

BENCHMARK(BM_StandInAlone)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_FetchAllAndTotal)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_StatsPdf2000)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_StatsPdf2000NewDocuments)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true)->UseRealTime();

BENCHMARK_MAIN();
