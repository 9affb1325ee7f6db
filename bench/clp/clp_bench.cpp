// clp_bench.cpp: one command round trip of the command line processor's channel
// (SendRequest + RecvResponse against the back end rqlextb's RecvRequest + SendResponse, a
// request answered with the end mark alone) next to a ping-pong of the same 1,100-byte record
// and a 5-byte answer over a Unix-domain socket to another process. Both are measured in
// alternating slices, so that load from elsewhere hits both alike; the median ratio of their
// round-trip times and the load average are printed. The goal is at most 1.0.
//
// The process keeps to one CPU, and so do the processes it starts: both ends of a round
// trip then hand over to each other directly, and the figures measure what the two ways
// cost rather than how long idle CPUs of a busy machine take to wake up.
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kmxcomm5.h"
#include "round_trip_slices.h"
#include "socket.h"

namespace {

using kmx::bench::fill;
using kmx::bench::median;
using kmx::bench::timePer;

constexpr size_t kRecord = sizeof(KMX_CMD_STRUCT);
constexpr size_t kAnswer = 5;

// A Unix-domain socket to a child process that answers each record with 5 bytes.
class SocketPair {
 public:
  explicit SocketPair(const std::string& dir) : path_(dir + "/clp.sock") {
    int err = 0;
    kmx::os::Socket listener = kmx::os::unixListen(path_, 1, 0600, &err);
    child_ = ::fork();
    if (child_ == 0) {
      kmx::os::Socket a = kmx::os::acceptOn(listener, &err);
      unsigned char buf[kRecord];
      const unsigned char answer[kAnswer] = {'D', 'O', 'N', 'E', ':'};
      while (fill(a, buf, kRecord)) kmx::os::sendSome(a, answer, kAnswer, &err);
      ::_exit(0);
    }
    client_ = kmx::os::unixConnect(path_, &err);
    std::memset(&record_, 0, sizeof record_);
    record_.command_id = 16;
  }
  ~SocketPair() {
    client_ = kmx::os::Socket();
    ::waitpid(child_, nullptr, 0);
    ::unlink(path_.c_str());
  }
  bool roundTrip() {
    int err = 0;
    unsigned char answer[kAnswer];
    return kmx::os::sendSome(client_, &record_, kRecord, &err) == static_cast<ssize_t>(kRecord) &&
           fill(client_, answer, kAnswer);
  }

 private:
  std::string path_;
  pid_t child_ = -1;
  kmx::os::Socket client_;
  KMX_CMD_STRUCT record_;
};

// The channel to a real back end; request 16 is answered with the end mark alone.
class Channel {
 public:
  Channel() {
    std::memset(&record_, 0, sizeof record_);
    record_.command_id = 16;
  }
  ~Channel() {
    KMX_CMD_STRUCT t;
    std::memset(&t, 0, sizeof t);
    t.command_id = kmx::clp::kTerminateRequest;
    kmx::clp::SendRequest(&t);
    kmx::clp::CleanUpCLP();
    kmx::clp::WaitForDaemonGoAway();
    kmx::clp::ReleaseSessionLock();
  }
  bool roundTrip() {
    MSGBUFF m;
    return kmx::clp::SendRequest(&record_) == static_cast<int>(kRecord) && kmx::clp::RecvResponse(&m) == 0;
  }

 private:
  KMX_CMD_STRUCT record_;
};

}  // namespace

int main() {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(std::max(sched_getcpu(), 0), &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) std::fprintf(stderr, "could not keep to one CPU\n");
  char tmpl[] = "/tmp/kmx_clp_bench.XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ::setenv("RQLCLP", ("bench" + std::to_string(::getpid())).c_str(), 1);
  if (kmx::clp::GetSessionID() != 0) return 1;
  kmx::clp::SetDaemonProgram(RQLEXTB_PATH);
  {
    SocketPair sock(dir);
    Channel chan;
    timePer(sock, 2000);  // warm up both (and start the back end)
    timePer(chan, 2000);
    std::vector<double> ratios, sockTimes, chanTimes;
    for (int slice = 0; slice < 15; ++slice) {
      double s = timePer(sock, 3000), c = timePer(chan, 3000);
      sockTimes.push_back(s);
      chanTimes.push_back(c);
      ratios.push_back(c / s);
    }
    double load[1] = {0};
    getloadavg(load, 1);
    std::printf(
        "median of %zu slices: socket pair %.1f us per round trip, channel %.1f us; "
        "the channel takes %.2fx the socket pair (goal at most 1.0x; load average %.2f)\n",
        ratios.size(), median(sockTimes) * 1e6, median(chanTimes) * 1e6, median(ratios), load[0]);
  }
  ::rmdir(dir.c_str());
  return 0;
}
