// enablement.cpp: is a database, table or column enabled for an extender, which extenders and
// columns are enabled, may the connected user do this, and the grant of a table's metadata.
// The counting queries read the extender's catalogue; a catalogue table that does not exist
// (SQLCODE -204) means "not enabled".
#include <cstdlib>
#include <cstring>

#include "badm_int.h"
#include "kmxapi.h"

namespace kmx::badm {
namespace {

// Room of the extender list that _bestGetExtenderInfo fills: the last count taken.
int32_t gExtenderRoom = 0;

// The query's condition on the table's qualifier: the connected user (USER; CURRENT SQLID on a
// host server) for a name without schema, else the schema as a literal.
std::string qualifierTerm(const std::string& schema, int32_t type) {
  // The returned text is spliced into the query as it is. Only a given schema becomes a quoted
  // literal, so O'NEIL gives 'O''NEIL'.
  if (schema.empty()) return type == 0 ? "CURRENT SQLID" : "USER";
  return "'" + quoted(schema) + "'";
}

// A failed connect gives -1, which qualifierTerm treats as a non-host server (USER).
int32_t typeNow() {
  sqlca ca;
  return serverType(ca);
}

// A count query's result: 0 with status and count, or the failure.
int16_t count(const std::string& sql, int16_t* status, int16_t* cnt, const Out& out) {
  // Goes through the exported _bestIsEnabled, so a missing catalogue table counts as zero and
  // leaves status and cnt at 0.
  return _bestIsEnabled(sql.c_str(), status, cnt, out.sqlcode, out.msg);
}

// The two-column extender list of a count query and a list query.
int16_t extenderList(const std::string& countSql, const std::string& listSql, int32_t* number,
                     EXTENDERINFO** list, const Out& out) {
  // Outputs are zeroed first, so every early return leaves no list.
  if (number) *number = 0;
  if (list) *list = nullptr;
  int16_t status = 0, n = 0;
  if (int16_t r = count(countSql, &status, &n, out); r != 0) return r;
  // Zero rows is success with nothing allocated.
  if (n <= 0) return 0;
  // calloc zeroes every entry, so entries that no row fills stay empty strings. The caller
  // releases the list with free.
  auto* l = static_cast<EXTENDERINFO*>(std::calloc(static_cast<size_t>(n), sizeof(EXTENDERINFO)));
  if (!l) {
    out.set(KMXBADM_NO_MEMORY, message(9));
    return KMXBADM_NO_MEMORY;
  }
  // The room reaches _bestGetExtenderInfo through this shared global, which stops filling after n
  // rows; rows added between the count and the list query are not copied.
  gExtenderRoom = n;
  if (int16_t r = _bestGetExtenderInfo(listSql.c_str(), l, out.sqlcode, out.msg); r != 0) {
    std::free(l);
    return r;
  }
  // number is the counted n, not the number of rows actually fetched.
  if (number) *number = n;
  if (list)
    *list = l;
  else
    std::free(l);
  return 0;
}

}  // namespace
}  // namespace kmx::badm

using namespace kmx::badm;

// Runs any one-column count query under a savepoint and sets status 1 and cnt to the count when it
// is positive. A failed open with -204 or 100 means "not enabled" and returns 0; other open
// failures return their SQLCODE, and fetch failures return -1.
extern "C" KMX_API int16_t _bestIsEnabled(const char* sqlstmt, int16_t* status, int16_t* cnt,
                                          int32_t* sqlcode, char* errorMsgText) noexcept {
  const Out out{sqlcode, errorMsgText};
  if (status) *status = 0;
  if (cnt) *cnt = 0;
  return static_cast<int16_t>(kmx::guard(
      [&]() -> long {
        if (!sqlstmt) return -1;
        const CheckScope scope;
        HostVars hv;
        // An output-only integer, NULL on entry; its indicator tells a NULL count from a real one.
        hv.integer(0, false);
        sqlda* da = hv.da();
        sqlca ca;
        int cursor = -1;
        bool opened = false;
        if (withBind(
                kEnbPackage,
                [&](sqlca& c) { opened = sqlOpen(kEnbPackage.name, sqlstmt, nullptr, &cursor, &c) == 0; }, ca,
                out) != 0)
          return -1;
        if (!opened) {
          if (ca.sqlcode == -204 || ca.sqlcode == 100) return 0;
          out.set(ca);
          return ca.sqlcode;
        }
        const int32_t fetched = rqlaFetch(cursor, da, &ca);
        sqlca closeCa;
        rqlaClose(cursor, &closeCa);
        if (fetched != 0 && fetched != 100) {
          out.set(ca);
          return -1;
        }
        // A NULL count or no row counts as 0. For example, a count of 3 gives status 1 and cnt 3.
        const int32_t n = fetched == 0 && hv.ind(0) >= 0 ? hv.integerAt(0) : 0;
        if (n > 0) {
          if (status) *status = 1;
          if (cnt) *cnt = static_cast<int16_t>(n);
        }
        return 0;
      },
      noMemory(out)));
}

