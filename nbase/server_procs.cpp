// server_procs.cpp: the server-control stored procedures (STARTSERVER, STOPSERVER,
// DISABLESERVER, GETSERVERSTATUS), GETENV, and the variable access, identifier test, group
// condition, trace and message steps that the procedures share.
//
// Divided into: variables; names; trace and messages; server control; environment listing.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "brpc.h"
#include "brpc_int.h"
#include "kmxbrpc.h"
#include "kmxenv.h"
#include "kmxmsg.h"
#include "kmxtrace.h"
#include "nodefile.h"
#include "profile.h"
#include "udf_sql_client.h"
#include "udf_sql_wait.h"
#include "udfsql.h"

namespace kmx::nbase {

// ---- variables --------------------------------------------------------------------------

const sqlvar* ProcVars::input(int i) const noexcept {
  if (!in_ || i < 0 || i >= in_->sqld) return nullptr;
  const sqlvar* v = &in_->sqlvar[i];
  return v->sqldata && v->sqllen > 0 ? v : nullptr;
}

sqlvar* ProcVars::output(int i) const noexcept {
  if (!out_ || i < 0 || i >= out_->sqld) return nullptr;
  return &out_->sqlvar[i];
}

std::string ProcVars::text(int i) const {
  const sqlvar* v = input(i);
  if (!v) return {};
  const size_t cap = static_cast<size_t>(v->sqllen);
  const void* nul = std::memchr(v->sqldata, '\0', cap);
  return std::string(v->sqldata, nul ? static_cast<size_t>(static_cast<const char*>(nul) - v->sqldata) : cap);
}

int32_t ProcVars::number(int i) const {
  const sqlvar* v = input(i);
  if (!v) return 0;
  if (SQL_TYP_BASE(v->sqltype) == SQL_TYP_INTEGER && v->sqllen >= 4) {
    int32_t n;
    std::memcpy(&n, v->sqldata, 4);
    return n;
  }
  if (SQL_TYP_BASE(v->sqltype) == SQL_TYP_SMALL && v->sqllen >= 2) {
    int16_t n;
    std::memcpy(&n, v->sqldata, 2);
    return n;
  }
  return 0;
}

void ProcVars::setText(int i, std::string_view s) {
  sqlvar* v = output(i);
  if (!v) return;
  if (v->sqldata && v->sqllen > 0) {
    const size_t n = std::min(s.size(), static_cast<size_t>(v->sqllen) - 1);
    std::memcpy(v->sqldata, s.data(), n);
    v->sqldata[n] = '\0';
  }
  if (v->sqlind) *v->sqlind = 0;
}

void ProcVars::setInt(int i, int32_t value) {
  sqlvar* v = output(i);
  if (!v) return;
  if (v->sqldata && v->sqllen >= static_cast<int16_t>(sizeof value))
    std::memcpy(v->sqldata, &value, sizeof value);
  if (v->sqlind) *v->sqlind = 0;
}

void ProcVars::setIndicator(int i, int16_t value) {
  sqlvar* v = output(i);
  if (v && v->sqlind) *v->sqlind = value;
}

void ProcVars::clearText(int i) {
  sqlvar* v = output(i);
  if (v && v->sqldata && v->sqllen > 0) v->sqldata[0] = '\0';
}

// ---- names ------------------------------------------------------------------------------

std::string tableReference(std::string_view name) {
  // What the server folds when written unquoted: ASCII letters, digits, '_' and '$'.
  const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
  });
  if (plain) return std::string(name);
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

