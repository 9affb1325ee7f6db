// kmxtrace.h: the trace calls of the trace library kmxtrace, exported to the UDF and
// stored-procedure libraries: the flag sqlt_trace_enabled, the connection to the trace
// daemon, the three record families (_sqlt_api_*, _sqlt_cei_*, _sqlt_fnc_*) and the
// shared functions behind them, the component and function name tables, the dump of
// binary data, and the crash aid.
//
// Divided into: record kinds and record layout; component and function numbers;
// connection; record calls; names; dump; crash aid.
//
// Calling pattern: before its first trace call in an entry point a caller runs
// _sqlt_trace_init(nullptr) while sqlt_trace_enabled is 0, and makes each trace call only
// while sqlt_trace_enabled is 1. No call returns an error: a record that cannot be sent
// is lost, and a failed send switches tracing off for the rest of the process.
#ifndef KMX_TRACE_KMXTRACE_H
#define KMX_TRACE_KMXTRACE_H

#include <stdint.h>

#include "kmxapi.h"

#ifdef __cplusplus
#define KMXT_NOEXCEPT noexcept
extern "C" {
#else
#define KMXT_NOEXCEPT
#endif

// ---- record kinds and record layout ---------------------------------------------------------

// The first word of every trace record.
enum TraceType {
  ENDOFTRACEBLOCK = 0,  // not sent by the library
  TRACEAPIDATA = 1,
  TRACEAPIENTRY = 2,
  TRACEAPIRETCODE = 3,
  TRACECEIDATA = 4,
  TRACECEIENTRY = 5,
  TRACECEIRETCODE = 6,
  TRACEFNCDATA = 7,
  TRACEFNCENTRY = 8,
  TRACEFNCRETCODE = 9
};

// Packet codes of the trace pipe "\trace\queue" (its own codes, not the SQL request
// protocol's).
enum {
  KMXT_CODE_PRESENCE = 5,       // presence check; reply 17 with the word 0
  KMXT_CODE_REPLY = 17,         // reply: one 32-bit result word
  KMXT_CODE_STATUS_REPLY = 22,  // reply: result word, then the status text as a string
  KMXT_CODE_STATUS = 23,        // status request
  KMXT_CODE_ENTRY = 57,         // entry record, 5 words
  KMXT_CODE_DATA = 58,          // data record, 7 words and the data bytes
  KMXT_CODE_RETCODE = 59,       // return-code record, 6 words
  KMXT_CODE_STOP = 61           // stop request; reply 17 with the word 0, then the daemon ends
};

// Result word of a reply to a code the daemon does not know.
#define KMXT_UNKNOWN_REQUEST (-202)

// Words of each record (4 bytes each, little-endian); a data record's data bytes follow
// its seventh word, which counts them.
#define KMXT_ENTRY_WORDS 5
#define KMXT_DATA_WORDS 7
#define KMXT_RETCODE_WORDS 6

// What is sent in place of an absent data item: "<null>" and its NUL.
#define KMXT_NULL_STRING_LENGTH 7

// The pipe of the trace daemon.
#define KMXT_PIPE_NAME "\\trace\\queue"

// ---- component and function numbers ---------------------------------------------------------

enum kmxtComponentID {
  kmxtUnspecifiedComponent = 0,
  kmxtBaseComponent = 1,
  kmxtAudioComponent = 2,
  kmxtImageComponent = 3,
  kmxtVEXOComponent = 4,
  kmxtSRVComponent = 5,
  kmxtVideoComponent = 6
};

enum kmxtBaseComponentFunctionID {
  kmxtBaseComponentFunctionUnspecified = 0,
  kmxtBaseComponentFunction_BESTGETREMARKS = 1,
  kmxtBaseComponentFunction_BESTGETIMPORTER = 2,
  kmxtBaseComponentFunction_BESTGETIMPORTTIME = 3,
  kmxtBaseComponentFunction_BESTGETFILENAME = 4,
  kmxtBaseComponentFunction_BESTCOPYMETADATA = 5,
  kmxtBaseComponentFunction_BESTEXPORTBLOB2FILE = 6,
  kmxtBaseComponentFunction_BESTUPDATEREMARKS = 7,
  kmxtBaseComponentFunction_BESTGETBLOB = 8,
  kmxtBaseComponentFunction_BESTGETCONTENTSIZE = 9,
  kmxtBaseComponentFunction_BESTGETUPDATOR = 10,
  kmxtBaseComponentFunction_BESTGETFQFILENAME = 11,
  kmxtBaseComponentFunction_BESTGETUPDATETIME = 12,
  kmxtBaseComponentFunction_BESTACCESS = 13,
  kmxtBaseComponentFunction_GRANTACCESS = 14,
  kmxtBaseComponentFunction_REVOKEACCESS = 15,
  kmxtBaseComponentFunction_GETGROUP = 16,
  kmxtBaseComponentFunction_CHECKDBAAUTH = 17,
  kmxtBaseComponentFunction_CHECKTABAUTH = 18,
  kmxtBaseComponentFunction_STARTSERVER = 19,
  kmxtBaseComponentFunction_STOPSERVER = 20,
  kmxtBaseComponentFunction_GETSERVERSTATUS = 21
};

enum kmxtAudioComponentFunctionID {
  kmxtAudioComponentFunctionUnspecified = 0,
  kmxtAudioComponentFunction_dbaEnableDatabaseSP = 1,
  kmxtAudioComponentFunction_dbaEnableTableSP = 2,
  kmxtAudioComponentFunction_dbaEnableColumnSP = 3,
  kmxtAudioComponentFunction_dbaDisableDatabaseSP = 4,
  kmxtAudioComponentFunction_dbaDisableTableSP = 5,
  kmxtAudioComponentFunction_dbaDisableColumnSP = 6,
  kmxtAudioComponentFunction_rqlaudioFromFile = 7,
  kmxtAudioComponentFunction_rqlaudioFromUserFile = 8,
  kmxtAudioComponentFunction_rqlaudioFromBlob = 9,
  kmxtAudioComponentFunction_rqlaudioFromUserBlob = 10,
  kmxtAudioComponentFunction_dbaAudioFromUserBlob = 10,  // the audio UDFs' name for entry 10
  kmxtAudioComponentFunction_rqlaudioAppend = 11,
  kmxtAudioComponentFunction_dbaChar = 12,
  kmxtAudioComponentFunction_dbaFindName = 13,
  kmxtAudioComponentFunction_dbaLong = 14,
  kmxtAudioComponentFunction_dbaSmallint = 15,
  kmxtAudioComponentFunction_contentFromBlob = 16,
  kmxtAudioComponentFunction_contentFromFile = 17,
  kmxtAudioComponentFunction_contentFromUserBlob = 18,
  kmxtAudioComponentFunction_contentFromUserFile = 19,
  kmxtAudioComponentFunction_replaceFromBlob = 20,
  kmxtAudioComponentFunction_replaceFromFile = 21,
  kmxtAudioComponentFunction_replaceFromUserBlob = 22,
  kmxtAudioComponentFunction_replaceFromUserFile = 23,
  kmxtAudioComponentFunction_dbaDebug = 24,
  kmxtAudioComponentFunction_rqlaudioFromLoc = 25,
  kmxtAudioComponentFunction_rqlaudioFromUserLoc = 26,
  kmxtAudioComponentFunction_contentFromLoc = 27,
  kmxtAudioComponentFunction_contentFromUserLoc = 28,
  kmxtAudioComponentFunction_replaceFromLoc = 29,
  kmxtAudioComponentFunction_replaceFromUserLoc = 30
};

enum kmxtImageComponentFunctionID {
  kmxtImageComponentFunctionUnspecified = 0,
  kmxtImageComponentFunction_dbiEnableDatabaseSP = 1,
  kmxtImageComponentFunction_dbiEnableTableSP = 2,
  kmxtImageComponentFunction_dbiEnableColumnSP = 3,
  kmxtImageComponentFunction_dbiDisableDatabaseSP = 4,
  kmxtImageComponentFunction_dbiDisableTableSP = 5,
  kmxtImageComponentFunction_dbiDisableColumnSP = 6,
  kmxtImageComponentFunction_dbiTestSP = 7,
  kmxtImageComponentFunction_dbiDebugSP = 8,
  kmxtImageComponentFunction_dbiDebug = 9,
  kmxtImageComponentFunction_dbiLong = 10,
  kmxtImageComponentFunction_dbiChar = 11,
  kmxtImageComponentFunction_dbiLongVarchar = 12,
  kmxtImageComponentFunction_dbiUpdateThumbnailFromBuffer = 13,
  kmxtImageComponentFunction_rqlimageAppend = 14,
  kmxtImageComponentFunction_dbiReplaceFromFileWithoutFormatConversion = 15,
  kmxtImageComponentFunction_dbiReplaceFromFileWithFormatConversion = 16,
  kmxtImageComponentFunction_dbiReplaceFromFileWithUserSuppliedFormat = 17,
  kmxtImageComponentFunction_dbiReplaceFromBufferWithoutFormatConversion = 18,
  kmxtImageComponentFunction_dbiReplaceFromBufferWithFormatConversion = 19,
  kmxtImageComponentFunction_dbiReplaceFromBufferWithUserSuppliedFormat = 20,
  kmxtImageComponentFunction_dbiImportFromBufferWithFormatConversion = 21,
  kmxtImageComponentFunction_dbiImportFromBufferWithUserSuppliedFormat = 22,
  kmxtImageComponentFunction_dbiImportFromBufferWithoutFormatConversion = 23,
  kmxtImageComponentFunction_dbiImportFromFileWithFormatConversion = 24,
  kmxtImageComponentFunction_dbiImportFromFileWithUserSuppliedFormat = 25,
  kmxtImageComponentFunction_dbiImportFromFileWithoutFormatConversion = 26,
  kmxtImageComponentFunction_dbiUpdateThumbnailFromFile = 27,
  kmxtImageComponentFunction_dbiExportToFileWithFormatConversion = 28,
  kmxtImageComponentFunction_dbiExportToBufferWithFormatConversion = 29,
  // The locator entries have numbers but no names: they trace as "<unknown>".
  kmxtImageComponentFunction_dbiImportFromLocatorWithFormatConversion = 30,
  kmxtImageComponentFunction_dbiImportFromLocatorWithUserSuppliedAttributes = 31,
  kmxtImageComponentFunction_dbiImportFromLocatorWithoutFormatConversion = 32,
  kmxtImageComponentFunction_dbiReplaceFromLocatorWithFormatConversion = 33,
  kmxtImageComponentFunction_dbiReplaceFromLocatorWithUserSuppliedAttributes = 34,
  kmxtImageComponentFunction_dbiReplaceFromLocatorWithoutFormatConversion = 35
};

enum kmxtVideoComponentFunctionID {
  kmxtVideoComponentFunctionUnspecified = 0,
  kmxtVideoComponentFunction_contentFromFile = 1,
  kmxtVideoComponentFunction_contentFromUserFile = 2,
  kmxtVideoComponentFunction_contentFromBlob = 3,
  kmxtVideoComponentFunction_contentFromUserBlob = 4,
  kmxtVideoComponentFunction_replaceFromFile = 5,
  kmxtVideoComponentFunction_replaceFromUserFile = 6,
  kmxtVideoComponentFunction_replaceFromBlob = 7,
  kmxtVideoComponentFunction_replaceFromUserBlob = 8,
  kmxtVideoComponentFunction_dbvLong = 9,
  kmxtVideoComponentFunction_dbvSmallint = 10,
  kmxtVideoComponentFunction_dbvChar = 11,
  kmxtVideoComponentFunction_dbvLongVarchar = 12,
  kmxtVideoComponentFunction_dbvLongVarcharUpdate = 13,
  kmxtVideoComponentFunction_rqlvideoAppend = 14,
  kmxtVideoComponentFunction_rqlvideoFromFile = 15,
  kmxtVideoComponentFunction_rqlvideoFromUserFile = 16,
  kmxtVideoComponentFunction_rqlvideoFromBlob = 17,
  kmxtVideoComponentFunction_rqlvideoFromUserBlob = 18,
  kmxtVideoComponentFunctionudfPrepareVideo = 19,
  kmxtVideoComponentFunction_dbvEnableDatabaseSP = 20,
  kmxtVideoComponentFunction_dbvEnableTableSP = 21,
  kmxtVideoComponentFunction_dbvEnableColumnSP = 22,
  kmxtVideoComponentFunction_dbvDisableDatabaseSP = 23,
  kmxtVideoComponentFunction_dbvDisableTableSP = 24,
  kmxtVideoComponentFunction_dbvDisableColumnSP = 25
};

enum kmxtVEXOComponentFunctionID { kmxtVEXOComponentFunctionUnspecified = 0 };

enum kmxtSRVComponentFunctionID { kmxtSRVComponentFunctionUnspecified = 0 };

// ---- connection -----------------------------------------------------------------------------

// 1 while records are to be sent, else 0. Callers read it without a lock; a stale value
// costs one record sent or skipped, which is harmless.
KMX_API extern int32_t sqlt_trace_enabled;

// Connects the process to the trace daemon once: on success (the daemon answered the
// presence check) sets sqlt_trace_enabled to 1. A process makes one attempt, whatever its
// outcome, until kmxtCleanUpConnection. udfControlBlock is not used (callers pass null).
KMX_API void _sqlt_trace_init(void** udfControlBlock) KMXT_NOEXCEPT;

// Deletes the trace connection, so that the next _sqlt_trace_init connects again. Leaves
// sqlt_trace_enabled as it is.
KMX_API void kmxtCleanUpConnection(void) KMXT_NOEXCEPT;

// ---- record calls ---------------------------------------------------------------------------
// Component, function and trace-point numbers travel zero-extended to 32 bits. An item
// with a null pointer or a length of 0 is sent as the 7 bytes "<null>" and NUL. The items of
// a record with several are sent one after the other in argument order.

#define KMXT_FAMILY(fam)                                                                                     \
  KMX_API void _sqlt_##fam##_entry(unsigned short componentID, unsigned short functionID) KMXT_NOEXCEPT;     \
  KMX_API void _sqlt_##fam##_retcode(unsigned short componentID, unsigned short functionID, long retCode)    \
      KMXT_NOEXCEPT;                                                                                         \
  KMX_API void _sqlt_##fam##_data(unsigned short componentID, unsigned short functionID,                     \
                                  unsigned short tracePt, unsigned long dataLen, void* dataPtr)              \
      KMXT_NOEXCEPT;                                                                                         \
  KMX_API void _sqlt_##fam##_data1(unsigned short componentID, unsigned short functionID,                    \
                                   unsigned short tracePt, unsigned long dataLen1, void* dataPtr1)           \
      KMXT_NOEXCEPT;                                                                                         \
  KMX_API void _sqlt_##fam##_data2(unsigned short componentID, unsigned short functionID,                    \
                                   unsigned short tracePt, unsigned long dataLen1, void* dataPtr1,           \
                                   unsigned long dataLen2, void* dataPtr2) KMXT_NOEXCEPT;                    \
  KMX_API void _sqlt_##fam##_data3(unsigned short componentID, unsigned short functionID,                    \
                                   unsigned short tracePt, unsigned long dataLen1, void* dataPtr1,           \
                                   unsigned long dataLen2, void* dataPtr2, unsigned long dataLen3,           \
                                   void* dataPtr3) KMXT_NOEXCEPT;                                            \
  KMX_API void _sqlt_##fam##_data4(unsigned short componentID, unsigned short functionID,                    \
                                   unsigned short tracePt, unsigned long dataLen1, void* dataPtr1,           \
                                   unsigned long dataLen2, void* dataPtr2, unsigned long dataLen3,           \
                                   void* dataPtr3, unsigned long dataLen4, void* dataPtr4) KMXT_NOEXCEPT;    \
  KMX_API void _sqlt_##fam##_data5(                                                                          \
      unsigned short componentID, unsigned short functionID, unsigned short tracePt, unsigned long dataLen1, \
      void* dataPtr1, unsigned long dataLen2, void* dataPtr2, unsigned long dataLen3, void* dataPtr3,        \
      unsigned long dataLen4, void* dataPtr4, unsigned long dataLen5, void* dataPtr5) KMXT_NOEXCEPT;         \
  KMX_API void _sqlt_##fam##_data6(                                                                          \
      unsigned short componentID, unsigned short functionID, unsigned short tracePt, unsigned long dataLen1, \
      void* dataPtr1, unsigned long dataLen2, void* dataPtr2, unsigned long dataLen3, void* dataPtr3,        \
      unsigned long dataLen4, void* dataPtr4, unsigned long dataLen5, void* dataPtr5,                        \
      unsigned long dataLen6, void* dataPtr6) KMXT_NOEXCEPT;                                                 \
  KMX_API void _sqlt_##fam##_data7(                                                                          \
      unsigned short componentID, unsigned short functionID, unsigned short tracePt, unsigned long dataLen1, \
      void* dataPtr1, unsigned long dataLen2, void* dataPtr2, unsigned long dataLen3, void* dataPtr3,        \
      unsigned long dataLen4, void* dataPtr4, unsigned long dataLen5, void* dataPtr5,                        \
      unsigned long dataLen6, void* dataPtr6, unsigned long dataLen7, void* dataPtr7) KMXT_NOEXCEPT;         \
  KMX_API void _sqlt_##fam##_data8(                                                                          \
      unsigned short componentID, unsigned short functionID, unsigned short tracePt, unsigned long dataLen1, \
      void* dataPtr1, unsigned long dataLen2, void* dataPtr2, unsigned long dataLen3, void* dataPtr3,        \
      unsigned long dataLen4, void* dataPtr4, unsigned long dataLen5, void* dataPtr5,                        \
      unsigned long dataLen6, void* dataPtr6, unsigned long dataLen7, void* dataPtr7,                        \
      unsigned long dataLen8, void* dataPtr8) KMXT_NOEXCEPT;                                                 \
  KMX_API void _sqlt_##fam##_data9(                                                                          \
      unsigned short componentID, unsigned short functionID, unsigned short tracePt, unsigned long dataLen1, \
      void* dataPtr1, unsigned long dataLen2, void* dataPtr2, unsigned long dataLen3, void* dataPtr3,        \
      unsigned long dataLen4, void* dataPtr4, unsigned long dataLen5, void* dataPtr5,                        \
      unsigned long dataLen6, void* dataPtr6, unsigned long dataLen7, void* dataPtr7,                        \
      unsigned long dataLen8, void* dataPtr8, unsigned long dataLen9, void* dataPtr9) KMXT_NOEXCEPT;         \
  KMX_API void _sqlt_##fam##_data10(                                                                         \
      unsigned short componentID, unsigned short functionID, unsigned short tracePt, unsigned long dataLen1, \
      void* dataPtr1, unsigned long dataLen2, void* dataPtr2, unsigned long dataLen3, void* dataPtr3,        \
      unsigned long dataLen4, void* dataPtr4, unsigned long dataLen5, void* dataPtr5,                        \
      unsigned long dataLen6, void* dataPtr6, unsigned long dataLen7, void* dataPtr7,                        \
      unsigned long dataLen8, void* dataPtr8, unsigned long dataLen9, void* dataPtr9,                        \
      unsigned long dataLen10, void* dataPtr10) KMXT_NOEXCEPT;

