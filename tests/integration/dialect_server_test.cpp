// dialect_server_test.cpp: the RQL dialect translator's output run on a real PostgreSQL 15 server.
//
// The test program runs on the shared throw-away instance (rql_fixture); each test makes a
// scratch database of its own there (C locale, without the server extension), runs the dialect
// support objects into it, and executes RQL statements the way the call-level interface does:
// translated, all statements of one translation in one transaction, the last one's result being
// the statement's.
// The statement texts are the system's own templates, filled as the system fills them.
//
// Divisions: the instance's server; statement runner; queries and data changes; blank-padded
// comparison; tables; distinct types and overloads; external functions; column triggers; catalog
// queue triggers; the system's statements on enabled tables.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "aenbl_udfs.h"
#include "dialect.h"
#include "ienbl_udfs.h"
#include "rql_fixture.h"
#include "venbl_udfs.h"

namespace {

// --- the instance's server ------------------------------------------------------------------

std::string upperCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The shared throw-away instance's server, reached on its socket as this process's account,
// whose role in the instance is an administrator's (it makes the scratch databases below).
class Server {
 public:
  // The role this process connects as: the account's name in upper case.
  static std::string user() {
    // Upper-cases byte by byte, casting each char to unsigned char first, so a byte above 127
    // never reaches toupper as a negative value. The result names the connecting role, gives the
    // value RQL's USER must return, and brings the trigger texts and the UDF specific names into
    // the case that the probes record and the tests compare.
    const passwd* pw = getpwuid(geteuid());
    return pw ? upperCase(pw->pw_name) : std::string();
  }
  // A host that is a directory path makes libpq use the Unix-domain socket in
  // "<instanceDir>/socket"; the port only picks the socket file's name there. The user is quoted
  // so that any role name passes as one value. The database name is not quoted, which works for
  // "postgres" and for the rqld<pid>_<n> names that Db makes.
  static std::string conninfo(const std::string& db) {
    return "host=" + kmx::rql::test::ThrowAwayInstance::shared().instanceDir() + "/socket port=5432 user='" +
           user() + "' dbname=" + db;
  }
};

// --- statement runner ----------------------------------------------------------------------

struct Outcome {
  // Set by collect: true only when the server answered COMMAND_OK or TUPLES_OK. A default Outcome
  // stays false with an empty state, which is also what rql returns for a translation with no
  // statements.
  bool ok = false;
  // state and message are filled only on failure, and rows and cmdTuples only on success, so a
  // failed Outcome always has no rows.
  std::string state;  // SQLSTATE of the failure
  std::string message;
  std::vector<std::vector<std::string>> rows;  // "<null>" for NULL
  // The affected-row count as libpq gives it in text, for example "1" after an UPDATE of one row;
  // tests compare it as a string.
  std::string cmdTuples;
};

// A null path becomes "", and a file that cannot be opened leaves the stream without a buffer to
// copy, so the result is the empty string rather than an exception. The Db constructor treats an
// empty support script as not loaded, and StagingTablesOfAnExtenderAreUnlogged asserts the script
// it rereads is not empty.
std::string readFile(const char* path) {
  std::ifstream in(path ? path : "");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each Db makes a fresh database on the shared instance, loads the catalog scripts into it,
// reconnects so the database's settings take effect, and installs a language rqlc whose calls fail
// in the plpgsql handler. Every test builds its own Db, so no state is carried between tests. The
// destructor only closes the connection: the database and the role stay on the instance.
class Db {
 public:
  Db() {
    // The process id and a per-process counter keep names distinct between the Db objects of one
    // run and between test programs sharing the instance; for example the second Db of process
    // 4242 is rqld4242_2.
    static int n = 0;
    name_ = "rqld" + std::to_string(getpid()) + "_" + std::to_string(++n);
    // The database and role are made from the maintenance database "postgres", since a database
    // cannot be created from a connection to itself. Neither result is examined. Roles are
    // cluster-wide, so CREATE ROLE fails for every Db after the first one on the instance, and
    // only the role's existence matters. A failed CREATE DATABASE shows up later as ready()
    // returning false.
    PGconn* admin = PQconnectdb(Server::conninfo("postgres").c_str());
    // The statements are checked in the C locale, whatever the instance's default is.
    PQclear(PQexec(admin,
                   ("CREATE DATABASE " + name_ + " TEMPLATE template0 ENCODING 'UTF8' LOCALE 'C'").c_str()));
    // A plain role to grant to (the connecting role is an administrator, who holds every right).
    PQclear(PQexec(admin, "CREATE ROLE dialectuser NOLOGIN"));
    // The admin session is closed before the scratch connection is opened. It is not needed again:
    // the database is not dropped on destruction.
    PQfinish(admin);
    // From here on every statement of this Db runs on this one session, so settings made with
    // set_config (probe.chosen, enable_seqscan) persist between statements until the session ends.
    conn_ = PQconnectdb(Server::conninfo(name_).c_str());
    // A notice processor belongs to one PGconn, so the no-op processor has to be installed again
    // on each new connection. It keeps the NOTICE lines of the scripts and of the tests off the
    // test output.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
    // The setup scripts of a new database, in file-name order, as the instance tool runs them.
    // The dialect's own support objects must load; the rest is reported.
    std::vector<std::string> scripts;
    // The server extension's script is left out: routines of the language rqlc get a stand-in
    // handler below, so that these tests check the translation, not the routines.
    for (const auto& e : std::filesystem::directory_iterator(RQL_CATALOG_DIR)) {
      // Only the file name is tested for "rqlhost", so a directory name containing it does not
      // exclude anything.
      const std::string name = e.path().filename().string();
      if (e.path().extension() == ".sql" && name.find("rqlhost") == std::string::npos) {
        // Full paths are collected; they all share the one directory, so sorting them sorts by
        // file name.
        scripts.push_back(e.path().string());
      }
    }
    // Plain string order: "10_x.sql" sorts before "9_x.sql", so the scripts' name prefixes have to
    // sort as text for the order to hold.
    std::sort(scripts.begin(), scripts.end());
    // Only a script whose path contains "_dialect_support.sql" can set this flag. Without such a
    // file it stays false, ready() fails, and every test stops at REQUIRE_SERVER.
    supportLoaded_ = false;
    for (const std::string& path : scripts) {
      const std::string sql = readFile(path.c_str());
      // The whole script goes to the server in one PQexec. libpq runs such a multi-statement
      // string as one implicit transaction unless the script itself contains transaction commands,
      // so the first failing statement ends that script and its earlier work is rolled back.
      Outcome o = exec(sql);
      // The flag follows the support script alone. Failures of other scripts are reported by the
      // next line but do not make the Db unready.
      if (path.find("_dialect_support.sql") != std::string::npos) supportLoaded_ = !sql.empty() && o.ok;
      // ADD_FAILURE is not fatal, so the remaining scripts still run and all setup errors are
      // reported, not just the first.
      if (!o.ok) ADD_FAILURE() << "setup script " << path << ": " << o.state << " " << o.message;
    }
    // The search path the database now sets applies from the next session on.
    PQfinish(conn_);
    // A new session picks up settings stored on the database, such as a search_path that a script
    // set with ALTER DATABASE; the first session, opened before the scripts ran, did not have
    // them.
    conn_ = PQconnectdb(Server::conninfo(name_).c_str());
    // Installed again because this is a new PGconn; the processor set on the old connection went
    // away with it.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
    // Until the server extension exists, routines of the language rqlc get a stand-in handler:
    // creating them works, calling one fails in the handler (syntax error of its body), after
    // the call was resolved.
    exec(
        "CREATE FUNCTION public.rqlc_stand_in_handler() RETURNS language_handler AS '$libdir/plpgsql', "
        "'plpgsql_call_handler' LANGUAGE C");
    // A language made with only a handler and no validator accepts any function body at CREATE
    // FUNCTION. Calling such a function runs plpgsql's call handler on an RQL body, which fails
    // with 42601 after the call was resolved. DistinctTypesResolveOverloads expects exactly that
    // state. The results of both statements are not checked.
    exec("CREATE LANGUAGE rqlc HANDLER public.rqlc_stand_in_handler");
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
  }
  // The scratch database and the role dialectuser are left on the instance; only this session is
  // ended.
  ~Db() {
    if (conn_) PQfinish(conn_);
  }
  // True only when the second session is up and the dialect support script loaded. REQUIRE_SERVER
  // checks it before each test body, so tests fail rather than run against a half-built database.
  bool ready() const { return conn_ && PQstatus(conn_) == CONNECTION_OK && supportLoaded_; }

  // Plain server SQL (checks and stand-ins).
  Outcome exec(const std::string& sql) {
    // Runs the text unchanged, with no translation, on this Db's session. Tests use it for checks
    // against the server catalogs and for objects RQL cannot express.
    Outcome o;
    PGresult* r = PQexec(conn_, sql.c_str());
    // collect copies every value into the Outcome, so the PGresult can be freed right away and the
    // Outcome holds no libpq memory.
    collect(r, o);
    PQclear(r);
    return o;
  }

  // An RQL statement, as the call-level interface runs it.
  Outcome rql(const std::string& rqlText) {
    // One RQL statement can translate to several server statements. More than one is wrapped in
    // BEGIN/COMMIT so they succeed or fail together; a single one runs in the server's implicit
    // transaction. The Outcome returned is that of the last statement run: the one that failed, or
    // else the final one, whose rows are the statement's result.
    std::vector<std::string> pg = kmx::rql::translateStatement(rqlText);
    Outcome o;
    if (pg.size() > 1) exec("BEGIN");
    for (size_t i = 0; i < pg.size(); ++i) {
      o = exec(pg[i]);
      // On the first failure the remaining statements are skipped, and ROLLBACK below undoes the
      // earlier ones. Inside a failed transaction the server refuses every command other than
      // ROLLBACK.
      if (!o.ok) break;
    }
    // The results of BEGIN, COMMIT and ROLLBACK are not examined; a COMMIT failure would not show
    // in the Outcome returned.
    if (pg.size() > 1) exec(o.ok ? "COMMIT" : "ROLLBACK");
    return o;
  }

  // An RQL statement with parameter values (text form; NULL for a null value), as prepared and
  // executed through the call-level interface.
  Outcome rql(const std::string& rqlText, const std::vector<const char*>& params) {
    // Same transaction handling as the plain rql. The parameter values go only to the last server
    // statement, so the statement's markers are expected to end up in its final translated
    // statement.
    std::vector<std::string> pg = kmx::rql::translateStatement(rqlText);
    Outcome o;
    if (pg.size() > 1) exec("BEGIN");
    for (size_t i = 0; i < pg.size(); ++i) {
      // Statements before the last are run as they are, without parameters.
      if (i + 1 < pg.size()) {
        o = exec(pg[i]);
      } else {
        std::string sql;
        int n = 0;
        // Each ? outside a single-quoted literal becomes $1, $2, ... in order. A doubled quote
        // inside a literal toggles twice and leaves the state unchanged, so 'o''brien ?' keeps its
        // ?. For example "WHERE A = ? AND B = '?'" becomes "WHERE A = $1 AND B = '?'".
        // Double-quoted identifiers and comments are not recognized.
        bool quoted = false;
        for (char ch : pg[i]) {
          if (ch == '\'') quoted = !quoted;
          if (ch == '?' && !quoted) {
            sql += "$" + std::to_string(++n);
          } else {
            sql += ch;
          }
        }
        // With no types given, the server infers each parameter's type from its context. All
        // values are sent as text and the result comes back as text. A null pointer in params
        // sends SQL NULL. The count passed is params.size(), which must equal the number of
        // markers, or the server rejects the statement.
        PGresult* r = PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr,
                                   params.data(), nullptr, nullptr, 0);
        // Reuses the plain path's result handling, so a parameterized statement's Outcome looks
        // the same as an unparameterized one.
        collect(r, o);
        PQclear(r);
      }
      // A failed earlier statement stops the loop before the parameterized last one is sent.
      if (!o.ok) break;
    }
    if (pg.size() > 1) exec(o.ok ? "COMMIT" : "ROLLBACK");
    return o;
  }

  // Every value of a server query, one line per row.
  std::string text(const std::string& sql) {
    // Each value is followed by a blank and each row by a newline; a failing query gives the empty
    // string. Callers search the result with find, for example for "Index" in an EXPLAIN plan.
    Outcome o = exec(sql);
    std::string all;
    for (const auto& row : o.rows) {
      for (const auto& v : row) all += v + " ";
      all += "\n";
    }
    return all;
  }

  // The first column of the first row of a server query, or "<error STATE>".
  std::string value(const std::string& sql) {
    // Unlike the comment above, the error form also carries the message. A failed check therefore
    // never equals an expected value and shows the server's reason in the test output.
    Outcome o = exec(sql);
    if (!o.ok) return "<error " + o.state + ": " + o.message + ">";
    // A query with no rows gives "<no row>", the same marker runCases uses for an empty result of
    // the statement itself.
    if (o.rows.empty()) return "<no row>";
    return o.rows[0][0];
  }

 private:
  // Fills only the Outcome fields that fit the status, so the caller tests ok before reading rows
  // or state.
  static void collect(PGresult* r, Outcome& o) {
    const ExecStatusType st = PQresultStatus(r);
    o.ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
    if (!o.ok) {
      // PQresultErrorField returns NULL when the field is absent, for example when the failure
      // came from the client side. Then state stays empty and the full error message stands in for
      // the primary text.
      const char* s = PQresultErrorField(r, PG_DIAG_SQLSTATE);
      const char* m = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
      o.state = s ? s : "";
      o.message = m ? m : PQresultErrorMessage(r);
      return;
    }
    // Also set for queries, where libpq reports the number of rows returned.
    o.cmdTuples = PQcmdTuples(r);
    for (int i = 0; i < PQntuples(r); ++i) {
      std::vector<std::string> row;
      for (int j = 0; j < PQnfields(r); ++j)
        row.push_back(PQgetisnull(r, i, j) ? "<null>" : PQgetvalue(r, i, j));
      o.rows.push_back(row);
    }
  }

  // The name of the scratch database; it is also put into the conninfo of both sessions.
  std::string name_;
  // Replaced once in the constructor, after the setup scripts ran; the destructor closes whichever
  // connection is current.
  PGconn* conn_ = nullptr;
  // Set by the constructor after the setup scripts run; read only by ready().
  bool supportLoaded_ = false;
};

// printf, as the system fills its templates.
std::string fmt(const char* tmpl, ...) {
  // Formats into a fixed buffer of 32768 bytes; vsnprintf cuts longer output at 32767 characters
  // and still terminates it. The arguments must match the conversions of the template exactly:
  // strings as const char*, %ld as long, %d as int, and so on.
  va_list ap;
  va_start(ap, tmpl);
  std::vector<char> buf(32768);
  vsnprintf(buf.data(), buf.size(), tmpl, ap);
  va_end(ap);
  // The vector's data is copied into the returned string before the buffer is released.
  return buf.data();
}

// GTEST_FAIL records a fatal failure and returns from the enclosing function, so this can be used
// only in functions returning void, such as test bodies. The test then counts as failed, not
// skipped.
#define REQUIRE_SERVER(db)                                                    \
  if (!(db).ready()) {                                                        \
    GTEST_FAIL() << "no scratch database or support objects could be set up"; \
  }

// A one-line summary of an Outcome for assertion messages: "ok", or the SQLSTATE followed by the
// primary message.
std::string describe(const Outcome& o) { return o.ok ? "ok" : o.state + " " + o.message; }

}  // namespace

// --- queries and data changes --------------------------------------------------------------

struct Case {
  // Label shown in the trace together with the statement.
  const char* what;
  std::string rql;       // the statement under test
  // Run with Db::value after the statement, so it sees the statement's committed result.
  std::string check;     // server query whose first value is compared; empty: the statement's own
  // "<error S>" needs the statement to fail with exactly SQLSTATE S. "<ok>" needs only success.
  // Any other text is compared with the first value of the check query, or of the statement's own
  // result when check is empty.
  std::string expected;  // first value, "<no row>", "<error SQLSTATE>", or "<ok>" (success is all)
};

// Cases run in order on one database and often build on one another. A failed ASSERT_TRUE ends
// runCases but not the test calling it, so callers that go on afterwards check HasFatalFailure
// first.
void runCases(Db& db, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Every expectation inside the loop is labeled with the case name and its RQL text.
    SCOPED_TRACE(std::string(c.what) + ": " + c.rql);
    Outcome o = db.rql(c.rql);
    // rfind from position 0 tests for a prefix only: it matches "<error 42P01>" but not a value
    // that merely contains "<error ".
    if (c.expected.rfind("<error ", 0) == 0) {
      EXPECT_FALSE(o.ok);
      // The state is compared in the same "<error ...>" form as the expected text, so a mismatch
      // prints both codes, and the server message follows.
      EXPECT_EQ("<error " + o.state + ">", c.expected) << o.message;
      continue;
    }
    // A statement expected to succeed that fails ends the list here; later cases usually depend on
    // it.
    ASSERT_TRUE(o.ok) << describe(o);
    // "<ok>" is for statements whose result varies or does not matter, such as catalog probes.
    if (c.expected == "<ok>") continue;
    if (c.check.empty()) {
      // A statement with no rows compares as "<no row>"; otherwise only the first column of the
      // first row is compared.
      EXPECT_EQ(o.rows.empty() ? std::string("<no row>") : o.rows[0][0], c.expected);
    } else {
      EXPECT_EQ(db.value(c.check), c.expected);
    }
  }
}

// The cases share one table and change it in order: after the two SET cases its row holds K 2 and
// V 'c', which the later padded comparisons count on. Worked value: SUBSTR('abc0012   ', 4, 7) is
// '0012   ', INTEGER gives 12, and + 1 gives "13". The CURRENT SERVER expected value is computed
// when the list is built, before any case runs.
TEST(DialectOnServer, QueriesAndDataChanges) {
  Db db;
  // The server expected value below needs the scratch database, so readiness is checked before the
  // list is built.
  REQUIRE_SERVER(db);
  // The first insert gives three values for four columns; TS stays NULL until the CURRENT
  // TIMESTAMP case adds a row, which the count of non-null TS then finds as "1".
  runCases(
      db,
      {
          {"setup", "CREATE TABLE U1.T1 (K INTEGER NOT NULL, V VARCHAR(10), G CHAR(8), TS TIMESTAMP)",
           "SELECT count(*) FROM u1.t1", "0"},
          {"setup", "INSERT INTO U1.T1 VALUES (1, 'a', 'PUBLIC')", "SELECT count(*) FROM u1.t1", "1"},
          {"FOR FETCH ONLY", "SELECT V FROM U1.T1 WHERE K = 1 FOR FETCH ONLY", "", "a"},
          {"WITH UR", "SELECT COUNT(*) FROM U1.T1 WITH UR", "", "1"},
          {"OPTIMIZE FOR", "SELECT K FROM U1.T1 OPTIMIZE FOR 1 ROW", "", "1"},
          {"both tails", "SELECT V FROM U1.T1 FOR FETCH ONLY WITH UR", "", "a"},
          {"literal kept", "SELECT 'FOR FETCH ONLY' FROM U1.T1 FOR FETCH ONLY", "", "FOR FETCH ONLY"},
          {"VALUES as a query", "VALUES(1)", "", "1"},
          {"VALUES without parentheses", "VALUES 7", "", "7"},
          {"CURRENT TIMESTAMP in VALUES", "VALUES(CAST(CURRENT TIMESTAMP AS DATE) = CURRENT DATE)", "", "t"},
          {"CURRENT SERVER", "SELECT CURRENT SERVER FROM (VALUES(1)) AS temp", "",
           db.value("SELECT upper(current_database())")},
          {"USER is upper case", "SELECT USER FROM (VALUES(1)) AS oneRowTab", "", Server::user()},
          {"INTEGER()", "SELECT INTEGER(SUBSTR('abc0012   ', 4, 7)) + 1 FROM U1.T1", "", "13"},
          {"SMALLINT() and DOUBLE()", "VALUES(SMALLINT('3') + DOUBLE('0.5'))", "", "3.5"},
          {"DECIMAL(x,p,s)", "VALUES(DECIMAL('3.14159', 5, 2))", "", "3.14"},
          {"VARCHAR(x,n)", "VALUES(VARCHAR('abcdef', 3))", "", "abc"},
          {"CONCAT keeps NULL", "VALUES(CONCAT(CAST(NULL AS VARCHAR(5)), 'x'))", "", "<null>"},
          {"nested CONCAT", "VALUES(CONCAT(CONCAT(SUBSTR('abcdef',1,2),' '), SUBSTR('abcdef', 3, 217)))", "",
           "ab cdef"},
          {"VALUE is COALESCE", "VALUES(VALUE(CAST(NULL AS INTEGER), 5))", "", "5"},
          {"CAST to RQL types",
           "VALUES(CAST(NULL AS LONG VARCHAR) IS NULL AND CAST(NULL AS BLOB(2G)) IS NULL)", "", "t"},
          {"CAST AS DOUBLE", "VALUES(CAST('1.25' AS DOUBLE) * 2)", "", "2.5"},
          {"SET (c) = (x)", "UPDATE U1.T1 SET (V) = ('b') WHERE K = 1", "SELECT v FROM u1.t1", "b"},
          {"SET (a,b) = (x,y)", "UPDATE U1.T1 SET (K, V) = (2, 'c')", "SELECT k || v FROM u1.t1", "2c"},
          {"CHAR compared blank-padded", "SELECT COUNT(*) FROM U1.T1 WHERE G = 'PUBLIC  '", "", "1"},
          {"CHAR compared with a padded expression",
           "SELECT COUNT(*) FROM U1.T1 WHERE G = SUBSTR('PUBLICXX', 1, 6) || '  '", "", "1"},
          {"VARCHAR compared blank-padded", "SELECT COUNT(*) FROM U1.T1 WHERE V = 'c  ' AND V <> 'c x'", "",
           "1"},
          {"CHAR in a padded IN list",
           "SELECT COUNT(*) FROM U1.T1 WHERE G IN (SELECT 'PUBLIC' || ' ' FROM U1.T1)", "", "1"},
          {"CURRENT TIMESTAMP into a row", "INSERT INTO U1.T1 (K, TS) VALUES (3, CURRENT TIMESTAMP)",
           "SELECT count(*) FROM u1.t1 WHERE ts IS NOT NULL", "1"},
          {"missing table", "SELECT 1 FROM U1.NOSUCH FOR FETCH ONLY", "", "<error 42P01>"},
          {"not understood: passes unchanged", "SELECT K FROM U1.T1 FOR FETCH", "", "<error 42601>"},
      });
}

