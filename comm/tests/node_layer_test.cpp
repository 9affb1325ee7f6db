// node_layer_test.cpp: the node table, the channel multiplexer and the node-group
// connection over real TCP connections on the loopback interface. Tests that read the
// environment (node file, port range) run in forked children: the environment is cached
// once per process, and this binary's parent process never fills that cache.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "endpoint.h"
#include "node_group.h"
#include "nodes.h"
#include "packet.h"
#include "plexer.h"
#include "registry.h"

namespace {

constexpr char kRqlProfiles[] = "SOFTWARE\\KTX\\RQL\\PROFILES\\";
constexpr char kKmxProfiles[] = "SOFTWARE\\KTX\\RQL Extenders\\PROFILES\\";
constexpr long kEchoCode = 77;
constexpr long kSilentOnNode2 = 99;  // node 2's echo server never answers it

// Waits until cond() holds, checking every 10 ms, for at most the limit (generous: the
// machine may be busy). The result of the last check.
bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A temporary registry and instance directory: the instance's node file and, in the
// extender's instance profile, its KMXPORTRANGE.
class NodeEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kmx_node_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("RQLREGISTRY", (root_ + "/registry").c_str(), 1);
    ::setenv("RQLINSTANCE", "NODEINST", 1);
    ::unsetenv("KMXPORTRANGE");
    ::unsetenv("RQLNODE");
  }
  void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

  // Writes the instance's profile, node file (nullptr: none) and port range (nullptr: none).
  void instance(const std::string& name, const char* nodeFile, const char* range) {
    const std::string dir = root_ + "/inst";
    ASSERT_EQ(kmx::os::regSetValue(nullptr, kRqlProfiles + name, "RQLINSTPROF", dir), kmx::os::RegResult::ok);
    std::system(("mkdir -p '" + dir + "/" + name + "'").c_str());
    const std::string file = dir + "/" + name + "/rqlnodes.cfg";
    if (nodeFile)
      std::ofstream(file) << nodeFile;
    else
      std::remove(file.c_str());
    if (range)
      ASSERT_EQ(kmx::os::regSetValue(nullptr, kKmxProfiles + name, "KMXPORTRANGE", range),
                kmx::os::RegResult::ok);
    else
      kmx::os::regDeleteValue(nullptr, kKmxProfiles + name, "KMXPORTRANGE");
  }

  std::string root_;
};

// Runs body in a forked child; body returns a description of what went wrong, empty
// when all was right.
std::string inChild(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string r = body();
    (void)!::write(fds[1], r.data(), r.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "child ended by signal " + std::to_string(WTERMSIG(status));
  return out;
}

// Three consecutive TCP ports of the loopback interface that nobody listens on now.
int freePortBase() {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int base = 20000 + static_cast<int>((::getpid() * 7919L + attempt * 104729L) % 30000);
    bool free = true;
    for (int i = 0; i < 3 && free; ++i) {
      const int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(base + i));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      free = ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      ::close(s);
    }
    if (free) return base;
  }
  return 0;
}

// ---- node table -----------------------------------------------------------------------------

TEST(RqlNodeInfoTest, PortAndAddressFollowTheTablesFirstPort) {
  RqlNodes table;
  table.setInstancePortStart(6010);
  ASSERT_TRUE(table.addNode(new RqlNodeInfo(&table, 3, "alpha", 2)));
  const RqlNodeInfo* n = table.findNode(3);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->number(), 3);
  EXPECT_STREQ(n->machineName().c_str(), "alpha");
  EXPECT_EQ(n->portOffset(), 2);
  EXPECT_EQ(n->port(), 6012);
  EXPECT_STREQ(n->address().c_str(), "alpha:6012");
  EXPECT_STREQ(table.address(3).c_str(), "alpha:6012");
  EXPECT_EQ(table.nodeIndex(3), 2);
  EXPECT_STREQ(table.address(4).c_str(), "");
  EXPECT_EQ(table.nodeIndex(4), -1);
  EXPECT_EQ(table.findNode(4), nullptr);
  EXPECT_FALSE(table.addNode(new RqlNodeInfo(&table, 3, "beta", 0))) << "one row per node";
  table.clearNodeInfo();
  EXPECT_EQ(table.nodes().numberOfElements(), 0);

  struct Case {
    const char* text;
    int number;
  };
  for (Case c : {Case{"7", 7}, Case{"+12x", 12}, Case{"-4", -4}, Case{"abc", 0}, Case{"", 0}}) {
    RqlNodeInfo row(&table, IString(c.text), "h", 1);
    EXPECT_EQ(row.number(), c.number) << c.text;
    EXPECT_EQ(row.port(), 6011) << "the first port stays with the table";
  }
}

