// dialect_test.cpp: the text rewrites of the RQL dialect translator, as tables of RQL text in and
// server statements out. What the server does with them is tested in
// tests/integration/dialect_server_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialect.h"

using kmx::rql::translateStatement;

namespace {

struct Rewrite {
  // Input handed unchanged to translateStatement and also used as the trace label, so a failing
  // row shows its own RQL text.
  const char* rql;
  // The server statements expected, in order. One RQL statement may expand into several. For
  // example, CREATE DISTINCT TYPE S.N gives four: the schema check, the domain, its cast function
  // and the record of the type. Vector equality also compares the count, so an extra or missing
  // statement fails the row.
  std::vector<std::string> pg;
};

// Each row is translated and compared as a whole vector with EXPECT_EQ rather than ASSERT_EQ, so
// one wrong row is reported and the remaining rows still run.
void expectRewrites(const std::vector<Rewrite>& cases) {
  for (const Rewrite& c : cases) {
    // SCOPED_TRACE adds the input text to any failure raised in this iteration, since the table
    // rows carry no names of their own.
    SCOPED_TRACE(c.rql);
    EXPECT_EQ(translateStatement(c.rql), c.pg);
  }
}

// Statements that must reach the server exactly as written.
void expectUnchanged(const std::vector<const char*>& cases) {
  // Each input must come back as a one-element vector holding the identical text. This checks at
  // once that nothing was rewritten and that the text was not split into several statements.
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    // For the empty string listed below, this expects a vector holding one empty string, not an
    // empty vector.
    EXPECT_EQ(translateStatement(c), std::vector<std::string>{c});
  }
}

}  // namespace

// Rows show the translator's conventions. Unquoted names are folded to lower case where they
// become string arguments, as S.N becomes 's.n'. Quoted names keep their case, as "Qq8b" stays
// 'Qq8b'. Users pass through sysktx.rql_role. Quotes inside a DO body are doubled once more for
// the enclosing literal. A refused form becomes a rql_refuse call with SQLSTATE 42601 and the
// original text echoed, with its quotes doubled.
TEST(DialectDefinitions, TypesAliasesRenamesAndLocks) {
  // RQL EXCLUSIVE maps to ACCESS EXCLUSIVE while other server modes pass by name. GRANT of
  // CONNECT, CREATETAB, BINDADD keeps only CONNECT, and revoking only BINDADD leaves an empty DO
  // block. A range like 0 TO 2 is expanded to 0, 1, 2. A table space takes the letter A, L or U by
  // its kind and RQLDEFAULTGROUP when no group is named.
  expectRewrites({
      {"CREATE DISTINCT TYPE S.N AS INTEGER WITH COMPARISONS",
       {"SELECT sysktx.rql_ensure_schema('s')", "CREATE DOMAIN s.n AS integer",
        "CREATE FUNCTION s.n(integer) RETURNS s.n LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS 'SELECT "
        "CAST($1 AS "
        "s.n)'",
        "SELECT sysktx.rql_record_distinct_type(CAST('s.n' AS regtype), 'INTEGER')"}},
      {"DROP DISTINCT TYPE MONEY",
       {"SELECT sysktx.rql_drop_distinct_type(sysktx.rql_current_schema_name(), 'money')"}},
      {"CREATE TABLE T (A MONEY, B S.MONEY)",
       {"SELECT sysktx.rql_ensure_current_schema()", "SELECT sysktx.rql_check_user_types(ARRAY['money'])",
        "CREATE TABLE T (A MONEY, B S.MONEY)"}},
      {"CREATE TABLE S.T2 LIKE T1", {"SELECT sysktx.rql_ensure_schema('s')", "CREATE TABLE S.T2 (LIKE T1)"}},
      {"CREATE ALIAS A1 FOR S.T",
       {"SELECT sysktx.rql_ensure_current_schema()", "CREATE VIEW A1 AS SELECT * FROM S.T"}},
      {"DROP ALIAS A1", {"DROP VIEW A1"}},
      {"RENAME TABLE S.T TO U", {"ALTER TABLE S.T RENAME TO u"}},
      // RQL's two modes, and the server's own names but its EXCLUSIVE (RQL's word)
      {"LOCK TABLE T IN EXCLUSIVE MODE",
       {"SELECT sysktx.rql_lock_table(CAST('t' AS regclass), 'ACCESS EXCLUSIVE')"}},
      {"LOCK TABLE S.T IN SHARE MODE", {"SELECT sysktx.rql_lock_table(CAST('s.t' AS regclass), 'SHARE')"}},
      {"lock table TAVOSYS.EXTENDERINFO in share row exclusive mode",
       {"SELECT sysktx.rql_lock_table(CAST('tavosys.extenderinfo' AS regclass), 'SHARE ROW EXCLUSIVE')"}},
      {"LOCK TABLE T IN ROW EXCLUSIVE MODE",
       {"SELECT sysktx.rql_lock_table(CAST('t' AS regclass), 'ROW EXCLUSIVE')"}},
      {"LOCK TABLE T IN ACCESS SHARE MODE",
       {"SELECT sysktx.rql_lock_table(CAST('t' AS regclass), 'ACCESS SHARE')"}},
      {"LOCK TABLE T IN UPDATE MODE",
       {"SELECT sysktx.rql_refuse('42601', 'LOCK TABLE takes IN SHARE MODE, IN EXCLUSIVE MODE or a mode of "
        "the "
        "database server other than its EXCLUSIVE: LOCK TABLE T IN UPDATE MODE')"}},
      {"LOCK TABLE T IN ROW SHARE ROW MODE",
       {"SELECT sysktx.rql_refuse('42601', 'LOCK TABLE takes IN SHARE MODE, IN EXCLUSIVE MODE or a mode of "
        "the "
        "database server other than its EXCLUSIVE: LOCK TABLE T IN ROW SHARE ROW MODE')"}},
      {"SET SCHEMA 'A B'",
       {"SELECT sysktx.rql_refuse('42601', 'SET SCHEMA needs a schema name, a string holding one "
        "or USER: SET SCHEMA ''A B''')"}},
      {"SET CURRENT SCHEMA = TAVOSYS", {"CALL sysktx.rql_set_schema('tavosys')"}},
      {"GRANT CONNECT, CREATETAB, BINDADD ON DATABASE TO USER JOE, PUBLIC",
       {"DO 'BEGIN EXECUTE pg_catalog.format(''GRANT CONNECT ON DATABASE %1$I TO %2$I, PUBLIC'', "
        "pg_catalog.current_database(), sysktx.rql_role(''JOE'')); END'"}},
      {"REVOKE CONNECT ON DATABASE FROM \"Joe\", B",
       {"DO 'BEGIN EXECUTE pg_catalog.format(''REVOKE CONNECT ON DATABASE %1$I FROM %2$I, %3$I'', "
        "pg_catalog.current_database(), sysktx.rql_role(''Joe''), sysktx.rql_role(''B'')); END'"}},
      {"REVOKE BINDADD ON DATABASE FROM PUBLIC", {"DO $rql$BEGIN END$rql$"}},
      {"CREATE SCHEMA SHOP AUTHORIZATION JOE",
       {"DO 'BEGIN EXECUTE pg_catalog.format(''CREATE SCHEMA %I AUTHORIZATION %I'', ''shop'', "
        "sysktx.rql_role(''JOE'')); END'"}},
      {"create schema if not exists Shop authorization joe",
       {"DO 'BEGIN EXECUTE pg_catalog.format(''CREATE SCHEMA IF NOT EXISTS %I AUTHORIZATION %I'', ''shop'', "
        "sysktx.rql_role(''JOE'')); END'"}},
      {"CREATE SCHEMA AUTHORIZATION JOE",
       {"DO 'BEGIN EXECUTE pg_catalog.format(''CREATE SCHEMA %I AUTHORIZATION %I'', ''joe'', "
        "sysktx.rql_role(''JOE'')); END'"}},
      // names holding what a dollar-quoted block would end at: the block is a string literal
      {"CREATE SCHEMA S$RQL$X AUTHORIZATION JOE",
       {"DO 'BEGIN EXECUTE pg_catalog.format(''CREATE SCHEMA %I AUTHORIZATION %I'', ''s$rql$x'', "
        "sysktx.rql_role(''JOE'')); END'"}},
      {"CREATE SCHEMA AUTHORIZATION J$RQL$",
       {"DO 'BEGIN EXECUTE pg_catalog.format(''CREATE SCHEMA %I AUTHORIZATION %I'', ''j$rql$'', "
        "sysktx.rql_role(''J$RQL$'')); END'"}},
      // quoted names: the schema as written, the user as GRANT finds it, whichever is quoted
      {"CREATE SCHEMA \"Qq8b\" AUTHORIZATION B",
       {"DO 'BEGIN EXECUTE pg_catalog.format(''CREATE SCHEMA %I AUTHORIZATION %I'', ''Qq8b'', "
        "sysktx.rql_role(''B'')); END'"}},
      {"CREATE SCHEMA Qq8b AUTHORIZATION B",
       {"DO 'BEGIN EXECUTE pg_catalog.format(''CREATE SCHEMA %I AUTHORIZATION %I'', ''qq8b'', "
        "sysktx.rql_role(''B'')); END'"}},
      {"CREATE SCHEMA IF NOT EXISTS \"Qq8b\" AUTHORIZATION \"B\"",
       {"DO 'BEGIN EXECUTE pg_catalog.format(''CREATE SCHEMA IF NOT EXISTS %I AUTHORIZATION %I'', ''Qq8b'', "
        "sysktx.rql_role(''B'')); END'"}},
      {"CREATE SCHEMA SHOP AUTHORIZATION \"Joe\"",
       {"DO 'BEGIN EXECUTE pg_catalog.format(''CREATE SCHEMA %I AUTHORIZATION %I'', ''shop'', "
        "sysktx.rql_role(''Joe'')); END'"}},
      {"CREATE SCHEMA AUTHORIZATION \"Joe\"",
       {"DO 'BEGIN EXECUTE pg_catalog.format(''CREATE SCHEMA %I AUTHORIZATION %I'', ''Joe'', "
        "sysktx.rql_role(''Joe'')); END'"}},
      {"CREATE SCHEMA \"AUTHORIZATION\" AUTHORIZATION B",
       {"DO 'BEGIN EXECUTE pg_catalog.format(''CREATE SCHEMA %I AUTHORIZATION %I'', ''AUTHORIZATION'', "
        "sysktx.rql_role(''B'')); END'"}},
      // quotes and percent signs inside quoted names stay values
      {"CREATE SCHEMA \"a\"\"b %I\" AUTHORIZATION \"x'y\"",
       {"DO 'BEGIN EXECUTE pg_catalog.format(''CREATE SCHEMA %I AUTHORIZATION %I'', ''a\"b %I'', "
        "sysktx.rql_role(''x''''y'')); END'"}},
      {"CREATE NODEGROUP G1 ON NODES (0 TO 2, 5)",
       {"SELECT sysktx.rql_create_nodegroup_statement('G1', CAST(ARRAY[0, 1, 2, 5] AS smallint[]))"}},
      {"CREATE NODEGROUP G1 ON ALL NODES",
       {"SELECT sysktx.rql_create_nodegroup_statement('G1', sysktx.rql_instance_nodes())"}},
      // table spaces of the catalog; the storage clauses are not read
      {"CREATE TABLESPACE TS2 IN NODEGROUP G1 MANAGED BY SYSTEM USING ('/x')",
       {"SELECT sysktx.rql_create_tablespace('TS2', 'G1', 'A')"}},
      {"CREATE LARGE TABLESPACE TS3 PAGESIZE 8 K IN DATABASE PARTITION GROUP G1",
       {"SELECT sysktx.rql_create_tablespace('TS3', 'G1', 'L')"}},
      {"CREATE USER TEMPORARY TABLESPACE TS4 MANAGED BY SYSTEM USING ('t')",
       {"SELECT sysktx.rql_create_tablespace('TS4', 'RQLDEFAULTGROUP', 'U')"}},
      {"DROP TABLESPACE TS2, TS3",
       {"SELECT sysktx.rql_drop_tablespace('TS2')", "SELECT sysktx.rql_drop_tablespace('TS3')"}},
      {"VALUES 'a' CONCAT X'41', DATE('2024-01-31') + 1 MONTH, '2024-01-31-10.11.12'",
       {"VALUES ( 'a' || CAST('\\x41' AS sysktx.rql_hex_string) ) , ( sysktx.rql_date('2024-01-31') + "
        "sysktx.rql_duration(1, 'MONTHS') ) , ( CAST('2024-01-31-10.11.12' AS sysktx.rql_timestamp_string) "
        ")"}},
  });
}

