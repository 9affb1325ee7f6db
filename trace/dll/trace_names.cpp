// trace_names.cpp: the component table and the per-component function-name tables that
// turn the numbers of a trace record into names.
#include <cstddef>

#include "kmxtrace.h"

namespace kmx::trace {
namespace {

// One row of a component's function-name table.
struct kmxtFunctionTableEntry {
  // The function number as carried in a trace record. lookup scans every row, so the rows need not
  // be sorted.
  unsigned long id;
  const char* name;
};

// One row of the component table: the component's number, its name and the lookup of its
// function names (none for the unspecified component).
struct kmxtComponentFunctionTableEntry {
  unsigned long id;
  const char* name;
  // Null only for the unspecified component, which makes kmxtGetFunctionName give "<unknown>" for
  // every function number of component 0.
  const char* (*functionName)(unsigned long id) noexcept;
};

// One array shared by all the tables, so every unknown name is the same pointer.
const char kUnknown[] = "<unknown>";

// Row 0 is the fallback, so function numbers past 21 give "<unknown>".
const kmxtFunctionTableEntry baseFunctions[] = {
    {0, kUnknown},
    {1, "_BESTGETREMARKS"},
    {2, "_BESTGETIMPORTER"},
    {3, "_BESTGETIMPORTTIME"},
    {4, "_BESTGETFILENAME"},
    {5, "_BESTCOPYMETADATA"},
    {6, "_BESTEXPORTBLOB2FILE"},
    {7, "_BESTUPDATEREMARKS"},
    {8, "_BESTGETBLOB"},
    {9, "_BESTGETCONTENTSIZE"},
    {10, "_BESTGETUPDATOR"},
    {11, "_BESTGETFQFILENAME"},
    {12, "_BESTGETUPDATETIME"},
    {13, "_BESTACCESS"},
    {14, "_GRANTACCESS"},
    {15, "_REVOKEACCESS"},
    {16, "_GETGROUP"},
    {17, "_CHECKDBAAUTH"},
    {18, "_CHECKTABAUTH"},
    {19, "_STARTSERVER"},
    {20, "_STOPSERVER"},
    {21, "_GETSERVERSTATUS"},
};

// Rows 0 to 30; a function number of 31 or more falls back to row 0.
const kmxtFunctionTableEntry audioFunctions[] = {
    {0, kUnknown},
    {1, "_dbaEnableDatabaseSP"},
    {2, "_dbaEnableTableSP"},
    {3, "_dbaEnableColumnSP"},
    {4, "_dbaDisableDatabaseSP"},
    {5, "_dbaDisableTableSP"},
    {6, "_dbaDisableColumnSP"},
    {7, "_rqlaudioFromFile"},
    {8, "_rqlaudioFromUserFile"},
    {9, "_rqlaudioFromBlob"},
    {10, "_rqlaudioFromUserBlob"},
    {11, "_rqlaudioAppend"},
    {12, "_dbaChar"},
    {13, "_dbaFindName"},
    {14, "_dbaLong"},
    {15, "_dbaSmallint"},
    {16, "_contentFromBlob"},
    {17, "_contentFromFile"},
    {18, "_contentFromUserBlob"},
    {19, "_contentFromUserFile"},
    {20, "_replaceFromBlob"},
    {21, "_replaceFromFile"},
    {22, "_replaceFromUserBlob"},
    {23, "_replaceFromUserFile"},
    {24, "_dbaDebug"},
    {25, "_rqlaudioFromLoc"},
    {26, "_rqlaudioFromUserLoc"},
    {27, "_contentFromLoc"},
    {28, "_contentFromUserLoc"},
    {29, "_replaceFromLoc"},
    {30, "_replaceFromUserLoc"},
};

// The locator entries (30 to 35) have no rows: they name as "<unknown>".
const kmxtFunctionTableEntry imageFunctions[] = {
    {0, kUnknown},
    {1, "_dbiEnableDatabaseSP"},
    {2, "_dbiEnableTableSP"},
    {3, "_dbiEnableColumnSP"},
    {4, "_dbiDisableDatabaseSP"},
    {5, "_dbiDisableTableSP"},
    {6, "_dbiDisableColumnSP"},
    {7, "_dbiTestSP"},
    {8, "_dbiDebugSP"},
    {9, "_dbiDebug"},
    {10, "_dbiLong"},
    {11, "_dbiChar"},
    {12, "_dbiLongVarchar"},
    {13, "_dbiUpdateThumbnailFromBuffer"},
    {14, "_rqlimageAppend"},
    {15, "_dbiReplaceFromFileWithoutFormatConversion"},
    {16, "_dbiReplaceFromFileWithFormatConversion"},
    {17, "_dbiReplaceFromFileWithUserSuppliedFormat"},
    {18, "_dbiReplaceFromBufferWithoutFormatConversion"},
    {19, "_dbiReplaceFromBufferWithFormatConversion"},
    {20, "_dbiReplaceFromBufferWithUserSuppliedFormat"},
    {21, "_dbiImportFromBufferWithFormatConversion"},
    {22, "_dbiImportFromBufferWithUserSuppliedFormat"},
    {23, "_dbiImportFromBufferWithoutFormatConversion"},
    {24, "_dbiImportFromFileWithFormatConversion"},
    {25, "_dbiImportFromFileWithUserSuppliedFormat"},
    {26, "_dbiImportFromFileWithoutFormatConversion"},
    {27, "_dbiUpdateThumbnailFromFile"},
    {28, "_dbiExportToFileWithFormatConversion"},
    {29, "_dbiExportToBufferWithFormatConversion"},
};

// Rows 0 to 25; a function number of 26 or more gives "<unknown>".
const kmxtFunctionTableEntry videoFunctions[] = {
    {0, kUnknown},
    {1, "_contentFromFile"},
    {2, "_contentFromUserFile"},
    {3, "_contentFromBlob"},
    {4, "_contentFromUserBlob"},
    {5, "_replaceFromFile"},
    {6, "_replaceFromUserFile"},
    {7, "_replaceFromBlob"},
    {8, "_replaceFromUserBlob"},
    {9, "_dbvLong"},
    {10, "_dbvSmallint"},
    {11, "_dbvChar"},
    {12, "_dbvLongVarchar"},
    {13, "_dbvLongVarcharUpdate"},
    {14, "_rqlvideoAppend"},
    {15, "_rqlvideoFromFile"},
    {16, "_rqlvideoFromUserFile"},
    {17, "_rqlvideoFromBlob"},
    {18, "_rqlvideoFromUserBlob"},
    {19, "udfPrepareVideo"},
    {20, "_dbvEnableDatabaseSP"},
    {21, "_dbvEnableTableSP"},
    {22, "_dbvEnableColumnSP"},
    {23, "_dbvDisableDatabaseSP"},
    {24, "_dbvDisableTableSP"},
    {25, "_dbvDisableColumnSP"},
};

// Only the fallback row, so every function number gives "<unknown>".
const kmxtFunctionTableEntry vexoFunctions[] = {{0, kUnknown}};

// A single row, whose name comes back for every function number, matched or not.
const kmxtFunctionTableEntry srvFunctions[] = {{0, "SQLSERVER"}};

// The name of the first row with number id; the first row's name when none has it.
template <size_t N>
const char* lookup(const kmxtFunctionTableEntry (&table)[N], unsigned long id) noexcept {
  // A linear scan. N is deduced from the array, so adding a row needs no count. If a number
  // appears twice, the first row wins.
  for (const kmxtFunctionTableEntry& e : table)
    if (e.id == id) return e.name;
  // Needs a table with at least one row; each table here starts with a row 0.
  return table[0].name;
}

}  // namespace
}  // namespace kmx::trace