TEST_F(NodeEnv, TheLoaderReadsTheNodeFileAndThePortRange) {
  struct Case {
    const char* name;
    const char* nodeFile;
    const char* range;
    const char* error;  // a part of the error text; "" for success
    const char* rows;   // "number:address " per row
  };
  const Case cases[] = {
      {"three logical nodes on this host", "0 127.0.0.1 0\n1 127.0.0.1 1\n2 127.0.0.1 2\n", "6010,6020", "",
       "0:127.0.0.1:6010 1:127.0.0.1:6011 2:127.0.0.1:6012 "},
      {"computer name column", "5 localhost pc5 1\n", " 7000 , 7001 ", "", "5:localhost:7001 "},
      {"empty node file: the dormant table", "", "6010,6020", "", ""},
      {"empty node file needs no port range", "\n\n", nullptr, "", ""},
      {"no port range", "0 127.0.0.1 0\n", nullptr, "KMXPORTRANGE", ""},
      {"range without a last port", "0 127.0.0.1 0\n", "6010", "KMXPORTRANGE", ""},
      {"offset past the last port", "0 127.0.0.1 0\n1 127.0.0.1 2\n", "6010,6011", "past the last port 6011",
       ""},
      {"no node file", nullptr, "6010,6020", "Node file", ""},
      {"bad node line", "zero 127.0.0.1 0\n", "6010,6020", "Node file", ""},
  };
  for (const Case& c : cases) {
    instance("NODEINST", c.nodeFile, c.range);
    const std::string r = inChild([&] {
      RqlNodes table;
      const std::string err = table.loadNodeInfo().c_str();
      std::string rows;
      KmxMapCursor cur(table.nodes());
      for (bool ok = cur.setToFirst(); ok; ok = cur.setToNext()) {
        auto* n = static_cast<RqlNodeInfo*>(cur.element());
        rows += std::to_string(n->number()) + ":" + n->address().c_str() + " ";
      }
      std::string out;
      if (std::string(c.error).empty() != err.empty() || err.find(c.error) == std::string::npos)
        out += "error \"" + err + "\" ";
      if (rows != c.rows) out += "rows \"" + rows + "\"";
      return out;
    });
    EXPECT_EQ(r, "") << c.name;
  }
}

TEST_F(NodeEnv, TheNamedInstanceFormReadsThatInstance) {
  instance("NODEINST", "0 127.0.0.1 0\n", "6010,6020");
  instance("OTHER", "0 127.0.0.1 0\n4 127.0.0.1 3\n", "7100,7110");
  EXPECT_EQ(inChild([] {
              RqlNodes table;
              std::string out = table.loadNodeInfo("OTHER").c_str();
              if (table.instancePortStart() != 7100)
                out += " first port " + std::to_string(table.instancePortStart());
              if (std::string(table.address(4).c_str()) != "127.0.0.1:7103") out += " address of 4";
              out += table.loadNodeInfo("bad/name").c_str()[0] ? "" : " a bad name was read";
              return out;
            }),
            "");
}

TEST_F(NodeEnv, ALoaderErrorFailsTheManager) {
  struct Case {
    const char* nodeFile;
    const char* range;
    int state;
    const char* list;
  };
  for (Case c : {Case{"0 127.0.0.1 0\n", nullptr, -1, ""}, Case{"1 127.0.0.1 0\n", "6010,6020", -1, "1 "},
                 Case{"", nullptr, 0, ""}}) {
    instance("NODEINST", c.nodeFile, c.range);
    EXPECT_EQ(inChild([&] {
                struct Server : CommServer {
                  CommHandler* newHandler(Connection*) override { return nullptr; }
                  ~Server() override { close(); }
                } server;
                std::string out;
                {
                  ConnectionManager m(&server, 0);
                  // A failed manager stays failed; a dormant one reaches 0 with no node.
                  if (!waitFor([&] { return m.state() != 1; }) || m.state() != c.state)
                    out += "state " + std::to_string(m.state());
                  const std::string msg = m.errorMessages().c_str();
                  if (c.state == -1 && (msg.empty() || msg.back() != '\n')) out += " message \"" + msg + "\"";
                  if (c.state == 0 && !msg.empty()) out += " message \"" + msg + "\"";
                  if (std::string(m.nodeList().c_str()) != c.list)
                    out += " list " + std::string(m.nodeList().c_str());
                  if (m.findPlexer(0) != nullptr && c.state != 0) out += " a Plexer for node 0";
                  server.close();
                }
                return out;
              }),
              "")
        << (c.nodeFile[0] ? c.nodeFile : "empty node file");
  }
}

