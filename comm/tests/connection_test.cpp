// connection_test.cpp: the pipe and TCP transports over real sockets: pipe names and
// paths, permissions, stale and live names, waking accept, packet framing and the faults
// a broken peer can cause.
#include "connection.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm_fixture.h"
#include "kmxenv.h"
#include "socket.h"

namespace kmx::comm::test {
namespace {

using PipeTest = PipeRootFixture;

#if defined(__SANITIZE_ADDRESS__)
void lsanDisable() {
  __lsan_ignore_object(_bestGetInstanceName());
  __lsan_disable();
}
void lsanEnable() { __lsan_enable(); }
#else
void lsanDisable() {}
void lsanEnable() {}
#endif

mode_t modeOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::unique_ptr<ConnectionNamedPipe> pipe(const char* name, int server) {
  return std::unique_ptr<ConnectionNamedPipe>(new ConnectionNamedPipe(name, server));
}

TEST_F(PipeTest, NamesMapToPathsUnderTheInstance) {
  struct Case {
    const char* name;
    const char* display;
    const char* path;  // below the instance directory
  } cases[] = {
      {"MYDB", "\\\\.\\PIPE\\TAVOSYS\\TESTINST\\MYDB", "/MYDB"},
      {"NODE0000/SSDSERV", "\\\\.\\PIPE\\TAVOSYS\\TESTINST\\NODE0000/SSDSERV", "/NODE0000/SSDSERV"},
      {"\\trace\\queue", "\\\\.\\PIPE\\TAVOSYS\\TESTINST\\\\trace\\queue", "/trace/queue"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Connection> conn(Connection::newClient(c.name));
    auto* p = dynamic_cast<ConnectionNamedPipe*>(conn.get());
    ASSERT_NE(p, nullptr) << c.name;
    EXPECT_EQ(p->name(), IString(c.display));
    EXPECT_EQ(p->socketPath(), instanceDir() + c.path);
  }
}

TEST_F(PipeTest, NamesThatWouldLeaveTheInstanceDirectoryAreRefused) {
  for (const char* bad : {"", "/", "..", "../OTHER/MYDB", "A\\..\\..\\B", ".MYDB.lock", "NODE/./X"}) {
    auto server = pipe(bad, 1);
    EXPECT_EQ(server->socketPath(), "") << bad;
    EXPECT_EQ(server->create(), 2001) << bad;
    EXPECT_EQ(pipe(bad, 0)->connect(), 2002) << bad;
  }
  ASSERT_STREQ(_bestGetInstanceName(), "TESTINST");
  // The instance names set here stay allocated by design of the environment cache.
  lsanDisable();
  _bestSetInstanceName("../escape");
  EXPECT_EQ(pipe("MYDB", 1)->create(), 2001);
  _bestSetInstanceName("TESTINST");
  lsanEnable();
}

TEST_F(PipeTest, PathLongerThanASocketAddressIsRefused) {
  std::string longName(200, 'N');
  EXPECT_EQ(pipe(longName.c_str(), 1)->create(), 2001);
  EXPECT_EQ(pipe(longName.c_str(), 0)->connect(), 2002);
}

TEST_F(PipeTest, ServerMakesPrivateDirectoriesAndSockets) {
  auto server = pipe("NODE0003/SSDSERV", 1);
  ASSERT_EQ(server->create(), 0);
  EXPECT_EQ(modeOf(root_ + "/TAVOSYS"), 01777u);
  EXPECT_EQ(modeOf(instanceDir()), 02770u);
  EXPECT_EQ(modeOf(instanceDir() + "/NODE0003"), 02770u);
  EXPECT_EQ(modeOf(server->socketPath()), 0660u);
  EXPECT_EQ(server->create(), 0);  // already listening
  server->close();
  EXPECT_EQ(::access(server->socketPath().c_str(), F_OK), -1);  // the socket file went
}

TEST_F(PipeTest, ClientOfANameNobodyServesGets2002AtOnce) {
  auto client = pipe("NOBODY", 0);
  EXPECT_EQ(client->connect(), 2002);
  EXPECT_FALSE(client->isOpen());
  EXPECT_EQ(Connection::exists("NOBODY"), 0);
  Connection::remove("NOBODY");  // nothing to wake, nothing happens
}

TEST_F(PipeTest, ExistsAnswersForALiveServerWhichSeesAClientThatLeaves) {
  auto server = pipe("LIVE", 1);
  ASSERT_EQ(server->create(), 0);
  EXPECT_EQ(Connection::exists("LIVE"), 1);
  std::unique_ptr<Connection> probe(server->c_accept());
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->receive(), nullptr);  // the probe closed at once
}

TEST_F(PipeTest, StaleSocketOfAKilledServerDoesNotBlockANewServer) {
  auto first = pipe("STALE", 1);
  ASSERT_EQ(first->create(), 0);
  // A killed server leaves its socket file behind with nobody listening on it: make one.
  std::string path = first->socketPath();
  first->close();
  int err = 0;
  { kmx::os::Socket dead = kmx::os::unixListen(path, 1, 0660, &err); }
  ASSERT_EQ(kmx::os::unixProbe(path), kmx::os::Probe::refused);
  auto second = pipe("STALE", 1);
  EXPECT_EQ(second->create(), 0);
  EXPECT_EQ(Connection::exists("STALE"), 1);
}

TEST_F(PipeTest, ServerKilledHardLeavesANameTheNextServerCanTake) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A server process that listens until it is killed.
    ConnectionNamedPipe server("KILLED", 1);
    char ok = server.create() == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    for (;;) ::pause();
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  EXPECT_EQ(Connection::exists("KILLED"), 1);
  EXPECT_EQ(pipe("KILLED", 1)->create(), 2001);  // the live server keeps its name
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  auto next = pipe("KILLED", 1);
  EXPECT_EQ(next->create(), 0);  // its socket file and lock were left; neither blocks
  EXPECT_EQ(Connection::exists("KILLED"), 1);
}

TEST_F(PipeTest, LiveServerKeepsItsName) {
  auto first = pipe("TAKEN", 1);
  ASSERT_EQ(first->create(), 0);
  auto second = pipe("TAKEN", 1);
  EXPECT_EQ(second->create(), 2001);
  second.reset();  // must not remove the first server's socket
  auto client = pipe("TAKEN", 0);
  EXPECT_EQ(client->connect(), 0);
  std::unique_ptr<Connection> accepted(first->c_accept());
  ASSERT_NE(accepted, nullptr);
  ASSERT_EQ(client->send(SHUTDOWN), 0);
  std::unique_ptr<CommPacket> p(accepted->receive());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->code(), SHUTDOWN);
}