// The extender name is cut to 8 characters and upper-cased before quoting, so "dbx" and "DBX" give
// the same query. Status comes from _bestIsEnabled and the count is discarded.
extern "C" KMX_API int16_t _bestIsDatabaseEnabled(const char* extendername, int16_t* status, int32_t* sqlcode,
                                                  char* errorMsgText) noexcept {
  return static_cast<int16_t>(kmx::guard(
      [&]() -> long {
        const std::string sql =
            format("SELECT COUNT(*) FROM TAVOSYS.EXTENDERINFO WHERE EXTENDERNAME = '%s' FOR FETCH ONLY",
                   {quoted(upperCut(extendername, 8))});
        int16_t n = 0;
        return _bestIsEnabled(sql.c_str(), status, &n, sqlcode, errorMsgText);
      },
      [](const std::exception*) -> long { return KMXBADM_NO_MEMORY; }));
}

// Validates the table name, then counts METATABLENAMES rows for the table and extender. When none
// match, it describes SELECT 1 FROM the table to tell an unknown table (message 94, return -1)
// from an existing one that is merely not enabled (status 0, return 0).
extern "C" KMX_API int16_t _bestIsTableEnabled(const char* tablename, const char* extendername,
                                               int16_t* status, int32_t* sqlcode,
                                               char* errorMsgText) noexcept {
  const Out out{sqlcode, errorMsgText};
  if (status) *status = 0;
  return static_cast<int16_t>(kmx::guard(
      [&]() -> long {
        if (int32_t r = _bestValidateTabColTabspace(KMXBADM_NOT_GIVEN, tablename, KMXBADM_NOT_GIVEN,
                                                    KMXBADM_NOT_GIVEN, sqlcode, errorMsgText);
            r != 0)
          return r;
        const std::string ext = upperCut(extendername, 8);
        std::string schema, name;
        splitTable(tablename, &schema, &name);
        const std::string sql = format(
            "SELECT COUNT(*) FROM TAVOSYS.METATABLENAMES WHERE TQUALIFIER=%s AND TNAME='%s' AND "
            "EXTENDERNAME='%s' FOR FETCH ONLY",
            {qualifierTerm(schema, typeNow()), quoted(name), quoted(ext)});
        int16_t n = 0;
        if (int16_t r = _bestIsEnabled(sql.c_str(), status, &n, sqlcode, errorMsgText); r != 0) return r;
        // With a null status the existence check runs even when the table is enabled.
        if (status && *status == 1) return 0;
        // Not enabled: does the table exist at all?
        const CheckScope scope;
        sqlca ca;
        HostVars hv;
        hv.integer(0, false);
        // The table name goes into the statement as the caller wrote it, not quoted.
        sqlDescribe(kEnbPackage.name, format("SELECT 1 FROM %s FOR FETCH ONLY", {tablename}).c_str(), hv.da(),
                    &ca);
        if (ca.sqlcode == -204) {
          out.set(-1, message(94, {tablename}));
          return -1;
        }
        if (ca.sqlcode < 0) {
          out.set(ca);
          return -1;
        }
        return 0;
      },
      noMemory(out)));
}

