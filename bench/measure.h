#pragma once
// What every benchmark measures with: the median of a set of timings and the time of one run.
#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace lojix::bench {

// The middle value (the mean of the two middle ones for an even count); 0 for no values.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Milliseconds that `work` takes.
inline double time_ms(const std::function<void()>& work) {
  auto begin = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
}

}  // namespace lojix::bench
