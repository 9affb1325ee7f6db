// kmxcomm5.h: the command channel between the front end rqlext and the back end rqlextb.
//
// One request at a time travels through two shared sections of one session: the request
// section (tag, then one KMX_CMD_STRUCT) and the response section (tag, then a page of up to
// 50 text chunks). Each side publishes by writing the payload first and the tag last; the
// tag's first four bytes are a futex word, so a poll sleeps until the other side changes
// it or its interval ends. Both programs link this one module; `daemon` only chooses the
// trace file.
//
// Sections and files belong to the session's account alone: the sections are made 0600
// and used only when they are still so; the process-information file, the session lock
// and the trace files live in a per-user runtime directory (0700).
#ifndef KMX_COMMAND_KMXCOMM5_H
#define KMX_COMMAND_KMXCOMM5_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// The request record: 1,100 bytes, little-endian, every text NUL-terminated in its width,
// fields not filled are zero.
struct _scrivel_extender_cmd_struct {
  int32_t command_id;  // command number
  char sql[500];       // ENABLE TABLE: one blank marks a request of a list
  int32_t nodenum;     // node number
  char database[19];   // database or server name
  char filler_11[1];
  char subsystem[19];  // ATTACH TO name (not read by the back end)
  char filler_12[1];
  char user[31];  // user id
  char filler_13[3];
  char pw[31];  // password
  char filler_14[3];
  char extenderSchema[9];  // schema of the extender
  char filler_15[3];
  char extender[9];  // extender name
  char filler_16[3];
  char table[28];   // table name, possibly qualified
  char column[19];  // column name
  char filler_17[1];
  char grantee[19];  // authorisation name or PUBLIC
  char filler_18[3];
  char priv[9];  // privilege word
  char filler_19[3];
  char tablespace[255];  // table-space list or other argument text
  char filler_20[1];
  char wlm[65];  // workload-manager environment names
  char filler_23[3];
  char security[9];  // external security word
  char filler_24[3];
  char nodegrp[19];  // node group name
  char filler_25[1];
  char cont[9];  // continuation word
  char filler_26[3];
  char fileown[1];  // ENABLE COLUMN sends "N"
  char filler_27[3];
  char filedelete[1];  // ENABLE COLUMN sends "N"
  char filler_28[3];
  int16_t discard;  // the DISABLE commands send 1
};

struct _vexo_extender_cmd_struct {
  int32_t command_id;
  int32_t flag;  // option (on/off, all/new)
  char qualifier[9];
  char filler_1[3];
  char table[28];
  char column[19];
  char filler[1];
  char scope[4];  // "ALL" or "NEW"
  char remarks[255];
  char filler_3[1];
  char sampler[48];
  char feature[48];
};

struct _rql_struct {
  int32_t command_id;
  char rqlcmd[400];
};

typedef union {
  int32_t command_id;
  _scrivel_extender_cmd_struct scrivel_ext;
  _vexo_extender_cmd_struct vexo_ext;
  _rql_struct rql_ext;
} KMX_CMD_STRUCT;

// Size of a chunk's text with its terminator.
constexpr size_t kMsgTextSize = 1124;

// One response chunk: an empty msgtext ends the response.
typedef struct {
  int32_t mtype;  // not interpreted
  char msgtext[kMsgTextSize];
} MSGBUFF;

static_assert(sizeof(KMX_CMD_STRUCT) == 1100, "request record size");
static_assert(sizeof(_scrivel_extender_cmd_struct) == 1100, "general view size");
static_assert(offsetof(_scrivel_extender_cmd_struct, sql) == 4, "sql");
static_assert(offsetof(_scrivel_extender_cmd_struct, nodenum) == 504, "nodenum");
static_assert(offsetof(_scrivel_extender_cmd_struct, database) == 508, "database");
static_assert(offsetof(_scrivel_extender_cmd_struct, subsystem) == 528, "subsystem");
static_assert(offsetof(_scrivel_extender_cmd_struct, user) == 548, "user");
static_assert(offsetof(_scrivel_extender_cmd_struct, pw) == 582, "pw");
static_assert(offsetof(_scrivel_extender_cmd_struct, extenderSchema) == 616, "extenderSchema");
static_assert(offsetof(_scrivel_extender_cmd_struct, extender) == 628, "extender");
static_assert(offsetof(_scrivel_extender_cmd_struct, table) == 640, "table");
static_assert(offsetof(_scrivel_extender_cmd_struct, column) == 668, "column");
static_assert(offsetof(_scrivel_extender_cmd_struct, grantee) == 688, "grantee");
static_assert(offsetof(_scrivel_extender_cmd_struct, priv) == 710, "priv");
static_assert(offsetof(_scrivel_extender_cmd_struct, tablespace) == 722, "tablespace");
static_assert(offsetof(_scrivel_extender_cmd_struct, wlm) == 978, "wlm");
static_assert(offsetof(_scrivel_extender_cmd_struct, security) == 1046, "security");
static_assert(offsetof(_scrivel_extender_cmd_struct, nodegrp) == 1058, "nodegrp");
static_assert(offsetof(_scrivel_extender_cmd_struct, cont) == 1078, "cont");
static_assert(offsetof(_scrivel_extender_cmd_struct, fileown) == 1090, "fileown");
static_assert(offsetof(_scrivel_extender_cmd_struct, filedelete) == 1094, "filedelete");
static_assert(offsetof(_scrivel_extender_cmd_struct, discard) == 1098, "discard");
static_assert(offsetof(_vexo_extender_cmd_struct, flag) == 4, "flag");
static_assert(offsetof(_vexo_extender_cmd_struct, qualifier) == 8, "qualifier");
static_assert(offsetof(_vexo_extender_cmd_struct, table) == 20, "vexo table");
static_assert(offsetof(_vexo_extender_cmd_struct, column) == 48, "vexo column");
static_assert(offsetof(_vexo_extender_cmd_struct, scope) == 68, "scope");
static_assert(offsetof(_vexo_extender_cmd_struct, remarks) == 72, "remarks");
static_assert(offsetof(_vexo_extender_cmd_struct, sampler) == 328, "sampler");
static_assert(offsetof(_vexo_extender_cmd_struct, feature) == 376, "feature");
static_assert(sizeof(_vexo_extender_cmd_struct) == 424, "catalog view size");
static_assert(offsetof(_rql_struct, rqlcmd) == 4 && sizeof(_rql_struct) == 404, "rql view");
static_assert(sizeof(MSGBUFF) == 1128, "chunk size");

