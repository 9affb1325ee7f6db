// mgr_caller.cpp: the migration caller KMXMgDatabase and its package check autoBind, over the
// embedded-SQL run-time (package TAVOSYS.KMXMGR3).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kmxbadm.h"
#include "kmximage.h"
#include "kmxmgr.h"
#include "mgr_int.h"
#include "rqlapp.h"

namespace {

constexpr const char* kPackage = "KMXMGR3";
constexpr int kMessageSize = 1125;

// The library's own SQL communication area and host variables, as the static statements have
// them: the entry is not for concurrent use within one process.
sqlca ca;
char hvDatabase[9], hvUser[9], hvPassword[9];
char hvProcedure[254];
int32_t hvRc, hvSqlcode;
char hvMessage[kMessageSize];
int16_t indicators[6];

void copy8(char* to, const char* from) { std::snprintf(to, 9, "%s", from ? from : ""); }

std::string caText() {
  char buf[kMessageSize] = {0};
  kmxaintp(buf, sizeof buf, 0, &ca);
  return buf;
}

// The probe: the current database's name through a single-row statement of the package.
int probe(char* name) {
  char value[19] = {0};
  int16_t ind = 0;
  alignas(sqlda) unsigned char area[256] = {0};
  sqlda* out = reinterpret_cast<sqlda*>(area);
  std::memcpy(out->sqldaid, "SQLDA   ", 8);
  out->sqldabc = static_cast<int32_t>(sqldaSize(1, 0));
  out->sqln = out->sqld = 1;
  out->sqlvar[0].sqltype = SQL_TYP_NULLABLE(SQL_TYP_CSTR);
  out->sqlvar[0].sqllen = sizeof value;
  out->sqlvar[0].sqldata = value;
  out->sqlvar[0].sqlind = &ind;
  const int rc = rqlaExecute(kPackage, "VALUES (CURRENT SERVER)", nullptr, out, &ca);
  if (rc == 0 && name) std::memcpy(name, value, sizeof value);
  return rc;
}

// The package check itself, called directly by KMXMgDatabase: a process that also loads the
// media libraries (the command line processor's back end) has their exported autoBind first in
// its lookup order, and the migration must still check its own package its own way.
int32_t bindPackage(const char* bindFile, const char* msgFile, const char* package, char* dbName) {
  char name[19] = {0};
  probe(name);
  if (ca.sqlcode == -805 || ca.sqlcode == -818 || ca.sqlcode == -572) {
    const int32_t rc = _bestBind(reinterpret_cast<const unsigned char*>(bindFile),
                                 reinterpret_cast<const unsigned char*>(msgFile ? msgFile : ""));
    // -31: the run-time found no readable bind file on the search path or in $KMXPATH/bin.
    if (rc == -10007 || rc == -31) {
      char msg[kMessageSize];
      std::snprintf(msg, sizeof msg, "%s: can not bind %s\n", "autoBind", bindFile);
      _dbiSetError(-10007, msg);
      return -10007;
    }
    if (rc != 0) {
      ca.sqlcode = rc;
      _dbiSetError(rc, caText().c_str());
      return rc;
    }
    const std::string grant = std::string("GRANT EXECUTE ON PACKAGE ") + package + " TO PUBLIC";
    rqlaExecImmediate(kPackage, grant.c_str(), &ca);
    probe(name);
  }
  if (ca.sqlcode != 0) {
    const int32_t code = ca.sqlcode;
    _dbiSetError(code, caText().c_str());
    return code;
  }
  if (dbName) std::memcpy(dbName, name, sizeof name);
  return 0;
}

}  // namespace

extern "C" KMX_API int32_t autoBind(const char* bindFile, const char* msgFile, const char* package,
                                    char* dbName) noexcept {
  return bindPackage(bindFile, msgFile, package, dbName);
}

extern "C" KMX_API int32_t KMXMgDatabase(const char* database, const char* user, const char* password) {
  for (int i = 0; i < 3; ++i) indicators[i] = 0;
  for (int i = 3; i < 6; ++i) indicators[i] = -128;
  copy8(hvUser, user);
  copy8(hvPassword, password);
  copy8(hvDatabase, database);
  // The layer authenticates by the operating-system account: the password is not used, and a
  // user other than the caller's own fails the connect.
  rqlaConnectTo(hvDatabase, hvUser, hvPassword, &ca);
  if (const int32_t rc = bindPackage("kmxmgr3.bnd", nullptr, "TAVOSYS.KMXMGR3", nullptr); rc != 0) return rc;

  std::snprintf(hvProcedure, sizeof hvProcedure, "%s%s", "KMXMGRS.DLL!", "_dbMigrateDatabaseSP");
  hvRc = 0;
  hvSqlcode = 0;
  hvMessage[0] = '\0';
  std::vector<unsigned char> area(sqldaSize(6, 0), 0);
  sqlda* da = reinterpret_cast<sqlda*>(area.data());
  std::memcpy(da->sqldaid, "SQLDA   ", 8);
  da->sqldabc = static_cast<int32_t>(area.size());
  da->sqln = da->sqld = 6;
  struct Entry {
    int16_t type;
    int16_t length;
    void* data;
  };
  const Entry entries[6] = {{461, 9, hvDatabase}, {461, 9, hvUser},     {461, 9, hvPassword},
                            {497, 4, &hvRc},      {497, 4, &hvSqlcode}, {461, kMessageSize, hvMessage}};
  for (int i = 0; i < 6; ++i) {
    da->sqlvar[i].sqltype = entries[i].type;
    da->sqlvar[i].sqllen = entries[i].length;
    da->sqlvar[i].sqldata = static_cast<char*>(entries[i].data);
    da->sqlvar[i].sqlind = &indicators[i];
  }
  rqlaCall(kPackage, hvProcedure, da, &ca);
  int32_t rc = hvRc;
  if (ca.sqlcode == -1 || (ca.sqlcode < 0 && rc == 0)) {
    // The database manager refused the call itself: its own text is the message. A connection
    // that ended under the call (the database server restarted) stopped the run part way.
    rc = ca.sqlcode == -1 ? -1 : ca.sqlcode;
    hvSqlcode = ca.sqlcode;
    if (ca.sqlcode == kmx::mgr::kConnectionLost)
      std::snprintf(hvMessage, sizeof hvMessage, "The migration did not finish: %s. %s",
                    kmx::mgr::kLostConnectionText, caText().c_str());
    else
      std::snprintf(hvMessage, sizeof hvMessage, "%s", caText().c_str());
  }
  if (rc != 0) {
    _dbiSetError(hvSqlcode, hvMessage);
    rqlaRollback(&ca);
    rqlaConnectReset(&ca);
    return rc;
  }
  rqlaCommit(&ca);
  rqlaConnectReset(&ca);
  return ca.sqlcode;
}
