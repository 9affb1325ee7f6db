// dialect_server_test.cpp: the RQL dialect translator's output run on a real PostgreSQL 15 server.
//
// Each test process starts a scratch cluster of its own (initdb into a temporary directory, the
// server's socket in that directory, no TCP), runs the dialect support objects into a fresh
// database, and executes RQL statements the way the call-level interface does: translated, all
// statements of one translation in one transaction, the last one's result being the statement's.
// The statement texts are the system's own templates, filled as the system fills them.
//
// Divisions: scratch server; statement runner; queries and data changes; tables; distinct types
// and overloads; external functions; column triggers; catalog queue triggers.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dialect.h"

namespace {

// --- scratch server ------------------------------------------------------------------------

const char* const kBin = "/usr/lib/postgresql/15/bin";

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

class Server {
 public:
  Server() {
    char tmpl[] = "/tmp/rqldialectXXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    // The server refuses to run as root: then it runs as nobody, from a directory nobody owns.
    std::string as;
    if (geteuid() == 0) {
      passwd* pw = getpwnam("nobody");
      if (!pw || chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) return;
      as = "runuser -u nobody -- ";
    }
    const std::string data = dir_ + "/data";
    if (run(as + kBin + "/initdb -D " + data + " -A trust -U postgres -E UTF8 --locale=C >" + dir_ +
            "/initdb.log 2>&1") != 0)
      return;
    if (run(as + kBin + "/pg_ctl -D " + data + " -o \"-k " + dir_ + " -c listen_addresses=''\" -l " + dir_ +
            "/server.log -w start >/dev/null 2>&1") != 0)
      return;
    started_ = true;
    as_ = as;
  }
  ~Server() {
    if (started_) run(as_ + kBin + "/pg_ctl -D " + dir_ + "/data -m immediate -w stop >/dev/null 2>&1");
    if (!dir_.empty()) run("rm -rf " + dir_);
  }
  bool started() const { return started_; }
  std::string conninfo(const std::string& db) const { return "host=" + dir_ + " user=postgres dbname=" + db; }

 private:
  std::string dir_;
  std::string as_;
  bool started_ = false;
};

Server& server() {
  static Server s;
  return s;
}

// --- statement runner ----------------------------------------------------------------------

struct Outcome {
  bool ok = false;
  std::string state;  // SQLSTATE of the failure
  std::string message;
  std::vector<std::vector<std::string>> rows;  // "<null>" for NULL
  std::string cmdTuples;
};

std::string readFile(const char* path) {
  std::ifstream in(path ? path : "");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Db {
 public:
  Db() {
    if (!server().started()) return;
    static int n = 0;
    name_ = "rqld" + std::to_string(getpid()) + "_" + std::to_string(++n);
    PGconn* admin = PQconnectdb(server().conninfo("postgres").c_str());
    PQclear(PQexec(admin, ("CREATE DATABASE " + name_).c_str()));
    PQfinish(admin);
    conn_ = PQconnectdb(server().conninfo(name_).c_str());
    const std::string support = readFile(RQL_DIALECT_SUPPORT_SQL);
    Outcome o = exec(support);
    supportLoaded_ = !support.empty() && o.ok;
    // The search path the database now sets applies from the next session on.
    PQfinish(conn_);
    conn_ = PQconnectdb(server().conninfo(name_).c_str());
    // Until the server extension exists, routines of the language rqlc get a stand-in handler:
    // creating them works, calling one fails in the handler (syntax error of its body), after
    // the call was resolved.
    exec(
        "CREATE FUNCTION public.rqlc_stand_in_handler() RETURNS language_handler AS '$libdir/plpgsql', "
        "'plpgsql_call_handler' LANGUAGE C");
    exec("CREATE LANGUAGE rqlc HANDLER public.rqlc_stand_in_handler");
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
  }
  ~Db() {
    if (conn_) PQfinish(conn_);
  }
  bool ready() const { return conn_ && PQstatus(conn_) == CONNECTION_OK && supportLoaded_; }

  // Plain server SQL (checks and stand-ins).
  Outcome exec(const std::string& sql) {
    Outcome o;
    PGresult* r = PQexec(conn_, sql.c_str());
    collect(r, o);
    PQclear(r);
    return o;
  }

  // An RQL statement, as the call-level interface runs it.
  Outcome rql(const std::string& rqlText) {
    std::vector<std::string> pg = kmx::rql::translateStatement(rqlText);
    Outcome o;
    if (pg.size() > 1) exec("BEGIN");
    for (size_t i = 0; i < pg.size(); ++i) {
      o = exec(pg[i]);
      if (!o.ok) break;
    }
    if (pg.size() > 1) exec(o.ok ? "COMMIT" : "ROLLBACK");
    return o;
  }

  // The first column of the first row of a server query, or "<error STATE>".
  std::string value(const std::string& sql) {
    Outcome o = exec(sql);
    if (!o.ok) return "<error " + o.state + ": " + o.message + ">";
    if (o.rows.empty()) return "<no row>";
    return o.rows[0][0];
  }

 private:
  static void collect(PGresult* r, Outcome& o) {
    const ExecStatusType st = PQresultStatus(r);
    o.ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
    if (!o.ok) {
      const char* s = PQresultErrorField(r, PG_DIAG_SQLSTATE);
      const char* m = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
      o.state = s ? s : "";
      o.message = m ? m : PQresultErrorMessage(r);
      return;
    }
    o.cmdTuples = PQcmdTuples(r);
    for (int i = 0; i < PQntuples(r); ++i) {
      std::vector<std::string> row;
      for (int j = 0; j < PQnfields(r); ++j)
        row.push_back(PQgetisnull(r, i, j) ? "<null>" : PQgetvalue(r, i, j));
      o.rows.push_back(row);
    }
  }

  std::string name_;
  PGconn* conn_ = nullptr;
  bool supportLoaded_ = false;
};

// printf, as the system fills its templates.
std::string fmt(const char* tmpl, ...) {
  va_list ap;
  va_start(ap, tmpl);
  std::vector<char> buf(32768);
  vsnprintf(buf.data(), buf.size(), tmpl, ap);
  va_end(ap);
  return buf.data();
}

#define REQUIRE_SERVER(db)                                                  \
  if (!(db).ready()) {                                                      \
    GTEST_FAIL() << "no scratch server or support objects could be set up"; \
  }

std::string describe(const Outcome& o) { return o.ok ? "ok" : o.state + " " + o.message; }

}  // namespace

// --- queries and data changes --------------------------------------------------------------

struct Case {
  const char* what;
  std::string rql;       // the statement under test
  std::string check;     // server query whose first value is compared; empty: the statement's own
  std::string expected;  // first value, or "<error SQLSTATE>"
};

void runCases(Db& db, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.rql);
    Outcome o = db.rql(c.rql);
    if (c.expected.rfind("<error ", 0) == 0) {
      EXPECT_FALSE(o.ok);
      EXPECT_EQ("<error " + o.state + ">", c.expected) << o.message;
      continue;
    }
    ASSERT_TRUE(o.ok) << describe(o);
    if (c.check.empty()) {
      ASSERT_FALSE(o.rows.empty());
      EXPECT_EQ(o.rows[0][0], c.expected);
    } else {
      EXPECT_EQ(db.value(c.check), c.expected);
    }
  }
}

