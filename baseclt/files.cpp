// files.cpp: the server files that enabled tables reference, those the server cannot access,
// the rows that reference a given file, and the removal of metadata rows that no user row
// references any more. The tables and columns come from the extender's catalogue
// (TAVOSYS.METATABLENAMES and the per-extender column table), so every name that goes into a
// statement here is the catalogue's; a file name given by the caller is a parameter.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "badm_int.h"
#include "kmxapi.h"
#include "kmxbrpc.h"

namespace kmx::badm {
namespace {

// PutToFileRefList grows the array whenever the count is a multiple of this step: at count 0 it
// reallocates from null to 100 slots, and at count 100 it grows to 200. A list must therefore only
// ever be built through that function, since its capacity is implied by the count alone.
constexpr int kListStep = 100;  // FILEREF lists start with room for 100 and grow by 100

// Both the per-column queries and the metadata DELETEs use this test. A refused statement is
// counted or given its own message instead of ending as a general failure.
bool isRefusal(int32_t sqlcode) { return sqlcode == -551 || sqlcode == -552; }

// Only trailing blanks are removed, so "ABC     " becomes "ABC". This keeps a padded catalogue
// schema from leaving blanks inside schema.table in the generated statements.
std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The enabled columns of one table.
int16_t columnsOf(const TABLE& t, const std::string& extender, std::vector<std::string>* cols,
                  const Out& out) {
  int32_t n = 0;
  char** list = nullptr;
  const std::string schema = trimmed(t.tabschema);
  // On failure cols is left as it was and the callee's code is passed up unchanged.
  if (int16_t r = _GetExtenderColumnList(schema.c_str(), t.tabname, extender.c_str(), &n, &list, out.sqlcode,
                                         out.msg);
      r != 0)
    return r;
  // Clearing first means a reused vector holds only this table's columns.
  cols->clear();
  for (int32_t i = 0; i < n; ++i) cols->push_back(list[i]);
  // Each name is copied into cols first, and only then is the returned array released.
  std::free(list);
  return 0;
}

// The table list of the criteria as a vector.
int16_t tablesOf(const std::string& criteria, std::vector<TABLE>* tables, const Out& out) {
  int32_t n = 0;
  TABLE* list = nullptr;
  if (int16_t r = _GetTableList(criteria.c_str(), &n, &list, out.sqlcode, out.msg); r != 0) return r;
  // With n = 0 the range is empty, so tables ends up empty whatever list holds.
  tables->assign(list, list + n);
  std::free(list);
  return 0;
}

// The final rule of the list, is-referenced and reorganisation operations: every query refused
// gives -10006, some 10005; single: the one-table message names the table.
int16_t refusalRule(int refused, size_t tables, const char* privilege, bool single, const std::string& table,
                    const Out& out) {
  // With no refusals, out is left untouched and the caller's earlier result stands.
  if (refused == 0) return 0;
  // Refusals are compared with the number of tables. For example, 3 refused against 3 tables takes
  // the not-authorized branch, while 1 refused against 4 tables falls through to the
  // partial-refusal result.
  if (static_cast<size_t>(refused) >= tables && tables > 0) {
    out.set(KMXBADM_NOT_AUTHORIZED,
            single ? message(50, {privilege, table.c_str()}) : message(199, {privilege}));
    return KMXBADM_NOT_AUTHORIZED;
  }
  out.set(KMXBADM_SOME_REFUSED, message(200, {privilege}));
  return KMXBADM_SOME_REFUSED;
}

// The connected user, upper-cased and blank-padded to 8, for the per-user criteria.
int16_t paddedUser(const char* user, std::string* padded, const Out& out) {
  std::string u = upperCut(user, 8);
  // An empty or null user falls back to the connected user from connectInfo.
  if (u.empty() && connectInfo(nullptr, &u, out) != 0) return -1;
  u = upperCut(u.c_str(), 8);
  // Blank padding to 8 makes the value match a blank-padded TQUALIFIER, so "abc" becomes "ABC
  // ". upperCut has already limited the length, so resize only ever pads.
  u.resize(8, ' ');
  *padded = u;
  return 0;
}

// A FILEREF list being built, handed to the caller's outputs at the end whatever happened.
struct FileRefList {
  int32_t count = 0;
  FILEREF* list = nullptr;
  // The count is reported even when the caller gave no list pointer, in which case the array
  // itself is freed.
  void give(int32_t* countOut, FILEREF** listOut) {
    if (countOut) *countOut = count;
    if (listOut)
      *listOut = list;
    else
      std::free(list);
  }
};

// For each enabled column of each table runs the query sqlOf makes (its '?' values from in,
// its row into rowDa) and hands each row to row, which answers false when it could not keep
// it. A refused query (-551, -552) is counted in *refused; another failure ends with -1, a row
// that could not be kept with -10001.
int16_t queryColumns(
    const std::vector<TABLE>& tables, const std::string& extender, bool bindOnAnyFailure,
    const std::function<std::string(const std::string&, const TABLE&, const std::string&)>& sqlOf, sqlda* in,
    sqlda* rowDa, const std::function<bool(const std::string&, const TABLE&)>& row, int* refused,
    const Out& out) {
  // Any failure to read a table's columns ends the whole run. Tables already queried keep the rows
  // that row has stored.
  for (const TABLE& t : tables) {
    std::vector<std::string> cols;
    if (int16_t r = columnsOf(t, extender, &cols, out); r != 0) return r;
    const std::string schema = trimmed(t.tabschema);
    for (const std::string& col : cols) {
      const std::string sql = sqlOf(schema, t, col);
      sqlca ca;
      int32_t code = 0;
      // kept holds the last answer of row. That answer is also what forEachRow receives from the
      // callback.
      bool kept = true;
      // bindOnAnyFailure is passed straight to withBind. Callers differ here: getFiles passes
      // false and isFileReferenced passes true.
      if (withBind(
              kBadmPackage,
              [&](sqlca& c) {
                code = forEachRow(
                    kBadmPackage, sql, rowDa, c, [&] { return kept = row(schema, t); }, in);
              },
              ca, out, bindOnAnyFailure) != 0)
        return -1;
      // This is checked before the SQL code, so a row that could not be stored outranks a refusal
      // or an error on the same column.
      if (!kept) {
        out.set(KMXBADM_NO_MEMORY, message(9));
        return KMXBADM_NO_MEMORY;
      }
      // A refused column is skipped and the next column is still queried, so one refusal does not
      // hide other tables' rows.
      if (isRefusal(code)) {
        ++*refused;
        continue;
      }
      // Zero and positive codes pass; only negative ones other than refusals end the run.
      if (code < 0) {
        out.set(ca);
        return -1;
      }
    }
  }
  return 0;
}

// Mode 'R' lists the referenced files, 'I' the inaccessible ones ("(*)" in front).
int16_t getFiles(char mode, const std::string& extender, const std::string& criteria, bool single,
                 const std::string& table, int32_t* fileCnt, FILEREF** fileList, const Out& out) {
  // The outputs are emptied first, so an early return leaves a zero count and a null list.
  if (fileCnt) *fileCnt = 0;
  if (fileList) *fileList = nullptr;
  std::string db, user;
  if (connectInfo(&db, &user, out) != 0) return -1;
  // A not-authorized answer is tolerated here. Refusals then show up per query and are handled by
  // refusalRule, while any other failure is returned as is.
  if (int16_t r = _bestCheckDBAAuth(3, out.sqlcode, out.msg); r != 0 && r != KMXBADM_NOT_AUTHORIZED) return r;
  // Clearing drops the message the tolerated not-authorized check may have left behind.
  out.clear();
  std::vector<TABLE> tables;
  if (int16_t r = tablesOf(criteria, &tables, out); r != 0) return r;
  FileRefList found;
  HostVars hv;
  // These are two output columns: the handle into a 251-byte buffer and the resolved name into a
  // 255-byte buffer. The row callback reads them back through these indices.
  const int iHandle = hv.outText(251);
  const int iName = hv.outText(255);
  int refused = 0;
  const int16_t r = queryColumns(
      tables, extender, false,
      [](const std::string& schema, const TABLE& t, const std::string& col) {
        // The column is selected twice, as the raw handle and through TAVOSYS.FQFILENAME. Rows
        // whose column casts to null are filtered out by the WHERE clause.
        return format(
            "SELECT %s, TAVOSYS.FQFILENAME(%s) FROM %s.%s WHERE CAST(%s AS VARCHAR(250)) IS NOT NULL FOR "
            "FETCH ONLY",
            {col, col, schema, t.tabname, col});
      },
      nullptr, hv.da(),
      [&](const std::string& schema, const TABLE& t) {
        // A null name is skipped but answered as kept, so it does not count as a storage failure.
        if (hv.ind(iName) < 0) return true;
        const std::string name = hv.textAt(iName);
        // In mode 'I', only names starting with "(*)" are kept. A name shorter than three
        // characters compares unequal and is skipped; mode 'R' keeps every name.
        if (mode == 'I' && name.compare(0, 3, "(*)") != 0) return true;
        return PutToFileRefList(schema.c_str(), t.tabname, hv.textAt(iHandle).c_str(), name.c_str(),
                                &found.count, &found.list) == 0;
      },
      &refused, out);
  // Entries collected before a failure are still handed to the caller together with the failure
  // code.
  found.give(fileCnt, fileList);
  if (r != 0) return r;
  // The refusal rule is reached only when every non-refused column ran without error.
  return refusalRule(refused, tables.size(), "SELECT", single, table, out);
}

int16_t isFileReferenced(const std::string& extender, const std::string& criteria, const char* filename,
                         int32_t* tableCount, FILEREF** tableList, const Out& out) {
  if (tableCount) *tableCount = 0;
  if (tableList) *tableList = nullptr;
  // The buffer is zero-filled, and admGetTempFileName writes at most 255 bytes into it.
  char resolved[255] = {};
  // A null filename is treated as empty. The resolved name falls back to the given one when the
  // lookup yields nothing.
  admGetTempFileName(extender.c_str(), filename ? filename : "", resolved);
  std::vector<TABLE> tables;
  if (int16_t r = tablesOf(criteria, &tables, out); r != 0) return r;
  FileRefList found;
  // The file name is bound as a parameter: any name a file can have is a value here.
  HostVars in;
  // This single input value fills the one '?' in each column's query.
  in.inText(255, resolved);
  HostVars hv;
  const int iHandle = hv.outText(251);
  int refused = 0;
  const int16_t r = queryColumns(
      tables, extender, true,
      [](const std::string& schema, const TABLE& t, const std::string& col) {
        return format("SELECT %s FROM %s.%s WHERE TAVOSYS.FILENAME(%s)=? FOR FETCH ONLY",
                      {col, schema, t.tabname, col});
      },
      in.da(), hv.da(),
      [&](const std::string& schema, const TABLE& t) {
        // Entries carry no file name, only the table and handle. Each matching row adds one entry,
        // so a table can appear more than once.
        return PutToFileRefList(schema.c_str(), t.tabname, hv.textAt(iHandle).c_str(), nullptr, &found.count,
                                &found.list) == 0;
      },
      &refused, out);
  found.give(tableCount, tableList);
  if (r != 0) return r;
  // No table name is passed, so even one-table criteria get the general message when all queries
  // are refused.
  return refusalRule(refused, tables.size(), "SELECT", false, std::string(), out);
}

// Deletes the metadata rows of one table that none of its enabled columns references; rows of
// a column that holds a null leave the others' test alone.
int16_t reorgBaseTable(const TABLE& t, const std::vector<std::string>& cols, const Out& out) {
  const std::string schema = trimmed(t.tabschema);
  std::string where;
  // The conditions are joined with AND, so a metadata row survives if any column references it.
  // For columns A and B this gives "IDENTITY NOT IN (…A…) AND IDENTITY NOT IN (…B…)". cols must be
  // non-empty, otherwise the WHERE clause would be empty; reorgTables skips tables without columns
  // for this reason.
  for (const std::string& col : cols) {
    if (!where.empty()) where += " AND ";
    where += format(
        "IDENTITY NOT IN (SELECT SUBSTR(CAST(%s AS VARCHAR(250)),1,33) FROM %s.%s WHERE %s IS NOT NULL)",
        {col, schema, t.tabname, col});
  }
  // The base table is handled first and then the attribute table, both with the same condition. A
  // failure on the attribute table returns after the base table's DELETE has already run.
  for (const char* meta : {t.basetable, t.attrtable}) {
    sqlca ca;
    const std::string sql = format("DELETE FROM %s WHERE ", {meta}) + where;
    if (sqlExecImmediate(kBadmPackage.name, sql.c_str(), &ca) < 0) {
      // A refusal is reported with a message naming both metadata tables and the user table. Any
      // other failure copies the full sqlca.
      if (isRefusal(ca.sqlcode))
        out.set(ca.sqlcode, message(365, {t.basetable, t.attrtable, schema.c_str(), t.tabname}));
      else
        out.set(ca);
      return -1;
    }
  }
  return 0;
}

int16_t reorgTables(const std::string& extender, const std::string& criteria, bool anyServer, bool single,
                    const std::string& table, const Out& out) {
  std::string db, user;
  if (connectInfo(&db, &user, out) != 0) return -1;
  sqlca ca;
  // When serverType yields 0, nothing is done unless anyServer is set. Only the database-wide
  // entry point sets it.
  if (serverType(ca) == 0 && !anyServer) return 0;
  const int16_t auth = _bestCheckDBAAuth(3, out.sqlcode, out.msg);
  if (auth != 0 && auth != KMXBADM_NOT_AUTHORIZED) return auth;
  // Callers who fail the DBA check are checked per table with "C" before any delete. Callers who
  // pass it skip these checks.
  const bool checkPriv = auth != 0;
  out.clear();
  std::vector<TABLE> tables;
  if (int16_t r = tablesOf(criteria, &tables, out); r != 0) return r;
  int refused = 0;
  for (const TABLE& t : tables) {
    std::vector<std::string> cols;
    if (int16_t r = columnsOf(t, extender, &cols, out); r != 0) return r;
    // A table without enabled columns is skipped but still counts in tables.size(). So with two
    // tables, one without columns and one refused, refused = 1 < 2, which gives the
    // partial-refusal result.
    if (cols.empty()) continue;
    if (checkPriv) {
      const int16_t r = _bestCheckTABAuth(db.c_str(), user.c_str(), trimmed(t.tabschema).c_str(), t.tabname,
                                          "C", out.sqlcode, out.msg);
      if (r == KMXBADM_NOT_AUTHORIZED) {
        ++refused;
        continue;
      }
      if (r != 0) return r;
    }
    // The first failure stops the loop, and tables reorganised before it stay reorganised.
    if (int16_t r = reorgBaseTable(t, cols, out); r != 0) return r;
  }
  const int16_t r = refusalRule(refused, tables.size(), "CONTROL", single, table, out);
  // On full success, messages left by the authorization checks are dropped.
  if (r == 0) out.clear();
  return r;
}

// The one-table criteria: schema (or the connected user) and table of userTable.
int16_t tableCriteria(const char* extender, const char* userTable, std::string* criteria, std::string* shown,
                      const Out& out) {
  if (int32_t r = _bestValidateTabColTabspace(KMXBADM_NOT_GIVEN, userTable, KMXBADM_NOT_GIVEN,
                                              KMXBADM_NOT_GIVEN, out.sqlcode, out.msg);
      r != 0)
    return static_cast<int16_t>(r);
  std::string schema, name;
  splitTable(userTable, &schema, &name);
  // Without a schema in userTable, the connected user is used as the schema.
  if (schema.empty() && connectInfo(nullptr, &schema, out) != 0) return -1;
  *criteria = format("TQUALIFIER='%s' AND TNAME = '%s' AND EXTENDERNAME='%s'",
                     {quoted(upperCut(schema.c_str(), 8)), quoted(name), quoted(upperCut(extender, 8))});
  *shown = userTable;
  return 0;
}

int16_t userCriteria(const char* extender, const char* user, std::string* criteria, const Out& out) {
  // A null user is validated as an empty string; paddedUser then replaces it with the connected
  // user.
  if (int32_t r = _bestValidateTabColTabspace(user ? user : "", KMXBADM_NOT_GIVEN, KMXBADM_NOT_GIVEN,
                                              KMXBADM_NOT_GIVEN, out.sqlcode, out.msg);
      r != 0)
    return static_cast<int16_t>(r);
  std::string padded;
  if (paddedUser(user, &padded, out) != 0) return -1;
  *criteria =
      format("TQUALIFIER='%s' AND EXTENDERNAME='%s'", {quoted(padded), quoted(upperCut(extender, 8))});
  return 0;
}

// The database-wide criteria; mask 3 is required (its failure returned).
int16_t dbCriteria(const char* extender, const char* qualifier, std::string* criteria, const Out& out) {
  // A qualifier is validated only when one is given.
  if (qualifier && *qualifier)
    if (int32_t r = _bestValidateTabColTabspace(qualifier, KMXBADM_NOT_GIVEN, KMXBADM_NOT_GIVEN,
                                                KMXBADM_NOT_GIVEN, out.sqlcode, out.msg);
        r != 0)
      return static_cast<int16_t>(r);
  if (int16_t r = _bestCheckDBAAuth(3, out.sqlcode, out.msg); r != 0) return r;
  const std::string ext = quoted(upperCut(extender, 8));
  // A non-empty qualifier is cut and blank-padded to 8. Without one, the criteria select every
  // table of the extender.
  if (qualifier && *qualifier) {
    std::string q = upperCut(qualifier, 8);
    q.resize(8, ' ');
    *criteria = format("EXTENDERNAME='%s' AND TQUALIFIER='%s'", {ext, quoted(q)});
  } else {
    *criteria = format("EXTENDERNAME='%s'", {ext});
  }
  return 0;
}

}  // namespace
}  // namespace kmx::badm