std::string_view trimRight(std::string_view s) noexcept {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::string groupCondition(std::string_view groups) {
  std::string condition;
  size_t pos = 0;
  while (pos < groups.size()) {
    const size_t start = groups.find_first_not_of(' ', pos);
    if (start == std::string_view::npos) break;
    size_t end = groups.find(' ', start);
    if (end == std::string_view::npos) end = groups.size();
    pos = end;
    std::string name(groups.substr(start, end - start));
    // Only identifiers reach the statement; a group of another name cannot grant here.
    if (!isOrdinaryIdentifier(name)) continue;
    ConvertToUpper(reinterpret_cast<unsigned char*>(name.data()));
    if (name.size() < 8) name.resize(8, ' ');
    if (!condition.empty()) condition += " OR ";
    condition += "GRANTEE='" + name + "'";
  }
  return condition.empty() ? std::string("GRANTEE='PUBLIC  '") : condition;
}

// ---- trace and messages -----------------------------------------------------------------

void traceInit() noexcept {
  if (sqlt_trace_enabled == 0) _sqlt_trace_init(nullptr);
}

std::string catalogMessage(unsigned long id, const char* text, const char* insert) {
  return _bestGetMessage(id, text, "kmxmsg.dll", insert, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr);
}

std::string_view wholeGroupNames(std::string_view groups) noexcept {
  if (groups.size() <= kGroupTextMax) return groups;
  // A name cut at the limit could be another group's name: leave it out.
  std::string_view head = groups.substr(0, kGroupTextMax);
  if (groups[kGroupTextMax] != ' ') {
    const size_t blank = head.rfind(' ');
    head = blank == std::string_view::npos ? std::string_view() : head.substr(0, blank);
  }
  return head;
}

}  // namespace kmx::nbase

extern "C" KMX_API void BuildGroupStmt(const unsigned char* group, unsigned char* groupStmt) noexcept {
  if (!groupStmt) return;
  try {
    const std::string_view groups = group ? std::string_view(reinterpret_cast<const char*>(group)) : "";
    const std::string c = kmx::nbase::groupCondition(kmx::nbase::wholeGroupNames(groups));
    // At most KMX_GROUP_STMT_SIZE bytes with the NUL, for at most 90 bytes of group names.
    std::memcpy(groupStmt, c.c_str(), c.size() + 1);
  } catch (...) {
    groupStmt[0] = '\0';
  }
}

// ---- server control ---------------------------------------------------------------------

namespace kmx::nbase {

bool callerControls(std::string_view database) noexcept {
  // The session's database and whether its user holds one of the administration authorities:
  // superuser (SYSADM), CREATEDB (SYSCTRL), owner of the database (DBADM) or a member of
  // pg_checkpoint (SYSMAINT), directly or through a role.
  static const char kSql[] =
      "SELECT upper(current_database()), CASE WHEN EXISTS (SELECT 1 FROM pg_roles r WHERE "
      "pg_has_role(session_user, r.oid, 'MEMBER') AND (r.rolsuper OR r.rolcreatedb OR r.oid = "
      "(SELECT datdba FROM pg_database WHERE datname = current_database()))) OR "
      "pg_has_role(session_user, 'pg_checkpoint', 'MEMBER') THEN 1 ELSE 0 END";
  Session s;
  bool allowed = false;
  try {
    SQLCHAR empty[] = "";
    SQLCHAR name[129] = {0};
    SQLINTEGER nameLength = 0, nameInd = 0;
    SQLUINTEGER held = 0;
    if (SQLAllocEnv(&s.henv) == SQL_SUCCESS && SQLAllocConnect(s.henv, &s.hdbc) == SQL_SUCCESS) {
      const SQLRETURN c = SQLConnect(s.hdbc, empty, SQL_NTS, empty, SQL_NTS, empty, SQL_NTS);
      s.connected = c == SQL_SUCCESS || c == SQL_SUCCESS_WITH_INFO;
      if (s.connected && SQLAllocStmt(s.hdbc, &s.hstmt) == SQL_SUCCESS &&
          SQLExecDirect(s.hstmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(kSql)), SQL_NTS) ==
              SQL_SUCCESS &&
          SQLBindCol(s.hstmt, 1, SQL_C_CHAR, name, sizeof name, &nameInd) == SQL_SUCCESS &&
          SQLBindCol(s.hstmt, 2, SQL_C_ULONG, &held, sizeof held, &nameLength) == SQL_SUCCESS &&
          SQLFetch(s.hstmt) == SQL_SUCCESS) {
        std::string wanted(trimRight(database));
        ConvertToUpper(reinterpret_cast<unsigned char*>(wanted.data()));
        allowed = held == 1 && !wanted.empty() && wanted == reinterpret_cast<const char*>(name);
      }
    }
  } catch (...) {
    allowed = false;
  }
  s.close();
  return allowed;
}

}  // namespace kmx::nbase