// --- blank-padded comparison ---------------------------------------------------------------

// Two operands of a comparison as RQL writes them, the values of their parameter markers, and
// how the left compares with the right when the shorter is padded with blanks: -1, 0 or 1.
struct Operands {
  // Label shown in the trace.
  const char* what;
  // RQL text put before the operator: a literal, a column, a marker or an expression.
  const char* left;
  const char* right;
  // The text values for the markers in left then right order; a null pointer would send NULL.
  std::vector<const char*> params;
  // The expected order after blank padding, used as index order + 1 into each operator's holds.
  // Worked example: 'PUBLIB  ' against 'PUBLIC' pads the right to 'PUBLIC  ' and is less at the
  // sixth character, so order is -1.
  int order;
};

// Every comparison operator between character values of every kind, on the one row of
// U1.STRS: C CHAR(8) 'PUBLIC' (stored with two blanks), V VARCHAR(10) 'PUBLIC ' (one blank
// kept), L LONG VARCHAR 'PUBLIC', T CLOB 'PUBLIC  '.
TEST(DialectOnServer, ComparisonsPadTheShorterStringWithBlanks) {
  // The single row of U1.STRS is the left or right side of every comparison below; each operand
  // pair is checked with all six operators.
  Db db;
  REQUIRE_SERVER(db);
  ASSERT_TRUE(
      db.rql("CREATE TABLE U1.STRS (K INTEGER, C CHAR(8), V VARCHAR(10), L LONG VARCHAR, T CLOB(1K))").ok);
  // K = 1 in each query picks this row; a count of "1" means the comparison held on it.
  ASSERT_TRUE(db.rql("INSERT INTO U1.STRS VALUES (1, 'PUBLIC', 'PUBLIC ', 'PUBLIC', 'PUBLIC  ')").ok);
  // Each pair states one order. Worked example: SUBSTR('PUBLICXX', 1, 7) is 'PUBLICX' and V is
  // 'PUBLIC ', and X sorts after the blank, so order is 1.
  const std::vector<Operands> operands = {
      {"literals", "'PUBLIC'", "'PUBLIC  '", {}, 0},
      {"literals, the shorter less", "'PUBLIB  '", "'PUBLIC'", {}, -1},
      {"CHAR and a longer literal", "C", "'PUBLIC   '", {}, 0},
      {"literal and CHAR", "'PUBLIC'", "C", {}, 0},
      {"CHAR and a literal after it", "C", "'PUBLICA'", {}, -1},
      {"VARCHAR and literal", "V", "'PUBLIC'", {}, 0},
      {"LONG VARCHAR and literal", "L", "'PUBLIC  '", {}, 0},
      {"CLOB and literal", "T", "'PUBLIC'", {}, 0},
      {"CHAR and parameter", "C", "?", {"PUBLIC"}, 0},
      {"VARCHAR and parameter", "V", "?", {"PUBLIC   "}, 0},
      {"VARCHAR and a parameter after it", "V", "?", {"PUBLIC!"}, -1},
      {"parameter and LONG VARCHAR", "?", "L", {"PUBLIC "}, 0},
      {"parameters", "?", "?", {"PUBLIC", "PUBLIC  "}, 0},
      {"parameters, the padded greater", "?", "?", {"PUBLIC", "PUBLIB  "}, 1},
      {"CHAR and concatenation", "C", "SUBSTR('PUBLICXX', 1, 6) || '   '", {}, 0},
      {"VARCHAR and concatenation", "V", "SUBSTR('PUBLICXX', 1, 6) || '   '", {}, 0},
      {"concatenation and literal", "'PUB' || 'LIC '", "'PUBLIC'", {}, 0},
      {"CONCAT and literal", "CONCAT(C, '')", "'PUBLIC'", {}, 0},
      {"SUBSTR and literal", "SUBSTR(L, 1, 6)", "'PUBLIC  '", {}, 0},
      {"SUBSTR and parameter", "SUBSTR(V, 1, 7)", "?", {"PUBLIC"}, 0},
      {"SUBSTR past a blank and VARCHAR", "SUBSTR('PUBLICXX', 1, 7)", "V", {}, 1},
      {"concatenated SUBSTR and CHAR", "SUBSTR(L, 1, 6) || ' '", "C", {}, 0},
      {"CHAR and VARCHAR", "C", "V", {}, 0},
      {"VARCHAR and LONG VARCHAR", "V", "L", {}, 0},
      {"CLOB and CHAR", "T", "C", {}, 0},
      {"VARCHAR cast of CHAR and literal", "CAST(C AS VARCHAR(8))", "'PUBLIC'", {}, 0},
      {"CHAR cast of literal and VARCHAR", "CAST('PUBLIC' AS CHAR(10))", "V", {}, 0},
  };
  // holds is indexed by order + 1: slot 0 for left less, 1 for equal, 2 for greater. For "<=" with
  // order -1, holds[0] is true, so the count must be "1".
  const struct {
    const char* op;
    bool holds[3];  // for left less, equal, greater
  } operators[] = {
      {"=", {false, true, false}}, {"<>", {true, false, true}}, {"<", {true, false, false}},
      {"<=", {true, true, false}}, {">", {false, false, true}}, {">=", {false, true, true}},
  };
  // 27 operand pairs times 6 operators give 162 statements, each translated and run separately
  // with the pair's parameters.
  for (const Operands& c : operands) {
    for (const auto& o : operators) {
      // The operands are pasted in as text, so every translation sees the comparison exactly as
      // RQL writes it.
      const std::string rql =
          std::string("SELECT COUNT(*) FROM U1.STRS WHERE K = 1 AND ") + c.left + " " + o.op + " " + c.right;
      SCOPED_TRACE(std::string(c.what) + ": " + rql);
      // A pair with no parameters still goes through the parameterized path with an empty list,
      // which sends the statement with zero parameters.
      Outcome r = db.rql(rql, c.params);
      ASSERT_TRUE(r.ok) << describe(r);
      ASSERT_EQ(r.rows.size(), 1u);
      // "1" when the operator holds for the pair's order, otherwise "0".
      EXPECT_EQ(r.rows[0][0], o.holds[c.order + 1] ? "1" : "0");
    }
  }
  // Comparisons in other places, and what stays exact.
  runCases(
      db,
      {
          {"VALUES of a comparison", "VALUES ('A' = 'A ')", "", "t"},
          {"WHERE of literals", "SELECT COUNT(*) FROM U1.STRS WHERE 'X' = 'X  '", "", "1"},
          {"padded IN list on VARCHAR", "SELECT COUNT(*) FROM U1.STRS WHERE V IN ('PUBLIC', 'X')", "", "1"},
          {"padded IN list on CLOB", "SELECT COUNT(*) FROM U1.STRS WHERE T IN ('PUBLIC', 'X')", "", "1"},
          {"IN subquery of concatenations",
           "SELECT COUNT(*) FROM U1.STRS WHERE L IN (SELECT SUBSTR(V, 1, 6) || '  ' FROM U1.STRS)", "", "1"},
          {"simple CASE", "SELECT CASE L WHEN 'PUBLIC  ' THEN 'Y' ELSE 'N' END FROM U1.STRS", "", "Y"},
          {"BETWEEN", "SELECT COUNT(*) FROM U1.STRS WHERE V BETWEEN 'PUBLIC' AND 'PUBLIC  '", "", "1"},
          {"join on padded values", "SELECT COUNT(*) FROM U1.STRS A, U1.STRS B WHERE A.T = SUBSTR(B.L, 1, 6)",
           "", "1"},
          {"LIKE counts trailing blanks", "SELECT COUNT(*) FROM U1.STRS WHERE V LIKE 'PUBLIC'", "", "0"},
          {"LIKE with the blank", "SELECT COUNT(*) FROM U1.STRS WHERE V LIKE 'PUBLIC '", "", "1"},
          {"VARCHAR keeps its blank", "SELECT LENGTH(V) FROM U1.STRS", "", "7"},
      });
}

// --- tables --------------------------------------------------------------------------------

// The metadata schema's table texts, filled for the image extender in USERSPACE1.
std::vector<std::string> metadataTables(const std::string& base, const std::string& attr) {
  // All the templates are filled with this one table space.
  const char* ts = "USERSPACE1";
  // The order matters to callers: the catalog table EXTENDERINFO first
  // (StagingTablesOfAnExtenderAreUnlogged records the extender right after it), then
  // METATABLENAMES, COLUMNS, TRIGGERS, the two staging tables, the base and attribute metadata
  // tables named by base and attr, and last the ALTERs that add columns to tables made before
  // them. The irregular blanks are the system's own template text.
  return {
      "CREATE TABLE TAVOSYS.EXTENDERINFO (EXTENDERNAME VARCHAR(8) NOT NULL, EXTENDERSCHEMA VARCHAR(8) NOT "
      "NULL, "
      "MANAGEDBLOB CHAR NOT NULL,UDTNAME VARCHAR(18) NOT NULL,NODEGRP VARCHAR(18) NOT NULL,TABLESPACE "
      "VARCHAR(128)) PARTITIONING KEY(EXTENDERNAME)",
      fmt("CREATE TABLE %s.METATABLENAMES (EXTENDERNAME VARCHAR(8) NOT NULL,   EXTENDERSCHEMA VARCHAR(8) NOT "
          "NULL, "
          "TQUALIFIER    CHAR(8) NOT NULL,  TNAME         VARCHAR(18) NOT NULL, MANAGEDBLOB    CHAR NOT "
          "NULL,NODEGRP        VARCHAR(18) NOT NULL, BASEMETATABLENAME VARCHAR(27) NOT NULL, "
          "ATTRMETATABLENAME "
          "VARCHAR(27) NOT NULL, TABLESPACE    VARCHAR(128), ENABLE_TIME   TIMESTAMP,PRIMARY KEY "
          "(EXTENDERNAME, "
          "EXTENDERSCHEMA, TQUALIFIER, TNAME)) IN %s INDEX IN %s LONG IN %s PARTITIONING KEY(EXTENDERNAME)",
          "TAVOSYS", ts, ts, ts),
      fmt("CREATE TABLE %s.%sCOLUMNS  (EXTENDERSCHEMA   VARCHAR(8) NOT NULL, TQUALIFIER        CHAR(8) NOT "
          "NULL, "
          "TNAME             VARCHAR(18) NOT NULL, USERCOLUMN        VARCHAR(18) NOT NULL, MANAGEDBLOB       "
          "CHAR "
          "NOT NULL,BASEMETATABLENAME VARCHAR(27) NOT NULL, ATTRMETATABLENAME VARCHAR(27) NOT NULL, "
          "CONTROLSOURCE  "
          "   CHAR,     DELETESOURCE      CHAR, PRIMARY KEY (EXTENDERSCHEMA, TQUALIFIER, TNAME, USERCOLUMN)) "
          "IN %s "
          "INDEX IN %s LONG IN %s PARTITIONING KEY(USERCOLUMN)",
          "TAVOSYS", "RQLIMAGE", ts, ts, ts),
      fmt("CREATE TABLE %s.%sTRIGGERS (EXTENDERSCHEMA   VARCHAR(8) NOT NULL, TQUALIFIER        CHAR(8),TNAME "
          "     "
          "       VARCHAR(18),USERCOLUMN        VARCHAR(18),TRIGGERNAME       VARCHAR(27)) IN %s INDEX IN %s "
          "PARTITIONING KEY(USERCOLUMN)",
          "TAVOSYS", "RQLIMAGE", ts, ts),
      fmt("CREATE TABLE %s  (PK           INTEGER NOT NULL, IDENTITY     CHAR(33) NOT NULL, VALIDFLAG    "
          "CHAR NOT "
          "NULL, BID          CHAR(18) NOT NULL, IMPORTER     CHAR(8),   IMPORTTIME   TIMESTAMP, UPDATOR     "
          " "
          "CHAR(8),   UPDATETIME   TIMESTAMP, REMARKS      LONG VARCHAR, SIZE         INTEGER, STORAGETYPE  "
          "CHAR, "
          "FILENAME     LONG VARCHAR, CONTENT      BLOB(2G) NOT LOGGED, LASTBLOBSEG  INTEGER ) PARTITIONING "
          "KEY(PK) "
          "IN %s INDEX IN %s LONG IN %s",
          "TAVOSYS.RQLIMAGEBASEIMPORT", ts, ts, ts),
      fmt("CREATE TABLE %s (PK           INTEGER NOT NULL, IDENTITY     CHAR(33) NOT NULL, VALIDFLAG    CHAR "
          "NOT "
          "NULL, BID          CHAR(18) NOT NULL ) PARTITIONING KEY(PK) IN %s INDEX IN %s LONG IN %s",
          "TAVOSYS.RQLIMAGEATTRIMPORT", ts, ts, ts),
      fmt("CREATE TABLE %s  (PK           INTEGER NOT NULL, IDENTITY     CHAR(33) NOT NULL, VALIDFLAG    "
          "CHAR NOT "
          "NULL, BID          CHAR(18) NOT NULL, IMPORTER     CHAR(8),   IMPORTTIME   TIMESTAMP, UPDATOR     "
          " "
          "CHAR(8),   UPDATETIME   TIMESTAMP, REMARKS      LONG VARCHAR, SIZE         INTEGER, STORAGETYPE  "
          "CHAR, "
          "FILENAME     LONG VARCHAR, CONTENT      BLOB(2G) NOT LOGGED,LASTBLOBSEG  INTEGER,PRIMARY KEY ( "
          "PK, "
          "IDENTITY )) PARTITIONING KEY(PK) IN %s INDEX IN %s LONG IN %s",
          base.c_str(), ts, ts, ts),
      fmt("CREATE TABLE %s (PK           INTEGER NOT NULL, IDENTITY     CHAR(33) NOT NULL, VALIDFLAG    CHAR "
          "NOT "
          "NULL, BID          CHAR(18) NOT NULL, PRIMARY KEY ( PK, IDENTITY )) PARTITIONING KEY(PK) IN %s "
          "INDEX IN "
          "%s LONG IN %s",
          attr.c_str(), ts, ts, ts),
      // the image attribute columns, on the staging and on the metadata attribute table
      fmt("ALTER TABLE %s         ADD width INTEGER         ADD height INTEGER         ADD bpp INTEGER       "
          "  ADD "
          "format VARCHAR(8)         ADD thumbnail LONG VARCHAR FOR BIT DATA         ADD conversion "
          "VARCHAR(16)",
          "TAVOSYS.RQLIMAGEATTRIMPORT"),
      fmt("ALTER TABLE %s         ADD width INTEGER         ADD height INTEGER         ADD bpp INTEGER       "
          "  ADD "
          "format VARCHAR(8)         ADD thumbnail LONG VARCHAR FOR BIT DATA         ADD conversion "
          "VARCHAR(16)",
          attr.c_str()),
  };
}

// Every text is checked with EXPECT, so all of them run even after a failure, and the runCases
// checks below then show which columns resulted.
TEST(DialectOnServer, TableDefinitions) {
  Db db;
  REQUIRE_SERVER(db);
  // The same names that ColumnTriggers and the later tests pass, so the catalog checks here look
  // at the tables those tests use.
  for (const std::string& s : metadataTables("TAVOSYS.RQLIMAGEB5F00AA01", "TAVOSYS.RQLIMAGEA5F00AA01")) {
    SCOPED_TRACE(s);
    Outcome o = db.rql(s);
    EXPECT_TRUE(o.ok) << describe(o);
  }
  // The names are given in lower case: the tables are looked up through regclass, which folds
  // unquoted names to lower case.
  const std::string coltype =
      "SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = '%s'::regclass AND attname "
      "= '%s'";
  // "VALUES 1" is a statement that always succeeds, so in those cases only the check query is
  // tested. The cases that run statements depend on the order: the duplicate-key case needs the
  // row of the case before it.
  runCases(
      db,
      {
          {"LONG VARCHAR", "VALUES 1", fmt(coltype.c_str(), "tavosys.rqlimageb5f00aa01", "remarks"),
           "character varying(32700)"},
          {"BLOB(2G) NOT LOGGED", "VALUES 1", fmt(coltype.c_str(), "tavosys.rqlimageb5f00aa01", "content"),
           "bytea"},
          {"CHAR without length", "VALUES 1", fmt(coltype.c_str(), "tavosys.extenderinfo", "managedblob"),
           "character(1)"},
          {"LONG VARCHAR FOR BIT DATA added", "VALUES 1",
           fmt(coltype.c_str(), "tavosys.rqlimagea5f00aa01", "thumbnail"), "bytea"},
          // The column of who staged a row, given when the table was made (the dialect's), then those added.
          {"ADD ADD became one ALTER", "VALUES 1",
           "SELECT string_agg(attname, ',' ORDER BY attnum) FROM pg_attribute WHERE attrelid = "
           "'tavosys.rqlimageattrimport'::regclass AND attnum > 4",
           "stagedby,width,height,bpp,format,thumbnail,conversion"},
          {"the second create fails as RQL's does", "CREATE TABLE TAVOSYS.EXTENDERINFO (A INTEGER)", "",
           "<error 42P07>"},
          {"catalogue row",
           "INSERT INTO TAVOSYS.EXTENDERINFO VALUES ('RQLIMAGE', 'TAVOSYS', 'Y', 'RQLIMAGE', "
           "'IBMDEFAULTGROUP', 'USERSPACE1,USERSPACE1,USERSPACE1')",
           "SELECT count(*) FROM tavosys.extenderinfo", "1"},
          {"table row with CURRENT TIMESTAMP",
           fmt("INSERT INTO %s.METATABLENAMES VALUES ('%s','%s','%s','%s', '%s', '%s','%s','%s','%s',CURRENT "
               "TIMESTAMP)",
               "TAVOSYS", "RQLIMAGE", "TAVOSYS", "U1      ", "PICTAB", "Y", "IBMDEFAULTGROUP",
               "TAVOSYS.RQLIMAGEB5F00AA01", "TAVOSYS.RQLIMAGEA5F00AA01", "USERSPACE1,USERSPACE1,USERSPACE1"),
           "SELECT count(*) FROM tavosys.metatablenames WHERE enable_time <= localtimestamp", "1"},
          {"duplicate key",
           fmt("INSERT INTO %s.METATABLENAMES VALUES ('%s','%s','%s','%s', '%s', '%s','%s','%s','%s',"
               "CURRENT TIMESTAMP)",
               "TAVOSYS", "RQLIMAGE", "TAVOSYS", "U1      ", "PICTAB", "Y", "G", "B", "A", "T"),
           "", "<error 23505>"},
          {"WITH DEFAULT with a value",
           "ALTER TABLE tavosys.RQLIMAGEcolumns         ADD COLUMN extenderschema2 CHAR(8) NOT NULL WITH "
           "DEFAULT  "
           "'TAVOSYS'          ADD COLUMN managedblob2 CHAR(1) NOT NULL WITH DEFAULT  'Y' ",
           "SELECT pg_get_expr(adbin, adrelid) FROM pg_attrdef WHERE adrelid = "
           "'tavosys.rqlimagecolumns'::regclass "
           "AND adnum = 10",
           "'TAVOSYS'::bpchar"},
          {"WITH DEFAULT without a value",
           "CREATE TABLE U1.D (A INTEGER NOT NULL WITH DEFAULT, B CHAR(4) WITH DEFAULT)",
           "SELECT pg_get_expr(adbin, adrelid) FROM pg_attrdef WHERE adrelid = 'u1.d'::regclass AND adnum = "
           "1",
           "0"},
          {"DOUBLE and CLOB columns", "CREATE TABLE U1.S (SCORE DOUBLE, TXT CLOB(32K), G VARGRAPHIC(10))",
           fmt(coltype.c_str(), "u1.s", "score"), "double precision"},
          {"schema-qualified index name",
           "create unique index tavosys.table_column on tavosys.EXTENDERINFO(EXTENDERNAME)",
           "SELECT count(*) FROM pg_indexes WHERE schemaname = 'tavosys' AND indexname = 'table_column'",
           "1"},
          {"a table space the server does not have", "CREATE TABLE U1.X (A INTEGER) IN NOSUCHTS", "",
           "<error 42704>"},
          {"an implicit schema", "CREATE TABLE NEWSCHEM.T (A INTEGER)",
           "SELECT has_schema_privilege('public', 'newschem', 'USAGE')", "t"},
          {"an implicit schema is not open for objects of others", "VALUES 1",
           "SELECT has_schema_privilege('public', 'newschem', 'CREATE')", "f"},
          {"grant to public", "GRANT SELECT ON TAVOSYS.EXTENDERINFO TO PUBLIC",
           "SELECT has_table_privilege('public', 'tavosys.extenderinfo', 'SELECT')", "t"},
          {"grant several", "GRANT SELECT,INSERT ON U1.S TO PUBLIC",
           "SELECT has_table_privilege('public', 'u1.s', 'INSERT')", "t"},
          {"grant CONTROL to a user", "GRANT CONTROL ON TABLE U1.S TO USER DIALECTUSER",
           "SELECT has_table_privilege('dialectuser', 'u1.s', 'DELETE')", "t"},
          {"revoke", "REVOKE INSERT ON U1.S FROM PUBLIC",
           "SELECT has_table_privilege('public', 'u1.s', 'INSERT')", "f"},
          {"view", "CREATE VIEW U1.V AS SELECT SCORE FROM U1.S", "SELECT count(*) FROM u1.v", "0"},
      });
}