// Clause rewrites: FOR FETCH ONLY becomes FOR READ ONLY. WITH UR, WITH CS, OPTIMIZE FOR n ROWS and
// a trailing semicolon are dropped. Special registers such as CURRENT SERVER, USER and CURRENT
// TIMESTAMP are replaced. Each select-list item gets a positional alias "1", "2", and so on. A
// qualified t.USER is a column and stays. The quoted cursor "c" makes the whole DECLARE pass
// unchanged, FOR FETCH ONLY included.
TEST(DialectQueries, ClausesAndRegisters) {
  // VALUES with comma-separated items becomes one parenthesized row per item. A single-column SET
  // (C) = (subquery) loses its parentheses, while a two-column SET with parameter markers is kept
  // as written.
  expectRewrites({
      {"SELECT a FROM t WHERE b = 'x' FOR FETCH ONLY", {"SELECT a FROM t WHERE b = 'x' FOR READ ONLY"}},
      {"SELECT K FROM T WITH UR", {"SELECT K FROM T"}},
      {"SELECT K FROM T FOR FETCH ONLY WITH CS", {"SELECT K FROM T FOR READ ONLY"}},
      {"SELECT K FROM T OPTIMIZE FOR 10 ROWS", {"SELECT K FROM T"}},
      {"SELECT K FROM T FOR FETCH ONLY;", {"SELECT K FROM T FOR READ ONLY"}},
      {"DECLARE RQLA_C1 CURSOR FOR SELECT K FROM T WHERE K > ? FOR FETCH ONLY",
       {"DECLARE RQLA_C1 CURSOR FOR SELECT K FROM T WHERE K > ? FOR READ ONLY"}},
      {"DECLARE C2 CURSOR FOR SELECT CURRENT SERVER FROM T",
       {"DECLARE C2 CURSOR FOR SELECT sysktx.rql_current_server() AS \"1\" FROM T"}},
      {"DECLARE \"c\" CURSOR FOR SELECT K FROM T FOR FETCH ONLY",
       {"DECLARE \"c\" CURSOR FOR SELECT K FROM T FOR FETCH ONLY"}},
      {"SELECT CURRENT SERVER, USER FROM  (VALUES(1)) AS temp",
       {"SELECT sysktx.rql_current_server() AS \"1\", upper(session_user) AS \"2\" FROM  (VALUES(1)) AS "
        "temp"}},
      {"select CURRENT TIMESTAMP, current date, CURRENT_TIMESTAMP, t.USER from t",
       {"select CAST(statement_timestamp() AS timestamp(6)) AS \"1\", CAST(statement_timestamp() AS date) AS "
        "\"2\", CAST(statement_timestamp() AS timestamp(6)) AS \"3\", t.USER from t"}},
      {"VALUES(CURRENT TIMESTAMP)", {"VALUES(CAST(statement_timestamp() AS timestamp(6)))"}},
      {"VALUES 1, 2", {"VALUES ( 1 ) , ( 2 )"}},
      {"UPDATE T SET (C) = (SELECT 1 FROM X)", {"UPDATE T SET C = (SELECT 1 FROM X)"}},
      {"UPDATE T SET (SHOTHANDLE,STARTFRAME) = (?,?) WHERE X = 1",
       {"UPDATE T SET (SHOTHANDLE,STARTFRAME) = (?,?) WHERE X = 1"}},
  });
}