// ---- channel multiplexer ----------------------------------------------------------------------

// Two Plexers of one process joined by a real TCP connection: `near` is node 0's end for
// peer node 1, `far` node 1's end for peer node 0, with its listener channel accepting.
class PlexerPair : public ::testing::Test {
 protected:
  void SetUp() override {
    std::unique_ptr<Connection> server(Connection::newServer("127.0.0.1:0"));
    ASSERT_EQ(server->create(), 0);
    const std::string address =
        "127.0.0.1:" + std::to_string(static_cast<ConnectionSocket*>(server.get())->port());
    near_ = std::make_unique<Plexer>(1, 0, IString(address));
    far_ = std::make_unique<Plexer>(0, 1, IString("127.0.0.1:1"));
    Connection* accepted = nullptr;
    std::thread t([&] { accepted = server->c_accept(); });
    ASSERT_EQ(near_->connect(), 0);
    t.join();
    ASSERT_NE(accepted, nullptr);
    std::unique_ptr<CommPacket> greeting(accepted->receivePacket());
    ASSERT_NE(greeting, nullptr);
    EXPECT_EQ(greeting->code(), 0) << "the greeting's code is the opener's node";
    EXPECT_EQ(greeting->node(), 0);
    far_->setConnection(accepted);
    EXPECT_TRUE(waitFor([&] { return near_->isAttached() && far_->isAttached(); }));
    listener_.reset(far_->createListener());
    ASSERT_EQ(listener_->create(), 0);
  }
  void TearDown() override {
    if (acceptor_.joinable()) {
      listener_->close();
      acceptor_.join();
    }
    accepted_.clear();
    listener_.reset();
    near_.reset();
    far_.reset();
  }
  // Accepts channels on far's listener until it is closed, keeping them.
  void startAccepting() {
    acceptor_ = std::thread([this] {
      while (Connection* c = listener_->c_accept()) {
        std::lock_guard<std::mutex> g(mutex_);
        accepted_.emplace_back(static_cast<VirtualConnection*>(c));
      }
    });
  }
  VirtualConnection* acceptedChannel(size_t i) {
    waitFor([&] {
      std::lock_guard<std::mutex> g(mutex_);
      return accepted_.size() > i;
    });
    std::lock_guard<std::mutex> g(mutex_);
    return accepted_.size() > i ? accepted_[i].get() : nullptr;
  }

  std::unique_ptr<Plexer> near_;
  std::unique_ptr<Plexer> far_;
  std::unique_ptr<VirtualConnection> listener_;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<VirtualConnection>> accepted_;
};

TEST_F(PlexerPair, ChannelsCarryPacketsBothWaysAndSeeThePeerClose) {
  startAccepting();
  std::unique_ptr<VirtualConnection> ch(near_->newConnection());
  EXPECT_EQ(ch->create(), kPlexNotListener);
  EXPECT_EQ(listener_->connect(), kPlexListenerConnect);
  ASSERT_EQ(ch->connect(), 0);
  VirtualConnection* peer = acceptedChannel(0);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(ch->peerKey(), peer->key());
  EXPECT_EQ(peer->peerKey(), ch->key());
  EXPECT_EQ(ch->node(), 1);

  auto* p = new CommPacket(kEchoCode, kCommBlockSize);
  p->add(IString("over the channel"));
  ch->send(p);
  std::unique_ptr<CommPacket> got(peer->receive());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->code(), kEchoCode);
  EXPECT_EQ(got->node(), 0) << "delivered with the peer's node";
  EXPECT_STREQ(got->nextString().c_str(), "over the channel");
  peer->send(kEchoCode + 1);
  got.reset(ch->receive());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->code(), kEchoCode + 1);
  EXPECT_EQ(got->node(), 1);

  // The peer channel closes: receive gives none, at once and afterwards.
  {
    std::lock_guard<std::mutex> g(mutex_);
    accepted_.clear();
  }
  EXPECT_EQ(ch->receive(), nullptr);
  EXPECT_EQ(ch->receive(), nullptr);
}

TEST_F(PlexerPair, APacketForNoChannelComesBackWithError2) {
  // A channel addressed to a peer key that does not exist.
  VirtualConnection ch(near_.get(), 424242);
  ch.send(kEchoCode);
  std::unique_ptr<CommPacket> back(ch.receive());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->error(), kPlexNoChannel);
  EXPECT_EQ(back->code(), kEchoCode);
  EXPECT_EQ(back->from(), 424242) << "from and to swapped";
  EXPECT_EQ(back->to(), ch.key());
}

