// comm_bench.cpp: request/reply round trips per second through a CommServer and a
// CommClient on the pipe transport, next to a raw ping-pong of the same 32 bytes each way
// over a Unix-domain socket. After the two benchmarks, the two are measured again in
// alternating short slices (so that load from elsewhere on the machine hits both alike)
// and the median ratio of their round-trip times is printed. The goal is at most 1.5.
//
// The same request/reply over a channel of the node layer (two Plexers of this process joined
// by one TCP connection, the echo server on the far Plexer's listener channel) is compared
// with a plain TCP Connection to a CommServer of the same process, the goal within 1.5x.
//
// The process keeps to one CPU: then both ends of a round trip hand over to each other
// directly, and the figures measure what the two ways cost, not how long idle CPUs of a
// busy machine take to wake up (which varies several-fold from run to run).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "echo_round_trip.h"
#include "endpoint.h"
#include "plexer.h"
#include "kmxenv.h"
#include "socket.h"

namespace {

using kmx::bench::compareInterleaved;
using kmx::bench::echo;
using kmx::bench::EchoServer;
using kmx::bench::fill;

constexpr size_t kMessage = 32;  // a header and one 32-bit field

// A raw Unix-domain socket with an echo thread on the far end.
class RawPair {
 public:
  RawPair() : path_(std::string(std::getenv("KMXPIPEROOT")) + "/raw.sock") {
    int err = 0;
    listener_ = kmx::os::unixListen(path_, 8, 0600, &err);
    server_ = std::thread([this] {
      int e = 0;
      kmx::os::Socket a = kmx::os::acceptOn(listener_, &e);
      unsigned char buf[kMessage];
      while (fill(a, buf, kMessage)) kmx::os::sendSome(a, buf, kMessage, &e);
    });
    client_ = kmx::os::unixConnect(path_, &err);
  }
  ~RawPair() {
    client_.reset();
    server_.join();
    ::unlink(path_.c_str());
  }
  bool roundTrip() {
    int err = 0;
    msg_[0]++;
    return kmx::os::sendSome(client_, msg_, kMessage, &err) == static_cast<ssize_t>(kMessage) &&
           fill(client_, msg_, kMessage);
  }

 private:
  std::string path_;
  kmx::os::Socket listener_, client_;
  std::thread server_;
  unsigned char msg_[kMessage] = {};
};

// A CommServer on a pipe, a handler thread per client, and one CommClient.
class PipePair {
 public:
  PipePair() : client_(Connection::newClient("BENCH")) {
    server_.add(IString("BENCH"));
    loop_ = std::thread([this] {
      while (CommHandler* h = server_.c_accept()) h->startThread();
    });
    for (int i = 0; i < 500 && client_.connect() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~PipePair() {
    client_.close();
    server_.close();
    loop_.join();
  }
  bool roundTrip() { return echo(client_, n_); }

 private:
  EchoServer server_;
  std::thread loop_;
  CommClient client_;
  long n_ = 0;
};

// A CommServer on a TCP port of the loopback interface and one CommClient.
class TcpPair {
 public:
  TcpPair() {
    Connection* listener = Connection::newServer("127.0.0.1:0");
    listener->create();
    const std::string address =
        "127.0.0.1:" + std::to_string(static_cast<ConnectionSocket*>(listener)->port());
    server_.add(listener);
    loop_ = std::thread([this] {
      while (CommHandler* h = server_.c_accept()) h->startThread();
    });
    client_.setConnection(Connection::newClient(address));
    client_.connect();
  }
  ~TcpPair() {
    client_.close();
    server_.close();
    loop_.join();
  }
  bool roundTrip() { return echo(client_, n_); }

 private:
  EchoServer server_;
  std::thread loop_;
  CommClient client_;
  long n_ = 0;
};

// Node 0's Plexer for node 1 and node 1's Plexer for node 0, joined by a TCP connection;
// the echo server accepts channels on node 1's listener channel, a channel of node 0 is the
// client.
class ChannelPair {
 public:
  ChannelPair() {
    std::unique_ptr<Connection> tcp(Connection::newServer("127.0.0.1:0"));
    tcp->create();
    near_ = std::make_unique<Plexer>(
        1, 0, IString("127.0.0.1:" + std::to_string(static_cast<ConnectionSocket*>(tcp.get())->port())));
    far_ = std::make_unique<Plexer>(0, 1, IString("127.0.0.1:1"));
    std::thread accept([&] {
      Connection* c = tcp->c_accept();
      delete c->receivePacket();  // the greeting
      far_->setConnection(c);
    });
    near_->connect();
    accept.join();
    server_.add(far_->createListener());
    loop_ = std::thread([this] {
      while (CommHandler* h = server_.c_accept()) h->startThread();
    });
    client_.setConnection(near_->newConnection());
    client_.connect();
  }
  ~ChannelPair() {
    client_.setConnection(nullptr);
    server_.close();
    loop_.join();
  }
  bool roundTrip() { return echo(client_, n_); }

 private:
  std::unique_ptr<Plexer> near_;
  std::unique_ptr<Plexer> far_;
  EchoServer server_;
  std::thread loop_;
  CommClient client_;
  long n_ = 0;
};

template <typename Pair>
void runBenchmark(benchmark::State& state) {
  Pair pair;
  for (auto _ : state) {
    if (!pair.roundTrip()) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawUnixSocketPingPong(benchmark::State& state) { runBenchmark<RawPair>(state); }
void BM_PipeRequestReply(benchmark::State& state) { runBenchmark<PipePair>(state); }

void BM_TcpRequestReply(benchmark::State& state) { runBenchmark<TcpPair>(state); }
void BM_ChannelRequestReply(benchmark::State& state) { runBenchmark<ChannelPair>(state); }

BENCHMARK(BM_RawUnixSocketPingPong)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_TcpRequestReply)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ChannelRequestReply)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PipeRequestReply)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/kmx_comm_bench.XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  ::setenv("KMXPIPEROOT", root.c_str(), 1);
  ::setenv("RQLINSTANCE", "BENCH", 1);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(std::max(sched_getcpu(), 0), &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) std::fprintf(stderr, "could not keep to one CPU\n");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  {
    RawPair raw;
    PipePair pipe;
    compareInterleaved(raw, pipe, "raw ping-pong", "pipe request/reply");
  }
  {
    TcpPair tcp;
    ChannelPair channel;
    compareInterleaved(tcp, channel, "TCP request/reply", "channel request/reply");
  }
  std::system(("rm -rf '" + root + "'").c_str());
  return 0;
}