// --- distinct types and external functions -------------------------------------------------

#include "base_udf_definitions.inc"

// u.input, u.result and u.specific are formats that take the media type's name, so one entry gives
// a definition for each of the three types. The fencing is always "NOT FENCED" here; the arguments
// must follow kUdfTemplate's conversions in order.
std::string baseUdf(const BaseUdf& u, const char* type) {
  return fmt(kUdfTemplate, u.name, fmt(u.input, type).c_str(), fmt(u.result, type).c_str(),
             fmt(u.specific, type).c_str(), u.entry, "NOT FENCED", u.nullCall, "", u.dbinfo);
}

// Database enable's statements for the three media types: the distinct types and the base UDFs.
void enableTypes(Db& db) {
  // Each media type gets its distinct type and then every base UDF. The first failure stops
  // enableTypes through ASSERT, and callers check HasFatalFailure before going on.
  for (const char* type : {"RQLIMAGE", "RQLAUDIO", "RQLVIDEO"}) {
    // A VARCHAR(250) source for every type, the length SIZE and handle casts in the tests rely on.
    Outcome o =
        db.rql(fmt("CREATE DISTINCT TYPE %s.%s AS VARCHAR(%d) WITH COMPARISONS", "TAVOSYS", type, 250));
    ASSERT_TRUE(o.ok) << describe(o);
    for (const BaseUdf& u : kBaseUdfs) {
      const std::string sql = baseUdf(u, type);
      o = db.rql(sql);
      // The failing statement is printed in full, because the filled template is not visible in
      // the test source.
      ASSERT_TRUE(o.ok) << sql << ": " << describe(o);
    }
  }
  // The utility UDFs are made once, after the types they may refer to.
  for (const char* sql : kUtilityUdfs) {
    Outcome o = db.rql(sql);
    ASSERT_TRUE(o.ok) << sql << ": " << describe(o);
  }
}

// ---- the overload probes of the media functions -----------------------------------------------
// Defines each row of a media kind's UDF table with the statement its enable code makes of it
// (define), then replaces every function of TAVOSYS in the rqlc language (those just defined
// among them) by a probe that appends its specific name to the setting probe.chosen and returns
// NULL; at least `least` of them.
template <size_t N>
void defineProbes(Db& db, const kmx::benbl::MediaUdf (&udfs)[N],
                  std::string (*define)(const kmx::benbl::MediaUdf&), size_t least) {
  // Each definition must translate and run; an ASSERT failure returns from defineProbes, and the
  // callers test HasFatalFailure afterwards.
  for (const kmx::benbl::MediaUdf& u : udfs) {
    const std::string sql = define(u);
    const Outcome o = db.rql(sql);
    ASSERT_TRUE(o.ok) << sql << ": " << describe(o);
  }
  // The server builds one CREATE OR REPLACE per function of TAVOSYS in language rqlc, keeping its
  // name, argument types and result type. The plpgsql body appends the specific name read from the
  // function's source to probe.chosen. NULLIF turns an unset or empty setting into NULL, so
  // concat_ws adds no leading blank, and false makes the setting last for the session. Replaced
  // functions leave rqlc, so a later call replaces only functions defined after it.
  const Outcome probes = db.exec(
      "SELECT format('CREATE OR REPLACE FUNCTION tavosys.%I(%s) RETURNS %s LANGUAGE plpgsql AS $probe$ BEGIN "
      "PERFORM set_config(''probe.chosen'', concat_ws('' '', NULLIF(current_setting(''probe.chosen'', true), "
      "''''), %L), false); RETURN NULL; END $probe$', p.proname, pg_get_function_identity_arguments(p.oid), "
      "pg_get_function_result(p.oid), sysktx.rql_routine_option(p.prosrc, 'specific')) FROM pg_proc p JOIN "
      "pg_namespace n ON n.oid = p.pronamespace JOIN pg_language l ON l.oid = p.prolang WHERE n.nspname = "
      "'tavosys' AND l.lanname = 'rqlc'");
  ASSERT_TRUE(probes.ok) << describe(probes);
  // least is a lower bound because functions defined earlier, such as the base UDFs of
  // enableTypes, are still in rqlc on the first call and are replaced too.
  ASSERT_GE(probes.rows.size(), least);
  for (const auto& row : probes.rows) {
    // The generated statements are plain server SQL and run without translation.
    const Outcome o = db.exec(row.at(0));
    ASSERT_TRUE(o.ok) << row.at(0) << ": " << describe(o);
  }
}

// A statement and the specific names it must reach, in the order of their first calls.
struct OverloadCall {
  // Run through rql, with every marker bound by expectOverloads.
  std::string rql;
  // Specific names separated by one blank, each once, in the order they were first called, for
  // example "CONTENT3RQLIMAGE RQLIMAGEIMPORTC1" when an inner call runs before the outer one.
  const char* chosen;
};

// Runs each call (its parameter markers bound to param) and compares the specific names it
// reached; every definition of udfs must be reached by some call.
template <size_t N>
void expectOverloads(Db& db, const std::vector<OverloadCall>& calls, const char* param,
                     const kmx::benbl::MediaUdf (&udfs)[N]) {
  // probe.chosen is emptied before each call, so only that call's probes are recorded.
  for (const OverloadCall& c : calls) {
    SCOPED_TRACE(c.rql);
    ASSERT_TRUE(db.exec("SELECT set_config('probe.chosen', '', false)").ok);
    std::vector<const char*> params;
    // Every ? character counts as a marker, including one inside a literal, and all markers get
    // the same value.
    for (char ch : c.rql)
      if (ch == '?') params.push_back(param);
    // Statements without markers take the plain path, so they are not sent as parameterized
    // statements with zero parameters.
    const Outcome o = params.empty() ? db.rql(c.rql) : db.rql(c.rql, params);
    EXPECT_TRUE(o.ok) << describe(o);
    // Each name once (a statement calls a function once per row).
    std::istringstream called(db.value("SELECT current_setting('probe.chosen')"));
    std::vector<std::string> names;
    for (std::string n; called >> n;)
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    std::string chosen;
    // The names are joined the way the expected strings are written, for a plain string
    // comparison.
    for (const std::string& n : names) chosen += (chosen.empty() ? "" : " ") + n;
    EXPECT_EQ(chosen, c.chosen);
  }
  // Every function is reached by some form.
  for (const kmx::benbl::MediaUdf& u : udfs) {
    // Specific names can be written in mixed case in the tables, while the probes record them in
    // upper case.
    const std::string name = upperCase(u.specific);
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(),
                            [&name](const OverloadCall& c) {
                              // Both sides are padded with a blank, so only whole names match: "
                              // RQLIMAGEIMPORTF2 " is not found in " RQLIMAGEIMPORTF2O ".
                              return (std::string(" ") + c.chosen + " ").find(" " + name + " ") !=
                                     std::string::npos;
                            }))
        << name << " is not called by any form";
  }
}
// ---- end of the overload probes -----------------------------------------------------------------

// The image functions as enabling a database defines them, then each function of TAVOSYS replaced
// by a probe of the same signature that appends its specific name to the setting probe.chosen
// and returns NULL: the specific names a statement calls, in the order of their first calls, tell
// which overload every call resolved to. Every form the image functions are called in, with literals,
// columns, untyped and typed NULLs, parameter markers, and nested calls.
void imageOverloadsResolve(Db& db) {
  // The image definitions are filled with the library "kmxiudf"; the order of the option arguments
  // follows this kind's template.
  defineProbes(
      db, kmx::ienbl::imageUDF,
      [](const kmx::benbl::MediaUdf& u) {
        return fmt(kmx::ienbl::udfCreateFunction, u.name, u.returnType, u.specific, "kmxiudf", u.entry,
                   u.nullOK, u.fencedOK, u.parallelOK, u.dbinfoOK);
      },
      49);
  // defineProbes stops at its first failed ASSERT, and this returns too instead of running calls
  // against functions that were not replaced.
  if (::testing::Test::HasFatalFailure()) return;
  // A row of arguments of every type the image functions take.
  ASSERT_TRUE(
      db.rql("CREATE TABLE U1.ARGS (DB VARCHAR(18), NAME VARCHAR(40), PATH LONG VARCHAR, FMT "
             "VARCHAR(8), TGT VARCHAR(8), OPTS VARCHAR(100), STG INTEGER, CMT LONG VARCHAR, ATTRS LONG "
             "VARCHAR FOR BIT DATA, BYTES BLOB(2M))")
          .ok);
  // One row with a value for every argument type, so the column forms of the calls have typed
  // arguments; crossed with U1.MEDIA it also multiplies the rows, which expectOverloads
  // deduplicates.
  ASSERT_TRUE(db.rql("INSERT INTO U1.ARGS VALUES ('IMGDEMO', 'a.bmp', 'b.bmp', 'BMP', 'GIF', '-x 50', 1, "
                     "'remark', X'00000280000001E0000001004A5047000000000000000000', BLOB(X'00'))")
                  .ok);
  // The same binary literal as the row's ATTRS value, used where a call takes it as a literal.
  const std::string attrs = "X'00000280000001E0000001004A5047000000000000000000'";
  // Forms of one function name reach different entries through the number and types of their
  // arguments: RQLImage with five arguments and an integer fourth reaches IMPORTF1, and six
  // arguments with a character fourth reach IMPORTF2. A call nested as an argument is recorded
  // first, because the argument is computed before the outer call.
  const std::vector<OverloadCall> calls = {
      // attributes
      {"SELECT TAVOSYS.Width(PIC), TAVOSYS.Height(PIC) FROM U1.MEDIA", "RQLIMAGEWIDTH RQLIMAGEHEIGHT"},
      {"SELECT TAVOSYS.NumColors(PIC) FROM U1.MEDIA", "RQLIMAGENUMCOLORS"},
      {"SELECT TAVOSYS.Format(PIC) FROM U1.MEDIA", "RQLIMAGEFORMAT"},
      {"SELECT LENGTH(TAVOSYS.Thumbnail(PIC)) FROM U1.MEDIA", "RQLIMAGETHUMBNAIL"},
      {"SELECT TAVOSYS.Width(CAST(NULL AS TAVOSYS.RQLIMAGE)) FROM U1.MEDIA", "RQLIMAGEWIDTH"},
      {"SELECT TAVOSYS.Width(CAST(? AS TAVOSYS.RQLIMAGE)) FROM U1.MEDIA", "RQLIMAGEWIDTH"},
      {"SELECT TAVOSYS.Size(PIC), TAVOSYS.Comment(PIC) FROM U1.MEDIA", "SIZERQLIMAGE COMMENTRQLIMAGE"},
      {"VALUES TAVOSYS.iTestLong('abc')", "RQLIMAGETLONG"},
      {"VALUES TAVOSYS.iTestChar('abc')", "RQLIMAGETCHAR"},
      {"VALUES TAVOSYS.iTestLongVar('abc')", "RQLIMAGETLONGVAR"},
      {"VALUES TAVOSYS.RQLImageDebug('abc')", "RQLIMAGEDEBUG"},
      // imports from a file
      {"INSERT INTO U1.MEDIA (SAMPLE_ID, PIC) VALUES (2, TAVOSYS.RQLImage('IMGDEMO', 'gradient.bmp', 'ASIS', "
       "1, 'imported by the main job'))",
       "RQLIMAGEIMPORTF1"},
      {"INSERT INTO U1.MEDIA (SAMPLE_ID, PIC) VALUES (2, TAVOSYS.RQLImage('IMGDEMO', 'gradient.bmp', 'ASIS', "
       "0, NULL))",
       "RQLIMAGEIMPORTF1"},
      {"INSERT INTO U1.MEDIA (SAMPLE_ID, PIC) VALUES (2, TAVOSYS.RQLImage(CURRENT SERVER, 'o''brien.bmp', "
       "NULL, 1, 'it''s'))",
       "RQLIMAGEIMPORTF1"},
      {"VALUES TAVOSYS.RQLImage(CAST(NULL AS VARCHAR(18)), 'gradient.bmp', 'ASIS', 1, NULL)",
       "RQLIMAGEIMPORTF1"},
      {"SELECT TAVOSYS.RQLImage(DB, NAME, 'ASIS', 1, NULL) FROM U1.ARGS", "RQLIMAGEIMPORTF1"},
      {"SELECT TAVOSYS.RQLImage(DB, PATH, FMT, STG, CMT) FROM U1.ARGS", "RQLIMAGEIMPORTF1"},
      {"VALUES TAVOSYS.RQLImage(?, ?, ?, 1, ?)", "RQLIMAGEIMPORTF1"},
      {"VALUES TAVOSYS.RQLImage('IMGDEMO', 'gradient.bmp', 'BMP', 'GIF', '', NULL)", "RQLIMAGEIMPORTF2"},
      {"VALUES TAVOSYS.RQLImage('IMGDEMO', 'gradient.bmp', 'BMP', 'GIF', 'copy.gif', NULL)",
       "RQLIMAGEIMPORTF2"},
      {"SELECT TAVOSYS.RQLImage(DB, PATH, FMT, TGT, NAME, CMT) FROM U1.ARGS", "RQLIMAGEIMPORTF2"},
      {"VALUES TAVOSYS.RQLImage('IMGDEMO', 'gradient.bmp', 'BMP', 'GIF', '-x 50', '', NULL)",
       "RQLIMAGEIMPORTF2O"},
      {"SELECT TAVOSYS.RQLImage(DB, NAME, FMT, TGT, OPTS, '', CMT) FROM U1.ARGS", "RQLIMAGEIMPORTF2O"},
      {"VALUES TAVOSYS.RQLImage('IMGDEMO', 'gradient.bmp', 1, 'user attributes', " + attrs + ", NULL)",
       "RQLIMAGEIMPORTF3"},
      {"SELECT TAVOSYS.RQLImage(DB, NAME, STG, CMT, ATTRS, CAST(NULL AS LONG VARCHAR FOR BIT DATA)) FROM "
       "U1.ARGS",
       "RQLIMAGEIMPORTF3"},
      // imports from a large object: a buffer with its last-segment flag, a locator
      {"VALUES TAVOSYS.RQLImage('IMGDEMO', BLOB(X'00'), 'BMP', 0, '', NULL)", "RQLIMAGEIMPORTC1"},
      {"SELECT TAVOSYS.RQLImage('IMGDEMO', TAVOSYS.Content(PIC), 'BMP', 0, '', NULL) FROM U1.MEDIA",
       "CONTENT3RQLIMAGE RQLIMAGEIMPORTC1"},
      {"SELECT TAVOSYS.RQLImage(DB, BYTES, FMT, STG, NAME, CMT) FROM U1.ARGS", "RQLIMAGEIMPORTC1"},
      {"VALUES TAVOSYS.RQLImage('IMGDEMO', CAST(NULL AS BLOB(2M)), 'BMP', 1, '', NULL)", "RQLIMAGEIMPORTC1"},
      {"SELECT TAVOSYS.RQLImage(DB, BYTES, FMT, 1, TGT, '', NULL) FROM U1.ARGS", "RQLIMAGEIMPORTC2"},
      {"VALUES TAVOSYS.RQLImage('IMGDEMO', BLOB(X'00'), 1, '', 'remark', " + attrs + ", NULL)",
       "RQLIMAGEIMPORTC3"},
      {"INSERT INTO U1.MEDIA (SAMPLE_ID, PIC) SELECT 3, TAVOSYS.RQLImage('IMGDEMO', TAVOSYS.Content(PIC), "
       "'ASIS', '', 'via locator') FROM U1.MEDIA WHERE SAMPLE_ID = 1",
       "CONTENT3RQLIMAGE RQLIMAGEIMPORTT1"},
      {"SELECT TAVOSYS.RQLImage('IMGDEMO', TAVOSYS.Content(PIC), 'ASIS', 'stored.bmp', NULL) FROM U1.MEDIA",
       "CONTENT3RQLIMAGE RQLIMAGEIMPORTT1"},
      {"SELECT TAVOSYS.RQLImage(DB, BYTES, FMT, PATH, CMT) FROM U1.ARGS", "RQLIMAGEIMPORTT1"},
      // the query client's upload of an example image (its INSERT's value)
      {"VALUES TAVOSYS.RQLIMAGE(CURRENT SERVER,CAST(? AS BLOB(2G)),CAST(? AS VARCHAR(8)),CAST(? AS LONG "
       "VARCHAR),CAST(? AS LONG VARCHAR))",
       "RQLIMAGEIMPORTT1"},
      {"SELECT TAVOSYS.RQLImage(CURRENT SERVER, TAVOSYS.Content(PIC), 'ASIS', 'GIF', '', NULL) FROM U1.MEDIA",
       "CONTENT3RQLIMAGE RQLIMAGEIMPORTT2"},
      {"SELECT TAVOSYS.RQLImage(DB, BYTES, FMT, TGT, OPTS, '', NULL) FROM U1.ARGS", "RQLIMAGEIMPORTT2O"},
      {"SELECT TAVOSYS.RQLImage(DB, BYTES, '', CMT, ATTRS, NULL) FROM U1.ARGS", "RQLIMAGEIMPORTT3"},
      // replacements
      {"UPDATE U1.MEDIA SET PIC = TAVOSYS.Replace(PIC, 'other.bmp', 'ASIS', 1, 'replaced') WHERE SAMPLE_ID "
       "= 1",
       "RQLIMAGEREPLACEF1"},
      {"UPDATE U1.MEDIA SET PIC = TAVOSYS.Replace(PIC, 'other.bmp', 'ASIS', 1, NULL)", "RQLIMAGEREPLACEF1"},
      {"UPDATE U1.MEDIA SET PIC = TAVOSYS.Replace(PIC, 'other.bmp', 'BMP', 'GIF', '', 'as gif')",
       "RQLIMAGEREPLACEF2"},
      {"UPDATE U1.MEDIA SET PIC = TAVOSYS.Replace(PIC, 'other.bmp', 'BMP', 'GIF', '-x 20', '', NULL)",
       "RQLIMAGEREPLACEF2O"},
      {"UPDATE U1.MEDIA SET PIC = TAVOSYS.Replace(PIC, 'other.bmp', 1, 'user', " + attrs + ", NULL)",
       "RQLIMAGEREPLACEF3"},
      {"SELECT TAVOSYS.Replace(PIC, BYTES, FMT, 1, '', CMT) FROM U1.MEDIA, U1.ARGS", "RQLIMAGEREPLACEC1"},
      {"SELECT TAVOSYS.Replace(PIC, BYTES, FMT, 1, TGT, '', CMT) FROM U1.MEDIA, U1.ARGS",
       "RQLIMAGEREPLACEC2"},
      {"SELECT TAVOSYS.Replace(PIC, BYTES, 1, '', CMT, ATTRS, NULL) FROM U1.MEDIA, U1.ARGS",
       "RQLIMAGEREPLACEC3"},
      {"UPDATE U1.MEDIA SET PIC = (SELECT TAVOSYS.Replace(P.PIC, S.C, 'ASIS', '', 'from locator') FROM "
       "(SELECT TAVOSYS.Content(PIC) AS C FROM U1.MEDIA WHERE SAMPLE_ID = 1) S, U1.MEDIA P WHERE P.SAMPLE_ID "
       "= 1) WHERE SAMPLE_ID = 1",
       "CONTENT3RQLIMAGE RQLIMAGEREPLACET1"},
      {"SELECT TAVOSYS.Replace(PIC, TAVOSYS.Content(PIC), 'ASIS', 'GIF', '', NULL) FROM U1.MEDIA",
       "CONTENT3RQLIMAGE RQLIMAGEREPLACET2"},
      {"SELECT TAVOSYS.Replace(PIC, BYTES, FMT, TGT, OPTS, '', NULL) FROM U1.MEDIA, U1.ARGS",
       "RQLIMAGEREPLACET2O"},
      {"SELECT TAVOSYS.Replace(PIC, BYTES, '', CMT, ATTRS, NULL) FROM U1.MEDIA, U1.ARGS",
       "RQLIMAGEREPLACET3"},
      // new content, the comment kept
      {"UPDATE U1.MEDIA SET PIC = TAVOSYS.Content(PIC, 'third.bmp', 'ASIS', 1) WHERE SAMPLE_ID = 1",
       "RQLIMAGEUPDATEF1"},
      {"SELECT TAVOSYS.Content(PIC, PATH, FMT, STG) FROM U1.MEDIA, U1.ARGS", "RQLIMAGEUPDATEF1"},
      {"SELECT TAVOSYS.Content(PIC, 'third.bmp', 'BMP', 'GIF', '') FROM U1.MEDIA", "RQLIMAGEUPDATEF2"},
      {"UPDATE U1.MEDIA SET PIC = TAVOSYS.Content(PIC, 'third.bmp', 'BMP', 'GIF', '-x 20', '')",
       "RQLIMAGEUPDATEF2O"},
      {"SELECT TAVOSYS.Content(PIC, 'third.bmp', 1, " + attrs + ", NULL) FROM U1.MEDIA", "RQLIMAGEUPDATEF3"},
      {"SELECT TAVOSYS.Content(PIC, BYTES, FMT, 1, '') FROM U1.MEDIA, U1.ARGS", "RQLIMAGEUPDATEC1"},
      {"SELECT TAVOSYS.Content(PIC, BYTES, FMT, 1, TGT, '') FROM U1.MEDIA, U1.ARGS", "RQLIMAGEUPDATEC2"},
      {"SELECT TAVOSYS.Content(PIC, BYTES, 1, '', ATTRS, NULL) FROM U1.MEDIA, U1.ARGS", "RQLIMAGEUPDATEC3"},
      {"SELECT TAVOSYS.Content(PIC, TAVOSYS.Content(PIC), 'ASIS', '') FROM U1.MEDIA",
       "CONTENT3RQLIMAGE RQLIMAGEUPDATET1"},
      {"SELECT TAVOSYS.Content(PIC, BYTES, FMT, TGT, '') FROM U1.MEDIA, U1.ARGS", "RQLIMAGEUPDATET2"},
      {"SELECT TAVOSYS.Content(PIC, BYTES, FMT, TGT, OPTS, '') FROM U1.MEDIA, U1.ARGS", "RQLIMAGEUPDATET2O"},
      {"SELECT TAVOSYS.Content(PIC, BYTES, '', ATTRS, NULL) FROM U1.MEDIA, U1.ARGS", "RQLIMAGEUPDATET3"},
      // export, and the base library's content functions beside them
      {"SELECT TAVOSYS.Content(PIC, 'gradient.gif', 1, 'GIF') FROM U1.MEDIA WHERE SAMPLE_ID = 1",
       "RQLIMAGEEX2FILE"},
      {"SELECT TAVOSYS.Content(PIC, 'gradient.gif', 0, 'GIF') FROM U1.MEDIA", "RQLIMAGEEX2FILE"},
      {"SELECT TAVOSYS.Content(PIC, 'same.bmp', 1, '') FROM U1.MEDIA", "RQLIMAGEEX2FILE"},
      {"SELECT TAVOSYS.Content(PIC, PATH, STG, TGT) FROM U1.MEDIA, U1.ARGS", "RQLIMAGEEX2FILE"},
      {"SELECT TAVOSYS.Content(PIC, 'small.gif', 1, 'GIF', '-x 20') FROM U1.MEDIA", "RQLIMAGEEX2FILEO"},
      {"SELECT LENGTH(TAVOSYS.Content(PIC, 'GIF')) FROM U1.MEDIA WHERE SAMPLE_ID = 1", "RQLIMAGEEX2BUFFER"},
      {"SELECT TAVOSYS.Content(PIC, TGT) FROM U1.MEDIA, U1.ARGS", "RQLIMAGEEX2BUFFER"},
      {"SELECT TAVOSYS.Content(PIC, 'GIF', '-x 20') FROM U1.MEDIA", "RQLIMAGEEX2BUFFERO"},
      {"SELECT TAVOSYS.Content(PIC) FROM U1.MEDIA", "CONTENT3RQLIMAGE"},
      {"SELECT TAVOSYS.Content(PIC, 1, 100) FROM U1.MEDIA", "CONTENT1RQLIMAGE"},
      {"SELECT TAVOSYS.Content(PIC, '/tmp/x', 1) FROM U1.MEDIA", "CONTENT2RQLIMAGE"},
      // thumbnails and append
      {"UPDATE U1.MEDIA SET PIC = TAVOSYS.Thumbnail(PIC, X'47494638396101000100') WHERE SAMPLE_ID = 1",
       "RQLIMAGEUPDATETN2"},
      {"UPDATE U1.MEDIA SET PIC = TAVOSYS.Thumbnail(PIC, X'')", "RQLIMAGEUPDATETN2"},
      {"SELECT TAVOSYS.Thumbnail(PIC, ATTRS) FROM U1.MEDIA, U1.ARGS", "RQLIMAGEUPDATETN2"},
      {"SELECT TAVOSYS.Thumbnail(PIC, CAST(NULL AS LONG VARCHAR FOR BIT DATA)) FROM U1.MEDIA",
       "RQLIMAGEUPDATETN2"},
      {"UPDATE U1.MEDIA SET PIC = TAVOSYS.Thumbnail(PIC, 'thumb.gif') WHERE SAMPLE_ID = 1",
       "RQLIMAGEUPDATETN1"},
      {"SELECT TAVOSYS.Thumbnail(PIC, NAME), TAVOSYS.Thumbnail(PIC, PATH) FROM U1.MEDIA, U1.ARGS",
       "RQLIMAGEUPDATETN1"},
      {"SELECT TAVOSYS.Thumbnail(PIC, CAST(NULL AS VARCHAR(4000))) FROM U1.MEDIA", "RQLIMAGEUPDATETN1"},
      {"SELECT TAVOSYS.Append(PIC, X'00', 1) FROM U1.MEDIA", "RQLIMAGEAPPEND"},
      {"SELECT TAVOSYS.Append(PIC, BYTES, STG) FROM U1.MEDIA, U1.ARGS", "RQLIMAGEAPPEND"},
  };
  // "IMGDEMO" is bound to every marker, whatever type its cast or position gives it.
  expectOverloads(db, calls, "IMGDEMO", kmx::ienbl::imageUDF);
}

