// pg_direct.h: a plain libpq connection to a throw-away instance's database, for benchmarks that
// set up or compare against work done without the call-level interface.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

// Empties tables (a list of names) in one TRUNCATE: enabled user tables with their metadata and
// staging tables. TRUNCATE of a table with an enabled column is refused (it would keep the values'
// metadata rows and catalog records), but in a superuser's session in replica mode, which fires
// no trigger.
inline bool truncateTables(PGconn* c, const std::string& tables) {
  return direct(
      c, "SET session_replication_role = replica; TRUNCATE " + tables + "; RESET session_replication_role");
}

// COPY of every file (read here, as the request server reads them for an import) into table's
// columns N (1, 2, ...) and DATA in the binary format; false, with the server's message on stderr,
// when it fails.
inline bool copyFilesBinary(PGconn* c, const std::string& table, const std::vector<std::string>& paths) {
  PGresult* r = PQexec(c, ("COPY " + table + " (n, data) FROM STDIN (FORMAT binary)").c_str());
  const bool started = PQresultStatus(r) == PGRES_COPY_IN;
  PQclear(r);
  if (!started) return false;
  auto put32 = [](std::string& out, uint32_t v) {
    v = htonl(v);
    out.append(reinterpret_cast<const char*>(&v), 4);
  };
  std::string row("PGCOPY\n\377\r\n\0", 11);
  put32(row, 0);  // flags
  put32(row, 0);  // header extension length
  for (size_t i = 0; i < paths.size(); ++i) {
    std::ifstream f(paths[i], std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const uint16_t fields = htons(2);
    row.append(reinterpret_cast<const char*>(&fields), 2);
    put32(row, 4);
    put32(row, static_cast<uint32_t>(i + 1));
    put32(row, static_cast<uint32_t>(bytes.size()));
    row += bytes;
    if (PQputCopyData(c, row.data(), static_cast<int>(row.size())) != 1) return false;
    row.clear();
  }
  const uint16_t trailer = 0xFFFF;
  row.append(reinterpret_cast<const char*>(&trailer), 2);
  if (PQputCopyData(c, row.data(), static_cast<int>(row.size())) != 1 || PQputCopyEnd(c, nullptr) != 1)
    return false;
  r = PQgetResult(c);
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  if (!ok) std::fprintf(stderr, "COPY: %s", PQerrorMessage(c));
  PQclear(r);
  while ((r = PQgetResult(c))) PQclear(r);
  return ok;
}

}  // namespace kmx::test
