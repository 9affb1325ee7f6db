// backend.cpp: the back end rqlextb: the request loop, the dispatch table, the response
// helpers and the connection commands.
#include "backend.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "clpmsg.h"
#include "kmxbadm.h"
#include "kmximage.h"
#include "process.h"
#include "rqlapp.h"

namespace kmx::clpb {

int32_t server_type = -1;
struct sqlca sqlca;

namespace {

bool connected = false;
// The database of the connection, for the advice when the server ended it.
std::string connectedDb;
// Set when a text of this command reported a connection that the server ended (SQL30081N).
bool connectionLost = false;

constexpr size_t kChunkText = kMsgTextSize - 1;  // characters of one chunk

}  // namespace

std::string msg(unsigned long n, std::initializer_list<const char*> inserts) { return clp::Msg(n, inserts); }
std::string label(unsigned long n) { return clp::MsgBody(n); }

void display(const std::string& text) {
  if (text.find("SQL30081N") != std::string::npos) connectionLost = true;
  // A text longer than a chunk goes out in several chunks; the page shows the same text.
  for (size_t at = 0; at < text.size(); at += kChunkText) {
    MSGBUFF m{};
    size_t n = std::min(text.size() - at, kChunkText);
    std::memcpy(m.msgtext, text.data() + at, n);
    m.msgtext[n] = '\0';
    clp::SendResponse(&m);
  }
}

void EndCommand() {
  MSGBUFF m{};
  clp::SendResponse(&m);
}

void commit(long rc) {
  struct sqlca ca {};
  if (rc == 0)
    rqlaCommit(&ca);
  else
    rqlaRollback(&ca);
}

int GetServerType(int32_t* sqlcode, char* text) {
  if (server_type != -1) return 0;
  return _bestGetRQLOMXServerType(&server_type, sqlcode, text);
}

int DoConnect(const char* dbname, const char* uid, const char* pwd, struct sqlca* ca) {
  char db[20], user[31], pw[31];
  std::snprintf(db, sizeof db, "%s", dbname);
  std::snprintf(user, sizeof user, "%s", uid);
  std::snprintf(pw, sizeof pw, "%s", pwd);
  if (*user && *pw)
    rqlaConnectTo(db, user, pw, ca);
  else
    rqlaConnectTo(db, nullptr, nullptr, ca);
  std::memset(pw, 0, sizeof pw);
  if (ca->sqlcode >= 0) {
    connected = true;
    connectedDb = db;
  }
  return ca->sqlcode;
}

void DoConnectReset() {
  if (!connected) return;
  struct sqlca ca {};
  rqlaConnectReset(&ca);
  connected = false;
}

const char* strtoken(const char* str1, const char* str2, int sqlerrml) {
  size_t n = std::strlen(str2);
  for (int i = 0; i + static_cast<int>(n) <= sqlerrml; ++i)
    if (std::memcmp(str1 + i, str2, n) == 0) return str1 + i;
  return nullptr;
}

void Align(std::string& a, std::string& b, std::string& c, std::string& d) {
  size_t w = std::max({a.size(), b.size(), c.size(), d.size()});
  for (auto* s : {&a, &b, &c, &d}) s->resize(w, ' ');
}

namespace {

// The database manager's platform tokens and the names shown for them. The token is found
// among the connect's message tokens; a host platform by its product prefix.
struct Platform {
  const char* token;  // as the server sends it
  bool inProduct;     // looked for in sqlerrp instead of sqlerrmc
  const char* shown;  // display name, with its trailing blank
};
const Platform kPlatforms[] = {
    {"LINUX", false, "RQL/Linux "}, {"AIX", false, "RQL/6000 "}, {"HPUX", false, "RQL/HP-UX "},
    {"SUN", false, "RQL/Sun "},     {"NT", false, "RQL/NT "},    {"OS2", false, "RQL/2 "},
    {"SINIX", false, "RQL/SINIX "}, {"SCO", false, "RQL/SCO "},  {"DSN", true, "RQL/MVS "},
};

// True when token is one whole token of the 0xFF-separated list.
bool hasToken(const char* list, int len, const char* token) {
  size_t n = std::strlen(token);
  for (const char* p = strtoken(list, token, len); p;
       p = strtoken(p + 1, token, len - static_cast<int>(p + 1 - list))) {
    bool startOk = p == list || static_cast<unsigned char>(p[-1]) == 0xFF;
    bool endOk = p + n == list + len || static_cast<unsigned char>(p[n]) == 0xFF;
    if (startOk && endOk) return true;
  }
  return false;
}

}  // namespace

std::string serverText(const struct sqlca& ca) {
  std::string name = "RQL ";
  int len = std::min<int>(ca.sqlerrml, static_cast<int>(sizeof ca.sqlerrmc));
  for (const auto& p : kPlatforms) {
    bool found = p.inProduct ? std::strncmp(ca.sqlerrp, p.token, std::strlen(p.token)) == 0
                             : hasToken(ca.sqlerrmc, len, p.token);
    if (found) {
      name = p.shown;
      break;
    }
  }
  // "SQLvvrrm": version, release without a leading zero, modification.
  const char* s = ca.sqlerrp;
  for (int i = 3; i < 8; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return name + "\n";
  std::string version;
  version += s[3] == '0' ? std::string(1, s[4]) : std::string(s + 3, 2);
  version += '.';
  version += s[5] == '0' ? std::string(1, s[6]) : std::string(s + 5, 2);
  version += '.';
  version += s[7];
  return name + version + "\n";
}

void DisplayDatabaseInfo(const char* database) {
  // CONNECT without operands gives the product signature and the platform token when the
  // connect itself left them out.
  if (std::strncmp(sqlca.sqlerrp, "SQL", 3) != 0) rqlaConnect(&sqlca);
  std::string heading = label(124), alias = label(126), node = label(128), server = label(127), unused;
  Align(alias, node, server, unused);
  std::string block = "\n    " + heading + "\n\n";
  block += server + " = " + serverText(sqlca);
  std::string db = database;
  db.resize(std::max<size_t>(db.size(), 8), ' ');
  struct sqlca ca {};
  unsigned short handle = 0, count = 0;
  if (sqledosd("", &handle, &count, &ca) != 0) return;
  for (unsigned short i = 0; i < count; ++i) {
    struct sqledinfo* e = nullptr;
    if (sqledgne(handle, &e, &ca) != 0 || !e) break;
    std::string a(e->alias, 8);
    if (strncasecmp(a.c_str(), db.c_str(), 8) == 0 && db.size() == 8) {
      block += alias + " = " + a + "\n";
      std::string n(e->nodename, 8);
      if (n.find_first_not_of(' ') != std::string::npos && n.find_first_not_of('\0') != std::string::npos)
        block += node + " = " + n + "\n\n";
      else
        block += "\n";
      display(block);
      break;
    }
  }
  sqledcls(handle, &ca);
}

void ShowClientError(int32_t rc) {
  int32_t sqlcode = 0;
  char text[KMX_MEDIA_ERROR_SIZE] = "";
  DBiGetError(&sqlcode, text);
  if (text[0])
    display(std::string(text) + "\n");
  else
    display("The command failed with return code " + std::to_string(rc) + ".\n");
}

bool ConnectAndShow(KMX_CMD_STRUCT* req) {
  server_type = -1;
  std::memset(&sqlca, 0, sizeof sqlca);
  const auto& r = req->scrivel_ext;
  if (DoConnect(r.database, r.user, r.pw, &sqlca) != 0) {
    char text[1001] = "";
    kmxaintp(text, 1000, 0, &sqlca);
    display(std::string(text) + "\n");
    return false;
  }
  DisplayDatabaseInfo(r.database);
  return true;
}

void ProcessConnect(KMX_CMD_STRUCT* req) {
  CloseCatalogQuietly();
  ConnectAndShow(req);
}

void ProcessConnectReset(KMX_CMD_STRUCT*) {
  CloseCatalogQuietly();
  DoConnectReset();
  server_type = -1;
}

namespace {

void answerPid(KMX_CMD_STRUCT*) { display(std::to_string(clp::GetProcessID())); }

void noText(KMX_CMD_STRUCT*) {}

// The handler of each request id; ids without a row are answered as invalid.
struct Row {
  int id;
  void (*handler)(KMX_CMD_STRUCT*);
};
const Row kDispatch[] = {
    {0, ProcessConnect},
    {1, ProcessConnectReset},
    {2, ProcessEnableDisable},
    {3, ProcessEnableDisable},
    {4, ProcessEnableDisable},
    {5, noText},
    {6, noText},
    {7, ProcessGetServerStatus},
    {8, ProcessStartServer},
    {9, ProcessStopServer},
    {10, ProcessReorgTable},
    {11, ProcessReorgDatabase},
    {16, noText},
    {18, ProcessEnableDisable},
    {19, ProcessEnableDisable},
    {20, ProcessEnableDisable},
    {21, ProcessMigrateDatabase},
    {34, noText},
    {35, noText},
    {36, noText},
    {37, noText},
    {39, ProcessEnableDisable},
    {40, ProcessEnableDisable},
    {41, ProcessRedistribute},
    {42, ProcessDisconnectServer},
    {43, ProcessGrantExtender},
    {44, noText},
    {45, ProcessDisconnectServer},
    {47, ProcessGrantExtender},
    {48, ProcessGetEnv},
    {49, ProcessFileList},
    {50, ProcessFileList},
    {51, ProcessFileList},
    {52, ProcessFileList},
    {53, ProcessFileList},
    {54, ProcessFileList},
    {55, ProcessGetExtenderStatus},
    {56, ProcessGetExtenderStatusTable},
    {57, ProcessGetExtenderStatusColumn},
    {59, answerPid},
};

}  // namespace

// Rows of the catalog commands (22 to 33) join the table in catalog.cpp.
bool DoCatalogCommand(KMX_CMD_STRUCT* req);

namespace {

// After a command that found the session's connection ended by the database server (its
// instance was stopped or restarted): the connection is let go, so that the next command does
// not fail on it again, and the reader is told how to connect again. A CONNECT that failed is no
// lost connection.
void afterLostConnection(const KMX_CMD_STRUCT* req) {
  const bool lost = connectionLost && connected && req->command_id != 0 && req->command_id != 1;
  connectionLost = false;
  if (!lost) return;
  const std::string db = connectedDb;
  CloseCatalogSilently();
  DoConnectReset();
  server_type = -1;
  display("The connection to the database \"" + db +
          "\" is gone (SQL30081N): the database server ended it. Connect again with \"connect to " + db +
          "\".\n");
}

}  // namespace

void DoCommand(KMX_CMD_STRUCT* req) {
  clp::tracef("in DoCommand() cmd_id = %d\n", req->command_id);
  connectionLost = false;
  for (const auto& row : kDispatch) {
    if (row.id == req->command_id) {
      row.handler(req);
      afterLostConnection(req);
      return;
    }
  }
  if (DoCatalogCommand(req)) {
    afterLostConnection(req);
    return;
  }
  display("????? INVALID COMMAND\n");
}

namespace {

// The usage text: on standard output and 0 when asked for, else on standard error and 1.
int backEndUsage(bool asked) {
  std::fputs(
      "usage: rqlextb session [1|-1]\n"
      "       (rqlext starts it for the session that RQLCLP names; 1 traces, -1 does not)\n",
      asked ? stdout : stderr);
  return asked ? 0 : 1;
}

// A session id as the front end accepts one in RQLCLP: 1 to 49 letters, digits, '_' and '-';
// here it may not begin with '-', which would be an option the back end does not take.
bool sessionWord(const char* id) {
  const size_t n = std::strlen(id);
  if (n == 0 || n >= sizeof clp::session_str || id[0] == '-') return false;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(id[i]);
    if (!(std::isalnum(c) && c < 0x80) && c != '_' && c != '-') return false;
  }
  return true;
}

// The trace switch: an integer (1 traces, -1 does not).
bool traceSwitch(const char* text) {
  if (*text == '-') ++text;
  if (*text == '\0' || std::strlen(text) > 9) return false;
  for (; *text; ++text)
    if (*text < '0' || *text > '9') return false;
  return true;
}

}  // namespace

int rqlextbMain(int argc, char** argv) {
  // Asked for its usage, or given words it does not take, the back end makes no section and
  // starts no session.
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "-?") == 0 ||
                    std::strcmp(argv[1], "--help") == 0))
    return backEndUsage(true);
  if (argc < 2 || argc > 3 || !sessionWord(argv[1]) || (argc == 3 && !traceSwitch(argv[2])))
    return backEndUsage(false);
  // The stop signals end the back end, whatever the process that started it blocked or
  // ignored, after it removed its sections; its process-information file stays, so that the
  // session's next command finds that its back end ended (its database session ends with the
  // process).
  kmx::os::takeStopSignals(clp::EndDaemonOnSignal);
  clp::daemon = 1;
  std::snprintf(clp::session_str, sizeof clp::session_str, "%s", argv[1]);
  if (argc >= 3) clp::debug = std::atoi(argv[2]);
  clp::trace("***** kmxbp is up running\n");
  clp::tracef("kmxbp's session id = %s\n", clp::session_str);
  KMX_CMD_STRUCT req;
  for (;;) {
    if (clp::RecvRequest(&req) < 0) {
      clp::trace("can't Recv Request\n");
      break;
    }
    if (req.command_id == clp::kTerminateRequest) {
      // No end mark: the front end does not wait for an answer.
      ProcessConnectReset(&req);
      clp::CleanUpDaemon();
      break;
    }
    DoCommand(&req);
    std::memset(&req, 0, sizeof req);  // no password stays in memory longer than its command
    EndCommand();
  }
  return 0;
}

}  // namespace kmx::clpb
