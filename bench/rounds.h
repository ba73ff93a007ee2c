#pragma once
// What the benchmarks print: milliseconds, and the median with min and max of alternating rounds.
#include <algorithm>
#include <chrono>
#include <vector>

namespace velmora::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Spread {
  double median, min, max;
};

inline Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

}  // namespace velmora::bench
