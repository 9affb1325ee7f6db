// budf_util.cpp: reporting, the debug log, the database check, the trace calls and the
// scratchpad accessors shared by the base UDFs and the cores.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "budf_int.h"
#include "no_server_text.h"
#include "kmxbcmn.h"
#include "kmxtrace.h"

// The run-time call that names the statement's database, and what the database server itself
// offers where its module predates that call (resolved when the library is loaded, absent
// elsewhere).
#pragma weak sqludf_dbname
extern "C" char* get_database_name(unsigned int dbid) __attribute__((weak));
// Being weak, its address is null where the server does not define it, which currentDatabase tests
// before reading it.
extern "C" unsigned int MyDatabaseId __attribute__((weak));

namespace kmx::budf {

// Writes a five-character SQLSTATE and a message, each only where its buffer is given. state must
// hold at least five characters, and msgtext needs room for SQLUDF_MSGTEXT_LEN plus the
// terminator.
void setError(char* sqlstate, char* msgtext, const char* state, const std::string& text) {
  if (sqlstate) {
    std::memcpy(sqlstate, state, 5);
    sqlstate[5] = '\0';
  }
  if (msgtext) {
    size_t n = text.size();
    // One trailing newline is dropped and the rest is cut to SQLUDF_MSGTEXT_LEN bytes, so a text
    // ending in a newline is stored without it.
    if (n > 0 && text[n - 1] == '\n') --n;
    if (n > SQLUDF_MSGTEXT_LEN) n = SQLUDF_MSGTEXT_LEN;
    std::memcpy(msgtext, text.data(), n);
    msgtext[n] = '\0';
  }
}

// Resets to SQLSTATE 00000 with an empty message.
void clearError(char* sqlstate, char* msgtext) { setError(sqlstate, msgtext, "00000", std::string()); }

void setNoServer(char* sqlstate, char* msgtext, const char* database) {
  setError(sqlstate, msgtext, "38615", kmx::udf::noServerText(database));
}

// Looks up message id in kmxmsg.dll, with text as the fallback and two inserts; a null answer
// gives an empty string.
std::string catalogue(unsigned long id, const char* text, const char* insert1, const char* insert2,
                      bool whole) {
  const char* m = _bestGetMessage(id, text, "kmxmsg.dll", insert1, insert2, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr);
  if (!m) return std::string();
  std::string s(m);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  if (whole) return s;
  // Without whole the first ten characters are dropped, so a 25-character message keeps its last
  // 15 and one of ten or fewer becomes empty.
  return s.size() > 10 ? s.substr(10) : std::string();
}

// A text inside an SQL string literal: every quote doubled.
std::string literal(const char* s) {
  // A null pointer yields an empty string; "it's" becomes "it''s".
  std::string out;
  for (const char* p = s; p && *p; ++p) {
    out += *p;
    if (*p == '\'') out += '\'';
  }
  return out;
}

// printf-style formatting into a std::string, sized by a first vsnprintf pass that writes nothing.
std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  // The first pass consumes its argument list, so it works on a copy and the second pass still has
  // ap from the start.
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  // A negative count (a formatting error) gives an empty string. Otherwise the second pass writes
  // n characters plus a terminator into the string's own buffer, which has room for it at out[n].
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(&out[0], static_cast<size_t>(n) + 1, fmt, ap);
  va_end(ap);
  return out;
}

namespace {

// The catalogue texts of this library, by number.
struct CatalogueText {
  unsigned long id;
  // The address of the message variable, read only when message() is called.
  const char* const* text;
};
const CatalogueText kTexts[] = {
    {9, &KMX0009E_msg},   {39, &KMX0039E_msg},  {68, &KMX0068E_msg},  {70, &KMX0070E_msg},
    {71, &KMX0071E_msg},  {73, &KMX0073E_msg},  {74, &KMX0074E_msg},  {75, &KMX0075E_msg},
    {76, &KMX0076E_msg},  {77, &KMX0077E_msg},  {79, &KMX0079E_msg},  {80, &KMX0080E_msg},
    {81, &KMX0081E_msg},  {83, &KMX0083E_msg},  {89, &KMX0089E_msg},  {98, &KMX0098E_msg},
    {109, &KMX0109E_msg}, {114, &KMX0114E_msg}, {208, &KMX0208E_msg}, {211, &KMX0211W_msg},
    {363, &KMX0363E_msg}, {386, &KMX0386E_msg},
};

}  // namespace