TEST_F(PipeTest, LiveServerWithoutTheLockStillKeepsItsName) {
  // A server that answers on the socket keeps the name even if the lock is free (as it is
  // for a server of another build that takes no lock).
  auto first = pipe("NOLOCK", 1);
  std::string path = first->socketPath();
  ASSERT_EQ(first->create(), 0);
  first->close();
  int err = 0;
  kmx::os::Socket other = kmx::os::unixListen(path, 4, 0660, &err);
  ASSERT_TRUE(other.valid());
  EXPECT_EQ(pipe("NOLOCK", 1)->create(), 2001);
}

TEST_F(PipeTest, RemoveWakesAListenerBlockedInAccept) {
  auto server = pipe("WAKE", 1);
  ASSERT_EQ(server->create(), 0);
  Connection* got = reinterpret_cast<Connection*>(1);
  std::thread t([&] { got = server->c_accept(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Connection::remove("WAKE");
  t.join();
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(server->c_accept(), nullptr);  // and it stays stopped
}

TEST_P(TransportFixture, CloseFromAnotherThreadWakesAccept) {
  std::unique_ptr<Connection> server(Connection::newServer(serverName()));
  ASSERT_EQ(server->create(), 0);
  Connection* got = reinterpret_cast<Connection*>(1);
  std::thread t([&] { got = server->c_accept(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server->close();
  t.join();
  EXPECT_EQ(got, nullptr);
}

TEST_P(TransportFixture, PacketsOfEverySizeRoundTrip) {
  Linked l;
  ASSERT_NO_FATAL_FAILURE(link(&l));
  auto& client = l.client;
  auto& server = l.server;
  for (long size : {0L, 1L, 4068L, 4096L, 10000L, 70000L, 1000000L}) {
    auto* p = new CommPacket(EXECUTE, 4096);
    p->node(size % 7);
    p->state(-3);
    std::vector<unsigned char> data(static_cast<size_t>(size));
    for (long i = 0; i < size; ++i) data[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 13 + size);
    p->add(size, data.data());
    int sent = -1;
    std::thread writer([&] { sent = client->send(p); });  // larger than the socket buffers
    std::unique_ptr<CommPacket> r(server->receive());
    writer.join();
    EXPECT_EQ(sent, 0) << size;
    ASSERT_NE(r, nullptr) << size;
    EXPECT_EQ(r->length(), size);
    EXPECT_EQ(r->code(), EXECUTE);
    EXPECT_EQ(r->node(), size % 7);
    EXPECT_EQ(r->state(), -3);
    // The storage grew with the bytes: never much more than what arrived.
    unsigned long capacity = 0;
    CommBlockListIter it(r->blocks());
    for (CommBlock* b = it.first(); b; b = it.next()) capacity += b->capacity();
    EXPECT_LE(capacity, 2UL * static_cast<unsigned long>(size) + 65536) << size;
    std::vector<unsigned char> back(static_cast<size_t>(size));
    r->nextBlock(size, back.data());
    EXPECT_EQ(back, data) << size;
  }
}

TEST_P(TransportFixture, EmptyPacketIsExactlyAHeaderOnTheWire) {
  std::unique_ptr<Connection> listener(Connection::newServer(serverName()));
  ASSERT_EQ(listener->create(), 0);
  kmx::os::Socket raw = rawClient(listener.get());
  ASSERT_TRUE(raw.valid());
  std::unique_ptr<Connection> server(listener->c_accept());
  ASSERT_EQ(server->send(RETURN_CODE), 0);
  server->close();
  unsigned char buf[64];
  size_t got = 0;
  int err = 0;
  for (ssize_t k; (k = kmx::os::recvSome(raw, buf + got, sizeof buf - got, &err)) > 0;)
    got += static_cast<size_t>(k);
  ASSERT_EQ(got, kCommHeaderSize);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[4], RETURN_CODE);
}

// Bytes a broken or hostile peer sends, and whether a well-formed packet follows them.
struct BadInput {
  const char* what;
  std::vector<unsigned char> bytes;
};

std::vector<unsigned char> header(uint32_t length) {
  CommHeader h;
  h.length = length;
  h.code = EXECUTE;
  std::vector<unsigned char> w(kCommHeaderSize);
  h.encode(w.data());
  return w;
}

std::vector<BadInput> badInputs() {
  std::vector<BadInput> v;
  v.push_back({"negative length word", header(0x80000000u)});
  v.push_back({"length over the limit", header(kCommMaxPayload + 1)});
  v.push_back({"length of all ones", header(0xFFFFFFFFu)});
  v.push_back({"truncated header", std::vector<unsigned char>(10, 0)});
  std::vector<unsigned char> cut = header(100);
  cut.resize(cut.size() + 50, 'x');
  v.push_back({"truncated payload", cut});
  return v;
}

TEST_P(TransportFixture, BrokenPeerGivesNoPacketAndClosesTheConnection) {
  std::unique_ptr<Connection> listener(Connection::newServer(serverName()));
  ASSERT_EQ(listener->create(), 0);
  for (const BadInput& bad : badInputs()) {
    kmx::os::Socket raw = rawClient(listener.get());
    ASSERT_TRUE(raw.valid());
    std::unique_ptr<Connection> server(listener->c_accept());
    ASSERT_NE(server, nullptr);
    int err = 0;
    ASSERT_EQ(kmx::os::sendSome(raw, bad.bytes.data(), bad.bytes.size(), &err),
              static_cast<ssize_t>(bad.bytes.size()));
    // The peer disconnects mid-packet, or has announced a payload the receiver refuses.
    if (bad.bytes.size() < kCommHeaderSize || bad.bytes.size() > kCommHeaderSize) raw.reset();
    EXPECT_EQ(server->receive(), nullptr) << bad.what;
    EXPECT_FALSE(server->isOpen()) << bad.what;
  }
  // The listener serves the next client as before.
  std::unique_ptr<Connection> client(Connection::newClient(clientName(listener.get())));
  ASSERT_EQ(client->connect(), 0);
  std::unique_ptr<Connection> server(listener->c_accept());
  ASSERT_EQ(client->send(STATUS), 0);
  std::unique_ptr<CommPacket> p(server->receive());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->code(), STATUS);
}

// A packet of the code whose payload is larger than any packet may carry; the caller
// hands it to send(), which deletes it.
CommPacket* oversized(long code) {
  auto* big = new CommPacket(code, kCommMaxPayload);
  std::vector<unsigned char> chunk(1 << 20, 'z');
  for (uint32_t i = 0; i <= kCommMaxPayload / chunk.size(); ++i)
    big->add(static_cast<long>(chunk.size()), chunk.data());
  return big;
}

TEST_P(TransportFixture, OversizedPacketIsRefusedBeforeAnythingIsWritten) {
  Linked l;
  ASSERT_NO_FATAL_FAILURE(link(&l));
  auto& client = l.client;
  auto& server = l.server;
  CommPacket* big = oversized(EXECUTE);
  EXPECT_EQ(client->send(big), 3000);
  ASSERT_EQ(client->send(STATUS), 0);  // the stream is still in step
  std::unique_ptr<CommPacket> p(server->receive());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->code(), STATUS);
}

// Counts the write calls of every socket while a test swaps it in.
std::atomic<int> gWrites{0};
ssize_t (*gRealSend)(int, const void*, size_t) = nullptr;
ssize_t countingSend(int fd, const void* buf, size_t n) {
  ++gWrites;
  return gRealSend(fd, buf, n);
}

// A reply and the data packet after it: whether the pair takes one write call, and
// whether both arrive as sent, in order.
struct PacketPair {
  const char* what;
  long secondPayload;  // -1: no second packet
  bool oneWrite;       // false: too large to gather, written as two packets
};

TEST_P(TransportFixture, ReplyAndItsDataPacketGoOutTogetherAndArriveAsSent) {
  Linked l;
  ASSERT_NO_FATAL_FAILURE(link(&l));
  auto& client = l.client;
  auto& server = l.server;
  const PacketPair cases[] = {{"data packet without payload", 0, true},
                              {"a fetched row", 40, true},
                              {"an error record", 1037, true},
                              {"both together just fit one write", 16384 - 2 * 28 - 4, true},
                              {"one byte more", 16384 - 2 * 28 - 3, false},
                              {"a long substring", 1000000, false},
                              {"no data packet", -1, true}};
  auto& sys = kmx::os::socketCalls();
  const kmx::os::SocketCalls saved = sys;
  gRealSend = saved.send;
  for (const PacketPair& c : cases) {
    auto* reply = new CommPacket(RETURN_CODE, 4096);
    reply->add(-7L);
    CommPacket* data = nullptr;
    std::vector<unsigned char> bytes;
    if (c.secondPayload >= 0) {
      data = new CommPacket(FETCH, 4096);
      data->state(5);
      bytes.resize(static_cast<size_t>(c.secondPayload));
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
      data->add(c.secondPayload, bytes.data());
    }
    gWrites = 0;
    sys.send = countingSend;
    int sent = -1;
    std::thread writer([&] { sent = server->send(reply, data); });  // may exceed the socket buffer
    std::unique_ptr<CommPacket> first(client->receive());
    std::unique_ptr<CommPacket> second(data ? client->receive() : nullptr);
    writer.join();
    sys = saved;
    EXPECT_EQ(sent, 0) << c.what;
    if (c.oneWrite)
      EXPECT_EQ(gWrites.load(), 1) << c.what;
    else
      EXPECT_GT(gWrites.load(), 1) << c.what;
    ASSERT_NE(first, nullptr) << c.what;
    EXPECT_EQ(first->code(), RETURN_CODE) << c.what;
    EXPECT_EQ(first->length(), 4) << c.what;
    EXPECT_EQ(first->next32(), -7) << c.what;
    if (!data) continue;
    ASSERT_NE(second, nullptr) << c.what;
    EXPECT_EQ(second->code(), FETCH) << c.what;
    EXPECT_EQ(second->state(), 5) << c.what;
    std::vector<unsigned char> back(static_cast<size_t>(second->length()));
    second->nextBlock(second->length(), back.data());
    EXPECT_EQ(back, bytes) << c.what;
  }
}

// Requests sent back to back go out in one write when they fit together, and the receiver
// finds each one's successor already read with it; the last one has none after it.
TEST_P(TransportFixture, RequestsSentBackToBackArriveTogetherInOrder) {
  Linked l;
  ASSERT_NO_FATAL_FAILURE(link(&l));
  auto& client = l.client;
  auto& server = l.server;
  struct Case {
    const char* what;
    size_t count;
    long payload;
    bool oneWrite;
  } cases[] = {{"three small requests", 3, 100, true},
               {"one request", 1, 100, true},
               {"three that do not fit one write", 3, 8000, false}};
  auto& sys = kmx::os::socketCalls();
  const kmx::os::SocketCalls saved = sys;
  gRealSend = saved.send;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<CommPacket*> requests;
    for (size_t i = 0; i < c.count; ++i) {
      auto* p = new CommPacket(EXECUTE_DIRECT, 4096);
      std::vector<unsigned char> bytes(static_cast<size_t>(c.payload), static_cast<unsigned char>('a' + i));
      p->add(c.payload, bytes.data());
      requests.push_back(p);
    }
    gWrites = 0;
    sys.send = countingSend;
    int sent = -1;
    std::thread writer([&] { sent = client->send(requests); });
    writer.join();
    sys = saved;
    EXPECT_EQ(sent, 0);
    if (c.oneWrite)
      EXPECT_EQ(gWrites.load(), 1);
    else
      EXPECT_GT(gWrites.load(), 1);
    for (size_t i = 0; i < c.count; ++i) {
      std::unique_ptr<CommPacket> p(server->receive());
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->code(), EXECUTE_DIRECT);
      std::vector<unsigned char> back(static_cast<size_t>(p->length()));
      p->nextBlock(p->length(), back.data());
      EXPECT_EQ(back, std::vector<unsigned char>(static_cast<size_t>(c.payload),
                                                 static_cast<unsigned char>('a' + i)));
      if (c.oneWrite) {
        EXPECT_EQ(server->nextAlreadyRead(), i + 1 < c.count) << i;
      }
    }
  }
}

TEST_P(TransportFixture, OversizedPacketOfAPairIsRefusedAndTheOtherStillGoes) {
  Linked l;
  ASSERT_NO_FATAL_FAILURE(link(&l));
  auto& client = l.client;
  auto& server = l.server;
  for (bool firstTooLarge : {true, false}) {
    CommPacket* big = oversized(FETCH);
    ASSERT_TRUE(big->tooLarge());
    auto* small = new CommPacket(RETURN_CODE, 4096);
    small->add(3L);
    EXPECT_EQ(firstTooLarge ? server->send(big, small) : server->send(small, big), 3000);
    std::unique_ptr<CommPacket> p(client->receive());  // the stream is still in step
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->code(), RETURN_CODE);
    EXPECT_EQ(p->next32(), 3);
  }
}

