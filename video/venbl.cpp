// venbl.cpp: the video enable stored procedures (library kmxvenbl): enable and disable a
// database, a table and a column for the video extender RQLVIDEO, the exported workers they
// call and the video attribute columns.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "benbl_int.h"
#include "benbl_media.h"
#include "kmxapi.h"
#include "kmxbenbl.h"
#include "sqlca.h"
#include "sqlda.h"
#include "venbl_udfs.h"

namespace {

// The attribute columns, in the order they are added.
struct AttrColDeclaration {
  const char* name;
  const char* type;
};
// Sixteen entries; alterText walks them front to back, so their order here is the order of the ADD
// clauses it emits, and each type string goes into the statement verbatim.
const AttrColDeclaration videoAttrCol[] = {
    {"ALIGNVALUE", "SMALLINT"},     {"ASPECTRATIO", "SMALLINT"}, {"BITSPERSAMPLE", "SMALLINT"},
    {"COMPRESSION", "VARCHAR(8)"},  {"DURATION", "INTEGER"},     {"FORMAT", "VARCHAR(8)"},
    {"FRAMERATE", "SMALLINT"},      {"HEIGHT", "INTEGER"},       {"MAXBYTESPERSEC", "INTEGER"},
    {"NUMAUDIOTRACKS", "SMALLINT"}, {"NUMCHANNELS", "SMALLINT"}, {"NUMFRAMES", "INTEGER"},
    {"NUMVIDEOTRACKS", "SMALLINT"}, {"SAMPLINGRATE", "INTEGER"}, {"THUMBNAIL", "LONG VARCHAR FOR BIT DATA"},
    {"WIDTH", "INTEGER"},
};

// Builds one ALTER TABLE statement that adds every attribute column. The table name goes in
// exactly as passed, with no quoting, and the clauses are separated only by spaces, not commas.
// For table "T" it starts "ALTER TABLE T ADD ALIGNVALUE SMALLINT ADD ASPECTRATIO SMALLINT" and
// ends "ADD WIDTH INTEGER".
std::string alterText(const std::string& table) {
  std::string s = "ALTER TABLE " + table;
  for (const AttrColDeclaration& c : videoAttrCol) s += std::string(" ") + "ADD " + c.name + " " + c.type;
  return s;
}

const kmx::benbl::MediaKind& kind() {
  // A function-local static, so the description is built once, on the first call, and every export
  // below shares that one object. Its single UDF group pairs the video function table, its element
  // count and the CREATE FUNCTION template with the library name "kmxvudf".
  static const kmx::benbl::MediaKind k{
      "RQLVIDEO",
      false,
      alterText,
      {{kmx::venbl::videoUDF, sizeof kmx::venbl::videoUDF / sizeof kmx::venbl::videoUDF[0],
        kmx::venbl::udfCreateFunction, "kmxvudf", true}},
      6,
      20};
  return k;
}

}  // namespace

using namespace kmx::benbl;

extern "C" {

// The exports take their arguments in a different order from the shared workers, so each call
// reorders them; here spaces and db swap places. A new wrapper must follow the worker's parameter
// order, not its own.
KMX_API int32_t _dbvEnableDatabase(const char* spaces, const char* db, int32_t* sqlcode, char* msg) {
  return enableDatabase(kind(), db, spaces, sqlcode, msg);
}
KMX_API int32_t _dbvEnableTable(const char* spaces, const char* table, const char* db, const char* user,
                                int32_t* sqlcode, char* msg) {
  // The export's order spaces, table, db, user becomes db, user, spaces, table.
  return enableTable(kind(), db, user, spaces, table, sqlcode, msg);
}
KMX_API int32_t _dbvEnableColumn(const char* table, const char* column, const char* db, const char* user,
                                 int32_t* sqlcode, char* msg) {
  return enableColumn(kind(), db, user, table, column, sqlcode, msg);
}
KMX_API int32_t _dbvDisableDatabase(const char* db, int32_t* sqlcode, char* msg) {
  return disableDatabase(kind(), db, sqlcode, msg);
}
KMX_API int32_t _dbvDisableTable(const char* table, const char* db, const char* user, int32_t* sqlcode,
                                 char* msg) {
  // Unlike the enable workers, disableTable and disableColumn take their arguments in the same
  // order as the exports.
  return disableTable(kind(), table, db, user, sqlcode, msg);
}
KMX_API int32_t _dbvDisableColumn(const char* table, const char* column, const char* db, const char* user,
                                  int32_t* sqlcode, char* msg) {
  return disableColumn(kind(), table, column, db, user, sqlcode, msg);
}

// The stored-procedure entries ignore their first argument and the sqlca. Inputs and results
// travel through the in and out sqlda, and the EnableProc value picks which of the six operations
// runEnableProc performs.
KMX_API int32_t dbvEnableDatabaseSP(void*, sqlda* in, sqlda* out, sqlca*) noexcept {
  return runEnableProc(kind(), EnableProc::enableDatabase, in, out);
}

KMX_API int32_t dbvEnableTableSP(void*, sqlda* in, sqlda* out, sqlca*) noexcept {
  return runEnableProc(kind(), EnableProc::enableTable, in, out);
}

KMX_API int32_t dbvEnableColumnSP(void*, sqlda* in, sqlda* out, sqlca*) noexcept {
  return runEnableProc(kind(), EnableProc::enableColumn, in, out);
}

KMX_API int32_t dbvDisableDatabaseSP(void*, sqlda* in, sqlda* out, sqlca*) noexcept {
  return runEnableProc(kind(), EnableProc::disableDatabase, in, out);
}

KMX_API int32_t dbvDisableTableSP(void*, sqlda* in, sqlda* out, sqlca*) noexcept {
  return runEnableProc(kind(), EnableProc::disableTable, in, out);
}

KMX_API int32_t dbvDisableColumnSP(void*, sqlda* in, sqlda* out, sqlca*) noexcept {
  return runEnableProc(kind(), EnableProc::disableColumn, in, out);
}

// Migration exports: define or drop the video functions on a direct connection.
KMX_API int16_t _dbvCreateFunctions(SQLHENV henv, SQLHDBC hdbc, int32_t* sqlcode, char* szErrorMsg,
                                    int16_t cbErrorMsgMax) {
  // The base "RQLVIDEO" functions are created first, and a nonzero code returns at once, so the
  // video functions are defined only after the base ones succeed.
  if (int32_t rc = _dbbCreateFunctions(henv, hdbc, "RQLVIDEO", sqlcode, szErrorMsg, cbErrorMsgMax)) return rc;
  // udfs[0] is the only UDF group in kind(): the video function table.
  return createFunctionsCli(kind().udfs[0], henv, hdbc, sqlcode, szErrorMsg, cbErrorMsgMax, false, 0);
}
KMX_API int16_t _dbvDropFunctions(SQLHENV henv, SQLHDBC hdbc, int32_t* sqlcode, char* szErrorMsg,
                                  int16_t cbErrorMsgMax) {
  // Drops run in the reverse order of creation, video functions first and then the base ones.
  const int32_t rc = dropFunctionsCli(kind().udfs[0], henv, hdbc, sqlcode, szErrorMsg, cbErrorMsgMax);
  // Runs even when the video drop failed, and its return value is discarded, so the caller's code
  // reflects only the video drop.
  _dbbDropFunctions(henv, hdbc, "RQLVIDEO", sqlcode, szErrorMsg, cbErrorMsgMax);
  return rc;
}

}  // extern "C"