// INTEGER, SMALLINT and BIGINT go through sysktx.rql_whole before the CAST, while DOUBLE and REAL
// cast directly and DECIMAL(X, 7, 2) becomes numeric(7,2). Nested CONCAT becomes ||, VALUE becomes
// COALESCE, BLOB and LONG VARCHAR FOR BIT DATA become bytea, and LONG VARCHAR becomes
// varchar(32700). TABLE(f(...)) in FROM loses its wrapper.
TEST(DialectQueries, CastFunctionsAndTypes) {
  // The last row shows that a qualifier before INTEGER( makes it a call, so F.INTEGER(A) is left
  // alone. A select item that already has AS "1" keeps that alias and no second one is added.
  expectRewrites({
      {"SELECT INTEGER(SUBSTR(CAST(new.C AS VARCHAR(250)), 189, 10)) FROM T",
       {"SELECT CAST(sysktx.rql_whole(sysktx.rql_substr(CAST(new.C AS varchar(250)), 189, 10)) AS integer) "
        "AS \"1\" FROM T"}},
      {"VALUES DECIMAL(X, 7, 2) + DOUBLE(Y) + SMALLINT(Z) + BIGINT(W) + REAL(V)",
       {"VALUES ( CAST(X AS numeric(7,2)) + CAST(Y AS double precision) + CAST(sysktx.rql_whole(Z) AS "
        "smallint) + CAST(sysktx.rql_whole(W) AS "
        "bigint) + CAST(V AS real) )"}},
      {"VALUES CONCAT(CONCAT(A,'x'), B)", {"VALUES ( ((A ||'x' ) || B ) )"}},
      {"VALUES VALUE(A, 0)", {"VALUES ( COALESCE(A, 0) )"}},
      {"INSERT INTO TAVOSYS.VEXOTEMP VALUES (?,TAVOSYS.RQLIMAGE(CURRENT SERVER,CAST(? AS BLOB(2G)),CAST(? AS "
       "VARCHAR(8)),CAST(? AS LONG VARCHAR),CAST(? AS LONG VARCHAR FOR BIT DATA)))",
       {"INSERT INTO TAVOSYS.VEXOTEMP VALUES (?,TAVOSYS.RQLIMAGE(sysktx.rql_current_server(),CAST(? AS "
        "bytea),CAST(? AS varchar(8)),CAST(? AS varchar(32700)),CAST(? AS bytea)))"}},
      {"SELECT T.IMAGE_ID, T.SCORE FROM TABLE(TAVOSYS.ZVSCORETBFROMNAME('q', 'T1', 'C')) AS T, X WHERE 1 = 1",
       {"SELECT T.IMAGE_ID, T.SCORE FROM TAVOSYS.ZVSCORETBFROMNAME('q', 'T1', 'C') AS T, X WHERE 1 = 1"}},
      // a name before the parenthesis is a column definition or a call, not a cast
      {"SELECT F.INTEGER(A) AS \"1\", X FROM T", {"SELECT F.INTEGER(A) AS \"1\", X FROM T"}},
  });
}

