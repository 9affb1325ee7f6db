// endpoint_test.cpp: CommServer with accept threads and CommHandlers on threads of their
// own, serving many concurrent CommClients over both transports; broken clients that must
// not disturb the others; handler ownership and the server's lifecycle.
#include "endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "comm_fixture.h"

namespace kmx::comm::test {
namespace {

// Polls 10 ms apart for up to a minute: a thread of the server may take long to get a CPU
// on a busy machine.
constexpr int kPolls = 6000;

std::atomic<int> liveHandlers{0};

// Answers every packet with a copy of its fields in reverse roles: the reply carries the
// request's code as its error word and echoes every field.
class EchoHandler : public CommHandler {
 public:
  explicit EchoHandler(Connection* c) : CommHandler(c) { ++liveHandlers; }
  ~EchoHandler() override { --liveHandlers; }

  int handle(CommPacket* p) override {
    auto* reply = new CommPacket(*p);  // same payload, error 0
    reply->code(RETURN_CODE);
    reply->error(p->code());
    reply->swapChannels();
    send(reply);
    return 1;
  }
};

class EchoServer : public CommServer {
 public:
  // Stops the accept threads while newHandler can still be called.
  ~EchoServer() override { close(); }
  CommHandler* newHandler(Connection* c) override { return new EchoHandler(c); }
};

// Runs a server's c_accept loop on a thread: each handler on a thread of its own.
class ServingLoop {
 public:
  explicit ServingLoop(CommServer& s)
      : s_(s), t_([&s] {
          while (CommHandler* h = s.c_accept()) h->startThread();
        }) {}
  ~ServingLoop() {
    s_.close();
    t_.join();
  }

