// aenbl.cpp: the audio enable stored procedures (library kmxaenbl): enable and disable a
// database, a table and a column for the audio extender RQLAUDIO, the exported workers they
// call and the audio UDF definitions.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "benbl_int.h"
#include "aenbl_udfs.h"
#include "benbl_media.h"
#include "kmxapi.h"
#include "kmxbenbl.h"
#include "sqlca.h"
#include "sqlda.h"

namespace {

using kmx::aenbl::audioUDF;
using kmx::aenbl::udfCreateFunction;

// The attribute columns, in the order they are added.
struct AttrColDeclaration {
  // Column name written into the ALTER TABLE text exactly as given, so it must already be a valid
  // SQL identifier.
  const char* name;
  const char* type;
};
// Twelve columns; alterText walks them in array order, so reordering entries reorders the ADD
// clauses.
const AttrColDeclaration audioAttrCol[] = {
    {"ALIGNVALUE", "SMALLINT"},    {"BYTESPERSEC", "INTEGER"},      {"BITSPERSAMPLE", "SMALLINT"},
    {"TICKSPERSEC", "SMALLINT"},   {"FORMAT", "VARCHAR(8)"},        {"NUMTRACKS", "SMALLINT"},
    {"NUMCHANNELS", "SMALLINT"},   {"DURATION", "INTEGER"},         {"SAMPLINGRATE", "INTEGER"},
    {"TICKSPERQNOTE", "SMALLINT"}, {"TRACKNAMES", "VARCHAR(1536)"}, {"INSTRUMENTS", "VARCHAR(1536)"},
};

// Builds one statement with an ADD clause per entry, separated by single spaces, and inserts the
// table name as given. For table T it starts "ALTER TABLE T ADD ALIGNVALUE SMALLINT ADD
// BYTESPERSEC INTEGER" and ends with "ADD INSTRUMENTS VARCHAR(1536)".
std::string alterText(const std::string& table) {
  std::string s = "ALTER TABLE " + table;
  for (const AttrColDeclaration& c : audioAttrCol) s += std::string(" ") + "ADD " + c.name + " " + c.type;
  return s;
}

// Built once on the first call as a function-local static, then shared by every export below. The
// UDF table's length comes from sizeof division, so rows added to audioUDF are counted without
// further edits.
const kmx::benbl::MediaKind& kind() {
  static const kmx::benbl::MediaKind k{
      "RQLAUDIO", false,
      alterText,  {{audioUDF, sizeof audioUDF / sizeof audioUDF[0], udfCreateFunction, "kmxaudf", false}},
      2,          1};
  return k;
}

}  // namespace

using namespace kmx::benbl;

extern "C" {

// The caller's order (spaces, db) is rearranged to (db, spaces) for enableDatabase.
KMX_API int32_t _dbaEnableDatabase(const char* spaces, const char* db, int32_t* sqlcode, char* msg) {
  return enableDatabase(kind(), db, spaces, sqlcode, msg);
}
// Arguments arrive as (spaces, table, db, user) and are forwarded as (db, user, spaces, table).
KMX_API int32_t _dbaEnableTable(const char* spaces, const char* table, const char* db, const char* user,
                                int32_t* sqlcode, char* msg) {
  return enableTable(kind(), db, user, spaces, table, sqlcode, msg);
}
KMX_API int32_t _dbaEnableColumn(const char* table, const char* column, const char* db, const char* user,
                                 int32_t* sqlcode, char* msg) {
  return enableColumn(kind(), db, user, table, column, sqlcode, msg);
}
// Unlike the enable forms, the disable forwarders keep the caller's argument order after the kind.
KMX_API int32_t _dbaDisableDatabase(const char* db, int32_t* sqlcode, char* msg) {
  return disableDatabase(kind(), db, sqlcode, msg);
}
KMX_API int32_t _dbaDisableTable(const char* table, const char* db, const char* user, int32_t* sqlcode,
                                 char* msg) {
  return disableTable(kind(), table, db, user, sqlcode, msg);
}
KMX_API int32_t _dbaDisableColumn(const char* table, const char* column, const char* db, const char* user,
                                  int32_t* sqlcode, char* msg) {
  return disableColumn(kind(), table, column, db, user, sqlcode, msg);
}

// The stored-procedure forms read their arguments from in and answer through out. They ignore the
// first pointer and the sqlca. Being noexcept, an exception escaping runEnableProc ends the
// process rather than crossing the C boundary.
KMX_API int32_t dbaEnableDatabaseSP(void*, sqlda* in, sqlda* out, sqlca*) noexcept {
  return runEnableProc(kind(), EnableProc::enableDatabase, in, out);
}

KMX_API int32_t dbaEnableTableSP(void*, sqlda* in, sqlda* out, sqlca*) noexcept {
  return runEnableProc(kind(), EnableProc::enableTable, in, out);
}

KMX_API int32_t dbaEnableColumnSP(void*, sqlda* in, sqlda* out, sqlca*) noexcept {
  return runEnableProc(kind(), EnableProc::enableColumn, in, out);
}

KMX_API int32_t dbaDisableDatabaseSP(void*, sqlda* in, sqlda* out, sqlca*) noexcept {
  return runEnableProc(kind(), EnableProc::disableDatabase, in, out);
}

KMX_API int32_t dbaDisableTableSP(void*, sqlda* in, sqlda* out, sqlca*) noexcept {
  return runEnableProc(kind(), EnableProc::disableTable, in, out);
}

KMX_API int32_t dbaDisableColumnSP(void*, sqlda* in, sqlda* out, sqlca*) noexcept {
  return runEnableProc(kind(), EnableProc::disableColumn, in, out);
}

// Migration exports: define or drop the audio functions on a direct connection.
KMX_API int16_t _dbaCreateFunctions(SQLHENV henv, SQLHDBC hdbc, int32_t* sqlcode, char* szErrorMsg,
                                    int16_t cbErrorMsgMax) {
  // udfs[0] is the only UDF set kind() defines.
  return createFunctionsCli(kind().udfs[0], henv, hdbc, sqlcode, szErrorMsg, cbErrorMsgMax, true, -1);
}
KMX_API int16_t _dbaDropFunctions(SQLHENV henv, SQLHDBC hdbc, int32_t* sqlcode, char* szErrorMsg,
                                  int16_t cbErrorMsgMax) {
  // The 32-bit result is narrowed to the int16_t return type.
  const int32_t rc = dropFunctionsCli(kind().udfs[0], henv, hdbc, sqlcode, szErrorMsg, cbErrorMsgMax);
  return rc;
}

}  // extern "C"