// FOR BIT DATA becomes bytea and an unsized DECIMAL becomes numeric(5,0). WITH DEFAULT with no
// value takes the type's default: '' for varchar and the statement timestamp for date, time and
// timestamp. IN TS1 becomes a rql_expect_tablespace check with schema NULL when unqualified, and
// INDEX IN and LONG IN disappear. PARTITIONING KEY becomes a rql_expect_partitioning_key check
// keeping column order.
TEST(DialectTables, DefinitionsAndAlterations) {
  // UNLOGGED appears only for the two TAVOSYS import tables listed. RQLIMAGEB1, the same name in
  // schema S, and TAVOSYS.BASEIMPORT stay logged. NODENUMBER(col) takes the table's correlation
  // name only when FROM has one table. The unqualified PARTITION(PK) stays while
  // SYSKTX.PARTITION(X.C) is rewritten. An index name loses its schema. A specific function name
  // stays upper case while a trigger name is folded.
  expectRewrites({
      {"CREATE TABLE T (A CHAR(10) FOR BIT DATA, B TIMESTAMP NOT NULL WITH DEFAULT, C DECIMAL, D TIME WITH "
       "DEFAULT "
       "CURRENT TIME) IN TS1 INDEX IN TS2 LONG IN TS3",
       {"SELECT sysktx.rql_ensure_current_schema()", "SELECT sysktx.rql_expect_tablespace(NULL, 't', 'TS1')",
        "CREATE TABLE T (A bytea, B timestamp(6) NOT NULL DEFAULT CAST(statement_timestamp() AS "
        "timestamp(6)), C "
        "numeric(5,0), D time(0) DEFAULT CAST(statement_timestamp() AS time(0)))"}},
      {"CREATE TABLE T (A VARCHAR(20) FOR BIT DATA, B CHARACTER VARYING(4) FOR BIT DATA, C VARCHAR(5))",
       {"SELECT sysktx.rql_ensure_current_schema()", "CREATE TABLE T (A bytea, B bytea, C varchar(5))"}},
      {"CREATE TABLE S.T (A INTEGER, B BLOB(2 G) NOT LOGGED COMPACT, C DOUBLE) PARTITIONING KEY (A) USING "
       "HASHING IN "
       "USERSPACE1",
       {"SELECT sysktx.rql_ensure_schema('s')",
        "SELECT sysktx.rql_expect_partitioning_key('s', 't', ARRAY['a'])",
        "CREATE TABLE S.T (A integer, B bytea, C double precision)"}},
      // The extender's staging tables are unlogged from the start; its other tables, and tables
      // of other schemas or names, are not.
      {"CREATE TABLE TAVOSYS.RQLIMAGEBASEIMPORT (PK INTEGER, CONTENT BLOB(2G) NOT LOGGED)",
       {"SELECT sysktx.rql_ensure_schema('tavosys')",
        "CREATE UNLOGGED TABLE TAVOSYS.RQLIMAGEBASEIMPORT (PK integer, CONTENT bytea)"}},
      {"CREATE TABLE tavosys.RqlAudioAttrImport (PK INTEGER)",
       {"SELECT sysktx.rql_ensure_schema('tavosys')",
        "CREATE UNLOGGED TABLE tavosys.RqlAudioAttrImport (PK integer)"}},
      {"CREATE TABLE TAVOSYS.RQLIMAGEB1 (PK INTEGER, CONTENT BLOB(2G) NOT LOGGED)",
       {"SELECT sysktx.rql_ensure_schema('tavosys')",
        "CREATE TABLE TAVOSYS.RQLIMAGEB1 (PK integer, CONTENT bytea)"}},
      {"CREATE TABLE S.RQLIMAGEBASEIMPORT (PK INTEGER)",
       {"SELECT sysktx.rql_ensure_schema('s')", "CREATE TABLE S.RQLIMAGEBASEIMPORT (PK integer)"}},
      {"CREATE TABLE TAVOSYS.BASEIMPORT (PK INTEGER)",
       {"SELECT sysktx.rql_ensure_schema('tavosys')", "CREATE TABLE TAVOSYS.BASEIMPORT (PK integer)"}},
      {"SELECT SYSKTX.NODENUMBER(IDENTITY) FROM TAVOSYS.RQLIMAGEB1 WHERE IDENTITY=?",
       {"SELECT sysktx.nodenumber(RQLIMAGEB1) AS \"1\" FROM TAVOSYS.RQLIMAGEB1 WHERE IDENTITY=?"}},
      {"SELECT NODENUMBER(C) FROM S.T AS A WHERE ID = 1",
       {"SELECT sysktx.nodenumber(A) AS \"1\" FROM S.T AS A WHERE ID = 1"}},
      {"SELECT ID FROM S.T X WHERE NODENUMBER(X.C) <> 2",
       {"SELECT ID FROM S.T X WHERE sysktx.nodenumber(X) <> 2"}},
      {"SELECT NODENUMBER(C) AS \"1\" FROM S.T, U", {"SELECT NODENUMBER(C) AS \"1\" FROM S.T, U"}},
      {"SELECT PARTITION(PK), SYSKTX.PARTITION(X.C) FROM S.T X",
       {"SELECT PARTITION(PK) AS \"1\", sysktx.partition(X) AS \"2\" FROM S.T X"}},
      {"CREATE TABLE T (A INTEGER, B INTEGER) PARTITIONING KEY (B, A)",
       {"SELECT sysktx.rql_ensure_current_schema()",
        "SELECT sysktx.rql_expect_partitioning_key(NULL, 't', ARRAY['b', 'a'])",
        "CREATE TABLE T (A integer, B integer)"}},
      {"CREATE TABLE T (A INTEGER WITH DEFAULT NULL, B VARCHAR(5) NOT NULL WITH DEFAULT, C DATE DEFAULT)",
       {"SELECT sysktx.rql_ensure_current_schema()",
        "CREATE TABLE T (A integer DEFAULT NULL, B varchar(5) NOT NULL DEFAULT '', C date DEFAULT "
        "CAST(statement_timestamp() AS date))"}},
      {"ALTER TABLE T ADD COLUMN A CHAR(8) NOT NULL WITH DEFAULT 'X' ADD B LONG VARCHAR",
       {"ALTER TABLE T ADD COLUMN A char(8) NOT NULL DEFAULT 'X' , ADD COLUMN B varchar(32700)"}},
      {"CREATE UNIQUE INDEX S.I ON S.T (A, B) ALLOW REVERSE SCANS", {"CREATE UNIQUE INDEX I ON S.T (A, B)"}},
      {"CREATE DISTINCT TYPE TAVOSYS.RQLIMAGE AS VARCHAR(250) WITH COMPARISONS",
       {"SELECT sysktx.rql_ensure_schema('tavosys')",
        "SELECT sysktx.rql_create_distinct_type('tavosys', 'rqlimage', 250, true)"}},
      {"DROP SPECIFIC FUNCTION TAVOSYS.Content1RQLIMAGE",
       {"SELECT sysktx.rql_drop_specific_function('tavosys', 'CONTENT1RQLIMAGE')"}},
      {"DROP TRIGGER TAVOSYS.VEXO5F00AA02A", {"SELECT sysktx.rql_drop_trigger('tavosys', 'vexo5f00aa02a')"}},
      {"DROP TRIGGER TR", {"SELECT sysktx.rql_drop_trigger(current_schema(), 'tr')"}},
      {"GRANT SELECT, UPDATE (A) ON TABLE S.T TO USER JOE, GROUP STAFF WITH GRANT OPTION",
       {"DO 'BEGIN EXECUTE pg_catalog.format(''GRANT SELECT , UPDATE (A) ON TABLE S.T TO %I , %I WITH "
        "GRANT OPTION'', sysktx.rql_role(''JOE''), sysktx.rql_role(''STAFF'')); END'"}},
      // a quoted table name is kept as written, its '%' no directive; the users as GRANT finds them
      {"GRANT SELECT ON \"Qq8b\".T TO B",
       {"DO 'BEGIN EXECUTE pg_catalog.format(''GRANT SELECT ON TABLE \"Qq8b\".T TO %I'', "
        "sysktx.rql_role(''B'')); END'"}},
      {"REVOKE UPDATE (\"c %I\") ON S.\"50% off\" FROM USER \"Joe\", B",
       {"DO 'BEGIN EXECUTE pg_catalog.format(''REVOKE UPDATE (\"c %%I\") ON TABLE S.\"50%% off\" FROM %I , "
        "%I'', sysktx.rql_role(''Joe''), sysktx.rql_role(''B'')); END'"}},
      {"GRANT SELECT ON S$RQL$X.T TO B",
       {"DO 'BEGIN EXECUTE pg_catalog.format(''GRANT SELECT ON TABLE S$RQL$X.T TO %I'', "
        "sysktx.rql_role(''B'')); END'"}},
      {"GRANT CONTROL ON S.T TO PUBLIC", {"GRANT ALL ON TABLE S.T TO PUBLIC"}},
      {"REVOKE ALL ON S.T FROM PUBLIC BY ALL", {"REVOKE ALL ON TABLE S.T FROM PUBLIC"}},
  });
}

