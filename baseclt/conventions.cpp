// conventions.cpp: what every export of the administration library shares: error outputs,
// SQLCA texts, the server type and edition, the connection information, binding packages on
// demand, name validation and the diagnostic log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "badm_int.h"
#include "kmxapi.h"
#include "kmxbrpc.h"
#include "kmxmsg.h"
#include "kmxproc.h"

namespace kmx::badm {
namespace {

// Text that kmxaintp stores instead of the formatter's output when formatting fails and the
// SQLCA's code is -843 or -1024.
constexpr char kNoConnection[] = "SQL1024N: A database connection doesn't exist.";

// The SQLCA of the last edition probe, whose tokens name the server's platform.
sqlca gProbeCa;

// Platform words searched for in the edition probe's tokens, in this order, and the codes
// they give on a workstation server and on a partitioned one. Only word 1 occurs here: the
// partitioned answer carries "LINUX"; the empty words never match.
struct PlatformWord {
  const char* word;  // a token of the probe's answer
  int32_t type1;     // code on a workstation server
  int32_t type2;     // code on a partitioned server
};
// The server type chooses the column: type 1 reads type1 and type 2 reads type2. For example, a
// partitioned server whose tokens contain LINUX gives 12, and a workstation server with the same
// tokens gives 11.
constexpr PlatformWord kPlatformWords[] = {
    {"LINUX", 11, 12}, {"", 21, 22}, {"", 51, 52}, {"", 51, 52}, {"", 41, 42}, {"", 31, 32},
};

}  // namespace

// The name is the package the SQL runs under and the package granted to PUBLIC after a bind; the
// bind file is what _bestBind receives. kEnbPackage serves the enablement queries, the connection
// query and the edition probe; kBadmPackage serves the column list and the table-authorization
// call.
const Package kBadmPackage{"KMXBADM3", "kmxbadm3.bnd"};
const Package kEnbPackage{"KMXBENB3", "kmxbenb3.bnd"};

// These SQLCODEs make withBind bind the statement's package and run the statement again. With
// anyFailure set, any negative code does the same.
bool isMissingPackage(int32_t sqlcode) {
  return sqlcode == -805 || sqlcode == -818 || sqlcode == -572 || sqlcode == -752;
}

// Copies at most size-1 bytes of s and always terminates, so dst needs size bytes; a null dst or a
// size of 0 writes nothing. For example, size 9 with a 12-character s keeps the first 8 characters
// and a NUL.
void copyTo(char* dst, size_t size, const std::string& s) {
  if (!dst || size == 0) return;
  const size_t n = std::min(s.size(), size - 1);
  std::memcpy(dst, s.data(), n);
  dst[n] = '\0';
}

// Either pointer may be null and is then skipped, so callers can pass only the outputs they want.
void Out::clear() const {
  if (sqlcode) *sqlcode = 0;
  if (msg) msg[0] = '\0';
}

// The text goes through copyTo and is cut to KMXBADM_MSG_SIZE-1 characters.
void Out::set(int32_t code, const std::string& t) const {
  if (sqlcode) *sqlcode = code;
  text(t);
}

// The message is formatted through kmxaintp, so the no-connection substitution described there
// also applies here.
void Out::set(sqlca& ca) const {
  if (sqlcode) *sqlcode = ca.sqlcode;
  if (msg) kmxaintp(msg, KMXBADM_MSG_SIZE, 0, &ca);
}

void Out::text(const std::string& t) const { copyTo(msg, KMXBADM_MSG_SIZE, t); }

// Up to nine inserts are passed, unused slots stay null, and inserts past the ninth are dropped. A
// null result from the message lookup becomes the empty string, so callers always have text to
// store.
std::string message(unsigned long id, std::initializer_list<const char*> inserts) {
  const char* in[9] = {};
  size_t i = 0;
  for (const char* s : inserts)
    if (i < 9) in[i++] = s;
  const char* text = _bestGetMessage(id, nullptr, "kmxmsg.dll", in[0], in[1], in[2], in[3], in[4], in[5],
                                     in[6], in[7], in[8]);
  return text ? text : "";
}

// Takes at most max characters of s, stopping earlier at its terminator, and upper-cases them byte
// by byte; a null s gives the empty string. For example, upperCut("dbx", 8) gives "DBX", and a
// 10-character name with max 8 keeps its first 8 characters.
std::string upperCut(const char* s, size_t max) {
  std::string r = s ? std::string(s, strnlen(s, max)) : std::string();
  for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

// The zeroed 9- and 19-byte buffers keep GetCreatorName's outputs terminated. Trailing blanks are
// stripped from the schema; every caller treats an empty schema as the connected user.
void splitTable(const char* table, std::string* schema, std::string* name) {
  unsigned char creator[9] = {}, tab[19] = {};
  GetCreatorName(reinterpret_cast<const unsigned char*>(table), creator, tab);
  std::string s(reinterpret_cast<char*>(creator));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  *schema = s;
  *name = reinterpret_cast<char*>(tab);
}

// Doubles each single quote so s can sit inside a '...' SQL literal: O'NEIL becomes O''NEIL. It
// adds no enclosing quotes; callers write those.
std::string quoted(const std::string& s) {
  std::string r;
  for (char c : s) {
    r.push_back(c);
    if (c == '\'') r.push_back('\'');
  }
  return r;
}

// Replaces each %s in f with the next argument in order. Surplus %s markers become empty, surplus
// arguments are ignored, and no other % sequence is special. For example, format("A=%s B=%s",
// {"1"}) gives "A=1 B=".
std::string format(const char* f, std::initializer_list<std::string> args) {
  std::string r;
  auto next = args.begin();
  for (const char* p = f; *p; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      if (next != args.end()) r += *next++;
      ++p;
    } else {
      r.push_back(*p);
    }
  }
  return r;
}

// ---- host variables -----------------------------------------------------------------------

int HostVars::text(size_t bytes, const char* value) {
  // make_unique value-initializes the array, so a null value leaves an empty, terminated string;
  // copyTo keeps at most bytes-1 characters of value.
  auto buf = std::make_unique<char[]>(bytes + 1);
  if (value) copyTo(buf.get(), bytes, value);
  // The variable is declared as a nullable C string of length bytes. The indicator pushed below
  // makes a null value SQL NULL (-1) rather than an empty string.
  vars_.push_back({static_cast<int16_t>(SQL_TYP_NULLABLE(SQL_TYP_CSTR)), bytes});
  data_.push_back(std::move(buf));
  inds_.push_back(value ? 0 : -1);
  // The index is the variable's position in the SQLDA that da() builds, and it is what textAt and
  // integerAt take.
  return static_cast<int>(vars_.size() - 1);
}

// With input false the indicator starts at -1 (NULL), for a variable that is only read back after
// a fetch or a call.
int HostVars::integer(int32_t value, bool input) {
  auto buf = std::make_unique<char[]>(sizeof value);
  std::memcpy(buf.get(), &value, sizeof value);
  vars_.push_back({static_cast<int16_t>(SQL_TYP_NULLABLE(SQL_TYP_INTEGER)), sizeof value});
  data_.push_back(std::move(buf));
  inds_.push_back(input ? 0 : -1);
  return static_cast<int>(vars_.size() - 1);
}

// Same layout as integer, for a two-byte value.
int HostVars::smallint(int16_t value, bool input) {
  auto buf = std::make_unique<char[]>(sizeof value);
  std::memcpy(buf.get(), &value, sizeof value);
  vars_.push_back({static_cast<int16_t>(SQL_TYP_NULLABLE(SQL_TYP_SMALL)), sizeof value});
  data_.push_back(std::move(buf));
  inds_.push_back(input ? 0 : -1);
  return static_cast<int>(vars_.size() - 1);
}

// Builds a fresh SQLDA in area_ from the variables added so far, pointing each entry at this
// object's buffers and indicators. Add every variable before calling it. The SQLDA is usable only
// while this HostVars lives and until the next da() call reassigns area_.
sqlda* HostVars::da() {
  const int n = static_cast<int>(vars_.size());
  area_.assign(sqldaSize(n, 0), 0);
  auto* d = reinterpret_cast<sqlda*>(area_.data());
  sqldaInit(d, n, 0);
  d->sqld = static_cast<int16_t>(n);
  for (int i = 0; i < n; ++i) {
    sqlvar& v = d->sqlvar[i];
    v.sqltype = vars_[static_cast<size_t>(i)].type;
    // sqllen is 16-bit, so a declared size must fit in int16_t; the sizes used in these files go
    // up to 501.
    v.sqllen = static_cast<int16_t>(vars_[static_cast<size_t>(i)].bytes);
    v.sqldata = data_[static_cast<size_t>(i)].get();
    v.sqlind = &inds_[static_cast<size_t>(i)];
  }
  return d;
}

// Stops at the first NUL or at the declared length, whichever comes first.
std::string HostVars::textAt(int i) const {
  const Var& v = vars_[static_cast<size_t>(i)];
  const char* d = data_[static_cast<size_t>(i)].get();
  return std::string(d, strnlen(d, v.bytes));
}

// The indicator is not checked here; callers test ind(i) before trusting the value.
int32_t HostVars::integerAt(int i) const {
  int32_t v = 0;
  std::memcpy(&v, data_[static_cast<size_t>(i)].get(), sizeof v);
  return v;
}

// ---- server type, packages, cursors ---------------------------------------------------------

int32_t serverType(sqlca& ca) {
  // Returns 1 when sqlerrp after rqlaConnect starts with "SQL", 0 when it starts with "DSN", and
  // -1 otherwise or when the call fails. ca keeps that call's SQLCA for the caller to report.
  rqlaConnect(&ca);
  if (ca.sqlcode != 0) return -1;
  if (std::strncmp(ca.sqlerrp, "SQL", 3) == 0) return 1;
  if (std::strncmp(ca.sqlerrp, "DSN", 3) == 0) return 0;
  return -1;
}

namespace {

// Where a bind file was looked for: the path the search found it at, or, found nowhere, its
// installed place $KMXPATH/bin/<name> (the name alone without KMXPATH).
std::string bindFilePlace(const char* bindFile) {
  const std::string given = bindFile ? bindFile : "";
  // A null answer, or the same name returned, means the search found nothing.
  const char* at = _bestGetBindFile("", given.c_str());
  const std::string found = at ? at : given;
  // A name the search resolved is where it was found.
  if (found != given) return found;
  // Found nowhere: the search path's directories were looked in, then the installed place (none
  // for a name given with a directory: that is where it was looked for).
  const std::string installed = kmx::proc::installedBindFile(given);
  // An empty installed path means there is no installed place, so the name itself is reported.
  return installed.empty() ? given : installed;
}

}  // namespace

// The SQLCA always carries rc as its code. Only for rc -31 does it also get SQLSTATE 58030 and, as
// the message token, the place the file was looked for, cut to SQLCA_ERRMC_MAX bytes.
void bindFailure(int32_t rc, const char* bindFile, sqlca& ca) {
  sqlcaClear(&ca);
  ca.sqlcode = rc;
  if (rc != -31) return;
  const std::string path = bindFilePlace(bindFile);
  std::memcpy(ca.sqlstate, "58030", 5);
  ca.sqlerrml = static_cast<int16_t>(std::min<size_t>(path.size(), SQLCA_ERRMC_MAX));
  std::memcpy(ca.sqlerrmc, path.data(), static_cast<size_t>(ca.sqlerrml));
}

// Binds on the current connection, then grants EXECUTE on TAVOSYS.<name> to PUBLIC. On a failed
// bind the caller's outputs get the bind's formatted SQLCA and rc as the code, and -1 is returned.
int bindPackage(const Package& p, const Out& out) {
  const int32_t rc = _bestBind(reinterpret_cast<const unsigned char*>(p.bindFile),
                               reinterpret_cast<const unsigned char*>("NUL"));
  trace(std::string("bind ") + p.bindFile + ": " + std::to_string(rc));
  if (rc != 0) {
    sqlca ca;
    bindFailure(rc, p.bindFile, ca);
    out.set(ca);
    if (out.sqlcode) *out.sqlcode = rc;
    return -1;
  }
  sqlca ca;
  const std::string grant = std::string("GRANT EXECUTE ON PACKAGE TAVOSYS.") + p.name + " TO PUBLIC";
  sqlExecImmediate(nullptr, grant.c_str(), &ca);  // its outcome is not looked at
  return 0;
}

// Runs stmt, and when ca shows a missing package (or, with anyFailure, any negative code) binds p
// and runs stmt once more with the same ca. It returns -1 only when the bind fails; otherwise it
// returns 0 and the statement's outcome is read from ca. Because stmt may run twice, it must reset
// whatever it collects.
int withBind(const Package& p, const std::function<void(sqlca&)>& stmt, sqlca& ca, const Out& out,
             bool anyFailure) {
  stmt(ca);
  if (!(isMissingPackage(ca.sqlcode) || (anyFailure && ca.sqlcode < 0))) return 0;
  sqlca t;
  if (serverType(t) == 0) return 0;  // a host server binds nothing: the failure stands
  if (bindPackage(p, out) != 0) return -1;
  stmt(ca);
  return 0;
}

// Opens sql under p's package and calls row after each successful fetch until a fetch fails or row
// returns false. The return is 0 at end of data (100) or when row stops early, the fetch's SQLCODE
// for any other fetch result, and the open's code if opening fails; ca keeps the failing call's
// SQLCA.
int32_t forEachRow(const Package& p, const std::string& sql, sqlda* out, sqlca& ca,
                   const std::function<bool()>& row, sqlda* in) {
  int cursor = -1;
  if (sqlOpen(p.name, sql.c_str(), in, &cursor, &ca) != 0) return ca.sqlcode;
  int32_t code = 0;
  for (;;) {
    if (rqlaFetch(cursor, out, &ca) != 0) {
      code = ca.sqlcode == 100 ? 0 : ca.sqlcode;
      break;
    }
    if (!row()) break;
  }
  // A separate SQLCA keeps the close from overwriting the fetch's result in ca.
  sqlca closeCa;
  rqlaClose(cursor, &closeCa);
  return code;
}

// Reads the current server and the user in one row: CURRENT SQLID on a host server (type 0), USER
// otherwise. db is cut to 18 characters; the user is cut at its first blank, given whole in
// wholeUser, then cut to 8 for user. For example, "ADMINISTRATOR " gives wholeUser "ADMINISTRATOR"
// and user "ADMINIST".
int16_t connectInfo(std::string* db, std::string* user, const Out& out, std::string* wholeUser) {
  sqlca ca;
  const int32_t type = serverType(ca);
  if (ca.sqlcode != 0) {
    out.set(ca);
    return -1;
  }
  const char* sql = type == 0 ? "SELECT CURRENT SERVER, CURRENT SQLID FROM SYSKTX.SYSDUMMY1"
                              : "SELECT CURRENT SERVER, USER FROM  (VALUES(1)) AS temp";
  HostVars hv;
  const int iDb = hv.outText(129);
  const int iUser = hv.outText(129);
  sqlda* da = hv.da();
  int cursor = -1;
  bool opened = false;
  if (withBind(
          kEnbPackage, [&](sqlca& c) { opened = sqlOpen(kEnbPackage.name, sql, nullptr, &cursor, &c) == 0; },
          ca, out) != 0)
    return -1;
  // The fetch runs only after a successful open; a failed open leaves its own code in ca, which
  // the check below reports.
  if (opened) rqlaFetch(cursor, da, &ca);
  if (opened) {
    sqlca closeCa;
    rqlaClose(cursor, &closeCa);
  }
  // ca holds the fetch's code here, so no row (100) also counts as a failure.
  if (ca.sqlcode != 0) {
    out.set(ca);
    return -1;
  }
  std::string d = hv.textAt(iDb).substr(0, 18);
  std::string u = hv.textAt(iUser);
  u = u.substr(0, u.find(' '));
  if (wholeUser) *wholeUser = u;
  u = u.substr(0, 8);
  if (db) *db = d;
  if (user) *user = u;
  return 0;
}

namespace {
constexpr char kCheckSavepoint[] = "SAVEPOINT kmxbadm_check";
}

// made_ records whether the savepoint exists, so the destructor acts only when it was set.
CheckScope::CheckScope() noexcept {
  sqlca ca;
  made_ = rqlaExecImmediate(nullptr, kCheckSavepoint, &ca) == 0;
}

CheckScope::~CheckScope() {
  if (!made_) return;
  // Gone when a bind on demand committed meanwhile: then both fail alone and change nothing.
  sqlca ca;
  // Undoes everything done in the scope since the savepoint, and drops the savepoint only after a
  // successful rollback.
  if (rqlaExecImmediate(nullptr, "ROLLBACK TO SAVEPOINT kmxbadm_check", &ca) == 0)
    rqlaExecImmediate(nullptr, "RELEASE SAVEPOINT kmxbadm_check", &ca);
}

// Writes only when KMXTRACE is exactly ON or on; any other value, or none, turns tracing off.
void trace(const std::string& line) {
  const char* on = std::getenv("KMXTRACE");
  if (!on || (std::strcmp(on, "ON") != 0 && std::strcmp(on, "on") != 0)) return;
  // The log is badm.log in the client's temporary directory (the first of RQLMMTEMP), else in
  // the current directory; never through a link, readable by its owner only.
  std::string path = "badm.log";
  if (const char* tmp = std::getenv("RQLMMTEMP"); tmp && *tmp) {
    std::string dir(tmp);
    // RQLMMTEMP may list directories separated by ';'; only the first is used, and an empty first
    // entry falls back to the current directory.
    dir = dir.substr(0, dir.find(';'));
    if (!dir.empty()) path = dir + "/badm.log";
  }
  // O_NOFOLLOW refuses a symbolic link as the final path component, O_NONBLOCK keeps a FIFO from
  // blocking the open, and mode 0600 applies only when the file is created.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  // Only a regular file is written. A failed or partial write is ignored, so tracing never changes
  // a call's result.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const std::string l = line + "\n";
    [[maybe_unused]] ssize_t w = ::write(fd, l.data(), l.size());
  }
  ::close(fd);
}