using namespace kmx::badm;

extern "C" KMX_API int16_t _GetTableList(const char* criteria, int32_t* tableCount, TABLE** tableList,
                                         int32_t* sqlcode, char* errorMsgText) noexcept {
  const Out out{sqlcode, errorMsgText};
  if (tableCount) *tableCount = 0;
  if (tableList) *tableList = nullptr;
  return static_cast<int16_t>(kmx::guard(
      [&]() -> long {
        // The criteria text is appended verbatim after WHERE in both statements, so callers build
        // it with quoted values.
        const std::string c = criteria ? criteria : "";
        int16_t status = 0, n = 0;
        const std::string countSql =
            "SELECT COUNT(*) FROM TAVOSYS.METATABLENAMES WHERE " + c + " FOR FETCH ONLY";
        // The count statement goes through _bestIsEnabled, and n receives the count. It sizes the
        // list allocated below.
        if (int16_t r = _bestIsEnabled(countSql.c_str(), &status, &n, sqlcode, errorMsgText); r != 0)
          return r;
        // A count of zero is a success with a zero count and a null list.
        if (n <= 0) return 0;
        auto* list = static_cast<TABLE*>(std::calloc(static_cast<size_t>(n), sizeof(TABLE)));
        if (!list) {
          out.set(KMXBADM_NO_MEMORY, message(9));
          return KMXBADM_NO_MEMORY;
        }
        HostVars hv;
        // These are output buffers of 9, 19, 28 and 28 bytes for schema, name, base and attribute
        // table. copyTo stores each into the matching TABLE field.
        const int iSchema = hv.outText(9), iName = hv.outText(19), iBase = hv.outText(28),
                  iAttr = hv.outText(28);
        sqlda* da = hv.da();
        const std::string listSql =
            "SELECT TQUALIFIER, TNAME, BASEMETATABLENAME,ATTRMETATABLENAME FROM TAVOSYS.METATABLENAMES "
            "WHERE " +
            c + " FOR FETCH ONLY";
        sqlca ca;
        int32_t got = 0, code = 0;
        if (withBind(
                kBadmPackage,
                [&](sqlca& cc) {
                  // got is reset inside the callback, so each run of it fills the list from slot
                  // 0.
                  got = 0;
                  code = forEachRow(kBadmPackage, listSql, da, cc, [&] {
                    TABLE& t = list[got];
                    copyTo(t.tabschema, sizeof t.tabschema, hv.textAt(iSchema));
                    copyTo(t.tabname, sizeof t.tabname, hv.textAt(iName));
                    copyTo(t.basetable, sizeof t.basetable, hv.textAt(iBase));
                    copyTo(t.attrtable, sizeof t.attrtable, hv.textAt(iAttr));
                    // The callback answers false once the n slots are full. With n = 3, the third
                    // row makes got = 3 and the answer false.
                    return ++got < n;
                  });
                },
                ca, out, true) != 0 ||
            code < 0) {
          // Only a negative fetch code copies the sqlca here. On a withBind failure, out is left
          // as withBind set it. Either way the list is freed and the outputs stay zero and null.
          if (code < 0) out.set(ca);
          std::free(list);
          return -1;
        }
        // got can be smaller than n if rows disappeared between the count and the fetch.
        if (tableCount) *tableCount = got;
        if (tableList)
          *tableList = list;
        else
          std::free(list);
        return 0;
      },
      noMemory(out)));
}