namespace kmx::clp {

// Tags that open each section (five bytes, no terminator).
extern const char REQHEADER[6];   // "REQ :"
extern const char RESPHEADER[6];  // "RSP :"
extern const char RESPDONE[6];    // "DONE:"
extern const char INVALID[6];     // "-----"

// Command number of the back end's process-id request.
constexpr int32_t kPidRequest = 59;
// Command number of TERMINATE.
constexpr int32_t kTerminateRequest = 14;
// Command number of CONNECT TO.
constexpr int32_t kConnectRequest = 0;
// Size of each section.
constexpr size_t kSectionSize = 65536;
// Chunks per response page.
constexpr int kChunksPerPage = 50;

// Every poll count and interval of the channel. Tests pass shorter ones.
struct ChannelTiming {
  int requestTakenPolls = 2000;  // front end: request taken, 10 ms apart (message 356)
  int requestTakenMs = 10;
  int requestPollMs = 100;    // back end: waiting for a request
  int pageTakenPolls = 1000;  // back end: full page taken, 10 ms apart
  int pageTakenMs = 10;
  int responsePolls = 100000;  // front end: first page, 50 ms apart (message 357)
  int responseMs = 50;
  int nextPagePolls = 1000;  // front end: each further page, 10 ms apart
  int nextPageMs = 10;
  int startOpenPolls = 600;  // front end: each section after starting the back end, while it runs
  int startOpenMs = 100;
  int pidPolls = 500;  // front end: answer to the process-id request
  int pidMs = 100;
  int goAwayFirstMs = 100;  // front end: wait for the back end to end
  int goAwayChecks = 50;
  int goAwayMs = 100;
};

// Module state shared by both programs.
extern int daemon;                 // 1 in the back end (chooses the trace file)
extern int debug;                  // trace switch: 0 undecided, 1 on, -1 off
extern std::atomic<bool> CtrlBrk;  // interrupt or break seen
extern char session_str[50];       // session id

// Replaces the timing table (the default is the one above).
void SetChannelTiming(const ChannelTiming& timing);
// The back-end program the front end starts; empty: "rqlextb" beside this program, else
// on PATH.
void SetDaemonProgram(const std::string& path);

// The per-user directory of the session files ($XDG_RUNTIME_DIR/kmx, else /tmp/kmx-<uid>),
// created 0700 when missing; empty (after a line on standard error) when it belongs to
// another account, is open to others or is not a directory.
std::string RuntimeDir();

// Section name of type '1' (request) or '2' (response); "JUNK" for any other type.
std::string GetObjectName(char type);
// Path of the process-information file.
std::string GetPathForBP();
// Reads RQLCLP into session_str: 0 when it is a valid id, 1 (after message 352) otherwise.
int GetSessionID();

int CreateMapView(char type);
int OpenMapView(char type);
int CloseMapView(char type);

// Front end.
// Sends one request: its size, or -1 (said why). A back end of the session found ended before
// it took the request (killed, crashed) is said so, with what it left removed; the request then
// goes to a new back end only when it is CONNECT TO, and TERMINATE counts as sent.
int SendRequest(KMX_CMD_STRUCT* req);
int RecvResponse(MSGBUFF* resp);
// 0 once both sections are mapped and the back end answered; -1 (said why); -2 when the back
// end the sections belong to ended before it took the process-id request.
int StartDaemon();
long GetDaemonPID();
void WaitForDaemonGoAway();
void CleanUpCLP();
// Releases the session lock that SendRequest takes (RecvResponse releases it itself).
void ReleaseSessionLock();
// After TERMINATE, when the back end has gone: removes the session's lock file, which the
// caller holds since SendRequest, and lets it go.
void RemoveSessionLock();

// Back end.
int RecvRequest(KMX_CMD_STRUCT* req);
int SendResponse(MSGBUFF* resp);
void CleanUpDaemon();
// The back end's handler of the stop signals: removes the sections it made (while the
// process-information file still names it) and leaves that file, so that the next command of the
// session says the back end ended; then lets the signal end the process.
void EndDaemonOnSignal(int sig);
void SaveBackGroundInfo(long pid);

void RegisterSignalHandler();
void SignalHandler(int type);
const char* GetError(long code);
long GetProcessID();
void trace(const char* text);
// trace with a printf format.
void tracef(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kmx::clp

#endif
