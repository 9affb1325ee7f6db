// request_server.cpp: what an instance holds for the request server kmxsrv: its pipe
// group, the logins of its database roles, and the roles themselves.
//
// The request server runs as the instance owner (the account the database server runs
// as) and logs in as two roles that the owner's account is mapped to: kRequestServerRole
// (no superuser; reads and writes the tables of every schema) for its updatable
// connections, kRequestReaderRole (reads only, read-only transactions by default) for its
// shared read-only connection. Its pipes are open to the pipe group, whose only member is
// the owner; rql user add never puts anyone into it.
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
                          "END\n"
                          "$$;\n"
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

bool isRequestServerRole(const std::string& role) {
  return role == kRequestServerRole || role == kRequestReaderRole;
}

}  // namespace kmx::rql
