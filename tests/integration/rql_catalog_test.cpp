// rql_catalog_test.cpp: the SYSCAT views and SYSKTX.SYSDUMMY1 with the system's own
// catalog queries, the rights on the count and key of media identities, and RQL's string
// semantics with the shapes of media handles and staging rows (blank-padded identities, kind
// letters, CHAR(20) hash fields).
#include <gtest/gtest.h>

#include "rql_fixture.h"

namespace kmx::rql::test {
namespace {

class Catalog : public ::testing::Test {
 protected:
  Connection conn;
};

TEST_F(Catalog, TablesHaveUpperCaseNamesTableSpaceAndCreationTime) {
  conn.execOk("CREATE TABLE cat_meta (IDENTITY CHAR(33) NOT NULL, ENABLE_TIME TIMESTAMP)");
  conn.execOk("INSERT INTO cat_meta VALUES ('X', CURRENT TIMESTAMP)");
  conn.execOk("CREATE TABLE cat_later (k INTEGER)");
  EXPECT_EQ(conn.scalar("SELECT TBSPACE FROM SYSCAT.TABLES WHERE TABNAME='CAT_META' AND TABSCHEMA=USER"),
            "USERSPACE1");
  EXPECT_EQ(conn.scalar("SELECT TYPE FROM SYSCAT.TABLES WHERE TABNAME='TABLES' AND TABSCHEMA='SYSCAT'"), "V");
  // The re-enable check compares a recorded time with the table's creation time.
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM cat_meta a, SYSCAT.TABLES b WHERE b.TABNAME='CAT_LATER' AND "
                        "a.ENABLE_TIME < b.CREATE_TIME"),
            "1");
  EXPECT_EQ(conn.scalar("SELECT A.NGNAME FROM SYSCAT.TABLESPACES AS A,  SYSCAT.TABLES AS B WHERE "
                        "B.TABSCHEMA=USER AND  B.TABNAME='CAT_META' AND A.TBSPACE=B.TBSPACE"),
            "RQLDEFAULTGROUP");
  EXPECT_EQ(conn.scalar("SELECT NGNAME FROM SYSCAT.NODEGROUPDEF WHERE NODENUM=0"), "RQLDEFAULTGROUP");
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM SYSKTX.SYSDUMMY1"), "1");
}

TEST_F(Catalog, ColumnsReportPaddedTypeSchemaAndRqlTypeNames) {
  conn.execOk("CREATE TABLE cat_cols (K INTEGER, C CHAR(10), V VARCHAR(40), B BLOB(2M), D DOUBLE)");
  EXPECT_EQ(conn.scalar("SELECT TYPESCHEMA || '|' || TYPENAME FROM SYSCAT.COLUMNS WHERE TABSCHEMA=USER AND "
                        "TABNAME='CAT_COLS' AND COLNAME='C'"),
            "SYSKTX  |CHARACTER");
  EXPECT_EQ(
      conn.scalar("SELECT string_agg(COLNAME || ':' || TYPENAME || ':' || LENGTH, ',' ORDER BY COLNO) FROM "
                  "SYSCAT.COLUMNS WHERE TABSCHEMA=USER AND TABNAME='CAT_COLS'"),
      "K:INTEGER:4,C:CHARACTER:10,V:VARCHAR:40,B:BLOB:1073741823,D:DOUBLE:8");
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM SYSCAT.COLUMNS WHERE TABSCHEMA=USER AND TABNAME='CAT_COLS' AND "
                        "COLNAME NOT IN('K','C')"),
            "3");
}

TEST_F(Catalog, DistinctTypeColumnsShowTheirSchemaAndName) {
  conn.execOk("CREATE DISTINCT TYPE CATX.RQLPIC AS VARCHAR(250) WITH COMPARISONS");
  conn.execOk("CREATE TABLE CATX.PICS (ID INTEGER, PIC CATX.RQLPIC)");
  EXPECT_EQ(conn.scalar("SELECT TYPESCHEMA || '|' || TYPENAME FROM SYSCAT.COLUMNS WHERE TABSCHEMA='CATX' AND "
                        "TABNAME='PICS' AND COLNAME='PIC'"),
            "CATX    |RQLPIC");
  // A second create is -601, which the system tolerates.
  EXPECT_EQ(conn.exec("CREATE DISTINCT TYPE CATX.RQLPIC AS VARCHAR(250) WITH COMPARISONS"), SQL_ERROR);
  EXPECT_EQ(conn.lastError().sqlcode, -601);
}