TEST_F(PlexerPair, ACloseNoticeToTheListenerLeavesItServing) {
  startAccepting();
  // What a channel destroyed before its connect (or any peer) sends: a close notice to key 1.
  VirtualConnection stray(near_.get(), kPlexListenerKey);
  stray.send(kPlexCloseNotice);
  std::unique_ptr<VirtualConnection> ch(near_->newConnection());
  EXPECT_EQ(ch->connect(), 0) << "the listener still accepts";
}

// Answers every packet on a channel with one of the same code and payload until the
// channel closes.
std::thread echoOn(Connection* c) {
  return std::thread([c] {
    while (CommPacket* p = c->receivePacket()) {
      auto* r = new CommPacket(p->code(), kCommBlockSize);
      r->add(p->next32());
      c->sendPacket(r);
      delete p;
    }
  });
}

TEST_F(PlexerPair, ChannelsReceivingAtOnceEachGetTheirOwnPackets) {
  startAccepting();
  constexpr int kChannels = 4;
  constexpr int kRounds = 200;
  constexpr int kBurst = 3;  // sent back to back, so that a reader meets packets of others
  std::vector<std::unique_ptr<VirtualConnection>> channels;
  std::vector<std::thread> echoes;
  for (int i = 0; i < kChannels; ++i) {
    channels.emplace_back(near_->newConnection());
    ASSERT_EQ(channels.back()->connect(), 0);
    VirtualConnection* peer = acceptedChannel(static_cast<size_t>(i));
    ASSERT_NE(peer, nullptr);
    echoes.push_back(echoOn(peer));
  }
  std::vector<std::string> faults(kChannels);
  std::vector<std::thread> clients;
  for (int i = 0; i < kChannels; ++i)
    clients.emplace_back([&, i] {
      VirtualConnection* ch = channels[static_cast<size_t>(i)].get();
      long next = 0;
      for (int round = 0; round < kRounds && faults[i].empty(); ++round) {
        std::vector<CommPacket*> burst;
        for (int k = 0; k < kBurst; ++k) {
          burst.push_back(new CommPacket(kEchoCode + i, kCommBlockSize));
          burst.back()->add(next + k);
        }
        ch->sendPackets(burst);
        for (int k = 0; k < kBurst; ++k, ++next) {
          std::unique_ptr<CommPacket> r(ch->receivePacket());
          if (!r || r->code() != kEchoCode + i || r->to() != ch->key() || r->next32() != next) {
            faults[i] = "channel " + std::to_string(i) + " packet " + std::to_string(next);
            break;
          }
        }
      }
    });
  for (std::thread& t : clients) t.join();
  for (const std::string& f : faults) EXPECT_EQ(f, "");
  channels.clear();  // the echo threads see the close
  for (std::thread& t : echoes) t.join();
}

TEST_F(PlexerPair, PacketsForOthersArrivingWhileAReaderLeavesAreAllDelivered) {
  startAccepting();
  std::unique_ptr<VirtualConnection> a(near_->newConnection());
  std::unique_ptr<VirtualConnection> b(near_->newConnection());
  ASSERT_EQ(a->connect(), 0);
  VirtualConnection* peerA = acceptedChannel(0);
  ASSERT_EQ(b->connect(), 0);
  VirtualConnection* peerB = acceptedChannel(1);
  ASSERT_TRUE(peerA && peerB);
  ASSERT_EQ(peerA->peerKey(), a->key());

  auto numbered = [](long code, long n) {
    auto* p = new CommPacket(code, kCommBlockSize);
    p->add(n);
    return p;
  };
  std::string bFault;
  long bGot = 0;
  constexpr long kForB = 400;
  std::thread receiverB([&] {
    for (; bGot < kForB; ++bGot) {
      std::unique_ptr<CommPacket> r(b->receivePacket());
      if (!r || r->next32() != bGot) {
        bFault = "packet " + std::to_string(bGot) + (r ? " out of order" : " missing");
        return;
      }
    }
  });
  std::thread receiverA([&] {
    std::unique_ptr<CommPacket> r(a->receivePacket());
    EXPECT_TRUE(r && r->code() == kEchoCode + 1);
  });
  // Packets for b before and after a's one, in one write, then more once a has left.
  std::vector<CommPacket*> first;
  for (long n = 0; n < 100; ++n) first.push_back(numbered(kEchoCode, n));
  first.push_back(numbered(kEchoCode + 1, 0));
  peerB->sendPackets(std::vector<CommPacket*>(first.begin(), first.begin() + 50));
  peerA->sendPacket(first[100]);
  peerB->sendPackets(std::vector<CommPacket*>(first.begin() + 50, first.begin() + 100));
  receiverA.join();
  for (long n = 100; n < kForB; ++n) peerB->sendPacket(numbered(kEchoCode, n));
  receiverB.join();
  EXPECT_EQ(bFault, "");
  EXPECT_EQ(bGot, kForB);
}

