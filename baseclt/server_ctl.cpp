// server_ctl.cpp: start, stop, disable and status of the extender's request server of a
// database, and the extender's environment on the server. Each export CALLs one procedure of
// the base procedure library on the current connection; the procedures check the caller's
// authority again on the server.
#include <cstdlib>
#include <cstring>

#include "badm_int.h"
#include "kmxapi.h"

// published: the procedure name of the extender-services stop, called by no function here
extern "C" {
// The 50-byte array holds this name and its NUL, in the same "KMXBRPC.DLL!<entry>" form that
// callBrpc builds.
KMX_API char hvRPCStopExtenderServices[50] = "KMXBRPC.DLL!STOPEXTENDERSERVICES";
}

namespace kmx::badm {
namespace {

// Each status output variable has this size; the extender-services status joins three of them, so
// its caller buffers take 3 * 2731 + 1 = 8194 bytes.
constexpr size_t kStatusBytes = 2732;  // 2731 characters and the NUL
// Each procedure's message output has this size; returnCode copies it into the caller's message on
// a failure.
constexpr size_t kMessageBytes = 501;  // 500 characters and the NUL

// CALLs "KMXBRPC.DLL!<entry>" of the administration package with the variables; 0, or -1 with
// the failure in out.
int callBrpc(const char* entry, HostVars& hv, const Out& out) {
  // "KMXBRPC.DLL!" is 12 characters, and the longest entry used here, "DISCONNECTSERVER", adds 16,
  // so 28 characters and the NUL fit.
  char name[50];
  copyTo(name, sizeof name, std::string("KMXBRPC.DLL!") + entry);
  sqlda* da = hv.da();
  sqlca ca;
  // withBind receives out, so a failed bind or call returns -1 here without setting out again.
  if (withBind(
          kBadmPackage, [&](sqlca& c) { sqlCall(kBadmPackage.name, name, da, &c); }, ca, out) != 0)
    return -1;
  // This is the CALL's own SQLCODE; the procedure's return code in the host variables is judged
  // afterwards by returnCode.
  if (ca.sqlcode != 0) {
    out.set(ca);
    trace(std::string(name) + ": SQLCODE " + std::to_string(ca.sqlcode));
    return -1;
  }
  return 0;
}

// A procedure's return code: into sqlcode; a failure copies its message and gives -10006 or -1.
int16_t returnCode(const HostVars& hv, int iRc, int iMsg, bool positiveIsSuccess, const Out& out) {
  // A null return-code indicator counts as 0, that is success. Example: rc 5 with
  // positiveIsSuccess gives 0; without it, the message is copied and -1 is returned, with 5 left
  // in sqlcode.
  const int32_t rc = hv.ind(iRc) >= 0 ? hv.integerAt(iRc) : 0;
  if (out.sqlcode) *out.sqlcode = rc;
  if (rc == 0 || (positiveIsSuccess && rc > 0)) return 0;
  // A negative iMsg means the procedure has no message variable, and the caller builds the text
  // itself.
  if (iMsg >= 0) out.text(hv.ind(iMsg) >= 0 ? hv.textAt(iMsg) : std::string());
  // Only the not-authorized code passes through to the caller; every other failure becomes -1.
  return rc == KMXBADM_NOT_AUTHORIZED ? KMXBADM_NOT_AUTHORIZED : -1;
}

// STARTSERVER and STOPSERVER for the connected database (node: the node-aware list).
int16_t control(const char* entry, char* dbname, const int32_t* node, bool positiveIsSuccess,
                const Out& out) {
  // The message is cleared first, so only this call's failure is reported. The database name then
  // comes from the connection and is copied into the caller's 19 bytes before the DBA authority
  // check.
  out.clear();
  std::string db;
  if (connectInfo(&db, nullptr, out) != 0) return -1;
  copyTo(dbname, 19, db);
  // A negative authority result is returned unchanged, and nothing is CALLed.
  if (int16_t r = _bestCheckDBAAuth(15, out.sqlcode, out.msg); r < 0) return r;
  HostVars hv;
  // The procedure takes at most 8 characters in a 9-byte variable, so "SAMPLEDB1" is sent as
  // "SAMPLEDB".
  hv.inText(9, db.substr(0, 8));
  // The node number, when given, is bound before the outputs, so the two STARTSERVER callers send
  // different parameter lists.
  if (node) hv.integer(*node, true);
  const int iRc = hv.integer(0, false);
  const int iMsg = hv.outText(kMessageBytes);
  if (callBrpc(entry, hv, out) != 0) return -1;
  return returnCode(hv, iRc, iMsg, positiveIsSuccess, out);
}

// This is the guard's handler for any exception: it reports the no-memory code and message 9.
int16_t failedAlloc(const Out& out) {
  out.set(KMXBADM_NO_MEMORY, message(9));
  return KMXBADM_NO_MEMORY;
}

}  // namespace
}  // namespace kmx::badm

