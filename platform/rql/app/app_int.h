// app_int.h: shared by the files of platform/rql/app only: the calling thread's connection and
// filling an SQLCA.
#ifndef RQL_APP_APP_INT_H
#define RQL_APP_APP_INT_H

#include <map>
#include <memory>
#include <set>
#include <string>

#include "kmxapi.h"
#include "rqlapp.h"
#include "rqlcli.h"

namespace kmx::rql::app {

struct Stmt;
struct Cursor;

// The calling thread's connection; closed (its unit of work rolled back) when the thread ends.
struct Conn {
  SQLHENV env = 0;
  SQLHDBC dbc = 0;
  std::set<std::string> boundPackages;  // "SCHEMA.NAME" seen bound on this connection
  std::string serverVersion;            // server_version_num, read once per connection
  // The procedure a CALL name was found registered as on this connection (looked up again when
  // a CALL of it is refused because it is gone or may no longer be executed).
  std::map<std::string, std::string> procedures;
  std::map<int, std::unique_ptr<Cursor>> cursors;  // open cursors by number
  int lastCursor = 0;
  ~Conn() { close(); }
  bool open() const { return dbc != 0; }
  void close();
};
extern thread_local Conn tConn;

// Sets the message tokens (cut at 70 bytes).
void setTokens(sqlca* ca, const std::string& tokens);
// The server's reason for the thread's last failed call when it is the message itself (no
// insert of a message text could be taken from it): the SQLCA keeps its first 70 bytes as the
// token, the message text of an SQLCA with the same code, SQLSTATE and token shows it whole.
struct ServerReason {
  int32_t sqlcode = 0;
  std::string sqlstate;  // five characters
  std::string token;     // the SQLCA's token: what fits of reason
  std::string reason;
};
extern thread_local ServerReason tReason;

// Sets code, SQLSTATE and tokens (and forgets the thread's server reason); returns code.
int fail(sqlca* ca, int32_t code, const char* state, const std::string& tokens);
// kmx::guard's answer for an entry that reports in ca: an exception out of its work (memory
// running short) becomes SQLCODE -1 there.
inline auto failIn(sqlca* ca) noexcept {
  return [ca](const std::exception*) noexcept { return fail(ca, -1, "58004", "out of memory"); };
}
// The outcome of a call-level-interface call: the first diagnostic record's SQLCODE, SQLSTATE
// and, as the tokens, the insert its message text expects (the object or database name the
// server's reason quotes) or else the reason itself. Returns the SQLCODE.
int fromCli(sqlca* ca, SQLRETURN rc, SQLHSTMT stmt);
// Connects the thread to db (empty: the default database), autocommit off. Returns the SQLCODE.
int connectTo(const char* db, const char* user, const char* password, sqlca* ca);
// Connects to the default database unless connected. Returns the SQLCODE.
int ensureConnected(sqlca* ca);
// -805 unless package (blanks at the end ignored; schema TAVOSYS unless given) is bound; 0 also
// for a null or empty name. Needs a connection.
int checkPackage(const char* package, sqlca* ca);

// A statement handle of the thread's connection, dropped at the end of the scope.
struct Stmt {
  SQLHSTMT h = 0;
  Stmt();
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
};

// A cursor declared on the server (DECLARE ... CURSOR): its rows are computed as they are
// fetched, a batch at a time (the first row alone, then twice as many each time up to
// kMaxBatch), so a query that is left after its first rows never computes the others.
struct Cursor {
  static constexpr long kMaxBatch = 1000;
  std::string name;            // the server's name of the cursor: RQLA_C<number>
  std::unique_ptr<Stmt> rows;  // the rows of the last FETCH; null before the first
  long asked = 0;              // rows the last FETCH asked for
  long read = 0;               // rows of it read so far
  long next = 1;               // rows the next FETCH asks for
  bool done = false;           // the server has no rows left
};

// The first column of the first row of sql as text ("" when none or on error).
std::string scalar(const char* sql);

}  // namespace kmx::rql::app

#endif