extern "C" KMX_API int16_t PutToFileRefList(const char* qualifier, const char* name, const char* handle,
                                            const char* filename, int32_t* count, FILEREF** list) noexcept {
  // Without both pointers there is nowhere to store the entry, and the no-memory code is returned.
  if (!count || !list) return KMXBADM_NO_MEMORY;
  char* nameCopy = nullptr;
  // The file name is copied so the entry owns its own string; a null filename leaves the entry's
  // name null.
  if (filename && !(nameCopy = strdup(filename))) return KMXBADM_NO_MEMORY;
  if (*count % kListStep == 0) {
    auto* grown = static_cast<FILEREF*>(
        std::realloc(*list, (static_cast<size_t>(*count) + kListStep) * sizeof(FILEREF)));
    // On a failed grow, the name copy is freed and the list and count are left unchanged.
    if (!grown) {
      std::free(nameCopy);
      return KMXBADM_NO_MEMORY;
    }
    *list = grown;
  }
  FILEREF& f = (*list)[*count];
  // Zeroing the slot leaves the column and handle empty when no handle is given.
  std::memset(&f, 0, sizeof f);
  copyTo(f.tqualifier, sizeof f.tqualifier, qualifier ? qualifier : "");
  copyTo(f.tname, sizeof f.tname, name ? name : "");
  if (handle) {
    unsigned char column[19] = {};
    // Only the column field is requested from the handle decoder, into a zeroed 19-byte buffer.
    _bestDecodeHandle(reinterpret_cast<const unsigned char*>(handle), nullptr, nullptr, nullptr, nullptr,
                      column, nullptr, nullptr, nullptr);
    copyTo(f.column, sizeof f.column, reinterpret_cast<char*>(column));
    copyTo(f.handle, sizeof f.handle, handle);
  }
  f.filename = nameCopy;
  ++*count;
  return 0;
}

