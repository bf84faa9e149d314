#pragma once
// Running a bench's measured child beside a baseline build's, in turns, and
// the medians it prints. Only in the benches' own main: a baseline build of
// a child (moves_baseline.cmake) has no Google Benchmark.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench_round.hpp"

namespace zelvane::bench {

// Calls side(exe, is_base, turn) for this build (exe /proc/self/exe) in each
// iteration and, where ZT_SYNC_BENCH_BASELINE names another build, for that
// one too, each turn starting with the other, so that neither always runs
// first (after the other's page cache). A side that gives an error ends the
// bench with it.
template <class Side>
void sides_in_turns(benchmark::State& st, Side side) {
  const char* named = std::getenv("ZT_SYNC_BENCH_BASELINE");
  const char* baseline = named && *named ? named : nullptr;
  std::size_t turn = 0;
  for (auto _ : st) {
    ++turn;
    const bool base_first = baseline && turn % 2 == 1;
    for (const bool is_base : {base_first, !base_first}) {
      if (is_base && !baseline) continue;
      const std::optional<std::string> error = side(is_base ? baseline : "/proc/self/exe", is_base, turn);
      if (error) return st.SkipWithError(error->c_str());
    }
  }
}

// Each column's median over the runs, as the counter prefix + its name.
template <class Figures>
void put_medians(benchmark::State& st, const std::string& prefix, const std::vector<Figures>& runs,
                 std::initializer_list<std::pair<const char*, std::function<double(const Figures&)>>> columns) {
  for (const auto& [name, get] : columns) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(get(r));
    st.counters[prefix + name] = median(std::move(v));
  }
}

// The median over the turns of this build's figure over the baseline's.
template <class Figures, class Get>
double median_ratio(const std::vector<Figures>& own, const std::vector<Figures>& base, Get get) {
  std::vector<double> ratio;
  for (std::size_t i = 0; i < own.size() && i < base.size(); ++i) ratio.push_back(std::invoke(get, own[i]) / std::invoke(get, base[i]));
  return median(std::move(ratio));
}

}  // namespace zelvane::bench
