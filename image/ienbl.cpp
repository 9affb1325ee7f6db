// ienbl.cpp: the image enable stored procedures (library kmxienbl): enable and disable a
// database, a table and a column for the image extender RQLIMAGE, the exported workers they
// call, the image UDF definitions, and the test procedures.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "benbl_int.h"
#include "benbl_media.h"
#include "ienbl_udfs.h"
#include "kmxapi.h"
#include "kmxbenbl.h"
#include "kmxienbl.h"
#include "sqlca.h"
#include "sqlda.h"

namespace {

using kmx::benbl::MediaUdf;
using kmx::ienbl::imageUDF;
using kmx::ienbl::udfCreateFunction;
using kmx::ienbl::udfVexoCreateFunction;
using kmx::ienbl::vexoScoreTableUDF;
using kmx::ienbl::vexoScoreUDF;

// Builds one ALTER TABLE that adds six columns (width, height, bpp, format, thumbnail, conversion)
// to the given table. The runs of spaces are inside the literal and reach the SQL text as they
// stand.
std::string sqlAlterTable(const std::string& table) {
  return kmx::benbl::fmt(
      "ALTER TABLE %s         ADD width INTEGER         ADD height INTEGER         ADD bpp INTEGER  "
      "       ADD format VARCHAR(8)         ADD thumbnail LONG VARCHAR FOR BIT DATA         ADD "
      "conversion VARCHAR(16)",
      table.c_str());
}

// Built once, on the first call, and shared by every entry point below. It lists three UDF groups,
// each with its array, the array's element count, its create function and its library name. Group
// 0 is imageUDF, which the function exports below use.
const kmx::benbl::MediaKind& kind() {
  static const kmx::benbl::MediaKind k{
      "RQLIMAGE",
      true,
      sqlAlterTable,
      {{imageUDF, sizeof imageUDF / sizeof imageUDF[0], udfCreateFunction, "kmxiudf", false},
       {vexoScoreTableUDF, sizeof vexoScoreTableUDF / sizeof vexoScoreTableUDF[0], udfVexoCreateFunction,
        "kmxqapi", false},
       {vexoScoreUDF, sizeof vexoScoreUDF / sizeof vexoScoreUDF[0], udfVexoCreateFunction, "kmxqapi", false}},
      3,
      1};
  return k;
}

}  // namespace

using namespace kmx::benbl;

