// conversion_bench.h: the conversion command run in the bench's own process, for the benches
// that make pictures with it or time it beside the image UDFs.
#ifndef KMX_BENCH_CONVERSION_BENCH_H
#define KMX_BENCH_CONVERSION_BENCH_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "filtsys.h"
#include "velloran.h"

namespace kmx::bench {

// Runs the conversion command on words (its name "ANYMAIN" put first) at the given verbosity
// (4: warnings and errors, 8: errors only); false, the return code and reason printed, when it
// fails.
inline bool convert(std::vector<std::string> words, int32_t verbosity) {
  words.insert(words.begin(), "ANYMAIN");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int32_t reason = 0;
  IutSetVerbosity(verbosity);
  const int32_t rc = any2any(static_cast<int>(words.size()), argv.data(), &reason);
  if (rc != 0) std::printf("any2any %s: %d (reason %d)\n", words.back().c_str(), rc, reason);
  return rc == 0;
}

}  // namespace kmx::bench

#endif