namespace {

using kmx::nbase::ProcVars;
using kmx::nbase::traceInit;

constexpr unsigned short kComponentBase = kmx::nbase::kTraceComponentBase;
constexpr unsigned short kFnStartServer = 19;
constexpr unsigned short kFnStopServer = 20;  // STOPSERVER and DISABLESERVER share it
constexpr unsigned short kFnGetServerStatus = 21;

// The status text of GETSERVERSTATUS: the size of its variable.
constexpr size_t kStatusTextSize = 2732;

void* item(const std::string& s) { return const_cast<char*>(s.data()); }

// The whole text of KMX0036E, with its identifier: the supervisor did not do it.
std::string serverMessage() { return kmx::nbase::catalogMessage(36, KMX0036E_msg); }

// The whole text of KMX0001E for a start whose request server did not answer within bound.
std::string startingMessage(const std::string& database, std::chrono::seconds bound) {
  const std::string reason =
      "the request server kmxsrv of " + database + " did not answer within " + std::to_string(bound.count()) +
      " seconds: it is still starting (the server status shows it active once it answers)";
  return kmx::nbase::catalogMessage(1, KMX0001E_msg, reason.c_str());
}

// Asks the supervisor to serve the database with one connection, and waits until its request
// server answers, so that whoever gets 0 finds the server (the supervisor takes the request at
// once; its server connects to the database before it listens). The supervisor's answer when it
// refused (with its reason in *why when it gave one: the database server has no room for the
// request server); KMX_RC_SERVER_STARTING when the server did not answer within the wait's
// bound; -1 when the database was disabled meanwhile or the supervisor stopped answering.
int32_t startAndWait(SQLCHAR* database, std::string* why) {
  if (const long rc = kmx::udfsql::enableDatabase(reinterpret_cast<const char*>(database), 1, why); rc != 0)
    return static_cast<int32_t>(rc);
  switch (
      kmx::udfsql::waitUntilServing(reinterpret_cast<const char*>(database), kmx::udfsql::kServerWaitBound)) {
    case kmx::udfsql::ServerState::active:
      return 0;
    case kmx::udfsql::ServerState::starting:
      return KMX_RC_SERVER_STARTING;
    case kmx::udfsql::ServerState::notEnabled:
    case kmx::udfsql::ServerState::noAnswer:
      break;
  }
  return -1;
}

// The node numbers of the instance's node file (rqlnodes.cfg); empty when it has none.
std::vector<int> instanceNodes() {
  std::vector<kmx::rql::NodeLine> lines;
  std::string err;
  const std::string dir = kmx::rql::instanceDir(kmx::rql::currentInstance());
  std::vector<int> nodes;
  if (dir.empty() || !kmx::rql::readNodeFile(dir, &lines, &err)) return nodes;
  for (const kmx::rql::NodeLine& n : lines) nodes.push_back(n.number);
  return nodes;
}

bool nodeListed(int32_t node) {
  const std::vector<int> nodes = instanceNodes();
  return std::find(nodes.begin(), nodes.end(), node) != nodes.end();
}

// Where a control procedure's variables are: the database is always the first; node < 0: the
// list has no node.
struct ControlList {
  int node = -1;
  int rc = 1;
  int message = 2;
};

// STARTSERVER, STOPSERVER, DISABLESERVER and DISCONNECTSERVER: the control function with the
// database name, after the caller's authority over that database (and a node of the node-aware
// lists) is checked.
// control(database, why) gives the return code, and may put its reason for a failure into why
// (the message is then KMX0001E with it).
template <typename Control>
int32_t controlProcedure(unsigned short fn, sqlda* in, sqlda* out, const ControlList& at,
                         Control&& control) noexcept {
  try {
    ProcVars vars(in, out);
    traceInit();
    if (sqlt_trace_enabled == 1) _sqlt_fnc_entry(kComponentBase, fn);
    for (int i = 0; i < at.rc && i < at.message; ++i) vars.setIndicator(i, -128);
    vars.setIndicator(at.rc, 0);
    vars.clearText(at.message);
    std::string database = vars.text(0);
    if (sqlt_trace_enabled == 1) _sqlt_fnc_data1(kComponentBase, fn, 1, database.size(), item(database));

    // Only an administrator of the database the caller runs in reaches its request server.
    const bool allowed = kmx::nbase::callerControls(database);
    const bool listed = at.node < 0 || nodeListed(vars.number(at.node));
    std::string why;
    int32_t rc = !allowed  ? KMX_RC_NOT_AUTHORIZED
                 : !listed ? -1
                           : control(reinterpret_cast<SQLCHAR*>(database.data()), &why);
    vars.setInt(at.rc, rc);
    std::string message;
    if (rc != 0) {
      message = !allowed                       ? kmx::nbase::catalogMessage(33, KMX0033E_msg)
                : !why.empty()                 ? kmx::nbase::catalogMessage(1, KMX0001E_msg, why.c_str())
                : rc == KMX_RC_SERVER_STARTING ? startingMessage(database, kmx::udfsql::kServerWaitBound)
                                               : serverMessage();
      vars.setText(at.message, message);
    }
    if (sqlt_trace_enabled == 1) {
      _sqlt_fnc_data2(kComponentBase, fn, 2, sizeof rc, &rc, message.size(), item(message));
      _sqlt_fnc_retcode(kComponentBase, fn, 1);
    }
  } catch (...) {
    // Nothing more can be reported: the results written so far stand.
  }
  return 1;
}

// The node-aware status (GETSERVERSTATUS with 10 variables: database or "ALL", node, three status
// texts, three error texts, return code, message): one line "database*node*msgnum" per node of
// the node file for the database, or for each database the supervisor serves when the name is
// "ALL" (as the status of one node lists them); msgnum 0 when the database's request server
// answers, 271 when it does not and 251 without a supervisor (then "ALL" stands for the
// databases it would list). All nodes of this machine share its one supervisor and request
// servers. The lines fill the three status texts in turn, each holding whole lines only; what
// the three cannot hold is left out.
void nodeStatus(ProcVars& vars, const std::string& database) {
  for (int i = 0; i < 2; ++i) vars.setIndicator(i, -128);
  for (int i = 2; i < 8; ++i) vars.setText(i, "");
  const bool all = database == "ALL";
  std::vector<std::pair<std::string, int>> served;  // database and msgnum
  SSDSessionHandle control = nullptr;
  if (_ssdConnect(&control) == 0) {
    auto text = std::make_unique<unsigned char[]>(kStatusTextSize);
    text[0] = '\0';
    control->status(all ? nullptr : reinterpret_cast<const unsigned char*>(database.c_str()), text.get(),
                    kStatusTextSize);
    // Triples "name*PRESENT|ABSENT*ACTIVE|INACTIVE", separated by '*'.
    std::vector<std::string> fields;
    std::string field;
    for (const char* c = reinterpret_cast<const char*>(text.get());; ++c) {
      if (*c != '*' && *c != '\0') {
        field += *c;
        continue;
      }
      fields.push_back(field);
      field.clear();
      if (*c == '\0') break;
    }
    for (size_t i = 0; i + 2 < fields.size(); i += 3)
      if (!fields[i].empty()) served.emplace_back(fields[i], fields[i + 2] == "ACTIVE" ? 0 : 271);
    if (!all && served.empty()) served.emplace_back(database, 271);
  } else {
    served.emplace_back(database, 251);
  }
  if (control) _ssdDisconnect(control);
  const std::vector<int> nodes = instanceNodes();
  int at = 2;  // the status text being filled
  std::string lines;
  for (const auto& [name, msgnum] : served)
    for (int node : nodes) {
      const std::string line = name + "*" + std::to_string(node) + "*" + std::to_string(msgnum) + "\n";
      if (at <= 4 && lines.size() + line.size() > kStatusTextSize - 1) {
        vars.setText(at++, lines);
        lines.clear();
      }
      if (at <= 4) lines += line;
    }
  if (at <= 4) vars.setText(at, lines);
  vars.setInt(8, 0);
  vars.setText(9, "");
}

}  // namespace

