// venbl_udfs.h: the video UDF definitions that enabling a database creates (one row per
// function: signature, result, specific name, entry of kmxvudf and the clauses) and the CREATE
// FUNCTION template they fill, in the template's order of clauses: name and signature, result,
// specific name, library and entry, null call, parallel, DBINFO, fenced.
#ifndef KMX_VIDEO_VENBL_UDFS_H
#define KMX_VIDEO_VENBL_UDFS_H

#include "benbl_udf.h"

namespace kmx::venbl {

// The video functions, in table order; entries in kmxvudf.
inline constexpr kmx::benbl::MediaUdf videoUDF[] = {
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

// Nine %s placeholders, filled in this order: name and signature, result, specific name, library,
// entry, null call, parallel, DBINFO and fenced. Each videoUDF row supplies all of these except
// the library. Adjacent literals join, so "LANGUAGE C PARAMETER STYLE RQLSQL" reads as one clause.
// An empty null-call or fenced string leaves only " NULL CALL" or " FENCED" in the statement. For
// example, the alignvalue row yields "NOT NULL CALL", "NOT PARALLEL", "ALLOW DBINFO" and "NO
// FENCED".
inline constexpr const char* udfCreateFunction =
    "CREATE FUNCTION tavosys.%s RETURNS %s    SPECIFIC %s EXTERNAL NAME '%s!%s' %s NULL CALL    LANGUAGE C "
    "PARAMETER "
    "STYLE RQLSQL NO SQL    VARIANT EXTERNAL ACTION SCRATCHPAD FINAL CALL    %s PARALLEL %s DBINFO %s FENCED";

}  // namespace kmx::venbl

#endif
