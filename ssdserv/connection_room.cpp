// connection_room.cpp: whether the database server has room for the request server of one more
// database: asked before the supervisor starts serving a database, so that an enable past what
// the server gives is refused with the numbers, not left to a request server that cannot connect
// and is started again and again. The server is asked by trying: the logins the request server
// makes as it starts are made and ended again.
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "profile.h"
#include "ssdserv_int.h"

namespace kmx::ssd {
namespace {

struct PgFree {
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
struct ResultFree {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};

// How long the check waits for a login (libpq's least): a database server that does not answer
// within it (held, or busy starting) is left to the request server, which waits for it itself.
constexpr char kLoginSeconds[] = "2";

// The server's refusals of a login for want of a connection (SQLSTATE 53300), in its messages'
// language, which every instance sets ("lc_messages = 'C'").
bool noConnectionLeft(const std::string& why) {
  return why.find("too many clients") != std::string::npos ||
         why.find("remaining connection slots are reserved") != std::string::npos;
}

// The server's own words of a failed login, without libpq's lead-in ("connection to server on
// socket ... failed: FATAL:  ").
std::string serversWords(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  if (const size_t fatal = s.rfind("FATAL:  "); fatal != std::string::npos) s.erase(0, fatal + 8);
  return s;
}

}  // namespace

std::string connectionRoomRefusal(const std::string& database) {
  const std::string instance = kmx::rql::currentInstance();
  const std::string dir = instance.empty() ? std::string() : kmx::rql::instanceDir(instance);
  if (dir.empty()) return {};
  const std::string host = dir + "/socket", port = std::to_string(kmx::rql::kServerPort);
  // The logins the request server makes as it starts, as the role of its reading connections,
  // which the instance owner's account (this daemon's) is mapped to: what the server takes of
  // them is what it gives the request server now (another role's sessions are not ours to count).
  const char* keys[] = {"host", "port", "dbname", "user", "application_name", "connect_timeout", nullptr};
  const char* vals[] = {host.c_str(), port.c_str(),  database.c_str(), kmx::rql::kRequestReaderRole,
                        "kmxssd",     kLoginSeconds, nullptr};
  std::vector<std::unique_ptr<PGconn, PgFree>> taken;
  std::string refused;
  while (static_cast<long>(taken.size()) < kRequestServerOpens) {
    std::unique_ptr<PGconn, PgFree> c(PQconnectdbParams(keys, vals, 0));
    if (c && PQstatus(c.get()) == CONNECTION_OK) {
      taken.push_back(std::move(c));
      continue;
    }
    refused = c ? serversWords(PQerrorMessage(c.get())) : std::string();
    break;
  }
  // Room for all of them, or a failure of another kind (no such database, no server, one still
  // starting), which is the request server's to meet and report, as before.
  if (refused.empty() || !noConnectionLeft(refused)) return {};
  const std::string head = "the database server has no room for the request server of \"" + database + "\": ";
  const std::string remedy =
      "; end sessions, or stop and start the instance (its start adds connections for its databases)";
  if (taken.empty())
    return head + "it refuses a login (" + refused +
           "): the connections of its max_connections open to other roles than superusers are all in use" +
           remedy;
  const std::unique_ptr<PGresult, ResultFree> r(
      PQexec(taken.front().get(),
             "SELECT current_setting('max_connections'), current_setting('superuser_reserved_connections')"));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) != 1)
    return head + "it took " + std::to_string(taken.size()) + " of the " +
           std::to_string(kRequestServerOpens) + " logins its request server makes as it starts (" + refused +
           ")" + remedy;
  const long max = std::atol(PQgetvalue(r.get(), 0, 0));
  const long reserved = std::atol(PQgetvalue(r.get(), 0, 1));
  const long left = static_cast<long>(taken.size());
  return head + std::to_string(max - reserved - left) + " of its " + std::to_string(max) +
         " connections (max_connections) are in use and " + std::to_string(reserved) +
         " are kept for superusers (superuser_reserved_connections), which leaves " + std::to_string(left) +
         "; its request server opens " + std::to_string(kRequestServerOpens) + remedy;
}

}  // namespace kmx::ssd