TEST_P(TransportFixture, ClientSeesEndOfStreamWhenTheServerEndGoes) {
  Linked l;
  ASSERT_NO_FATAL_FAILURE(link(&l));
  auto& client = l.client;
  auto& server = l.server;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    server->close();
  });
  EXPECT_EQ(client->receive(), nullptr);  // a blocked receive returns
  t.join();
  EXPECT_FALSE(client->isOpen());
}

// A send or receive that holds its thread after it has taken the descriptor's number and
// before the system call, once, at the given call, until the test lets it go: what a busy
// machine may do to any thread.
std::mutex gHoldMutex;
std::condition_variable gHoldChanged;
int gHoldAt = -1;  // the call to hold (counting from 0); -1: none
bool gHeld = false;
bool gLetGo = false;
ssize_t (*gRealRecv)(int, void*, size_t) = nullptr;
void holdHere() {
  std::unique_lock<std::mutex> g(gHoldMutex);
  if (gHoldAt-- == 0) {
    gHeld = true;
    gHoldChanged.notify_all();
    gHoldChanged.wait(g, [] { return gLetGo; });
  }
}
ssize_t holdingSend(int fd, const void* buf, size_t n) {
  holdHere();
  return gRealSend(fd, buf, n);
}
ssize_t holdingRecv(int fd, void* buf, size_t n) {
  holdHere();
  return gRealRecv(fd, buf, n);
}