// LANGUAGE C becomes rqlc and every RQL option, stated or defaulted, is written into the AS string
// as key=value pairs split by ';'. NOT VARIANT maps to IMMUTABLE and VARIANT to VOLATILE. NOT NULL
// CALL maps to STRICT and NULL CALL to CALLED ON NULL INPUT. CARDINALITY 100 becomes ROWS 100.
// SCRATCHPAD with no size is recorded as 100. A SPECIFIC name adds a rql_check_specific_name call
// after the CREATE.
TEST(DialectRoutines, ExternalFunctionKeepsEveryOption) {
  // Parameter types are joined by '|' in params= and the returned table's columns in table=, both
  // kept in RQL spelling. The function name, however, is folded in the CREATE and upper-cased
  // inside the string.
  expectRewrites({
      {"CREATE FUNCTION TAVOSYS.getenv() RETURNS varchar(2000) EXTERNAL NAME 'kmxbudf!_BESTGETENV' LANGUAGE "
       "C "
       "PARAMETER STYLE RQLSQL NOT VARIANT NOT FENCED NOT NULL CALL NO SQL NO EXTERNAL ACTION ",
       {"SELECT sysktx.rql_ensure_schema('tavosys')",
        "CREATE FUNCTION tavosys.getenv() RETURNS varchar(2000) LANGUAGE rqlc IMMUTABLE STRICT PARALLEL "
        "UNSAFE AS "
        "'external=kmxbudf!_BESTGETENV;function=TAVOSYS.GETENV;params=;returns=VARCHAR(2000);style=RQLSQL;"
        "dbinfo=no;"
        "externalaction=no;fenced=no;finalcall=no;nullcall=no;parallel=allow;scratchpad=0;sql=no;variant="
        "no'"}},
      {"CREATE FUNCTION tavosys.ZVSCORETBFROMNAME(VARCHAR(18),INTEGER) RETURNS TABLE (IMAGE_ID "
       "TAVOSYS.RQLIMAGE, "
       "SCORE DOUBLE) SPECIFIC ZVSCORETAB1 EXTERNAL NAME 'kmxqapi!_ZVSCORE' NULL CALL LANGUAGE C PARAMETER "
       "STYLE "
       "RQLSQL NO SQL VARIANT NO EXTERNAL ACTION NOT FENCED SCRATCHPAD FINAL CALL DISALLOW PARALLEL DBINFO "
       "CARDINALITY 100",
       {"SELECT sysktx.rql_ensure_schema('tavosys')",
        "CREATE FUNCTION tavosys.zvscoretbfromname(varchar(18) , integer) RETURNS TABLE ( image_id "
        "TAVOSYS.RQLIMAGE "
        ", score double precision ) LANGUAGE rqlc VOLATILE CALLED ON NULL INPUT PARALLEL UNSAFE ROWS 100 AS "
        "'external=kmxqapi!_ZVSCORE;specific=ZVSCORETAB1;function=TAVOSYS.ZVSCORETBFROMNAME;params=VARCHAR("
        "18)|"
        "INTEGER;table=IMAGE_ID TAVOSYS.RQLIMAGE|SCORE "
        "DOUBLE;style=RQLSQL;dbinfo=yes;externalaction=no;fenced=no;"
        "finalcall=yes;nullcall=yes;parallel=disallow;scratchpad=100;sql=no;variant=yes;cardinality=100'",
        "SELECT sysktx.rql_check_specific_name('tavosys', 'ZVSCORETAB1')"}},
  });
}

