// directory.cpp: the database directory of the instance (sqledosd, sqledgne, sqledcls). The
// directory is the list of the instance's databases, read from its server when a scan opens.
#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app_int.h"
#include "profile.h"

namespace kmx::rql::app {
namespace {

struct Scan {
  std::vector<sqledinfo> entries;
  size_t next = 0;
};

// Open scans of the process; handles are not reused until 65535 scans later.
struct Scans {
  std::mutex mu;
  std::map<unsigned short, std::unique_ptr<Scan>> open;
  unsigned short last = 0;
};
Scans& scans() {
  static Scans s;
  return s;
}

void padded(char* dst, size_t cap, const std::string& s) {
  std::memset(dst, ' ', cap);
  std::memcpy(dst, s.data(), std::min(cap, s.size()));
}

// The instance's database names, read in a login as role (empty: the calling account's own), or
// a SQLCODE.
int listDatabases(const std::string& role, std::vector<std::string>* names, std::string* dir, sqlca* ca) {
  *dir = instanceDir(currentInstance());
  if (dir->empty()) return fail(ca, -1031, "58031", "");
  const std::string sock = *dir + "/socket";
  const std::string port = std::to_string(kServerPort);
  struct passwd* pw = role.empty() ? getpwuid(geteuid()) : nullptr;
  const std::string user = role.empty() ? upperCase(pw ? pw->pw_name : "") : role;
  const char* keys[] = {"host", "port", "dbname", "user", "application_name", nullptr};
  const char* vals[] = {sock.c_str(), port.c_str(), "postgres", user.c_str(), "rqlapp", nullptr};
  PGconn* c = PQconnectdbParams(keys, vals, 0);
  if (!c || PQstatus(c) != CONNECTION_OK) {
    if (c) PQfinish(c);
    return fail(ca, -1032, "57019", "");
  }
  PGresult* r =
      PQexec(c,
             "SELECT datname FROM pg_database WHERE datname NOT IN ('postgres','template0','template1') "
             "AND datallowconn ORDER BY 1");
  const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
  for (int i = 0; ok && i < PQntuples(r); ++i) names->emplace_back(PQgetvalue(r, i, 0));
  PQclear(r);
  PQfinish(c);
  if (!ok) return fail(ca, -1032, "57019", "");
  if (names->empty()) return fail(ca, -1031, "58031", "");
  return 0;
}

Scan* find(unsigned short handle) {
  auto it = scans().open.find(handle);
  return it == scans().open.end() ? nullptr : it->second.get();
}

// Opens a scan of the databases read as role (empty: the calling account's own role).
int openScan(const std::string& role, unsigned short* handle, unsigned short* count, sqlca* ca) {
  std::vector<std::string> names;
  std::string dir;
  if (listDatabases(role, &names, &dir, ca) != 0) return ca->sqlcode;
  auto scan = std::make_unique<Scan>();
  for (size_t i = 0; i < names.size() && i < 65535; ++i) {
    sqledinfo e;
    std::memset(&e, ' ', sizeof e);
    // Database names of more than 8 characters are shown cut, as the record holds 8.
    padded(e.alias, sizeof e.alias, names[i]);
    padded(e.dbname, sizeof e.dbname, names[i]);
    padded(e.drive, sizeof e.drive, dir);
    char intname[16];
    std::snprintf(intname, sizeof intname, "SQL%05zu", (i + 1) % 100000);
    padded(e.intname, sizeof e.intname, intname);
    padded(e.dbtype, sizeof e.dbtype, "RQL LINUX");
    e.type = '0';
    scan->entries.push_back(e);
  }
  std::lock_guard<std::mutex> lock(scans().mu);
  unsigned short h = scans().last;
  do h = static_cast<unsigned short>(h + 1);
  while (h == 0 || find(h));
  scans().last = h;
  *count = static_cast<unsigned short>(scan->entries.size());
  scans().open[h] = std::move(scan);
  *handle = h;
  return 0;
}

}  // namespace
}  // namespace kmx::rql::app

using namespace kmx::rql::app;

namespace {

// Both entries that open a scan: role as openScan takes it; a path names no other directory.
int openScanEntry(const char* path, const char* role, unsigned short* handle, unsigned short* count,
                  sqlca* ca) noexcept {
  if (!ca) return -1;
  sqlcaClear(ca);
  if (!handle || !count) return fail(ca, -1, "58004", "no handle or count");
  *handle = *count = 0;
  return kmx::guard(
      [&]() -> int {
        if (path && *path) return fail(ca, -1031, "58031", path);
        return openScan(role ? role : "", handle, count, ca);
      },
      failIn(ca));
}

}  // namespace

extern "C" RQLAPP_API int sqledosd(const char* path, unsigned short* handle, unsigned short* count,
                                   sqlca* ca) noexcept {
  return openScanEntry(path, nullptr, handle, count, ca);
}

extern "C" RQLAPP_API int rqlaOpenDirectoryScanAs(const char* role, unsigned short* handle,
                                                  unsigned short* count, sqlca* ca) noexcept {
  return openScanEntry(nullptr, role, handle, count, ca);
}

extern "C" RQLAPP_API int sqledgne(unsigned short handle, sqledinfo** entry, sqlca* ca) noexcept {
  if (!ca) return -1;
  sqlcaClear(ca);
  if (!entry) return fail(ca, -1, "58004", "no entry pointer");
  return kmx::guard(
      [&] {
        std::lock_guard<std::mutex> lock(scans().mu);
        Scan* s = find(handle);
        if (!s) return fail(ca, -1, "58004", "no such directory scan");
        if (s->next >= s->entries.size()) return fail(ca, 1014, "02000", "");
        *entry = &s->entries[s->next++];
        return 0;
      },
      failIn(ca));
}

extern "C" RQLAPP_API int sqledcls(unsigned short handle, sqlca* ca) noexcept {
  if (!ca) return -1;
  sqlcaClear(ca);
  return kmx::guard(
      [&] {
        std::lock_guard<std::mutex> lock(scans().mu);
        if (scans().open.erase(handle) == 0) return fail(ca, -1, "58004", "no such directory scan");
        return 0;
      },
      failIn(ca));
}
