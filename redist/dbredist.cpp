// dbredist.cpp: the stored-procedure entry of redistribution and the procedure's session.
#include <unistd.h>

#include <cstring>
#include <string>

#include "kmxrdist.h"
#include "redist_int.h"

namespace kmx::redist {

SQLRETURN openProcedureSession(SQLHDBC dbc) {
  // One unit of work at a time; the lock timeout is the caller's (else the layer's default), so
  // a statement that waits for a lock the caller holds fails instead of hanging.
  SQLSetConnectOption(dbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF);
  return SQLConnectProcedureSession(dbc);
}

namespace {

// The input's text, up to its length or terminator; empty for a null input.
std::string input(sqlda* in, int i) {
  if (!in || i >= in->sqld) return {};
  const sqlvar& v = in->sqlvar[i];
  if (!v.sqldata || v.sqllen <= 0 || (v.sqlind && *v.sqlind < 0)) return {};
  const void* nul = std::memchr(v.sqldata, '\0', static_cast<size_t>(v.sqllen));
  return std::string(v.sqldata, nul ? static_cast<size_t>(static_cast<const char*>(nul) - v.sqldata)
                                    : static_cast<size_t>(v.sqllen));
}

void setIndicator(sqlda* da, int i, int16_t value) {
  if (da && i < da->sqld && da->sqlvar[i].sqlind) *da->sqlvar[i].sqlind = value;
}

void setInt(sqlda* out, int i, int32_t value) {
  if (!out || i >= out->sqld) return;
  sqlvar& v = out->sqlvar[i];
  if (v.sqldata && v.sqllen >= static_cast<int16_t>(sizeof value))
    std::memcpy(v.sqldata, &value, sizeof value);
}

void setText(sqlda* out, int i, const char* text) {
  if (!out || i >= out->sqld) return;
  sqlvar& v = out->sqlvar[i];
  if (!v.sqldata || v.sqllen <= 0) return;
  const size_t n = std::min(std::strlen(text), static_cast<size_t>(v.sqllen) - 1);
  std::memcpy(v.sqldata, text, n);
  v.sqldata[n] = '\0';
}

}  // namespace
}  // namespace kmx::redist

int32_t _dbRedistributeSP(void*, sqlda* ida, sqlda* oda, sqlca*) noexcept {
  using namespace kmx::redist;
  sqlda* out = oda ? oda : ida;
  int32_t rc = -1;
  int32_t sqlcode = 0;
  char msg[1125] = {0};
  try {
    const std::string nodegp = input(ida, 0), inst = input(ida, 1), db = input(ida, 2), cont = input(ida, 3);
    // The procedure's log in the instance's log directory; without it the call fails and the
    // caller's session goes on.
    redistDirectory(true);
    FILE* log = openLogDirectoryFile("dist.log", true);
    if (!log) {
      std::snprintf(msg, sizeof msg, "opening file dist.log failed in program distorep");
    } else {
      logf(log, "distorep: entered. pid %d\n", static_cast<int>(::getpid()));
      logf(log, "calling redist1 %s %s %s\n", nodegp.c_str(), inst.c_str(), db.c_str());
      rc = redist1(nodegp.c_str(), inst.c_str(), db.c_str(), cont.c_str(), &sqlcode, msg);
      logf(log, "distorep:  returning from redist1: rc = %d.\n", rc);
      logf(log, "distorep: leaving\n");
      std::fclose(log);
    }
  } catch (...) {
    std::snprintf(msg, sizeof msg, "step %s failed in program %s", "redistribute", "distorep");
    rc = -1;
  }
  for (int i = 0; i < 3; ++i) setIndicator(ida, i, -128);
  setIndicator(ida, 3, 0);
  setInt(out, 4, rc);
  setInt(out, 5, sqlcode);
  setText(out, 6, msg);
  // The return code always comes back; SQLCODE and message only with a failure.
  setIndicator(out, 4, 0);
  const int16_t ind = rc != 0 ? 0 : -128;
  for (int i = 5; i < 7; ++i) setIndicator(out, i, ind);
  return 1;
}