namespace {
// Each statement is logged with its package name, or "-" when there is none.
void traceStatement(const char* package, const std::string& text) {
  trace(std::string("SQL ") + (package ? package : "-") + ": " + text);
}
}  // namespace

// Each sql* wrapper logs the statement (empty text for null) and then passes its arguments
// unchanged to the matching rqla* call, returning that call's result.
int sqlOpen(const char* package, const char* sql, sqlda* in, int* cursor, sqlca* ca) {
  traceStatement(package, sql ? sql : "");
  return rqlaOpen(package, sql, in, cursor, ca);
}
int sqlExecute(const char* package, const char* sql, sqlda* in, sqlda* out, sqlca* ca) {
  traceStatement(package, sql ? sql : "");
  return rqlaExecute(package, sql, in, out, ca);
}
int sqlExecImmediate(const char* package, const char* sql, sqlca* ca) {
  traceStatement(package, sql ? sql : "");
  return rqlaExecImmediate(package, sql, ca);
}
int sqlDescribe(const char* package, const char* sql, sqlda* out, sqlca* ca) {
  traceStatement(package, sql ? sql : "");
  return rqlaDescribe(package, sql, out, ca);
}
// A call is logged as CALL followed by the procedure name.
int sqlCall(const char* package, const char* name, sqlda* da, sqlca* ca) {
  traceStatement(package, std::string("CALL ") + (name ? name : ""));
  return rqlaCall(package, name, da, ca);
}

}  // namespace kmx::badm

