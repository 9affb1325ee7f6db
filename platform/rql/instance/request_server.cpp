// request_server.cpp: what an instance holds for the request server kmxsrv: its pipe
// group, the logins of its database roles, and the roles themselves.
//
// The request server runs as the instance owner (the account the database server runs
// as) and logs in as two roles that the owner's account is mapped to: kRequestServerRole
// (no superuser) for its updatable connections, kRequestReaderRole (reads only, read-only
// transactions by default) for its shared read-only connection. Neither reads users' tables
// beyond the columns that enabling gives them. kRequestServerRole is the only member of kExtenderRole (no
// login), which owns the extender's schema TAVOSYS and holds USAGE on the language rqlc, so
// the DDL of the enable procedures runs without a superuser. Its pipes are open to the pipe
// group, whose only member is the owner; rql user add never puts anyone into it.
//
// A stored procedure's session of its own logs in as its caller's role: the owner's account
// (the one the database server runs as, which already has the owner's superuser login) is
// mapped to the role of each ordinary user, never to another superuser's, so the session has
// no role above its caller's to go back to. The procedure role kProcedureRole, which such
// sessions took the caller's role from before, holds no role and cannot log in.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <vector>

#include "profile.h"
#include "socket.h"
#include "owner_file.h"
#include "tool.h"

