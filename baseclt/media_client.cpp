// media_client.cpp: the enable and disable functions of the media client libraries and their
// last-error store. Each function checks its arguments, the precondition, the server type and
// the caller's authority on the client, then CALLs the kind's enable or disable procedure on
// the server; every failure lands in the kind's store, a success leaves the store as it was.
#include "media_client.h"

#include <cstring>
#include <vector>

#include "badm_int.h"

namespace kmx::badm {
namespace {

// What an enable or disable function is: its name, the server types it serves and its
// procedure entry.
enum class Scope { kDatabase, kServer, kTable, kColumn };
struct Action {
  const char* function;  // "EnableTable": the name after the kind's prefix
  const char* command;   // command word of KMX0390E
  bool workstation;      // valid on workstation servers (types 1, 2)
  Scope scope;           // which authority check and which failure code of step 4
  const char* entry;     // procedure entry after the kind's entry prefix
};
constexpr Action kEnableDatabase{"EnableDatabase", "ENABLE DATABASE", true, Scope::kDatabase,
                                 "EnableDatabaseSP"};
constexpr Action kEnableServer{"EnableServer", "ENABLE SERVER", false, Scope::kServer, nullptr};
constexpr Action kEnableTable{"EnableTable", nullptr, true, Scope::kTable, "EnableTableSP"};
constexpr Action kEnableColumn{"EnableColumn", nullptr, true, Scope::kColumn, "EnableColumnSP"};
constexpr Action kDisableDatabase{"DisableDatabase", "DISABLE DATABASE", true, Scope::kDatabase,
                                  "DisableDatabaseSP"};
constexpr Action kDisableServer{"DisableServer", "DISABLE SERVER", false, Scope::kServer, nullptr};
constexpr Action kDisableTable{"DisableTable", nullptr, true, Scope::kTable, "DisableTableSP"};
constexpr Action kDisableColumn{"DisableColumn", nullptr, true, Scope::kColumn, "DisableColumnSP"};

void put(const MediaKind& k, int32_t code, const std::string& text) { k.store->put(code, text.c_str()); }

// The kind's query functions: 0 with status, or the failure (stored).
int32_t isDatabaseEnabled(const MediaKind& k, int16_t* status) {
  return wrap(k, [&](int32_t* c, char* m) { return _bestIsDatabaseEnabled(k.extender, status, c, m); });
}
int32_t isTableEnabled(const MediaKind& k, const char* table, int16_t* status) {
  return wrap(k, [&](int32_t* c, char* m) { return _bestIsTableEnabled(table, k.extender, status, c, m); });
}
int32_t isColumnEnabled(const MediaKind& k, const char* table, const char* column, int16_t* status) {
  return wrap(
      k, [&](int32_t* c, char* m) { return _bestIsColumnEnabled(table, column, k.extender, status, c, m); });
}

// Schema (the connected user when the name has none) and table of a name, for the messages.
void schemaAndTable(const char* tableName, std::string* schema, std::string* table) {
  splitTable(tableName, schema, table);
  if (schema->empty()) connectInfo(nullptr, schema, Out{nullptr, nullptr});
}

// Steps 3 and 4: the server type and the authority. 0 with the connected database and user,
// else the code to return (stored).
int32_t typeAndAuthority(const MediaKind& k, const Action& a, const char* tableName, std::string* db,
                         std::string* user) {
  int32_t type = -1, code = 0;
  char msg[KMXBADM_MSG_SIZE] = {};
  if (int16_t r = _bestGetServerType(&type, &code, msg); r != 0) {
    put(k, code, msg);
    return r;
  }
  // Only workstation servers exist here (the host procedures are not built): the server
  // functions always answer -10216, the others refuse any other type the same way.
  const bool valid = a.workstation ? (type == 1 || type == 2) : type == 0;
  if (!valid) {
    const std::string fn = std::string(k.prefix) + a.function + "()";
    const char* word =
        a.scope == Scope::kServer ? (&a == &kDisableServer ? k.hostServerWord : "OMX for ZMV/5") : "OMX";
    const std::string command = a.command ? a.command : std::string();
    put(k, 0, message(390, {command.c_str(), fn.c_str(), word}));
    return KMXBADM_WRONG_SERVER;
  }
  const int32_t op = a.scope == Scope::kTable ? 2 : a.scope == Scope::kColumn ? 3 : 1;
  char dbName[19] = {}, userName[9] = {};
  if (int16_t r = _bestCheckAuth(op, tableName, dbName, userName, &code, msg); r != 0) {
    put(k, code, msg);
    return a.scope == Scope::kDatabase ? r : -1;
  }
  *db = dbName;
  *user = userName;
  return 0;
}

// Step 2's "not enabled": code 0 and the message.
int32_t notEnabled(const MediaKind& k, const std::string& text) {
  put(k, 0, text);
  return KMXBADM_NOT_ENABLED;
}

// Step 2 for a table: 0 when it is enabled; the failing query's code; or -10201 with the
// message numbered messageId (schema, table, extender).
int32_t tableMustBeEnabled(const MediaKind& k, const char* tableName, unsigned long messageId) {
  int16_t status = 0;
  if (int32_t r = isTableEnabled(k, tableName, &status); r != 0) return r;
  if (status == 1) return 0;
  std::string schema, table;
  schemaAndTable(tableName, &schema, &table);
  return notEnabled(k, message(messageId, {schema.c_str(), table.c_str(), k.extender}));
}

// Steps 5 to 7: the CALL of the entry with the inputs (text and room in bytes) and the kind's
// three outputs, binding the package once on -805 or -818.
int32_t callProcedure(const MediaKind& k, const Action& a,
                      const std::vector<std::pair<std::string, size_t>>& in, int32_t* rcOut) {
  HostVars hv;
  for (const auto& [text, room] : in) hv.inText(room, text);
  int iRc, iCode, iMsg;
  if (k.imageOrder) {
    iRc = hv.integer(0, false);
    iCode = hv.integer(0, false);
    iMsg = hv.outText(1025);
  } else {
    iCode = hv.integer(0, false);
    iMsg = hv.outText(1025);
    iRc = hv.integer(0, false);
  }
  char name[255];
  copyTo(name, sizeof name, std::string(k.procedurePrefix) + k.entryPrefix + a.entry);
  sqlda* da = hv.da();
  sqlca ca;
  sqlCall(k.controlPackage, name, da, &ca);
  if (ca.sqlcode == -805 || ca.sqlcode == -818) {
    int32_t code = 0;
    char msg[KMXBADM_MSG_SIZE] = {};
    if (int32_t r = dynamicBind(k, &code, msg); r != 0) {
      put(k, code, msg);
      return r;
    }
    sqlCall(k.controlPackage, name, da, &ca);
  }
  *rcOut = 0;
  if (ca.sqlcode != 0) {
    char text[ErrorStore::kTextSize] = {};
    kmxaintp(text, static_cast<int16_t>(sizeof text), 0, &ca);
    put(k, ca.sqlcode, text);
    trace(std::string(name) + ": SQLCODE " + std::to_string(ca.sqlcode));
    return -1;
  }
  const int32_t rc = hv.ind(iRc) >= 0 ? hv.integerAt(iRc) : 0;
  *rcOut = rc;
  if (rc != 0) {
    put(k, hv.ind(iCode) >= 0 ? hv.integerAt(iCode) : 0, hv.ind(iMsg) >= 0 ? hv.textAt(iMsg) : std::string());
    trace(std::string(name) + ": return code " + std::to_string(rc));
  }
  return rc;
}

std::string given(const char* s) { return s ? s : ""; }

// The failure handler of a function whose work threw: -10001 with KMX0009E in the store.
auto storeNoMemory(const MediaKind& k) {
  return [&k](const std::exception*) -> long {
    put(k, KMXBADM_NO_MEMORY, message(9));
    return KMXBADM_NO_MEMORY;
  };
}

}  // namespace

void ErrorStore::put(int32_t c, const char* t) noexcept {
  code = c;
  copyTo(text, kTextSize, t ? t : "");
}

void ErrorStore::get(int32_t* c, char* t) const noexcept {
  if (c) *c = code;
  if (t) std::memcpy(t, text, std::strlen(text) + 1);
}

int32_t wrap(const MediaKind& k, const std::function<int16_t(int32_t*, char*)>& call) noexcept {
  int32_t code = 0;
  char msg[KMXBADM_MSG_SIZE] = {};
  const int32_t r = call(&code, msg);
  if (r < 0) k.store->put(code, msg);
  return r;
}

int32_t validate(const MediaKind& k, const char* qualifier, const char* table, const char* column,
                 const char* tableSpace) noexcept {
  return _bestValidateTabColTabspace(qualifier, table, column, tableSpace, &k.store->code, k.store->text);
}

int32_t dynamicBind(const MediaKind& k, int32_t* sqlCode, char* errorMsgText) noexcept {
  const Out out{sqlCode, errorMsgText};
  return static_cast<int32_t>(kmx::guard(
      [&]() -> long {
        int32_t type = -1;
        if (int16_t r = _bestGetServerType(&type, sqlCode, errorMsgText); r != 0) return r;
        if (type == 1 && _bestGetRQLOMXServerType(&type, sqlCode, errorMsgText) != 0) return -1;
        if (type != 1 && type != 2) return 0;
        out.clear();
        return bindPackage(Package{k.controlPackage, k.controlBindFile}, out);
      },
      noMemory(out)));
}

int32_t enableDatabase(const MediaKind& k, const char* tableSpace) noexcept {
  return static_cast<int32_t>(kmx::guard(
      [&]() -> long {
        if (int32_t r = validate(k, KMXBADM_NOT_GIVEN, KMXBADM_NOT_GIVEN, KMXBADM_NOT_GIVEN, tableSpace);
            r != 0)
          return r;
        std::string db, user;
        if (int32_t r = typeAndAuthority(k, kEnableDatabase, nullptr, &db, &user); r != 0) return r;
        const std::string space = given(tableSpace);
        int32_t rc = 0;
        if (k.imageOrder) return callProcedure(k, kEnableDatabase, {{db, 19}, {space, 129}}, &rc);
        return callProcedure(k, kEnableDatabase, {{space, 129}, {db, 19}}, &rc);
      },
      storeNoMemory(k)));
}

int32_t enableServer(const MediaKind& k, const char* tableSpace, const char*, const char*) noexcept {
  return static_cast<int32_t>(kmx::guard(
      [&]() -> long {
        if (int32_t r = validate(k, KMXBADM_NOT_GIVEN, KMXBADM_NOT_GIVEN, KMXBADM_NOT_GIVEN, tableSpace);
            r != 0)
          return r;
        std::string db, user;
        return typeAndAuthority(k, kEnableServer, nullptr, &db, &user);
      },
      storeNoMemory(k)));
}

int32_t enableTable(const MediaKind& k, const char* tableSpace, const char* tableName) noexcept {
  return static_cast<int32_t>(kmx::guard(
      [&]() -> long {
        if (int32_t r = validate(k, KMXBADM_NOT_GIVEN, tableName, KMXBADM_NOT_GIVEN, tableSpace); r != 0)
          return r;
        int16_t status = 0;
        if (int32_t r = isDatabaseEnabled(k, &status); r != 0) return r;
        if (status != 1) return notEnabled(k, message(5, {k.extender}));
        std::string db, user;
        if (int32_t r = typeAndAuthority(k, kEnableTable, tableName, &db, &user); r != 0) return r;
        const std::string space = given(tableSpace), table = given(tableName);
        int32_t rc = 0;
        if (k.imageOrder)
          return callProcedure(k, kEnableTable, {{db, 19}, {user, 31}, {space, 255}, {table, 28}}, &rc);
        return callProcedure(k, kEnableTable, {{space, 255}, {table, 28}, {db, 19}, {user, 31}}, &rc);
      },
      storeNoMemory(k)));
}

int32_t enableColumn(const MediaKind& k, const char* tableName, const char* columnName) noexcept {
  return static_cast<int32_t>(kmx::guard(
      [&]() -> long {
        if (int32_t r = validate(k, KMXBADM_NOT_GIVEN, tableName, columnName, KMXBADM_NOT_GIVEN); r != 0)
          return r;
        if (int32_t r = tableMustBeEnabled(k, tableName, 7); r != 0) return r;
        std::string db, user;
        if (int32_t r = typeAndAuthority(k, kEnableColumn, tableName, &db, &user); r != 0) return r;
        const std::string table = given(tableName), column = given(columnName);
        int32_t rc = 0;
        if (k.imageOrder)
          return callProcedure(k, kEnableColumn, {{db, 19}, {user, 31}, {table, 28}, {column, 19}}, &rc);
        return callProcedure(k, kEnableColumn, {{table, 28}, {column, 19}, {db, 19}, {user, 31}}, &rc);
      },
      storeNoMemory(k)));
}

int32_t disableDatabase(const MediaKind& k) noexcept {
  return static_cast<int32_t>(kmx::guard(
      [&]() -> long {
        std::string db, user;
        if (int32_t r = typeAndAuthority(k, kDisableDatabase, nullptr, &db, &user); r != 0) return r;
        int32_t rc = 0;
        const int32_t r = callProcedure(k, kDisableDatabase, {{db, 19}}, &rc);
        if (r == -1 && rc == 0) return r;  // the CALL itself failed
        if (rc != 0) {
          const ErrorStore saved = *k.store;
          int16_t status = 0;
          if (int32_t q = isDatabaseEnabled(k, &status); q != 0) return q;
          if (status != 1) return notEnabled(k, message(97, {k.extender}));
          *k.store = saved;
          return rc;
        }
        // The last extender disabled in the database also disables its request server,
        // except on a partitioned server.
        int32_t type = -1, code = 0;
        char msg[KMXBADM_MSG_SIZE] = {};
        if (_bestGetRQLOMXServerType(&type, &code, msg) != 0 || type == 2) return 0;
        char dbName[19] = {};
        copyTo(dbName, sizeof dbName, db);
        return _bestStopServerIfNoExtender(dbName, &code, msg);
      },
      storeNoMemory(k)));
}

int32_t disableServer(const MediaKind& k) noexcept {
  return static_cast<int32_t>(kmx::guard(
      [&]() -> long {
        std::string db, user;
        if (k.typeBeforeDisableServer)
          if (int32_t r = typeAndAuthority(k, kDisableServer, nullptr, &db, &user); r != 0) return r;
        int16_t status = 0;
        if (int32_t r = isDatabaseEnabled(k, &status); r != 0) return r;
        if (status != 1) return notEnabled(k, message(97, {k.extender}));
        return typeAndAuthority(k, kDisableServer, nullptr, &db, &user);
      },
      storeNoMemory(k)));
}

int32_t disableTable(const MediaKind& k, const char* tableName) noexcept {
  return static_cast<int32_t>(kmx::guard(
      [&]() -> long {
        if (int32_t r = validate(k, KMXBADM_NOT_GIVEN, tableName, KMXBADM_NOT_GIVEN, KMXBADM_NOT_GIVEN);
            r != 0)
          return r;
        if (int32_t r = tableMustBeEnabled(k, tableName, 95); r != 0) return r;
        std::string db, user;
        if (int32_t r = typeAndAuthority(k, kDisableTable, tableName, &db, &user); r != 0) return r;
        int32_t rc = 0;
        return callProcedure(k, kDisableTable, {{given(tableName), 28}, {db, 19}, {user, 31}}, &rc);
      },
      storeNoMemory(k)));
}

int32_t disableColumn(const MediaKind& k, const char* tableName, const char* columnName) noexcept {
  return static_cast<int32_t>(kmx::guard(
      [&]() -> long {
        if (int32_t r = validate(k, KMXBADM_NOT_GIVEN, tableName, columnName, KMXBADM_NOT_GIVEN); r != 0)
          return r;
        int16_t status = 0;
        if (int32_t r = isColumnEnabled(k, tableName, columnName, &status); r != 0) return r;
        if (status != 1) {
          std::string schema, table;
          schemaAndTable(tableName, &schema, &table);
          return notEnabled(
              k, message(96, {upperCut(columnName, 18).c_str(), schema.c_str(), table.c_str(), k.extender}));
        }
        std::string db, user;
        if (int32_t r = typeAndAuthority(k, kDisableColumn, tableName, &db, &user); r != 0) return r;
        int32_t rc = 0;
        return callProcedure(k, kDisableColumn,
                             {{given(tableName), 28}, {given(columnName), 19}, {db, 19}, {user, 31}}, &rc);
      },
      storeNoMemory(k)));
}

}  // namespace kmx::badm
