// request_server.cpp: what an instance holds for the request server kmxsrv: its pipe
// group, the logins of its database roles, and the roles themselves.
//
// The request server runs as the instance owner (the account the database server runs
// as) and logs in as two roles that the owner's account is mapped to: kRequestServerRole
// (no superuser; reads and writes the tables of every schema) for its updatable
// connections, kRequestReaderRole (reads only, read-only transactions by default) for its
// shared read-only connection. kRequestServerRole is the only member of kExtenderRole (no
// login), which owns the extender's schema TAVOSYS and holds USAGE on the language rqlc, so
// the DDL of the enable procedures runs without a superuser. Its pipes are open to the pipe
// group, whose only member is the owner; rql user add never puts anyone into it.
#include "profile.h"
#include "socket.h"
#include "tool.h"

namespace kmx::rql {

std::string requestServerIdentLines(const std::string& ownerAccount) {
  return "rql " + ownerAccount + " \"" + kRequestServerRole + "\"\nrql " + ownerAccount + " \"" +
         kRequestReaderRole + "\"\n";
}

std::string requestServerPipeGroup(const std::string& instance) {
  return kmx::os::instancePipeGroup(instance);
}

bool ensureRequestServerRoles(PGconn* admin) {
  const std::string sql = std::string(
                              "DO $$\n"
                              "BEGIN\n"
                              "  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '") +
                          kRequestServerRole +
                          "') THEN\n"
                          "    CREATE ROLE \"" +
                          kRequestServerRole +
                          "\" LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS;\n"
                          "  END IF;\n"
                          "  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '" +
                          kRequestReaderRole +
                          "') THEN\n"
                          "    CREATE ROLE \"" +
                          kRequestReaderRole +
                          "\" LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS;\n"
                          "  END IF;\n"
                          "  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '" +
                          kExtenderRole +
                          "') THEN\n"
                          "    CREATE ROLE \"" +
                          kExtenderRole +
                          "\" NOLOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS;\n"
                          "  END IF;\n"
                          "END\n"
                          "$$;\n"
                          "GRANT \"" +
                          kExtenderRole + "\" TO \"" + kRequestServerRole +
                          "\";\n"
                          "GRANT pg_read_all_data, pg_write_all_data TO \"" +
                          kRequestServerRole +
                          "\";\n"
                          "GRANT pg_read_all_data TO \"" +
                          kRequestReaderRole +
                          "\";\n"
                          "ALTER ROLE \"" +
                          kRequestReaderRole + "\" SET default_transaction_read_only = on;\n";
  return adminExec(admin, sql, "could not create the request server's roles");
}

bool ensureRequestServerFunctions(PGconn* db) {
  // The start of the oldest transaction open in the database, other than the caller's
  // own, for the request server's sweep of staged rows: it reads the activity of every
  // session, which its role may not, and hands out nothing but that time.
  const std::string sql = std::string(
                              "CREATE OR REPLACE FUNCTION sysktx.oldest_open_transaction() RETURNS "
                              "timestamp with time zone\n"
                              "LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog AS $$\n"
                              "  SELECT min(xact_start) FROM pg_catalog.pg_stat_activity\n"
                              "   WHERE datname = current_database() AND backend_type = 'client backend'\n"
                              "     AND pid <> pg_backend_pid() AND xact_start IS NOT NULL\n"
                              "$$;\n"
                              "REVOKE ALL ON FUNCTION sysktx.oldest_open_transaction() FROM PUBLIC;\n"
                              "GRANT EXECUTE ON FUNCTION sysktx.oldest_open_transaction() TO \"") +
                          kRequestServerRole + "\";\n";
  return adminExec(db, sql, "could not create the request server's functions");
}

bool isRequestServerRole(const std::string& role) {
  return role == kRequestServerRole || role == kRequestReaderRole || role == kExtenderRole;
}

}  // namespace kmx::rql
