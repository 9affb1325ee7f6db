// rql_fixture.h: GoogleTest side of the throw-away instance: a global environment that
// creates it before the first test and removes it after the last, and helpers for tests
// that use the call-level interface.
#ifndef KMX_TESTS_RQL_FIXTURE_H
#define KMX_TESTS_RQL_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "rql_instance.h"
#include "rqlcli.h"

namespace kmx::rql::test {

// The first diagnostic record of a handle (the most specific of stmt, dbc, env).
struct CliError {
  SQLINTEGER sqlcode = 0;
  std::string state;
  std::string message;
};
CliError firstError(SQLHENV env, SQLHDBC dbc, SQLHSTMT stmt);

// An environment and a connection to the instance's database, freed at the end.
class Connection {
 public:
  explicit Connection(const std::string& db = ThrowAwayInstance::shared().database());
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  SQLHENV env() const { return env_; }
  SQLHDBC dbc() const { return dbc_; }
  // A new statement handle, dropped with the connection.
  SQLHSTMT stmt();
  // Runs sql directly; the return code (diagnostics in lastError()).
  SQLRETURN exec(const std::string& sql);
  // Runs sql and fails the test unless it succeeds.
  void execOk(const std::string& sql);
  // The first column of the first row of a query, as text ("<null>" for NULL).
  std::string scalar(const std::string& sql);
  const CliError& lastError() const { return last_; }

 private:
  SQLHENV env_ = 0;
  SQLHDBC dbc_ = 0;
  CliError last_;
};

// The first column of the first row of a statement: the value, "<null>", "<no row>", "ok" for a
// statement without a result, or "<error SQLSTATE>".
std::string firstValue(Connection& c, const std::string& sql);

// Gives the request server's roles a test's own table, as enabling a column gives them a
// column of the extender's: KMXSRV reads and changes it, KMXSRVRO reads it. The roles hold
// nothing of a table beyond what is given so.
inline void giveToRequestServer(Connection& c, const std::string& table) {
  c.execOk("GRANT SELECT, INSERT, UPDATE, DELETE ON " + table + " TO \"KMXSRV\"");
  c.execOk("GRANT SELECT ON " + table + " TO \"KMXSRVRO\"");
}

// After processes of the instance's database server were killed (kill -9 of a session's process
// or of another process the server's main process started, the main process itself left
// running): waits until the server answers again by itself. Its main process learns of a killed
// process only when it collects it, and only then ends every other session and recovers from its
// log: a connection made before that is ended with the others, and one made while it recovers is
// refused ("the database system is in recovery mode"). So this waits first until every process
// of killed is collected (gone from the system), then until a new connection to db is made and
// answers a statement. Each wait is bounded by minutes, since a recovery on a loaded machine
// takes far longer than on an idle one; a failure names what did not happen, with the end of the
// server's log.
::testing::AssertionResult serverAnswersAfterKill(
    const std::vector<pid_t>& killed, const std::string& db = ThrowAwayInstance::shared().database());

// Registers stored procedures of a library of $KMXPATH/lib in db, as the instance owner: one
// procedure rqlproc."<entry>" of style SQLDA per entry, executable by PUBLIC (the run-time
// calls only procedures registered so). Fails the test when one cannot be created.
void registerProcedures(const std::string& library, const std::vector<std::string>& entries,
                        const std::string& db = ThrowAwayInstance::shared().database());

}  // namespace kmx::rql::test

#endif