extern "C" KMX_API void admGetTempFileName(const char* extender, const char* filename,
                                           char* tempfile) noexcept {
  if (!tempfile) return;
  // The given name is stored first, so any later failure leaves it as the result.
  copyTo(tempfile, 255, filename ? filename : "");
  kmx::guard([&] {
    HostVars in;
    // The name is cut to 254 and the extender to 9 characters, leaving room in their 255- and
    // 10-byte host variables.
    in.inText(255, std::string(filename ? filename : "").substr(0, 254));
    in.inText(10, std::string(extender ? extender : "").substr(0, 9));
    HostVars out;
    const int iName = out.outText(255);
    sqlda* inDa = in.da();
    sqlda* outDa = out.da();
    sqlca ca;
    if (withBind(
            kBadmPackage,
            [&](sqlca& c) {
              sqlExecute(kBadmPackage.name, "VALUES (TAVOSYS.tempfilename(?, ?)) INTO ?", inDa, outDa, &c);
            },
            ca, Out{nullptr, nullptr}) != 0)
      return;
    // The resolved name replaces the fallback only when the statement succeeded and returned a
    // non-null, non-empty value.
    if (ca.sqlcode == 0 && out.ind(iName) >= 0 && !out.textAt(iName).empty())
      copyTo(tempfile, 255, out.textAt(iName));
  });
}

