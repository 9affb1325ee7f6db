// rql_dialect_test.cpp: RQL statements through the call-level interface on a throw-away
// instance (rql_fixture): the translator inside SQLExecDirect, the instance's setup scripts in
// the database, SQLCODEs as the system sees them. The translation of routines (language rqlc)
// and the column triggers are run in dialect_server_test.cpp.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "rql_fixture.h"

namespace kmx::rql::test {
namespace {

struct Step {
  const char* what;
  std::string rql;       // run with SQLExecDirect
  SQLINTEGER sqlcode;    // expected: 0 success (also with information), 100 no row, or the error's code
  std::string check;     // then this query's first value ...
  std::string expected;  // ... must be this
};

void runSteps(Connection& conn, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.what) + ": " + s.rql);
    const SQLRETURN rc = conn.exec(s.rql);
    if (s.sqlcode == 0) {
      EXPECT_TRUE(rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO)
          << rc << " " << conn.lastError().sqlcode << " " << conn.lastError().message;
    } else if (s.sqlcode == 100) {
      EXPECT_EQ(rc, SQL_NO_DATA_FOUND);
    } else {
      EXPECT_EQ(rc, SQL_ERROR);
      EXPECT_EQ(conn.lastError().sqlcode, s.sqlcode) << conn.lastError().message;
    }
    if (!s.check.empty()) {
      EXPECT_EQ(conn.scalar(s.check), s.expected);
    }
  }
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(DialectThroughCli, QueriesTablesAndTypes) {
  Connection conn;
  runSteps(
      conn,
      {
          {"distinct type", "CREATE DISTINCT TYPE TAVOSYS.RQLIMAGE AS VARCHAR(250) WITH COMPARISONS", 0, "",
           ""},
          {"the type exists", "CREATE DISTINCT TYPE TAVOSYS.RQLIMAGE AS VARCHAR(250) WITH COMPARISONS", -601,
           "", ""},
          {"table with RQL types",
           "CREATE TABLE U1.DPICS (ID INTEGER NOT NULL, PIC TAVOSYS.RQLIMAGE, NAME VARCHAR(18), G CHAR(8), "
           "TS TIMESTAMP NOT NULL WITH DEFAULT, R LONG VARCHAR, B BLOB(2 G) NOT LOGGED COMPACT, D DOUBLE) "
           "PARTITIONING KEY (ID) IN USERSPACE1 INDEX IN USERSPACE1 LONG IN USERSPACE1",
           0, "SELECT TBSPACE FROM SYSCAT.TABLES WHERE TABSCHEMA='U1' AND TABNAME='DPICS'", "USERSPACE1"},
          {"columns added without commas",
           "ALTER TABLE U1.DPICS ADD W INTEGER ADD T LONG VARCHAR FOR BIT DATA", 0,
           "SELECT COUNT(*) FROM SYSCAT.COLUMNS WHERE TABSCHEMA='U1' AND TABNAME='DPICS'", "10"},
          {"schema-qualified index", "create unique index U1.DPICS_ID on U1.DPICS(ID)", 0, "", ""},
          {"row with CURRENT TIMESTAMP and USER",
           "INSERT INTO U1.DPICS (ID, PIC, NAME, G, TS) VALUES (1, 'h1', 'PIC               ', USER, CURRENT "
           "TIMESTAMP)",
           0, "SELECT COUNT(*) FROM U1.DPICS WHERE G = USER FOR FETCH ONLY", "1"},
          {"query tails", "SELECT NAME FROM U1.DPICS WHERE ID = 1 FOR FETCH ONLY WITH UR", 0,
           "SELECT INTEGER(SUBSTR('xx0042', 3, 4)) + 1 FROM U1.DPICS", "43"},
          {"padded name found unpadded", "DELETE FROM U1.DPICS WHERE NAME = 'NOSUCH'", 100,
           "SELECT COUNT(*) FROM U1.DPICS WHERE NAME = 'PIC'", "1"},
          {"single-column row assignment", "UPDATE U1.DPICS SET (R) = ('remark')", 0,
           "SELECT CONCAT(R, '!') FROM U1.DPICS", "remark!"},
          {"distinct values compared",
           "UPDATE U1.DPICS SET PIC = CAST('h2' AS TAVOSYS.RQLIMAGE) WHERE PIC = 'h1'", 0,
           "SELECT CAST(PIC AS VARCHAR(250)) FROM U1.DPICS", "h2"},
          {"grant", "GRANT SELECT, INSERT ON TABLE U1.DPICS TO PUBLIC", 0,
           "SELECT COUNT(*) FROM SYSCAT.TABAUTH WHERE TABSCHEMA='U1' AND TABNAME='DPICS' AND GRANTEE='PUBLIC "
           " ' AND "
           "SELECTAUTH='Y' AND INSERTAUTH='Y'",
           "1"},
          {"revoke", "REVOKE INSERT ON U1.DPICS FROM PUBLIC", 0,
           "SELECT COUNT(*) FROM SYSCAT.TABAUTH WHERE TABSCHEMA='U1' AND TABNAME='DPICS' AND GRANTEE='PUBLIC "
           " ' AND "
           "INSERTAUTH='Y'",
           "0"},
          {"no such trigger", "DROP TRIGGER TAVOSYS.NOSUCHTRIGGER", -204, "", ""},
          {"no such specific function", "DROP SPECIFIC FUNCTION TAVOSYS.NOSUCHSPECIFIC", -204, "", ""},
      });
  EXPECT_EQ(conn.scalar("VALUES(CURRENT SERVER)"), upper(ThrowAwayInstance::shared().database()));
}

