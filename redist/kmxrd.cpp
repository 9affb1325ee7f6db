// kmxrd.cpp: KMXRedistribute, the client entry of redistribution.
#include "kmxrd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kmxbadm.h"
#include "kmxenv.h"
#include "kmximage.h"
#include "kmxpath.h"
#include "kmxproc.h"
#include "badm_int.h"
#include "lost_connection_int.h"
#include "rqlapp.h"
#include "sqlca.h"
#include "sqlda.h"

namespace {

constexpr char kPackage[] = "TAVOSYS.KMXDIST3";
constexpr char kBindFile[] = "kmxdist3.bnd";
constexpr char kProcedure[] = "KMXRDIST.DLL!_dbRedistributeSP";
constexpr char kProbe[] = "SELECT USER FROM (VALUES(1)) AS oneRowTab";

// The server type of this library: -1 not known, 0 host, 1 workstation, 2 partitioned.
int32_t gServerType = -1;

// dist.log in the temporary directory (RQLMMTEMP, else the current directory), opened without
// following a link; none when it cannot be opened.
FILE* openLog(bool append) {
  const char* temp = _bestGetenv("RQLMMTEMP");
  const std::string path = std::string(temp && *temp ? temp : ".") + "/dist.log";
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0640);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  FILE* f = ::fdopen(fd, append ? "a" : "w");
  if (!f) ::close(fd);
  return f;
}

void logf(FILE* f, const char* format, const char* a = "", const char* b = "") {
  if (!f) return;
  std::fprintf(f, format, a, b);
  std::fflush(f);
}

void closeLog(FILE*& f) {
  if (f) std::fclose(f);
  f = nullptr;
}

}  // namespace