// Counts rows for the column in the extender's own <extender>COLUMNS catalogue. If there are none,
// it reads the column's type, and a column typed TAVOSYS.<extender> that is missing from that
// catalogue gives status -1. For example, extender DBX and a column of type TAVOSYS.DBX not listed
// in TAVOSYS.DBXCOLUMNS yields -1.
extern "C" KMX_API int16_t _bestIsColumnEnabled(const char* tablename, const char* columnname,
                                                const char* extendername, int16_t* status, int32_t* sqlcode,
                                                char* errorMsgText) noexcept {
  const Out out{sqlcode, errorMsgText};
  if (status) *status = 0;
  return static_cast<int16_t>(kmx::guard(
      [&]() -> long {
        if (int32_t r = _bestValidateTabColTabspace(KMXBADM_NOT_GIVEN, tablename, columnname,
                                                    KMXBADM_NOT_GIVEN, sqlcode, errorMsgText);
            r != 0)
          return r;
        // The extender is cut to 18 characters and the column to 50, both upper-cased. The
        // extender is spliced into the catalogue table's name without quoting.
        const std::string ext = upperCut(extendername, 18);
        const std::string col = upperCut(columnname, 50);
        std::string schema, name;
        splitTable(tablename, &schema, &name);
        const std::string sql = format(
            "SELECT COUNT(*) FROM TAVOSYS.%sCOLUMNS WHERE TQUALIFIER=%s AND TNAME='%s' AND USERCOLUMN='%s' "
            "FOR "
            "FETCH ONLY",
            {ext, qualifierTerm(schema, typeNow()), quoted(name), quoted(col)});
        int16_t n = 0;
        if (int16_t r = _bestIsEnabled(sql.c_str(), status, &n, sqlcode, errorMsgText); r != 0) return r;
        if (status && *status == 1) return 0;
        char typeSchema[9] = {}, typeName[19] = {};
        if (int16_t r = _bestGetColumnDesc(schema.c_str(), name.c_str(), columnname, typeSchema, typeName,
                                           sqlcode, errorMsgText);
            r != 0)
          return r;
        // _bestGetColumnDesc pads the type schema with blanks to 8 characters, hence the trailing
        // blank in "TAVOSYS ".
        if (std::strcmp(typeSchema, "TAVOSYS ") == 0 && ext == typeName && status) *status = -1;
        return 0;
      },
      noMemory(out)));
}

// Describes SELECT <column> FROM [schema.]table under a savepoint and takes the first column's
// type name from the doubled SQLDA. The name is split at its first dot into a schema padded to 8
// characters and a type name. Without such a name it reports SYSKTX and "?"; a failed describe
// stores the SQLCA and returns -1.
extern "C" KMX_API int16_t _bestGetColumnDesc(const char* tabschema, const char* tabname, const char* column,
                                              char* typeschema, char* typename_, int32_t* sqlcode,
                                              char* errorMsgText) noexcept {
  const Out out{sqlcode, errorMsgText};
  if (typeschema) typeschema[0] = '\0';
  if (typename_) typename_[0] = '\0';
  return static_cast<int16_t>(kmx::guard(
      [&]() -> long {
        const std::string col = column ? column : "";
        const std::string sql = tabschema && *tabschema
                                    ? format("SELECT %s FROM %s.%s", {col, tabschema, tabname ? tabname : ""})
                                    : format("SELECT %s FROM %s", {col, tabname ? tabname : ""});
        std::vector<unsigned char> area(sqldaSize(2, 1));
        auto* da = reinterpret_cast<sqlda*>(area.data());
        sqldaInit(da, 2, 1);
        sqlca ca;
        {
          const CheckScope scope;
          sqlDescribe(kEnbPackage.name, sql.c_str(), da, &ca);
        }
        if (ca.sqlcode < 0) {
          out.set(ca);
          return -1;
        }
        // The type name is read only when the describe returned a doubled SQLDA with at least one
        // column. Its length is clamped to the range 0 to 30.
        if (sqldaIsDoubled(da) && da->sqld >= 1) {
          const sqlname& n = sqldaTwin(da, 0)->sqldatatype_name;
          const std::string full(n.data,
                                 static_cast<size_t>(std::max<int16_t>(0, std::min<int16_t>(n.length, 30))));
          const size_t dot = full.find('.');
          if (!full.empty() && dot != std::string::npos) {
            std::string s = full.substr(0, dot);
            // Pads the schema with blanks to 8 characters: "ABC" becomes "ABC     ". copyTo then
            // keeps at most 8 characters of a longer schema.
            s.resize(std::max<size_t>(s.size(), 8), ' ');
            copyTo(typeschema, 9, s);
            // typename_ needs 19 bytes; longer names are cut to 18 characters.
            copyTo(typename_, 19, full.substr(dot + 1));
            return 0;
          }
        }
        copyTo(typeschema, 9, "SYSKTX  ");
        copyTo(typename_, 19, "?");
        return 0;
      },
      noMemory(out)));
}