// Each expansion defines one exported function. scope 'T', 'U' or anything else reads name as a
// table, a user or a qualifier, and only 'T' passes the single-table flag and shown name to
// getFiles.
#define KMX_FILE_LIST_EXPORT(fn, mode, scope)                                                            \
  extern "C" KMX_API int16_t fn(const char* extender, const char* name, int32_t* fileCnt,                \
                                FILEREF** fileList, int32_t* sqlcode, char* errorMsgText) noexcept {     \
    const Out out{sqlcode, errorMsgText};                                                                \
    out.clear();                                                                                         \
    return static_cast<int16_t>(kmx::guard(                                                              \
        [&]() -> long {                                                                                  \
          std::string criteria, shown;                                                                   \
          int16_t r = scope == 'T'   ? tableCriteria(extender, name, &criteria, &shown, out)             \
                      : scope == 'U' ? userCriteria(extender, name, &criteria, out)                      \
                                     : dbCriteria(extender, name, &criteria, out);                       \
          if (r != 0) return r;                                                                          \
          return getFiles(mode, upperCut(extender, 8), criteria, scope == 'T', shown, fileCnt, fileList, \
                          out);                                                                          \
        },                                                                                               \
        noMemory(out)));                                                                                 \
  }

// This line and the five below cover the two modes for table, user and database scope.
KMX_FILE_LIST_EXPORT(_bestGetReferencedFiles, 'R', 'T')
KMX_FILE_LIST_EXPORT(_bestGetReferencedFilesForUser, 'R', 'U')
KMX_FILE_LIST_EXPORT(_bestGetDBReferencedFiles, 'R', 'D')
KMX_FILE_LIST_EXPORT(_bestGetInaccessibleFiles, 'I', 'T')
KMX_FILE_LIST_EXPORT(_bestGetInaccessibleFilesForUser, 'I', 'U')
KMX_FILE_LIST_EXPORT(_bestGetDBInaccessibleFiles, 'I', 'D')