using namespace kmx::badm;

extern "C" KMX_API int16_t _bestStartServer(char* dbname, int32_t* sqlcode, char* errorMsgText) noexcept {
  const Out out{sqlcode, errorMsgText};
  return kmx::guard([&] { return control("STARTSERVER", dbname, nullptr, false, out); },
                    [&](const std::exception*) { return failedAlloc(out); });
}

extern "C" KMX_API int16_t _bestStartExtenderServices(char* dbname, int32_t nodenum, int32_t* sqlcode,
                                                      char* errorMsgText) noexcept {
  const Out out{sqlcode, errorMsgText};
  return kmx::guard([&] { return control("STARTSERVER", dbname, &nodenum, false, out); },
                    [&](const std::exception*) { return failedAlloc(out); });
}

extern "C" KMX_API int16_t _bestStopServer(char* dbname, int32_t* sqlcode, char* errorMsgText) noexcept {
  const Out out{sqlcode, errorMsgText};
  // Stopping passes positiveIsSuccess, so a positive procedure code counts as success; starting
  // does not.
  return kmx::guard([&] { return control("STOPSERVER", dbname, nullptr, true, out); },
                    [&](const std::exception*) { return failedAlloc(out); });
}

extern "C" KMX_API int16_t _bestDisableServer(char* dbname, int32_t* sqlcode, char* errorMsgText) noexcept {
  const Out out{sqlcode, errorMsgText};
  return kmx::guard(
      [&]() -> int16_t {
        if (int16_t r = _bestCheckDBAAuth(15, sqlcode, errorMsgText); r < 0) return r;
        int32_t type = -1;
        if (int16_t r = _bestGetServerType(&type, sqlcode, errorMsgText); r != 0) return r;
        // The server type is asked for a second time only when the first type is 1, and any type
        // other than 1 refuses with message 391.
        if (type == 1 && _bestGetRQLOMXServerType(&type, sqlcode, errorMsgText) != 0) return -1;
        if (type != 1) {
          out.text(message(391));
          return KMXBADM_NOT_PARTITIONED_ONLY;
        }
        std::string db;
        if (connectInfo(&db, nullptr, out) != 0) return -1;
        copyTo(dbname, 19, db);
        // The message is cleared only after the type and connection checks, so their failures keep
        // their own text.
        out.clear();
        HostVars hv;
        hv.inText(9, db.substr(0, 8));
        const int iRc = hv.integer(0, false);
        const int iMsg = hv.outText(kMessageBytes);
        if (callBrpc("DISABLESERVER", hv, out) != 0) return -1;
        return returnCode(hv, iRc, iMsg, true, out);
      },
      [&](const std::exception*) { return failedAlloc(out); });
}

extern "C" KMX_API int16_t _bestStopServerIfNoExtender(char* dbname, int32_t* sqlcode,
                                                       char* errorMsgText) noexcept {
  const Out out{sqlcode, errorMsgText};
  out.clear();
  int32_t n = 0;
  EXTENDERINFO* list = nullptr;
  int16_t r = _bestDatabaseEnabled(&n, &list, sqlcode, errorMsgText);
  // The server is disabled only when the enablement query succeeds and no extender is enabled. The
  // list is freed on every path, null included.
  if (r == 0 && n == 0) r = _bestDisableServer(dbname, sqlcode, errorMsgText);
  std::free(list);
  return r;
}