// A trigger becomes a SECURITY DEFINER plpgsql function. EXECUTE on it is revoked from PUBLIC,
// rql_create_trigger binds it, and a COMMENT stores the original RQL text with its quotes doubled.
// The WHEN condition becomes an early return, RETURN NULL for AFTER and RETURN NEW for BEFORE, and
// the body ends with the same value. The last three booleans are true, false, false for the row
// triggers and false, true, false for the statement trigger with an old table.
TEST(DialectRoutines, TriggerBecomesFunctionAndTrigger) {
  // SET new.C = ... becomes an assignment to NEW.c, with the column name folded to lower case. An
  // UPDATE OF column list is passed as a lower-case text array, and NULL is cast to text[] when
  // the trigger has none.
  expectRewrites({
      // a condition with a subquery moves into the function; correlation names become NEW and OLD
      {"create trigger S.TW after insert on U.T referencing new as n_row for each row mode RQLSQL WHEN "
       "(EXISTS "
       "(select 1 from S.M where zvauto = 0)) BEGIN ATOMIC INSERT INTO S.Q VALUES (n_row.C); END",
       {"SELECT sysktx.rql_ensure_schema('s')", "SELECT sysktx.rql_check_trigger_name('s', 'tw')",
        "CREATE FUNCTION s.tw() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER SET search_path FROM "
        "CURRENT AS "
        "$rql$\nBEGIN\nIF (EXISTS (select 1 from S.M where zvauto = 0)) IS NOT TRUE THEN RETURN NULL; END "
        "IF;\n"
        "INSERT INTO S.Q VALUES (NEW.C);\nRETURN NULL;\nEND\n$rql$",
        "REVOKE ALL ON FUNCTION s.tw() FROM PUBLIC",
        "SELECT sysktx.rql_create_trigger('tw', CAST('u.t' AS regclass), CAST('s.tw()' AS regprocedure), "
        "'AFTER', 'INSERT', CAST(NULL AS text[]), true, false, false)",
        "COMMENT ON FUNCTION s.tw() IS 'create trigger S.TW after insert on U.T referencing new as n_row for "
        "each "
        "row mode RQLSQL WHEN (EXISTS (select 1 from S.M where zvauto = 0)) BEGIN ATOMIC INSERT INTO S.Q "
        "VALUES "
        "(n_row.C); END'"}},
      // SET assignments, a plain condition on the trigger, NEW returned
      {"create trigger S.TK no cascade before update of C, D on U.T referencing new as new old as old for "
       "each row "
       "mode RQLSQL when (new.C <> old.C) begin atomic set new.C = CONCAT(old.C, 'x'), new.D = 1; end",
       {"SELECT sysktx.rql_ensure_schema('s')", "SELECT sysktx.rql_check_trigger_name('s', 'tk')",
        "CREATE FUNCTION s.tk() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER SET search_path FROM "
        "CURRENT AS "
        "$rql$\nBEGIN\nIF (NEW.C <> OLD.C) IS NOT TRUE THEN RETURN NEW; END IF;\nNEW.c := (OLD.C || 'x' "
        ");\nNEW.d := 1;\nRETURN NEW;\nEND\n$rql$",
        "REVOKE ALL ON FUNCTION s.tk() FROM PUBLIC",
        "SELECT sysktx.rql_create_trigger('tk', CAST('u.t' AS regclass), CAST('s.tk()' AS regprocedure), "
        "'BEFORE', 'UPDATE', ARRAY['c', 'd'], true, false, false)",
        "COMMENT ON FUNCTION s.tk() IS 'create trigger S.TK no cascade before update of C, D on U.T "
        "referencing new "
        "as new old as old for each row mode RQLSQL when (new.C <> old.C) begin atomic set new.C = "
        "CONCAT(old.C, "
        "''x''), new.D = 1; end'"}},
      // a transition table is renamed (old would clash with the row variable OLD)
      {"create trigger S.TF after delete on U.T referencing old_table as old for each statement mode RQLSQL "
       "begin "
       "atomic delete from S.M where IDENTITY in (select substr(cast(old.C as varchar(250)),1,33) from old); "
       "end",
       {"SELECT sysktx.rql_ensure_schema('s')", "SELECT sysktx.rql_check_trigger_name('s', 'tf')",
        "CREATE FUNCTION s.tf() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER SET search_path FROM "
        "CURRENT AS "
        "$rql$\nBEGIN\ndelete from S.M where IDENTITY in (select "
        "sysktx.rql_substr(cast(rql_old_rows.C as "
        "varchar(250)),1,33) from rql_old_rows);\nRETURN NULL;\nEND\n$rql$",
        "REVOKE ALL ON FUNCTION s.tf() FROM PUBLIC",
        "SELECT sysktx.rql_create_trigger('tf', CAST('u.t' AS regclass), CAST('s.tf()' AS regprocedure), "
        "'AFTER', 'DELETE', CAST(NULL AS text[]), false, true, false)",
        "COMMENT ON FUNCTION s.tf() IS 'create trigger S.TF after delete on U.T referencing old_table as old "
        "for "
        "each statement mode RQLSQL begin atomic delete from S.M where IDENTITY in (select substr(cast(old.C "
        "as "
        "varchar(250)),1,33) from old); end'"}},
  });
  // SIGNAL with its message (quotes and ';' inside the literal), VALUES(f(x)) as the condition of an
  // IF (a simple expression, whose call site lives to the end of the transaction), and a body
  // holding the usual dollar tag, which then takes another.
  auto signal = translateStatement(
      "create trigger S.TR no cascade before insert on U.T referencing new as n for each row mode RQLSQL "
      "when "
      "(n.c = 'x') signal sqlstate '38610' ('bad; it''s')");
  // Six statements: the schema check, the name check, the function, the revoke, the binding and
  // the comment. Index 2 is the function body checked next.
  ASSERT_EQ(signal.size(), 6u);
  // The SQLSTATE becomes ERRCODE with a fixed HINT, and the message keeps its doubled quote and
  // its ';' inside the literal. A semicolon there therefore does not end a statement of the body.
  EXPECT_EQ(
      signal[2],
      "CREATE FUNCTION s.tr() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER SET search_path FROM CURRENT "
      "AS $rql$\nBEGIN\nIF (NEW.c = 'x') IS NOT TRUE THEN RETURN NEW; END IF;\nRAISE EXCEPTION USING "
      "ERRCODE = '38610', HINT = 'RQL SIGNAL', MESSAGE = 'bad; it''s';\nRETURN NEW;\nEND\n"
      "$rql$");
  // The qualified functions the action calls are recorded: by the types of their arguments where
  // those are the row's columns, constants or casts of them, else by name alone.
  auto calls = translateStatement(
      "create trigger S.TC after insert on U.T referencing new as n for each row begin atomic "
      "values(Q.F(n.c, CAST('x' AS VARCHAR(250)), 3)); values(Q.G(n.c || 'x')); values(Q.H()); end");
  // One more statement than a trigger without qualified calls: the call record at index 4.
  ASSERT_EQ(calls.size(), 7u);
  // Names are listed in call order. Q.F is keyed by pg_typeof of the row column from u.t, of the
  // cast, and a NULL regtype for the constant 3. Q.G's argument n.c || 'x' is an expression, so it
  // gets CAST(NULL AS oid), meaning by name alone. Q.H has no arguments and gets an empty regtype
  // array.
  EXPECT_EQ(
      calls[4],
      "SELECT sysktx.rql_record_trigger_calls(CAST('s.tc()' AS regprocedure), ARRAY['q.f', 'q.g', "
      "'q.h'], ARRAY[sysktx.rql_call_target('q.f', CAST(ARRAY[pg_typeof((CAST(NULL AS u.t)).c), "
      "pg_typeof(CAST ( NULL AS varchar(250))), CAST(NULL AS regtype)] AS regtype[])), CAST(NULL AS oid), "
      "sysktx.rql_call_target('q.h', CAST(ARRAY[] AS regtype[]))])");
  auto values = translateStatement(
      "create trigger S.TR after insert on U.T referencing new as n for each row begin atomic "
      "values(f(n.c)); "
      "insert into x values ('$rql$'); end");
  // Six statements: the unqualified call f(n.c) is not recorded, so no call record is added.
  ASSERT_EQ(values.size(), 6u);
  // Because the body's literal holds $rql$, the tag becomes $rql1$. VALUES(f(x)) is kept as the IF
  // condition, which evaluates the call and discards its value. The literal '$rql$' itself is
  // copied unchanged.
  EXPECT_EQ(
      values[2],
      "CREATE FUNCTION s.tr() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER SET search_path FROM CURRENT "
      "AS $rql1$\nBEGIN\nIF (f(NEW.c)) IS NULL THEN NULL; END IF;\ninsert into x values ('$rql$');\nRETURN "
      "NULL;\nEND\n$rql1$");
  // A trigger of the extender's schema runs for every user with the extender's rights: with the
  // extender's fixed path, not the path of the session that made it.
  auto extender = translateStatement(
      "CREATE TRIGGER TAVOSYS.RQLIMAGE0000000AE AFTER INSERT ON U.T REFERENCING NEW AS new FOR EACH ROW MODE "
      "RQLSQL BEGIN ATOMIC VALUES(TAVOSYS.DELETEDATA(new.PIC)); END");
  // Seven statements, since the qualified TAVOSYS.DELETEDATA call adds the call record.
  ASSERT_EQ(extender.size(), 7u);
  // For the TAVOSYS schema, search_path is a fixed list rather than FROM CURRENT. The function
  // name is folded to lower case as for any other schema.
  EXPECT_EQ(
      extender[2],
      "CREATE FUNCTION tavosys.rqlimage0000000ae() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER SET "
      "search_path = tavosys, sysktx, pg_catalog, pg_temp AS $rql$\nBEGIN\nIF (TAVOSYS.DELETEDATA(NEW.PIC)) "
      "IS NULL THEN NULL; END IF;\nRETURN NULL;\nEND\n$rql$");
}

// Each input below must come back as exactly one unchanged statement, including the empty string.
// The final check shows that quoted literals and a line comment are left alone. Only the FOR FETCH
// ONLY after the comment becomes FOR READ ONLY, the comment text itself is removed up to its
// newline, and select items are still aliased.
TEST(DialectSafety, NotUnderstoodOrUnsafeFormsPassUnchanged) {
  // The 64-character quoted schema name is one over the 63-byte limit named in the comment below.
  // An EXTERNAL NAME holding a quote and ';', or a SQLSTATE of three or non-digit characters,
  // makes the whole statement pass as written.
  expectUnchanged({
      // the translator never quotes: names it could not write unquoted are left to the server
      "CREATE TABLE \"MyTab\" (A INTEGER)",
      "CREATE TABLE A#B.T (A INTEGER)",
      "DROP TRIGGER \"S\".\"T\"",
      // one statement at a time
      "SELECT 1 FROM T; DROP TABLE T",
      // an entry name that is not lib!entry, an invalid SQLSTATE, a specific name of another schema
      "CREATE FUNCTION S.F(INTEGER) RETURNS INTEGER EXTERNAL NAME 'lib!e''; DROP TABLE x; --' LANGUAGE C "
      "PARAMETER "
      "STYLE RQLSQL",
      "CREATE FUNCTION S.F(INTEGER) RETURNS INTEGER SPECIFIC T.X EXTERNAL NAME 'lib!e' LANGUAGE C PARAMETER "
      "STYLE "
      "RQLSQL",
      "create trigger S.TR no cascade before insert on U.T referencing new as n for each row mode RQLSQL "
      "signal "
      "sqlstate '3861' ('bad')",
      "create trigger S.TR no cascade before insert on U.T referencing new as n for each row mode RQLSQL "
      "signal "
      "sqlstate '38''61' ('bad')",
      // forms with no table-privilege meaning, and types other than VARCHAR-based distinct types
      "GRANT EXECUTE ON PACKAGE P TO PUBLIC",
      "GRANT ALTER ON T TO PUBLIC",
      // a schema without AUTHORIZATION, with objects made in it, or of a name the server cannot
      // take (empty, longer than 63 bytes): as written
      "CREATE SCHEMA SHOP",
      "CREATE SCHEMA SHOP AUTHORIZATION JOE CREATE TABLE T (A INTEGER)",
      "CREATE SCHEMA AUTHORIZATION",
      "CREATE SCHEMA \"\" AUTHORIZATION JOE",
      "CREATE SCHEMA \"Q234567890123456789012345678901234567890123456789012345678901234\" AUTHORIZATION JOE",
      "CREATE DISTINCT TYPE S.N AS MONEY WITH COMPARISONS",
      // statements the rules do not cover, and text that cannot be tokenized
      "ALTER TABLE T DROP COLUMN A",
      "LOCK TABLE T IN ROW EXCLUSIVE MODE NOWAIT",
      "VALUES CONCAT(A, B, C)",
      "SELECT 'unterminated FROM T FOR FETCH ONLY",
      "",
  });
  // Literals and comments are never rewritten: only the clause outside them.
  EXPECT_EQ(
      translateStatement("SELECT 'FOR FETCH ONLY', 'CURRENT TIMESTAMP' FROM T -- WITH UR\nFOR FETCH ONLY"),
      std::vector<std::string>{
          "SELECT 'FOR FETCH ONLY' AS \"1\", 'CURRENT TIMESTAMP' AS \"2\" FROM T \nFOR READ ONLY"});
}