TEST_F(Catalog, TabauthAnswersTheAuthorityCheckQuery) {
  conn.execOk("CREATE TABLE cat_auth (k INTEGER)");
  conn.execOk("GRANT SELECT ON cat_auth TO PUBLIC");
  const std::string base =
      "SELECT COUNT(*) FROM SYSCAT.TABAUTH WHERE TABSCHEMA=USER    AND TABNAME='CAT_AUTH'   AND "
      "((GRANTEETYPE='U' AND GRANTEE='NOBODY  ') OR    (GRANTEETYPE='G' AND (GRANTEE='PUBLIC  '))) AND ";
  EXPECT_EQ(conn.scalar(base + "(SELECTAUTH='Y')"), "1");
  EXPECT_EQ(conn.scalar(base + "(INSERTAUTH='Y' OR DELETEAUTH='Y')"), "0");
  // The owner holds CONTROL; grantees are blank-padded to 8 characters.
  std::string owner = conn.scalar("SELECT USER FROM SYSKTX.SYSDUMMY1");
  if (owner.size() < 8) owner.resize(8, ' ');
  EXPECT_EQ(
      conn.scalar("SELECT GRANTEE || '|' || GRANTEETYPE FROM SYSCAT.TABAUTH WHERE TABNAME='CAT_AUTH' AND "
                  "CONTROLAUTH='Y'"),
      owner + "|U");
}

TEST_F(Catalog, FunctionsAndTriggersAreListed) {
  conn.execOk("CREATE TABLE cat_trg (k INTEGER, n INTEGER)");
  conn.execOk("CREATE FUNCTION cat_double(integer) RETURNS integer LANGUAGE sql AS 'SELECT 2 * $1'");
  EXPECT_EQ(
      conn.scalar("SELECT FUNCSCHEMA || '|' || PARM_COUNT FROM SYSCAT.FUNCTIONS WHERE FUNCNAME='CAT_DOUBLE'"),
      conn.scalar("SELECT LEFT(USER || '        ', 8) || '|1' FROM SYSKTX.SYSDUMMY1"));
  const std::string trigger =
      "CREATE TRIGGER cat_trg_a NO CASCADE BEFORE INSERT ON cat_trg REFERENCING NEW AS new FOR EACH ROW MODE "
      "RQLSQL SET new.n = new.k + 1";
  conn.execOk(trigger);
  conn.execOk("INSERT INTO cat_trg (k) VALUES (41)");
  EXPECT_EQ(conn.scalar("SELECT n FROM cat_trg"), "42");
  EXPECT_EQ(
      conn.scalar("SELECT TABNAME || '|' || TRIGTIME || TRIGEVENT || GRANULARITY FROM SYSCAT.TRIGGERS WHERE "
                  "TRIGNAME='CAT_TRG_A'"),
      "CAT_TRG|BIR");
  // TEXT is the trigger's own text, so that it can be run again.
  EXPECT_EQ(conn.scalar("SELECT text from syscat.triggers WHERE trigname='CAT_TRG_A'"), trigger);
}

// The count and the key from which the server module makes the uniquifiers of media identities
// (45_identities.sql) are the layer's alone: the key is 48 bytes, and neither an ordinary user nor
// a role of the extender may read it, nor take, read or set the count (a count set back would make
// identities meet again).
TEST_F(Catalog, TheCountAndKeyOfMediaIdentitiesAreNoUsers) {
  EXPECT_EQ(conn.scalar("SELECT octet_length(key) FROM sysktx.rql_identity_key"), "48");
  conn.execOk("CREATE ROLE \"CATPLAIN\"");
  for (const char* role : {"CATPLAIN", "TAVOSYS", "KMXSRV", "KMXSRVRO"}) {
    SCOPED_TRACE(role);
    ASSERT_EQ(conn.exec(std::string("SET ROLE \"") + role + "\""), SQL_SUCCESS) << conn.lastError().message;
    for (const char* sql :
         {"SELECT key FROM sysktx.rql_identity_key", "UPDATE sysktx.rql_identity_key SET key = key",
          "SELECT nextval('sysktx.rql_identity_seq')", "SELECT last_value FROM sysktx.rql_identity_seq",
          "SELECT setval('sysktx.rql_identity_seq', 1)"}) {
      EXPECT_EQ(conn.exec(sql), SQL_ERROR) << sql;
      EXPECT_EQ(conn.lastError().state, "42501") << sql << ": " << conn.lastError().message;
    }
    conn.execOk("RESET ROLE");
  }
}