extern "C" KMX_API int16_t _bestDisconnectServer(int16_t option, const char* dbname, int32_t nodenum,
                                                 int32_t* sqlcode, char* errorMsgText) noexcept {
  const Out out{sqlcode, errorMsgText};
  return kmx::guard(
      [&]() -> int16_t {
        std::string db;
        if (connectInfo(&db, nullptr, out) != 0) return -1;
        if (int16_t r = _bestCheckDBAAuth(15, sqlcode, errorMsgText); r < 0) return r;
        out.clear();
        HostVars hv;
        // A null or empty dbname falls back to the connected database.
        hv.inText(9, std::string(dbname && *dbname ? dbname : db.c_str()).substr(0, 8));
        hv.integer(nodenum, true);
        hv.smallint(option, true);
        // The three status outputs are bound one after another from iText, and the loop below
        // reads them by those consecutive indices.
        const int iText = hv.outText(kStatusBytes);
        hv.outText(kStatusBytes);
        hv.outText(kStatusBytes);
        const int iRc = hv.integer(0, false);
        if (callBrpc("DISCONNECTSERVER", hv, out) != 0) return -1;
        // There is no message variable here, so a failure's text comes from the three status
        // outputs instead.
        const int16_t r = returnCode(hv, iRc, -1, false, out);
        if (r != 0) {
          std::string text;
          for (int i = iText; i < iText + 3; ++i)
            if (hv.ind(i) >= 0) text += hv.textAt(i);
          out.text(text);  // cut to the 1023 characters of the message buffer
        }
        return r;
      },
      [&](const std::exception*) { return failedAlloc(out); });
}

extern "C" KMX_API int16_t _bestGetServerStatus(const char* dbname, char* status, int32_t* sqlcode,
                                                char* errorMsgText) noexcept {
  const Out out{sqlcode, errorMsgText};
  out.clear();
  // The status is emptied up front, so every failure leaves an empty string.
  if (status) status[0] = '\0';
  return kmx::guard(
      [&]() -> int16_t {
        HostVars hv;
        // strnlen reads at most 8 bytes of dbname, and a null dbname sends an empty name.
        hv.inText(9, dbname ? std::string(dbname, strnlen(dbname, 8)) : std::string());
        const int iStatus = hv.outText(kStatusBytes);
        const int iRc = hv.integer(0, false);
        const int iMsg = hv.outText(kMessageBytes);
        if (callBrpc("GETSERVERSTATUS", hv, out) != 0) return -1;
        const int16_t r = returnCode(hv, iRc, iMsg, false, out);
        // The status is copied only when the procedure reports success.
        if (r == 0) copyTo(status, kStatusBytes, hv.ind(iStatus) >= 0 ? hv.textAt(iStatus) : std::string());
        return r;
      },
      [&](const std::exception*) { return failedAlloc(out); });
}

extern "C" KMX_API int16_t _bestGetExtenderServicesStatus(const char* dbname, int32_t nodenum, char* status,
                                                          char* errorStatus, int32_t* sqlcode,
                                                          char* errorMsgText) noexcept {
  const Out out{sqlcode, errorMsgText};
  out.clear();
  if (status) status[0] = '\0';
  if (errorStatus) errorStatus[0] = '\0';
  return kmx::guard(
      [&]() -> int16_t {
        HostVars hv;
        hv.inText(9, dbname ? std::string(dbname, strnlen(dbname, 8)) : std::string());
        hv.integer(nodenum, true);
        // Six status outputs are bound: the first three make up the status and the next three the
        // error status.
        const int iFirst = hv.outText(kStatusBytes);
        for (int i = 1; i < 6; ++i) hv.outText(kStatusBytes);
        hv.integer(0, false);
        hv.outText(kMessageBytes);
        // After the CALL succeeds this returns 0; the return-code and message variables bound
        // above are not read.
        if (callBrpc("GETSERVERSTATUS", hv, out) != 0) return -1;
        std::string s, e;
        for (int i = 0; i < 3; ++i) {
          if (hv.ind(iFirst + i) >= 0) s += hv.textAt(iFirst + i);
          if (hv.ind(iFirst + 3 + i) >= 0) e += hv.textAt(iFirst + 3 + i);
        }
        // Each joined string is cut to 8194 bytes, that is 3 * 2731 characters and the NUL.
        copyTo(status, 3 * (kStatusBytes - 1) + 1, s);
        copyTo(errorStatus, 3 * (kStatusBytes - 1) + 1, e);
        return 0;
      },
      [&](const std::exception*) { return failedAlloc(out); });
}

extern "C" KMX_API int16_t _bestGetStpEnv(char* status, int32_t* sqlcode, char* errorMsgText) noexcept {
  const Out out{sqlcode, errorMsgText};
  out.clear();
  if (status) status[0] = '\0';
  return kmx::guard(
      [&]() -> int16_t {
        HostVars hv;
        // The empty input variable is read back after the CALL, so the procedure's environment
        // text arrives through it.
        const int iEnv = hv.inText(kStatusBytes, "");
        if (callBrpc("GETENV", hv, out) != 0) return -1;
        copyTo(status, kStatusBytes, hv.ind(iEnv) >= 0 ? hv.textAt(iEnv) : std::string());
        return 0;
      },
      [&](const std::exception*) { return failedAlloc(out); });
}