// Type words 1 / 2 / 3: used by the UDF libraries.
KMXT_FAMILY(api)
// Type words 4 / 5 / 6: exported, used by no library of the system.
KMXT_FAMILY(cei)
// Type words 7 / 8 / 9: used by the stored-procedure libraries.
KMXT_FAMILY(fnc)
#undef KMXT_FAMILY

// The shared functions the families forward to, with the type word last.
KMX_API void _sqlt_shared_entry(unsigned long componentID, unsigned long functionID,
                                unsigned long traceTyp) KMXT_NOEXCEPT;
KMX_API void _sqlt_shared_retcode(unsigned long componentID, unsigned long functionID, long retCode,
                                  unsigned long traceTyp) KMXT_NOEXCEPT;
KMX_API void _sqlt_shared_data(unsigned long componentID, unsigned long functionID, unsigned long tracePt,
                               unsigned long dataLen, void* dataPtr, unsigned long traceTyp) KMXT_NOEXCEPT;
// _sqlt_shared_data2 .. _sqlt_shared_data10: componentID, functionID, tracePt, then N pairs
// of length and pointer, then traceTyp.
KMX_API void _sqlt_shared_data2(unsigned long, unsigned long, unsigned long, unsigned long, void*,
                                unsigned long, void*, unsigned long traceTyp) KMXT_NOEXCEPT;
