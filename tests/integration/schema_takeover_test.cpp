// schema_takeover_test.cpp: one user cannot make another user's statements call its objects.
//
// Function and operator names resolve in the user's own schema (the one named exactly as the
// user's role) before the server's built-ins, so a schema of that name belongs to that user
// alone. Implicit schemas named after an existing user are that user's; the schemas on every
// user's path (PUBLIC, SYSKTX) are closed to ordinary users; rql user add refuses an account
// whose schema another user already holds. The users are roles as rql user add makes them
// (upper case) and one as plain SQL makes it (lower case); the tests act as them through
// SET SESSION AUTHORIZATION on the throw-away instance.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "rql_fixture.h"

namespace kmx::rql::test {
namespace {

ThrowAwayInstance& inst() { return ThrowAwayInstance::shared(); }

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// One statement of a user ("" is the instance owner, a superuser), with the SQLCODE it must
// give; a statement that succeeds may be followed by a query of the same user and its answer.
struct Step {
  const char* name;
  const char* user;
  const char* sql;
  int sqlcode;
  const char* query = nullptr;
  const char* expect = nullptr;
};

void run(const Step& s) {
  SCOPED_TRACE(s.name);
  Connection c;
  if (*s.user) c.execOk(std::string("SET SESSION AUTHORIZATION \"") + s.user + "\"");
  const SQLRETURN rc = c.exec(s.sql);
  if (s.sqlcode == 0) {
    EXPECT_TRUE(rc == SQL_SUCCESS || rc == SQL_NO_DATA_FOUND)
        << s.sql << " -> " << c.lastError().sqlcode << " " << c.lastError().message;
  } else {
    EXPECT_EQ(rc, SQL_ERROR) << s.sql;
    EXPECT_EQ(c.lastError().sqlcode, s.sqlcode) << s.sql << " -> " << c.lastError().message;
  }
  if (s.query) {
    EXPECT_EQ(c.scalar(s.query), s.expect) << s.query;
  }
}

class SchemaTakeover : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Connection c;
    // STA, STB and STE as rql user add makes them; stc as unquoted SQL makes a role; STG a
    // group that STE belongs to.
    for (const char* sql : {"CREATE ROLE \"STA\" LOGIN", "CREATE ROLE \"STB\" LOGIN", "CREATE ROLE stc LOGIN",
                            "CREATE ROLE \"STE\" LOGIN", "CREATE ROLE \"STG\"", "GRANT \"STG\" TO \"STE\""})
      c.execOk(sql);
  }
};