// Lists every extender in EXTENDERINFO with its tablespace; the calloc'd list is handed to the
// caller.
extern "C" KMX_API int16_t _bestDatabaseEnabled(int32_t* numberOfExtenders, EXTENDERINFO** ppExtenderList,
                                                int32_t* sqlcode, char* errorMsgText) noexcept {
  const Out out{sqlcode, errorMsgText};
  return static_cast<int16_t>(kmx::guard(
      [&]() -> long {
        return extenderList("SELECT COUNT(*) FROM TAVOSYS.EXTENDERINFO FOR FETCH ONLY",
                            "SELECT extendername, tablespace FROM TAVOSYS.EXTENDERINFO FOR FETCH ONLY",
                            numberOfExtenders, ppExtenderList, out);
      },
      noMemory(out)));
}

// The WHERE clause is built once and shared, so the count and the list select the same rows of
// METATABLENAMES.
extern "C" KMX_API int16_t _bestTableEnabled(const char* tablename, int32_t* numberOfExtenders,
                                             EXTENDERINFO** ppExtenderList, int32_t* sqlcode,
                                             char* errorMsgText) noexcept {
  const Out out{sqlcode, errorMsgText};
  return static_cast<int16_t>(kmx::guard(
      [&]() -> long {
        std::string schema, name;
        splitTable(tablename, &schema, &name);
        const std::string where =
            format("WHERE TQUALIFIER=%s AND TNAME='%s'", {qualifierTerm(schema, typeNow()), quoted(name)});
        return extenderList(
            format("SELECT COUNT(*) FROM TAVOSYS.METATABLENAMES %s", {where}) + " FOR FETCH ONLY",
            format("SELECT extendername, tablespace FROM TAVOSYS.METATABLENAMES %s FOR FETCH ONLY", {where}),
            numberOfExtenders, ppExtenderList, out);
      },
      noMemory(out)));
}

// Fills one entry per row and stops after gExtenderRoom rows, so the room must be set
// (extenderList does this) and the array must be at least that long. A room of 0 or less still
// stores the first row before stopping. Only negative codes fail; a positive fetch warning ends
// the loop and returns 0.
extern "C" KMX_API int16_t _bestGetExtenderInfo(const char* sqlstmt, EXTENDERINFO* pExtenderList,
                                                int32_t* sqlcode, char* errorMsgText) noexcept {
  const Out out{sqlcode, errorMsgText};
  return static_cast<int16_t>(kmx::guard(
      [&]() -> long {
        if (!sqlstmt || !pExtenderList) return -1;
        HostVars hv;
        const int iExt = hv.outText(9);
        const int iSpace = hv.outText(129);
        sqlda* da = hv.da();
        sqlca ca;
        int32_t i = 0;
        const int32_t code = forEachRow(kEnbPackage, sqlstmt, da, ca, [&] {
          copyTo(pExtenderList[i].extender, 9, hv.textAt(iExt));
          copyTo(pExtenderList[i].tablespace, 129, hv.textAt(iSpace));
          return ++i < gExtenderRoom;
        });
        if (code < 0) {
          out.set(ca);
          return -1;
        }
        return 0;
      },
      noMemory(out)));
}