// ---- scoring overloads -------------------------------------------------------------------------
// The scalar scoring and ranking functions of the image query engine as enabling a database
// defines them, each replaced by a probe as above: the query-first and the image-first orders
// reach their own entries with literals, columns, markers and NULLs in either place.
void scoreOverloadsResolve(Db& db) {
  // The scoring definitions are filled with the library "kmxqapi" and a template of their own; 6
  // is the least number of functions that must get probes.
  defineProbes(
      db, kmx::ienbl::vexoScoreUDF,
      [](const kmx::benbl::MediaUdf& u) {
        return fmt(kmx::ienbl::udfVexoCreateFunction, u.name, u.returnType, u.specific, "kmxqapi", u.entry,
                   u.nullOK, u.fencedOK, u.parallelOK, u.dbinfoOK);
      },
      6);
  // Returns early after a fatal failure in defineProbes.
  if (::testing::Test::HasFatalFailure()) return;
  // The position of the image argument chooses the entry: query text first reaches the VEXO names,
  // the image first reaches the ZV names. An untyped NULL takes the type of the other argument's
  // slot, so NULL before PIC reaches VEXOSCOREFROMSTR.
  const std::vector<OverloadCall> calls = {
      {"SELECT TAVOSYS.ZVSCOREFROMSTR('averagecolor color=<255,0,0>', PIC) FROM U1.MEDIA",
       "VEXOSCOREFROMSTR"},
      {"SELECT TAVOSYS.ZVSCOREFROMSTR(PIC, 'averagecolor color=<255,0,0>') FROM U1.MEDIA", "ZVSCOREFROMSTR"},
      {"SELECT TAVOSYS.ZVSCOREFROMSTR(NULL, PIC) FROM U1.MEDIA", "VEXOSCOREFROMSTR"},
      {"SELECT TAVOSYS.ZVSCOREFROMSTR(PIC, NULL) FROM U1.MEDIA", "ZVSCOREFROMSTR"},
      {"SELECT TAVOSYS.ZVSCOREFROMSTR(CAST(NULL AS TAVOSYS.RQLIMAGE), 'histogram') FROM U1.MEDIA",
       "ZVSCOREFROMSTR"},
      {"SELECT TAVOSYS.ZVSCOREFROMSTR(NAME, PIC), TAVOSYS.ZVSCOREFROMSTR(PIC, PATH) FROM U1.MEDIA, U1.ARGS",
       "VEXOSCOREFROMSTR ZVSCOREFROMSTR"},
      {"SELECT TAVOSYS.ZVSCOREFROMSTR(CAST(? AS VARCHAR(1024)), PIC) FROM U1.MEDIA", "VEXOSCOREFROMSTR"},
      {"SELECT ID FROM (SELECT SAMPLE_ID AS ID, PIC FROM U1.MEDIA) AS M ORDER BY "
       "TAVOSYS.ZVSCOREFROMSTR('averagecolor color=<0,0,255>', PIC)",
       "VEXOSCOREFROMSTR"},
      {"SELECT TAVOSYS.ZVSCOREFROMNAME('RED', PIC), TAVOSYS.ZVSCOREFROMNAME(PIC, 'RED') FROM U1.MEDIA",
       "VEXOSCOREFROMNAME ZVSCOREFROMNAME"},
      {"SELECT TAVOSYS.ZVSCOREFROMNAME(NULL, PIC) FROM U1.MEDIA", "VEXOSCOREFROMNAME"},
      {"SELECT TAVOSYS.ZVSCORE('RED', PIC), TAVOSYS.ZVRANK('RED', PIC) FROM U1.MEDIA", "VEXOSCORE VEXORANK"},
      {"SELECT TAVOSYS.ZVRANK(DB, PIC) FROM U1.MEDIA, U1.ARGS", "VEXORANK"},
  };
  // The query text is the value bound to the casted marker in the VARCHAR(1024) form.
  expectOverloads(db, calls, "averagecolor color=<255,0,0>", kmx::ienbl::vexoScoreUDF);
}

// ---- video overloads ---------------------------------------------------------------------------
// The video functions as enabling a database defines them, beside the image ones, each replaced
// by a probe as above: every form the video functions are called in reaches its own entry.
void videoOverloadsResolve(Db& db) {
  // The video template takes the option arguments in another order (parallel, dbinfo, then
  // fencing), matching its FENCED clause at the end, as ExternalFunctionsKeepOptions shows for the
  // video form.
  defineProbes(
      db, kmx::venbl::videoUDF,
      [](const kmx::benbl::MediaUdf& u) {
        return fmt(kmx::venbl::udfCreateFunction, u.name, u.returnType, u.specific, "kmxvudf", u.entry,
                   u.nullOK, u.parallelOK, u.dbinfoOK, u.fencedOK);
      },
      30);
  // Returns early after a fatal failure in defineProbes.
  if (::testing::Test::HasFatalFailure()) return;
  // A binary literal of 120 hex zeros used wherever a video call takes a record argument.
  const std::string rec = "X'" + std::string(120, '0') + "'";
  // The video names are lower case here; the probes record upper-case specific names whatever case
  // the call uses.
  const std::vector<OverloadCall> calls = {
      // attributes
      {"SELECT TAVOSYS.format(VID), TAVOSYS.compresstype(VID) FROM U1.MEDIA",
       "RQLVIDEOFORMAT RQLVIDEOCOMPRESS"},
      {"SELECT TAVOSYS.width(VID), TAVOSYS.height(VID), TAVOSYS.framerate(VID), TAVOSYS.aspectratio(VID) "
       "FROM "
       "U1.MEDIA",
       "RQLVIDEOWIDTH RQLVIDEOHEIGHT RQLVIDEOFRAMERATE RQLVIDEOASPECRATIO"},
      {"SELECT TAVOSYS.maxbytespersec(VID), TAVOSYS.duration(VID), TAVOSYS.numframes(VID) FROM U1.MEDIA",
       "RQLVIDEOMAXBYTES RQLVIDEODURATION RQLVIDEONUMFRAMES"},
      {"SELECT TAVOSYS.numvideotracks(VID), TAVOSYS.numaudiotracks(VID) FROM U1.MEDIA",
       "RQLVIDEONUMVTRACKS RQLVIDEONUMATRACKS"},
      {"SELECT TAVOSYS.samplingrate(VID), TAVOSYS.numchannels(VID), TAVOSYS.bitspersample(VID), "
       "TAVOSYS.alignvalue(VID) FROM U1.MEDIA",
       "RQLVIDEOSAMPLERATE RQLVIDEONUMCHLS RQLVIDEOBITSPS RQLVIDEOALIGNVALUE"},
      {"SELECT LENGTH(TAVOSYS.thumbnail(VID)), TAVOSYS.Size(VID) FROM U1.MEDIA",
       "RQLVIDEOTHUMBNAIL SIZERQLVIDEO"},
      {"SELECT TAVOSYS.width(CAST(? AS TAVOSYS.RQLVIDEO)) FROM U1.MEDIA", "RQLVIDEOWIDTH"},
      // imports
      {"INSERT INTO U1.MEDIA (SAMPLE_ID, VID) VALUES (2, TAVOSYS.rqlvideo('VIDDB', 'clip.mpg', 'MPEG1', 1, "
       "'two "
       "seconds'))",
       "RQLVIDEOFROMFILE"},
      {"VALUES TAVOSYS.rqlvideo(?, 'clip.mpg', NULL, 0, NULL)", "RQLVIDEOFROMFILE"},
      {"SELECT TAVOSYS.rqlvideo('VIDDB', TAVOSYS.Content(VID), 'MPEG1', '', 'by locator') FROM U1.MEDIA",
       "CONTENT3RQLVIDEO RQLVIDEOFROMBUF"},
      {"VALUES TAVOSYS.rqlvideo('VIDDB', BLOB(X'00'), '', 'copy.mpg', NULL)", "RQLVIDEOFROMBUF"},
      {"VALUES TAVOSYS.rqlvideo('VIDDB', 'clip.avi', 1, NULL, " + rec + ", X'00')", "RQLVIDEOFROMUFILE"},
      {"VALUES TAVOSYS.rqlvideo('VIDDB', BLOB(X'00'), '', 'remark', " + rec + ", NULL)", "RQLVIDEOFROMUBUF"},
      // new content
      {"UPDATE U1.MEDIA SET VID = TAVOSYS.replace(VID, 'clip.avi', 'AVI', 1, 'now AVI') WHERE SAMPLE_ID = 1",
       "RQLVIDEOREPLACEFF"},
      {"UPDATE U1.MEDIA SET VID = TAVOSYS.content(VID, 'clip.m1v', 'MPEG1', 1)", "RQLVIDEOCONTENTFF"},
      {"SELECT TAVOSYS.content(VID, BLOB(X'00'), 'MPEG1', '') FROM U1.MEDIA", "RQLVIDEOCONTENTFB"},
      {"SELECT TAVOSYS.content(VID, 'clip.avi', 1, " + rec + ", NULL) FROM U1.MEDIA", "RQLVIDEOCONTENTFUF"},
      {"SELECT TAVOSYS.content(VID, BLOB(X'00'), '', " + rec + ", NULL) FROM U1.MEDIA", "RQLVIDEOCONTENTFUB"},
      {"SELECT TAVOSYS.replace(VID, BLOB(X'00'), 'AVI', '', 'c') FROM U1.MEDIA", "RQLVIDEOREPLACEFB"},
      {"SELECT TAVOSYS.replace(VID, 'clip.avi', 1, 'c', " + rec + ", NULL) FROM U1.MEDIA",
       "RQLVIDEOREPLACEFUF"},
      {"SELECT TAVOSYS.replace(VID, BLOB(X'00'), '', 'c', " + rec + ", NULL) FROM U1.MEDIA",
       "RQLVIDEOREPLACEFUB"},
      // the base content functions beside them
      {"SELECT TAVOSYS.Content(VID, 'clip_copy.mpg', 1) FROM U1.MEDIA", "CONTENT2RQLVIDEO"},
      // thumbnail and append
      {"UPDATE U1.MEDIA SET VID = TAVOSYS.thumbnail(VID, X'47494638396101000100') WHERE SAMPLE_ID = 1",
       "RQLVIDEOUPDTNAIL"},
      {"SELECT TAVOSYS.append(VID, X'00', 1) FROM U1.MEDIA", "RQLVIDEOAPPEND"},
  };
  // "VIDDB" is bound to every marker.
  expectOverloads(db, calls, "VIDDB", kmx::venbl::videoUDF);
}
// ---- end of video overloads ---------------------------------------------------------------------