// Socket pairs opened while a thread is held on a descriptor number the end may have
// given up; each side starts with `bytes` bytes to read (0 or 1) and must keep exactly
// those and its other end.
struct Decoys {
  static constexpr int kPairs = 4;
  int pairs[kPairs][2] = {};
  bool opened = true;
  void open(int bytes) {
    for (auto& p : pairs) {
      opened = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p) == 0 && opened;
      for (int side : {0, 1})
        if (bytes > 0) opened = ::send(p[side], "d", 1, MSG_NOSIGNAL) == 1 && opened;
    }
  }
  // Checks and closes them.
  void check(int bytes, const std::string& what) {
    ASSERT_TRUE(opened);
    for (auto& p : pairs) {
      for (int side : {0, 1}) {
        char c[2];
        errno = 0;
        EXPECT_EQ(::recv(p[side], c, sizeof c, MSG_DONTWAIT), bytes > 0 ? bytes : -1)
            << what << ": a pair got or lost bytes, or lost its other end";
        if (bytes == 0) {
          EXPECT_EQ(errno, EAGAIN) << what;
        }
      }
      ::close(p[0]);
      ::close(p[1]);
    }
  }
};

// One end read by one thread and written by another while the peer goes: whichever meets
// the end of the stream must not release the descriptor under the other, or the other's
// next write or read reaches whatever the process opens next with that number. Each round
// one thread is held just before its system call while the peer goes and the other,
// having ended, opens socket pairs; none of them may gain or lose a byte or its other end,
// the read gives no packet and the writes end with an error.
TEST_P(TransportFixture, AThreadThatSeesThePeerGoNeverReleasesTheDescriptorUnderTheOther) {
  std::unique_ptr<Connection> listener(Connection::newServer(serverName()));
  ASSERT_EQ(listener->create(), 0);
  auto& sys = kmx::os::socketCalls();
  const kmx::os::SocketCalls saved = sys;
  struct Restore {
    kmx::os::SocketCalls& sys;
    const kmx::os::SocketCalls saved;
    ~Restore() { sys = saved; }
  } restore{sys, saved};
  gRealSend = saved.send;
  gRealRecv = saved.recv;
  constexpr int kRounds = 50;
  for (bool holdWriter : {true, false}) {
    sys = saved;
    if (holdWriter)
      sys.send = holdingSend;
    else
      sys.recv = holdingRecv;
    // The held writer finds empty pairs; the held reader pairs with a byte to read, so
    // that a read on a reused number returns instead of waiting.
    const int decoyBytes = holdWriter ? 0 : 1;
    for (int round = 0; round < kRounds; ++round) {
      {
        std::lock_guard<std::mutex> g(gHoldMutex);
        gHoldAt = holdWriter ? 3 : 0;  // three packets go out before the writer is held
        gHeld = gLetGo = false;
      }
      std::unique_ptr<Connection> peer(Connection::newClient(clientName(listener.get())));
      ASSERT_EQ(peer->connect(), 0);
      std::unique_ptr<Connection> end(listener->c_accept());
      ASSERT_NE(end, nullptr);
      Decoys decoys;
      auto ended = [&] {
        decoys.open(decoyBytes);
        std::lock_guard<std::mutex> g(gHoldMutex);
        gLetGo = true;
        gHoldChanged.notify_all();
      };
      int writeResult = 0;
      std::atomic<bool> peerGone{false};
      std::thread writer([&] {
        // Writes go on until one fails. Those after the peer went are bounded only so that a
        // fault ends the test instead of hanging it: writes that reach a reused descriptor go
        // on succeeding. Those before are not counted: on a loaded machine the peer may go
        // only after the socket buffers took many of them.
        for (int after = 0; writeResult == 0 && after < 100000; after += peerGone ? 1 : 0)
          writeResult = end->send(STATUS, IString("ping"));
        if (!holdWriter) ended();
      });
      std::unique_ptr<CommPacket> got;
      std::thread reader([&] {
        got.reset(end->receive());
        if (holdWriter) ended();
      });
      {
        std::unique_lock<std::mutex> g(gHoldMutex);
        gHoldChanged.wait(g, [] { return gHeld; });
      }
      peer.reset();  // goes with packets unread
      peerGone = true;
      reader.join();
      writer.join();
      const std::string what =
          std::string(holdWriter ? "writer" : "reader") + " held, round " + std::to_string(round);
      EXPECT_EQ(got, nullptr) << what;
      EXPECT_TRUE(writeResult == kConnHeaderNotWritten || writeResult == kConnPayloadNotWritten)
          << what << ": " << writeResult;
      EXPECT_FALSE(end->isOpen()) << what;
      decoys.check(decoyBytes, what);
      if (HasFailure()) return;
    }
  }
}