// Returns the column names as one calloc'd block: n pointers followed by n 19-byte slots, each
// pointer aimed at its slot, so one free releases everything. The count query sizes the block, and
// cnt reports the rows actually fetched. For example, n=3 with 8-byte pointers gives 3*(8+19)=81
// bytes, with the slots starting at offset 24.
extern "C" KMX_API int16_t _GetExtenderColumnList(const char* tabschema, const char* tabname,
                                                  const char* extender, int32_t* cnt, char*** columnList,
                                                  int32_t* sqlcode, char* errorMsgText) noexcept {
  const Out out{sqlcode, errorMsgText};
  if (cnt) *cnt = 0;
  if (columnList) *columnList = nullptr;
  return static_cast<int16_t>(kmx::guard(
      [&]() -> long {
        // Trailing blanks are stripped, so a blank-padded schema is accepted; an empty schema
        // means the connected user.
        std::string schema = tabschema ? tabschema : "";
        while (!schema.empty() && schema.back() == ' ') schema.pop_back();
        const std::string ext = extender ? extender : "";
        const std::string q = qualifierTerm(schema, typeNow());
        const std::string name = quoted(tabname ? tabname : "");
        int16_t status = 0, n = 0;
        const std::string countSql =
            format("SELECT COUNT(*) FROM TAVOSYS.%sCOLUMNS WHERE TQUALIFIER=%s AND TNAME='%s' FOR FETCH ONLY",
                   {ext, q, name});
        if (int16_t r = count(countSql, &status, &n, out); r != 0) return r;
        if (n <= 0) return 0;
        constexpr size_t kSlot = 19;
        const size_t count = static_cast<size_t>(n);
        char* block = static_cast<char*>(std::calloc(1, count * (sizeof(char*) + kSlot)));
        if (!block) {
          out.set(KMXBADM_NO_MEMORY, message(9));
          return KMXBADM_NO_MEMORY;
        }
        char** list = reinterpret_cast<char**>(block);
        char* slots = block + count * sizeof(char*);
        for (size_t i = 0; i < count; ++i) list[i] = slots + i * kSlot;
        HostVars hv;
        const int iCol = hv.outText(kSlot);
        sqlda* da = hv.da();
        sqlca ca;
        size_t got = 0;
        const std::string listSql = format(
            "SELECT USERCOLUMN FROM TAVOSYS.%sCOLUMNS WHERE TQUALIFIER=%s AND TNAME='%s' FOR FETCH ONLY",
            {ext, q, name});
        int32_t code = 0;
        if (withBind(
                kBadmPackage,
                [&](sqlca& c) {
                  // Reset because withBind may run this lambda a second time after binding.
                  got = 0;
                  code = forEachRow(kBadmPackage, listSql, da, c, [&] {
                    copyTo(list[got], kSlot, hv.textAt(iCol));
                    return ++got < count;
                  });
                },
                ca, out) != 0 ||
            code < 0) {
          if (code < 0) out.set(ca);
          std::free(block);
          return -1;
        }
        if (cnt) *cnt = static_cast<int32_t>(got);
        if (columnList)
          *columnList = list;
        else
          std::free(block);
        return 0;
      },
      noMemory(out)));
}

// check is a bit mask of authorities, any one of which is enough: 1 DBADM, 2 SYSADM, 4 SYSCTRL, 8
// SYSMAINT, held directly or through a group. For example, check 7 passes for SYSADM, SYSCTRL or
// DBADM but not for SYSMAINT alone. Host servers (type 0) pass without a check, and a failing
// connectInfo returns -1.
extern "C" KMX_API int16_t _bestCheckDBAAuth(int32_t check, int32_t* sqlcode, char* errorMsgText) noexcept {
  const Out out{sqlcode, errorMsgText};
  out.clear();
  return static_cast<int16_t>(kmx::guard(
      [&]() -> long {
        sqlca ca;
        if (serverType(ca) == 0) return 0;
        if (connectInfo(nullptr, nullptr, out) != 0) return -1;
        sql_authorizations a{};
        if (sqlgadau(&a, &ca) != 0) {
          out.set(ca);
          return -1;
        }
        // Bits in the order they are tested: SYSADM, SYSCTRL, DBADM, SYSMAINT.
        const struct {
          int32_t bit;
          bool held;
        } kOrder[] = {{2, a.sysadm || a.sysadm_grp},
                      {4, a.sysctrl || a.sysctrl_grp},
                      {1, a.dbadm || a.dbadm_grp},
                      {8, a.sysmaint || a.sysmaint_grp}};
        for (const auto& o : kOrder)
          if ((check & o.bit) && o.held) return 0;
        out.set(KMXBADM_NOT_AUTHORIZED, message(33));
        return KMXBADM_NOT_AUTHORIZED;
      },
      noMemory(out)));
}