// The catalog queue triggers: created from their upper-cased texts, fired by the user's
// statements, refused a second time, and dropped by their recorded names.
TEST(DialectThroughCli, QueueTriggers) {
  Connection conn;
  const char* setup[] = {
      "CREATE TABLE TAVOSYS.DVEXOMETA (ZVTABLE CHAR(70), ZVCOLUMN CHAR(30), ZVAUTO INTEGER)",
      "CREATE TABLE TAVOSYS.DVEXOADD (TABLE_NAME CHAR(70), COLUMN_NAME CHAR(30), IMAGE_ID VARCHAR(250))",
      "CREATE TABLE TAVOSYS.DVEXODELETE (TABLE_NAME CHAR(70), COLUMN_NAME CHAR(30), IMAGE_ID VARCHAR(250))",
      "CREATE TABLE U1.DQ (ID INTEGER, PIC VARCHAR(250))",
      "INSERT INTO TAVOSYS.DVEXOMETA VALUES ('U1.DQ', 'PIC', 0)",
  };
  for (const char* s : setup) conn.execOk(s);
  const std::string a = upper(
      "create trigger TAVOSYS.DVEXO5F00AA03A after insert on U1.DQ referencing new as n_row for each row "
      "mode "
      "RQLSQL WHEN (EXISTS (select zvauto from tavosys.dvexometa where zvauto = 0 and ZVCOLUMN =  'PIC' and "
      "ZVTABLE =   'U1.DQ' )) BEGIN ATOMIC INSERT INTO TAVOSYS.DVEXOADD ( TABLE_NAME, COLUMN_NAME , IMAGE_ID "
      ") "
      "VALUES ('U1.DQ','PIC', n_row.PIC); END ");
  const std::string d = upper(
      "create trigger TAVOSYS.DVEXO5F00AA03D after delete on U1.DQ referencing old as o_row for each row "
      "mode "
      "RQLSQL WHEN (EXISTS (select zvauto from tavosys.dvexometa where ZVCOLUMN =  'PIC' and ZVTABLE =   "
      "'U1.DQ' "
      ")) BEGIN ATOMIC INSERT INTO TAVOSYS.DVEXODELETE ( TABLE_NAME, COLUMN_NAME , IMAGE_ID ) VALUES "
      "('U1.DQ','PIC', o_row.PIC); END ");
  runSteps(conn,
           {
               {"trigger A", a, 0, "", ""},
               {"trigger D", d, 0,
                "SELECT COUNT(*) FROM SYSCAT.TRIGGERS WHERE TABSCHEMA='U1' AND TABNAME='DQ'", "2"},
               {"the same name again", a, -601, "", ""},
               {"insert queues", "INSERT INTO U1.DQ VALUES (1, 'H1')", 0,
                "SELECT IMAGE_ID FROM TAVOSYS.DVEXOADD WHERE TABLE_NAME = 'U1.DQ'", "H1"},
               {"delete queues", "DELETE FROM U1.DQ", 0, "SELECT IMAGE_ID FROM TAVOSYS.DVEXODELETE", "H1"},
               {"drop by name", "DROP TRIGGER TAVOSYS.DVEXO5F00AA03A", 0,
                "SELECT COUNT(*) FROM SYSCAT.TRIGGERS WHERE TABSCHEMA='U1' AND TABNAME='DQ'", "1"},
               {"dropped", "DROP TRIGGER TAVOSYS.DVEXO5F00AA03A", -204, "", ""},
               {"not queued any more", "INSERT INTO U1.DQ VALUES (2, 'H2')", 0,
                "SELECT COUNT(*) FROM TAVOSYS.DVEXOADD", "1"},
           });
  // A condition refused by SIGNAL reaches the caller with its SQLSTATE and text.
  conn.execOk(
      "CREATE TRIGGER U1.DQCHECK NO CASCADE BEFORE INSERT ON U1.DQ REFERENCING NEW AS N FOR EACH ROW MODE "
      "RQLSQL "
      "WHEN (N.ID < 0) SIGNAL SQLSTATE '38610' ('Handle not valid.')");
  EXPECT_EQ(conn.exec("INSERT INTO U1.DQ VALUES (-1, 'H3')"), SQL_ERROR);
  EXPECT_EQ(conn.lastError().state, "38610");
  EXPECT_NE(conn.lastError().message.find("Handle not valid."), std::string::npos)
      << conn.lastError().message;
}