KMX_API void _sqlt_shared_data3(unsigned long, unsigned long, unsigned long, unsigned long, void*,
                                unsigned long, void*, unsigned long, void*,
                                unsigned long traceTyp) KMXT_NOEXCEPT;
KMX_API void _sqlt_shared_data4(unsigned long, unsigned long, unsigned long, unsigned long, void*,
                                unsigned long, void*, unsigned long, void*, unsigned long, void*,
                                unsigned long traceTyp) KMXT_NOEXCEPT;
KMX_API void _sqlt_shared_data5(unsigned long, unsigned long, unsigned long, unsigned long, void*,
                                unsigned long, void*, unsigned long, void*, unsigned long, void*,
                                unsigned long, void*, unsigned long traceTyp) KMXT_NOEXCEPT;
KMX_API void _sqlt_shared_data6(unsigned long, unsigned long, unsigned long, unsigned long, void*,
                                unsigned long, void*, unsigned long, void*, unsigned long, void*,
                                unsigned long, void*, unsigned long, void*,
                                unsigned long traceTyp) KMXT_NOEXCEPT;
KMX_API void _sqlt_shared_data7(unsigned long, unsigned long, unsigned long, unsigned long, void*,
                                unsigned long, void*, unsigned long, void*, unsigned long, void*,
                                unsigned long, void*, unsigned long, void*, unsigned long, void*,
                                unsigned long traceTyp) KMXT_NOEXCEPT;