TEST_F(PlexerPair, WritesLargerThanTheSocketBuffersBothWaysDoNotStopEachOther) {
  // Both sides write more than the connection holds before either receives: each side's
  // writes go on only while the other side reads with no channel waiting to receive.
  startAccepting();
  std::unique_ptr<VirtualConnection> ch(near_->newConnection());
  ASSERT_EQ(ch->connect(), 0);
  VirtualConnection* peer = acceptedChannel(0);
  ASSERT_NE(peer, nullptr);
  constexpr int kPackets = 6;
  const std::vector<char> payload(4 << 20, 'x');
  auto sendAll = [&](VirtualConnection* c) {
    for (int i = 0; i < kPackets; ++i) {
      auto* p = new CommPacket(kEchoCode, kCommBlockSize);
      p->add(payload.data(), static_cast<long>(payload.size()));
      c->sendPacket(p);
    }
  };
  auto receiveAll = [&](VirtualConnection* c) {
    int whole = 0;
    for (int i = 0; i < kPackets; ++i) {
      std::unique_ptr<CommPacket> r(c->receivePacket());
      if (r && r->length() == static_cast<long>(payload.size())) ++whole;
    }
    return whole;
  };
  int farGot = 0;
  std::thread far([&] {
    sendAll(peer);
    farGot = receiveAll(peer);
  });
  sendAll(ch.get());
  EXPECT_EQ(receiveAll(ch.get()), kPackets);
  far.join();
  EXPECT_EQ(farGot, kPackets);
}

TEST(PlexerTest, APacketSentWhileDetachedComesBackWithError3) {
  // Nobody listens on port 1 of the loopback interface.
  Plexer detached(1, 0, "127.0.0.1:1");
  EXPECT_FALSE(detached.isAttached());
  EXPECT_NE(detached.connect(), 0);
  VirtualConnection ch(&detached, 17);
  ch.send(kEchoCode);
  std::unique_ptr<CommPacket> back(ch.receive());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->error(), kPlexNotAttached);
  EXPECT_EQ(back->from(), 17);
  EXPECT_EQ(back->to(), ch.key());
  // An open request that comes back is no reply: the channel does not count as open.
  std::unique_ptr<VirtualConnection> client(detached.newConnection());
  EXPECT_EQ(client->connect(), kPlexClosedBeforeReply);
}

TEST(PlexerTest, TheLoopbackDeliversLocallyWithoutTcp) {
  Plexer self(0, 0, "127.0.0.1:1");
  EXPECT_FALSE(self.isAttached());
  EXPECT_EQ(self.connect(), 0);
  EXPECT_TRUE(waitFor([&] { return self.isAttached() != 0; }));
  std::unique_ptr<VirtualConnection> listener(self.createListener());
  std::unique_ptr<Connection> accepted;
  std::thread t([&] { accepted.reset(listener->c_accept()); });
  std::unique_ptr<VirtualConnection> ch(self.newConnection());
  ASSERT_EQ(ch->connect(), 0);
  t.join();
  ASSERT_NE(accepted, nullptr);
  ch->send(kEchoCode);
  std::unique_ptr<CommPacket> got(accepted->receive());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->code(), kEchoCode);
  EXPECT_EQ(got->node(), 0);
  // The listener's own close ends its accept.
  std::thread t2([&] { accepted.reset(listener->c_accept()); });
  listener->close();
  t2.join();
  EXPECT_EQ(accepted, nullptr);
}

TEST(PlexerTest, ChannelKeysAreNeverReusedWhileLive) {
  Plexer self(0, 0, "127.0.0.1:1");
  std::vector<std::unique_ptr<VirtualConnection>> live;
  std::set<long> liveKeys;
  for (int i = 0; i < 100; ++i) {
    live.emplace_back(self.newConnection());
    liveKeys.insert(live.back()->key());
  }
  EXPECT_EQ(liveKeys.size(), 100u);
  for (int i = 0; i < 100000; ++i) {
    VirtualConnection ch(&self, kPlexListenerKey);
    ASSERT_NE(ch.key(), kPlexListenerKey);
    ASSERT_NE(ch.key(), kPlexNoKey);
    ASSERT_EQ(liveKeys.count(ch.key()), 0u) << "key " << ch.key() << " is live";
  }
}