// Server types other than 1 and 2 pass with 0. Otherwise it calls KMXBRPC.DLL!CHECKTABAUTH with
// database, user, schema, table and privilege, cut to 8 characters (the table to 18), and reads
// back a return code and a message. sqlcode receives that code; a negative code fails with the
// procedure's message as text.
extern "C" KMX_API int16_t _bestCheckTABAuth(const char* dbname, const char* user, const char* tabschema,
                                             const char* tabname, const char* priv, int32_t* sqlcode,
                                             char* errorMsgText) noexcept {
  const Out out{sqlcode, errorMsgText};
  return static_cast<int16_t>(kmx::guard(
      [&]() -> long {
        sqlca ca;
        const int32_t type = serverType(ca);
        if (type != 1 && type != 2) return 0;
        auto cut = [](const char* s, size_t n) { return s ? std::string(s, strnlen(s, n)) : std::string(); };
        HostVars hv;
        hv.inText(9, cut(dbname, 8));
        hv.inText(9, cut(user, 8));
        hv.inText(9, cut(tabschema, 8));
        hv.inText(19, cut(tabname, 18));
        hv.inText(9, cut(priv, 8));
        const int iRc = hv.integer(0, false);
        const int iMsg = hv.outText(501);
        char name[50];
        copyTo(name, sizeof name, "KMXBRPC.DLL!CHECKTABAUTH");
        sqlda* da = hv.da();
        const CheckScope scope;  // the procedure counts the rows of the table in this session
        if (withBind(
                kBadmPackage, [&](sqlca& c) { sqlCall(kBadmPackage.name, name, da, &c); }, ca, out) != 0)
          return -1;
        if (ca.sqlcode != 0) {
          out.set(ca);
          return -1;
        }
        // A NULL return code counts as success.
        const int32_t rc = hv.ind(iRc) >= 0 ? hv.integerAt(iRc) : 0;
        if (sqlcode) *sqlcode = rc;
        if (rc < 0) {
          out.text(hv.ind(iMsg) >= 0 ? hv.textAt(iMsg) : std::string());
          // Only KMXBADM_NOT_AUTHORIZED is passed on as it is; every other negative code becomes
          // -1.
          return rc == KMXBADM_NOT_AUTHORIZED ? KMXBADM_NOT_AUTHORIZED : -1;
        }
        return 0;
      },
      noMemory(out)));
}

// opCode 1 checks database authority only (mask 7). Codes 2 and 3 check database authority first
// and, failing that, the table privilege "CA" through _bestCheckTABAuth. Any other opCode returns
// KMXBADM_INVALID_NAME. Host servers return 0 before any check, without filling dbName or
// userName.
extern "C" KMX_API int16_t _bestCheckAuth(int32_t opCode, const char* tableName, char* dbName, char* userName,
                                          int32_t* sqlcode, char* errorMsgText) noexcept {
  const Out out{sqlcode, errorMsgText};
  out.clear();
  return static_cast<int16_t>(kmx::guard(
      [&]() -> long {
        std::string db, user, wholeUser;
        if (connectInfo(&db, &user, out, &wholeUser) != 0) return -1;
        sqlca ca;
        const int32_t type = serverType(ca);
        if (ca.sqlcode != 0) {
          out.set(ca);
          return -1;
        }
        if (type == 0) return 0;
        auto give = [&] {
          copyTo(dbName, 19, db);
          copyTo(userName, 9, user);
        };
        if (opCode == 1) {
          give();
          return _bestCheckDBAAuth(7, sqlcode, errorMsgText);
        }
        if (opCode != 2 && opCode != 3) return KMXBADM_INVALID_NAME;
        std::string schema, name;
        splitTable(tableName, &schema, &name);
        if (name.empty()) return KMXBADM_INVALID_NAME;
        if (schema.empty()) {
          // An unqualified table names the user's schema, and a user longer than 8 characters
          // would be cut to name another user's schema, so the name is refused.
          if (wholeUser.size() > 8) {
            out.set(KMXBADM_LONG_NAME, message(495));
            return KMXBADM_LONG_NAME;
          }
          schema = user;
        }
        give();
        if (_bestCheckDBAAuth(7, sqlcode, errorMsgText) == 0) return 0;
        // Clears the database check's failure output before the table check stores its own.
        out.clear();
        return _bestCheckTABAuth(db.c_str(), user.c_str(), schema.c_str(), name.c_str(), "CA", sqlcode,
                                 errorMsgText);
      },
      noMemory(out)));
}