// Every prefix of a statement (as cut-off or hand-edited text arrives) and every statement with
// one token dropped translates without failing: a result, never a crash or an exception.
TEST(DialectSafety, TruncatedAndDamagedStatementsNeverFail) {
  // Real-sized statements covering each translator family: table DDL, ALTER, external functions,
  // both trigger kinds, GRANT, UPDATE, VALUES, distinct types and indexes. Cutting and damaging
  // them exercises every parser path partway through.
  const std::vector<std::string> statements = {
      "CREATE TABLE S.T (A INTEGER NOT NULL WITH DEFAULT, B LONG VARCHAR FOR BIT DATA, C BLOB(2 G) NOT "
      "LOGGED, "
      "PRIMARY KEY (A)) PARTITIONING KEY (A) IN TS INDEX IN TS LONG IN TS",
      "ALTER TABLE T ADD COLUMN A CHAR(8) NOT NULL WITH DEFAULT 'X' ADD B LONG VARCHAR",
      "CREATE FUNCTION tavosys.F(tavosys.RQLImage, BLOB(2 g) AS LOCATOR) RETURNS TABLE (A DOUBLE, B CHAR(8)) "
      "SPECIFIC X EXTERNAL NAME 'lib!entry' NOT NULL CALL LANGUAGE C PARAMETER STYLE RQLSQL NO SQL VARIANT "
      "NO "
      "EXTERNAL ACTION NOT FENCED SCRATCHPAD FINAL CALL DISALLOW PARALLEL NO DBINFO",
      "CREATE TRIGGER S.TA NO CASCADE BEFORE UPDATE OF C ON Q.N REFERENCING NEW AS new OLD AS old FOR EACH "
      "ROW MODE "
      "RQLSQL WHEN (SUBSTR(CAST(new.C AS VARCHAR(250)),33,1) <> ' ') BEGIN ATOMIC SET new.C = "
      "CONCAT(CONCAT(SUBSTR(CAST(new.C AS VARCHAR(250)),1,32),' '), SUBSTR(CAST(new.C AS VARCHAR(250)), 34, "
      "217)); "
      "VALUES(TAVOSYS.DELETEDATA(new.C)); SIGNAL SQLSTATE '38610' ('x'); END",
      "create trigger S.TF after delete on U.T referencing old_table as old for each statement mode RQLSQL "
      "begin "
      "atomic delete from S.M where IDENTITY in (select substr(cast(old.C as varchar(250)),1,33) from old); "
      "end",
      "GRANT SELECT, UPDATE (A) ON TABLE S.T TO USER JOE, GROUP STAFF WITH GRANT OPTION",
      "UPDATE T SET (C) = (SELECT INTEGER(X) FROM Y WHERE Z = CURRENT TIMESTAMP) WITH UR",
      "VALUES CAST(? AS DECIMAL(5,2)), DECIMAL(X, 7, 2)",
      "CREATE DISTINCT TYPE TAVOSYS.RQLIMAGE AS VARCHAR(250) WITH COMPARISONS",
      "CREATE UNIQUE INDEX S.I ON S.T (A, B) CLUSTER PCTFREE 10",
  };
  // Every prefix is tried, from the empty string (n = 0) to the whole statement (n = size). A
  // statement of 100 characters gives 101 calls.
  for (const std::string& s : statements) {
    for (size_t n = 0; n <= s.size(); ++n) {
      const std::string cut = s.substr(0, n);
      // Starts empty, so if the call throws, r stays empty and the next check fails as well for
      // the same cut.
      std::vector<std::string> r;
      EXPECT_NO_THROW(r = translateStatement(cut)) << cut;
      // Even a prefix no rule understands must yield at least one statement, since unchanged text
      // is itself a result.
      EXPECT_FALSE(r.empty()) << cut;
    }
    // one word or sign dropped at a time
    for (size_t pos = s.find(' '); pos != std::string::npos; pos = s.find(' ', pos + 1)) {
      // Removes the span from this space up to the next one, keeping that next space. For example,
      // "A B C" with pos 1 and next 3 gives "A" + " C" = "A C". For the last word next is npos and
      // the text ends at pos, so "A B C" at pos 3 gives "A B".
      const size_t next = s.find(' ', pos + 1);
      const std::string damaged = s.substr(0, pos) + (next == std::string::npos ? "" : s.substr(next));
      // Only the absence of an exception is checked here. A damaged statement may translate to
      // anything, including itself.
      EXPECT_NO_THROW(translateStatement(damaged)) << damaged;
    }
  }
}

// Parentheses nest at most 256 deep: deeper, the statement is refused with 54001 (SQLCODE
// -101), whatever its size; parentheses inside literals, quoted names and comments do not
// count. (Nested calls were rewritten a level at a time, each reading its inside again: 8,000
// nested calls took seconds, and 60,000 would have overflowed the stack.)
TEST(DialectBounds, NestingDeeperThanTheLimitIsRefused) {
  // Builds "VALUES " + depth copies of call + "(" + "1" + depth closing parentheses. For example,
  // nested(2, "DATE") is "VALUES DATE(DATE(1))" and nested(2, "") is "VALUES ((1))".
  auto nested = [](int depth, const std::string& call) {
    std::string s = "VALUES ";
    for (int i = 0; i < depth; ++i) s += call + "(";
    s += "1";
    return s + std::string(static_cast<size_t>(depth), ')');
  };
  // The refusal is a single statement carrying SQLSTATE 54001 and the limit in its message.
  const std::vector<std::string> refused = {
      "SELECT sysktx.rql_refuse('54001', 'the statement nests parentheses more than 256 deep')"};
  // Bare grouping parentheses, a function the translator rewrites (DATE) and one it turns into
  // operators (CONCAT). Each must be refused the same way past the limit.
  for (const std::string& call : {std::string(), std::string("DATE"), std::string("CONCAT")}) {
    SCOPED_TRACE(call);
    // 257 is one level over the limit.
    EXPECT_EQ(translateStatement(nested(257, call)), refused);
    // 60,000 levels must also come back as the refusal, not a crash, so depth has to be measured
    // before any rewrite recurses into the text.
    EXPECT_EQ(translateStatement(nested(60000, call)), refused);
    // Exactly 256 is allowed and must translate normally.
    EXPECT_NE(translateStatement(nested(256, call)), refused);
  }
  // The first 41 characters: "VALUES ( " (9) plus two "sysktx.rql_date(" (16 each). This shows the
  // 256-deep DATE nest is actually rewritten, not merely not refused.
  EXPECT_EQ(translateStatement(nested(256, "DATE"))[0].substr(0, 41),
            "VALUES ( sysktx.rql_date(sysktx.rql_date(");
  // 300 open parentheses each inside a string literal, a quoted name, a block comment and a line
  // comment. That makes 1,200 in all, none of which may count toward depth.
  const std::string inText = "VALUES '" + std::string(300, '(') + "', \"" + std::string(300, '(') + "\" /* " +
                             std::string(300, '(') + " */ -- " + std::string(300, '(') + "\n";
  // Not refused, since all 1,200 parentheses are inside literals, names or comments.
  EXPECT_NE(translateStatement(inText), refused);
  // Unbalanced, the depth still counts (an INSERT of rows that never close).
  std::string open = "UPDATE T SET A = ";
  while (open.size() < 300 * 1024) open += "(1, 2, ";
  // "(1, 2, " is 7 characters appended after 17, until the text reaches 307,200. That is about
  // 43,884 parentheses, none closed, far past 256.
  EXPECT_EQ(translateStatement(open), refused);
}