// Linear search of kTexts. An id not in the table gives an empty string, and an id that is found
// goes through catalogue without whole, so its first ten characters are cut.
std::string message(unsigned long id, const char* insert1, const char* insert2) {
  for (const CatalogueText& t : kTexts)
    if (t.id == id) return catalogue(id, *t.text, insert1, insert2);
  return std::string();
}

int32_t processUseError(int32_t rc, USESessionHandle hdbc, USEStatementHandle hstmt, const char* step,
                        char* sqlstate, char* msgtext) {
  // Messages are written only when both buffers are given; otherwise the function just reports the
  // native code.
  const bool write = sqlstate && msgtext;
  // These three codes leave no handle to ask about, so each gets a fixed SQLSTATE and -1 without
  // querying an error record.
  switch (rc) {
    case USE_NULL_CONNECTION:
      if (write) setError(sqlstate, msgtext, "38611", message(73));
      return -1;
    case USE_NULL_STATEMENT:
      if (write) setError(sqlstate, msgtext, "38612", message(74));
      return -1;
    case USE_NO_CONNECTION:
      if (write) setError(sqlstate, msgtext, "38678", message(208, "0", "00000"));
      return -1;
    default:
      break;
  }
  SQLCHAR state[6] = {0};
  SQLINTEGER native = 0;
  SQLCHAR text[1025] = {0};
  SQLSMALLINT length = 0;
  // Reads the error record into state and text; the length passed leaves the last byte of text as
  // a terminator.
  _bestGetError(hdbc, hstmt, state, &native, text, static_cast<SQLSMALLINT>(sizeof text - 1), &length);
  if (!write) return native;
  // Native code -452 at step 38626 is reported as SQLSTATE 38692 with message 114 instead of the
  // step's own SQLSTATE.
  if (native == -452 && std::strcmp(step, "38626") == 0) {
    setError(sqlstate, msgtext, "38692", message(114));
    return native;
  }
  // Otherwise the step string itself becomes the SQLSTATE, so callers pass a five-character code
  // as step.
  setError(sqlstate, msgtext, step, requestErrorText(rc, native, state));
  return native;
}

std::string requestErrorText(int32_t rc, SQLINTEGER native, const SQLCHAR* state) {
  // No error record: a fetch the request server answered with no row (the handle's metadata
  // row is not there), else the request server went away mid-request. Say which, as the enable
  // procedures do, rather than report an SQLCODE of 0.
  if (native == 0 && state[0] == '\0')
    return rc == SQL_NO_DATA_FOUND ? message(89)
                                   : message(39, format(USE_NO_ANSWER_TEXT, static_cast<int>(rc)).c_str());
  // For example, native -204 with state 42704 gives message 208 with the inserts "-204" and
  // "42704".
  const std::string code = std::to_string(native);
  return message(208, code.c_str(), reinterpret_cast<const char*>(state));
}

// Splits a handle into the Decoded text fields and returns the decoder's code; each field must be
// as large as the decoder writes.
int16_t decode(const char* handle, Decoded& out) {
  auto u = [](char* p) { return reinterpret_cast<unsigned char*>(p); };
  return _bestDecodeHandle(reinterpret_cast<const unsigned char*>(handle), u(out.database), u(out.baseTable),
                           u(out.attrTable), u(out.userTable), u(out.column), u(out.schema), u(out.extender),
                           u(out.identity));
}