TEST_F(PipeTest, SendToAGonePeerFailsWith3000AndKeepsFailing) {
  auto listener = pipe("GONE", 1);
  ASSERT_EQ(listener->create(), 0);
  auto client = pipe("GONE", 0);
  ASSERT_EQ(client->connect(), 0);
  { std::unique_ptr<Connection> accepted(listener->c_accept()); }  // closes the server end
  EXPECT_EQ(client->send(STATUS), 3000);
  EXPECT_EQ(client->send(STATUS, IString("again")), 3000);
  EXPECT_TRUE(client->isOpen());  // a pipe stays open until its owner closes it
}

// A packet that has begun to arrive must arrive whole within the time limit; waiting
// for a packet to begin has none.
TEST_P(TransportFixture, PacketThatStopsHalfWayIsDroppedAfterItsTimeLimit) {
  std::unique_ptr<Connection> listener(Connection::newServer(serverName()));
  ASSERT_EQ(listener->create(), 0);
  Connection::setPacketTimeLimit(300);
  struct Reset {
    ~Reset() { Connection::setPacketTimeLimit(0); }
  } reset;
  int err = 0;
  {
    // Announces a megabyte and sends ten bytes of it.
    kmx::os::Socket raw = rawClient(listener.get());
    std::unique_ptr<Connection> server(listener->c_accept());
    ASSERT_NE(server, nullptr);
    std::vector<unsigned char> bytes = header(1 << 20);
    bytes.resize(bytes.size() + 10, 'x');
    ASSERT_EQ(kmx::os::sendSome(raw, bytes.data(), bytes.size(), &err), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(server->receive(), nullptr);
    EXPECT_FALSE(server->isOpen());
  }
  {
    // A peer that is idle longer than the limit before it sends is served.
    std::unique_ptr<Connection> client(Connection::newClient(clientName(listener.get())));
    ASSERT_EQ(client->connect(), 0);
    std::unique_ptr<Connection> server(listener->c_accept());
    std::thread late([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      client->send(STATUS);
    });
    std::unique_ptr<CommPacket> p(server->receive());
    late.join();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->code(), STATUS);
  }
}