namespace kmx::rql {

std::string requestServerIdentLines(const std::string& ownerAccount) {
  return "rql " + ownerAccount + " \"" + kRequestServerRole + "\"\nrql " + ownerAccount + " \"" +
         kRequestReaderRole + "\"\n";
}

std::string requestServerPipeGroup(const std::string& instance) {
  return kmx::os::instancePipeGroup(instance);
}

namespace {

// A role name in double quotes (the names are our own constants, without quotes).
std::string quoted(const char* role) { return std::string("\"") + role + "\""; }

// The procedure role holds no role: a procedure's session logs in as its caller's own role
// (ensureProcedureLogins), and a role the procedure role held would be one that code running
// in such a session could take. Memberships an older setup granted it are taken away.
std::string procedureRoleRightsSql() {
  const std::string proc = quoted(kProcedureRole);
  return std::string(
             "DO $$\n"
             "DECLARE\n"
             "  r record;\n"
             "BEGIN\n"
             "  FOR r IN SELECT g.rolname FROM pg_catalog.pg_auth_members a\n"
             "             JOIN pg_catalog.pg_roles g ON g.oid = a.roleid\n"
             "             JOIN pg_catalog.pg_roles m ON m.oid = a.member\n"
             "            WHERE m.rolname = '") +
         kProcedureRole +
         "' LOOP\n"
         "    EXECUTE format('REVOKE %I FROM " +
         proc +
         "', r.rolname);\n"
         "  END LOOP;\n"
         "END\n"
         "$$;\n"
         "ALTER ROLE " +
         proc + " NOLOGIN;\n";
}

// The roles' rights in the whole cluster. Neither role reads or writes users' tables by a
// predefined role: KMXSRV acts on the extender's own objects through kExtenderRole, and on a
// user's table only on the columns enabling gave it (requestServerColumnRightsSql). The
// predefined roles are taken away from roles made by an older tool.
std::string requestServerRoleRightsSql() {
  const std::string srv = quoted(kRequestServerRole), ro = quoted(kRequestReaderRole);
  return "GRANT " + quoted(kExtenderRole) + " TO " + srv + ";\nGRANT " + quoted(kNullerRole) + " TO " + srv +
         ";\n"
         "DO $$\n"
         "DECLARE\n"
         "  r record;\n"
         "BEGIN\n"
         "  FOR r IN SELECT g.rolname AS granted, m.rolname AS member FROM pg_catalog.pg_auth_members a\n"
         "             JOIN pg_catalog.pg_roles g ON g.oid = a.roleid\n"
         "             JOIN pg_catalog.pg_roles m ON m.oid = a.member\n"
         "            WHERE g.rolname IN ('pg_read_all_data', 'pg_write_all_data')\n"
         "              AND m.rolname IN ('" +
         kRequestServerRole + "', '" + kRequestReaderRole +
         "') LOOP\n"
         "    EXECUTE format('REVOKE %I FROM %I', r.granted, r.member);\n"
         "  END LOOP;\n"
         "END\n"
         "$$;\n"
         "ALTER ROLE " +
         ro + " SET default_transaction_read_only = on;\n" +
         // A user's table is read by these roles (the catalogs' reads of enabled columns) with
         // row-level security off: a read that a policy of the table's owner would touch fails
         // instead of running the owner's code with the request server's login.
         "ALTER ROLE " + srv + " SET row_security = off;\nALTER ROLE " + ro + " SET row_security = off;\n" +
         procedureRoleRightsSql();
}

// In one database: the reader role reads every table and view of the extender's schema (the
// request server's read-only connection serves the getters from the metadata tables), those
// that exist now and, by an event trigger, those made later (the enable procedures make the
// metadata tables of each enabled table). The request server's role reaches them through
// kExtenderRole, which owns them.
std::string requestServerReaderRightsSql() {
  const std::string ro = quoted(kRequestReaderRole);
  return "CREATE OR REPLACE FUNCTION sysktx.rql_reader_rights() RETURNS event_trigger\n"
         "LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$\n"
         "DECLARE\n"
         "  r record;\n"
         "BEGIN\n"
         "  FOR r IN SELECT d.object_type, d.object_identity FROM pg_event_trigger_ddl_commands() d\n"
         "            WHERE d.schema_name = 'tavosys' AND NOT d.in_extension\n"
         "              AND d.classid = 'pg_class'::regclass AND d.object_type IN ('table', 'view') LOOP\n"
         "    EXECUTE format('GRANT SELECT ON %s TO " +
         ro +
         "', r.object_identity);\n"
         "  END LOOP;\n"
         "END\n"
         "$$;\n"
         "REVOKE ALL ON FUNCTION sysktx.rql_reader_rights() FROM PUBLIC;\n"
         "DROP EVENT TRIGGER IF EXISTS rql_reader_rights;\n"
         "CREATE EVENT TRIGGER rql_reader_rights ON ddl_command_end\n"
         "  WHEN TAG IN ('CREATE TABLE', 'CREATE TABLE AS', 'SELECT INTO', 'CREATE VIEW')\n"
         "  EXECUTE FUNCTION sysktx.rql_reader_rights();\n"
         "DO $$\n"
         "BEGIN\n"
         "  IF EXISTS (SELECT 1 FROM pg_catalog.pg_namespace WHERE nspname = 'tavosys') THEN\n"
         "    GRANT SELECT ON ALL TABLES IN SCHEMA tavosys TO " +
         ro +
         ";\n"
         "  END IF;\n"
         "END\n"
         "$$;\n";
}

// In one database: the guards an enabled column puts on its user's table, made and taken with the
// column's rights (requestServerColumnRightsSql, below; those of columns enabled before a guard
// existed are made when the setup runs again at the next start). A guard is a trigger of the
// layer's own, the column's by its function and its first argument (the column's name in upper
// case), whatever it is called: a trigger of the table's owner that holds the name is left alone
// and the guard takes another.
//
// rql_extender_guard: on the ordinary table tabschema.tabname, drops the triggers of the function f
// whose first argument is key (give false), or makes one when there is none (give true), named base
// (base_<n> when that is taken), by statement: a CREATE TRIGGER with %I for its name and %s for the
// table. A table that is gone has nothing to take.
std::string requestServerGuardSql() {
  return "CREATE OR REPLACE FUNCTION sysktx.rql_extender_guard(tabschema text, tabname text, f regprocedure, "
         "key text, give boolean, base text, statement text) RETURNS void\n"
         "LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$\n"
         "DECLARE\n"
         "  t regclass;\n"
         "  n text := base;\n"
         "  k integer := 0;\n"
         "  g record;\n"
         "BEGIN\n"
         "  SELECT r.oid::regclass INTO t FROM pg_catalog.pg_class r\n"
         "    JOIN pg_catalog.pg_namespace s ON s.oid OPERATOR(pg_catalog.=) r.relnamespace\n"
         "   WHERE s.nspname OPERATOR(pg_catalog.=) pg_catalog.lower(pg_catalog.rtrim(tabschema))\n"
         "     AND r.relname OPERATOR(pg_catalog.=) pg_catalog.lower(pg_catalog.rtrim(tabname))\n"
         "     AND r.relkind IN ('r', 'p');\n"
         "  IF t IS NULL THEN\n"
         "    RETURN;\n"
         "  END IF;\n"
         "  FOR g IN SELECT x.tgname FROM pg_catalog.pg_trigger x\n"
         "            WHERE x.tgrelid OPERATOR(pg_catalog.=) t AND x.tgfoid OPERATOR(pg_catalog.=) f\n"
         "              AND pg_catalog.split_part(pg_catalog.encode(x.tgargs, 'escape'), '\\000', 1)\n"
         "                  OPERATOR(pg_catalog.=) key LOOP\n"
         "    IF give THEN\n"
         "      RETURN;\n"
         "    END IF;\n"
         "    EXECUTE pg_catalog.format('DROP TRIGGER %I ON %s', g.tgname, t);\n"
         "  END LOOP;\n"
         "  IF NOT give THEN\n"
         "    RETURN;\n"
         "  END IF;\n"
         "  WHILE EXISTS (SELECT 1 FROM pg_catalog.pg_trigger x WHERE x.tgrelid OPERATOR(pg_catalog.=) t\n"
         "                  AND x.tgname OPERATOR(pg_catalog.=) n) LOOP\n"
         "    k := k OPERATOR(pg_catalog.+) 1;\n"
         "    n := base OPERATOR(pg_catalog.||) '_' OPERATOR(pg_catalog.||) k;\n"
         "  END LOOP;\n"
         "  EXECUTE pg_catalog.format(statement, n, t);\n"
         "END\n"
         "$$;\n"
         "REVOKE ALL ON FUNCTION sysktx.rql_extender_guard(text, text, regprocedure, text, boolean, text, "
         "text) FROM PUBLIC;\n";
}

// TRUNCATE of a user's table with an enabled column is refused (SQLSTATE 0A000, the message naming
// the table and the column and pointing to DELETE): it would empty the table without the column
// triggers that delete the values' metadata rows and queue their catalog records for deletion,
// leaving both behind for good. One BEFORE TRUNCATE guard per enabled column; it fires for the
// tables a TRUNCATE names, those it reaches by CASCADE and the partitions of a named table alike.
// Its function only raises the error, with the rights of whoever truncates and a fixed search path.
std::string requestServerTruncateGuardSql() {
  return "CREATE OR REPLACE FUNCTION sysktx.rql_refuse_truncate() RETURNS trigger\n"
         "LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$\n"
         "BEGIN\n"
         "  RAISE EXCEPTION USING ERRCODE = 'feature_not_supported',\n"
         "    MESSAGE = pg_catalog.format('TRUNCATE of %s.%s is refused: its column %s is enabled for %s, "
         "and "
         "TRUNCATE would leave the metadata and catalog records of its values behind. Delete the rows with "
         "DELETE instead.', pg_catalog.upper(TG_TABLE_SCHEMA), pg_catalog.upper(TG_TABLE_NAME), TG_ARGV[0], "
         "TG_ARGV[1]);\n"
         "END\n"
         "$$;\n"
         "REVOKE ALL ON FUNCTION sysktx.rql_refuse_truncate() FROM PUBLIC;\n"
         "CREATE OR REPLACE FUNCTION sysktx.rql_extender_truncate_guard(tabschema text, tabname text, "
         "colname text, extender text, give boolean) RETURNS void\n"
         "LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$\n"
         "DECLARE\n"
         "  col text := pg_catalog.upper(pg_catalog.rtrim(colname));\n"
         "BEGIN\n"
         "  PERFORM sysktx.rql_extender_guard(tabschema, tabname, 'sysktx.rql_refuse_truncate()', col,\n"
         "    give, 'rql_truncate_' OPERATOR(pg_catalog.||) pg_catalog.lower(col),\n"
         "    pg_catalog.format('CREATE TRIGGER %%I BEFORE TRUNCATE ON %%s FOR EACH STATEMENT '\n"
         "      'EXECUTE FUNCTION sysktx.rql_refuse_truncate(%L, %L)', col, pg_catalog.upper(extender)));\n"
         "END\n"
         "$$;\n"
         "REVOKE ALL ON FUNCTION sysktx.rql_extender_truncate_guard(text, text, text, text, boolean) FROM "
         "PUBLIC;\n";
}

// The check of the identity a row of an enabled column keeps (sysktx.rql_check_identity, made by the
// setup scripts with the rest of the staged rows' rules: platform/rql/catalog/40_staged_rows.sql)
// is put on a user's table by rql_extender_identity_guard, with the column's rights: a trigger
// RQL_IDENTITY_<column> before insert or update of the column, whose arguments are the column and
// the extender's staged base table.
std::string requestServerIdentityGuardSql() {
  return
      // The guard of tabschema.tabname.colname, a column of the extender whose type is kind:
      // its staged base table is the one of the extender that the catalogue records for the
      // type (the type's own name where none does).
      "CREATE OR REPLACE FUNCTION sysktx.rql_extender_identity_guard(tabschema text, tabname text, "
      "colname text, kind text, give boolean) RETURNS void\n"
      "LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$\n"
      "DECLARE\n"
      "  col text := pg_catalog.upper(pg_catalog.rtrim(colname));\n"
      "  ext text := kind;\n"
      "BEGIN\n"
      "  IF give AND pg_catalog.to_regclass('tavosys.extenderinfo') IS NOT NULL THEN\n"
      "    SELECT COALESCE(pg_catalog.min(pg_catalog.lower(pg_catalog.rtrim(e.extendername))), kind)\n"
      "      INTO ext\n"
      "      FROM tavosys.extenderinfo e\n"
      "     WHERE pg_catalog.lower(pg_catalog.rtrim(e.udtname)) OPERATOR(pg_catalog.=) kind\n"
      "       AND pg_catalog.lower(pg_catalog.rtrim(e.extenderschema)) OPERATOR(pg_catalog.=) 'tavosys';\n"
      "  END IF;\n"
      "  PERFORM sysktx.rql_extender_guard(tabschema, tabname, 'sysktx.rql_check_identity()', col, give,\n"
      "    'RQL_IDENTITY_' OPERATOR(pg_catalog.||) col,\n"
      "    pg_catalog.format('CREATE TRIGGER %%I BEFORE INSERT OR UPDATE OF %I ON %%s FOR EACH ROW '\n"
      "      'EXECUTE FUNCTION sysktx.rql_check_identity(%L, %L)', pg_catalog.lower(col), col,\n"
      "      ext OPERATOR(pg_catalog.||) 'baseimport'));\n"
      "END\n"
      "$$;\n"
      "REVOKE ALL ON FUNCTION sysktx.rql_extender_identity_guard(text, text, text, text, boolean) FROM "
      "PUBLIC;\n";
}

// In one database: the rights of the request server's roles on an enabled column of a user's
// table, given when the column is enabled and taken when it is disabled (the enable core
// calls it as kExtenderRole): both roles read the column (the image catalogs). Neither writes
// it: disable sets it to NULL in a session of the table's owner, so that no statement of the
// request server on a user's table fires the owner's triggers; an UPDATE an older setup gave
// KMXSRV is taken when the rights are given again. give 2 and 3 give and take UPDATE on the
// column to kNullerRole (no longer asked for by the enable core). Giving the rights also puts the
// column's guards on the table (the refusal of TRUNCATE, requestServerTruncateGuardSql, and the check
// of the identity a row keeps, requestServerIdentityGuardSql); taking them takes those, also when the
// column itself is gone. Only a column of an ordinary table whose
// type is one of the extender's types is accepted, so the function hands out nothing else (taking the rights
// of a column that is gone is no failure); names are matched as the server stores unquoted names and quoted
// when the statement is made.
std::string requestServerColumnRightsSql() {
  const std::string srv = quoted(kRequestServerRole), ro = quoted(kRequestReaderRole),
                    ext = quoted(kExtenderRole), nuller = quoted(kNullerRole);
  return "CREATE OR REPLACE FUNCTION sysktx.rql_extender_column_rights(tabschema text, tabname text, "
         "colname text, give integer) RETURNS integer\n"
         "LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$\n"
         "DECLARE\n"
         "  t regclass;\n"
         "  c name;\n"
         "  kind text;\n"
         "BEGIN\n"
         "  IF NOT sysktx.rql_acts_as_extender() THEN\n"
         "    RAISE EXCEPTION USING ERRCODE = 'insufficient_privilege',\n"
         "      MESSAGE = 'no privilege to give the rights of an enabled column';\n"
         "  END IF;\n"
         "  SELECT r.oid::regclass, a.attname, y.typname INTO t, c, kind\n"
         "    FROM pg_class r JOIN pg_namespace n ON n.oid = r.relnamespace\n"
         "    JOIN pg_attribute a ON a.attrelid = r.oid AND a.attnum > 0 AND NOT a.attisdropped\n"
         "    JOIN pg_type y ON y.oid = a.atttypid JOIN pg_namespace yn ON yn.oid = y.typnamespace\n"
         "   WHERE n.nspname = lower(rtrim(tabschema)) AND r.relname = lower(rtrim(tabname))\n"
         "     AND a.attname = lower(rtrim(colname)) AND r.relkind IN ('r', 'p') AND yn.nspname = "
         "'tavosys';\n"
         "  IF t IS NULL AND give NOT IN (1, 2) THEN\n"
         "    IF give = 0 THEN\n"
         "      PERFORM sysktx.rql_extender_truncate_guard(tabschema, tabname, colname, NULL, false);\n"
         "      PERFORM sysktx.rql_extender_identity_guard(tabschema, tabname, colname, NULL, false);\n"
         "    END IF;\n"
         "    RETURN 0;\n"
         "  ELSIF t IS NULL THEN\n"
         "    RAISE EXCEPTION USING ERRCODE = 'undefined_column',\n"
         "      MESSAGE = format('%s.%s has no column %s of an extender type', rtrim(tabschema), "
         "rtrim(tabname), rtrim(colname));\n"
         "  END IF;\n"
         "  IF give = 1 THEN\n"
         "    EXECUTE format('REVOKE UPDATE (%I) ON %s FROM " +
         srv +
         "', c, t);\n"
         "    EXECUTE format('GRANT SELECT (%I) ON %s TO " +
         srv +
         "', c, t);\n"
         "    EXECUTE format('GRANT SELECT (%I) ON %s TO " +
         ro +
         "', c, t);\n"
         "    PERFORM sysktx.rql_extender_truncate_guard(tabschema, tabname, colname, kind, true);\n"
         "    PERFORM sysktx.rql_extender_identity_guard(tabschema, tabname, colname, kind, true);\n"
         "  ELSIF give = 2 THEN\n"
         "    EXECUTE format('GRANT UPDATE (%I) ON %s TO " +
         nuller +
         "', c, t);\n"
         "  ELSIF give = 3 THEN\n"
         "    EXECUTE format('REVOKE UPDATE (%I) ON %s FROM " +
         nuller +
         "', c, t);\n"
         "  ELSE\n"
         "    EXECUTE format('REVOKE SELECT (%I), UPDATE (%I) ON %s FROM " +
         srv +
         "', c, c, t);\n"
         "    EXECUTE format('REVOKE SELECT (%I) ON %s FROM " +
         ro +
         "', c, t);\n"
         "    PERFORM sysktx.rql_extender_truncate_guard(tabschema, tabname, colname, NULL, false);\n"
         "    PERFORM sysktx.rql_extender_identity_guard(tabschema, tabname, colname, NULL, false);\n"
         "  END IF;\n"
         "  RETURN 0;\n"
         "END\n"
         "$$;\n"
         "REVOKE ALL ON FUNCTION sysktx.rql_extender_column_rights(text, text, text, integer) FROM PUBLIC;\n"
         "GRANT EXECUTE ON FUNCTION sysktx.rql_extender_column_rights(text, text, text, integer) TO " +
         ext +
         ";\n"
         // Columns enabled before enabling gave these rights get them now.
         "DO $$\n"
         "DECLARE\n"
         "  e record;\n"
         "  c record;\n"
         "BEGIN\n"
         "  IF to_regclass('tavosys.extenderinfo') IS NULL THEN\n"
         "    RETURN;\n"
         "  END IF;\n"
         "  FOR e IN SELECT lower(rtrim(extendername)) || 'columns' AS cols FROM tavosys.extenderinfo LOOP\n"
         "    CONTINUE WHEN to_regclass(format('tavosys.%I', e.cols)) IS NULL;\n"
         "    FOR c IN EXECUTE format('SELECT tqualifier, tname, usercolumn FROM tavosys.%I', e.cols) LOOP\n"
         "      BEGIN\n"
         "        PERFORM sysktx.rql_extender_column_rights(c.tqualifier, c.tname, c.usercolumn, 1);\n"
         "      EXCEPTION WHEN undefined_column THEN\n"
         "        NULL;\n"
         "      END;\n"
         "    END LOOP;\n"
         "  END LOOP;\n"
         "END\n"
         "$$;\n";
}

// In one database: table enable's look-up of the user's table, for a role that may not read
// it. The table (or view) is locked in ACCESS SHARE mode for the rest of the caller's unit of
// work, as reading it would, so that enable waits for a client holding it locked (and fails
// with the lock timeout) and nobody drops it meanwhile; a lock runs nothing of the table's
// owner. 1 when it exists, 0 when not.
std::string requestServerTableLookupSql() {
  return "CREATE OR REPLACE FUNCTION sysktx.rql_extender_lock_table(tabschema text, tabname text) "
         "RETURNS integer\n"
         "LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$\n"
         "DECLARE\n"
         "  t regclass;\n"
         "BEGIN\n"
         "  IF NOT sysktx.rql_acts_as_extender() THEN\n"
         "    RAISE EXCEPTION USING ERRCODE = 'insufficient_privilege',\n"
         "      MESSAGE = 'no privilege to look up tables for the extender';\n"
         "  END IF;\n"
         "  SELECT r.oid::regclass INTO t FROM pg_class r JOIN pg_namespace n ON n.oid = r.relnamespace\n"
         "   WHERE n.nspname = lower(rtrim(tabschema)) AND r.relname = lower(rtrim(tabname))\n"
         "     AND r.relkind IN ('r', 'p', 'v');\n"
         "  IF t IS NULL THEN\n"
         "    RETURN 0;\n"
         "  END IF;\n"
         "  EXECUTE format('LOCK TABLE %s IN ACCESS SHARE MODE', t);\n"
         "  RETURN 1;\n"
         "END\n"
         "$$;\n"
         "REVOKE ALL ON FUNCTION sysktx.rql_extender_lock_table(text, text) FROM PUBLIC;\n"
         "GRANT EXECUTE ON FUNCTION sysktx.rql_extender_lock_table(text, text) TO " +
         quoted(kExtenderRole) + ";\n";
}

}  // namespace

bool ensureRequestServerRoles(PGconn* admin) {
  std::string sql = "DO $$\nBEGIN\n";
  for (const char* role :
       {kRequestServerRole, kRequestReaderRole, kExtenderRole, kNullerRole, kProcedureRole}) {
    const std::string r = role;
    sql += "  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '" + r + "') THEN\n    CREATE ROLE " +
           quoted(role) +
           (r == kExtenderRole || r == kNullerRole || r == kProcedureRole ? " NOLOGIN" : " LOGIN") +
           (r == kProcedureRole ? " NOINHERIT" : "") +
           " NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS;\n  END IF;\n";
  }
  sql += "END\n$$;\n" + requestServerRoleRightsSql();
  return adminExec(admin, sql, "could not create the request server's roles");
}

std::string requestServerFunctionsSql() {
  // The start of the oldest transaction open in the database, other than the caller's
  // own, for the request server's sweep of staged rows: it reads the activity of every
  // session, which its role may not, and hands out nothing but that time.
  return std::string(
             "CREATE OR REPLACE FUNCTION sysktx.oldest_open_transaction() RETURNS "
             "timestamp with time zone\n"
             "LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$\n"
             "  SELECT min(xact_start) FROM pg_catalog.pg_stat_activity\n"
             "   WHERE datname = current_database() AND backend_type = 'client backend'\n"
             "     AND pid <> pg_backend_pid() AND xact_start IS NOT NULL\n"
             "$$;\n"
             "REVOKE ALL ON FUNCTION sysktx.oldest_open_transaction() FROM PUBLIC;\n"
             "GRANT EXECUTE ON FUNCTION sysktx.oldest_open_transaction() TO \"") +
         kRequestServerRole + "\";\n" + requestServerReaderRightsSql() + requestServerGuardSql() +
         requestServerTruncateGuardSql() + requestServerIdentityGuardSql() + requestServerColumnRightsSql() +
         requestServerTableLookupSql();
}

bool ensureRequestServerFunctions(PGconn* db) {
  return adminExec(db, requestServerFunctionsSql(), "could not create the request server's functions");
}

namespace {

// A role name that a pg_ident.conf line can hold between double quotes as it stands.
bool identRoleText(const std::string& role) {
  if (role.empty()) return false;
  for (unsigned char ch : role)
    if (ch < 0x21 || ch == 0x7f || ch == '"' || ch == '\\' || ch == '#' || ch == ',') return false;
  return true;
}

}  // namespace

bool ensureProcedureLogins(const std::string& dir, PGconn* admin) {
  // The map lies in the owner's directory: it is read and replaced as the owner, never through a
  // link, so that nothing of another account's reaches it.
  Account ownerAccount;
  try {
    ownerAccount = directoryOwner(dir + "/data");
  } catch (const Error& e) {
    fail(e.what());
    return false;
  }
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(ownerAccount.uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) {
    fail("the owner of \"" + dir + "/data\" is no account of this machine");
    return false;
  }
  const std::string owner = found->pw_name;
  std::string ownerRole = owner;
  for (char& ch : ownerRole) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The ordinary users: logins without superuser, none of the server's own roles.
  Result r(
      PQexec(admin, (std::string("SELECT rolname FROM pg_catalog.pg_roles WHERE rolcanlogin AND NOT rolsuper "
                                 "AND rolname !~ '^pg_' AND rolname NOT IN ('") +
                     kRequestServerRole + "', '" + kRequestReaderRole + "', '" + kExtenderRole + "', '" +
                     kNullerRole + "', '" + kProcedureRole + "') ORDER BY rolname")
                        .c_str()));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
    fail(std::string("could not list the users of the instance: ") + PQerrorMessage(admin));
    return false;
  }
  // Every line stays but the owner's mappings to other roles than its own and the request
  // server's, which are made anew from the users there are now.
  const std::string ownLine = "rql " + owner + " \"";
  std::string before, after;
  {
    std::string text;
    try {
      text = readOwnerFile(ownerAccount, dir + "/data", "pg_ident.conf");
    } catch (const Error& e) {
      fail(e.what());
      return false;
    }
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
      before += l + "\n";
      const bool ownerMapping = l.compare(0, ownLine.size(), ownLine) == 0;
      const std::string role = ownerMapping && l.size() > ownLine.size() + 1 && l.back() == '"'
                                   ? l.substr(ownLine.size(), l.size() - ownLine.size() - 1)
                                   : std::string();
      if (ownerMapping && role != ownerRole && role != kRequestServerRole && role != kRequestReaderRole)
        continue;
      after += l + "\n";
    }
  }
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    const std::string role = PQgetvalue(r.get(), i, 0);
    // A name a line cannot hold as it stands gets no procedure session (its login fails).
    if (identRoleText(role)) after += ownLine + role + "\"\n";
  }
  if (after == before) return true;
  // Written beside the file and renamed over it: the server never reads half a map.
  try {
    writeOwnerFile(ownerAccount, dir + "/data", "pg_ident.conf", after, 0600);
  } catch (const Error& e) {
    fail(e.what());
    return false;
  }
  return adminExec(admin, "SELECT pg_reload_conf()", "could not reload the server settings");
}

bool isRequestServerRole(const std::string& role) {
  return role == kRequestServerRole || role == kRequestReaderRole || role == kExtenderRole ||
         role == kNullerRole || role == kProcedureRole;
}

}  // namespace kmx::rql
