// channel_bench.cpp: request/reply round trips between two node processes, node 0 (this
// process) and node 1 (a child), over a channel of the node layer (node 0's Plexer for
// node 1, a VirtualConnection to node 1's listener channel) next to the same request/reply
// over a plain TCP Connection to a listener of the same child. Node 1 serves both with one
// echo server. After the two benchmarks, the two are measured again in alternating slices and
// the median ratio of their round-trip times is printed with the load average; the goal is
// at most 1.5.
//
// Both processes keep to one CPU (the child inherits the parent's affinity), as comm_bench
// does, so that the figures show what the two ways cost rather than how long idle CPUs of a
// busy machine take to wake up.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "echo_round_trip.h"
#include "endpoint.h"
#include "kmxenv.h"
#include "plexer.h"

namespace {

using kmx::bench::compareInterleaved;
using kmx::bench::echo;
using kmx::bench::EchoServer;

int portOf(Connection* listener) { return static_cast<ConnectionSocket*>(listener)->port(); }

// Node 1: a Plexer for node 0 on the connection node 0 opens, and one echo server on its
// listener channel and on a TCP listener. Writes the two ports to `out`, then serves until
// node 0 closes `in` (or ends).
[[noreturn]] void serveNodeOne(int in, int out) {
  std::unique_ptr<Connection> plexListener(Connection::newServer("127.0.0.1:0"));
  Connection* tcp = Connection::newServer("127.0.0.1:0");
  if (plexListener->create() != 0 || tcp->create() != 0) _exit(1);
  const std::string ports =
      std::to_string(portOf(plexListener.get())) + " " + std::to_string(portOf(tcp)) + "\n";
  auto server = std::make_unique<EchoServer>();
  server->add(tcp);
  if (::write(out, ports.data(), ports.size()) != static_cast<ssize_t>(ports.size())) _exit(1);
  ::close(out);
  Plexer far(0, 1, IString("127.0.0.1:1"));
  Connection* c = plexListener->c_accept();
  if (!c) _exit(1);
  delete c->receivePacket();  // the greeting
  // The listener is there before node 0's open request can be read.
  server->add(far.createListener());
  far.setConnection(c);
  std::thread loop([&] {
    while (CommHandler* h = server->c_accept()) h->startThread();
  });
  char b;
  while (::read(in, &b, 1) > 0) {
  }
  _exit(0);  // node 0 has gone: nothing to tidy for a process that only echoed
}

// A CommClient of node 0 over any connection to node 1's echo server.
class Client {
 public:
  explicit Client(Connection* c) {
    client_.setConnection(c);
    client_.connect();
  }
  ~Client() { client_.setConnection(nullptr); }  // a channel goes before its Plexer
  bool roundTrip() { return echo(client_, n_); }

 private:
  CommClient client_;
  long n_ = 0;
};

Client* tcpClient = nullptr;
Client* channelClient = nullptr;

void run(benchmark::State& state, Client* c) {
  for (auto _ : state) {
    if (!c->roundTrip()) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TcpBetweenNodeProcesses(benchmark::State& state) { run(state, tcpClient); }
void BM_ChannelBetweenNodeProcesses(benchmark::State& state) { run(state, channelClient); }

BENCHMARK(BM_TcpBetweenNodeProcesses)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ChannelBetweenNodeProcesses)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(std::max(sched_getcpu(), 0), &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) std::fprintf(stderr, "could not keep to one CPU\n");
  ::setenv("RQLINSTANCE", "BENCH", 1);
  // Fork before any thread of this process starts.
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(down[1]);
    ::close(up[0]);
    serveNodeOne(down[0], up[1]);
  }
  ::close(down[0]);
  ::close(up[1]);
  char buf[64] = {};
  ssize_t got = 0, k;
  while (got < static_cast<ssize_t>(sizeof buf - 1) &&
         (k = ::read(up[0], buf + got, sizeof buf - 1 - got)) > 0)
    got += k;
  int plexPort = 0, tcpPort = 0;
  if (std::sscanf(buf, "%d %d", &plexPort, &tcpPort) != 2) {
    std::fprintf(stderr, "node 1 did not start\n");
    return 1;
  }
  int rc = 0;
  {
    Plexer near(1, 0, IString("127.0.0.1:" + std::to_string(plexPort)));
    if (near.connect() != 0) {
      std::fprintf(stderr, "could not connect to node 1\n");
      rc = 1;
    } else {
      Client tcp(Connection::newClient("127.0.0.1:" + std::to_string(tcpPort)));
      Client channel(near.newConnection());
      tcpClient = &tcp;
      channelClient = &channel;
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      compareInterleaved(tcp, channel, "TCP request/reply", "channel request/reply");
    }
    ::close(down[1]);  // node 1 ends
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  return rc;
}
