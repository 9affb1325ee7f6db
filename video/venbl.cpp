// venbl.cpp: the video enable stored procedures (library kmxvenbl): enable and disable a
// database, a table and a column for the video extender RQLVIDEO, the exported workers they
// call and the video UDF definitions.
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

// The video functions, in table order; entries in kmxvudf.
const MediaUdf videoUDF[] = {
    {"alignvalue(tavosys.rqlvideo)", "SMALLINT", "RQLVIDEOALIGNVALUE", "_dbvSmallint", "NOT", "NOT", "ALLOW",
     "NO"},
    {"append(tavosys.rqlvideo, BLOB(2 G) as locator, integer)", "tavosys.rqlvideo", "RQLVIDEOAPPEND",
     "_rqlvideoAppend", "NOT", "NOT", "ALLOW", ""},
    {"aspectratio(tavosys.rqlvideo)", "SMALLINT", "RQLVIDEOASPECRATIO", "_dbvSmallint", "NOT", "NOT", "ALLOW",
     "NO"},
    {"bitspersample(tavosys.rqlvideo)", "SMALLINT", "RQLVIDEOBITSPS", "_dbvSmallint", "NOT", "NOT", "ALLOW",
     "NO"},
    {"compresstype(tavosys.rqlvideo)", "VARCHAR(8)", "RQLVIDEOCOMPRESS", "_dbvChar", "NOT", "NOT", "ALLOW",
     "NO"},
    {"content(tavosys.rqlvideo,long varchar,varchar(8),integer)", "tavosys.rqlvideo", "RQLVIDEOCONTENTFF",
     "_contentFromFile", "", "NOT", "ALLOW", ""},
    {"content(tavosys.rqlvideo,BLOB(2 G) as locator,varchar(8),long varchar)", "tavosys.rqlvideo",
     "RQLVIDEOCONTENTFB", "_contentFromBlob", "", "NOT", "ALLOW", ""},
    {"content(tavosys.rqlvideo,long varchar,integer,long varchar for bit data,long varchar for bit data)",
     "tavosys.rqlvideo", "RQLVIDEOCONTENTFUF", "_contentFromUserFile", "", "NOT", "ALLOW", ""},
    {"content(tavosys.rqlvideo,BLOB(2 G) as locator,long varchar,long varchar for bit data,long varchar for "
     "bit data)",
     "tavosys.rqlvideo", "RQLVIDEOCONTENTFUB", "_contentFromUserBlob", "", "NOT", "ALLOW", ""},
    {"duration(tavosys.rqlvideo)", "INTEGER", "RQLVIDEODURATION", "_dbvLong", "NOT", "NOT", "ALLOW", "NO"},
    {"rqlvideo(varchar(18),long varchar,varchar(8),integer,long varchar)", "tavosys.rqlvideo",
     "RQLVIDEOFROMFILE", "_rqlvideoFromFile", "", "NOT", "DISALLOW", ""},
    {"rqlvideo(varchar(18),BLOB(2 G) as locator,varchar(8),long varchar,long varchar)", "tavosys.rqlvideo",
     "RQLVIDEOFROMBUF", "_rqlvideoFromBlob", "", "NOT", "DISALLOW", ""},
    {"rqlvideo(varchar(18),long varchar,integer,long varchar,long varchar for bit data,long varchar for bit "
     "data)",
     "tavosys.rqlvideo", "RQLVIDEOFROMUFILE", "_rqlvideoFromUserFile", "", "NOT", "DISALLOW", ""},
    {"rqlvideo(varchar(18),BLOB(2 G) as locator,long varchar,long varchar,long varchar for bit data,long "
     "varchar for bit data)",
     "tavosys.rqlvideo", "RQLVIDEOFROMUBUF", "_rqlvideoFromUserBlob", "", "NOT", "DISALLOW", ""},
    {"format(tavosys.rqlvideo)", "VARCHAR(8)", "RQLVIDEOFORMAT", "_dbvChar", "NOT", "NOT", "ALLOW", "NO"},
    {"framerate(tavosys.rqlvideo)", "SMALLINT", "RQLVIDEOFRAMERATE", "_dbvSmallint", "NOT", "NOT", "ALLOW",
     "NO"},
    {"height(tavosys.rqlvideo)", "INTEGER", "RQLVIDEOHEIGHT", "_dbvLong", "NOT", "NOT", "ALLOW", "NO"},
    {"maxbytespersec(tavosys.rqlvideo)", "INTEGER", "RQLVIDEOMAXBYTES", "_dbvLong", "NOT", "NOT", "ALLOW",
     "NO"},
    {"numaudiotracks(tavosys.rqlvideo)", "SMALLINT", "RQLVIDEONUMATRACKS", "_dbvSmallint", "NOT", "NOT",
     "ALLOW", "NO"},
    {"numchannels(tavosys.rqlvideo)", "SMALLINT", "RQLVIDEONUMCHLS", "_dbvSmallint", "NOT", "NOT", "ALLOW",
     "NO"},
    {"numframes(tavosys.rqlvideo)", "INTEGER", "RQLVIDEONUMFRAMES", "_dbvLong", "NOT", "NOT", "ALLOW", "NO"},
    {"numvideotracks(tavosys.rqlvideo)", "SMALLINT", "RQLVIDEONUMVTRACKS", "_dbvSmallint", "NOT", "NOT",
     "ALLOW", "NO"},
    {"replace(tavosys.rqlvideo,long varchar,varchar(8),integer,long varchar)", "tavosys.rqlvideo",
     "RQLVIDEOREPLACEFF", "_replaceFromFile", "", "NOT", "ALLOW", ""},
    {"replace(tavosys.rqlvideo,BLOB(2 G) as locator,varchar(8),long varchar,long varchar)",
     "tavosys.rqlvideo", "RQLVIDEOREPLACEFB", "_replaceFromBlob", "", "NOT", "ALLOW", ""},
    {"replace(tavosys.rqlvideo,long varchar,integer,long varchar,long varchar for bit data,long varchar for "
     "bit data)",
     "tavosys.rqlvideo", "RQLVIDEOREPLACEFUF", "_replaceFromUserFile", "", "NOT", "ALLOW", ""},
    {"replace(tavosys.rqlvideo,BLOB(2 G) as locator,long varchar,long varchar,long varchar for bit data,long "
     "varchar for bit data)",
     "tavosys.rqlvideo", "RQLVIDEOREPLACEFUB", "_replaceFromUserBlob", "", "NOT", "ALLOW", ""},
    {"samplingrate(tavosys.rqlvideo)", "INTEGER", "RQLVIDEOSAMPLERATE", "_dbvLong", "NOT", "NOT", "ALLOW",
     "NO"},
    {"thumbnail(tavosys.rqlvideo)", "long varchar for bit data", "RQLVIDEOTHUMBNAIL", "_dbvLongVarchar",
     "NOT", "NOT", "ALLOW", "NO"},
    {"thumbnail(tavosys.rqlvideo,long varchar for bit data)", "tavosys.rqlvideo", "RQLVIDEOUPDTNAIL",
     "_dbvLongVarcharUpdate", "", "NOT", "ALLOW", ""},
    {"width(tavosys.rqlvideo)", "INTEGER", "RQLVIDEOWIDTH", "_dbvLong", "NOT", "NOT", "ALLOW", "NO"},
};