// A tries to put an upper(text) and a =(text, text) where B's statements and B's triggers
// find them before the server's: in B's own schema (made by A before B has one, or B's
// existing one), in the schema named like B that the dialect makes, in the shared schemas.
TEST_F(SchemaTakeover, AnotherUsersBuiltInsCannotBeReplaced) {
  const Step steps[] = {
      {"A makes the schema that is B's own", "STA", "SELECT sysktx.rql_ensure_schema('STB')", -551},
      {"A makes the schema of a user made by plain SQL", "STA", "CREATE TABLE STC.T (A INTEGER)", -551},
      {"A names B in a statement of the dialect", "STA", "CREATE TABLE STB.T (A INTEGER)", -551},
      {"nothing of them was made", "", "VALUES 1", 0,
       "SELECT count(*) FROM pg_namespace WHERE nspname IN ('STB', 'stb', 'stc')", "0"},
      {"A plants upper in B's own schema before B has it", "STA",
       "CREATE FUNCTION \"STB\".upper(text) RETURNS text LANGUAGE sql AS 'SELECT ''planted'''", -204},
      {"A plants upper in the schema of the lower-case user", "STA",
       "CREATE FUNCTION stc.upper(text) RETURNS text LANGUAGE sql AS 'SELECT ''planted'''", -204},
      {"A plants upper in PUBLIC", "STA",
       "CREATE FUNCTION public.upper(text) RETURNS text LANGUAGE sql AS 'SELECT ''planted'''", -551},
      {"A plants upper in SYSKTX", "STA",
       "CREATE FUNCTION sysktx.upper(text) RETURNS text LANGUAGE sql AS 'SELECT ''planted'''", -551},
      {"A's own schema", "STA", "SELECT sysktx.rql_ensure_schema('STA')", 0},
      {"A's never-equal function", "STA",
       "CREATE FUNCTION \"STA\".never(text, text) RETURNS boolean LANGUAGE sql AS 'SELECT false'", 0},
      {"A plants = in PUBLIC", "STA",
       "CREATE OPERATOR public.= (LEFTARG = text, RIGHTARG = text, FUNCTION = \"STA\".never)", -551},
      {"A plants = in SYSKTX", "STA",
       "CREATE OPERATOR sysktx.= (LEFTARG = text, RIGHTARG = text, FUNCTION = \"STA\".never)", -551},
      {"B makes its own schema", "STB", "SELECT sysktx.rql_ensure_schema('STB')", 0,
       "SELECT current_schema()", "STB"},
      {"A plants upper in B's own schema", "STA",
       "CREATE FUNCTION \"STB\".upper(text) RETURNS text LANGUAGE sql AS 'SELECT ''planted'''", -551},
      {"A plants = in B's own schema", "STA",
       "CREATE OPERATOR \"STB\".= (LEFTARG = text, RIGHTARG = text, FUNCTION = \"STA\".never)", -551},
      {"B's table for a trigger", "STB", "CREATE TABLE STBT.TT (V VARCHAR(10))", 0},
      {"B's trigger calls upper as B", "STB",
       "CREATE TRIGGER STBT.TRGU NO CASCADE BEFORE INSERT ON STBT.TT REFERENCING NEW AS N FOR EACH ROW "
       "MODE RQLSQL BEGIN ATOMIC SET N.V = UPPER(N.V); END",
       0},
      {"B lets A insert", "STB", "GRANT INSERT ON STBT.TT TO \"STA\"", 0},
      {"A's insert runs B's trigger", "STA", "INSERT INTO STBT.TT VALUES ('abc')", 0},
      {"B's trigger used the built-in upper", "STB", "VALUES 1", 0, "SELECT V FROM STBT.TT", "ABC"},
      {"B's upper is the built-in", "STB", "VALUES 1", 0, "SELECT UPPER('x') FROM SYSKTX.SYSDUMMY1", "X"},
      {"B's = pads with blanks", "STB", "VALUES 1", 0,
       "SELECT COUNT(*) FROM SYSKTX.SYSDUMMY1 WHERE 'A' = 'A  '", "1"},
      {"the lower-case user's upper is the built-in", "stc", "VALUES 1", 0,
       "SELECT UPPER('x') FROM SYSKTX.SYSDUMMY1", "X"},
  };
  for (const Step& s : steps) run(s);
}

// A user's objects in its own schemas work for it; a member of a group may make the group's
// implicit schema, which is then the group's.
TEST_F(SchemaTakeover, OwnSchemasWork) {
  const Step steps[] = {
      {"B's own implicit schema", "STB", "CREATE TABLE STB.OWN (A INTEGER)", 0,
       "SELECT pg_get_userbyid(nspowner) FROM pg_namespace WHERE nspname = 'stb'", "STB"},
      {"B fills it", "STB", "INSERT INTO STB.OWN VALUES (7)", 0, "SELECT A FROM STB.OWN", "7"},
      {"B's function in its own schema", "STB",
       "CREATE FUNCTION \"STB\".twice(integer) RETURNS integer LANGUAGE sql AS 'SELECT $1 * 2'", 0,
       "SELECT TWICE(4) FROM SYSKTX.SYSDUMMY1", "8"},
      {"A cannot add to B's implicit schema", "STA", "CREATE TABLE STB.OTHER (A INTEGER)", -551},
      {"A cannot add a view to B's implicit schema", "STA",
       "CREATE VIEW STB.V AS SELECT 1 AS X FROM SYSKTX.SYSDUMMY1", -551},
      {"a member makes the group's schema", "STE", "CREATE TABLE STG.T (A INTEGER)", 0,
       "SELECT pg_get_userbyid(nspowner) FROM pg_namespace WHERE nspname = 'stg'", "STG"},
      {"the lower-case user makes its own", "stc", "CREATE TABLE STC.T (A INTEGER)", 0,
       "SELECT pg_get_userbyid(nspowner) FROM pg_namespace WHERE nspname = 'stc'", "stc"},
      {"the lower-case user's own upper", "stc",
       "CREATE FUNCTION stc.upper(text) RETURNS text LANGUAGE sql AS 'SELECT ''mine'''", 0,
       "SELECT UPPER('x') FROM SYSKTX.SYSDUMMY1", "mine"},
      {"others still get the built-in", "STB", "VALUES 1", 0, "SELECT UPPER('x') FROM SYSKTX.SYSDUMMY1", "X"},
      {"the instance owner makes a user's schema for that user", "", "CREATE TABLE STA.BYADMIN (A INTEGER)",
       0, "SELECT pg_get_userbyid(nspowner) FROM pg_namespace WHERE nspname = 'sta'", "STA"},
  };
  for (const Step& s : steps) run(s);
}