extern "C" KMX_API int32_t STARTSERVER(void*, sqlda* in, sqlda* out, sqlca*) noexcept {
  // With four variables (database, node, return code, message) the node-aware form.
  const bool withNode = in && in->sqld == 4;
  return controlProcedure(kFnStartServer, in, out, withNode ? ControlList{1, 2, 3} : ControlList{},
                          startAndWait);
}

extern "C" KMX_API int32_t STOPSERVER(void*, sqlda* in, sqlda* out, sqlca*) noexcept {
  return controlProcedure(kFnStopServer, in, out, ControlList{},
                          [](SQLCHAR* db, std::string*) { return _ssdStopDatabase(db); });
}

extern "C" KMX_API int32_t DISABLESERVER(void*, sqlda* in, sqlda* out, sqlca*) noexcept {
  return controlProcedure(kFnStopServer, in, out, ControlList{},
                          [](SQLCHAR* db, std::string*) { return _ssdDisable(db); });
}

// DISCONNECTSERVER (database, node, option SMALLINT, three texts, return code): option 0 stops
// the database's request server, 1 starts it, through the supervisor; a failure's message goes
// into the first text.
extern "C" KMX_API int32_t DISCONNECTSERVER(void*, sqlda* in, sqlda* out, sqlca*) noexcept {
  const int32_t option = ProcVars(in, out).number(2);
  for (int i = 4; i < 6; ++i) ProcVars(in, out).setText(i, "");
  return controlProcedure(
      kFnStopServer, in, out, ControlList{1, 6, 3}, [option](SQLCHAR* db, std::string* why) {
        return option == 1 ? startAndWait(db, why) : option == 0 ? _ssdStopDatabase(db) : -1;
      });
}