extern "C" {

// Each _dbi export only forwards its arguments, with the image kind added, to the benbl worker of
// the same name.
KMX_API int32_t _dbiEnableDatabase(const char* db, const char* spaces, int32_t* sqlcode, char* msg) {
  return enableDatabase(kind(), db, spaces, sqlcode, msg);
}
KMX_API int32_t _dbiEnableTable(const char* db, const char* user, const char* spaces, const char* table,
                                int32_t* sqlcode, char* msg) {
  return enableTable(kind(), db, user, spaces, table, sqlcode, msg);
}
KMX_API int32_t _dbiEnableColumn(const char* db, const char* user, const char* table, const char* column,
                                 int32_t* sqlcode, char* msg) {
  return enableColumn(kind(), db, user, table, column, sqlcode, msg);
}
// The upload table of query examples enabled for images with the extender's own rights (the
// catalog procedures call it once a catalog exists); registered as no procedure.
KMX_API int32_t _dbiEnableUploadTable(const char* db, int32_t* sqlcode, char* msg) {
  return enableUploadTable(kind(), db, sqlcode, msg);
}
KMX_API int32_t _dbiDisableDatabase(const char* db, int32_t* sqlcode, char* msg) {
  return disableDatabase(kind(), db, sqlcode, msg);
}
// The disable exports take the table name before the database, unlike the enable exports.
KMX_API int32_t _dbiDisableTable(const char* table, const char* db, const char* user, int32_t* sqlcode,
                                 char* msg) {
  return disableTable(kind(), table, db, user, sqlcode, msg);
}
KMX_API int32_t _dbiDisableColumn(const char* table, const char* column, const char* db, const char* user,
                                  int32_t* sqlcode, char* msg) {
  return disableColumn(kind(), table, column, db, user, sqlcode, msg);
}

// The stored procedure entries unpack their parameters from the in and out descriptors; the
// EnableProc value chooses which worker runs.
KMX_API int32_t dbiEnableDatabaseSP(void*, sqlda* in, sqlda* out, sqlca*) noexcept {
  return runEnableProc(kind(), EnableProc::enableDatabase, in, out);
}

KMX_API int32_t dbiEnableTableSP(void*, sqlda* in, sqlda* out, sqlca*) noexcept {
  return runEnableProc(kind(), EnableProc::enableTable, in, out);
}

KMX_API int32_t dbiEnableColumnSP(void*, sqlda* in, sqlda* out, sqlca*) noexcept {
  return runEnableProc(kind(), EnableProc::enableColumn, in, out);
}

KMX_API int32_t dbiDisableDatabaseSP(void*, sqlda* in, sqlda* out, sqlca*) noexcept {
  return runEnableProc(kind(), EnableProc::disableDatabase, in, out);
}

KMX_API int32_t dbiDisableTableSP(void*, sqlda* in, sqlda* out, sqlca*) noexcept {
  return runEnableProc(kind(), EnableProc::disableTable, in, out);
}

KMX_API int32_t dbiDisableColumnSP(void*, sqlda* in, sqlda* out, sqlca*) noexcept {
  return runEnableProc(kind(), EnableProc::disableColumn, in, out);
}

// Squares the 32-bit integer of input 0 into output 0.
KMX_API int32_t dbiTestSP(void*, sqlda* in, sqlda* out, sqlca* ca) noexcept {
  int32_t v = 0;
  // With no input, no variable or a null data pointer, v stays 0 and the output is 0. memcpy
  // avoids reading a possibly unaligned int32 in place.
  if (in && in->sqld > 0 && in->sqlvar[0].sqldata) std::memcpy(&v, in->sqlvar[0].sqldata, sizeof v);
  // With no output descriptor, the result is written into the input descriptor.
  ProcArgs a(in, out ? out : in);
  // The square is formed in 64 bits and then narrowed. For v = 46341, 2147488281 does not fit in
  // int32; on two's-complement targets (guaranteed since C++20) it becomes -2147479015.
  a.setInt(0, static_cast<int32_t>(static_cast<int64_t>(v) * v), 0);
  if (ca) {
    ca->sqlcode = 0;
    ca->sqlerrml = 0;
  }
  return 1;
}

// Counts up across calls (the library stays loaded) into output 1.
KMX_API int32_t dbiDebugSP(void*, sqlda* in, sqlda* out, sqlca*) noexcept {
  // Atomic, so concurrent calls each receive a distinct count.
  static std::atomic<int32_t> counter{0};
  ProcArgs a(in, out ? out : in);
  a.setIndicator(0, -128);
  a.setInt(1, ++counter, 0);
  return 2;
}

// Migration exports: define or drop the image functions on a direct connection.
KMX_API int16_t _dbiCreateFunctions(SQLHENV henv, SQLHDBC hdbc, int32_t* sqlcode, char* szErrorMsg,
                                    int16_t cbErrorMsgMax) {
  // Defines only the first UDF group. A result of 0 or -1 prints nothing; any other value prints
  // the message. The int32 result is returned narrowed to int16.
  const int32_t rc =
      createFunctionsCli(kind().udfs[0], henv, hdbc, sqlcode, szErrorMsg, cbErrorMsgMax, true, -1);
  if (rc > 0 || rc < -1)
    std::fputs("error in SQLAllocStmt in dbiCreateFunctions in program ienable\n", stdout);
  return rc;
}
KMX_API int16_t _dbiDropFunctions(SQLHENV henv, SQLHDBC hdbc, int32_t* sqlcode, char* szErrorMsg,
                                  int16_t cbErrorMsgMax) {
  const int32_t rc = dropFunctionsCli(kind().udfs[0], henv, hdbc, sqlcode, szErrorMsg, cbErrorMsgMax);
  // Unlike the create export, any nonzero result prints the message.
  if (rc != 0) std::fputs("error in SQLAllocStmt in dbiDropFunctions in program ienable\n", stdout);
  return rc;
}

}  // extern "C"