using namespace kmx::badm;

// Returns -6 when there is no buffer or the size is not positive; otherwise it returns sqlaintp's
// result. The buffer is emptied first, and when formatting fails with code -843 or -1024 it
// receives kNoConnection instead.
extern "C" KMX_API int16_t kmxaintp(char* msgBuffer, int16_t bufferSize, int16_t lineSize,
                                    struct sqlca* sqlcaPtr) noexcept {
  if (!msgBuffer || bufferSize <= 0) return -6;
  msgBuffer[0] = '\0';
  const int r = sqlaintp(msgBuffer, bufferSize, lineSize, sqlcaPtr);
  if (r < 0 && sqlcaPtr && (sqlcaPtr->sqlcode == -843 || sqlcaPtr->sqlcode == -1024))
    copyTo(msgBuffer, static_cast<size_t>(bufferSize), kNoConnection);
  return static_cast<int16_t>(r);
}

// srvtype stays -1 unless the connect succeeds, and sqlcode always receives the connect's SQLCODE.
// A failed connect stores the SQLCA message and throws kmx::Error(-1) to end the guarded call.
extern "C" KMX_API int16_t _bestGetServerType(int32_t* srvtype, int32_t* sqlcode,
                                              char* errorMsgText) noexcept {
  return static_cast<int16_t>(kmx::guard([&] {
    const Out out{sqlcode, errorMsgText};
    if (srvtype) *srvtype = -1;
    sqlca ca;
    const int32_t type = serverType(ca);
    if (sqlcode) *sqlcode = ca.sqlcode;
    if (ca.sqlcode != 0) {
      out.set(ca);
      throw kmx::Error(-1, "connect");
    }
    if (srvtype) *srvtype = type;
  }));
}