// ---- three node processes ---------------------------------------------------------------------

// Answers every packet with code + 1000, its own node number and the text received;
// node 2 never answers kSilentOnNode2.
class EchoServer : public CommServer {
 public:
  explicit EchoServer(long node) : _node(node) {}
  ~EchoServer() override { close(); }
  CommHandler* newHandler(Connection* c) override { return new Handler(c, _node); }

 private:
  struct Handler : CommHandler {
    Handler(Connection* c, long node) : CommHandler(c), node(node) {}
    int handle(CommPacket* p) override {
      if (p->code() == kSilentOnNode2 && node == 2) return 1;
      auto* r = new CommPacket(p->code() + 1000, kCommBlockSize);
      r->add(node);
      r->add(p->nextString());
      send(r);
      return 1;
    }
    long node;
  };
  long _node;
};

// One node process: a pipe each way to the test.
struct NodeProcess {
  pid_t pid = -1;
  int toChild = -1;
  int fromChild = -1;
};

// Reads one message byte from a node; 0 when it ended or said nothing within the limit.
char readByte(int fd, int seconds = 120) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, seconds * 1000) <= 0) return 0;
  char c = 0;
  return ::read(fd, &c, 1) == 1 ? c : 0;
}

std::string readAll(int fd) {
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

void writeByte(int fd, char c) { (void)!::write(fd, &c, 1); }

// Starts a node: it waits for 'G', builds its echo server and manager, reports 'R' once
// the manager's state is 0 (or 'F'), then runs body (when given) with its pipes, else
// waits until the test closes its pipe.
NodeProcess startNode(long node, const std::function<void(ConnectionManager&, int in, int out)>& body) {
  int down[2];
  int up[2];
  NodeProcess n;
  if (::pipe(down) != 0 || ::pipe(up) != 0) return n;
  std::fflush(nullptr);
  n.pid = ::fork();
  if (n.pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    if (readByte(down[0]) != 'G') ::_exit(1);
    EchoServer server(node);
    std::thread([&server] {
      while (CommHandler* h = server.c_accept()) h->startThread();
    }).detach();
    ConnectionManager manager(&server, node);
    if (!waitFor([&] { return manager.state() != 1; }) || manager.state() != 0) {
      writeByte(up[1], 'F');
      ::_exit(1);
    }
    writeByte(up[1], 'R');
    if (body)
      body(manager, down[0], up[1]);
    else
      readAll(down[0]);
    ::_exit(0);
  }
  ::close(down[0]);
  ::close(up[1]);
  n.toChild = down[1];
  n.fromChild = up[0];
  return n;
}

// The established TCP connections of process a whose peer is the listening port of b.
int connectionsTo(pid_t a, int port) {
  FILE* f = ::popen("ss -tnpH state established 2>/dev/null", "r");
  if (!f) return -1;
  int count = 0;
  char line[1024];
  const std::string pidText = "pid=" + std::to_string(a) + ",";
  const std::string peer = ":" + std::to_string(port);
  while (std::fgets(line, sizeof line, f)) {
    std::istringstream in(line);
    std::string recvQ, sendQ, local, remote;
    in >> recvQ >> sendQ >> local >> remote;
    if (std::string(line).find(pidText) != std::string::npos && remote.size() > peer.size() &&
        remote.compare(remote.size() - peer.size(), peer.size(), peer) == 0)
      ++count;
  }
  ::pclose(f);
  return count;
}

// Sends a greeting that claims to come from node claimed, from the source address
// 127.0.0.2, to the port; true when the node closed that connection.
bool forgedGreetingIsClosed(int port, long claimed) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl(0x7f000002);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool closed = false;
  if (::bind(s, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
      ::connect(s, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
    CommHeader h;
    h.code = static_cast<int32_t>(claimed);
    h.node = static_cast<int32_t>(claimed);
    unsigned char bytes[kCommHeaderSize];
    h.encode(bytes);
    if (::send(s, bytes, sizeof bytes, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof bytes)) {
      pollfd p{s, POLLIN, 0};
      char c;
      closed = ::poll(&p, 1, 120000) == 1 && ::recv(s, &c, 1, 0) <= 0;
    }
  }
  ::close(s);
  return closed;
}

TEST_F(NodeEnv, ThreeNodesTalkAsAGroup) {
  const int base = freePortBase();
  ASSERT_NE(base, 0);
  const std::string range = std::to_string(base) + "," + std::to_string(base + 10);
  instance("NODEINST", "0 127.0.0.1 0\n1 127.0.0.1 1\n2 127.0.0.1 2\n", range.c_str());

  // Node 0 drives the group; it reports 'C' after the first round, waits for 'K', sends
  // the request node 2 leaves unanswered, reports 'S', and ends with its findings.
  auto driver = [](ConnectionManager& m, int in, int out) {
    std::string bad;
    auto check = [&bad](bool ok, const std::string& what) {
      if (!ok) bad += what + "; ";
    };
    check(std::string(m.nodeList().c_str()) == "0 1 2 ", std::string("nodeList ") + m.nodeList().c_str());
    check(std::string(m.lookupNode(2).c_str()).rfind("127.0.0.1:", 0) == 0, "lookupNode");
    check(m.nodeIndex(2) == 2 && m.nodeIndex(7) == -1, "nodeIndex");
    std::unique_ptr<NodeGroupConnection> g(m.newConnection());
    check(std::string(g->connect().c_str()).empty(), "connect");
    check(std::string(g->nodeList().c_str()) == "0 1 2 ", "connected list");
    auto* p = new CommPacket(kEchoCode, kCommBlockSize);
    p->add(IString("ping"));
    check(std::string(g->send(p, "0 1 2").c_str()).empty(), "send");
    std::unique_ptr<CommPacketList> replies(g->receive());
    check(replies->numberOfElements() == 3, "three replies");
    for (long n = 0; n < 3 && replies->numberOfElements() > 0; ++n) {
      std::unique_ptr<CommPacket> r(replies->removeFirst());
      check(r->code() == kEchoCode + 1000 && r->node() == n && r->error() == 0, "reply " + std::to_string(n));
      check(r->next32() == n && std::string(r->nextString().c_str()) == "ping",
            "payload " + std::to_string(n));
    }
    struct Record {
      std::function<IString()> call;
      const char* expected;
    };
    const Record records[] = {
        {[&] { return g->connect("9"); }, "[9|7001|Node not in node list]"},
        {[&] { return g->connect(""); }, "[|7000|Node list is empty]"},
        {[&] { return g->send(new CommPacket(1, kCommBlockSize), "5"); },
         "[5|7005|Node not in connection list]"},
        {[&] { return g->send(new CommPacket(1, kCommBlockSize), "  "); }, "[|7000|Node list is empty]"},
        {[&] { return g->send(new CommPacket(1, kCommBlockSize), "9 8"); },
         "[9|7005|Node not in connection list][8|7005|Node not in connection list]"},
    };
    for (const Record& r : records) {
      const std::string got = r.call().c_str();
      check(got == r.expected, "record " + got);
    }
    std::unique_ptr<CommPacketList> none(g->receive());
    check(none->numberOfElements() == 0, "nothing was sent");

    writeByte(out, 'C');
    if (readByte(in) != 'K') bad += "no go; ";
    auto* q = new CommPacket(kSilentOnNode2, kCommBlockSize);
    q->add(IString("last"));
    check(std::string(g->send(q).c_str()).empty(), "send to all");
    writeByte(out, 'S');
    // Node 2 is killed while its answer is awaited: its place holds the substitute.
    replies.reset(g->receive());
    check(replies->numberOfElements() == 3, "three packets after the kill");
    for (long n = 0; n < 3 && replies->numberOfElements() > 0; ++n) {
      std::unique_ptr<CommPacket> r(replies->removeFirst());
      if (n < 2)
        check(r->code() == kSilentOnNode2 + 1000 && r->node() == n, "late reply " + std::to_string(n));
      else
        check(r->code() == -1 && r->node() == 2 && r->error() == 1, "substitute for node 2");
    }
    (void)!::write(out, bad.data(), bad.size());
  };

  NodeProcess nodes[3] = {startNode(0, driver), startNode(1, nullptr), startNode(2, nullptr)};
  for (const NodeProcess& n : nodes) ASSERT_GT(n.pid, 0);
  // The three start at the same moment.
  for (const NodeProcess& n : nodes) writeByte(n.toChild, 'G');
  for (const NodeProcess& n : nodes) EXPECT_EQ(readByte(n.fromChild), 'R') << "every manager reaches state 0";
  EXPECT_EQ(readByte(nodes[0].fromChild), 'C');

  // One TCP connection between each two nodes: the one the lower node opened.
  for (int low = 0; low < 3; ++low) {
    for (int high = low + 1; high < 3; ++high) {
      EXPECT_TRUE(waitFor([&] {
        return connectionsTo(nodes[low].pid, base + high) == 1 &&
               connectionsTo(nodes[high].pid, base + low) == 0;
      })) << connectionsTo(nodes[low].pid, base + high)
          << " from node " << low << ", " << connectionsTo(nodes[high].pid, base + low) << " from node "
          << high;
    }
  }
  // A connection that sends nothing is closed in time and keeps nobody waiting; a
  // greeting from another address is closed and takes nothing over: node 1 still answers
  // node 0 below.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in node1{};
  node1.sin_family = AF_INET;
  node1.sin_port = htons(static_cast<uint16_t>(base + 1));
  node1.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&node1), sizeof node1), 0);
  EXPECT_TRUE(forgedGreetingIsClosed(base + 1, 0));
  pollfd sp{silent, POLLIN, 0};
  char c;
  EXPECT_TRUE(::poll(&sp, 1, 0) == 1 && ::recv(silent, &c, 1, 0) <= 0)
      << "the silent connection was closed first";
  ::close(silent);

  writeByte(nodes[0].toChild, 'K');
  EXPECT_EQ(readByte(nodes[0].fromChild), 'S');
  ::kill(nodes[2].pid, SIGKILL);
  ::waitpid(nodes[2].pid, nullptr, 0);
  EXPECT_EQ(readAll(nodes[0].fromChild), "");
  int status = 0;
  ::waitpid(nodes[0].pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(nodes[1].toChild);
  ::waitpid(nodes[1].pid, &status, 0);
  for (NodeProcess& n : nodes) {
    ::close(n.toChild);
    ::close(n.fromChild);
  }
}

