// Load tool: N tills each posting M checkouts of 1 to 10 lines at once against one host, then the
// checks that nothing was lost or doubled (answers, numbers, stock ledger, payments, stored sales).
//
//   build/bench_pos_load [tills=8] [checkouts_per_till=500]
//
// Exits with 1 when a check fails. The test suite runs the same code with small counts.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../tests/pos/load_runner.h"

int main(int argc, char** argv) {
  lojix::load::LoadOptions options;
  // Google Benchmark flags from scripts/bench (--benchmark_...) are not ours: skip them.
  int position = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) == 0) continue;
    int value = std::atoi(arg.c_str());
    if (value <= 0) {
      std::fprintf(stderr, "usage: %s [tills] [checkouts_per_till]\n", argv[0]);
      return 2;
    }
    (position++ == 0 ? options.tills : options.checkouts_per_till) = value;
  }
  lojix::load::LocalHost host;
  lojix::store::Db db = lojix::store::get_db();
  lojix::load::LoadShop shop = lojix::load::seed_load_shop(db, options);
  lojix::load::LoadRun run = lojix::load::run_tills(host.port(), shop, options);

  int sold = 0, refused = 0;
  for (const auto& checkout : run.checkouts) (checkout.status == 200 ? sold : refused)++;
  lojix::load::Latency latency = lojix::load::latency_of(run);
  std::printf("pos load: %d tills x %d checkouts (1-10 lines) in %.2f s: %d sold, %d refused, %.0f checkouts/s\n",
              options.tills, options.checkouts_per_till, run.seconds, sold, refused,
              static_cast<double>(run.checkouts.size()) / run.seconds);
  std::printf("pos load latency: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", latency.p50, latency.p99, latency.max);

  auto problems = lojix::load::verify_load(db, shop, run);
  for (const auto& problem : problems) std::printf("PROBLEM: %s\n", problem.c_str());
  std::printf("pos load checks: %s\n", problems.empty() ? "all passed (answers, numbers, stock ledger, payments, stored sales)"
                                                        : "FAILED");
  return problems.empty() ? 0 : 1;
}
