// What the process's wiping free costs: blocks of the sizes a call's JSON, rows and answer texts
// take, each written once, then given back through this process's free (which overwrites them)
// against the C library's own. Both sides take the same blocks in every round, the first side
// alternating; prints the median ratio with min and max last.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "rounds.h"

extern "C" void* __libc_malloc(std::size_t size);
extern "C" void __libc_free(void* p);

using namespace velmora::bench;

namespace {

constexpr int kRounds = 21;
constexpr int kBlocks = 200'000;

// Mostly the small blocks of a JSON tree and its strings, some of a row's texts, few large ones.
std::vector<std::size_t> sizes() {
  std::mt19937 rng(7);
  std::vector<std::size_t> out;
  out.reserve(kBlocks);
  for (int i = 0; i < kBlocks; ++i) {
    unsigned r = rng() % 1000;
    out.push_back(r < 800 ? 16 + rng() % 64 : r < 995 ? 100 + rng() % 2000 : 16'384 + rng() % 100'000);
  }
  return out;
}

template <class Malloc, class Free>
bool churn(const std::vector<std::size_t>& sizes, std::vector<void*>& blocks, Malloc take, Free give) {
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    blocks[i] = take(sizes[i]);
    if (!blocks[i]) return false;
    std::memset(blocks[i], 'x', sizes[i]);
  }
  for (void* b : blocks) give(b);
  return true;
}

}  // namespace

int main() {
  const auto each = sizes();
  std::vector<void*> blocks(each.size());
  Sides sides;
  for (int i = 0; i < kRounds; ++i) {
    auto ours = [&] { return churn(each, blocks, [](std::size_t n) { return std::malloc(n); }, [](void* p) { std::free(p); }); };
    auto bare = [&] { return churn(each, blocks, __libc_malloc, __libc_free); };
    if (!timed_round(i, ours, bare, sides)) return 1;
  }
  auto o = spread(sides.ours), b = spread(sides.bare), r = spread(sides.ratio);
  std::printf("%d blocks written once and given back: wiping free %.2f ms, the C library's %.2f ms (medians of %d rounds)\n",
              kBlocks, o.median, b.median, kRounds);
  std::printf("ratio %.2f (min %.2f, max %.2f)\n", r.median, r.min, r.max);
  return 0;
}