KMX_API void _sqlt_shared_data8(unsigned long, unsigned long, unsigned long, unsigned long, void*,
                                unsigned long, void*, unsigned long, void*, unsigned long, void*,
                                unsigned long, void*, unsigned long, void*, unsigned long, void*,
                                unsigned long, void*, unsigned long traceTyp) KMXT_NOEXCEPT;
KMX_API void _sqlt_shared_data9(unsigned long, unsigned long, unsigned long, unsigned long, void*,
                                unsigned long, void*, unsigned long, void*, unsigned long, void*,
                                unsigned long, void*, unsigned long, void*, unsigned long, void*,
                                unsigned long, void*, unsigned long, void*,
                                unsigned long traceTyp) KMXT_NOEXCEPT;
KMX_API void _sqlt_shared_data10(unsigned long, unsigned long, unsigned long, unsigned long, void*,
                                 unsigned long, void*, unsigned long, void*, unsigned long, void*,
                                 unsigned long, void*, unsigned long, void*, unsigned long, void*,
                                 unsigned long, void*, unsigned long, void*, unsigned long, void*,
                                 unsigned long traceTyp) KMXT_NOEXCEPT;

// ---- names ----------------------------------------------------------------------------------
// Constant strings owned by the library.

// The component's name; "<unknown>" for a number not in the table.
KMX_API const char* kmxtGetComponentName(unsigned long id) KMXT_NOEXCEPT;
// Function fid of component cid; "<unknown>" for component 0 and unknown components.
KMX_API const char* kmxtGetFunctionName(unsigned long cid, unsigned long fid) KMXT_NOEXCEPT;
// The name of function id of one component; the table's first name ("<unknown>", or
// "SQLSERVER" for the request server) when the table has no such number.
KMX_API const char* kmxtGetBaseComponentFunctionName(unsigned long id) KMXT_NOEXCEPT;
KMX_API const char* kmxtGetAudioComponentFunctionName(unsigned long id) KMXT_NOEXCEPT;
KMX_API const char* kmxtGetImageComponentFunctionName(unsigned long id) KMXT_NOEXCEPT;
KMX_API const char* kmxtGetVideoComponentFunctionName(unsigned long id) KMXT_NOEXCEPT;
KMX_API const char* kmxtGetVEXOComponentFunctionName(unsigned long id) KMXT_NOEXCEPT;
KMX_API const char* kmxtGetSRVComponentFunctionName(unsigned long id) KMXT_NOEXCEPT;

