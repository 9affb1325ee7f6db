// aenbl.cpp: the audio enable stored procedures (library kmxaenbl): enable and disable a
// database, a table and a column for the audio extender RQLAUDIO, the exported workers they
// call and the audio UDF definitions.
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

namespace {

using kmx::benbl::MediaUdf;

// The audio functions, in table order; entries in kmxaudf.
const MediaUdf audioUDF[] = {
    {"RQLAudioDebug(VARCHAR(70))", "VARCHAR(70)", "RQLAudioDebug", "_dbaDebug", "NOT", "NOT", "DISALLOW",
     "NO"},
    {"findtrackname(tavosys.RQLAudio, LONG VARCHAR)", "SMALLINT", "RQLAUDIOFINDTRKNME", "_dbaFindName", "NOT",
     "NOT", "ALLOW", "NO"},
    {"findinstrument(tavosys.RQLAudio, LONG VARCHAR)", "SMALLINT", "RQLAUDIOFINDINSTRU", "_dbaFindName",
     "NOT", "NOT", "ALLOW", "NO"},
    {"gettracknames(tavosys.RQLAudio)", "VARCHAR(1536)", "RQLAUDIOTRACKNAMES", "_dbaChar", "NOT", "NOT",
     "ALLOW", "NO"},
    {"getinstruments(tavosys.RQLAudio)", "VARCHAR(1536)", "RQLAUDIOINSTRU", "_dbaChar", "NOT", "NOT", "ALLOW",
     "NO"},
    {"format(tavosys.RQLAudio)", "VARCHAR(8)", "RQLAUDIOFORMAT", "_dbaChar", "NOT", "NOT", "ALLOW", "NO"},
    {"numaudiotracks(tavosys.RQLAudio)", "SMALLINT", "RQLAUDIONUMTRACKS", "_dbaSmallint", "NOT", "NOT",
     "ALLOW", "NO"},
    {"samplingrate(tavosys.RQLAudio)", "INTEGER", "RQLAUDIOSAMPLERATE", "_dbaLong", "NOT", "NOT", "ALLOW",
     "NO"},
    {"bytespersec(tavosys.RQLAudio)", "INTEGER", "RQLAUDIOBYTESSEC", "_dbaLong", "NOT", "NOT", "ALLOW", "NO"},
    {"alignvalue(tavosys.RQLAudio)", "SMALLINT", "RQLAUDIOALIGNVALUE", "_dbaSmallint", "NOT", "NOT", "ALLOW",
     "NO"},
    {"bitspersample(tavosys.RQLAudio)", "SMALLINT", "RQLAUDIOBITSPS", "_dbaSmallint", "NOT", "NOT", "ALLOW",
     "NO"},
    {"duration(tavosys.RQLAudio)", "INTEGER", "RQLAUDIODURATION", "_dbaLong", "NOT", "NOT", "ALLOW", "NO"},
    {"tickspersec(tavosys.RQLAudio)", "SMALLINT", "RQLAUDIOTICKSSEC", "_dbaSmallint", "NOT", "NOT", "ALLOW",
     "NO"},
    {"numchannels(tavosys.RQLAudio)", "SMALLINT", "RQLAUDIONUMCHLS", "_dbaSmallint", "NOT", "NOT", "ALLOW",
     "NO"},
    {"ticksperqnote(tavosys.RQLAudio)", "SMALLINT", "RQLAUDIOTICKSQNOTE", "_dbaSmallint", "NOT", "NOT",
     "ALLOW", "NO"},
    {"replace(tavosys.rqlaudio,LONG VARCHAR,VARCHAR(8),INTEGER,LONG VARCHAR)", "tavosys.rqlaudio",
     "RQLAUDIOREPLACEFF", "_replaceFromFile", "", "NOT", "DISALLOW", ""},
    {"replace(tavosys.rqlaudio,LONG VARCHAR,INTEGER, LONG VARCHAR, LONG VARCHAR FOR BIT DATA)",
     "tavosys.rqlaudio", "RQLAUDIOREPLACEFUF", "_replaceFromUserFile", "", "NOT", "DISALLOW", ""},
    {"replace(tavosys.rqlaudio,BLOB(2 G) AS LOCATOR,VARCHAR(8),INTEGER, LONG VARCHAR,LONG VARCHAR)",
     "tavosys.rqlaudio", "RQLAUDIOREPLACEFB", "_replaceFromBlob", "", "NOT", "DISALLOW", ""},
    {"replace(tavosys.rqlaudio,BLOB(2 G) AS LOCATOR,INTEGER,LONG VARCHAR,LONG VARCHAR,LONG VARCHAR FOR BIT "
     "DATA)",
     "tavosys.rqlaudio", "RQLAUDIOREPLACEFUB", "_replaceFromUserBlob", "", "NOT", "DISALLOW", ""},
    {"content(tavosys.rqlaudio,LONG VARCHAR,VARCHAR(8),INTEGER)", "tavosys.rqlaudio", "RQLAUDIOCONTENTFF",
     "_contentFromFile", "", "NOT", "DISALLOW", ""},
    {"content(tavosys.rqlaudio,LONG VARCHAR,INTEGER,LONG VARCHAR FOR BIT DATA)", "tavosys.rqlaudio",
     "RQLAUDIOCONTENTFUF", "_contentFromUserFile", "", "NOT", "DISALLOW", ""},
    {"content(tavosys.rqlaudio,BLOB(2 G) AS LOCATOR,VARCHAR(8),INTEGER, LONG VARCHAR)", "tavosys.rqlaudio",
     "RQLAUDIOCONTENTFB", "_contentFromBlob", "", "NOT", "DISALLOW", ""},
    {"content(tavosys.rqlaudio,BLOB(2 G) AS LOCATOR,INTEGER,LONG VARCHAR,LONG VARCHAR FOR BIT DATA)",
     "tavosys.rqlaudio", "RQLAUDIOCONTENTFUB", "_contentFromUserBlob", "", "NOT", "DISALLOW", ""},
    {"RQLAudio(VARCHAR(18),LONG VARCHAR,VARCHAR(8),INTEGER, LONG VARCHAR)", "tavosys.rqlaudio",
     "RQLAUDIOFROMFILE", "_rqlaudioFromFile", "", "NOT", "DISALLOW", ""},
    {"RQLAudio(VARCHAR(18), LONG VARCHAR,INTEGER,LONG VARCHAR, LONG VARCHAR FOR BIT DATA)",
     "tavosys.RQLAudio", "RQLAUDIOFROMUFILE", "_rqlaudioFromUserFile", "", "NOT", "DISALLOW", ""},
    {"RQLAudio(VARCHAR(18), BLOB(2 G) AS LOCATOR, VARCHAR(8), INTEGER, LONG VARCHAR, LONG VARCHAR)",
     "tavosys.RQLAudio", "RQLAUDIOFROMBUF", "_rqlaudioFromBlob", "", "NOT", "DISALLOW", ""},
    {"RQLAudio(VARCHAR(18), BLOB(2 G) AS LOCATOR, INTEGER, LONG VARCHAR, LONG VARCHAR,LONG VARCHAR FOR BIT "
     "DATA)",
     "tavosys.RQLAudio", "RQLAUDIOFROMUBUF", "_dbaAudioFromUserBlob", "", "NOT", "DISALLOW", ""},
    {"append(tavosys.rqlaudio,BLOB(2 m),integer)", "tavosys.rqlaudio", "RQLAUDIOAPPEND", "_rqlaudioAppend",
     "NOT", "NOT", "DISALLOW", ""},
    {"replace(tavosys.rqlaudio,BLOB(2 g) AS LOCATOR,VARCHAR(8),LONG VARCHAR,LONG VARCHAR)",
     "tavosys.rqlaudio", "RQLAUDIOREPLACEFL", "_replaceFromLoc", "", "NOT", "DISALLOW", ""},
    {"replace(tavosys.rqlaudio,BLOB(2 G) AS LOCATOR,LONG VARCHAR,LONG VARCHAR,LONG VARCHAR FOR BIT DATA)",
     "tavosys.rqlaudio", "RQLAUDIOREPLACEFUL", "_replaceFromUserLoc", "", "NOT", "DISALLOW", ""},
    {"content(tavosys.rqlaudio,BLOB(2 g) AS LOCATOR,VARCHAR(8),LONG VARCHAR)", "tavosys.rqlaudio",
     "RQLAUDIOCONTENTFL", "_contentFromLoc", "", "NOT", "DISALLOW", ""},
    {"content(tavosys.rqlaudio,BLOB(2 g) AS LOCATOR,LONG VARCHAR,LONG VARCHAR FOR BIT DATA)",
     "tavosys.rqlaudio", "RQLAUDIOCONTENTFUL", "_contentFromUserLoc", "", "NOT", "DISALLOW", ""},
    {"RQLAudio(VARCHAR(18), BLOB(2 g) AS LOCATOR, VARCHAR(8), LONG VARCHAR, LONG VARCHAR)",
     "tavosys.RQLAudio", "RQLAUDIOFROMLOC", "_rqlaudioFromLoc", "", "NOT", "DISALLOW", ""},
    {"RQLAudio(VARCHAR(18), BLOB(2 g) AS LOCATOR, LONG VARCHAR, LONG VARCHAR,LONG VARCHAR FOR BIT DATA)",
     "tavosys.RQLAudio", "RQLAUDIOFROMULOC", "_rqlaudioFromUserLoc", "", "NOT", "DISALLOW", ""},
};

const char* const udfCreateFunction =
    "CREATE FUNCTION tavosys.%s RETURNS %s         SPECIFIC %s EXTERNAL NAME '%s!%s' %s NULL CALL         "
    "LANGUAGE C "
    "PARAMETER STYLE RQLSQL NO SQL         VARIANT EXTERNAL ACTION %s FENCED SCRATCHPAD FINAL CALL         "
    "%s "
    "PARALLEL %s DBINFO";

// The attribute columns, in the order they are added.
struct AttrColDeclaration {
  const char* name;
  const char* type;
};
const AttrColDeclaration audioAttrCol[] = {
    {"ALIGNVALUE", "SMALLINT"},    {"BYTESPERSEC", "INTEGER"},      {"BITSPERSAMPLE", "SMALLINT"},
    {"TICKSPERSEC", "SMALLINT"},   {"FORMAT", "VARCHAR(8)"},        {"NUMTRACKS", "SMALLINT"},
    {"NUMCHANNELS", "SMALLINT"},   {"DURATION", "INTEGER"},         {"SAMPLINGRATE", "INTEGER"},
    {"TICKSPERQNOTE", "SMALLINT"}, {"TRACKNAMES", "VARCHAR(1536)"}, {"INSTRUMENTS", "VARCHAR(1536)"},
};

std::string alterText(const std::string& table) {
  std::string s = "ALTER TABLE " + table;
  for (const AttrColDeclaration& c : audioAttrCol) s += std::string(" ") + "ADD " + c.name + " " + c.type;
  return s;
}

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

KMX_API int32_t _dbaEnableDatabase(const char* spaces, const char* db, int32_t* sqlcode, char* msg) {
  return enableDatabase(kind(), db, spaces, sqlcode, msg);
}
KMX_API int32_t _dbaEnableTable(const char* spaces, const char* table, const char* db, const char* user,
                                int32_t* sqlcode, char* msg) {
  return enableTable(kind(), db, user, spaces, table, sqlcode, msg);
}
KMX_API int32_t _dbaEnableColumn(const char* table, const char* column, const char* db, const char* user,
                                 int32_t* sqlcode, char* msg) {
  return enableColumn(kind(), db, user, table, column, sqlcode, msg);
}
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
  return createFunctionsCli(kind().udfs[0], henv, hdbc, sqlcode, szErrorMsg, cbErrorMsgMax, true, -1);
}
KMX_API int16_t _dbaDropFunctions(SQLHENV henv, SQLHDBC hdbc, int32_t* sqlcode, char* szErrorMsg,
                                  int16_t cbErrorMsgMax) {
  const int32_t rc = dropFunctionsCli(kind().udfs[0], henv, hdbc, sqlcode, szErrorMsg, cbErrorMsgMax);
  return rc;
}

}  // extern "C"