extern "C" KMX_API int32_t GETSERVERSTATUS(void*, sqlda* in, sqlda* out, sqlca*) noexcept {
  const unsigned short fn = kFnGetServerStatus;
  try {
    ProcVars vars(in, out);
    traceInit();
    if (sqlt_trace_enabled == 1) _sqlt_fnc_entry(kComponentBase, fn);
    vars.setIndicator(0, -128);
    vars.setIndicator(1, 0);
    vars.setIndicator(2, 0);
    vars.clearText(3);
    std::string database = vars.text(0);
    if (sqlt_trace_enabled == 1) _sqlt_fnc_data1(kComponentBase, fn, 1, database.size(), item(database));
    if (vars.count() == 10) {
      nodeStatus(vars, database);
      if (sqlt_trace_enabled == 1) _sqlt_fnc_retcode(kComponentBase, fn, 1);
      return 1;
    }

    // The status text is read into a buffer of the variable's size, so that a longer text
    // from the supervisor is cut instead of running past it. "ALL" asks for every database.
    auto text = std::make_unique<unsigned char[]>(kStatusTextSize);
    text[0] = '\0';
    int32_t rc = -1;
    SSDSessionHandle control = nullptr;
    if (_ssdConnect(&control) == 0) {
      control->status(database == "ALL" ? nullptr : reinterpret_cast<const unsigned char*>(database.c_str()),
                      text.get(), kStatusTextSize);
      rc = 0;  // whatever the status request gave, once the control connection was made
    }
    if (control) _ssdDisconnect(control);
    const std::string status(reinterpret_cast<const char*>(text.get()));
    vars.setText(1, status);
    vars.setInt(2, rc);
    std::string message;
    if (rc != 0) {
      message = serverMessage();
      vars.setText(3, message);
    }
    if (sqlt_trace_enabled == 1) {
      _sqlt_fnc_data3(kComponentBase, fn, 2, status.size(), item(status), sizeof rc, &rc, message.size(),
                      item(message));
      _sqlt_fnc_retcode(kComponentBase, fn, 1);
    }
  } catch (...) {
  }
  return 1;
}

// ---- environment listing ----------------------------------------------------------------

extern "C" KMX_API int32_t GETENV(void*, sqlda*, sqlda* out, sqlca*) noexcept {
  try {
    ProcVars vars(nullptr, out);
    vars.setIndicator(0, 0);
    // The listing is malloc()ed by the common library; it is freed here.
    std::unique_ptr<char, decltype(&std::free)> listing(_bestGetEnvironmentList(), &std::free);
    std::string_view text = listing ? std::string_view(listing.get()) : std::string_view();
    vars.setText(0, text.substr(0, kmx::nbase::kEnvListingMax));
  } catch (...) {
  }
  return 1;
}