const char* const udfCreateFunction =
    "CREATE FUNCTION tavosys.%s RETURNS %s    SPECIFIC %s EXTERNAL NAME '%s!%s' %s NULL CALL    LANGUAGE C "
    "PARAMETER "
    "STYLE RQLSQL NO SQL    VARIANT EXTERNAL ACTION SCRATCHPAD FINAL CALL    %s PARALLEL %s DBINFO %s FENCED";

// The attribute columns, in the order they are added.
struct AttrColDeclaration {
  const char* name;
  const char* type;
};
const AttrColDeclaration videoAttrCol[] = {
    {"ALIGNVALUE", "SMALLINT"},     {"ASPECTRATIO", "SMALLINT"}, {"BITSPERSAMPLE", "SMALLINT"},
    {"COMPRESSION", "VARCHAR(8)"},  {"DURATION", "INTEGER"},     {"FORMAT", "VARCHAR(8)"},
    {"FRAMERATE", "SMALLINT"},      {"HEIGHT", "INTEGER"},       {"MAXBYTESPERSEC", "INTEGER"},
    {"NUMAUDIOTRACKS", "SMALLINT"}, {"NUMCHANNELS", "SMALLINT"}, {"NUMFRAMES", "INTEGER"},
    {"NUMVIDEOTRACKS", "SMALLINT"}, {"SAMPLINGRATE", "INTEGER"}, {"THUMBNAIL", "LONG VARCHAR FOR BIT DATA"},
    {"WIDTH", "INTEGER"},
};

std::string alterText(const std::string& table) {
  std::string s = "ALTER TABLE " + table;
  for (const AttrColDeclaration& c : videoAttrCol) s += std::string(" ") + "ADD " + c.name + " " + c.type;
  return s;
}

const kmx::benbl::MediaKind& kind() {
  static const kmx::benbl::MediaKind k{
      "RQLVIDEO", false,
      alterText,  {{videoUDF, sizeof videoUDF / sizeof videoUDF[0], udfCreateFunction, "kmxvudf", true}},
      6,          20};
  return k;
}

}  // namespace

using namespace kmx::benbl;

extern "C" {

KMX_API int32_t _dbvEnableDatabase(const char* spaces, const char* db, int32_t* sqlcode, char* msg) {
  return enableDatabase(kind(), db, spaces, sqlcode, msg);
}
KMX_API int32_t _dbvEnableTable(const char* spaces, const char* table, const char* db, const char* user,
                                int32_t* sqlcode, char* msg) {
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
  return disableTable(kind(), table, db, user, sqlcode, msg);
}
KMX_API int32_t _dbvDisableColumn(const char* table, const char* column, const char* db, const char* user,
                                  int32_t* sqlcode, char* msg) {
  return disableColumn(kind(), table, column, db, user, sqlcode, msg);
}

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
  if (int32_t rc = _dbbCreateFunctions(henv, hdbc, "RQLVIDEO", sqlcode, szErrorMsg, cbErrorMsgMax)) return rc;
  return createFunctionsCli(kind().udfs[0], henv, hdbc, sqlcode, szErrorMsg, cbErrorMsgMax, false, 0);
}
KMX_API int16_t _dbvDropFunctions(SQLHENV henv, SQLHDBC hdbc, int32_t* sqlcode, char* szErrorMsg,
                                  int16_t cbErrorMsgMax) {
  const int32_t rc = dropFunctionsCli(kind().udfs[0], henv, hdbc, sqlcode, szErrorMsg, cbErrorMsgMax);
  _dbbDropFunctions(henv, hdbc, "RQLVIDEO", sqlcode, szErrorMsg, cbErrorMsgMax);
  return rc;
}

}  // extern "C"
