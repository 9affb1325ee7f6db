// comm_bench.cpp: request/reply round trips per second through a CommServer and a
// CommClient on the pipe transport, next to a raw ping-pong of the same 32 bytes each way
// over a Unix-domain socket, and their ratio. The goal is a ratio of at most 1.5.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "endpoint.h"
#include "kmxenv.h"
#include "socket.h"

namespace {

constexpr size_t kMessage = 32;  // a header and one 32-bit field

double rawRate = 0, pipeRate = 0;  // round trips per second of the last run of each

bool fill(const kmx::os::Socket& s, unsigned char* buf, size_t n) {
  size_t got = 0;
  int err = 0;
  while (got < n) {
    ssize_t k = kmx::os::recvSome(s, buf + got, n - got, &err);
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

void BM_RawUnixSocketPingPong(benchmark::State& state) {
  std::string path = std::string(std::getenv("KMXPIPEROOT")) + "/raw.sock";
  int err = 0;
  kmx::os::Socket listener = kmx::os::unixListen(path, 8, 0600, &err);
  std::thread server([&] {
    kmx::os::Socket a = kmx::os::acceptOn(listener, &err);
    unsigned char buf[kMessage];
    int e = 0;
    while (fill(a, buf, kMessage)) kmx::os::sendSome(a, buf, kMessage, &e);
  });
  kmx::os::Socket c = kmx::os::unixConnect(path, &err);
  unsigned char msg[kMessage] = {1, 2, 3};
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    kmx::os::sendSome(c, msg, kMessage, &err);
    fill(c, msg, kMessage);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rawRate = static_cast<double>(state.iterations()) / secs;
  c.reset();
  server.join();
  ::unlink(path.c_str());
  state.SetItemsProcessed(state.iterations());
}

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
  CommHandler* newHandler(Connection* c) override { return new Echo(c); }
};

void BM_PipeRequestReply(benchmark::State& state) {
  EchoServer server;
  server.add(IString("BENCH"));
  std::thread loop([&] {
    while (CommHandler* h = server.c_accept()) h->startThread();
  });
  CommClient client(Connection::newClient("BENCH"));
  for (int i = 0; i < 500 && client.connect() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  long n = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto* p = new CommPacket(EXECUTE, 4096);
    p->add(n++);
    client.send(p);
    CommPacket* r = client.receive();
    if (!r || r->next32() != n - 1) state.SkipWithError("wrong reply");
    delete r;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  pipeRate = static_cast<double>(state.iterations()) / secs;
  client.close();
  server.close();
  loop.join();
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_RawUnixSocketPingPong)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PipeRequestReply)->MinTime(2.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/kmx_comm_bench.XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  ::setenv("KMXPIPEROOT", root.c_str(), 1);
  ::setenv("RQLINSTANCE", "BENCH", 1);
  _bestSetInstanceName("BENCH");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (rawRate > 0 && pipeRate > 0)
    std::printf(
        "raw ping-pong %.0f/s, pipe request/reply %.0f/s: the pipe transport takes %.2fx the raw time\n",
        rawRate, pipeRate, rawRate / pipeRate);
  std::system(("rm -rf '" + root + "'").c_str());
  return 0;
}
