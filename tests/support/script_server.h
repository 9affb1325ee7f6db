// script_server.h: a request server for the client's unit tests, on real sockets. It
// records the code and payload bytes of every request it receives and answers each with
// the replies scripted for it (by default one RETURN_CODE reply holding 0), so that tests
// can check each request's exact byte image and play every documented reply.
#ifndef KMX_TESTS_SUPPORT_SCRIPT_SERVER_H
#define KMX_TESTS_SUPPORT_SCRIPT_SERVER_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "endpoint.h"
#include "packet.h"

namespace kmx::udfapi::test {

// Payload bytes built field by field, little-endian as the packets carry them.
class Bytes {
 public:
  Bytes& i16(int v) {
    const auto u = static_cast<uint16_t>(v);
    s_ += static_cast<char>(u & 0xff);
    s_ += static_cast<char>(u >> 8);
    return *this;
  }
  Bytes& i32(long v) {
    const auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) s_ += static_cast<char>((u >> (8 * i)) & 0xff);
    return *this;
  }
  Bytes& raw(const std::string& b) {
    s_ += b;
    return *this;
  }
  Bytes& str(const std::string& b) { return i32(static_cast<long>(b.size())).raw(b); }
  const std::string& bytes() const { return s_; }
  operator std::string() const { return s_; }  // NOLINT: used as a payload

 private:
  std::string s_;
};

struct Request {
  long code = -1;
  std::string payload;
};

// One reply packet; code kCloseConnection instead closes the connection.
struct Answer {
  long code = RETURN_CODE;
  std::string payload;
  long error = 0;
};
constexpr long kCloseConnection = -99;

inline Answer rcReply(long rc, long code = RETURN_CODE) { return Answer{code, Bytes().i32(rc), 0}; }
inline Answer closeConnection() { return Answer{kCloseConnection, {}, 0}; }

// What the server and its handlers share: the log of requests and the scripted replies. A
// handler's thread may still be answering a client's last request when a test ends and
// destroys the server, so the handlers hold this, not the server.
struct ScriptState {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Request> log;
  std::deque<std::vector<Answer>> script;

  // Logs a request and takes the replies scripted for it.
  std::vector<Answer> take(const Request& r) {
    std::lock_guard<std::mutex> g(m);
    log.push_back(r);
    cv.notify_all();
    if (script.empty()) return {rcReply(0)};
    std::vector<Answer> a = std::move(script.front());
    script.pop_front();
    return a;
  }
};

class ScriptHandler : public CommHandler {
 public:
  ScriptHandler(Connection* c, std::shared_ptr<ScriptState> state)
      : CommHandler(c), state_(std::move(state)) {}
  int handle(CommPacket* p) override;

 private:
  std::shared_ptr<ScriptState> state_;
};

class ScriptServer : public CommServer {
 public:
  // Listens on the pipe name and serves every client on a thread of its own.
  explicit ScriptServer(const std::string& name) {
    Connection* listener = Connection::newServer(IString(name.c_str()));
    EXPECT_EQ(listener->create(), 0) << name;
    if (auto* tcp = dynamic_cast<ConnectionSocket*>(listener)) port_ = tcp->port();
    add(listener);
    loop_ = std::thread([this] {
      while (CommHandler* h = c_accept()) h->startThread();
    });
  }
  ~ScriptServer() override {
    close();
    loop_.join();
  }

  // The replies of the next request (in order of arrival); an empty list: no reply.
  void script(std::vector<Answer> answers) {
    std::lock_guard<std::mutex> g(state_->m);
    state_->script.push_back(std::move(answers));
  }
  // One reply for each of the next requests, in order.
  void replies(std::vector<Answer> answers) {
    for (Answer& a : answers) script({std::move(a)});
  }
  // The requests received so far, waiting (bounded) until there are at least n.
  std::vector<Request> requests(size_t n = 0) {
    std::unique_lock<std::mutex> g(state_->m);
    state_->cv.wait_for(g, std::chrono::seconds(60), [&] { return state_->log.size() >= n; });
    return state_->log;
  }
  std::vector<long> codes(size_t n = 0) {
    std::vector<long> out;
    for (const Request& r : requests(n)) out.push_back(r.code);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> g(state_->m);
    state_->log.clear();
  }

  CommHandler* newHandler(Connection* c) override { return new ScriptHandler(c, state_); }
  // The port a TCP listener ("host:0") was given.
  long port() const { return port_; }

 private:
  std::shared_ptr<ScriptState> state_ = std::make_shared<ScriptState>();
  std::thread loop_;
  long port_ = -1;
};

inline int ScriptHandler::handle(CommPacket* p) {
  Request r;
  r.code = p->code();
  r.payload.resize(static_cast<size_t>(p->length()));
  p->reset();
  if (!r.payload.empty()) p->nextBlock(static_cast<long>(r.payload.size()), r.payload.data());
  for (const Answer& a : state_->take(r)) {
    if (a.code == kCloseConnection) {
      close();
      return 1;
    }
    auto* reply = new CommPacket(a.code, 4096);
    reply->error(a.error);
    if (!a.payload.empty()) reply->add(static_cast<long>(a.payload.size()), a.payload.data());
    send(reply);
  }
  return 1;
}

// The supervisor's answers to one status request each, in turn: CONNECT, STATUS answered with
// the text, DISCONNECT; a text "-1": the STATUS request fails.
inline void scriptStatusAnswers(ScriptServer& s, const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    s.replies({rcReply(0)});
    if (text == "-1")
      s.replies({rcReply(-1)});
    else
      s.script({rcReply(0), Answer{RETURN_CODE, Bytes().str(text), 0}});
    s.replies({rcReply(0)});
  }
}

// Every test gets its own pipe root; the instance name is read once per process.
class PipeRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kmx_udfapi_test.XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("KMXPIPEROOT", root_.c_str(), 1);
    ::setenv("RQLINSTANCE", "UDFTEST", 1);
    ::unsetenv("KMXPIPEGROUP");
  }
  void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

  std::string root_;
};

}  // namespace kmx::udfapi::test

#endif