// Character values compare with the shorter padded with blanks, in a database the instance
// tool created: literals, columns, concatenations and parameters bound as the system binds them.
TEST(DialectThroughCli, ComparisonsPadTheShorterStringWithBlanks) {
  Connection conn;
  conn.execOk("CREATE TABLE U1.DSTRS (C CHAR(8), V VARCHAR(10), L LONG VARCHAR)");
  conn.execOk("INSERT INTO U1.DSTRS VALUES ('PUBLIC', 'PUBLIC ', 'PUBLIC')");
  const struct {
    const char* what;
    const char* sql;
    std::vector<std::string> params;  // bound as SQL_CHAR, NUL-terminated
    const char* expected;
  } cases[] = {
      {"literals", "SELECT COUNT(*) FROM SYSKTX.SYSDUMMY1 WHERE 'PUBLIC'='PUBLIC  '", {}, "1"},
      {"literals ordered",
       "SELECT COUNT(*) FROM SYSKTX.SYSDUMMY1 WHERE 'PUBLIC' < 'PUBLIC  ' OR 'PUBLIC  ' > 'PUBLIC'",
       {},
       "0"},
      {"VARCHAR and concatenation",
       "SELECT COUNT(*) FROM U1.DSTRS WHERE V = SUBSTR(L, 1, 6) || '   '",
       {},
       "1"},
      {"columns and parameters",
       "SELECT COUNT(*) FROM U1.DSTRS WHERE C = ? AND V = ? AND L >= ?",
       {"PUBLIC", "PUBLIC  ", "PUBLIC "},
       "1"},
      {"parameters", "SELECT COUNT(*) FROM SYSKTX.SYSDUMMY1 WHERE ? = ?", {"A", "A  "}, "1"},
      {"SUBSTR and parameter", "SELECT COUNT(*) FROM U1.DSTRS WHERE SUBSTR(V, 1, 7) <> ?", {"PUBLIC"}, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.sql);
    SQLHSTMT s = conn.stmt();
    std::string sql = c.sql;
    ASSERT_EQ(SQLPrepare(s, reinterpret_cast<SQLCHAR*>(sql.data()), SQL_NTS), SQL_SUCCESS)
        << firstError(0, 0, s).message;
    std::vector<std::string> values = c.params;
    std::vector<SQLINTEGER> lengths(values.size(), SQL_NTS);
    for (size_t i = 0; i < values.size(); ++i) {
      ASSERT_EQ(
          SQLBindParameter(s, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR,
                           static_cast<SQLUINTEGER>(values[i].size()), 0, values[i].data(), 0, &lengths[i]),
          SQL_SUCCESS);
    }
    ASSERT_EQ(SQLExecute(s), SQL_SUCCESS) << firstError(0, 0, s).message;
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    char buf[32] = "";
    SQLINTEGER len = 0;
    ASSERT_NE(SQLGetData(s, 1, SQL_C_CHAR, buf, sizeof buf, &len), SQL_ERROR);
    EXPECT_STREQ(buf, c.expected);
    SQLFreeStmt(s, SQL_DROP);
  }
}

