// aenbl_udfs.h: the audio UDF definitions that enabling a database creates (one row per
// function: signature, result, specific name, entry of kmxaudf and the clauses) and the CREATE
// FUNCTION template they fill, in the template's order of clauses: name and signature, result,
// specific name, library and entry, null call, fenced, parallel, DBINFO.
#ifndef KMX_AUDIO_AENBL_UDFS_H
#define KMX_AUDIO_AENBL_UDFS_H

#include "benbl_udf.h"

namespace kmx::aenbl {

// The audio functions, in table order; entries in kmxaudf.
inline constexpr kmx::benbl::MediaUdf audioUDF[] = {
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

// Nine placeholders: signature, result, specific name, library, entry, then the words placed
// before NULL CALL, FENCED, PARALLEL and DBINFO. Filled with the first audioUDF row and library
// kmxaudf, it reads "CREATE FUNCTION tavosys.RQLAudioDebug(VARCHAR(70)) RETURNS VARCHAR(70)
// SPECIFIC RQLAudioDebug EXTERNAL NAME 'kmxaudf!_dbaDebug' NOT NULL CALL ... NOT FENCED ...
// DISALLOW PARALLEL NO DBINFO". A row with an empty word yields plain "NULL CALL" or "DBINFO".
inline constexpr const char* udfCreateFunction =
    "CREATE FUNCTION tavosys.%s RETURNS %s         SPECIFIC %s EXTERNAL NAME '%s!%s' %s NULL CALL         "
    "LANGUAGE C "
    "PARAMETER STYLE RQLSQL NO SQL         VARIANT EXTERNAL ACTION %s FENCED SCRATCHPAD FINAL CALL         "
    "%s "
    "PARALLEL %s DBINFO";

}  // namespace kmx::aenbl

#endif