// Copies at most width bytes with no terminator or padding, so "ABCDEFG" with width 4 stores
// "ABCD", and a shorter text leaves the rest of the field as it was.
void putField(unsigned char* handle, size_t offset, const std::string& text, size_t width) {
  const size_t n = text.size() < width ? text.size() : width;
  std::memcpy(handle + offset, text.data(), n);
}

// Appends text to <instance path>/<instance>/log/bimport.log only when RQLEXT_TRACE is exactly
// "1". A missing instance path or name, or a file that will not open, drops the text silently.
void debugLog(const std::string& text) {
  const char* on = std::getenv("RQLEXT_TRACE");
  if (!on || std::strcmp(on, "1") != 0) return;
  const char* instPath = _bestGetInstancePath();
  const char* instance = _bestGetInstanceName();
  if (!instPath || !instance) return;
  const std::string path = std::string(instPath) + "/" + instance + "/log/bimport.log";
  // Mode "a+e" appends, and the glibc e flag opens the descriptor close-on-exec.
  if (FILE* f = std::fopen(path.c_str(), "a+e")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

// With tracing off, the trace word kept in the scratchpad at KMX_SP_TRACE is handed to
// _sqlt_trace_init and stored back, so each call sees what the previous one left. Without a
// scratchpad the word starts null and is not kept.
void traceEntry(SCRATCHPAD* scratch, unsigned short function, const char* handle, const char* fname,
                const char* fspecname, sqludf_call_type callType) {
  if (!sqlt_trace_enabled) {
    void* word = nullptr;
    // memcpy moves the pointer regardless of the scratchpad's alignment.
    if (scratch) std::memcpy(&word, scratch->data + KMX_SP_TRACE, sizeof word);
    _sqlt_trace_init(&word);
    if (scratch) std::memcpy(scratch->data + KMX_SP_TRACE, &word, sizeof word);
    return;
  }
  _sqlt_api_entry(1, function);
  // A null string is traced with length zero.
  auto len = [](const char* s) { return static_cast<unsigned long>(s ? std::strlen(s) : 0); };
  _sqlt_api_data4(1, function, 1, len(handle), const_cast<char*>(handle), len(fname),
                  const_cast<char*>(fname), len(fspecname), const_cast<char*>(fspecname), sizeof callType,
                  &callType);
}

// Records the outcome SQLSTATE and message; the traced return code is always 0.
void traceExit(unsigned short function, const char* sqlstate, const char* msgtext) {
  if (!sqlt_trace_enabled) return;
  auto len = [](const char* s) { return static_cast<unsigned long>(s ? std::strlen(s) : 0); };
  _sqlt_api_data2(1, function, 2, len(sqlstate), const_cast<char*>(sqlstate), len(msgtext),
                  const_cast<char*>(msgtext));
  _sqlt_api_retcode(1, function, 0);
}

// The base pointer lives as raw bytes at KMX_SP_BASE; scratch must not be null here, unlike in the
// connection accessors below.
void* basePointer(const SCRATCHPAD* scratch) {
  void* p = nullptr;
  std::memcpy(&p, scratch->data + KMX_SP_BASE, sizeof p);
  return p;
}

void setBasePointer(SCRATCHPAD* scratch, void* p) { std::memcpy(scratch->data + KMX_SP_BASE, &p, sizeof p); }

// The same slot as basePointer, typed as CoreState.
CoreState* coreState(const SCRATCHPAD* scratch) { return static_cast<CoreState*>(basePointer(scratch)); }

void setCoreState(SCRATCHPAD* scratch, CoreState* state) { setBasePointer(scratch, state); }

// Finds the full path of a stored file. It tries import-file resolution for extender first, then
// the path lists named by the upper-cased extender plus STORE and by RQLMMSTORE. For example,
// extender "img" searches IMGSTORE and then RQLMMSTORE. The result is empty when none of these
// finds the file.
std::string storedPath(const char* extender, const std::string& stored) {
  unsigned char* real = nullptr;
  auto take = [&real] {
    std::string out(reinterpret_cast<char*>(real));
    std::free(real);  // malloc()ed by the resolver
    return out;
  };
  const auto* name = reinterpret_cast<const unsigned char*>(stored.c_str());
  if (_bestResolveImportFile(reinterpret_cast<const unsigned char*>(extender), name, &real, nullptr,
                             nullptr) == 0)
    return take();
  // A null extender searches the list named STORE.
  std::string kind(extender ? extender : "");
  for (char& ch : kind) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  kind += "STORE";
  for (const std::string& env : {kind, std::string("RQLMMSTORE")})
    if (_bestSearchPath(reinterpret_cast<const unsigned char*>(env.c_str()), name, &real) == 0) return take();
  return std::string();
}

// A null value or the KMX_KEEP_COMMENT marker gives empty text; longer lengths are cut to
// kLongVarcharMax.
std::string lvarcharText(const sqludf_lvarchar* v) {
  if (!v || v == KMX_KEEP_COMMENT) return std::string();
  size_t n = v->length;
  if (n > kLongVarcharMax) n = kLongVarcharMax;
  return std::string(v->data, n);
}

}  // namespace kmx::budf

using namespace kmx::budf;

// A null scratchpad yields a null connection.
extern "C" KMX_API USESessionHandle _bestScratchConnection(const SCRATCHPAD* scratch) noexcept {
  USESessionHandle h = nullptr;
  if (scratch) std::memcpy(&h, scratch->data + KMX_SP_CONNECTION, sizeof h);
  return h;
}

extern "C" KMX_API void _bestSetScratchConnection(SCRATCHPAD* scratch, USESessionHandle hdbc) noexcept {
  if (scratch) std::memcpy(scratch->data + KMX_SP_CONNECTION, &hdbc, sizeof hdbc);
}

// Zeroes info, then fills each field from the matching dbinfo field; a null dbinfo leaves
// everything zero.
extern "C" KMX_API void _bestBuildDBINFO(const sqludf_dbinfo* dbinfo, DATABASE_INFO* info) noexcept {
  if (!info) return;
  std::memset(info, 0, sizeof *info);
  if (!dbinfo) return;
  // Copies at most max bytes, terminates, and cuts at the first blank. A padded "SAMPLE  " becomes
  // "SAMPLE", and a name with an inner blank keeps only its first word. Each out needs max+1
  // bytes.
  auto take = [](char* out, size_t max, const char* in, uint16_t len) {
    size_t n = len < max ? len : max;
    std::memcpy(out, in, n);
    out[n] = '\0';
    if (char* blank = std::strchr(out, ' ')) *blank = '\0';
  };
  take(info->rqlextServer, 18, dbinfo->dbname, dbinfo->dbnamelen);
  take(info->tableSchema, 30, dbinfo->tbschema, dbinfo->tbschemalen);
  take(info->tableName, 18, dbinfo->tbname, dbinfo->tbnamelen);
  take(info->columnName, 18, dbinfo->colname, dbinfo->colnamelen);
  take(info->userid, 8, dbinfo->authid, dbinfo->authidlen);
}

// Returns 1 only when database equals the name of the database this statement runs in. A null
// name, a failing lookup, a name too long for the buffer or no lookup at all give 0.
int currentDatabase(const char* database) noexcept {
  if (database == nullptr) return 0;
  char current[SQLUDF_DBNAME_MAX + 1] = {0};
  // A weak symbol the loader did not resolve has a null address, which selects the branch.
  if (sqludf_dbname) {
    if (sqludf_dbname(current, sizeof current) != SQLUDF_RC_OK) return 0;
  } else if (get_database_name && &MyDatabaseId) {
    // A server module older than sqludf_dbname: the same name, from the backend itself.
    const char* name = get_database_name(MyDatabaseId);
    if (!name || std::strlen(name) >= sizeof current) return 0;
    std::strcpy(current, name);
  } else {
    return 0;  // the database cannot be told: refuse rather than connect anywhere
  }
  return std::strcmp(current, database) == 0;
}