// ---- the audio functions ------------------------------------------------------------------------
// The 34 audio definitions as the audio enable procedure makes them, each replaced by a probe, and
// every form a user writes them in, with the specific names it must reach.
void audioOverloadsResolve(Db& db) {
  // 34 is the least number of functions that must get probes in this step; the image and video
  // probes made before have already left rqlc.
  defineProbes(
      db, kmx::aenbl::audioUDF,
      [](const kmx::benbl::MediaUdf& u) {
        return fmt(kmx::aenbl::udfCreateFunction, u.name, u.returnType, u.specific, "kmxaudf", u.entry,
                   u.nullOK, u.fencedOK, u.parallelOK, u.dbinfoOK);
      },
      34);
  // Returns early after a fatal failure in defineProbes.
  if (::testing::Test::HasFatalFailure()) return;
  // A binary literal of 3108 × 2 hex zeros, used where an audio call takes the attribute argument
  // as a literal.
  const std::string attrs = "X'" + std::string(3108 * 2, '0') + "'";
  // Import and replace forms differ by the type of the second argument (file name, buffer, or
  // locator from Content) and by whether an attribute argument follows.
  const std::vector<OverloadCall> calls = {
      // attributes
      {"SELECT TAVOSYS.format(SND), TAVOSYS.samplingrate(SND) FROM U1.MEDIA",
       "RQLAUDIOFORMAT RQLAUDIOSAMPLERATE"},
      {"SELECT TAVOSYS.numchannels(SND), TAVOSYS.bitspersample(SND), TAVOSYS.alignvalue(SND) FROM U1.MEDIA",
       "RQLAUDIONUMCHLS RQLAUDIOBITSPS RQLAUDIOALIGNVALUE"},
      {"SELECT TAVOSYS.bytespersec(SND), TAVOSYS.duration(SND) FROM U1.MEDIA",
       "RQLAUDIOBYTESSEC RQLAUDIODURATION"},
      {"SELECT TAVOSYS.numaudiotracks(SND), TAVOSYS.tickspersec(SND), TAVOSYS.ticksperqnote(SND) FROM "
       "U1.MEDIA",
       "RQLAUDIONUMTRACKS RQLAUDIOTICKSSEC RQLAUDIOTICKSQNOTE"},
      {"SELECT TAVOSYS.gettracknames(SND), TAVOSYS.getinstruments(SND) FROM U1.MEDIA",
       "RQLAUDIOTRACKNAMES RQLAUDIOINSTRU"},
      {"SELECT TAVOSYS.findtrackname(SND, 'piano'), TAVOSYS.findinstrument(SND, PATH) FROM U1.MEDIA, U1.ARGS",
       "RQLAUDIOFINDTRKNME RQLAUDIOFINDINSTRU"},
      {"SELECT TAVOSYS.duration(CAST(? AS TAVOSYS.RQLAUDIO)) FROM U1.MEDIA", "RQLAUDIODURATION"},
      {"SELECT TAVOSYS.Size(SND), TAVOSYS.Comment(SND) FROM U1.MEDIA", "SIZERQLAUDIO COMMENTRQLAUDIO"},
      {"VALUES TAVOSYS.RQLAudioDebug('abc')", "RQLAUDIODEBUG"},
      // imports
      {"INSERT INTO U1.MEDIA (SAMPLE_ID, SND) VALUES (4, TAVOSYS.RQLAudio('SNDDB', 'tone.wav', 'WAVE', 1, "
       "'ten seconds'))",
       "RQLAUDIOFROMFILE"},
      {"SELECT TAVOSYS.RQLAudio(CURRENT SERVER, PATH, FMT, STG, CMT) FROM U1.ARGS", "RQLAUDIOFROMFILE"},
      {"VALUES TAVOSYS.RQLAudio(?, ?, '', 1, NULL)", "RQLAUDIOFROMFILE"},
      {"VALUES TAVOSYS.RQLAudio('SNDDB', 'tone.wav', 1, NULL, " + attrs + ")", "RQLAUDIOFROMUFILE"},
      {"SELECT TAVOSYS.RQLAudio(DB, NAME, STG, CMT, ATTRS) FROM U1.ARGS", "RQLAUDIOFROMUFILE"},
      {"SELECT TAVOSYS.RQLAudio('SNDDB', TAVOSYS.Content(SND), '', '', 'by locator') FROM U1.MEDIA",
       "CONTENT3RQLAUDIO RQLAUDIOFROMLOC"},
      {"SELECT TAVOSYS.RQLAudio(DB, BYTES, FMT, PATH, CMT) FROM U1.ARGS", "RQLAUDIOFROMLOC"},
      {"SELECT TAVOSYS.RQLAudio('SNDDB', TAVOSYS.Content(SND), '', CMT, ATTRS) FROM U1.MEDIA, U1.ARGS",
       "CONTENT3RQLAUDIO RQLAUDIOFROMULOC"},
      {"VALUES TAVOSYS.RQLAudio('SNDDB', BLOB(X'00'), 'WAVE', 1, '', NULL)", "RQLAUDIOFROMBUF"},
      {"SELECT TAVOSYS.RQLAudio(DB, BYTES, FMT, STG, NAME, CMT) FROM U1.ARGS", "RQLAUDIOFROMBUF"},
      {"VALUES TAVOSYS.RQLAudio('SNDDB', BLOB(X'00'), 1, '', NULL, " + attrs + ")", "RQLAUDIOFROMUBUF"},
      // replace
      {"UPDATE U1.MEDIA SET SND = TAVOSYS.replace(SND, 'tone.au', 'AU', 1, 'replaced')", "RQLAUDIOREPLACEFF"},
      {"UPDATE U1.MEDIA SET SND = TAVOSYS.replace(SND, 'tone.au', 'AU', 1, NULL)", "RQLAUDIOREPLACEFF"},
      {"SELECT TAVOSYS.replace(SND, 'tone.au', 1, 'user', " + attrs + ") FROM U1.MEDIA",
       "RQLAUDIOREPLACEFUF"},
      {"SELECT TAVOSYS.replace(SND, BYTES, FMT, 1, '', CMT) FROM U1.MEDIA, U1.ARGS", "RQLAUDIOREPLACEFB"},
      {"SELECT TAVOSYS.replace(SND, BYTES, 1, '', CMT, ATTRS) FROM U1.MEDIA, U1.ARGS", "RQLAUDIOREPLACEFUB"},
      {"SELECT TAVOSYS.replace(SND, TAVOSYS.Content(SND), '', '', 'by locator') FROM U1.MEDIA",
       "CONTENT3RQLAUDIO RQLAUDIOREPLACEFL"},
      {"SELECT TAVOSYS.replace(SND, BYTES, '', CMT, ATTRS) FROM U1.MEDIA, U1.ARGS", "RQLAUDIOREPLACEFUL"},
      // content, the comment kept
      {"UPDATE U1.MEDIA SET SND = TAVOSYS.content(SND, 'song.mid', 'MIDI', 1)", "RQLAUDIOCONTENTFF"},
      {"SELECT TAVOSYS.content(SND, 'song.mid', 1, " + attrs + ") FROM U1.MEDIA", "RQLAUDIOCONTENTFUF"},
      {"SELECT TAVOSYS.content(SND, BYTES, FMT, 1, '') FROM U1.MEDIA, U1.ARGS", "RQLAUDIOCONTENTFB"},
      {"SELECT TAVOSYS.content(SND, BYTES, 1, '', ATTRS) FROM U1.MEDIA, U1.ARGS", "RQLAUDIOCONTENTFUB"},
      {"SELECT TAVOSYS.content(SND, TAVOSYS.Content(SND), 'WAVE', PATH) FROM U1.MEDIA, U1.ARGS",
       "CONTENT3RQLAUDIO RQLAUDIOCONTENTFL"},
      {"SELECT TAVOSYS.content(SND, BYTES, '', ATTRS) FROM U1.MEDIA, U1.ARGS", "RQLAUDIOCONTENTFUL"},
      // the base library's content functions beside them, and append
      {"SELECT TAVOSYS.Content(SND, 'tone_copy.wav', 1) FROM U1.MEDIA", "CONTENT2RQLAUDIO"},
      {"SELECT TAVOSYS.Content(SND, 1, 3000) FROM U1.MEDIA", "CONTENT1RQLAUDIO"},
      {"SELECT TAVOSYS.append(SND, X'00', 1) FROM U1.MEDIA", "RQLAUDIOAPPEND"},
  };
  // "SNDDB" is bound to every marker.
  expectOverloads(db, calls, "SNDDB", kmx::aenbl::audioUDF);
}
// ---- end of the audio functions -------------------------------------------------------------------

TEST(DialectOnServer, DistinctTypesResolveOverloads) {
  // The types and base UDFs come first; every later step needs them.
  Db db;
  REQUIRE_SERVER(db);
  enableTypes(db);
  // enableTypes stops at its first failed ASSERT, and this test returns instead of running against
  // a partial set of functions.
  if (HasFatalFailure()) return;
  // The cases build U1.MEDIA, which the overload helpers below query. Worked values: the literal
  // 'handle-of-pic  ' keeps both blanks, so its length is 15; SUBSTR(..., 1, 9) is 'handle-of',
  // and with two blanks appended the bracketed value is "[handle-of  ]".
  runCases(
      db,
      {
          {"second create of a type: name exists",
           "CREATE DISTINCT TYPE TAVOSYS.RQLIMAGE AS VARCHAR(250) WITH COMPARISONS", "", "<error 42710>"},
          {"media table",
           "create table U1.MEDIA (SAMPLE_ID INTEGER, PIC TAVOSYS.RQLIMAGE, SND TAVOSYS.RQLAUDIO, "
           "VID TAVOSYS.RQLVIDEO, DESCRIPTION CHAR(50))",
           "SELECT count(*) FROM u1.media", "0"},
          {"literal into a distinct column",
           "INSERT INTO U1.MEDIA VALUES (1, 'handle-of-pic  ', 'snd', 'vid', 'x')",
           "SELECT length(CAST(pic AS varchar(250))) FROM u1.media", "15"},
          {"varchar expression assigned",
           "UPDATE U1.MEDIA SET SND = SUBSTR(CAST(PIC AS VARCHAR(250)), 1, 9) || '  '",
           "SELECT '[' || CAST(snd AS varchar(250)) || ']' FROM u1.media", "[handle-of  ]"},
          {"compared with a literal", "SELECT COUNT(*) FROM U1.MEDIA WHERE PIC = 'handle-of-pic'", "", "1"},
          {"compared with a cast", "SELECT COUNT(*) FROM U1.MEDIA WHERE PIC <> CAST('x' AS TAVOSYS.RQLIMAGE)",
           "", "1"},
          {"CAST to VARCHAR keeps every byte",
           "SELECT COUNT(*) FROM U1.MEDIA WHERE CAST(PIC AS VARCHAR(250)) = 'handle-of-pic  '", "", "1"},
          {"UPDATE by cast",
           "UPDATE U1.MEDIA SET PIC=CAST('h2' AS TAVOSYS.RQLIMAGE) WHERE CAST(PIC AS VARCHAR(250))"
           "='handle-of-pic  '",
           "SELECT CAST(pic AS varchar(250)) FROM u1.media", "h2"},
          {"ordered and distinct", "SELECT DISTINCT PIC FROM U1.MEDIA ORDER BY PIC", "", "h2"},
          {"source type recorded", "VALUES 1",
           "SELECT sysktx.rql_distinct_source('tavosys.rqlaudio'::regtype)", "VARCHAR(250)"},
      });
  // Overloads that differ only in the distinct type resolve, with columns, casts and literals
  // beside them: planning succeeds, and the call reaches the stand-in language (42601 from its
  // handler) instead of failing to resolve (42725 not unique, 42883 no such function).
  const char* calls[] = {
      "SELECT TAVOSYS.CONTENT(PIC, '/tmp/x', 1) FROM U1.MEDIA",
      "SELECT TAVOSYS.CONTENT(SND, '/tmp/x', 1) FROM U1.MEDIA",
      "SELECT TAVOSYS.CONTENT(VID, '/tmp/x', 1) FROM U1.MEDIA",
      "SELECT TAVOSYS.CONTENT(PIC, 1, 100) FROM U1.MEDIA",
      "SELECT TAVOSYS.CONTENT(VID) FROM U1.MEDIA",
      "SELECT TAVOSYS.SIZE(PIC), TAVOSYS.SIZE(SND), TAVOSYS.SIZE(VID) FROM U1.MEDIA",
      "SELECT TAVOSYS.SIZE(CAST('h' AS TAVOSYS.RQLAUDIO)) FROM U1.MEDIA",
      "SELECT TAVOSYS.CONTENT(CAST(? AS TAVOSYS.RQLVIDEO), CAST('/tmp/x' AS LONG VARCHAR), 1) FROM U1.MEDIA",
      "SELECT TAVOSYS.COMMENT(PIC, 'remark') FROM U1.MEDIA",
      "SELECT TAVOSYS.GENERATEHANDLE(SND, CAST('t' AS VARCHAR(250))) FROM U1.MEDIA",
      "VALUES(TAVOSYS.PARTITIONHASH(1, 0))",
  };
  // These run before any probes replace the functions, so every call still reaches the language
  // rqlc.
  for (const char* call : calls) {
    SCOPED_TRACE(call);
    std::vector<std::string> pg = kmx::rql::translateStatement(call);
    // EXPLAIN takes exactly one statement, so each call must translate to one.
    ASSERT_EQ(pg.size(), 1u);
    std::string sql = pg[0];
    // Each marker becomes the literal 'p', which has no type of its own, so the plan is made
    // without parameters. The search starts over from the beginning each time and ends because 'p'
    // holds no ?.
    for (size_t q = sql.find('?'); q != std::string::npos; q = sql.find('?')) sql.replace(q, 1, "'p'");
    Outcome plan = db.exec("EXPLAIN " + sql);
    // A plan means the overload resolved; failure to resolve would give 42725 or 42883 here.
    EXPECT_TRUE(plan.ok) << describe(plan);
    Outcome run = db.exec(sql);
    // 42601 can only come from the plpgsql handler reading an RQL body, which shows that the call
    // was resolved and actually reached the function.
    EXPECT_EQ(run.state, "42601") << describe(run);
  }
  // A table function called in FROM, as RQL writes it (a plain SQL stand-in, so that it runs).
  ASSERT_TRUE(
      db.exec("CREATE FUNCTION tavosys.scores(varchar, integer) RETURNS TABLE(image_id tavosys.rqlimage, "
              "score double precision) LANGUAGE sql AS $$ SELECT CAST($1 AS tavosys.rqlimage), "
              "CAST(g AS double precision) FROM generate_series(1, $2) g $$")
          .ok);
  // The plain SQL function returns rows 1 to 3 of generate_series, so the count is 3 and the
  // highest score 3: "3/3".
  Outcome tf = db.rql("SELECT COUNT(*), MAX(T.SCORE) FROM TABLE(TAVOSYS.SCORES('h', 3)) AS T");
  ASSERT_TRUE(tf.ok) << describe(tf);
  // at() fails the test with an exception instead of reading outside the rows.
  EXPECT_EQ(tf.rows.at(0).at(0) + "/" + tf.rows.at(0).at(1), "3/3");

  // The chosen overload, by its argument types.
  EXPECT_NE(db.text("EXPLAIN VERBOSE SELECT tavosys.content(pic, '/tmp/x', 1) FROM u1.media")
                .find("'/tmp/x'::character varying"),
            std::string::npos);

  // The probes replace every function of TAVOSYS still in rqlc, the base UDFs among them, which is
  // why the planning loop above had to run first. After each helper, only the functions it defined
  // itself were still in rqlc.
  imageOverloadsResolve(db);
  if (HasFatalFailure()) return;
  // The video functions (their own block above).
  videoOverloadsResolve(db);
  // A fatal failure in one helper leaves the others unrun.
  if (HasFatalFailure()) return;
  // The audio functions (their own block above).
  audioOverloadsResolve(db);
  // A fatal failure in the audio step leaves the scoring step unrun.
  if (HasFatalFailure()) return;
  // The scoring functions of the image query engine (their own block above).
  scoreOverloadsResolve(db);
}

// Needs the base UDFs of all three types, whose recorded options are read below.
TEST(DialectOnServer, ExternalFunctionsKeepOptions) {
  Db db;
  REQUIRE_SERVER(db);
  enableTypes(db);
  // Returns early when enableTypes failed.
  if (HasFatalFailure()) return;
  // The function's source holds its RQL options as name=value pairs separated by semicolons;
  // sysktx.rql_routine_option picks one out of it, here the specific name that selects the row.
  const std::string src =
      "SELECT p.prosrc FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace WHERE n.nspname = "
      "'tavosys' "
      "AND sysktx.rql_routine_option(p.prosrc, 'specific') = '%s'";
  // Joins five server attributes into one value: volatility letter, strictness, parallel letter,
  // result type and set-returning flag. Worked value: "vtrueuintegerfalse" reads volatile, strict,
  // parallel unsafe, returns integer, not a set.
  const std::string attrs =
      "SELECT p.provolatile::text || p.proisstrict::text || p.proparallel::text || format_type(p.prorettype, "
      "NULL) "
      "|| "
      "p.proretset::text FROM pg_proc p WHERE p.oid = sysktx.rql_specific_function('tavosys', '%s')";
  // Order matters: the drops at the end remove functions made by earlier cases, and the count of
  // "content" functions left after the first drop depends on everything enableTypes defined.
  runCases(
      db,
      {
          {"every option of a base UDF", "VALUES 1", fmt(src.c_str(), "CONTENT1RQLIMAGE"),
           "external=kmxbudf!_BESTGETPARTIALBLOB;specific=CONTENT1RQLIMAGE;function=TAVOSYS.CONTENT;"
           "params=TAVOSYS.RQLIMAGE|INTEGER|INTEGER;returns=BLOB(2M) AS LOCATOR;style=RQLSQL;dbinfo=no;"
           "externalaction=yes;fenced=no;finalcall=yes;nullcall=no;parallel=allow;scratchpad=100;sql=no;"
           "variant=no"},
          {"NULL CALL and DBINFO", "VALUES 1", fmt(src.c_str(), "UPDATECMTRQLAUDIO"),
           "external=kmxbudf!_BESTUPDATEREMARKS;specific=UPDATECMTRQLAUDIO;function=TAVOSYS.COMMENT;"
           "params=TAVOSYS.RQLAUDIO|LONG VARCHAR;returns=TAVOSYS.RQLAUDIO;style=RQLSQL;dbinfo=yes;"
           "externalaction=yes;fenced=no;finalcall=yes;nullcall=yes;parallel=allow;scratchpad=100;sql=no;"
           "variant=no"},
          {"server attributes: volatile, strict, unsafe", "VALUES 1", fmt(attrs.c_str(), "SIZERQLVIDEO"),
           "vtrueuintegerfalse"},
          {"called on null input", "VALUES 1", fmt(attrs.c_str(), "UPDATECMTRQLIMAGE"),
           "vfalseutavosys.rqlimagefalse"},
          {"CHAR(n) result as varchar", "VALUES 1",
           "SELECT format_type(prorettype, NULL) FROM pg_proc WHERE proname = 'partitionhash'",
           "character varying"},
          {"same signature again", baseUdf(kBaseUdfs[8], "RQLIMAGE"), "", "<error 42723>"},
          {"specific name in use",
           "CREATE FUNCTION TAVOSYS.Other(INTEGER) RETURNS INTEGER SPECIFIC TAVOSYS.SizeRQLIMAGE EXTERNAL "
           "NAME "
           "'kmxbudf!_X' LANGUAGE C PARAMETER STYLE RQLSQL NOT VARIANT NOT FENCED NOT NULL CALL NO SQL "
           "EXTERNAL ACTION",
           "", "<error RQ456>"},
          {"table function",
           fmt("CREATE FUNCTION tavosys.%s RETURNS %s         SPECIFIC %s EXTERNAL NAME '%s!%s' %s NULL CALL "
               "        "
               "LANGUAGE C PARAMETER STYLE RQLSQL NO SQL         VARIANT NO EXTERNAL ACTION %s FENCED "
               "SCRATCHPAD FINAL "
               "CALL         %s PARALLEL %s DBINFO",
               "ZVSCORETBFROMNAME(VARCHAR(18),VARCHAR(32),VARCHAR(18))",
               "TABLE (IMAGE_ID TAVOSYS.RQLIMAGE, SCORE DOUBLE)", "ZVSCORETAB1", "kmxqapi",
               "_ZVSCORETABLEFROMNAMEMAX", "NOT", "NOT", "DISALLOW", "NO"),
           fmt(attrs.c_str(), "ZVSCORETAB1"), "vtrueurecordtrue"},
          {"table function columns", "VALUES 1",
           "SELECT pg_get_function_result(sysktx.rql_specific_function('tavosys', 'ZVSCORETAB1'))",
           "TABLE(image_id tavosys.rqlimage, score double precision)"},
          {"image UDF with locator argument",
           fmt("CREATE FUNCTION tavosys.%s RETURNS %s         SPECIFIC %s EXTERNAL NAME '%s!%s' %s NULL CALL "
               "        "
               "LANGUAGE C PARAMETER STYLE RQLSQL NO SQL         VARIANT EXTERNAL ACTION %s FENCED "
               "SCRATCHPAD FINAL "
               "CALL         %s PARALLEL %s DBINFO",
               "RQLImage(VARCHAR(18), BLOB(2 g) AS LOCATOR, VARCHAR(8), INTEGER, LONG VARCHAR, LONG VARCHAR)",
               "tavosys.RQLImage", "RQLImageImportC1", "kmxiudf",
               "_dbiImportFromBufferWithoutFormatConversion", "", "NOT", "DISALLOW", ""),
           fmt(src.c_str(), "RQLIMAGEIMPORTC1"),
           "external=kmxiudf!_dbiImportFromBufferWithoutFormatConversion;specific=RQLIMAGEIMPORTC1;"
           "function=TAVOSYS.RQLIMAGE;params=VARCHAR(18)|BLOB(2G) AS LOCATOR|VARCHAR(8)|INTEGER|LONG "
           "VARCHAR|LONG "
           "VARCHAR;returns=TAVOSYS.RQLIMAGE;style=RQLSQL;dbinfo=yes;externalaction=yes;fenced=no;finalcall="
           "yes;"
           "nullcall=yes;parallel=disallow;scratchpad=100;sql=no;variant=yes"},
          {"video template, fenced clause last",
           fmt("CREATE FUNCTION tavosys.%s RETURNS %s    SPECIFIC %s EXTERNAL NAME '%s!%s' %s NULL CALL    "
               "LANGUAGE C "
               "PARAMETER STYLE RQLSQL NO SQL    VARIANT EXTERNAL ACTION SCRATCHPAD FINAL CALL    %s "
               "PARALLEL %s "
               "DBINFO %s FENCED",
               "thumbnail(tavosys.rqlvideo)", "long varchar for bit data", "RQLVIDEOTHUMBNAIL", "kmxvudf",
               "_dbvLongVarchar", "NOT", "ALLOW", "NO", "NOT"),
           fmt(attrs.c_str(), "RQLVIDEOTHUMBNAIL"), "vtrueubyteafalse"},
          {"drop by specific name", "DROP SPECIFIC FUNCTION TAVOSYS.Content1RQLIMAGE",
           "SELECT count(*) FROM pg_proc WHERE proname = 'content'", "8"},
          {"drop again: not found", "DROP SPECIFIC FUNCTION TAVOSYS.Content1RQLIMAGE", "", "<error 42704>"},
          {"drop with the lower-case template", "DROP SPECIFIC FUNCTION tavosys.RQLVIDEOTHUMBNAIL",
           "SELECT count(*) FROM pg_proc WHERE proname = 'thumbnail'", "0"},
          {"drop by name without signature", "DROP FUNCTION TAVOSYS.getenv",
           "SELECT count(*) FROM pg_proc WHERE proname = 'getenv'", "0"},
      });
}

// --- column triggers -----------------------------------------------------------------------

