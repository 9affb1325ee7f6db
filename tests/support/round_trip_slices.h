// round_trip_slices.h: timing of round trips for the benchmarks that compare two ways of
// making one: seconds per round trip over n of them, the median of a set of figures, and
// reading a whole message from a socket.
#ifndef KMX_TESTS_SUPPORT_ROUND_TRIP_SLICES_H
#define KMX_TESTS_SUPPORT_ROUND_TRIP_SLICES_H

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "socket.h"

namespace kmx::bench {

// Seconds per round trip over n calls of pair.roundTrip(); a failed round trip ends the
// program.
template <typename Pair>
double timePer(Pair& pair, int n) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    if (!pair.roundTrip()) {
      std::fprintf(stderr, "a round trip failed\n");
      std::exit(1);
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / n;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Reads exactly n bytes from s; false when the peer closed or the read failed.
inline bool fill(const kmx::os::Socket& s, unsigned char* buf, size_t n) {
  size_t got = 0;
  int err = 0;
  while (got < n) {
    ssize_t k = kmx::os::recvSome(s, buf + got, n - got, &err);
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

}  // namespace kmx::bench

#endif