TEST(PlexerTest, APeerKilledWhileChannelsReadTheConnectionEndsEveryReceive) {
  int down[2];
  int up[2];
  ASSERT_EQ(::pipe(down), 0);
  ASSERT_EQ(::pipe(up), 0);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    // Node 1: takes the connection, accepts three channels, reads one request from each
    // and never answers.
    ::close(down[1]);
    ::close(up[0]);
    std::unique_ptr<Connection> server(Connection::newServer("127.0.0.1:0"));
    if (server->create() != 0) ::_exit(1);
    const std::string port = std::to_string(static_cast<ConnectionSocket*>(server.get())->port()) + "\n";
    (void)!::write(up[1], port.data(), port.size());
    Connection* c = server->c_accept();
    if (!c) ::_exit(1);
    delete c->receivePacket();  // the greeting
    Plexer far(0, 1, "127.0.0.1:1");
    // The listener is there before the first open request can be read.
    std::unique_ptr<VirtualConnection> listener(far.createListener());
    listener->create();
    far.setConnection(c);
    std::vector<std::unique_ptr<Connection>> held;
    for (int i = 0; i < 3; ++i) {
      held.emplace_back(listener->c_accept());
      if (!held.back()) ::_exit(1);
      delete held.back()->receivePacket();
    }
    writeByte(up[1], 'R');
    readAll(down[0]);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ::close(down[0]);
  ::close(up[1]);
  std::string port;
  for (char c; (c = readByte(up[0])) != 0 && c != '\n';) port += c;
  ASSERT_FALSE(port.empty());
  {
    Plexer near(1, 0, IString(("127.0.0.1:" + port).c_str()));
    ASSERT_EQ(near.connect(), 0);
    // Each thread sends its request and waits for the answer, reading the connection
    // itself when nobody else does.
    std::atomic<int> opened{0}, ended{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
      waiters.emplace_back([&] {
        std::unique_ptr<VirtualConnection> ch(near.newConnection());
        if (ch->connect() != 0) return;
        ++opened;
        ch->send(kEchoCode);
        std::unique_ptr<CommPacket> r(ch->receivePacket());
        if (!r) ++ended;
      });
    // Every request has arrived: each thread waits in its receive, or is about to.
    EXPECT_EQ(readByte(up[0]), 'R');
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(opened.load(), 3);
    EXPECT_EQ(ended.load(), 3) << "every waiting channel learns that its peer is gone";
    std::unique_ptr<VirtualConnection> late(near.newConnection());
    EXPECT_EQ(late->connect(), kPlexClosedBeforeReply);
  }
  ::close(down[1]);
  ::close(up[0]);
}

}  // namespace
