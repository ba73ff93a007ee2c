#pragma once
// Rounds of a benchmark: both sides timed in each, the first side alternating, and the median
// with min and max of what they took.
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

// Each side's time per round and their ratio.
struct Sides {
  std::vector<double> ours, bare, ratio;
};

// Times one round of both sides; which goes first alternates with the round. False when a side
// fails (each side answers whether it did its work).
template <class Ours, class Bare>
bool timed_round(int round, Ours&& ours, Bare&& bare, Sides& sides) {
  double o = 0, b = 0;
  auto time = [](auto& side, double& ms) {
    auto t = Clock::now();
    bool ok = side();
    ms = ms_since(t);
    return ok;
  };
  bool ok = round % 2 == 0 ? time(ours, o) && time(bare, b) : time(bare, b) && time(ours, o);
  if (!ok) return false;
  sides.ours.push_back(o);
  sides.bare.push_back(b);
  sides.ratio.push_back(o / b);
  return true;
}

}  // namespace velmora::bench