// Forms whose translation once cost time with the square of the statement, now in proportion
// to it: a large statement no rule can take passes as written without being tokenized whole;
// many unnamed select-list items are numbered in one pass; a duration label right after
// another does not wrap the duration just made again.
TEST(DialectBounds, FormsThatCostTheSquareOfTheStatement) {
  // "SELECT (" followed by 16-character items, so the first parenthesis is never closed, although
  // DATE(X) appears in every item.
  std::string open = "SELECT (";
  while (open.size() < 300 * 1024) open += "1, 2 + DATE(X), ";
  open += "3 FROM T";
  // The whole 300 KiB text must come back unchanged, DATE(X) included.
  EXPECT_TRUE(translateStatement(open) == std::vector<std::string>{open});
  // A many-row INSERT over 300 KiB followed by a second statement. The one-statement rule must
  // leave both as written, however long the first is.
  std::string twoStatements = "INSERT INTO T VALUES (1)";
  while (twoStatements.size() < 300 * 1024) twoStatements += ", (1)";
  twoStatements += "; DROP TABLE T";
  EXPECT_TRUE(translateStatement(twoStatements) == std::vector<std::string>{twoStatements});

  // 40,000 unnamed items then a plain column A. Each item needs a positional alias, numbered "1"
  // to "40000".
  std::string items = "SELECT ";
  for (int i = 1; i <= 40000; ++i) items += "1+1, ";
  items += "A FROM T";
  const std::string out = translateStatement(items)[0];
  // 34 characters: "SELECT " (7), two copies of 1+1 AS "n" followed by a comma and space (12
  // each), then "1+1" (3).
  EXPECT_EQ(out.substr(0, 34), "SELECT 1+1 AS \"1\", 1+1 AS \"2\", 1+1");
  // The last alias is "40000", and A, a plain column, gets no alias.
  EXPECT_NE(out.find("1+1 AS \"40000\", A FROM T"), std::string::npos);

  // The first DAYS follows a parenthesized number and becomes a duration. The 20,000 labels after
  // it must not each wrap that duration again.
  std::string labels = "VALUES 0 + (1) DAYS";
  for (int i = 0; i < 20000; ++i) labels += " DAYS";
  const std::string once = translateStatement(labels)[0];
  // rfind with start 0 is a starts-with test: only the first DAYS is converted, and the following
  // ones stay as words. On failure the first 80 characters are printed.
  EXPECT_EQ(once.rfind("VALUES ( 0 + sysktx.rql_duration((1), 'DAYS') DAYS DAYS", 0), 0u)
      << once.substr(0, 80);
}

// A large query or data change is translated a part at a time; the text is the same as that of
// the whole translated at once.
TEST(DialectSafety, LargeStatementsTranslateAsSmallOnes) {
  // A statement built as head, then item repeated with sep between copies, then tail.
  struct Shape {
    std::string head, item, sep, tail;
  };
  // Four shapes: INSERT rows, VALUES with durations and an isolation clause, and a SELECT whose
  // items begin with their own operator, so sep is empty. The last is an UPDATE whose literal
  // holds ',' and ';' and whose tail ends in a line comment.
  const std::vector<Shape> shapes = {
      {"INSERT INTO T (A, B, C) VALUES ", "(1, CURRENT TIMESTAMP, X'41' CONCAT VALUE(C, 'x'))", ",", ""},
      {"VALUES ", "DATE('2024-01-31') + 1 MONTH - 2 DAYS", ",", " WITH UR"},
      {"SELECT 0", " + LENGTH(SUBSTR(C, 1, 2)) - 3 DAYS", "",
       " AS S FROM T WHERE TS > '2024-01-31-10.11.12' FOR FETCH ONLY"},
      {"UPDATE T SET (A) = (1)", ", B = CHAR(D, ISO), C = '1,2;3'", "", " WHERE X = 'a''b' -- note, here\n"},
  };
  for (const Shape& sh : shapes) {
    SCOPED_TRACE(sh.head);
    // build(n) gives head + item + (n - 1) × (sep + item) + tail, so build(1) is head + item +
    // tail.
    auto build = [&](size_t n) {
      std::string s = sh.head + sh.item;
      for (size_t i = 1; i < n; ++i) s += sh.sep + sh.item;
      return s + sh.tail;
    };
    const std::vector<std::string> two = translateStatement(build(2));
    const std::vector<std::string> three = translateStatement(build(3));
    // Each size must stay one statement. Otherwise the length arithmetic below has no meaning.
    ASSERT_EQ(two.size(), 1u);
    ASSERT_EQ(three.size(), 1u);
    // The text one more item adds, from the small statements; then the large one is predictable.
    size_t common = 0;
    while (common < two[0].size() && two[0][common] == three[0][common]) ++common;
    // Output added by one more item. This relies on every added item producing text of the same
    // length. For example, 100 and 130 characters give 30 per item. The shared prefix length
    // common was counted just above.
    const size_t itemOut = three[0].size() - two[0].size();
    // Enough items for about 300 KiB of input. For example, a 50-character item gives 6,144.
    const size_t n = 300 * 1024 / sh.item.size();
    const std::vector<std::string> large = translateStatement(build(n));
    ASSERT_EQ(large.size(), 1u);
    // The large output's length must grow linearly: two's length plus (n - 2) items' worth. With
    // 100, 30 and n = 6,144 that is 184,420.
    ASSERT_EQ(large[0].size(), two[0].size() + (n - 2) * itemOut);
    // The large output must begin like the two-item output, up to where two and three first
    // differ.
    EXPECT_EQ(large[0].substr(0, common), two[0].substr(0, common));
    // Characters of two's output after the shared prefix. They hold the end of the last item and
    // the translated tail.
    const size_t tail = two[0].size() - common;
    // The large output must end with those same characters, so the tail is rendered exactly as in
    // the small statement.
    EXPECT_EQ(large[0].substr(large[0].size() - tail), two[0].substr(two[0].size() - tail));
  }
}
