// admin.cpp: the back end's administration handlers: enable and disable, the file lists,
// metadata reorganisation, the server's environment, migration and redistribution. Each calls one API, ends
// the unit of work and answers with one text.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backend.h"
#include "kmxaudio.h"
#include "kmxenv.h"
#include "kmximage.h"
#include "kmxmgr.h"
#include "kmxpath.h"
#include "kmxrd.h"
#include "kmxvideo.h"

namespace kmx::clpb {

namespace {

std::string upper(const char* s) {
  std::string u(s);
  for (auto& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

// The client API of each media kind.
struct MediaApi {
  const char* extender;
  int32_t (*enableDatabase)(const char*);
  int32_t (*enableServer)(const char*, const char*, const char*);
  int32_t (*enableTable)(const char*, const char*);
  int32_t (*enableColumn)(const char*, const char*);
  int32_t (*disableDatabase)();
  int32_t (*disableServer)();
  int32_t (*disableTable)(const char*);
  int32_t (*disableColumn)(const char*, const char*);
  void (*getError)(int32_t*, char*);
};

#define MEDIA(name, P)                                                                             \
  {                                                                                                \
    name, P##EnableDatabase, P##EnableServer, P##EnableTable, P##EnableColumn, P##DisableDatabase, \
        P##DisableServer, P##DisableTable, P##DisableColumn, P##GetError                           \
  }
const MediaApi kMedia[] = {MEDIA("RQLIMAGE", DBi), MEDIA("RQLVIDEO", DBv), MEDIA("RQLAUDIO", DBa)};
#undef MEDIA

const MediaApi* mediaOf(const char* extender) {
  std::string e = upper(extender);
  for (const auto& m : kMedia)
    if (e == m.extender) return &m;
  return nullptr;
}

// One row per enable or disable request.
struct EnableRow {
  int id;
  int32_t (*call)(const MediaApi&, const _scrivel_extender_cmd_struct&);  // the API call
  unsigned long success;                                                  // message when rc is 0
  unsigned long failure;                                                  // message when rc < 0
  int names;          // success inserts before the extender: 0, table (1) or column and table (2)
  bool plainOn10216;  // rc -10216 shows the API's text without the frame
  bool traceCall;     // traces the extender and the outcome
};

const EnableRow kEnableRows[] = {
    {2, [](const MediaApi& m, const auto& r) { return m.enableDatabase(r.tablespace); }, 27, 30, 0, true,
     false},
    {3, [](const MediaApi& m, const auto& r) { return m.enableTable(r.tablespace, r.table); }, 28, 31, 1,
     false, false},
    {4, [](const MediaApi& m, const auto& r) { return m.enableColumn(r.table, r.column); }, 29, 32, 2, false,
     false},
    {39, [](const MediaApi& m, const auto& r) { return m.enableServer(r.tablespace, r.wlm, r.security); },
     398, 399, 0, true, true},
    {18, [](const MediaApi& m, const auto&) { return m.disableDatabase(); }, 43, 46, 0, true, false},
    {19, [](const MediaApi& m, const auto& r) { return m.disableTable(r.table); }, 44, 47, 1, false, false},
    {20, [](const MediaApi& m, const auto& r) { return m.disableColumn(r.table, r.column); }, 45, 48, 2,
     false, false},
    {40, [](const MediaApi& m, const auto&) { return m.disableServer(); }, 396, 397, 0, true, true},
};

}  // namespace

void ProcessEnableDisable(KMX_CMD_STRUCT* req) {
  const auto& r = req->scrivel_ext;
  const EnableRow* row = nullptr;
  for (const auto& e : kEnableRows)
    if (e.id == req->command_id) row = &e;
  const MediaApi* media = mediaOf(r.extender);
  if (!row || !media) return;  // another extender: nothing called, end mark alone
  int32_t sqlcode = 0;
  char text[KMX_MEDIA_ERROR_SIZE] = "";
  if (row->id == 3) {
    // A host server takes no list of extenders; the front end shows the syntax.
    if (GetServerType(&sqlcode, text) == 0 && server_type == 0 && std::strcmp(r.sql, " ") == 0) {
      display("---");
      return;
    }
    text[0] = '\0';
  }
  if (row->traceCall) clp::tracef("extender=%s\n", r.extender);
  int32_t rc = row->call(*media, r);
  commit(rc);
  // ENABLE COLUMN fetches the error text only for the default schema; otherwise the text
  // stays empty.
  if (rc != 0 && (row->id != 4 || std::strcmp(r.extenderSchema, "TAVOSYS") == 0))
    media->getError(&sqlcode, text);
  if (row->traceCall) clp::tracef("rc=%d msg=%s\n", static_cast<int>(rc), text);
  std::string ext = media->extender;
  if (rc == 0) {
    if (row->names == 0) display(msg(row->success, {ext.c_str()}));
    if (row->names == 1) display(msg(row->success, {r.table, ext.c_str()}));
    if (row->names == 2) display(msg(row->success, {r.column, r.table, ext.c_str()}));
  } else if (rc < 0 && !(rc == -10216 && row->plainOn10216)) {
    display(msg(row->failure, {ext.c_str(), std::to_string(rc).c_str(), text}));
  } else {
    display(std::string(text) + "\n");
  }
}

// ---- file lists --------------------------------------------------------------------------------

namespace {

// The table of files, one line per entry: FILENAME as wide as the longest name (at least 8),
// then TABSCHEMA 10, TABNAME 19, HANDLE 200, COLUMN 19.
std::vector<std::string> fileTable(int count, const FILEREF* list) {
  size_t w = 8;
  for (int i = 0; i < count; ++i)
    if (list[i].filename) w = std::max(w, std::strlen(list[i].filename));
  const size_t starts[5] = {0, w + 1, w + 11, w + 30, w + 230};
  const size_t widths[5] = {w + 1, 10, 19, 200, 19};
  const size_t length = w + 249;
  auto line = [&](const std::string(&cells)[5]) {
    std::string l(length, ' ');
    for (int c = 0; c < 5; ++c)
      l.replace(starts[c], std::min(cells[c].size(), widths[c]), cells[c], 0, widths[c]);
    return l + "\n";
  };
  std::vector<std::string> out;
  out.push_back(line({label(286), label(288), label(290), label(289), label(287)}));
  out.push_back(line({std::string(w, '-'), std::string(9, '-'), std::string(18, '-'), std::string(199, '-'),
                      std::string(18, '-')}));
  for (int i = 0; i < count; ++i) {
    const FILEREF& f = list[i];
    out.push_back(line({f.filename ? f.filename : "", f.tqualifier, f.tname, f.handle, f.column}));
  }
  return out;
}

void freeList(int count, FILEREF* list) {
  if (!list) return;
  for (int i = 0; i < count; ++i) std::free(list[i].filename);
  std::free(list);
}

}  // namespace

void DisplayFiles(int count, FILEREF* list) {
  if (count > 0)
    for (const auto& l : fileTable(count, list)) display(l);
  freeList(count, list);
}

void ProcessFileList(KMX_CMD_STRUCT* req) {
  const auto& r = req->scrivel_ext;
  int id = req->command_id;
  bool referenced = id <= 51;
  int form = (id - 49) % 3;  // 0 in a table, 1 the database, 2 a user's tables
  if (form != 0 && r.user[0] == '\0') form = 1;
  if (form == 1 && r.user[0] != '\0') form = 2;
  int32_t count = 0, sqlcode = 0;
  FILEREF* list = nullptr;
  char text[1024] = "";
  int16_t rc;
  if (form == 0)
    rc = referenced ? _bestGetReferencedFiles(r.extender, r.table, &count, &list, &sqlcode, text)
                    : _bestGetInaccessibleFiles(r.extender, r.table, &count, &list, &sqlcode, text);
  else if (form == 1)
    rc = referenced ? _bestGetDBReferencedFiles(r.extender, "", &count, &list, &sqlcode, text)
                    : _bestGetDBInaccessibleFiles(r.extender, "", &count, &list, &sqlcode, text);
  else
    rc = referenced ? _bestGetReferencedFilesForUser(r.extender, r.user, &count, &list, &sqlcode, text)
                    : _bestGetInaccessibleFilesForUser(r.extender, r.user, &count, &list, &sqlcode, text);
  commit(rc);
  if (rc != 0 && rc != 10005) {
    freeList(count, list);
    display(std::string(text) + "\n");
    return;
  }
  DisplayFiles(count, list);
  std::string n = std::to_string(count), ext = upper(r.extender);
  // Summary: in a table (count, table, extender), the database (count, extender), a user
  // (count, user, extender).
  static const unsigned long summaries[2][3] = {{21, 22, 23}, {19, 58, 20}};
  unsigned long m = summaries[referenced ? 1 : 0][form];
  if (form == 0) display(msg(m, {n.c_str(), r.table, ext.c_str()}));
  if (form == 1) display(msg(m, {n.c_str(), ext.c_str()}));
  if (form == 2) display(msg(m, {n.c_str(), r.user, ext.c_str()}));
  if (rc == 10005) display(std::string(text) + "\n");
}

// ---- reorganisation, grant, environment ----------------------------------------------------

void ProcessReorgTable(KMX_CMD_STRUCT* req) {
  const auto& r = req->scrivel_ext;
  int32_t sqlcode = 0;
  char text[1024] = "";
  int16_t rc = _bestReorgMetaData(r.extender, r.table, &sqlcode, text);
  commit(rc);
  display(rc != 0 ? std::string(text) + "\n" : msg(55, {"REORG TABLE"}));
}

void ProcessReorgDatabase(KMX_CMD_STRUCT* req) {
  const auto& r = req->scrivel_ext;
  int32_t sqlcode = 0;
  char text[1024] = "";
  int16_t rc = r.user[0] ? _bestReorgMetaDataForUser(r.extender, r.user, &sqlcode, text)
                         : _bestReorgDBMetaData(r.extender, "", &sqlcode, text);
  commit(rc);
  if (rc != 0) display(std::string(text) + "\n");
  if (rc == 0 || rc == 10005) display(msg(55, {"REORG DATABASE"}));
}

void ProcessGetEnv(KMX_CMD_STRUCT*) {
  // The API writes up to 2,731 characters and a terminator.
  char status[2732] = "";
  int32_t sqlcode = 0;
  char text[1024] = "";
  int16_t rc = _bestGetStpEnv(status, &sqlcode, text);
  if (rc == 0)
    display(status[0] ? std::string(status) : std::string("No Env Set Up\n"));
  else
    display(text[0] ? std::string(text) + "\n" : std::string("Problem in invoking GETENV stp\n"));
}

void ProcessMigrateDatabase(KMX_CMD_STRUCT* req) {
  if (!ConnectAndShow(req)) return;
  const auto& r = req->scrivel_ext;
  int32_t rc = KMXMgDatabase(r.database, r.user, r.pw);
  if (rc != 0) {
    ShowClientError(rc);
    display(msg(385, {"MIGRATE DATABASE", "xmigrate.log", "RQLMMTEMP"}));
  } else {
    display(msg(55, {"MIGRATE DATABASE"}));
  }
}

void ProcessRedistribute(KMX_CMD_STRUCT* req) {
  const auto& r = req->scrivel_ext;
  int32_t rc = KMXRedistribute(r.nodegrp, r.cont);
  if (rc != 0) {
    ShowClientError(rc);
    // The caller's log dist.log records every failure with its reason, also one the procedure
    // met before its run wrote to redist.log (a node group that does not exist) and one found
    // before the procedure was called; it lies in RQLMMTEMP, else in this process's directory.
    const char* temp = _bestGetenv("RQLMMTEMP");
    if (temp && *temp) {
      display(msg(385, {"REDISTRIBUTE NODEGROUP", "dist.log", "RQLMMTEMP"}));
    } else {
      char cwd[4096] = ".";
      if (!::getcwd(cwd, sizeof cwd)) std::strcpy(cwd, ".");
      display(std::string("The \"REDISTRIBUTE NODEGROUP\" command failed.  The file \"") + cwd +
              "/dist.log\" contains more information.\n");
    }
  } else {
    display(msg(55, {"REDISTRIBUTE NODEGROUP"}));
  }
}

}  // namespace kmx::clpb