 private:
  CommServer& s_;
  std::thread t_;
};

// Waits (bounded) until every handler has ended; false if some are still alive.
bool handlersEnd() {
  for (int i = 0; i < kPolls && liveHandlers > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return liveHandlers == 0;
}

class EndpointTest : public TransportFixture {
 protected:
  void SetUp() override {
    TransportFixture::SetUp();
    liveHandlers = 0;
  }
  // Adds a listener for the test's transport and returns the name clients use.
  std::string addListener(CommServer& s) {
    Connection* l = Connection::newServer(serverName());
    EXPECT_EQ(l->create(), 0);
    std::string name = clientName(l);
    s.add(l);
    return name;
  }
};

// Builds the request number `seq` of client `id`, with every kind of field.
CommPacket* request(int id, int seq) {
  auto* p = new CommPacket(EXECUTE + seq % 3, 4096);
  p->state(seq);
  p->add(static_cast<long>(id));
  p->add(static_cast<unsigned long>(0xF0000000UL + static_cast<unsigned long>(seq)));
  p->add(static_cast<short>(-seq));
  p->add(static_cast<unsigned short>(seq * 3));
  std::string s = "client " + std::to_string(id) + std::string(1, '\0') + std::to_string(seq);
  p->add(IString(s));
  p->add(4L, "raw!");
  return p;
}

// Checks a reply against the request it answers.
::testing::AssertionResult matches(CommPacket* r, int id, int seq) {
  if (!r) return ::testing::AssertionFailure() << "no reply";
  std::unique_ptr<CommPacket> own(r);
  std::string s = "client " + std::to_string(id) + std::string(1, '\0') + std::to_string(seq);
  char raw[4];
  bool ok = r->code() == RETURN_CODE && r->error() == EXECUTE + seq % 3 && r->state() == seq &&
            r->next32() == id && r->nextu32() == 0xF0000000UL + static_cast<unsigned long>(seq) &&
            r->next16() == -seq && r->nextu16() == static_cast<unsigned short>(seq * 3) &&
            r->nextString() == IString(s);
  r->nextBlock(4L, raw);
  ok = ok && std::string(raw, 4) == "raw!" && !r->readPastEnd();
  if (!ok)
    return ::testing::AssertionFailure() << "reply of client " << id << " to request " << seq << " differs";
  return ::testing::AssertionSuccess();
}

TEST_P(EndpointTest, ManyConcurrentClientsEachGetTheirOwnReplies) {
  constexpr int kClients = 64;
  constexpr int kRequests = 1000;
  std::atomic<int> failures{0};
  {
    EchoServer server;
    std::string name = addListener(server);
    ServingLoop loop(server);
    std::vector<std::thread> clients;
    for (int id = 0; id < kClients; ++id) {
      clients.emplace_back([&, id] {
        CommClient c(Connection::newClient(name));
        if (c.connect() != 0) {
          ++failures;
          return;
        }
        for (int seq = 0; seq < kRequests; ++seq) {
          if (c.send(request(id, seq)) != 0 || !matches(c.receive(), id, seq)) {
            ++failures;
            return;
          }
        }
      });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_TRUE(handlersEnd());  // every handler deleted itself when its client left
    server.close();
  }
  EXPECT_EQ(failures, 0);
}

TEST_P(EndpointTest, PacketsLargerThanOneBlockRoundTrip) {
  EchoServer server;
  std::string name = addListener(server);
  ServingLoop loop(server);
  CommClient c(Connection::newClient(name));
  ASSERT_EQ(c.connect(), 0);
  for (long size : {4093L, 4096L, 12289L, 300000L}) {
    auto* p = new CommPacket(FETCH, 4096);
    std::string big(static_cast<size_t>(size), '\0');
    for (long i = 0; i < size; ++i) big[static_cast<size_t>(i)] = static_cast<char>(i % 251);
    p->add(IString(big));
    ASSERT_EQ(c.send(p), 0);
    std::unique_ptr<CommPacket> r(c.receive());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->nextString(), IString(big)) << size;
  }
  c.close();
  EXPECT_TRUE(handlersEnd());
  server.close();
}

TEST_P(EndpointTest, BrokenClientsEndTheirHandlersAndOthersAreStillServed) {
  EchoServer server;
  std::string name = addListener(server);
  ServingLoop loop(server);
  CommClient good(Connection::newClient(name));
  ASSERT_EQ(good.connect(), 0);
  ASSERT_EQ(good.send(request(1, 0)), 0);
  EXPECT_TRUE(matches(good.receive(), 1, 0));

  // Raw clients: a negative length word, a header cut short, a payload cut short.
  CommHeader h;
  h.length = 0x80000000u;
  unsigned char neg[kCommHeaderSize];
  h.encode(neg);
  h.length = 1000;
  unsigned char cut[kCommHeaderSize + 10] = {};
  h.encode(cut);
  struct {
    const unsigned char* bytes;
    size_t n;
  } bad[] = {{neg, sizeof neg}, {neg, 12}, {cut, sizeof cut}};
  for (auto& b : bad) {
    CommClient raw(Connection::newClient(name));
    ASSERT_EQ(raw.connect(), 0);
    long n = static_cast<long>(b.n);
    ASSERT_EQ(raw.getConnection()->write(&n, const_cast<unsigned char*>(b.bytes)), 1);
  }  // each raw client goes away here, mid-packet
  for (int i = 0; i < kPolls && liveHandlers != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(liveHandlers, 1);  // only the good client's handler is left
  for (int seq = 1; seq < 20; ++seq) {
    ASSERT_EQ(good.send(request(1, seq)), 0);
    EXPECT_TRUE(matches(good.receive(), 1, seq));
  }
  good.close();
  EXPECT_TRUE(handlersEnd());
  server.close();
}

// The descriptors this process holds (the listing's own excepted: it is counted the same
// way every time).
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// close() releases the connection's descriptor whether the connection is still open or its
// peer went first and a receive or a send met the end (which only shuts the connection
// down): the owner closes, and nothing is kept until the Communication is deleted.
TEST_P(EndpointTest, CloseReleasesTheDescriptorAlsoAfterThePeerWent) {
  enum class Seen { stillOpen, byReceive, bySend };
  const struct {
    Seen seen;
    const char* what;
  } cases[] = {
      {Seen::stillOpen, "peer still there"},
      {Seen::byReceive, "a receive met the peer's end"},
      {Seen::bySend, "a send met the peer's end"},
  };
  for (const auto& c : cases) {
    Linked l;
    ASSERT_NO_FATAL_FAILURE(link(&l));
    Communication comm(l.client.release());
    if (c.seen != Seen::stillOpen) {
      l.server.reset();  // the peer goes
      if (c.seen == Seen::byReceive) {
        EXPECT_EQ(comm.receive(), nullptr) << c.what;
      } else {
        // The first sends may still fill the socket's buffer; a later one meets the end.
        int rc = 0;
        for (int i = 0; i < 100000 && rc == 0; ++i) rc = comm.send(STATUS, IString("ping"));
        EXPECT_NE(rc, 0) << c.what;
      }
      // A receive shuts the connection down at the peer's end; so does a send over TCP (a
      // pipe write reports only an error and leaves the connection as it was).
      if (c.seen == Seen::byReceive || GetParam() == Transport::tcp) {
        ASSERT_FALSE(comm.isOpen()) << c.what;
      }
    }
    const size_t before = openDescriptors();
    comm.close();
    EXPECT_EQ(openDescriptors(), before - 1) << c.what;
    EXPECT_FALSE(comm.isOpen()) << c.what;
    comm.close();  // a second close changes nothing
    EXPECT_EQ(openDescriptors(), before - 1) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, EndpointTest, ::testing::Values(Transport::pipe, Transport::tcp),
                         transportName);

// ---- lifecycle and ownership, over pipes ----------------------------------------------------

class ServerTest : public PipeRootFixture {
 protected:
  void SetUp() override {
    PipeRootFixture::SetUp();
    liveHandlers = 0;
  }
};

TEST_F(ServerTest, ListenerNumbersCountAcrossServers) {
  EchoServer a, b;
  unsigned long first = a.add(IString("NUM1"));
  unsigned long second = b.add(IString("NUM2"));
  EXPECT_EQ(second, first + 1);
  a.remove(first);
  a.remove(12345);  // unknown: nothing happens
  EXPECT_EQ(Connection::exists("NUM1"), 0);
  int up = 0;  // b's accept thread creates its listener in its own time
  for (int i = 0; i < kPolls && !(up = Connection::exists("NUM2")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(up, 1);
}

TEST_F(ServerTest, AcceptReturnsHandlersInConnectionOrderAndNullOnceClosed) {
  EchoServer server;
  server.add(IString("ORDER"));
  for (int i = 0; i < kPolls && Connection::exists("ORDER") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<std::unique_ptr<CommHandler>> taken;  // the probe above made one handler
  taken.emplace_back(server.c_accept());
  CommClient first(Connection::newClient("ORDER")), second(Connection::newClient("ORDER"));
  ASSERT_EQ(first.connect(), 0);
  std::unique_ptr<CommHandler> h1(server.c_accept());
  ASSERT_EQ(second.connect(), 0);
  std::unique_ptr<CommHandler> h2(server.c_accept());
  ASSERT_EQ(first.send(STATUS), 0);
  std::unique_ptr<CommPacket> p(h1->receive());
  ASSERT_NE(p, nullptr);  // h1 is the first client's handler
  EXPECT_EQ(p->code(), STATUS);

  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    server.close();
  });
  EXPECT_EQ(server.c_accept(), nullptr);  // a blocked c_accept returns when closed
  closer.join();
  EXPECT_EQ(server.c_accept(), nullptr);  // and every later one too
}

TEST_F(ServerTest, QueuedHandlersAreDeletedWithTheServer) {
  {
    EchoServer server;
    server.add(IString("QUEUE"));
    CommClient a(Connection::newClient("QUEUE")), b(Connection::newClient("QUEUE"));
    for (int i = 0; i < kPolls && a.connect() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(b.connect(), 0);
    for (int i = 0; i < kPolls && liveHandlers < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(liveHandlers, 2);
  }  // never taken with c_accept
  EXPECT_EQ(liveHandlers, 0);
}

// Keeps every packet it is given (handle returns 0).
class KeepingHandler : public CommHandler {
 public:
  using CommHandler::CommHandler;
  int handle(CommPacket* p) override {
    kept.emplace_back(p);
    return 0;
  }
  std::vector<std::unique_ptr<CommPacket>> kept;
};

TEST_F(ServerTest, ProcessDeletesPacketsUnlessTheHandlerKeepsThem) {
  std::unique_ptr<Connection> listener(Connection::newServer("KEEP"));
  ASSERT_EQ(listener->create(), 0);
  CommClient c(Connection::newClient("KEEP"));
  ASSERT_EQ(c.connect(), 0);
  KeepingHandler h(listener->c_accept());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(c.send(TRACEDATA, IString("record")), 0);
  c.close();
  h.process();  // returns when the client has gone
  ASSERT_EQ(h.kept.size(), 3u);
  EXPECT_EQ(h.kept[2]->nextString(), IString("record"));
}

// Fails on every packet.
class ThrowingHandler : public CommHandler {
 public:
  explicit ThrowingHandler(Connection* c) : CommHandler(c) { ++liveHandlers; }
  ~ThrowingHandler() override { --liveHandlers; }
  int handle(CommPacket*) override { throw std::runtime_error("cannot handle"); }
};

class ThrowingServer : public CommServer {
 public:
  ~ThrowingServer() override { close(); }
  CommHandler* newHandler(Connection* c) override { return new ThrowingHandler(c); }
};

TEST_F(ServerTest, HandlerThatThrowsEndsAndItsClientSeesTheEnd) {
  ThrowingServer server;
  server.add(IString("THROW"));
  ServingLoop loop(server);
  CommClient c(Connection::newClient("THROW"));
  int rc = 2002;
  for (int i = 0; i < kPolls && (rc = c.connect()) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(c.send(STATUS), 0);
  EXPECT_EQ(c.receive(), nullptr);  // no reply, and no hang: the handler is gone
  EXPECT_TRUE(handlersEnd());
}

TEST(Communication, WithoutAConnectionNothingHappens) {
  Communication c;
  EXPECT_EQ(c.receive(), nullptr);
  auto* p = new CommPacket(STATUS, 4096);
  EXPECT_EQ(c.send(p), -1);
  delete p;  // stays with the caller
  EXPECT_EQ(c.send(STATUS), -1);
  EXPECT_FALSE(c.isOpen());
  c.close();
  c.setDone();
  CommClient client;
  EXPECT_EQ(client.connect(), -1);
}

TEST_F(ServerTest, ClientMayTryAgainAfterAFailedConnect) {
  CommClient c(Connection::newClient("LATER"));
  EXPECT_EQ(c.connect(), 2002);
  EchoServer server;
  server.add(IString("LATER"));
  int rc = 2002;
  for (int i = 0; i < kPolls && (rc = c.connect()) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace kmx::comm::test