extern "C" {

int16_t GetServerType(int32_t* sqlcode, char* msg) noexcept {
  return _bestGetServerType(&gServerType, sqlcode, msg);
}

int16_t GetRQLOMXServerType(int32_t* sqlcode, char* msg) noexcept {
  return _bestGetRQLOMXServerType(&gServerType, sqlcode, msg);
}

// The server check and package check itself, called directly by KMXRedistribute: a process that
// also loads the media libraries (the command line processor's back end) has their exported
// _dynamicBind first in its lookup order, and redistribution must still check its own way.
static int32_t checkServerAndBind(int32_t* sqlCode, char* errorMsgText) noexcept {
  if (int16_t r = GetServerType(sqlCode, errorMsgText); r != 0) {
    std::snprintf(errorMsgText, 1024, "GetServerType failed.");
    return r;
  }
  if (gServerType == 0) return 0;
  if (int16_t r = GetRQLOMXServerType(sqlCode, errorMsgText); r != 0) {
    std::snprintf(errorMsgText, 1024, "GetRQLOMXServerType failed.");
    return r;
  }
  *sqlCode = 0;
  errorMsgText[0] = '\0';
  if (gServerType != 2) {
    std::snprintf(errorMsgText, 1024, "ERROR This is not OMX PXN!.");
    return -1;
  }
  sqlca ca{};
  char room[sqldaSize(1, 0)];
  sqlda* out = reinterpret_cast<sqlda*>(room);
  sqldaInit(out, 1, 0);
  rqlaDescribe(kPackage, kProbe, out, &ca);
  if (ca.sqlcode == -805 || ca.sqlcode == -818 || ca.sqlcode == -572) {
    const int32_t bind = _bestBind(reinterpret_cast<const unsigned char*>(kBindFile),
                                   reinterpret_cast<const unsigned char*>("NUL"));
    if (bind == 0) {
      rqlaExecImmediate(kPackage, "GRANT EXECUTE ON PACKAGE TAVOSYS.KMXDIST3 TO PUBLIC", &ca);
    } else if (bind < 0 && ca.sqlcode == 0) {
      ca.sqlcode = bind;
    }
  }
  if (ca.sqlcode != 0) {
    *sqlCode = ca.sqlcode;
    kmxaintp(errorMsgText, 1024, 0, &ca);
    return -1;
  }
  return 0;
}

int32_t _dynamicBind(int32_t* sqlCode, char* errorMsgText) noexcept {
  return checkServerAndBind(sqlCode, errorMsgText);
}

int32_t KMXRedistribute(const char* nodegp, const char* cont) noexcept {
  char dbName[19] = "NULL";
  char user[9] = {0};
  const char* instance = _bestGetInstanceName();
  FILE* log = openLog(false);
  logf(log, "dist: ===>entered instance %s.\n", instance ? instance : "");
  logf(log, "dist: instanceid=%s.\n", instance ? instance : "");
  int32_t sqlcode = 0;
  char msg[1125] = {0};
  const int16_t info = _bestGetConnectInfo(dbName, user, &sqlcode, msg);
  if (info != 0) {
    std::snprintf(msg, sizeof msg,
                  "_bestGetConnectInfo failed.  You must issue a rqlext connect to the database!");
    logf(log, "dist: %s.\n", msg);
    closeLog(log);
    _dbiSetError(sqlcode, msg);
    return info;
  }
  logf(log, "hvDBdbName %s hvDBinstName %s\n", dbName, instance ? instance : "");
  if (int32_t r = checkServerAndBind(&sqlcode, msg); r != 0) {
    logf(log, "dist: %s.\n", msg);
    closeLog(log);
    _dbiSetError(sqlcode, msg);
    return r;
  }
  logf(log, "dist: calling store procedure _dbRedistributeSP in distorep\n");
  closeLog(log);

  kmx::badm::HostVars hv;
  hv.inText(19, nodegp ? nodegp : "");
  hv.inText(19, instance ? instance : "");
  hv.inText(9, dbName);
  hv.inText(9, cont ? cont : "");
  const int iRc = hv.integer(0, false);
  const int iCode = hv.integer(0, false);
  const int iMsg = hv.outText(1125);
  // Outputs only: their values are not sent.
  for (int i : {iRc, iCode, iMsg}) hv.setInd(i, -128);
  sqlca ca{};
  rqlaCall(kPackage, kProcedure, hv.da(), &ca);
  int32_t rc = hv.ind(iRc) >= 0 ? hv.integerAt(iRc) : 0;
  int32_t code = hv.ind(iCode) >= 0 ? hv.integerAt(iCode) : 0;
  std::string text = hv.ind(iMsg) >= 0 ? hv.textAt(iMsg) : std::string();
  log = openLog(true);
  if (log) {
    std::fprintf(log, "dist: returning from store procedure _dbRedistributeSP in distorep, rc=%d\n", rc);
    closeLog(log);
  }
  const bool callFailed = code == -1 || ca.sqlcode < 0;
  // A CALL the server refused (the procedure library missing, say) is a failure too.
  if (code == -1 || ca.sqlcode < 0) {
    rc = -1;
    code = ca.sqlcode != 0 ? ca.sqlcode : -1;
    char t[1125] = {0};
    kmxaintp(t, static_cast<int16_t>(sizeof t), 0, &ca);
    // A CALL that itself succeeded has no text: the procedure's own message says why.
    if (t[0] != '\0' || text.empty()) text = t;
    // The connection ended under the CALL (the database server restarted, or the session's
    // process ended): the run stopped part way, and only a run with CONTINUE finishes it.
    if (ca.sqlcode < 0 && kmx::redist::connectionLost(ca.sqlcode, ca.sqlstate))
      text = std::string("The redistribution did not finish: ") + kmx::redist::kLostConnectionText + ". " + t;
  }
  sqlca end{};
  if (rc != 0) {
    // The reason goes into this log too: the command line processor names it.
    if ((log = openLog(true)) != nullptr) {
      std::fprintf(log, "dist: the redistribution failed (rc=%d, SQLCODE %d): %s\n", rc, code, text.c_str());
      if (!callFailed) {
        // Where the run's own log and its steps' logs are (the instance's redistribution
        // directory on this machine).
        std::unique_ptr<char, decltype(&std::free)> runLog(_bestGetRedistDataPath("redist.log"), &std::free);
        std::fprintf(log,
                     "dist: the steps of a run that began are in \"%s\" and the steps' logs beside it "
                     "(mkdbm.log, collect.log, ahandle.log, rhandle.log)\n",
                     runLog ? runLog.get() : "redist.log");
      }
      closeLog(log);
    }
    _dbiSetError(code, text.c_str());
    rqlaRollback(&end);
    rqlaConnectReset(&end);
    return rc;
  }
  rqlaCommit(&end);
  rqlaConnectReset(&end);
  return end.sqlcode;
}

}  // extern "C"