extern "C" KMX_API int16_t _bestIsFileReferenced(const char* extender, const char* userTable,
                                                 const char* filename, int32_t* tableCount,
                                                 FILEREF** tableList, int32_t* sqlcode,
                                                 char* errorMsgText) noexcept {
  const Out out{sqlcode, errorMsgText};
  out.clear();
  return static_cast<int16_t>(kmx::guard(
      [&]() -> long {
        // The table name is validated before it is split, and failures are written straight to the
        // caller's sqlcode and message buffer.
        if (int32_t r = _bestValidateTabColTabspace(KMXBADM_NOT_GIVEN, userTable, KMXBADM_NOT_GIVEN,
                                                    KMXBADM_NOT_GIVEN, sqlcode, errorMsgText);
            r != 0)
          return r;
        std::string schema, name;
        splitTable(userTable, &schema, &name);
        if (schema.empty() && connectInfo(nullptr, &schema, out) != 0) return -1;
        const std::string ext = upperCut(extender, 8);
        // These criteria select the same table as tableCriteria's, with the extender and schema
        // cut to 8 characters.
        const std::string criteria = format("EXTENDERNAME='%s' AND TQUALIFIER='%s' AND TNAME='%s'",
                                            {quoted(ext), quoted(upperCut(schema.c_str(), 8)), quoted(name)});
        return isFileReferenced(ext, criteria, filename, tableCount, tableList, out);
      },
      noMemory(out)));
}

