// comm_fixture.h: what the tests of comm/ share: a private pipe root and instance per
// test, and the two transports as a test parameter.
#ifndef KMX_COMM_TESTS_COMM_FIXTURE_H
#define KMX_COMM_TESTS_COMM_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "connection.h"
#include "socket.h"

namespace kmx::comm::test {

enum class Transport { pipe, tcp };

inline std::string transportName(const ::testing::TestParamInfo<Transport>& i) {
  return i.param == Transport::pipe ? "Pipe" : "Tcp";
}

// Gives the test its own pipe root (a temporary directory) and instance name.
class PipeRootFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kmx_comm_test.XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("KMXPIPEROOT", root_.c_str(), 1);
    // Read by the first instance-name lookup of the process.
    ::setenv("RQLINSTANCE", "TESTINST", 1);
    ::unsetenv("KMXPIPEGROUP");
  }
  void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

  std::string instanceDir() const { return root_ + "/TAVOSYS/TESTINST"; }

  std::string root_;
};

// The same, with a transport parameter. serverName() gives a name to listen on;
// after create(), clientName() gives the name to connect to.
class TransportFixture : public PipeRootFixture, public ::testing::WithParamInterface<Transport> {
 protected:
  std::string serverName() {
    static std::atomic<int> n{0};
    if (GetParam() == Transport::pipe) {
      pipeName_ = "PIPE" + std::to_string(n++);
      return pipeName_;
    }
    return "127.0.0.1:0";
  }
  // The name a client uses for a listener made from serverName() and created.
  std::string clientName(Connection* listener) const {
    if (GetParam() == Transport::pipe) return pipeName_;
    return "127.0.0.1:" + std::to_string(static_cast<ConnectionSocket*>(listener)->port());
  }
  // A listener made from serverName() and created, a client connected to it, and the
  // server end the listener accepted for that client. Destroyed server end first.
  struct Linked {
    std::unique_ptr<Connection> listener, client, server;
  };
  // Makes l; a step that fails fails the test fatally (call under ASSERT_NO_FATAL_FAILURE).
  void link(Linked* l) {
    l->listener.reset(Connection::newServer(serverName()));
    ASSERT_EQ(l->listener->create(), 0);
    l->client.reset(Connection::newClient(clientName(l->listener.get())));
    ASSERT_EQ(l->client->connect(), 0);
    l->server.reset(l->listener->c_accept());
    ASSERT_NE(l->server, nullptr);
  }
  // A raw client socket connected to the listener, for writing bytes that no well-behaved
  // sender would write.
  kmx::os::Socket rawClient(Connection* listener) const {
    int err = 0;
    if (GetParam() == Transport::pipe)
      return kmx::os::unixConnect(static_cast<ConnectionNamedPipe*>(listener)->socketPath(), &err);
    kmx::os::Socket s = kmx::os::tcpSocket(&err);
    uint32_t lo = 0;
    kmx::os::resolveIPv4("127.0.0.1", &lo);
    if (kmx::os::connectIPv4(s, lo, static_cast<uint16_t>(static_cast<ConnectionSocket*>(listener)->port()),
                             &err) != 0)
      return kmx::os::Socket();
    return s;
  }

  std::string pipeName_;
};

}  // namespace kmx::comm::test

#endif