// Stand-ins for the routines the triggers call, until the server extension runs the real ones:
// same names and signatures as the translated definitions, plain SQL bodies. DELETEDATA logs its
// calls (into a table anyone may write); PARTITIONHASH gives partition 0, node 0 and key 7 as a 20-character
// tail.
void standInRoutines(Db& db) {
  // Plain SQL routines with the names and signatures of the translated definitions, so the
  // triggers of ColumnTriggers run. tavosys.partitionhash returns one fixed 20-character tail, so
  // every handle the triggers complete ends the same way. generatehandle overwrites the first four
  // characters with COPY, which the test checks after storing a handle again.
  const char* sql[] = {
      "CREATE TABLE public.udf_calls (name text, handle text)",
      // the triggers run with the rights of the extender's role TAVOSYS, which owns what is made in
      // its schema
      "GRANT SELECT, INSERT ON public.udf_calls TO PUBLIC",
      "CREATE OR REPLACE FUNCTION tavosys.partitionhash(integer, integer) RETURNS varchar LANGUAGE sql AS "
      "$$ SELECT CAST('0   :0   :7         ' AS varchar) $$",
      "CREATE OR REPLACE FUNCTION sysktx.partition(anyelement) RETURNS integer LANGUAGE sql AS $$ SELECT 0 "
      "$$",
      "CREATE OR REPLACE FUNCTION sysktx.nodenumber(anyelement) RETURNS integer LANGUAGE sql AS $$ SELECT 0 "
      "$$",
      "CREATE OR REPLACE FUNCTION tavosys.deletedata(tavosys.rqlimage) RETURNS tavosys.rqlimage LANGUAGE sql "
      "AS "
      "$$ INSERT INTO public.udf_calls VALUES ('DELETEDATA', $1); SELECT $1 $$",
      "CREATE OR REPLACE FUNCTION tavosys.copydata(tavosys.rqlimage) RETURNS tavosys.rqlimage LANGUAGE sql "
      "AS "
      "$$ INSERT INTO public.udf_calls VALUES ('COPYDATA', $1); SELECT $1 $$",
      "CREATE OR REPLACE FUNCTION tavosys.generatehandle(tavosys.rqlimage, varchar) RETURNS tavosys.rqlimage "
      "LANGUAGE sql AS $$ SELECT CAST(overlay(CAST($1 AS text) PLACING 'COPY' FROM 1) AS tavosys.rqlimage) "
      "$$",
  };
  // Plain server SQL, without translation; the first failure stops the setup.
  for (const char* s : sql) {
    Outcome o = db.exec(s);
    ASSERT_TRUE(o.ok) << s << ": " << describe(o);
  }
}

// Appends n blanks and cuts the result to n characters, so a value is padded or shortened to
// exactly n: padded("PIC", 18) is "PIC" and 15 blanks, and a value of 12 characters with n 10
// loses its last two.
std::string padded(const std::string& s, size_t n) { return (s + std::string(n, ' ')).substr(0, n); }

// A handle (198 characters) with the fields at their offsets; unset characters are blanks.
struct Handle {
  // A handle is 198 characters, blank until fields are written into it.
  std::string h = std::string(198, ' ');
  // Overwrites v.size() characters at offset and leaves the length unchanged while offset plus
  // size stays within 198; returns the handle so calls can be chained.
  Handle& put(size_t offset, const std::string& v) {
    h.replace(offset, v.size(), v);
    return *this;
  }
};

// A handle fresh from an import: kind letter 'I', origin "via Import", the database, schema and
// extender of this column, a new partition tail.
std::string importHandle(const std::string& id8, const std::string& db) {
  // Fields at fixed offsets: the 8-character id at 0, a 6-character field at 8, the kind letter at
  // 32, the database name at 34 padded to 18, then schema at 66 and extender at 75, each after a
  // colon. The tail of 20 characters at 178 ends the handle exactly at 198.
  Handle x;
  x.put(0, padded(id8, 8)).put(8, padded("1F4", 6)).put(32, "I").put(33, ":").put(34, padded(db, 18));
  x.put(52, ":").put(53, padded("0", 12)).put(65, ":").put(66, "TAVOSYS ").put(74, ":").put(75, "RQLIMAGE");
  x.put(83, ":").put(94, ":").put(103, ":").put(122, ":").put(123, "via Import").put(143, ":").put(177, ":");
  // The tail ends in "0", unlike the one partitionhash returns, so a stored handle ending in "7"
  // shows that the insert triggers replaced the tail.
  x.put(178, "0   :0   :0         ");
  return x.h;
}

// The trigger texts need the types, the metadata and staging tables, and the routines the trigger
// bodies call, in that order.
TEST(DialectOnServer, ColumnTriggers) {
  Db db;
  REQUIRE_SERVER(db);
  enableTypes(db);
  if (HasFatalFailure()) return;
  for (const std::string& s : metadataTables("TAVOSYS.RQLIMAGEB5F00AA01", "TAVOSYS.RQLIMAGEA5F00AA01")) {
    Outcome o = db.rql(s);
    ASSERT_TRUE(o.ok) << s << ": " << describe(o);
  }
  // The routines are plain server SQL, so a failure of one stops the test before any trigger is
  // made.
  standInRoutines(db);
  if (HasFatalFailure()) return;
  // The user table whose PIC column the triggers guard.
  ASSERT_TRUE(db.rql("CREATE TABLE U1.PICTAB (ID INTEGER, PIC TAVOSYS.RQLIMAGE)").ok);

  // The placeholder values of the trigger texts.
  const std::string S = "TAVOSYS", E = "RQLIMAGE", T = E + fmt("%8X", 0x5F00AA01u), Q = "U1      ",
                    N = "PICTAB";
  // The 18-character padded names match the width of a handle's column and database fields.
  const std::string C = "PIC", C18 = padded("PIC", 18), D18 = padded("MEDIADB", 18), S8 = "TAVOSYS ", E8 = E;
  // The metadata table names without the schema; BT's part after the extender name also goes into
  // the handle.
  const std::string BT = "RQLIMAGEB5F00AA01", AT = "RQLIMAGEA5F00AA01";
  const std::string BC =
      "IMPORTER, IMPORTTIME, UPDATOR, UPDATETIME, REMARKS, SIZE, STORAGETYPE, FILENAME, "
      "CONTENT, LASTBLOBSEG";
  // The attribute columns added to the staging and metadata attribute tables by the ALTERs of
  // metadataTables.
  const std::string AC = "WIDTH, HEIGHT, BPP, FORMAT, THUMBNAIL, CONVERSION";
  // The base columns without IMPORTER and IMPORTTIME.
  const std::string BR = "UPDATOR, UPDATETIME, REMARKS, SIZE, STORAGETYPE, FILENAME, CONTENT, LASTBLOBSEG";
  const std::string AR = AC;
  // A copy's whole staged row: the staging tables' columns but STAGEDBY, which stays there.
  const std::string BA = "PK, IDENTITY, VALIDFLAG, BID, " + BC, AA = "PK, IDENTITY, VALIDFLAG, BID, " + AC;
  // The message the insert and update checks fail with, compared with the server's primary
  // message.
  const std::string M = "Handle not valid.\n";
  // The handle as the triggers complete it for this column: colons at 33, 52, 65, 74, 83, 94, 103,
  // 122, 143, 177, 182 and 187, the column at 14, the database at 34, schema and extender at 66
  // and 75, BT's suffix at 84, the qualifier at 95 and the table at 104.
  Handle tmpl;
  tmpl.put(14, C18)
      .put(33, ":")
      .put(34, "MEDIADB")
      .put(52, ":")
      .put(65, ":")
      .put(66, S)
      .put(74, ":")
      .put(75, E);
  tmpl.put(83, ":")
      .put(84, padded(BT.substr(E.size()), 10))
      .put(94, ":")
      .put(95, Q)
      .put(103, ":")
      .put(104, N);
  tmpl.put(122, ":").put(143, ":").put(177, ":").put(178, "0").put(182, ":").put(183, "0").put(187, ":");
  tmpl.put(188, "0");
  // H85 covers the 38 characters from offset 84: the metadata table suffix, qualifier and table
  // name fields of a completed handle.
  const std::string H = tmpl.h, H85 = H.substr(84, 38);

  const std::vector<std::pair<char, std::string>> triggers = {
#include "dialect_server_triggers.inc"
  };
  // The included list must hold exactly 16 triggers; the drop count at the end of the test starts
  // from that number.
  ASSERT_EQ(triggers.size(), 16u);
  // Each trigger text is translated and run in order; an ASSERT stops the test at the first one
  // that fails.
  for (const auto& [letter, text] : triggers) {
    SCOPED_TRACE(std::string("trigger ") + letter + ": " + text);
    Outcome o = db.rql(text);
    ASSERT_TRUE(o.ok) << describe(o);
  }

  // Reads the handle of row 1 as text, with its trailing blanks.
  auto stored = [&] { return db.value("SELECT CAST(pic AS varchar(250)) FROM u1.pictab WHERE id = 1"); };
  // A fresh import handle for this database, so the insert check accepts it.
  const std::string h1 = importHandle("5F00AB00", "MEDIADB");
  // 14 characters of the handle and 19 blanks make the 33 characters of the staging tables'
  // CHAR(33) IDENTITY.
  const std::string staged = h1.substr(0, 14) + std::string(19, ' ');
  // The import staged its rows under the first 14 characters of the handle and 19 blanks.
  ASSERT_TRUE(
      db.rql("INSERT INTO TAVOSYS.RQLIMAGEBASEIMPORT (PK, IDENTITY, VALIDFLAG, BID, IMPORTER, SIZE) VALUES "
             "(0, '" +
             staged + "', 'Y', 'ZEP', 'USER1', 42)")
          .ok);
  // A staged attribute row under the same identity as the staged base row; the insert trigger
  // moves both.
  ASSERT_TRUE(
      db.rql("INSERT INTO TAVOSYS.RQLIMAGEATTRIMPORT (PK, IDENTITY, VALIDFLAG, BID, WIDTH, FORMAT) VALUES "
             "(0, '" +
             staged + "', 'Y', 'ZEP', 640, 'BMP')")
          .ok);

  // Insert of an imported handle: A accepts it, C completes it, D moves the staged rows.
  Outcome o = db.rql("INSERT INTO U1.PICTAB VALUES (1, '" + h1 + "')");
  // The INSERT fires the insert triggers; the checks below look at what they left.
  ASSERT_TRUE(o.ok) << describe(o);
  const std::string h = stored();
  // The completed handle keeps its full length of 198.
  ASSERT_EQ(h.size(), 198u) << "[" << h << "]";
  // The column name was written into the handle.
  EXPECT_EQ(h.substr(14, 18), C18);
  // The kind letter at offset 32 is blank after the insert.
  EXPECT_EQ(h.substr(32, 1), " ");
  // The metadata table, qualifier and table fields match the template.
  EXPECT_EQ(h.substr(84, 38), H85);
  // The tail comes from partitionhash, whose key 7 shows up in the moved row.
  EXPECT_EQ(h.substr(178), "0   :0   :7         ");
  // The first 33 characters of the completed handle are the identity the moved rows carry.
  const std::string identity = h.substr(0, 33);
  // pk 7 from the partition tail and size 42 from the staged row give "7:42", so the base row was
  // moved and renumbered.
  EXPECT_EQ(
      db.value("SELECT pk || ':' || size FROM tavosys.rqlimageb5f00aa01 WHERE identity = '" + identity + "'"),
      "7:42");
  EXPECT_EQ(
      db.value("SELECT width || format FROM tavosys.rqlimagea5f00aa01 WHERE identity = '" + identity + "'"),
      "640BMP");
  // The insert path called DELETEDATA once; its plain SQL body logged the call.
  EXPECT_EQ(db.value("SELECT count(*) FROM public.udf_calls WHERE name = 'DELETEDATA'"), "1");

  // A handle of another database fails the insert with SQLSTATE 38610 and the message.
  o = db.rql("INSERT INTO U1.PICTAB VALUES (2, '" + importHandle("5F00AB01", "OTHERDB") + "')");
  // The handle names another database, so the insert check refuses it.
  EXPECT_EQ(o.state, "38610");
  // The primary message keeps its newline.
  EXPECT_EQ(o.message, "Handle not valid.\n");
  // So does a kind letter the insert check refuses.
  std::string bad = h1;
  // Only the kind letter differs from the accepted handle, so the refusal comes from that letter
  // alone.
  bad[32] = 'X';
  EXPECT_EQ(db.rql("INSERT INTO U1.PICTAB VALUES (2, '" + bad + "')").state, "38610");
  // An update with a kind letter: G accepts 'T', K sets it back to blank.
  std::string thumb = h;
  thumb[32] = 'T';
  o = db.rql("UPDATE U1.PICTAB SET PIC = '" + thumb + "' WHERE ID = 1");
  ASSERT_TRUE(o.ok) << describe(o);
  EXPECT_EQ(stored(), h);
  // The update check refuses the same kind letter the insert check refused.
  EXPECT_EQ(db.rql("UPDATE U1.PICTAB SET PIC = '" + bad + "' WHERE ID = 1").state, "38610");

  // Setting the value to NULL deletes the metadata rows (P); so does deleting the row (F).
  o = db.rql("UPDATE U1.PICTAB SET PIC = NULL WHERE ID = 1");
  // Setting PIC to NULL removes the metadata rows of both tables.
  ASSERT_TRUE(o.ok) << describe(o);
  EXPECT_EQ(db.value("SELECT count(*) FROM tavosys.rqlimageb5f00aa01"), "0");
  EXPECT_EQ(db.value("SELECT count(*) FROM tavosys.rqlimagea5f00aa01"), "0");
  // (a settled handle stored again gets a new identity through H)
  ASSERT_TRUE(db.exec("UPDATE u1.pictab SET pic = CAST('" + h + "' AS tavosys.rqlimage)").ok);
  EXPECT_EQ(stored().substr(0, 4), "COPY");
  // A base metadata row under the new identity, so the delete below has a row to remove.
  ASSERT_TRUE(db.exec("INSERT INTO tavosys.rqlimageb5f00aa01 (pk, identity, validflag, bid) VALUES (7, '" +
                      stored().substr(0, 33) + "', 'Y', 'ZEP')")
                  .ok);
  // Deleting the user row removes the metadata row just inserted.
  o = db.rql("DELETE FROM U1.PICTAB");
  ASSERT_TRUE(o.ok) << describe(o);
  EXPECT_EQ(db.value("SELECT count(*) FROM tavosys.rqlimageb5f00aa01"), "0");

  // The second trigger A of the same name fails as a name that exists.
  EXPECT_EQ(db.rql(triggers[0].second).state, "42710");
  // Triggers are dropped by their schema-qualified name, as recorded; a second drop finds none.
  EXPECT_TRUE(db.rql("DROP TRIGGER " + S + "." + T + "A").ok);
  // After the first drop the name is gone, so a second drop finds nothing.
  EXPECT_EQ(db.rql("DROP TRIGGER " + S + "." + T + "A").state, "42704");
  // All 16 triggers were on u1.pictab; one dropped leaves 15.
  EXPECT_EQ(db.value("SELECT count(*) FROM pg_trigger WHERE tgrelid = 'u1.pictab'::regclass"), "15");
  // The catalog keeps each trigger's RQL text.
  EXPECT_EQ(db.value("SELECT obj_description('tavosys.rqlimage5f00aa01f()'::regprocedure, 'pg_proc')"),
            triggers[5].second);
}

// --- catalog queue triggers ----------------------------------------------------------------

