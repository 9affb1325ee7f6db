// udf_sql_wait.cpp: the wait until a database's request server answers (udf_sql_wait.h),
// through the supervisor's status of the database, or of every database it serves.
#include "udf_sql_wait.h"

#include <memory>
#include <thread>

#include "connection.h"
#include "endpoint.h"
#include "packet.h"

namespace kmx::udfsql {
namespace {

// How often the wait asks: a start takes far longer, and each question costs the supervisor a
// connect to the server's pipe.
constexpr std::chrono::milliseconds kPoll(100);

// The control connection's name and its CONNECT flag (as the second build's _ssdConnect).
constexpr const char kControlPipe[] = "SSDSERV";
constexpr long kControlFlag = 1;

// Sends one request and takes its reply: the reply's return code (its first field), -1 when
// no reply came.
long exchange(CommClient& c, CommPacket* request) {
  if (c.send(request) != 0) return -1;  // the connection took the packet
  const std::unique_ptr<CommPacket> reply(c.receive());
  return reply ? reply->next32() : -1;
}

// The supervisor's status text of database (null: of every database it serves, "ALL_DB")
// into *text; false when no supervisor answered it.
bool statusText(const std::string* database, std::string* text) {
  CommClient c(Connection::newClient(IString(kControlPipe)));
  if (c.connect() != 0) return false;
  auto* connect = new CommPacket(CONNECT, kCommBlockSize);
  connect->add(kControlFlag);
  bool answered = false;
  if (exchange(c, connect) == 0) {
    auto* status = new CommPacket(STATUS, kCommBlockSize);
    status->add(IString(database ? database->c_str() : "ALL_DB"));
    if (exchange(c, status) == 0) {
      // The text comes in a packet of its own after the return code.
      if (const std::unique_ptr<CommPacket> reply(c.receive()); reply) {
        *text = reply->nextString().c_str();
        answered = true;
      }
    }
  }
  if (c.isOpen()) exchange(c, new CommPacket(DISCONNECT, kCommBlockSize));
  return answered;
}

// The '*'-separated fields of a status text; empty fields are skipped.
std::vector<std::string> fields(const std::string& text) {
  std::vector<std::string> out;
  std::string current;
  for (char c : text) {
    if (c != '*') {
      current += c;
      continue;
    }
    if (!current.empty()) out.push_back(current);
    current.clear();
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

// The state a triple of a status text gives: "NAME*PRESENT*ACTIVE" enabled and answering,
// "INACTIVE" while its server starts, "ABSENT" for a database the supervisor does not serve.
ServerState stateOf(const std::string& present, const std::string& active) {
  if (present != "PRESENT") return ServerState::notEnabled;
  return active == "ACTIVE" ? ServerState::active : ServerState::starting;
}

}  // namespace

ServerState serverState(const std::string& database) noexcept {
  try {
    std::string text;
    if (!statusText(&database, &text)) return ServerState::noAnswer;
    const std::vector<std::string> f = fields(text);
    if (f.empty()) return ServerState::noAnswer;  // its text did not come
    return f.size() < 3 ? ServerState::notEnabled : stateOf(f[1], f[2]);
  } catch (...) {
    return ServerState::noAnswer;
  }
}

ServerState waitUntilServing(const std::string& database, std::chrono::milliseconds bound) noexcept {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const ServerState state = serverState(database);
    if (state != ServerState::starting || std::chrono::steady_clock::now() >= end) return state;
    std::this_thread::sleep_for(kPoll);
  }
}

bool waitUntilAllServing(std::chrono::milliseconds bound, std::vector<std::string>* starting) noexcept {
  try {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
      std::string text;
      if (!statusText(nullptr, &text)) return false;
      std::vector<std::string> waiting;
      const std::vector<std::string> f = fields(text);
      for (size_t i = 0; i + 2 < f.size(); i += 3)
        if (stateOf(f[i + 1], f[i + 2]) == ServerState::starting) waiting.push_back(f[i]);
      if (waiting.empty() || std::chrono::steady_clock::now() >= end) {
        if (starting) *starting = std::move(waiting);
        return true;
      }
      std::this_thread::sleep_for(kPoll);
    }
  } catch (...) {
    return false;
  }
}

long enableDatabase(const std::string& database, long connections, std::string* why) noexcept {
  if (why) why->clear();
  try {
    CommClient c(Connection::newClient(IString(kControlPipe)));
    if (c.connect() != 0) return -1;
    auto* connect = new CommPacket(CONNECT, kCommBlockSize);
    connect->add(kControlFlag);
    long rc = -1;
    if (exchange(c, connect) == 0) {
      auto* enable = new CommPacket(ENABLE_DATABASE, kCommBlockSize);
      enable->add(IString(database.c_str()));
      enable->add(connections);
      if (c.send(enable) == 0) {
        const std::unique_ptr<CommPacket> reply(c.receive());
        if (reply) {
          rc = reply->next32();
          if (why && reply->unread() > 0) {
            const IString reason = reply->nextString();
            if (!reply->readPastEnd()) *why = reason.c_str();
          }
        }
      }
    }
    if (c.isOpen()) exchange(c, new CommPacket(DISCONNECT, kCommBlockSize));
    return rc;
  } catch (...) {
    return -1;
  }
}

std::string stillStartingText(const std::string& database, std::chrono::seconds bound) {
  return "the request server of \"" + database + "\" does not answer yet after " +
         std::to_string(bound.count()) +
         " seconds: it is still starting (kmxc status shows it Active once it answers)";
}

}  // namespace kmx::udfsql