// A schema made by CREATE SCHEMA gives every user USAGE, as one made by a CREATE of an object in
// it does: what a user may do there is said by the rights on its objects. Each form of the
// statement (with an owner, named after its owner, with IF NOT EXISTS, with an object made in
// it) makes the schema and gives it so; the owner named keeps it (a user's authorization id as
// GRANT takes it, unquoted or quoted), and a schema named after its owner takes the lower-case
// name of the owner's own schema.
TEST(DialectThroughCli, SchemaMadeEitherWayIsUsableByEveryone) {
  Connection conn;
  conn.execOk("CREATE ROLE \"K82OWNER\" NOLOGIN");
  struct Case {
    const char* statement;
    const char* schema;  // the schema's name in the server
    const char* owner;   // its owner: empty, the current user
  } cases[] = {
      {"CREATE TABLE K82IMPL.T (I INTEGER)", "k82impl", ""},
      {"CREATE SCHEMA K82EXPL", "k82expl", ""},
      {"CREATE SCHEMA IF NOT EXISTS K82IFNE", "k82ifne", ""},
      {"CREATE SCHEMA K82AUTH AUTHORIZATION K82OWNER", "k82auth", "K82OWNER"},
      {"CREATE SCHEMA AUTHORIZATION K82OWNER", "k82owner", "K82OWNER"},
      {"CREATE SCHEMA IF NOT EXISTS K82IFAU AUTHORIZATION K82OWNER", "k82ifau", "K82OWNER"},
      {"CREATE SCHEMA K82QUOT AUTHORIZATION \"K82OWNER\"", "k82quot", "K82OWNER"},
      {"CREATE SCHEMA K82ELEM CREATE TABLE T (I INTEGER)", "k82elem", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.statement);
    conn.execOk(k.statement);
    const std::string n = std::string("'") + k.schema + "'";
    EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM pg_catalog.pg_namespace n, pg_catalog.aclexplode(n.nspacl) a "
                          "WHERE n.nspname = " +
                          n + " AND a.grantee = 0 AND a.privilege_type = 'USAGE'"),
              "1");
    EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM pg_catalog.pg_namespace n, pg_catalog.aclexplode(n.nspacl) a "
                          "WHERE n.nspname = " +
                          n + " AND a.grantee = 0 AND a.privilege_type = 'CREATE'"),
              "0");
    if (*k.owner) {
      EXPECT_EQ(conn.scalar("SELECT pg_catalog.pg_get_userbyid(nspowner) FROM pg_catalog.pg_namespace WHERE "
                            "nspname = " +
                            n),
                k.owner);
    }
  }
  // A user who may make schemas makes none named after another user (that user's own schema,
  // first on its path) for himself: refused as an implicit one is; one of his own he makes.
  conn.execOk("CREATE ROLE \"K82MAKER\"");
  conn.execOk("GRANT CREATE ON DATABASE \"" + conn.scalar("SELECT current_database()") +
              "\" TO \"K82MAKER\"");
  conn.execOk("SET SESSION AUTHORIZATION \"K82MAKER\"");
  EXPECT_EQ(conn.exec("CREATE SCHEMA K82OWNER2"), SQL_SUCCESS);
  EXPECT_EQ(conn.exec("CREATE SCHEMA \"K82OWNER\""), SQL_ERROR);
  EXPECT_EQ(conn.lastError().sqlcode, -551) << conn.lastError().message;
  conn.execOk("RESET SESSION AUTHORIZATION");
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM pg_catalog.pg_namespace WHERE nspname = 'K82OWNER'"), "0");
  conn.execOk("DROP SCHEMA K82OWNER2");
  conn.execOk("REVOKE CREATE ON DATABASE \"" + conn.scalar("SELECT current_database()") +
              "\" FROM \"K82MAKER\"");
  conn.execOk("DROP ROLE \"K82MAKER\"");
  // Made again with IF NOT EXISTS, a schema is left as it is.
  conn.execOk("CREATE SCHEMA IF NOT EXISTS K82EXPL");
  conn.execOk("DROP SCHEMA K82IMPL, K82EXPL, K82IFNE, K82AUTH, K82OWNER, K82IFAU, K82QUOT, K82ELEM CASCADE");
  conn.execOk("DROP ROLE \"K82OWNER\"");
}

}  // namespace
}  // namespace kmx::rql::test