// ---- dump -----------------------------------------------------------------------------------

// Length of one dump line: a TAB, 32 hex digits, four blanks, 16 characters, a line feed.
#define KMXT_DUMP_LINE_LENGTH 54

// Appends the dump lines of dataLen bytes at dataPtr to the NUL-terminated text in fmt:
// one line of KMXT_DUMP_LINE_LENGTH characters per started group of 16 bytes. The caller
// gives room for the text, 54 characters per group and the NUL. A length of 0 or less
// appends nothing.
KMX_API void kmxtDumpBinaryData(unsigned char* fmt, unsigned char* dataPtr, long dataLen) KMXT_NOEXCEPT;
// The character of hex digit h (0-9, a-f); a blank for any other value.
KMX_API char hextoascii(long h) KMXT_NOEXCEPT;

// ---- crash aid ------------------------------------------------------------------------------
// Enabled while the marker file "enable.sig" exists in the trace directory of the
// instance's top directory (see README.md). No library of the system calls these.

// What _kmxtSetSignalLogData keeps for the crash report.
typedef struct kmxtErrorDataLogHolder {
  uint32_t componentID;
  uint32_t functionID;
  uint32_t probID;
  uint32_t errorCode;
  void* dataPtr;
  uint32_t dataLen;
  uint32_t handlerSet;  // 1 while the handlers are installed
} kmxtErrorDataLogHolder;

// Installs kmxtSignalHandler for every signal 0 to 31 that can be caught, keeping the
// actions it replaces, and remembers bestHandle. Returns 0.
KMX_API int _kmxtSetSignalHdlr(void* bestHandle) KMXT_NOEXCEPT;
// Keeps the numbers, data pointer and length for the crash report (errorMsg is not kept).
// Returns 0.
KMX_API int _kmxtSetSignalLogData(unsigned short componentID, unsigned short functionID, unsigned long probID,
                                  unsigned long errorCode, unsigned char* errorMsg, void* dataPtr,
                                  unsigned long dataLen) KMXT_NOEXCEPT;
// Clears the kept data and puts back the kept actions. Returns 0.
KMX_API int _kmxtRestroreSignalHdlr(void) KMXT_NOEXCEPT;
// The handler: logs the signal, puts back the kept actions, writes the crash report and
// passes the signal on to the action it replaced.
KMX_API void kmxtSignalHandler(long sig) KMXT_NOEXCEPT;
// Writes the crash report to the crash-aid log, then kmxtCleanUp.
KMX_API void kmxtDumpAndCleanUp(void) KMXT_NOEXCEPT;
// Forgets the handle and clears handlerSet.
KMX_API void kmxtCleanUp(void) KMXT_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