// Reads the base and attribute metadata tables recorded for the table (for one extender, or all
// with ALL), then grants priv on each base table and SELECT on each attribute table to the
// grantee, cut to 8 characters. All rows are collected before any grant runs, and the first
// failing grant ends the call. With no rows it returns KMXBADM_NOT_ENABLED and message 7.
extern "C" KMX_API int16_t _bestGrantForExtender(const char* extName, const char* tablename,
                                                 const char* grantee, const char* priv, int32_t* sqlcode,
                                                 char* errorMsgText) noexcept {
  const Out out{sqlcode, errorMsgText};
  return static_cast<int16_t>(kmx::guard(
      [&]() -> long {
        const std::string ext = upperCut(extName, 8);
        std::string schema, name;
        splitTable(tablename, &schema, &name);
        const std::string who = grantee ? std::string(grantee, strnlen(grantee, 8)) : std::string();
        std::string sql = "SELECT BASEMETATABLENAME, ATTRMETATABLENAME FROM TAVOSYS.METATABLENAMES";
        sql += schema.empty()
                   ? format(" WHERE TQUALIFIER=CURRENT SQLID AND TNAME='%s'", {quoted(name)})
                   : format(" WHERE TQUALIFIER='%s' AND TNAME='%s'", {quoted(schema), quoted(name)});
        if (ext != "ALL") sql += format(" AND EXTENDERNAME='%s'", {quoted(ext)});
        sql += " FOR FETCH ONLY";
        HostVars hv;
        const int iBase = hv.outText(129);
        const int iAttr = hv.outText(129);
        sqlda* da = hv.da();
        std::vector<std::pair<std::string, std::string>> tables;
        sqlca ca;
        int32_t code = 0;
        if (withBind(
                kEnbPackage,
                [&](sqlca& c) {
                  // Cleared because withBind may run the query twice.
                  tables.clear();
                  code = forEachRow(kEnbPackage, sql, da, c, [&] {
                    tables.emplace_back(hv.textAt(iBase), hv.textAt(iAttr));
                    return true;
                  });
                },
                ca, out) != 0)
          return -1;
        if (code < 0) {
          out.set(ca);
          return -1;
        }
        if (tables.empty()) {
          std::string user;
          // For the message only: an unqualified name is reported with the connected user as its
          // schema.
          if (schema.empty() && connectInfo(nullptr, &user, out) == 0) schema = user;
          out.set(KMXBADM_NOT_ENABLED, message(7, {schema.c_str(), name.c_str(), ext.c_str()}));
          return KMXBADM_NOT_ENABLED;
        }
        // Object names come from the extender's catalogue; the privilege and grantee are the
        // caller's, on the caller's own connection and rights.
        for (const auto& [base, attr] : tables) {
          if (sqlExecImmediate(nullptr, format("GRANT %s ON %s TO %s", {priv ? priv : "", base, who}).c_str(),
                               &ca) < 0 ||
              sqlExecImmediate(nullptr, format("GRANT SELECT ON %s TO %s", {attr, who}).c_str(), &ca) < 0) {
            out.set(ca);
            return -1;
          }
        }
        return 0;
      },
      noMemory(out)));
}