TEST(DialectOnServer, QueriesAndDataChanges) {
  Db db;
  REQUIRE_SERVER(db);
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
          {"USER is upper case", "SELECT USER FROM (VALUES(1)) AS oneRowTab", "", "POSTGRES"},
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
          {"CHAR in a padded IN list",
           "SELECT COUNT(*) FROM U1.T1 WHERE G IN (SELECT 'PUBLIC' || ' ' FROM U1.T1)", "", "1"},
          {"CURRENT TIMESTAMP into a row", "INSERT INTO U1.T1 (K, TS) VALUES (3, CURRENT TIMESTAMP)",
           "SELECT count(*) FROM u1.t1 WHERE ts IS NOT NULL", "1"},
          {"missing table", "SELECT 1 FROM U1.NOSUCH FOR FETCH ONLY", "", "<error 42P01>"},
          {"not understood: passes unchanged", "SELECT K FROM U1.T1 FOR FETCH", "", "<error 42601>"},
      });
}

// --- tables --------------------------------------------------------------------------------

// The metadata schema's table texts, filled for the image extender in USERSPACE1.
std::vector<std::string> metadataTables(const std::string& base, const std::string& attr) {
  const char* ts = "USERSPACE1";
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

TEST(DialectOnServer, TableDefinitions) {
  Db db;
  REQUIRE_SERVER(db);
  for (const std::string& s : metadataTables("TAVOSYS.RQLIMAGEB5F00AA01", "TAVOSYS.RQLIMAGEA5F00AA01")) {
    SCOPED_TRACE(s);
    Outcome o = db.rql(s);
    EXPECT_TRUE(o.ok) << describe(o);
  }
  const std::string coltype =
      "SELECT format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = '%s'::regclass AND attname "
      "= '%s'";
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
          {"ADD ADD became one ALTER", "VALUES 1",
           "SELECT string_agg(attname, ',' ORDER BY attnum) FROM pg_attribute WHERE attrelid = "
           "'tavosys.rqlimageattrimport'::regclass AND attnum > 4",
           "width,height,bpp,format,thumbnail,conversion"},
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
          {"grant to public", "GRANT SELECT ON TAVOSYS.EXTENDERINFO TO PUBLIC",
           "SELECT has_table_privilege('public', 'tavosys.extenderinfo', 'SELECT')", "t"},
          {"grant several", "GRANT SELECT,INSERT ON U1.S TO PUBLIC",
           "SELECT has_table_privilege('public', 'u1.s', 'INSERT')", "t"},
          {"grant CONTROL to a user", "GRANT CONTROL ON TABLE U1.S TO USER POSTGRES",
           "SELECT has_table_privilege('postgres', 'u1.s', 'DELETE')", "t"},
          {"revoke", "REVOKE INSERT ON U1.S FROM PUBLIC",
           "SELECT has_table_privilege('public', 'u1.s', 'INSERT')", "f"},
          {"view", "CREATE VIEW U1.V AS SELECT SCORE FROM U1.S", "SELECT count(*) FROM u1.v", "0"},
      });
}