// A schema named after no user is made as before: owned by the user whose statement needs
// it, open for use by everyone and for objects of its owner only.
TEST_F(SchemaTakeover, ImplicitSchemasOfNoUserAreTheCreators) {
  const Step steps[] = {
      {"A's implicit schema", "STA", "CREATE TABLE STAPP.T (A INTEGER)", 0,
       "SELECT pg_get_userbyid(nspowner) FROM pg_namespace WHERE nspname = 'stapp'", "STA"},
      {"usable by everyone", "", "VALUES 1", 0, "SELECT has_schema_privilege('public', 'stapp', 'USAGE')",
       "1"},
      {"not open for objects of others", "", "VALUES 1", 0,
       "SELECT has_schema_privilege('STB', 'stapp', 'CREATE')", "0"},
      {"a distinct type in it", "STA", "CREATE DISTINCT TYPE STAPP.CODE AS VARCHAR(8) WITH COMPARISONS", 0},
      {"a view in it", "STA", "CREATE VIEW STAPP.V AS SELECT A FROM STAPP.T", 0},
      {"B cannot add to it", "STB", "CREATE TABLE STAPP.B (A INTEGER)", -551},
      {"the instance owner's implicit schema", "", "CREATE TABLE STADM.T (A INTEGER)", 0,
       "SELECT pg_get_userbyid(nspowner) = session_user FROM pg_namespace WHERE nspname = 'stadm'", "1"},
  };
  for (const Step& s : steps) run(s);
}

// The schemas on every user's path take objects of their owner only.
TEST_F(SchemaTakeover, SharedSchemasAreClosed) {
  Connection c;
  for (const char* schema : {"public", "sysktx"}) {
    SCOPED_TRACE(schema);
    EXPECT_EQ(c.scalar(std::string("SELECT has_schema_privilege('STA', '") + schema + "', 'CREATE')"), "0");
    EXPECT_EQ(c.scalar(std::string("SELECT has_schema_privilege('public', '") + schema + "', 'CREATE')"),
              "0");
    EXPECT_EQ(c.scalar(std::string("SELECT has_schema_privilege('STA', '") + schema + "', 'USAGE')"), "1");
  }
}

// rql user add gives no account a schema that another user holds: the new user would find
// that user's objects first.
TEST_F(SchemaTakeover, UserAddRefusesASchemaHeldByAnother) {
  if (::geteuid() != 0) GTEST_SKIP() << "adding accounts needs root";
  const std::string user = "rqlstkov";
  if (!::getpwnam(user.c_str())) {
    CommandResult u = runCommand("/usr/sbin/useradd",
                                 {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", user});
    if (u.status != 0 && u.status != 9) GTEST_SKIP() << "useradd failed: " << u.err;
  }
  run({"A makes the schema of a user yet to come", "STA", "SELECT sysktx.rql_ensure_schema('RQLSTKOV')", 0});
  run({"A plants upper in it", "STA",
       "CREATE FUNCTION \"RQLSTKOV\".upper(text) RETURNS text LANGUAGE sql AS 'SELECT ''planted'''", 0});
  CommandResult r = inst().rql({"user", "add", user});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(contains(r.err, "\"RQLSTKOV\"") && contains(r.err, "\"STA\"")) << r.err;
  run({"no login was made", "", "VALUES 1", 0, "SELECT count(*) FROM pg_roles WHERE rolname = 'RQLSTKOV'",
       "0"});
  run({"the schema is removed", "", "DROP SCHEMA \"RQLSTKOV\" CASCADE", 0});
  r = inst().rql({"user", "add", user});
  EXPECT_EQ(r.status, 0) << r.err;
  run({"the user's schema is now the user's", "STA", "SELECT sysktx.rql_ensure_schema('RQLSTKOV')", -551});
  run({"made by the user itself", "RQLSTKOV", "SELECT sysktx.rql_ensure_schema('RQLSTKOV')", 0,
       "SELECT current_schema()", "RQLSTKOV"});
}

}  // namespace
}  // namespace kmx::rql::test
