// pg_direct.h: a plain libpq connection to a throw-away instance's database, for benchmarks that
// set up or compare against work done without the call-level interface.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>

#include <libpq-fe.h>

#include "profile.h"
#include "rql_instance.h"

namespace kmx::test {

// Connects as the calling account (upper case, as the instance tools make its role) over the
// instance's socket; null, with the server's message on stderr, when that fails.
inline PGconn* connectDirect(const kmx::rql::test::ThrowAwayInstance& inst) {
  const std::string sock = inst.instanceDir() + "/socket", port = std::to_string(kmx::rql::kServerPort);
  std::string user;
  if (struct passwd* pw = ::getpwuid(::geteuid())) user = pw->pw_name;
  for (char& ch : user) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const char* keys[] = {"host", "port", "dbname", "user", nullptr};
  const char* vals[] = {sock.c_str(), port.c_str(), inst.database().c_str(), user.c_str(), nullptr};
  PGconn* c = PQconnectdbParams(keys, vals, 0);
  if (PQstatus(c) != CONNECTION_OK) {
    std::fprintf(stderr, "libpq: %s", PQerrorMessage(c));
    PQfinish(c);
    return nullptr;
  }
  return c;
}

// Runs sql; false, with the statement's start and the server's message on stderr, when it fails.
inline bool direct(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) std::fprintf(stderr, "%.300s: %s", sql.c_str(), PQerrorMessage(c));
  PQclear(r);
  return ok;
}

}  // namespace kmx::test