// ---- string semantics ----

class Strings : public ::testing::Test {
 protected:
  void SetUp() override {
    conn.execOk("DROP TABLE IF EXISTS str_meta");
    conn.execOk("CREATE TABLE str_meta (IDENTITY CHAR(33) NOT NULL, PK INTEGER, HASH CHAR(20))");
    // A settled row (blank kind letter) and an import staging row (14 characters, 19 blanks).
    conn.execOk("INSERT INTO str_meta VALUES ('" + settled + "', 1, '17')");
    conn.execOk("INSERT INTO str_meta VALUES ('" + handle.substr(0, 14) + "', 2, '3')");
  }
  Connection conn;
  // A 40-character stand-in for a handle: 32 identity characters, a blank kind letter.
  const std::string handle = "20261212140000123456ABCDEFGHIJKL :0   :0         ";
  const std::string settled = handle.substr(0, 33);
};

TEST_F(Strings, CharComparesWithBlankPaddingAgainstComputedText) {
  const std::string h = "CAST('" + handle + "' AS VARCHAR(250))";
  EXPECT_EQ(
      conn.scalar("SELECT PK FROM str_meta WHERE IDENTITY= SUBSTR(" + h + ",1,14)||'                   '"),
      "2");
  EXPECT_EQ(conn.scalar("SELECT PK FROM str_meta WHERE IDENTITY = SUBSTR(" + h + ",1,33)"), "1");
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM str_meta WHERE IDENTITY IN (SELECT SUBSTR(" + h +
                        ",1,33) FROM SYSKTX.SYSDUMMY1)"),
            "1");
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM str_meta WHERE IDENTITY <> SUBSTR(" + h + ",1,33)"), "1");
  EXPECT_EQ(
      conn.scalar("SELECT COUNT(*) FROM SYSCAT.TABAUTH WHERE GRANTEE='PUBLIC  ' OR GRANTEE='PUBLIC'") != "0",
      true);
}

TEST_F(Strings, CharKeepsItsBlanksWhenConcatenatedOrCast) {
  // A CHAR(20) field in the middle of a handle keeps the handle's length.
  EXPECT_EQ(conn.scalar("SELECT LENGTH('A' || HASH || 'B') FROM str_meta WHERE PK = 1"), "22");
  EXPECT_EQ(conn.scalar("SELECT HASH || HASH FROM str_meta WHERE PK = 2"),
            "3                   3                   ");
  EXPECT_EQ(conn.scalar("SELECT '|' || CAST(IDENTITY AS VARCHAR(33)) || '|' FROM str_meta WHERE PK = 2"),
            "|" + handle.substr(0, 14) + std::string(19, ' ') + "|");
  // The cleanup of a deleted column matches the padded name inside the cast value.
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM str_meta WHERE CAST(IDENTITY AS VARCHAR(33)) LIKE '%" +
                        handle.substr(10, 4) + std::string(19, ' ') + "%'"),
            "1");
}

TEST_F(Strings, SubstrPastTheEndReturnsWhatExists) {
  // Chosen behaviour: no error and no padding; blank-insensitive comparison makes the
  // shorter result match a padded value.
  EXPECT_EQ(conn.scalar("SELECT LENGTH(SUBSTR(CAST('abc' AS VARCHAR(250)), 2, 10)) FROM SYSKTX.SYSDUMMY1"),
            "2");
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM str_meta WHERE IDENTITY = SUBSTR(CAST('" + settled +
                        "' AS VARCHAR(250)), 1, 60)"),
            "1");
}

}  // namespace
}  // namespace kmx::rql::test