// Refines the server type. Any type other than 1 or 2 is passed through as status. For those two
// it calls the procedure KMXBRPC.DLL!RQLOMXPXN through the enablement package, keeping the SQLCA
// in gProbeCa for _bestGetRQLOMXPlatform. Success gives status 2; SQLCODE -10010 or -1106 leaves
// status 1 with the message stored and returns normally; any other failure ends the call.
extern "C" KMX_API int16_t _bestGetRQLOMXServerType(int32_t* status, int32_t* sqlcode,
                                                    char* errorMsgText) noexcept {
  return static_cast<int16_t>(kmx::guard([&] {
    const Out out{sqlcode, errorMsgText};
    int32_t type = -1;
    if (_bestGetServerType(&type, sqlcode, errorMsgText) != 0) throw kmx::Error(-1, "server type");
    // Cleared before every call, so a call that does not probe leaves no tokens from an earlier
    // probe.
    sqlcaClear(&gProbeCa);
    if (type != 1 && type != 2) {
      if (status) *status = type;
      return;
    }
    if (status) *status = 1;
    HostVars hv;
    hv.inText(8, " ");
    hv.integer(-1, true);
    char name[50];
    copyTo(name, sizeof name, "KMXBRPC.DLL!RQLOMXPXN");
    sqlda* da = hv.da();
    if (withBind(
            kEnbPackage, [&](sqlca& c) { sqlCall(kEnbPackage.name, name, da, &c); }, gProbeCa, out) != 0)
      throw kmx::Error(-1, "bind");
    if (gProbeCa.sqlcode == 0) {
      if (status) *status = 2;
      return;
    }
    out.set(gProbeCa);
    if (gProbeCa.sqlcode == -10010 || gProbeCa.sqlcode == -1106) return;
    throw kmx::Error(-1, "probe");
  }));
}

