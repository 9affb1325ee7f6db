// budf_int.h: what the files of base/ share: the state records kept through the scratchpad,
// SQLSTATE and message reporting, the debug log, the database check and the trace calls.
#ifndef BUDF_INT_H
#define BUDF_INT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kmxbudf.h"
#include "rqlcli.h"

namespace kmx::budf {

constexpr const char kBid[] = "ZEP";  // business id of every metadata row of the media extenders
constexpr size_t kHandleSize = 199;   // a handle and its NUL
constexpr size_t kIdentityLength = 33;
constexpr size_t kLongVarcharMax = SQLUDF_LONG_VARCHAR_MAX;

// ---- reporting ----------------------------------------------------------------------------

// Writes state (5 characters) and text (cut at 70 bytes, without a final line end).
void setError(char* sqlstate, char* msgtext, const char* state, const std::string& text);
// "00000" and an empty message.
void clearError(char* sqlstate, char* msgtext);
// SQLSTATE 38615 for a connection to the request server of database that failed: the server
// is restarting or not reachable, and the statement may be retried.
void setNoServer(char* sqlstate, char* msgtext, const char* database);
// The catalogue message id (its text KMXnnnnX_msg) filled with the inserts, without its
// 10-character identifier unless whole is set.
std::string catalogue(unsigned long id, const char* text, const char* insert1 = nullptr,
                      const char* insert2 = nullptr, bool whole = false);
// The catalogue texts used here, by number.
std::string message(unsigned long id, const char* insert1 = nullptr, const char* insert2 = nullptr);

// Turns a failed UDF SQL client call into SQLSTATE and message (client codes -200, -201,
// -204 without asking the server; otherwise the step state and KMX0208E with the SQLCODE and
// CLI state, or 38692 for a fetch that failed on a file). Returns the SQLCODE, or -1.
// Either buffer may be null: then nothing is written.
int32_t processUseError(int32_t rc, USESessionHandle hdbc, USEStatementHandle hstmt, const char* step,
                        char* sqlstate, char* msgtext);
// The message of a failed request (return code rc) from its error record: KMX0208E with the
// SQLCODE and CLI state, or, when the record is empty, KMX0089E for a fetch answered with no row
// (SQL_NO_DATA_FOUND: the handle has no metadata row) and KMX0039E saying the request server did
// not answer for any other result (it went away mid-request).
std::string requestErrorText(int32_t rc, SQLINTEGER native, const SQLCHAR* state);

// A text inside an SQL string literal: every quote doubled.
std::string literal(const char* s);
// printf into a string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- handles ------------------------------------------------------------------------------

// The fields of a handle the UDFs use, after the strict decoder accepted it.
struct Decoded {
  char database[19] = {0};
  char baseTable[64] = {0};
  char attrTable[64] = {0};
  char userTable[64] = {0};
  char column[19] = {0};
  char schema[9] = {0};
  char extender[9] = {0};
  char identity[34] = {0};
};
// 0, or KMX_RC_BAD_HANDLE.
int16_t decode(const char* handle, Decoded& out);

// The catalogue's tables of the object a handle names and the check that the user the
// statement acts for holds right (KMX_ACCESS_*) on its user table or column (access.cpp,
// _bestCheckAccess). 0, or negative with SQLSTATE and message written; tables (may be null)
// gets the catalogue's names also when the right is missing.
int16_t checkHandleAccess(SCRATCHPAD* scratch, USESessionHandle hdbc, const char* handle, int16_t right,
                          MEDIA_TABLES* tables, char* sqlstate, char* msgtext);
// The same for the source part of a copy's handle (the base table suffix at 133, the identity
// at 144): the right to read the object copied.
int16_t checkSourceAccess(SCRATCHPAD* scratch, USESessionHandle hdbc, const char* handle,
                          MEDIA_TABLES* tables, char* sqlstate, char* msgtext);
// Frees the statement's cache of checks (safe to call more than once).
void releaseAccess(SCRATCHPAD* scratch);

// currentDatabase (kmxbudf.h) tells whether database is the one the calling statement runs in.
using ::currentDatabase;

// Writes text (at most width characters) at offset of a handle.
void putField(unsigned char* handle, size_t offset, const std::string& text, size_t width);
// The uniquifier of a new identity (six hex digits at most): the database's count of identities
// through the server module's keyed permutation, so that no two identities of a second meet and
// nothing another user sees tells an identity while its rows are staged (handle_build.cpp).
unsigned long identityUniquifier();

// ---- debug log ----------------------------------------------------------------------------

// Appends text to bimport.log in the instance's log directory when RQLEXT_TRACE is 1.
void debugLog(const std::string& text);

// ---- trace ---------------------------------------------------------------------------------

// Entry and return records of component 1 (base), initialising the trace first while it is
// off; function is the entry's trace function number.
void traceEntry(SCRATCHPAD* scratch, unsigned short function, const char* handle, const char* fname,
                const char* fspecname, sqludf_call_type callType);
void traceExit(unsigned short function, const char* sqlstate, const char* msgtext);

// ---- scratchpad state ---------------------------------------------------------------------

// The staging insert prepared on CoreState::hstmt and the buffers its markers are bound to
// (PK, IDENTITY, REMARKS, SIZE, then FILENAME and CONTENT when the text has markers for them).
// A row whose text is the one prepared only copies its values into the buffers and executes:
// one request to the request server instead of a prepare, one bind per marker and a reset.
struct StagingInsert {
  static constexpr size_t kPathMax = 4096;  // file names bound (the resolver gives real paths)
  std::string text;  // the prepared text and how CONTENT is bound; empty: nothing prepared
  SQLINTEGER pk = 0;
  SQLINTEGER size = 0;
  SQLINTEGER intLen = 4;
  std::vector<char> comment;  // kLongVarcharMax bytes once bound
  SQLINTEGER commentLen = SQL_NULL_DATA;
  std::vector<char> fileName;  // FILENAME of storage 'X'
  SQLINTEGER fileNameLen = 0;
  std::vector<char> contentFile;  // the file whose bytes become CONTENT
  SQLSMALLINT contentFileLen = 0;
  SQLUINTEGER contentFileOption = SQL_FILE_READ;
  SQLINTEGER contentFileInd = 0;
  SQLINTEGER contentLen = 0;  // bytes in CoreState::blob (content from a locator)
};

// The state record of the cores (import, replacement, comment, delete), kept at offset 8 of
// the scratchpad. Bound parameter buffers live here at fixed addresses.
struct CoreState {
  USEStatementHandle hstmt = nullptr;  // staging inserts
  USEStatementHandle hstmtDelBase = nullptr;
  USEStatementHandle hstmtDelAttr = nullptr;
  USEStatementHandle hstmtBLOB = nullptr;
  char identity[34] = {0};  // parameter 1 of the staging insert
  SQLINTEGER identityLen = 33;
  char updateIdentity[34] = {0};
  SQLINTEGER intLen = 4;
  char bid[19] = {0};
  SQLINTEGER bidLen = 0;
  char baseTable[40] = {0};  // "<schema>.<extender>BASEIMPORT"
  char attrTable[40] = {0};
  unsigned char* blob = nullptr;  // 65536-byte transfer buffer
  bool keepComment = false;
  bool haveComment = false;
  std::string comment;  // the kept comment
  char extenderSchema[9] = {0};
  char extenderName[9] = {0};
  char userid[9] = {0};
  SQLINTEGER partitionkey = 0;
  USESessionHandle hdbcReadOnly = nullptr;
  USEStatementHandle hstmtReadOnly = nullptr;
  SQLINTEGER rsltLen = 0;  // the comment's length word (Comment)
  std::string remarks;     // the comment bound to the comment update
  StagingInsert insert;
};

// The state record at offset 8 of the scratchpad (null before the first call).
CoreState* coreState(const SCRATCHPAD* scratch);
void setCoreState(SCRATCHPAD* scratch, CoreState* state);
// Generic pointer slot at offset 8 (the getters, content and copy UDFs keep their own records).
void* basePointer(const SCRATCHPAD* scratch);
void setBasePointer(SCRATCHPAD* scratch, void* p);

// ---- cores shared between import.cpp, replace.cpp and remarks.cpp -------------------------

// Inserts a base staging row for the file named fileName (length n) with storage 'I' or 'X';
// the column list and attempts follow the identity's kind letter. 0 or negative. With
// resolved, fileName is a full path that a media UDF library wrote itself (a conversion's
// output): it is not searched along the import list, it must lie inside an import, store or
// temporary directory of extender, and it is the FILENAME of storage 'X'.
int16_t insertFromFile(const unsigned char* extender, SCRATCHPAD* scratch, unsigned char* handle,
                       const sqludf_lvarchar* fileName, const std::string* comment, char storage,
                       char* sqlstate, char* msgtext, bool resolved = false);
// The same for locator content.
int16_t insertFromLocator(const unsigned char* extender, SCRATCHPAD* scratch, unsigned char* handle,
                          const sqludf_locator* locator, const sqludf_lvarchar* fileName,
                          const std::string* comment, char storage, char* sqlstate, char* msgtext);
// Locator content with storage 'I' staged through a work file: 1 when it was not tried or
// did not succeed (the caller goes on with insertFromLocator), else the insert's result.
int16_t insertThroughWorkFile(const unsigned char* extender, SCRATCHPAD* scratch, unsigned char* handle,
                              const sqludf_locator* locator, const std::string* comment, char* sqlstate,
                              char* msgtext);
// True when path is the full path of an existing file inside an import, store or temporary
// directory of extender (as the search of a directory list gives it back).
bool systemFile(const unsigned char* extender, const std::string& path);
// The partitioning key for staged rows of this node.
SQLINTEGER stagingKey(USESessionHandle hdbc, const char* schema, const char* extender);
// Allocates the core's statement and state record on the scratchpad's connection and names
// the staging tables. 0 or negative with the SQLSTATE written.
int16_t coreFirstCall(SCRATCHPAD* scratch, const unsigned char* schema, const unsigned char* extender,
                      char* sqlstate, char* msgtext);
// True when a schema or extender name is an identifier (it becomes part of table names).
bool plainName(const unsigned char* s);
// Writes locator content to path (origin 0 replaces, otherwise appends). 0 or negative.
int16_t locatorToFile(const sqludf_locator* locator, const std::string& path, int origin, char* sqlstate,
                      char* msgtext);
// The change setup of replace.cpp, shared with Comment: the staged-row deletes (with or
// without BID) and the first call of a change.
int16_t prepareStagedDeletes(SCRATCHPAD* scratch, bool withBid, char* sqlstate, char* msgtext);
void deleteStagedRows(CoreState& st);
int16_t updateFirstCall(SCRATCHPAD* scratch, const DATABASE_INFO* info, const unsigned char* handle,
                        const unsigned char* bid, char* sqlstate, char* msgtext);
// The full path of a stored file name: found along the import list of extender, or a full
// path the system wrote inside a store directory. Empty when neither holds it.
std::string storedPath(const char* extender, const std::string& stored);
// A LONG VARCHAR value as text (null: empty).
std::string lvarcharText(const sqludf_lvarchar* v);
// The piece of SQL _bestStagedSql gives (KMX_STAGED_MARK, _OWN, _CLEARABLE); empty when the server
// module gives no mark. setNoMark reports that as the staging's failure (38624).
std::string stagedSql(int32_t what);
void setNoMark(char* sqlstate, char* msgtext);

}  // namespace kmx::budf

#endif