TEST(DialectOnServer, CatalogQueueTriggers) {
  // Only the type is made here, with no base UDFs; the queue triggers call none of them.
  Db db;
  REQUIRE_SERVER(db);
  // The queue and sample tables below use the type as a column type.
  ASSERT_TRUE(db.rql("CREATE DISTINCT TYPE TAVOSYS.RQLIMAGE AS VARCHAR(250) WITH COMPARISONS").ok);
  for (const std::string& s : metadataTables("TAVOSYS.RQLIMAGEB5F00AA01", "TAVOSYS.RQLIMAGEA5F00AA01")) {
    ASSERT_TRUE(db.rql(s).ok) << s;
  }
  // The catalog tables do not answer yet; then they are made, in this order.
  EXPECT_EQ(db.rql("select max(ZVINDEX) from tavosys.vexometa").state, "42P01");
  // Each unique index follows its table; the grants let any user's triggers write to the queue
  // tables.
  const char* tables[] = {
      "create table tavosys.Vexometa (ZVTABLE char(70), ZVCOLUMN CHAR(30),ZVCATNAME CHAR(50), ZVSAMPELTABLE "
      "CHAR(70) , ZVINDEX INTEGER, ZVAUTO INTEGER , FCOUNT INTEGER)",
      "create unique index tavosys.table_column on tavosys.Vexometa(ZVTABLE,ZVCOLUMN)",
      "create table tavosys.Vexotemp (SAMPLER_ID varchar(250),SAMPLE TAVOSYS.RQLIMAGE)",
      "create unique index tavosys.sampler_id_idx on tavosys.Vexotemp(SAMPLER_ID)",
      "create table tavosys.Vexoupdate(TABLE_NAME CHAR(70),COLUMN_NAME CHAR(30),IMAGE_ID varchar(250))",
      "create table tavosys.Vexoadd(TABLE_NAME CHAR(70),COLUMN_NAME CHAR(30),IMAGE_ID varchar(250))",
      "create table tavosys.Vexoinsert(TABLE_NAME CHAR(70),COLUMN_NAME CHAR(30),IMAGE_ID varchar(250))",
      "create table tavosys.Vexodelete(TABLE_NAME CHAR(70),COLUMN_NAME CHAR(30),IMAGE_ID varchar(250))",
      "create table tavosys.Vexoerror(TABLE_NAME CHAR(70),COLUMN_NAME CHAR(30),IMAGE_ID "
      "varchar(250),ERROR_TEXT "
      "varchar(250))",
      "grant insert on tavosys.Vexoupdate to public",
      "grant insert on tavosys.Vexoadd to public",
      "grant insert on tavosys.Vexoinsert to public",
      "grant insert on tavosys.Vexodelete to public",
      "grant insert on tavosys.Vexoerror to public",
      "create table tavosys.Vexosamp (SAMPLER_NAME char(8),SAMPLER_QUALIFIER char(8), FEATURE_NAME "
      "CHAR(50),DESCRIPTION CHAR(50),SAMPLE_TABLE_NAME CHAR(50), SCOUNT INTEGER )",
      "create unique index tavosys.sampler_index on tavosys.Vexosamp(SAMPLER_NAME,SAMPLER_QUALIFIER)",
  };
  // Each statement must translate and run; the first failure stops the test.
  for (const char* s : tables) {
    Outcome o = db.rql(s);
    ASSERT_TRUE(o.ok) << s << ": " << describe(o);
  }
  // max over an empty table is NULL, which collect stores as "<null>".
  EXPECT_EQ(db.rql("select max(ZVINDEX) from tavosys.vexometa").rows.at(0).at(0), "<null>");
  ASSERT_TRUE(db.rql("CREATE TABLE U1.PICS (ID INTEGER, PIC TAVOSYS.RQLIMAGE)").ok);
  // One metadata row for U1.PICS and PIC, with ZVAUTO 0; it decides which insert trigger queues.
  ASSERT_TRUE(db.rql(fmt("insert into TAVOSYS.VEXOMETA values ('%s','%s','%s','%s',%d,%d,%d)  ", "U1.PICS",
                         "PIC", "Q1", "Q1", 1, 0, 0))
                  .ok);
  // The unique index on ZVTABLE and ZVCOLUMN refuses a second row for the same column, whatever
  // its other values.
  EXPECT_EQ(db.rql(fmt("insert into TAVOSYS.VEXOMETA values ('%s','%s','%s','%s',%d,%d,%d)  ", "U1.PICS",
                       "PIC", "Q2", "Q2", 2, 0, 0))
                .state,
            "23505");

  // The stamp is the constant in eight hexadecimal digits, so the trigger names are TAVOSYS.VEXO
  // followed by the stamp and a letter.
  const std::string stamp = fmt("%8X", 0x5F00AA02u), table = "U1.PICS", column = "PIC";
  // A queues inserts into VEXOADD when ZVAUTO is 0, B into VEXOINSERT when it is 1, C queues the
  // new value into VEXOUPDATE and the old into VEXODELETE when PIC is updated, and D queues the
  // old value into VEXODELETE on delete. Each WHEN looks up the metadata row of this table and
  // column.
  const std::string texts[] = {
      fmt("create trigger TAVOSYS.VEXO%sA after insert on %s referencing new as n_row for each row mode "
          "RQLSQL WHEN "
          "(EXISTS (select zvauto from tavosys.vexometa where zvauto = 0 and ZVCOLUMN =  '%s' and ZVTABLE =  "
          " '%s' "
          ")) BEGIN ATOMIC INSERT INTO TAVOSYS.VEXOADD ( TABLE_NAME, COLUMN_NAME , IMAGE_ID ) VALUES "
          "('%s','%s', "
          "n_row.%s); END ",
          stamp.c_str(), table.c_str(), column.c_str(), table.c_str(), table.c_str(), column.c_str(),
          column.c_str()),
      fmt("create trigger TAVOSYS.VEXO%sB after insert on %s referencing new as n_row for each row mode "
          "RQLSQL WHEN "
          "(EXISTS (select zvauto from tavosys.vexometa where zvauto = 1 and ZVCOLUMN =  '%s' and ZVTABLE =  "
          " '%s' "
          ")) BEGIN ATOMIC INSERT INTO TAVOSYS.VEXOINSERT ( TABLE_NAME, COLUMN_NAME , IMAGE_ID ) VALUES "
          "('%s','%s', "
          "n_row.%s); END ",
          stamp.c_str(), table.c_str(), column.c_str(), table.c_str(), table.c_str(), column.c_str(),
          column.c_str()),
      fmt("create trigger TAVOSYS.VEXO%sC after update of %s on %s referencing new as n_row old as o_row for "
          "each "
          "row mode RQLSQL WHEN (EXISTS (select zvauto from tavosys.vexometa where ZVCOLUMN =  '%s' and "
          "ZVTABLE =   "
          "'%s' )) BEGIN ATOMIC INSERT INTO TAVOSYS.VEXOUPDATE (TABLE_NAME,COLUMN_NAME,IMAGE_ID ) VALUES "
          "('%s','%s', "
          "n_row.%s); INSERT INTO TAVOSYS.VEXODELETE (TABLE_NAME,COLUMN_NAME,IMAGE_ID ) VALUES ('%s','%s', "
          "o_row.%s); END ",
          stamp.c_str(), column.c_str(), table.c_str(), column.c_str(), table.c_str(), table.c_str(),
          column.c_str(), column.c_str(), table.c_str(), column.c_str(), column.c_str()),
      fmt("create trigger TAVOSYS.VEXO%sD after delete on %s referencing old as o_row for each row mode "
          "RQLSQL WHEN "
          "(EXISTS (select zvauto from tavosys.vexometa where ZVCOLUMN =  '%s' and ZVTABLE =   '%s' )) BEGIN "
          "ATOMIC "
          "INSERT INTO TAVOSYS.VEXODELETE ( TABLE_NAME, COLUMN_NAME , IMAGE_ID ) VALUES ('%s','%s', "
          "o_row.%s); END ",
          stamp.c_str(), table.c_str(), column.c_str(), table.c_str(), table.c_str(), column.c_str(),
          column.c_str()),
  };
  // Index i picks the letter that ends trigger i's name, so each recorded row names the trigger it
  // belongs to.
  const char letters[] = "ABCD";
  for (int i = 0; i < 4; ++i) {
    // The whole text, literals included, is upper-cased before it runs.
    const std::string text = upperCase(texts[i]);
    // The upper-cased text, literals included, must still translate and run.
    Outcome o = db.rql(text);
    ASSERT_TRUE(o.ok) << text << ": " << describe(o);
    // The row in RQLIMAGETRIGGERS records the trigger by its schema-qualified name; the removal
    // below finds the triggers through these rows.
    o =
        db.rql(upperCase(fmt("insert into TAVOSYS.RQLIMAGETRIGGERS (TQUALIFIER,TNAME,USERCOLUMN,TRIGGERNAME,"
                             "EXTENDERSCHEMA) VALUES ('%s','%s','%s','TAVOSYS.VEXO%s%c','TAVOSYS')",
                             "U1", "PICS", "PIC", stamp.c_str(), letters[i])));
    ASSERT_TRUE(o.ok) << describe(o);
  }
  // The same four names for another column in the same second: the name exists.
  EXPECT_EQ(db.rql(upperCase(texts[0])).state, "42710");

  // Counts the queue rows for this table and column.
  auto count = [&](const char* queue) {
    return db.value(std::string("SELECT count(*) FROM tavosys.") + queue +
                    " WHERE table_name = 'U1.PICS' AND column_name = 'PIC'");
  };
  // ZVAUTO is 0, so only A fires: one row in VEXOADD, none in VEXOINSERT.
  ASSERT_TRUE(db.rql("INSERT INTO U1.PICS VALUES (1, 'h1')").ok);
  EXPECT_EQ(count("vexoadd"), "1");
  EXPECT_EQ(count("vexoinsert"), "0");
  // With ZVAUTO 1 the next insert fires B instead of A.
  ASSERT_TRUE(db.rql("UPDATE TAVOSYS.VEXOMETA SET ZVAUTO = 1").ok);
  ASSERT_TRUE(db.rql("INSERT INTO U1.PICS VALUES (2, 'h2')").ok);
  EXPECT_EQ(count("vexoinsert"), "1");
  // Updating PIC from 'h2' to 'h3' makes C queue 'h3' as updated and 'h2' as deleted.
  ASSERT_TRUE(db.rql("UPDATE U1.PICS SET PIC = 'h3' WHERE ID = 2").ok);
  EXPECT_EQ(db.value("SELECT image_id FROM tavosys.vexoupdate"), "h3");
  EXPECT_EQ(db.value("SELECT image_id FROM tavosys.vexodelete"), "h2");
  // C fires only on updates of PIC; a change to ID queues nothing.
  ASSERT_TRUE(db.rql("UPDATE U1.PICS SET ID = 3 WHERE ID = 2").ok);  // another column: nothing
  EXPECT_EQ(count("vexoupdate"), "1");
  // D queues the deleted row's value, so VEXODELETE now has the update's row and this one: "2".
  ASSERT_TRUE(db.rql("DELETE FROM U1.PICS WHERE ID = 1").ok);
  EXPECT_EQ(count("vexodelete"), "2");
  // With ZVAUTO 5 neither A nor B fires, so both counts stay at 1 after the insert.
  ASSERT_TRUE(db.rql("UPDATE TAVOSYS.VEXOMETA SET ZVAUTO = 5").ok);
  ASSERT_TRUE(db.rql("INSERT INTO U1.PICS VALUES (4, 'h4')").ok);
  EXPECT_EQ(count("vexoadd"), "1");  // a flag other than 0 and 1 queues nothing
  EXPECT_EQ(count("vexoinsert"), "1");

  // Removal: the names found by their characters 9 to 12, each dropped by name.
  Outcome names =
      db.rql(fmt("Select  TRIGGERNAME from TAVOSYS.RQLIMAGETRIGGERS WHERE TQUALIFIER = '%s' and TNAME "
                 "= '%s' and USERCOLUMN = '%s' and substr(triggername,9,4)= 'VEXO'",
                 "U1", "PICS", "PIC"));
  // In 'TAVOSYS.VEXO…' the schema and dot take 8 characters, so characters 9 to 12 are "VEXO",
  // which picks out the four queue triggers.
  ASSERT_TRUE(names.ok) << describe(names);
  // One row per letter A to D.
  ASSERT_EQ(names.rows.size(), 4u);
  for (const auto& row : names.rows) {
    // Each trigger is dropped by the recorded name, and then its row is removed.
    Outcome o = db.rql("DROP TRIGGER " + row[0]);
    EXPECT_TRUE(o.ok) << row[0] << ": " << describe(o);
    o = db.rql("DELETE FROM TAVOSYS.RQLIMAGETRIGGERS WHERE TRIGGERNAME =  '" + row[0] + "'");
    EXPECT_TRUE(o.ok) << describe(o);
  }
  // No trigger is left on the table, and no function named like a queue trigger is left in
  // pg_proc.
  EXPECT_EQ(db.value("SELECT count(*) FROM pg_trigger WHERE tgrelid = 'u1.pics'::regclass"), "0");
  EXPECT_EQ(db.value("SELECT count(*) FROM pg_proc WHERE proname LIKE 'vexo%'"), "0");

  // Dropping a table drops its triggers: their names are free again.
  ASSERT_TRUE(db.rql(upperCase(texts[3])).ok);
  ASSERT_TRUE(db.rql("DROP TABLE U1.PICS").ok);
  ASSERT_TRUE(db.rql("CREATE TABLE U1.PICS (ID INTEGER, PIC TAVOSYS.RQLIMAGE)").ok);
  // The drop of the table took the trigger with it, so the same name can be created again.
  Outcome again = db.rql(upperCase(texts[3]));
  EXPECT_TRUE(again.ok) << describe(again);
}

// --- the system's statements on enabled tables ---------------------------------------------

TEST(DialectOnServer, StagingMetadataAndCatalogStatements) {
  // Only the type and the metadata and staging tables are needed here.
  Db db;
  REQUIRE_SERVER(db);
  ASSERT_TRUE(db.rql("CREATE DISTINCT TYPE TAVOSYS.RQLIMAGE AS VARCHAR(250) WITH COMPARISONS").ok);
  for (const std::string& s : metadataTables("TAVOSYS.RQLIMAGEB5F00AA01", "TAVOSYS.RQLIMAGEA5F00AA01")) {
    ASSERT_TRUE(db.rql(s).ok) << s;
  }
  // PARTITION of any value gives 0, so the getter's query below, with partition parameter "0",
  // matches.
  ASSERT_TRUE(
      db.exec("CREATE OR REPLACE FUNCTION sysktx.partition(anyelement) RETURNS integer LANGUAGE sql AS "
              "$$ SELECT 0 $$")
          .ok);
  // 8 + 6 + 18 + 1 characters make the 33 of the IDENTITY column: id, padded field, padded column
  // name and one blank.
  const std::string identity = "5F00AB00" + padded("1F4", 6) + padded("PIC", 18) + " ";

  // The import core's staging insert, with the identity, the comment and the content as parameters.
  Outcome o =
      db.rql(fmt("INSERT INTO %s (%s) VALUES (%ld, ?, 'Y', '%s', '%s', CURRENT TIMESTAMP, %s, %ld, '%c', "
                 "%s%s%s, %s, 1)",
                 "TAVOSYS.RQLIMAGEBASEIMPORT",
                 "PK, IDENTITY, VALIDFLAG, BID, IMPORTER, IMPORTTIME, REMARKS, SIZE, STORAGETYPE, FILENAME, "
                 "CONTENT, LASTBLOBSEG",
                 7L, "ZEP", "USER1   ", "?", 3L, 'I', "", "NULL", "", "?"),
             {identity.c_str(), "a remark", "\\x010203"});
  // The three markers are the identity, the remark and the content. "\\x010203" is the hex text
  // form of three bytes, and FILENAME became NULL through the empty fields around it.
  ASSERT_TRUE(o.ok) << describe(o);
  // Appending content in chunks.
  o = db.rql(fmt("UPDATE %s SET CONTENT=CONTENT||? WHERE IDENTITY='%s'  AND BID='%s'",
                 "TAVOSYS.RQLIMAGEBASEIMPORT", identity.c_str(), "ZEP"),
             {"\\x0405"});
  // CONTENT || ? appends the two bytes to the three stored.
  ASSERT_TRUE(o.ok) << describe(o);
  // The update matched exactly the one staged row.
  EXPECT_EQ(o.cmdTuples, "1");
  // A getter's query by identity, BID and partition.
  o = db.rql(fmt("SELECT %s FROM %s WHERE IDENTITY=? AND BID=? AND PARTITION(PK)=? FOR FETCH ONLY", "SIZE",
                 "TAVOSYS.RQLIMAGEBASEIMPORT"),
             {identity.c_str(), "ZEP", "0"});
  // The row is found by identity, BID and partition 0.
  ASSERT_TRUE(o.ok) << describe(o);
  ASSERT_EQ(o.rows.size(), 1u);
  // SIZE is the 3 written by the staging insert.
  EXPECT_EQ(o.rows[0][0], "3");
  // The appended content reads back as "0102030405". The LIKE delete finds the padded column name
  // inside the 33-character identity, so no staged row is left after it.
  runCases(
      db,
      {
          {"content appended", "VALUES 1", "SELECT encode(content, 'hex') FROM tavosys.rqlimagebaseimport",
           "0102030405"},
          {"import time is the statement's", "VALUES 1",
           "SELECT importtime <= localtimestamp AND importtime > localtimestamp - interval '1 minute' FROM "
           "tavosys.rqlimagebaseimport",
           "t"},
          // Column disable deletes the rows whose identity holds the blank-padded column name: the cast
          // to VARCHAR keeps the CHAR value's blanks.
          {"padded LIKE on CHAR identity",
           fmt("DELETE FROM %s WHERE CAST(IDENTITY AS VARCHAR(%d)) LIKE '%%%s%%'",
               "TAVOSYS.RQLIMAGEBASEIMPORT", 33, padded("PIC", 18).c_str()),
           "SELECT count(*) FROM tavosys.rqlimagebaseimport", "0"},
          {"table enable's existence probe", "SELECT 1 FROM TAVOSYS.RQLIMAGEB5F00AA01", "SELECT 1", "1"},
          {"probe of a missing table", "SELECT 1 FROM U1.NOSUCH", "", "<error 42P01>"},
          {"node group of a table",
           fmt("SELECT A.NGNAME FROM SYSCAT.TABLESPACES AS A,  SYSCAT.TABLES AS B WHERE B.TABSCHEMA='%s' AND "
               " "
               "B.TABNAME='%s' AND A.TBSPACE=B.TBSPACE",
               "TAVOSYS", "EXTENDERINFO"),
           "SELECT count(*) > 0 FROM syscat.nodegroupdef", "t"},
          {"column lists from the catalog",
           fmt("SELECT COLNAME FROM SYSCAT.COLUMNS WHERE TABSCHEMA='%s' AND TABNAME='%s' AND COLNAME NOT "
               "IN(%s)",
               "TAVOSYS", "RQLIMAGEATTRIMPORT", "'IDENTITY','PK','BID','VALIDFLAG','STAGEDBY'"),
           "", "WIDTH"},
          {"re-created table check",
           fmt("SELECT COUNT(*) FROM %s.METATABLENAMES a, SYSCAT.TABLES b WHERE a.TQUALIFIER='%s' AND "
               "a.TNAME='%s' AND "
               "a.EXTENDERNAME = '%s' AND b.TABSCHEMA='%s' AND b.TABNAME='%s' AND a.ENABLE_TIME < "
               "b.CREATE_TIME",
               "TAVOSYS", "U1      ", "PICTAB", "RQLIMAGE", "U1", "PICTAB"),
           "", "0"},
          {"privilege check",
           fmt("SELECT COUNT(*) FROM SYSCAT.TABAUTH WHERE TABSCHEMA='%s'    AND TABNAME='%s'   AND "
               "((GRANTEETYPE='U' "
               "AND GRANTEE='%s') OR    (GRANTEETYPE='G' AND (%s OR GRANTEE='PUBLIC  '))) AND "
               "(SELECTAUTH='Y')",
               "TAVOSYS", "EXTENDERINFO", "NOBODY", "GRANTEE='PUBLIC  '"),
           "", "0"},
      });
}

// The staging tables of an extender recorded in TAVOSYS.EXTENDERINFO are made unlogged, with
// their indexes, and their binary columns uncompressed when they are created; every other table
// stays logged and as the server stores it, the metadata tables above all (a table of the
// extender's schema named as a staging table is created unlogged, its binary columns
// uncompressed, whatever records it: the database enable makes them before it records the
// extender). A
// database set up before gets its staging tables so, rows kept, when the setup script runs again.
TEST(DialectOnServer, StagingTablesOfAnExtenderAreUnlogged) {
  // Every table goes through rql, so the unlogged storage has to come from the translation and the
  // support objects, not from the test.
  Db db;
  REQUIRE_SERVER(db);
  ASSERT_TRUE(db.rql("CREATE DISTINCT TYPE TAVOSYS.RQLIMAGE AS VARCHAR(250) WITH COMPARISONS").ok);
  // The same names as the other tests, with the metadata tables among them, which have to stay
  // logged.
  const auto tables = metadataTables("TAVOSYS.RQLIMAGEB5F00AA01", "TAVOSYS.RQLIMAGEA5F00AA01");
  for (size_t i = 0; i < tables.size(); ++i) {
    ASSERT_TRUE(db.rql(tables[i]).ok) << tables[i];
    // Database enable records the extender before it creates the staging tables.
    if (i == 0) {
      ASSERT_TRUE(db.rql("INSERT INTO TAVOSYS.EXTENDERINFO VALUES ('RQLIMAGE', 'TAVOSYS', 'Y', 'RQLIMAGE', "
                         "'IBMDEFAULTGROUP', 'USERSPACE1,USERSPACE1,USERSPACE1')")
                      .ok);
    }
  }
  // An index on a staging table, a staging-named table of an extender not recorded, a
  // staging-named table in another schema, and a name with one extra letter: the expected list
  // below shows which of them end up unlogged.
  for (const char* s :
       {"CREATE UNIQUE INDEX TAVOSYS.RQLIMAGEBASEIMPORTX ON TAVOSYS.RQLIMAGEBASEIMPORT (IDENTITY)",
        "CREATE TABLE TAVOSYS.RQLAUDIOBASEIMPORT (PK INTEGER NOT NULL, CONTENT BLOB(2G) NOT LOGGED)",
        "CREATE TABLE U1.RQLIMAGEATTRIMPORT (PK INTEGER NOT NULL)",
        "CREATE TABLE TAVOSYS.RQLIMAGEBASEIMPORTS (PK INTEGER NOT NULL)"})
    ASSERT_TRUE(db.rql(s).ok) << s;
  // relpersistence 'p' is a permanent table or index and 'u' an unlogged one. Primary-key indexes
  // are left out of the list.
  const auto persistence = [&db] {
    return db.value(
        "SELECT string_agg(n.nspname || '.' || c.relname || '=' || c.relpersistence::text, ' ' ORDER BY "
        "n.nspname, "
        "c.relname) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname IN "
        "('tavosys', 'u1') AND c.relkind IN ('r', 'i') AND c.relname NOT LIKE '%pkey'");
  };
  // Unlogged: the staging tables of TAVOSYS, the audio one too, and the index on a staging table.
  // Permanent: the catalog and metadata tables, the table with the extra S, and the table in U1.
  EXPECT_EQ(persistence(),
            "tavosys.extenderinfo=p tavosys.metatablenames=p tavosys.rqlaudiobaseimport=u "
            "tavosys.rqlimagea5f00aa01=p tavosys.rqlimageattrimport=u tavosys.rqlimageb5f00aa01=p "
            "tavosys.rqlimagebaseimport=u tavosys.rqlimagebaseimports=p tavosys.rqlimagebaseimportx=u "
            "tavosys.rqlimagecolumns=p tavosys.rqlimagetriggers=p u1.rqlimageattrimport=p");
  // Binary columns of the staging tables are stored without compression; those of other tables
  // as the server's default (a column added to a staging table later, too, until the setup runs
  // again).
  const auto storage = [&db] {
    // attstorage 'x' is the server's default for bytea, compressed and stored out of line; 'e' is
    // out of line without compression.
    return db.value(
        "SELECT string_agg(c.relname || '.' || a.attname || '=' || a.attstorage::text, ' ' ORDER BY "
        "c.relname, "
        "a.attname) FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid JOIN pg_namespace n ON n.oid = "
        "c.relnamespace WHERE n.nspname = 'tavosys' AND c.relkind = 'r' AND a.atttypid = 'bytea'::regtype");
  };
  // Only the CONTENT columns of the staging tables are 'e'. The THUMBNAIL added to the attribute
  // staging table by ALTER stays 'x' until the setup script runs again.
  EXPECT_EQ(storage(),
            "rqlaudiobaseimport.content=e rqlimagea5f00aa01.thumbnail=x rqlimageattrimport.thumbnail=x "
            "rqlimageb5f00aa01.content=x rqlimagebaseimport.content=e");
  // Staged rows go in and out as before.
  ASSERT_TRUE(
      db.rql("INSERT INTO TAVOSYS.RQLIMAGEBASEIMPORT (PK, IDENTITY, VALIDFLAG, BID, CONTENT) VALUES (1, "
             "'5F00AB00', 'Y', 'ZEP', X'0102')")
          .ok);
  // Rows go in and out of an unlogged staging table as of any other.
  EXPECT_EQ(
      db.value("SELECT encode(content, 'hex') FROM tavosys.rqlimagebaseimport WHERE identity = '5F00AB00'"),
      "0102");

  // A database enabled before: its staging tables logged, one holding a row, the audio extender
  // recorded after its table was made. The setup script run again makes both unlogged.
  ASSERT_TRUE(db.exec("ALTER TABLE tavosys.rqlimagebaseimport SET LOGGED").ok);
  // The audio extender is recorded only after its staging table was made.
  ASSERT_TRUE(db.rql("INSERT INTO TAVOSYS.EXTENDERINFO VALUES ('RQLAUDIO', 'TAVOSYS', 'Y', 'RQLAUDIO', "
                     "'IBMDEFAULTGROUP', 'USERSPACE1,USERSPACE1,USERSPACE1')")
                  .ok);
  // The support script is read again by its fixed name and run as plain server SQL.
  const std::string script = readFile((std::string(RQL_CATALOG_DIR) + "/10_dialect_support.sql").c_str());
  ASSERT_FALSE(script.empty());
  const Outcome again = db.exec(script);
  ASSERT_TRUE(again.ok) << describe(again);
  // Running the script again made the staging table unlogged again and kept the other tables as
  // they were.
  EXPECT_EQ(persistence(),
            "tavosys.extenderinfo=p tavosys.metatablenames=p tavosys.rqlaudiobaseimport=u "
            "tavosys.rqlimagea5f00aa01=p tavosys.rqlimageattrimport=u tavosys.rqlimageb5f00aa01=p "
            "tavosys.rqlimagebaseimport=u tavosys.rqlimagebaseimports=p tavosys.rqlimagebaseimportx=u "
            "tavosys.rqlimagecolumns=p tavosys.rqlimagetriggers=p u1.rqlimageattrimport=p");
  // The THUMBNAIL added to the attribute staging table is now stored without compression.
  EXPECT_EQ(storage(),
            "rqlaudiobaseimport.content=e rqlimagea5f00aa01.thumbnail=x rqlimageattrimport.thumbnail=e "
            "rqlimageb5f00aa01.content=x rqlimagebaseimport.content=e");
  // The staged row survived the change of persistence.
  EXPECT_EQ(
      db.value("SELECT encode(content, 'hex') FROM tavosys.rqlimagebaseimport WHERE identity = '5F00AB00'"),
      "0102");
}

