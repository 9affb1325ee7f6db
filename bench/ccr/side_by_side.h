// side_by_side.h: timing of our coder and a peer library's on the same work, taken
// alternately in one loop so that the load of a shared machine falls on both alike, and
// the byte comparison of the two outputs. Shared by the coder benchmarks of this folder.
#ifndef KMX_BENCH_CCR_SIDE_BY_SIDE_H
#define KMX_BENCH_CCR_SIDE_BY_SIDE_H

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ccrbench {

inline double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double minimum(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

// The one-minute load average of the machine (these machines are shared).
inline double loadAverage() {
  double load[3] = {0, 0, 0};
  return ::getloadavg(load, 3) > 0 ? load[0] : 0;
}

// "identical", or where two outputs first differ and their sizes.
inline std::string compareBytes(const uint8_t* ours, size_t oursSize, const uint8_t* theirs,
                                size_t theirsSize) {
  const size_t n = std::min(oursSize, theirsSize);
  const size_t at = static_cast<size_t>(std::mismatch(ours, ours + n, theirs).first - ours);
  if (at == n && oursSize == theirsSize) return "identical";
  return "differs at " + std::to_string(at) + " (" + std::to_string(oursSize) + " / " +
         std::to_string(theirsSize) + " bytes)";
}

// Times of the two sides, one entry per round. The counters: ours_min/ours_ms and
// <peer>_min/<peer>_ms (minimum and median), speedup (peer median / ours median: above 1,
// ours is faster), speedup_min (the same of the minima) and load1 (the load average at the
// end of the run).
struct SideBySide {
  std::string peer;
  std::vector<double> ours, theirs;

  explicit SideBySide(std::string peerName) : peer(std::move(peerName)) {}

  // Runs one round: ours, then the peer's, each timed alone.
  template <typename Ours, typename Theirs>
  void round(benchmark::State& state, Ours&& oursWork, Theirs&& theirWork) {
    const auto t0 = std::chrono::steady_clock::now();
    oursWork();
    ours.push_back(msSince(t0));
    state.PauseTiming();
    const auto t1 = std::chrono::steady_clock::now();
    theirWork();
    theirs.push_back(msSince(t1));
    state.ResumeTiming();
  }

  void report(benchmark::State& state) const {
    const double o = median(ours), t = median(theirs);
    const double om = minimum(ours), tm = minimum(theirs);
    state.counters["ours_ms"] = o;
    state.counters["ours_min"] = om;
    state.counters[peer + "_ms"] = t;
    state.counters[peer + "_min"] = tm;
    if (o > 0 && t > 0) state.counters["speedup"] = t / o;
    if (om > 0 && tm > 0) state.counters["speedup_min"] = tm / om;
    state.counters["load1"] = loadAverage();
  }
};

}  // namespace ccrbench

#endif  // KMX_BENCH_CCR_SIDE_BY_SIDE_H
