// udf_sql_wait.cpp: the wait until a database's request server answers (udf_sql_wait.h),
// through the supervisor's status of the database.
#include "udf_sql_wait.h"

#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "kmxenv.h"
#include "udf_sql_client.h"
#include "udfsql.h"

namespace kmx::udfsql {
namespace {

// How often the wait asks: a start takes far longer, and each question costs the supervisor a
// connect to the server's pipe.
constexpr std::chrono::milliseconds kPoll(100);
constexpr unsigned long kMaxSeconds = 3600;

// Ends a control connection.
struct ControlEnd {
  void operator()(UdfSqlClient* s) const noexcept { _ssdDisconnect(s); }
};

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

}  // namespace

std::chrono::seconds serverWaitBound(const char* setting) noexcept {
  if (!setting || *setting < '0' || *setting > '9') return kServerWaitDefault;
  char* end = nullptr;
  const unsigned long n = std::strtoul(setting, &end, 10);
  if (*end || n == 0 || n > kMaxSeconds) return kServerWaitDefault;
  return std::chrono::seconds(n);
}

std::chrono::seconds serverWaitBound() noexcept { return serverWaitBound(_bestGetenv(kServerWaitSetting)); }

ServerState serverState(const std::string& database) noexcept {
  try {
    SSDSessionHandle s = nullptr;
    if (_ssdConnect(&s) != 0) {
      if (s) _ssdDisconnect(s);
      return ServerState::noAnswer;
    }
    const std::unique_ptr<UdfSqlClient, ControlEnd> end(s);
    std::vector<unsigned char> text(UdfSqlClient::kStatusSize, 0);
    if (s->status(reinterpret_cast<const unsigned char*>(database.c_str()), text.data(), text.size()) != 0)
      return ServerState::noAnswer;
    if (text[0] == '\0') return ServerState::noAnswer;  // its text did not come
    // "NAME*PRESENT*ACTIVE": enabled and answering; "INACTIVE" while its server starts;
    // "ABSENT" for a database the supervisor does not serve.
    const std::vector<std::string> f = fields(reinterpret_cast<const char*>(text.data()));
    if (f.size() < 3 || f[1] != "PRESENT") return ServerState::notEnabled;
    return f[2] == "ACTIVE" ? ServerState::active : ServerState::starting;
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

}  // namespace kmx::udfsql