// The per-component lookups are exported, so they can be called directly without the component
// table.
extern "C" KMX_API const char* kmxtGetBaseComponentFunctionName(unsigned long id) noexcept {
  return kmx::trace::lookup(kmx::trace::baseFunctions, id);
}
extern "C" KMX_API const char* kmxtGetAudioComponentFunctionName(unsigned long id) noexcept {
  return kmx::trace::lookup(kmx::trace::audioFunctions, id);
}
extern "C" KMX_API const char* kmxtGetImageComponentFunctionName(unsigned long id) noexcept {
  return kmx::trace::lookup(kmx::trace::imageFunctions, id);
}
extern "C" KMX_API const char* kmxtGetVideoComponentFunctionName(unsigned long id) noexcept {
  return kmx::trace::lookup(kmx::trace::videoFunctions, id);
}
extern "C" KMX_API const char* kmxtGetVEXOComponentFunctionName(unsigned long id) noexcept {
  return kmx::trace::lookup(kmx::trace::vexoFunctions, id);
}
extern "C" KMX_API const char* kmxtGetSRVComponentFunctionName(unsigned long id) noexcept {
  return kmx::trace::lookup(kmx::trace::srvFunctions, id);
}

namespace kmx::trace {
namespace {

// Row order affects only the search. The component numbers come from the kmxt constants in
// kmxtrace.h, and the test expects them to be 0 to 6 in this order.
const kmxtComponentFunctionTableEntry componentFunctionTable[] = {
    {kmxtUnspecifiedComponent, kUnknown, nullptr},
    {kmxtBaseComponent, "base", kmxtGetBaseComponentFunctionName},
    {kmxtAudioComponent, "audio", kmxtGetAudioComponentFunctionName},
    {kmxtImageComponent, "image", kmxtGetImageComponentFunctionName},
    {kmxtVEXOComponent, "vexo", kmxtGetVEXOComponentFunctionName},
    {kmxtSRVComponent, "SQLSERVER", kmxtGetSRVComponentFunctionName},
    {kmxtVideoComponent, "video", kmxtGetVideoComponentFunctionName},
};

// Returns null when no row has the number, for example 1000.
const kmxtComponentFunctionTableEntry* component(unsigned long id) noexcept {
  for (const kmxtComponentFunctionTableEntry& e : componentFunctionTable)
    if (e.id == id) return &e;
  return nullptr;
}

}  // namespace
}  // namespace kmx::trace

extern "C" KMX_API const char* kmxtGetComponentName(unsigned long id) noexcept {
  const auto* c = kmx::trace::component(id);
  // A component with no row is named "<unknown>".
  return c ? c->name : kmx::trace::kUnknown;
}

extern "C" KMX_API const char* kmxtGetFunctionName(unsigned long cid, unsigned long fid) noexcept {
  const auto* c = kmx::trace::component(cid);
  // An unknown component, or one with no lookup, gives "<unknown>". For example, (2, 25) finds the
  // audio row, whose lookup returns "_rqlaudioFromLoc".
  return c && c->functionName ? c->functionName(fid) : kmx::trace::kUnknown;
}