extern "C" KMX_API int16_t _bestIsFileDBReferenced(const char* extender, const char* qualifier,
                                                   const char* filename, int32_t* tableCount,
                                                   FILEREF** tableList, int32_t* sqlcode,
                                                   char* errorMsgText) noexcept {
  const Out out{sqlcode, errorMsgText};
  out.clear();
  return static_cast<int16_t>(kmx::guard(
      [&]() -> long {
        std::string criteria;
        // Database scope requires the DBA check inside dbCriteria before any query runs.
        if (int16_t r = dbCriteria(extender, qualifier, &criteria, out); r != 0) return r;
        return isFileReferenced(upperCut(extender, 8), criteria, filename, tableCount, tableList, out);
      },
      noMemory(out)));
}

extern "C" KMX_API int16_t _bestReorgMetaData(const char* extender, const char* userTableName,
                                              int32_t* sqlcode, char* errorMsgText) noexcept {
  const Out out{sqlcode, errorMsgText};
  out.clear();
  return static_cast<int16_t>(kmx::guard(
      [&]() -> long {
        std::string criteria, shown;
        if (int16_t r = tableCriteria(extender, userTableName, &criteria, &shown, out); r != 0) return r;
        // anyServer is false here, so on server type 0 the call returns 0 without deleting
        // anything.
        return reorgTables(upperCut(extender, 8), criteria, false, true, shown, out);
      },
      noMemory(out)));
}

extern "C" KMX_API int16_t _bestReorgMetaDataForUser(const char* extender, const char* user, int32_t* sqlcode,
                                                     char* errorMsgText) noexcept {
  const Out out{sqlcode, errorMsgText};
  out.clear();
  return static_cast<int16_t>(kmx::guard(
      [&]() -> long {
        std::string criteria;
        if (int16_t r = userCriteria(extender, user, &criteria, out); r != 0) return r;
        return reorgTables(upperCut(extender, 8), criteria, false, false, std::string(), out);
      },
      noMemory(out)));
}

extern "C" KMX_API int16_t _bestReorgDBMetaData(const char* extender, const char* qualifier, int32_t* sqlcode,
                                                char* errorMsgText) noexcept {
  const Out out{sqlcode, errorMsgText};
  out.clear();
  return static_cast<int16_t>(kmx::guard(
      [&]() -> long {
        std::string criteria;
        if (int16_t r = dbCriteria(extender, qualifier, &criteria, out); r != 0) return r;
        // Only this entry point passes anyServer as true, so it reorganises whatever serverType
        // reports.
        return reorgTables(upperCut(extender, 8), criteria, true, false, std::string(), out);
      },
      noMemory(out)));
}