TEST_F(PipeTest, AnAcceptedEndKnowsItsPeersAccount) {
  auto server = pipe("WHO", 1);
  ASSERT_EQ(server->create(), 0);
  auto client = pipe("WHO", 0);
  ASSERT_EQ(client->connect(), 0);
  std::unique_ptr<Connection> accepted(server->c_accept());
  auto* end = dynamic_cast<ConnectionNamedPipe*>(accepted.get());
  ASSERT_NE(end, nullptr);
  kmx::os::PeerCredentials peer;
  ASSERT_TRUE(end->peerCredentials(&peer));
  EXPECT_EQ(peer.uid, ::geteuid());
  EXPECT_EQ(peer.pid, ::getpid());
}

// Directories on the way to a pipe that another account made or can write into are
// refused, with a sentence saying which and why; one of this account is put right.
TEST_F(PipeTest, PipeDirectoriesOfOthersAreRefusedAndOursArePutRight) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make directories of another account";
  const uid_t nobody = 65534;
  struct Case {
    const char* what;
    std::string dir;
    uid_t owner;
    mode_t mode;
    const char* why;  // empty: accepted
  } cases[] = {
      {"instance directory of another account", instanceDir(), nobody, 02770, "belongs to the account"},
      {"TAVOSYS of another account", root_ + "/TAVOSYS", nobody, 01777, "belongs to the account"},
      {"TAVOSYS writable and not sticky", root_ + "/TAVOSYS", 0, 0777, "not sticky"},
      {"our instance directory open to everyone", instanceDir(), 0, 02777, ""},
  };
  for (const Case& c : cases) {
    std::system(("rm -rf '" + root_ + "/TAVOSYS'").c_str());
    ASSERT_EQ(::mkdir((root_ + "/TAVOSYS").c_str(), 0700), 0);
    ::chmod((root_ + "/TAVOSYS").c_str(), 01777);
    if (c.dir == instanceDir()) {
      ASSERT_EQ(::mkdir(c.dir.c_str(), 0700), 0);
    }
    ASSERT_EQ(::chown(c.dir.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(c.dir.c_str(), c.mode), 0);
    ::testing::internal::CaptureStderr();
    auto server = pipe("SQUAT", 1);
    const int rc = server->create();
    const std::string said = ::testing::internal::GetCapturedStderr();
    if (*c.why) {
      EXPECT_EQ(rc, 2001) << c.what;
      EXPECT_NE(server->refusal().find(c.why), std::string::npos) << c.what << ": " << server->refusal();
      EXPECT_NE(said.find(c.dir), std::string::npos) << c.what << ": " << said;
    } else {
      EXPECT_EQ(rc, 0) << c.what << ": " << said;
      EXPECT_EQ(modeOf(c.dir) & 0007, 0u) << c.what;
    }
  }
}

