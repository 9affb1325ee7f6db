// brpc_test.cpp: the base stored procedures of kmxbrpc on a throw-away instance.
//
// CHECKTABAUTH is called at its entry with the descriptor area a client program passes,
// against real grants: a table granted to one user and not another, grants to a group the
// user belongs to (directly and through another group) and to one it does not, PUBLIC,
// the owner, a missing table, no privilege letter, names with '$', '#' and '@', and names
// and users that carry SQL.
// The procedure connects to the database it runs in, which outside the database server
// is the default database named by RQLDBDFT.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <string>

#include "brpc.h"
#include "proc_vars.h"
#include "rql_fixture.h"

namespace kmx::rql::test {
namespace {

using kmx::nbase::test::ProcArea;

class CheckTabAuthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Connection c;
    for (const char* sql :
         {"CREATE ROLE ALICE LOGIN", "CREATE ROLE BOB LOGIN", "CREATE ROLE CAROL LOGIN",
          "CREATE ROLE STAFF",  // groups: roles that cannot log in
          "CREATE ROLE DEPT", "CREATE ROLE TAVO", "GRANT STAFF TO CAROL", "GRANT DEPT TO STAFF",
          "CREATE SCHEMA APP", "CREATE TABLE APP.T1 (A INTEGER)", "CREATE TABLE APP.T2 (A INTEGER)",
          "CREATE TABLE APP.T3 (A INTEGER)", "CREATE TABLE APP.T4 (A INTEGER)",
          "CREATE TABLE APP.T5 (A INTEGER)", "GRANT SELECT ON APP.T1 TO ALICE",
          "GRANT UPDATE ON APP.T2 TO STAFF", "GRANT INSERT ON APP.T3 TO PUBLIC",
          "GRANT SELECT ON APP.T4 TO TAVO", "GRANT DELETE ON APP.T5 TO DEPT",
          // Names with '$', '#' and '@', which the database manager takes unquoted.
          "CREATE ROLE DAN LOGIN", "CREATE ROLE \"OPS#1\"", "CREATE ROLE \"QA@X\"", "GRANT \"OPS#1\" TO DAN",
          "GRANT \"QA@X\" TO DAN", "CREATE TABLE APP.T$6 (A INTEGER)", "CREATE TABLE APP.\"T#7\" (A INTEGER)",
          "GRANT SELECT ON APP.T$6 TO \"OPS#1\"", "GRANT INSERT ON APP.\"T#7\" TO \"QA@X\""})
      c.execOk(sql);
  }
  void SetUp() override { ::setenv("RQLDBDFT", ThrowAwayInstance::shared().database().c_str(), 1); }
  void TearDown() override { ::unsetenv("RQLDBDFT"); }

  struct Outcome {
    int32_t result;
    std::string message;
  };
  static Outcome check(const std::string& user, const std::string& schema, const std::string& table,
                       const std::string& letters) {
    ProcArea a({ProcArea::str(9, "MYDB"), ProcArea::str(9, user), ProcArea::str(9, schema),
                ProcArea::str(19, table), ProcArea::str(9, letters), ProcArea::integer(),
                ProcArea::str(501)});
    EXPECT_EQ(CHECKTABAUTH(nullptr, a.da(), a.da(), nullptr), 1);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(a.ind(i), -128) << i;
    EXPECT_EQ(a.ind(5), 0);
    EXPECT_TRUE(a.spareIntact(6));
    return {a.integerAt(5), a.text(6)};
  }
};

const char kNotAuthorized[] = "KMX0033E: You are not authorized to run this command.\n";

TEST_F(CheckTabAuthTest, AnswersFromRealGrants) {
  struct Case {
    const char* name;
    const char* user;
    const char* table;
    const char* letters;
    int32_t result;
  };
  const Case cases[] = {
      {"granted to the user", "ALICE", "T1", "S", 0},
      {"one of several letters held", "ALICE", "T1", "UDS", 0},
      {"granted to another user", "BOB", "T1", "S", -10006},
      {"neither letter held", "BOB", "T1", "SU", -10006},
      {"another privilege than the one granted", "ALICE", "T1", "U", -10006},
      {"granted to the user's group", "CAROL", "T2", "U", 0},
      {"granted to a group the user is not in", "BOB", "T2", "U", -10006},
      {"granted to a group of the user's group", "CAROL", "T5", "D", 0},
      {"granted to PUBLIC", "BOB", "T3", "I", 0},
      {"PUBLIC holds another privilege", "BOB", "T3", "S", -10006},
      {"a group the user is not in, whatever its name", "BOB", "T4", "S", -10006},
      {"lower-case letters are not letters", "ALICE", "T1", "s", -1},
      {"a user that does not exist", "NOBODY", "T1", "S", -10006},
      {"a name with '$', through a group with '#'", "DAN", "T$6", "S", 0},
      {"a name with '$', not held", "BOB", "T$6", "S", -10006},
      {"a name with '#', through a group with '@'", "DAN", "T#7", "I", 0},
      {"a name with '#', not held", "DAN", "T#7", "S", -10006},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The schema as the client passes it: padded with blanks to 8.
    const Outcome o = check(c.user, "APP     ", c.table, c.letters);
    if (c.result == -1) {
      EXPECT_LT(o.result, 0);  // no letter: the query has no test and fails
      EXPECT_NE(o.result, -10006);
      EXPECT_FALSE(o.message.empty());
      continue;
    }
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.message, c.result == 0 ? "" : kNotAuthorized);
  }
}

TEST_F(CheckTabAuthTest, OwnerHoldsControl) {
  Connection c;
  const std::string owner = c.scalar("SELECT UPPER(CURRENT_USER)");
  EXPECT_EQ(check(owner, "APP", "T1", "C").result, 0);
  EXPECT_EQ(check("ALICE", "APP", "T1", "CA").result, -10006);
}

TEST_F(CheckTabAuthTest, MissingTableGivesTheDatabaseError) {
  const Outcome o = check("ALICE", "APP", "NOSUCH", "S");
  EXPECT_EQ(o.result, -204);
  std::string lower = o.message;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_NE(lower.find("nosuch"), std::string::npos) << o.message;
}

// Text that would change the statement if it were put into it: names are refused before
// anything runs, a user travels as a value.
TEST_F(CheckTabAuthTest, SqlInNamesIsNeverRun) {
  const Outcome quote = check("ALICE", "APP", "T1' OR '1'='1", "S");
  EXPECT_EQ(quote.result, -10000);
  EXPECT_EQ(quote.message, "KMX0100E: \"APP.T1' OR '1'='1\" is not a valid table name.\n");
  const Outcome semicolon = check("ALICE", "APP", "T9;DROP TABLE APP.T3", "S");
  EXPECT_EQ(semicolon.result, -10000);
  const Outcome schema = check("ALICE", "APP;DROP", "T1", "S");
  EXPECT_EQ(schema.result, -10000);
  Connection c;
  EXPECT_EQ(c.scalar("SELECT COUNT(*) FROM SYSCAT.TABLES WHERE TABSCHEMA='APP' AND TABNAME='T3'"), "1");

  // As text, this user would make the condition true for any table.
  EXPECT_EQ(check("X') OR (1=1", "APP", "T1", "S").result, -10006);
  EXPECT_EQ(check("BOB' OR 'A'='A", "APP", "T1", "S").result, -10006);
}

}  // namespace
}  // namespace kmx::rql::test
