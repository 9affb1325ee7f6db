// ienbl_udfs.h: the image UDF definitions that enabling a database creates (one row per
// function: signature, result, specific name, entry of kmxiudf and the clauses) and the CREATE
// FUNCTION template they fill, in the template's order of clauses: name and signature, result,
// specific name, library and entry, null call, fenced, parallel, DBINFO.
#ifndef KMX_IMAGE_IENBL_UDFS_H
#define KMX_IMAGE_IENBL_UDFS_H

#include "benbl_udf.h"

namespace kmx::ienbl {

// The image functions, in table order; entries in kmxiudf.
inline constexpr kmx::benbl::MediaUdf imageUDF[] = {
    {"format(tavosys.RQLImage)", "VARCHAR(8)", "RQLImageFormat", "_dbiChar", "NOT", "NOT", "ALLOW", "NO"},
    {"width(tavosys.RQLImage)", "INTEGER", "RQLImageWidth", "_dbiLong", "NOT", "NOT", "ALLOW", "NO"},
    {"height(tavosys.RQLImage)", "INTEGER", "RQLImageHeight", "_dbiLong", "NOT", "NOT", "ALLOW", "NO"},
    {"numColors(tavosys.RQLImage)", "INTEGER", "RQLImageNumColors", "_dbiLong", "NOT", "NOT", "ALLOW", "NO"},
    {"thumbnail(tavosys.RQLImage)", "LONG VARCHAR FOR BIT DATA", "RQLImageThumbnail", "_dbiLongVarchar",
     "NOT", "NOT", "ALLOW", "NO"},
    {"thumbnail(tavosys.RQLImage, VARCHAR(4000))", "tavosys.RQLImage", "RQLImageUpdateTN1",
     "_dbiUpdateThumbnailFromFile", "", "NOT", "ALLOW", ""},
    {"thumbnail(tavosys.RQLImage, LONG VARCHAR FOR BIT DATA)", "tavosys.RQLImage", "RQLImageUpdateTN2",
     "_dbiUpdateThumbnailFromBuffer", "", "NOT", "ALLOW", ""},
    {"iTestLong(VARCHAR(6))", "INTEGER", "RQLImageTLong", "_dbiLong", "NOT", "NOT", "ALLOW", "NO"},
    {"iTestChar(VARCHAR(6))", "VARCHAR(18)", "RQLImageTChar", "_dbiChar", "NOT", "NOT", "ALLOW", "NO"},
    {"iTestLongVar(VARCHAR(6))", "VARCHAR(18) FOR BIT DATA", "RQLImageTLongVar", "_dbiLongVarchar", "NOT",
     "NOT", "ALLOW", "NO"},
    {"RQLImageDebug(VARCHAR(70))", "VARCHAR(70)", "RQLImageDebug", "_dbiDebug", "NOT", "NOT", "ALLOW", "NO"},
    {"RQLImage(VARCHAR(18), LONG VARCHAR, VARCHAR(8), INTEGER, LONG VARCHAR)", "tavosys.RQLImage",
     "RQLImageImportF1", "_dbiImportFromFileWithoutFormatConversion", "", "NOT", "DISALLOW", ""},
    {"RQLImage(VARCHAR(18), LONG VARCHAR, VARCHAR(8), VARCHAR(8), LONG VARCHAR, LONG VARCHAR)",
     "tavosys.RQLImage", "RQLImageImportF2", "_dbiImportFromFileWithFormatConversion", "", "NOT", "DISALLOW",
     ""},
    {"RQLImage(VARCHAR(18), LONG VARCHAR, INTEGER, LONG VARCHAR, LONG VARCHAR FOR BIT DATA, LONG VARCHAR FOR "
     "BIT DATA)",
     "tavosys.RQLImage", "RQLImageImportF3", "_dbiImportFromFileWithUserSuppliedFormat", "", "NOT",
     "DISALLOW", ""},
    {"RQLImage(VARCHAR(18), BLOB(2 g) AS LOCATOR, VARCHAR(8), INTEGER, LONG VARCHAR, LONG VARCHAR)",
     "tavosys.RQLImage", "RQLImageImportC1", "_dbiImportFromBufferWithoutFormatConversion", "", "NOT",
     "DISALLOW", ""},
    {"RQLImage(VARCHAR(18), BLOB(2 g) AS LOCATOR, VARCHAR(8), INTEGER, VARCHAR(8), LONG VARCHAR, LONG "
     "VARCHAR)",
     "tavosys.RQLImage", "RQLImageImportC2", "_dbiImportFromBufferWithFormatConversion", "", "NOT",
     "DISALLOW", ""},
    {"RQLImage(VARCHAR(18), BLOB(2 g) AS LOCATOR, INTEGER, LONG VARCHAR, LONG VARCHAR, LONG VARCHAR FOR BIT "
     "DATA, LONG VARCHAR FOR BIT DATA)",
     "tavosys.RQLImage", "RQLImageImportC3", "_dbiImportFromBufferWithUserSuppliedFormat", "", "NOT",
     "DISALLOW", ""},
    {"content(tavosys.RQLImage, VARCHAR(8))", "BLOB(2 g) as locator", "RQLImageEx2Buffer",
     "_dbiExportToBufferWithFormatConversion", "NOT", "NOT", "ALLOW", ""},
    {"content(tavosys.RQLImage, LONG VARCHAR, INTEGER, VARCHAR(8))", "VARCHAR(254)", "RQLImageEx2File",
     "_dbiExportToFileWithFormatConversion", "NOT", "NOT", "ALLOW", ""},
    {"Content(tavosys.RQLImage, LONG VARCHAR, VARCHAR(8), INTEGER)", "tavosys.RQLImage", "RQLImageUpdateF1",
     "_dbiUpdateFromFileWithoutFormatConversion", "", "NOT", "ALLOW", ""},
    {"Content(tavosys.RQLImage, LONG VARCHAR, VARCHAR(8), VARCHAR(8), LONG VARCHAR)", "tavosys.RQLImage",
     "RQLImageUpdateF2", "_dbiUpdateFromFileWithFormatConversion", "", "NOT", "ALLOW", ""},
    {"Content(tavosys.RQLImage, LONG VARCHAR, INTEGER, LONG VARCHAR FOR BIT DATA, LONG VARCHAR FOR BIT DATA)",
     "tavosys.RQLImage", "RQLImageUpdateF3", "_dbiUpdateFromFileWithUserSuppliedFormat", "", "NOT", "ALLOW",
     ""},
    {"Content(tavosys.RQLImage, BLOB(2 g) AS LOCATOR, VARCHAR(8), INTEGER, LONG VARCHAR)", "tavosys.RQLImage",
     "RQLImageUpdateC1", "_dbiUpdateFromBufferWithoutFormatConversion", "", "NOT", "ALLOW", ""},
    {"Content(tavosys.RQLImage, BLOB(2 g) AS LOCATOR, VARCHAR(8), INTEGER, VARCHAR(8), LONG VARCHAR)",
     "tavosys.RQLImage", "RQLImageUpdateC2", "_dbiUpdateFromBufferWithFormatConversion", "", "NOT", "ALLOW",
     ""},
    {"Content(tavosys.RQLImage, BLOB(2 g) AS LOCATOR, INTEGER, LONG VARCHAR, LONG VARCHAR FOR BIT DATA, LONG "
     "VARCHAR FOR BIT DATA)",
     "tavosys.RQLImage", "RQLImageUpdateC3", "_dbiUpdateFromBufferWithUserSuppliedFormat", "", "NOT", "ALLOW",
     ""},
    {"Replace(tavosys.RQLImage, LONG VARCHAR, VARCHAR(8), INTEGER, LONG VARCHAR)", "tavosys.RQLImage",
     "RQLImageReplaceF1", "_dbiReplaceFromFileWithoutFormatConversion", "", "NOT", "ALLOW", ""},
    {"Replace(tavosys.RQLImage, LONG VARCHAR, VARCHAR(8), VARCHAR(8), LONG VARCHAR, LONG VARCHAR)",
     "tavosys.RQLImage", "RQLImageReplaceF2", "_dbiReplaceFromFileWithFormatConversion", "", "NOT", "ALLOW",
     ""},
    {"Replace(tavosys.RQLImage, LONG VARCHAR, INTEGER, LONG VARCHAR, LONG VARCHAR FOR BIT DATA, LONG VARCHAR "
     "FOR BIT DATA)",
     "tavosys.RQLImage", "RQLImageReplaceF3", "_dbiReplaceFromFileWithUserSuppliedFormat", "", "NOT", "ALLOW",
     ""},
    {"Replace(tavosys.RQLImage, BLOB(2 g) AS LOCATOR, VARCHAR(8), INTEGER, LONG VARCHAR, LONG VARCHAR)",
     "tavosys.RQLImage", "RQLImageReplaceC1", "_dbiReplaceFromBufferWithoutFormatConversion", "", "NOT",
     "ALLOW", ""},
    {"Replace(tavosys.RQLImage, BLOB(2 g) AS LOCATOR, VARCHAR(8), INTEGER, VARCHAR(8), LONG VARCHAR, LONG "
     "VARCHAR)",
     "tavosys.RQLImage", "RQLImageReplaceC2", "_dbiReplaceFromBufferWithFormatConversion", "", "NOT", "ALLOW",
     ""},
    {"Replace(tavosys.RQLImage, BLOB(2 g) AS LOCATOR, INTEGER, LONG VARCHAR, LONG VARCHAR, LONG VARCHAR FOR "
     "BIT DATA, LONG VARCHAR FOR BIT DATA)",
     "tavosys.RQLImage", "RQLImageReplaceC3", "_dbiReplaceFromBufferWithUserSuppliedFormat", "", "NOT",
     "ALLOW", ""},
    {"append(tavosys.rqlimage,BLOB(2 M),integer)", "tavosys.rqlimage", "RQLImageAppend", "_rqlimageAppend",
     "NOT", "NOT", "ALLOW", ""},
    {"RQLImage(VARCHAR(18), LONG VARCHAR, VARCHAR(8), VARCHAR(8), VARCHAR(100), LONG VARCHAR, LONG VARCHAR)",
     "tavosys.RQLImage", "RQLImageImportF2o", "_dbiImportFromFileWithFormatConversionOptions", "", "NOT",
     "DISALLOW", ""},
    {"RQLImage(VARCHAR(18), BLOB(2 G) AS LOCATOR, VARCHAR(8), LONG VARCHAR, LONG VARCHAR)",
     "tavosys.RQLImage", "RQLImageImportT1", "_dbiImportFromLocatorWithoutFormatConversion", "", "NOT",
     "DISALLOW", ""},
    {"RQLImage(VARCHAR(18), BLOB(2 G) AS LOCATOR, VARCHAR(8), VARCHAR(8), LONG VARCHAR, LONG VARCHAR)",
     "tavosys.RQLImage", "RQLImageImportT2", "_dbiImportFromLocatorWithFormatConversion", "", "NOT",
     "DISALLOW", ""},
    {"RQLImage(VARCHAR(18), BLOB(2 g) AS LOCATOR, VARCHAR(8), VARCHAR(8), VARCHAR(100), LONG VARCHAR, LONG "
     "VARCHAR)",
     "tavosys.RQLImage", "RQLImageImportT2o", "_dbiImportFromLocatorWithFormatConversionOptions", "", "NOT",
     "DISALLOW", ""},
    {"RQLImage(VARCHAR(18), BLOB(2 G) AS LOCATOR, LONG VARCHAR, LONG VARCHAR, LONG VARCHAR FOR BIT DATA, "
     "LONG VARCHAR FOR BIT DATA)",
     "tavosys.RQLImage", "RQLImageImportT3", "_dbiImportFromLocatorWithUserSuppliedAttributes", "", "NOT",
     "DISALLOW", ""},
    {"content(tavosys.RQLImage, LONG VARCHAR, INTEGER,VARCHAR(8), VARCHAR(100))", "VARCHAR(254)",
     "RQLImageEx2Fileo", "_dbiExportToFileWithFormatConversionOptions", "NOT", "NOT", "ALLOW", ""},
    {"content(tavosys.RQLImage, VARCHAR(8), VARCHAR(100))", "BLOB(2 g) as locator", "RQLImageEx2Buffero",
     "_dbiExportToBufferWithFormatConversionOptions", "NOT", "NOT", "ALLOW", ""},
    {"Content(tavosys.RQLImage, LONG VARCHAR, VARCHAR(8), VARCHAR(8),VARCHAR(100), LONG VARCHAR)",
     "tavosys.RQLImage", "RQLImageUpdateF2o", "_dbiUpdateFromFileWithFormatConversionOptions", "", "NOT",
     "ALLOW", ""},
    {"Content(tavosys.RQLImage, BLOB(2 G) AS LOCATOR, VARCHAR(8), LONG VARCHAR)", "tavosys.RQLImage",
     "RQLImageUpdateT1", "_dbiUpdateFromLocatorWithoutFormatConversion", "", "NOT", "ALLOW", ""},
    {"Content(tavosys.RQLImage, BLOB(2 G) AS LOCATOR, VARCHAR(8), VARCHAR(8), LONG VARCHAR)",
     "tavosys.RQLImage", "RQLImageUpdateT2", "_dbiUpdateFromLocatorWithFormatConversion", "", "NOT", "ALLOW",
     ""},
    {"Content(tavosys.RQLImage, BLOB(2 G) AS LOCATOR, VARCHAR(8), VARCHAR(8), VARCHAR(100), LONG VARCHAR)",
     "tavosys.RQLImage", "RQLImageUpdateT2o", "_dbiUpdateFromLocatorWithFormatConversionOptions", "", "NOT",
     "ALLOW", ""},
    {"Content(tavosys.RQLImage, BLOB(2 G) AS LOCATOR, LONG VARCHAR, LONG VARCHAR FOR BIT DATA, LONG VARCHAR "
     "FOR BIT DATA)",
     "tavosys.RQLImage", "RQLImageUpdateT3", "_dbiUpdateFromLocatorWithUserSuppliedAttributes", "", "NOT",
     "ALLOW", ""},
    {"Replace(tavosys.RQLImage, LONG VARCHAR, VARCHAR(8), VARCHAR(8), VARCHAR(100), LONG VARCHAR, LONG "
     "VARCHAR)",
     "tavosys.RQLImage", "RQLImageReplaceF2o", "_dbiReplaceFromFileWithFormatConversionOptions", "", "NOT",
     "ALLOW", ""},
    {"Replace(tavosys.RQLImage, BLOB(2 G) AS LOCATOR, VARCHAR(8), LONG VARCHAR, LONG VARCHAR)",
     "tavosys.RQLImage", "RQLImageReplaceT1", "_dbiReplaceFromLocatorWithoutFormatConversion", "", "NOT",
     "ALLOW", ""},
    {"Replace(tavosys.RQLImage, BLOB(2 G) AS LOCATOR, VARCHAR(8), VARCHAR(8), LONG VARCHAR, LONG VARCHAR)",
     "tavosys.RQLImage", "RQLImageReplaceT2", "_dbiReplaceFromLocatorWithFormatConversion", "", "NOT",
     "ALLOW", ""},
    {"Replace(tavosys.RQLImage, BLOB(2 G) AS LOCATOR, VARCHAR(8), VARCHAR(8), VARCHAR(100), LONG VARCHAR, "
     "LONG VARCHAR)",
     "tavosys.RQLImage", "RQLImageReplaceT2o", "_dbiReplaceFromLocatorWithFormatConversionOptions", "", "NOT",
     "ALLOW", ""},
    {"Replace(tavosys.RQLImage, BLOB(2 G) AS LOCATOR, LONG VARCHAR, LONG VARCHAR, LONG VARCHAR FOR BIT DATA, "
     "LONG VARCHAR FOR BIT DATA)",
     "tavosys.RQLImage", "RQLImageReplaceT3", "_dbiReplaceFromLocatorWithUserSuppliedAttributes", "", "NOT",
     "ALLOW", ""},
};

// Fills nine %s slots in order: the signature, the result, the specific name, then the library and
// the entry on either side of the '!', then a row's null-call, fenced, parallel and DBINFO words.
// Each of those last four words goes in front of its clause, and an empty word leaves the bare
// clause. The width row gives NOT NULL CALL, NOT FENCED, ALLOW PARALLEL and NO DBINFO.
// RQLImageImportF1, whose null-call and DBINFO words are empty, gives NULL CALL, DISALLOW PARALLEL
// and DBINFO. Unlike udfVexoCreateFunction, it declares EXTERNAL ACTION.
inline constexpr const char* udfCreateFunction =
    "CREATE FUNCTION tavosys.%s RETURNS %s         SPECIFIC %s EXTERNAL NAME '%s!%s' %s NULL CALL         "
    "LANGUAGE C "
    "PARAMETER STYLE RQLSQL NO SQL         VARIANT EXTERNAL ACTION %s FENCED SCRATCHPAD FINAL CALL         "
    "%s "
    "PARALLEL %s DBINFO";

// The score tables of the image query engine, in table order; entries in kmxqapi.
inline constexpr kmx::benbl::MediaUdf vexoScoreTableUDF[] = {
    {"ZVSCORETBFROMNAME(VARCHAR(18),VARCHAR(32),VARCHAR(18))",
     "TABLE (IMAGE_ID TAVOSYS.RQLIMAGE, SCORE DOUBLE)", "ZVSCORETAB1", "_ZVSCORETABLEFROMNAMEMAX", "NOT",
     "NOT", "DISALLOW", ""},
    {"ZVSCORETBFROMNAME(VARCHAR(18),VARCHAR(32),VARCHAR(18),INTEGER)",
     "TABLE (IMAGE_ID TAVOSYS.RQLIMAGE, SCORE DOUBLE)", "ZVSCORETAB2", "_ZVSCORETABLEFROMNAME", "NOT", "NOT",
     "DISALLOW", ""},
    {"ZVSCORETBFROMSTR(VARCHAR(1024),VARCHAR(32),VARCHAR(18),INTEGER)",
     "TABLE (IMAGE_ID TAVOSYS.RQLIMAGE, SCORE DOUBLE)", "ZVSCORETAB3", "_ZVSCORETABLEFROMSTRING", "", "NOT",
     "DISALLOW", ""},
    {"ZVSCORETBFROMSTR(VARCHAR(1024),VARCHAR(32),VARCHAR(18))",
     "TABLE (IMAGE_ID TAVOSYS.RQLIMAGE, SCORE DOUBLE)", "ZVSCORETAB4", "_ZVSCORETABLEFROMSTRINGMAX", "",
     "NOT", "DISALLOW", ""},
};

// Its scoring and ranking functions, in table order; entries in kmxqapi. The functions of a
// query string or a query name are called with null arguments too (null call), so that their
// entries answer a null with 38600 rather than the database returning null or no rows.
inline constexpr kmx::benbl::MediaUdf vexoScoreUDF[] = {
    {"ZVRANK(VARCHAR(18),tavosys.RQLImage)", "INTEGER", "VEXORANK", "_ZVRANK", "", "NOT", "ALLOW", ""},
    {"ZVSCORE(VARCHAR(18),tavosys.RQLImage)", "DOUBLE", "VEXOSCORE", "_ZVSCORE", "NOT", "NOT", "ALLOW", ""},
    {"ZVSCOREFROMNAME(VARCHAR(18),tavosys.RQLImage)", "DOUBLE", "VEXOSCOREFROMNAME", "_ZVSCORE", "NOT", "NOT",
     "ALLOW", ""},
    {"ZVSCOREFROMSTR(VARCHAR(1024),tavosys.RQLImage)", "DOUBLE", "VEXOSCOREFROMSTR", "_ZVSCOREFROMSTRING", "",
     "NOT", "ALLOW", ""},
    {"ZVSCOREFROMNAME( tavosys.RQLImage, VARCHAR(18) )", "DOUBLE", "ZVSCOREFROMNAME", "_VEXOSCORE", "NOT",
     "NOT", "ALLOW", ""},
    {"ZVSCOREFROMSTR ( tavosys.RQLImage, VARCHAR(1024) )", "DOUBLE", "ZVSCOREFROMSTR", "_VEXOSCORE", "",
     "NOT", "ALLOW", ""},
};

// The CREATE FUNCTION template of both, with the clauses of udfCreateFunction.
inline constexpr const char* udfVexoCreateFunction =
    "CREATE FUNCTION tavosys.%s RETURNS %s         SPECIFIC %s EXTERNAL NAME '%s!%s' %s NULL CALL         "
    "LANGUAGE C "
    "PARAMETER STYLE RQLSQL NO SQL         VARIANT NO EXTERNAL ACTION %s FENCED SCRATCHPAD FINAL CALL        "
    " %s "
    "PARALLEL %s DBINFO";

}  // namespace kmx::ienbl

#endif