// Calls _bestGetRQLOMXServerType first, which refills gProbeCa, then replaces status with the
// matching kPlatformWords column when a word occurs in the probe's tokens. For example, type 2
// with LINUX among the tokens gives 12, while type 1 with no word found stays 1.
extern "C" KMX_API int16_t _bestGetRQLOMXPlatform(int32_t* status, int32_t* sqlcode,
                                                  char* errorMsgText) noexcept {
  int32_t type = -1;
  const int16_t r = _bestGetRQLOMXServerType(&type, sqlcode, errorMsgText);
  if (status) *status = type;
  if (r != 0) return r;
  if (type != 1 && type != 2) return 0;
  // sqlerrml is clamped to the range 0 to SQLCA_ERRMC_MAX before the token bytes are read.
  const size_t len =
      static_cast<size_t>(std::max<int16_t>(0, std::min<int16_t>(gProbeCa.sqlerrml, SQLCA_ERRMC_MAX)));
  const std::string tokens(gProbeCa.sqlerrmc, len);
  for (const PlatformWord& w : kPlatformWords) {
    if (!*w.word || tokens.find(w.word) == std::string::npos) continue;
    if (status) *status = type == 1 ? w.type1 : w.type2;
    break;
  }
  return 0;
}

// Outputs are cleared first. On failure connectInfo has already stored the SQLCA, and dbName and
// userName are left as they were.
extern "C" KMX_API int16_t _bestGetConnectInfo(char* dbName, char* userName, int32_t* sqlcode,
                                               char* errorMsgText) noexcept {
  return static_cast<int16_t>(kmx::guard([&] {
    const Out out{sqlcode, errorMsgText};
    out.clear();
    std::string db, user;
    if (connectInfo(&db, &user, out) != 0) throw kmx::Error(-1, "connect info");
    copyTo(dbName, 19, db);
    copyTo(userName, 9, user);
  }));
}