// KMXPIPEGROUP for an existing directory of ours with another group: the group is put
// right, so that the accounts of the group reach the pipe.
TEST_F(PipeTest, PipeGroupOfOurDirectoryIsPutRight) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory a group it is not in";
  ASSERT_EQ(pipe("FIRST", 1)->create(), 0);
  ::setenv("KMXPIPEGROUP", "nogroup", 1);
  auto server = pipe("SECOND", 1);
  EXPECT_EQ(server->create(), 0) << server->refusal();
  ::unsetenv("KMXPIPEGROUP");
  struct stat st;
  ASSERT_EQ(::stat(instanceDir().c_str(), &st), 0);
  EXPECT_EQ(static_cast<long>(st.st_gid), kmx::os::groupId("nogroup"));
  EXPECT_EQ(st.st_mode & 07777, 02770u);
}

TEST(SocketName, HostAndServiceSplitAtTheFirstColon) {
  std::unique_ptr<Connection> c(Connection::newClient("127.0.0.1:5000"));
  auto* s = dynamic_cast<ConnectionSocket*>(c.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->port(), 5000);
  EXPECT_EQ(s->machine().address(), IString("127.0.0.1"));
  std::unique_ptr<Connection> two(Connection::newClient("127.0.0.1:x:y"));
  EXPECT_EQ(static_cast<ConnectionSocket*>(two.get())->port(), 0);  // "x:y" is no service
  Connection::remove("127.0.0.1:5000");
  EXPECT_EQ(Connection::exists("127.0.0.1:5000"), 0);
}

TEST(SocketName, UnresolvableHostNeitherListensNorConnects) {
  std::unique_ptr<Connection> s(Connection::newServer("no-such-host.invalid:5000"));
  EXPECT_EQ(s->create(), 1002);
  std::unique_ptr<Connection> c(Connection::newClient("no-such-host.invalid:5000"));
  EXPECT_EQ(c->connect(), 2001);
}

INSTANTIATE_TEST_SUITE_P(Transports, TransportFixture, ::testing::Values(Transport::pipe, Transport::tcp),
                         transportName);

}  // namespace
}  // namespace kmx::comm::test
