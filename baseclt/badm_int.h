// badm_int.h: what the sources of kmxbadm share: the error outputs, host variables of a
// static CALL or a query, the modules' packages with binding on demand, the diagnostic log.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "kmxapi.h"
#include "kmxbadm.h"
#include "rqlapp.h"

namespace kmx::badm {

// SQLCODEs after which a statement's package is bound and the statement repeated.
bool isMissingPackage(int32_t sqlcode);

// A catalogue message with its inserts (null inserts are left out), as the catalogue prints it.
std::string message(unsigned long id, std::initializer_list<const char*> inserts = {});

// The error outputs of an export; either may be null.
struct Out {
  int32_t* sqlcode;
  char* msg;
  // 0 and "".
  void clear() const;
  // code and text (cut to fit the 1024-byte buffer).
  void set(int32_t code, const std::string& text) const;
  // The SQLCA's SQLCODE and its formatted text.
  void set(sqlca& ca) const;
  // The text alone.
  void text(const std::string& t) const;
};

// The failure handler of an export whose work threw (kmx::guard): -10001 with KMX0009E in out.
inline auto noMemory(const Out& out) {
  return [&out](const std::exception*) -> long {
    out.set(KMXBADM_NO_MEMORY, message(9));
    return KMXBADM_NO_MEMORY;
  };
}

// Copies s into dst of size bytes (at most size - 1 characters and a NUL).
void copyTo(char* dst, size_t size, const std::string& s);

// Upper-cased copy of at most max characters of s (null: "").
std::string upperCut(const char* s, size_t max);

// Schema (blank padding removed; empty when not given) and name of a table name, as
// GetCreatorName splits it: upper-cased, schema at most 8 and name at most 18 characters.
void splitTable(const char* table, std::string* schema, std::string* name);

// A single-quoted SQL literal's inside: quotes doubled, so a name never ends the literal.
std::string quoted(const std::string& s);

// printf-style text of a statement.
std::string format(const char* f, std::initializer_list<std::string> args);

// Host variables with their buffers, as one descriptor area.
// Exported for the redistribution caller (kmxrd), which calls its procedure the same way.
class KMX_API HostVars {
 public:
  // A NUL-terminated text of bytes bytes (type 461): value given: input (indicator 0), else
  // output (indicator -1).
  int text(size_t bytes, const char* value);
  // Input text with indicator 0 even when its value is the empty text.
  int inText(size_t bytes, const std::string& value) { return text(bytes, value.c_str()); }
  int outText(size_t bytes) { return text(bytes, nullptr); }
  int integer(int32_t value, bool input);
  int smallint(int16_t value, bool input);
  sqlda* da();
  std::string textAt(int i) const;
  int32_t integerAt(int i) const;
  int16_t ind(int i) const { return inds_[static_cast<size_t>(i)]; }
  void setInd(int i, int16_t v) { inds_[static_cast<size_t>(i)] = v; }

 private:
  struct Var {
    int16_t type;
    size_t bytes;
  };
  std::vector<Var> vars_;
  std::vector<std::unique_ptr<char[]>> data_;
  std::vector<int16_t> inds_;
  std::vector<unsigned char> area_;
};

// A precompiled package of a module and the bind file it is bound from.
struct Package {
  const char* name;      // "KMXBADM3" (schema TAVOSYS)
  const char* bindFile;  // "kmxbadm3.bnd"
};
extern const Package kBadmPackage;  // administration functions
extern const Package kEnbPackage;   // enablement and connection functions

// Runs stmt; when it fails with a missing-package SQLCODE (or any failure when anyFailure) on a
// workstation server, binds the package, grants it to PUBLIC and runs stmt once more. Returns 0
// with stmt's outcome in ca, or -1 with the bind's failure in out.
int withBind(const Package& p, const std::function<void(sqlca&)>& stmt, sqlca& ca, const Out& out,
             bool anyFailure = false);

// ca for a bind of bindFile that ended with rc: -31 (the file cannot be read) names the file
// where it was looked for, with SQLSTATE 58030.
void bindFailure(int32_t rc, const char* bindFile, sqlca& ca);

// Binds the package (steps 3 to 5 of binding on demand): 0, or -1 with the bind's failure.
int bindPackage(const Package& p, const Out& out);

// The server type from the connection's product signature (-1, 0, 1); the SQLCA is left in ca.
int32_t serverType(sqlca& ca);

// Runs a query (its '?' values from in) and gives each row to row() until it answers false;
// the cursor is always closed. Returns the SQLCODE
// that ended it (0 after the last row, the failure otherwise) with ca holding it.
int32_t forEachRow(const Package& p, const std::string& sql, sqlda* out, sqlca& ca,
                   const std::function<bool()>& row, sqlda* in = nullptr);

// The connected database and user (its first 8 characters, an authorization id's length; the
// whole name into wholeUser when given); 0 or -1 with out set.
int16_t connectInfo(std::string* db, std::string* user, const Out& out, std::string* wholeUser = nullptr);

// Runs the checks of its lifetime inside a savepoint of the caller's unit of work that is
// rolled back to and released at its end: the locks the checks take on the caller's tables go
// with it (those the unit of work held before stay), so that a procedure the caller then asks
// for (on the request server's connection) does not wait on them. The checks only read. With
// automatic commit there is no unit of work to keep locks and no savepoint is made.
class CheckScope {
 public:
  CheckScope() noexcept;
  ~CheckScope();
  CheckScope(const CheckScope&) = delete;
  CheckScope& operator=(const CheckScope&) = delete;

 private:
  bool made_ = false;
};

// A line of the diagnostic log (KMXTRACE ON).
void trace(const std::string& line);

// The run-time's statement calls, each statement first written to the diagnostic log as a line
// "SQL <package>: <text>" ("CALL <procedure>" for a CALL), so that the texts the library sends
// can be read back. The savepoints of CheckScope are not logged.
int sqlOpen(const char* package, const char* sql, sqlda* in, int* cursor, sqlca* ca);
int sqlExecute(const char* package, const char* sql, sqlda* in, sqlda* out, sqlca* ca);
int sqlExecImmediate(const char* package, const char* sql, sqlca* ca);
int sqlDescribe(const char* package, const char* sql, sqlda* out, sqlca* ca);
int sqlCall(const char* package, const char* name, sqlda* da, sqlca* ca);

}  // namespace kmx::badm
