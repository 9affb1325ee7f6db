// echo_round_trip.h: the request/reply that the communication benchmarks time on every
// endpoint: an echo server that returns the number of each request, one round trip through
// it, and the comparison of two ways of making it in alternating slices.
#ifndef KMX_TESTS_SUPPORT_ECHO_ROUND_TRIP_H
#define KMX_TESTS_SUPPORT_ECHO_ROUND_TRIP_H

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "endpoint.h"
#include "round_trip_slices.h"

namespace kmx::bench {

// Answers each request with the number it carries.
class Echo : public CommHandler {
 public:
  using CommHandler::CommHandler;
  int handle(CommPacket* p) override {
    auto* r = new CommPacket(RETURN_CODE, 4096);
    r->add(p->next32());
    send(r);
    return 1;
  }
};

class EchoServer : public CommServer {
 public:
  ~EchoServer() override { close(); }
  CommHandler* newHandler(Connection* c) override { return new Echo(c); }
};

// One request/reply on any endpoint: the echo server returns the number sent.
inline bool echo(Communication& c, long& n) {
  auto* p = new CommPacket(EXECUTE, 4096);
  p->add(n);
  if (c.send(p) != 0) return false;
  std::unique_ptr<CommPacket> r(c.receive());
  return r && r->next32() == n++;
}

// Times the two ways in 21 alternating slices (so that load from elsewhere on the machine
// hits both alike) and prints the round trips per second of each, the median ratio of the
// measured one's round-trip time to the base's, and the load average.
template <typename Base, typename Measured>
void compareInterleaved(Base& base, Measured& measured, const char* baseName, const char* measuredName) {
  timePer(base, 2000);  // warm up both
  timePer(measured, 2000);
  std::vector<double> ratios, baseTimes, measuredTimes;
  for (int slice = 0; slice < 21; ++slice) {
    double b = timePer(base, 5000), m = timePer(measured, 5000);
    baseTimes.push_back(b);
    measuredTimes.push_back(m);
    ratios.push_back(m / b);
  }
  double load[1] = {0};
  getloadavg(load, 1);
  std::printf(
      "interleaved, median of %zu slices: %s %.0f round trips/s, %s %.0f/s; "
      "a %s round trip takes %.2fx the %s one (load average %.2f)\n",
      ratios.size(), baseName, 1 / median(baseTimes), measuredName, 1 / median(measuredTimes), measuredName,
      median(ratios), baseName, load[0]);
}

}  // namespace kmx::bench

#endif