// Handles and staging rows compared as the system writes them: a handle's fields cut out with
// SUBSTR against unpadded names and parameters, a staging row's CHAR identity against the
// handle's first characters with or without blanks. A lookup of a metadata row by its key still
// uses the key's index.
TEST(DialectOnServer, HandlesAndStagingRowsComparePadded) {
  // Only the type, the metadata tables and the user table are needed; no triggers are created, so
  // the stored handle stays as given.
  Db db;
  REQUIRE_SERVER(db);
  ASSERT_TRUE(db.rql("CREATE DISTINCT TYPE TAVOSYS.RQLIMAGE AS VARCHAR(250) WITH COMPARISONS").ok);
  for (const std::string& s : metadataTables("TAVOSYS.RQLIMAGEB5F00AA01", "TAVOSYS.RQLIMAGEA5F00AA01")) {
    ASSERT_TRUE(db.rql(s).ok) << s;
  }
  ASSERT_TRUE(db.rql("CREATE TABLE U1.PICTAB (ID INTEGER, PIC TAVOSYS.RQLIMAGE)").ok);
  // The identity is the first 33 characters of the handle, the width of the IDENTITY columns.
  const std::string h = importHandle("5F00AB00", "MEDIADB"), identity = h.substr(0, 33);
  // A staged row stores the handle's first 14 characters and 19 blanks.
  const std::string staged = h.substr(0, 14) + std::string(19, ' ');
  ASSERT_TRUE(db.rql("INSERT INTO U1.PICTAB VALUES (1, '" + h + "')").ok);
  ASSERT_TRUE(db.rql("INSERT INTO TAVOSYS.RQLIMAGEBASEIMPORT (PK, IDENTITY, VALIDFLAG, BID) VALUES (0, '" +
                     staged + "', 'Y', 'ZEP')")
                  .ok);
  ASSERT_TRUE(db.rql("INSERT INTO TAVOSYS.RQLIMAGEB5F00AA01 (PK, IDENTITY, VALIDFLAG, BID) VALUES (7, '" +
                     identity + "', 'Y', 'ZEP')")
                  .ok);
  // The padded forms carry two extra blanks beyond the column width, which the padded comparison
  // has to ignore.
  const std::string padIdentity = identity + "  ", padHandle = h + "  ";
  const struct {
    const char* what;
    std::string rql;
    std::vector<const char*> params;
    const char* expected;
  } cases[] = {
      {"database field and its name",
       "SELECT COUNT(*) FROM U1.PICTAB WHERE SUBSTR(CAST(PIC AS VARCHAR(250)), 35, 18) = 'MEDIADB'",
       {},
       "1"},
      {"insert check on the database field",
       "SELECT COUNT(*) FROM U1.PICTAB WHERE SUBSTR(CAST(PIC AS VARCHAR(250)), 35, 18) <> 'MEDIADB'",
       {},
       "0"},
      {"schema and extender fields",
       "SELECT COUNT(*) FROM U1.PICTAB WHERE SUBSTR(CAST(PIC AS VARCHAR(250)),67,8) = 'TAVOSYS' AND "
       "SUBSTR(CAST(PIC AS VARCHAR(250)),76,8) = 'RQLIMAGE'",
       {},
       "1"},
      {"database field and a parameter",
       "SELECT COUNT(*) FROM U1.PICTAB WHERE SUBSTR(CAST(PIC AS VARCHAR(250)), 35, 18) = ?",
       {"MEDIADB"},
       "1"},
      {"database field and a padded parameter",
       "SELECT COUNT(*) FROM U1.PICTAB WHERE SUBSTR(CAST(PIC AS VARCHAR(250)), 35, 18) >= ? AND "
       "SUBSTR(CAST(PIC AS VARCHAR(250)), 35, 18) <= ?",
       {"MEDIADB    ", "MEDIADB"},
       "1"},
      {"origin field before a longer text",
       "SELECT COUNT(*) FROM U1.PICTAB WHERE SUBSTR(CAST(PIC AS VARCHAR(250)), 124, 20) < 'via Import!'",
       {},
       "1"},
      {"staged row by the handle's first characters and blanks",
       "SELECT COUNT(*) FROM TAVOSYS.RQLIMAGEBASEIMPORT WHERE IDENTITY = SUBSTR(?, 1, 14) || '   '",
       {h.c_str()},
       "1"},
      {"staged row as VARCHAR by the handle's first characters",
       "SELECT COUNT(*) FROM TAVOSYS.RQLIMAGEBASEIMPORT WHERE CAST(IDENTITY AS VARCHAR(33)) = "
       "SUBSTR(CAST(? AS VARCHAR(250)), 1, 14)",
       {h.c_str()},
       "1"},
      {"staged rows of the user's handles",
       "SELECT COUNT(*) FROM U1.PICTAB P, TAVOSYS.RQLIMAGEBASEIMPORT S WHERE S.IDENTITY = "
       "CONCAT(SUBSTR(CAST(P.PIC AS VARCHAR(250)), 1, 32), ' ')",
       {},
       "1"},
      {"metadata row by identity, BID and key",
       "SELECT COUNT(*) FROM TAVOSYS.RQLIMAGEB5F00AA01 WHERE IDENTITY=? AND BID=? AND PK=?",
       {padIdentity.c_str(), "ZEP", "7"},
       "1"},
      {"metadata rows of the user's handles",
       "SELECT COUNT(*) FROM TAVOSYS.RQLIMAGEB5F00AA01 WHERE IDENTITY IN (SELECT SUBSTR(CAST(PIC AS "
       "VARCHAR(250)), 1, 33) || '  ' FROM U1.PICTAB)",
       {},
       "1"},
      {"distinct-type handle and a padded parameter",
       "SELECT COUNT(*) FROM U1.PICTAB WHERE PIC = ?",
       {padHandle.c_str()},
       "1"},
  };
  // Each case is translated and run with its parameters; every query returns a single count.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.rql);
    Outcome o = db.rql(c.rql, c.params);
    ASSERT_TRUE(o.ok) << describe(o);
    // A count returns exactly one row; ASSERT stops the loop if it does not.
    ASSERT_EQ(o.rows.size(), 1u);
    // The SUBSTR positions count from 1: position 35 is offset 34, the database field. Worked
    // example: SUBSTR(..., 124, 20) is 'via Import' followed by blanks, and padded 'via Import!'
    // has '!' where the field has a blank, so the field is less and the count is "1".
    EXPECT_EQ(o.rows[0][0], c.expected);
  }
  // CHAR compared with a literal stays the server's fixed-length comparison, which the key's
  // index serves: the same answer by the index and by a scan.
  const std::string byKey =
      kmx::rql::translateStatement(
          "SELECT COUNT(*) FROM TAVOSYS.RQLIMAGEB5F00AA01 WHERE PK = 7 AND IDENTITY = '" + padIdentity + "'")
          .back();
  // With sequential scans turned off the planner uses the index wherever the translated comparison
  // allows it, so "Index" in the plan shows that the comparison kept the index usable.
  ASSERT_TRUE(db.exec("SET enable_seqscan = off").ok);
  EXPECT_NE(db.text("EXPLAIN (COSTS OFF) " + byKey).find("Index"), std::string::npos)
      << db.text("EXPLAIN (COSTS OFF) " + byKey);
  // The same count by the index as by the scan after RESET.
  EXPECT_EQ(db.value(byKey), "1");
  // Resets the setting on this session, so the last query plans without it.
  ASSERT_TRUE(db.exec("RESET enable_seqscan").ok);
  // The scan gives the same "1" as the index did.
  EXPECT_EQ(db.value(byKey), "1");
}

// Database, table and column enable and disable, statement by statement as the enable procedures
// send them, on one user table.
TEST(DialectOnServer, EnableAndDisableStatements) {
  // The statements run in the order the enable and disable procedures send them; each case relies
  // on the state the cases before it left.
  Db db;
  REQUIRE_SERVER(db);
  // Q is padded to 8 to match the CHAR(8) TQUALIFIER values written into the catalog.
  const char *S = "TAVOSYS", *E = "RQLIMAGE", *Q = "U1      ", *N = "PICTAB", *C = "PIC";
  const char *B = "TAVOSYS.RQLIMAGEB5F00AA01", *A = "TAVOSYS.RQLIMAGEA5F00AA01";
  // The table space list as the extender row records it.
  const char* spaces = "USERSPACE1,USERSPACE1,USERSPACE1";
  // database enable
  runCases(
      db, {
              {"node group of a table space",
               fmt("SELECT NGNAME FROM SYSCAT.TABLESPACES WHERE TBSPACE='%s'", "USERSPACE1"), "", "<ok>"},
              {"the type", fmt("CREATE DISTINCT TYPE %s.%s AS VARCHAR(%d) WITH COMPARISONS", S, E, 250), "",
               "<ok>"},
              {"no catalogue yet",
               fmt("SELECT UDTNAME, TABLESPACE FROM TAVOSYS.EXTENDERINFO WHERE EXTENDERSCHEMA ='%s' and "
                   "EXTENDERNAME='%s'",
                   S, E),
               "", "<error 42P01>"},
              {"the user table",
               "CREATE TABLE U1.PICTAB (ID INTEGER, PIC TAVOSYS.RQLIMAGE NOT NULL WITH DEFAULT)", "", "<ok>"},
          });
  // The metadata and staging tables come before the extender row and grants that refer to them.
  for (const std::string& s : metadataTables(B, A)) ASSERT_TRUE(db.rql(s).ok) << s;
  // Worked values: the column's type query compares only its first value, the schema "TAVOSYS "
  // with the CHAR blank. SET PIC=NULL fails with 23502 because PIC is NOT NULL WITH DEFAULT. The
  // recorded trigger was never created, so dropping it gives 42704. The final drops of functions
  // never defined give 42704 by specific name and 42883 by plain name.
  runCases(
      db,
      {
          {"extender row",
           fmt("INSERT INTO TAVOSYS.EXTENDERINFO VALUES ('%s', '%s', '%s', '%s', '%s', '%s')", E, S, "Y", E,
               "RQLDEFAULTGROUP", spaces),
           "", "<ok>"},
          {"grant", fmt("GRANT SELECT ON %s.%s TO PUBLIC", S, "EXTENDERINFO"), "", "<ok>"},
          {"grant", fmt("GRANT SELECT ON %s.%s TO PUBLIC", S, "METATABLENAMES"), "", "<ok>"},
          {"grant", fmt("GRANT SELECT ON %s.%s TO PUBLIC", S, "RQLIMAGECOLUMNS"), "", "<ok>"},
          // table enable
          {"the user table answers", fmt("SELECT 1 FROM %s", "U1.PICTAB"), "", "<no row>"},
          {"its node group",
           fmt("SELECT A.NGNAME FROM SYSCAT.TABLESPACES AS A,  SYSCAT.TABLES AS B WHERE B.TABSCHEMA='%s' AND "
               " "
               "B.TABNAME='%s' AND A.TBSPACE=B.TBSPACE",
               "U1", N),
           "", "RQLDEFAULTGROUP"},
          {"the extender's type",
           fmt("SELECT UDTNAME FROM TAVOSYS.EXTENDERINFO  WHERE EXTENDERNAME='%s' and EXTENDERSCHEMA='%s'", E,
               S),
           "", E},
          {"not enabled yet",
           fmt("SELECT COUNT(*) FROM %s.METATABLENAMES WHERE TQUALIFIER='%s' AND TNAME='%s'", S, Q, N), "",
           "0"},
          {"managed content", "SELECT MANAGEDBLOB from TAVOSYS.EXTENDERINFO", "", "Y"},
          {"table row",
           fmt("INSERT INTO %s.METATABLENAMES VALUES ('%s','%s','%s','%s', '%s', '%s','%s','%s','%s',CURRENT "
               "TIMESTAMP)",
               S, E, S, Q, N, "Y", "RQLDEFAULTGROUP", B, A, spaces),
           "", "<ok>"},
          {"enabled after the table was made",
           fmt("SELECT COUNT(*) FROM %s.METATABLENAMES a, SYSCAT.TABLES b WHERE a.TQUALIFIER='%s' AND "
               "a.TNAME='%s' AND "
               "a.EXTENDERNAME = '%s' AND b.TABSCHEMA='%s' AND b.TABNAME='%s' AND a.ENABLE_TIME < "
               "b.CREATE_TIME",
               S, Q, N, E, "U1", N),
           "", "0"},
          {"the recorded names",
           fmt("SELECT BASEMETATABLENAME, ATTRMETATABLENAME FROM %s.METATABLENAMES WHERE EXTENDERNAME='%s' "
               "AND "
               "TQUALIFIER='%s' AND TNAME='%s'",
               S, E, Q, N),
           "", B},
          // column enable
          {"the column's type",
           fmt("SELECT TYPESCHEMA, TYPENAME FROM SYSCAT.COLUMNS WHERE TABSCHEMA='%s' AND TABNAME='%s' AND "
               "COLNAME='%s'",
               "U1", N, C),
           "", "TAVOSYS "},
          {"column row",
           fmt("INSERT INTO %s.%sCOLUMNS (EXTENDERSCHEMA, TQUALIFIER, TNAME, USERCOLUMN, MANAGEDBLOB, "
               "BASEMETATABLENAME, "
               "ATTRMETATABLENAME, CONTROLSOURCE, DELETESOURCE) VALUES ('%s', '%s', '%s', '%s', '%s', '%s', "
               "'%s', '%c', "
               "'%c')",
               S, E, S, Q, N, C, "Y", B, A, 'N', 'N'),
           "", "<ok>"},
          {"enabled twice",
           fmt("INSERT INTO %s.%sCOLUMNS (EXTENDERSCHEMA, TQUALIFIER, TNAME, USERCOLUMN, MANAGEDBLOB, "
               "BASEMETATABLENAME, "
               "ATTRMETATABLENAME, CONTROLSOURCE, DELETESOURCE) VALUES ('%s', '%s', '%s', '%s', '%s', '%s', "
               "'%s', '%c', "
               "'%c')",
               S, E, S, Q, N, C, "Y", B, A, 'N', 'N'),
           "", "<error 23505>"},
          {"trigger row",
           fmt("INSERT INTO %s.%sTRIGGERS (%s) VALUES ('%s', '%s', '%s', '%s', '%s')", S, E,
               "EXTENDERSCHEMA, TQUALIFIER, TNAME, USERCOLUMN, TRIGGERNAME", S, Q, N, padded(C, 18).c_str(),
               "TAVOSYS.RQLIMAGE5F00AA01A"),
           "", "<ok>"},
          // column disable
          {"column enabled",
           fmt("SELECT COUNT(*) FROM %s.%sCOLUMNS WHERE TQUALIFIER='%s' AND TNAME='%s' AND USERCOLUMN='%s'",
               S, E, Q, N, C),
           "", "1"},
          {"its triggers",
           fmt("SELECT TRIGGERNAME FROM %s.%sTRIGGERS        WHERE TQUALIFIER='%s' AND TNAME='%s' AND "
               "USERCOLUMN='%s'",
               S, E, Q, N, C),
           "", "TAVOSYS.RQLIMAGE5F00AA01A"},
          {"a recorded trigger that is gone", "DROP TRIGGER TAVOSYS.RQLIMAGE5F00AA01A", "", "<error 42704>"},
          {"trigger rows",
           fmt("DELETE FROM %s.%sTRIGGERS WHERE TQUALIFIER='%s' AND TNAME='%s' AND USERCOLUMN='%s'", S, E, Q,
               N, C),
           "SELECT count(*) FROM tavosys.rqlimagetriggers", "0"},
          {"column info",
           fmt("SELECT BASEMETATABLENAME, ATTRMETATABLENAME,CONTROLSOURCE, DELETESOURCE FROM %s.%sCOLUMNS "
               "WHERE "
               "TQUALIFIER='%s' AND TNAME='%s' AND USERCOLUMN='%s'",
               S, E, Q, N, C),
           "", B},
          {"a row", "INSERT INTO U1.PICTAB (ID) VALUES (1)", "SELECT count(*) FROM u1.pictab", "1"},
          {"values set to NULL", fmt("UPDATE %s.%s SET %s=NULL", "U1", N, C), "", "<error 23502>"},
          {"or to empty", fmt("UPDATE %s.%s SET %s=''", "U1", N, C), "", "<ok>"},
          {"column row removed",
           fmt("DELETE FROM %s.%sCOLUMNS WHERE TQUALIFIER='%s' AND TNAME='%s' AND USERCOLUMN='%s'", S, E, Q,
               N, C),
           "SELECT count(*) FROM tavosys.rqlimagecolumns", "0"},
          // table disable
          {"table enabled",
           fmt("SELECT COUNT(*) FROM %s.METATABLENAMES WHERE TQUALIFIER='%s' AND TNAME='%s' AND "
               "EXTENDERNAME='%s'",
               S, Q, N, E),
           "", "1"},
          {"no enabled columns",
           fmt("SELECT DISTINCT USERCOLUMN FROM %s.%sTRIGGERS WHERE TQUALIFIER='%s' AND TNAME='%s'", S, E, Q,
               N),
           "", "<no row>"},
          {"metadata table", fmt("DROP TABLE %s", B), "", "<ok>"},
          {"metadata table", fmt("DROP TABLE %s", A), "", "<ok>"},
          {"dropped already", fmt("DROP TABLE %s", A), "", "<error 42P01>"},
          {"extender row read",
           fmt("SELECT EXTENDERNAME FROM TAVOSYS.EXTENDERINFO WHERE EXTENDERSCHEMA='%s' and EXTENDERNAME= "
               "'%s'",
               S, E),
           "", E},
          {"table row removed",
           fmt("DELETE FROM %s.METATABLENAMES WHERE TQUALIFIER='%s' AND TNAME='%s' AND EXTENDERNAME='%s'", S,
               Q, N, E),
           "SELECT count(*) FROM tavosys.metatablenames", "0"},
          // database disable
          {"extender enabled",
           fmt("SELECT COUNT(*) FROM TAVOSYS.EXTENDERINFO WHERE EXTENDERSCHEMA= '%s' and EXTENDERNAME='%s'",
               S, E),
           "", "1"},
          {"no enabled tables", fmt("SELECT COUNT(*) FROM %s.METATABLENAMES WHERE EXTENDERNAME='%s'", S, E),
           "", "0"},
          {"staging", fmt("DROP TABLE %s.%sBASEIMPORT", S, E), "", "<ok>"},
          {"staging", fmt("DROP TABLE %s.%sATTRIMPORT", S, E), "", "<ok>"},
          {"extender row removed",
           fmt("DELETE FROM TAVOSYS.EXTENDERINFO WHERE EXTENDERSCHEMA='%s' AND EXTENDERNAME='%s'", S, E), "",
           "<ok>"},
          {"columns table", fmt("DROP TABLE %s.%sCOLUMNS", S, E), "", "<ok>"},
          {"triggers table", fmt("DROP TABLE %s.%sTRIGGERS", S, E), "", "<ok>"},
          {"a base UDF never defined", fmt("DROP SPECIFIC FUNCTION %s", "TAVOSYS.Content1RQLIMAGE"), "",
           "<error 42704>"},
          {"no extender left", "SELECT COUNT(*) FROM TAVOSYS.EXTENDERINFO", "", "0"},
          {"catalogue", fmt("DROP TABLE %s.METATABLENAMES", S), "", "<ok>"},
          {"catalogue", "DROP TABLE TAVOSYS.EXTENDERINFO", "", "<ok>"},
          {"utility UDF never defined", "DROP FUNCTION TAVOSYS.partitionhash", "", "<error 42883>"},
      });
}