// Checks lengths only, in the order qualifier, table, column, tablespace, and stops at the first
// failure; KMXBADM_NOT_GIVEN skips a part. Qualifier, schema and column are invalid at 31 or more
// characters, and table names beyond 128; beyond 8 (qualifier, schema) or 18 (table, column) they
// are too long. For example, a 20-character column gives KMXBADM_LONG_NAME and a 40-character one
// KMXBADM_INVALID_NAME.
extern "C" KMX_API int32_t _bestValidateTabColTabspace(const char* qualifier, const char* tableName,
                                                       const char* columnName, const char* tableSpace,
                                                       int32_t* sqlcode, char* msg) noexcept {
  const Out out{sqlcode, msg};
  auto fail = [&](int32_t code) {
    // The returned code is the failure code itself, stored together with message 495, 9 or 496.
    const unsigned long id = code == KMXBADM_LONG_NAME ? 495 : code == KMXBADM_NO_MEMORY ? 9 : 496;
    out.set(code, message(id));
    return code;
  };
  const long r = kmx::guard(
      [&]() -> long {
        if (qualifier != KMXBADM_NOT_GIVEN && qualifier) {
          const size_t n = std::strlen(qualifier);
          if (n >= 31) return fail(KMXBADM_INVALID_NAME);
          if (n > 8) return fail(KMXBADM_LONG_NAME);
        }
        if (tableName != KMXBADM_NOT_GIVEN) {
          if (!tableName || !*tableName) return fail(KMXBADM_INVALID_NAME);
          const std::string t(tableName);
          const size_t dot = t.find('.');
          // Text before the first dot is the schema and the rest is the name, so "A.B.C" gives
          // schema A and name "B.C".
          std::string schema = dot == std::string::npos ? std::string() : t.substr(0, dot);
          const std::string name = dot == std::string::npos ? t : t.substr(dot + 1);
          if (schema.empty()) {
            // The user's whole name: cut to an authorization id's 8 characters it would name
            // another user's schema, so a longer one is refused as a longer schema is.
            std::string user;
            if (connectInfo(nullptr, nullptr, out, &user) != 0) return -1;
            schema = user;
          }
          if (schema.size() >= 31 || name.size() > 128 || name.empty()) return fail(KMXBADM_INVALID_NAME);
          if (schema.size() > 8 || name.size() > 18) return fail(KMXBADM_LONG_NAME);
        }
        if (columnName != KMXBADM_NOT_GIVEN) {
          if (!columnName || !*columnName) return fail(KMXBADM_INVALID_NAME);
          const size_t n = std::strlen(columnName);
          if (n >= 31) return fail(KMXBADM_INVALID_NAME);
          if (n > 18) return fail(KMXBADM_LONG_NAME);
        }
        if (tableSpace != KMXBADM_NOT_GIVEN && tableSpace && std::strlen(tableSpace) > 128)
          return fail(KMXBADM_LONG_NAME);
        return 0;
      },
      [&](const std::exception*) -> long { return fail(KMXBADM_NO_MEMORY); });
  return static_cast<int32_t>(r);
}
