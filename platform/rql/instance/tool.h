// tool.h: the commands of the tool rql, one function per command group.
//
// Each command returns the process exit status: 0 success, 1 a statement or command
// failed, 2 a usage error. Messages go to standard error as one line each.
#ifndef RQL_INSTANCE_TOOL_H
#define RQL_INSTANCE_TOOL_H

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

namespace kmx::rql {

// rql instance create NAME [--dir DIR] [--owner USER] [--cluster-from DATADIR]: with a cluster,
// a copy of that stopped cluster of the owner's takes the place of a new one made by initdb.
int instanceCreate(const std::string& name, const std::string& dir, const std::string& owner,
                   const std::string& clusterFrom = {});
int instanceStart(const std::string& name);
int instanceStop(const std::string& name);
int instanceDrop(const std::string& name);
int instanceList();

// rql db create|drop|list, rql user add: on the current instance.
int dbCreate(const std::string& db);
// Brings every database of the instance in dir that "rql db create" set up to this tool's
// setup (its scripts and the request server's functions and rights), where the database
// was set up by another version; "rql instance start" calls it once the server answers.
// A caller who cannot log in as an administrator (root starting an instance that its owner
// made) is told so and nothing is changed (true); false with a message printed on failure.
bool updateDatabases(const std::string& dir);
int dbDrop(const std::string& db);
int dbList();
int userAdd(const std::string& user);

// rql sql DB [STATEMENT | -f FILE]; with neither, statements are read from a prompt.
int sqlArgument(const std::string& db, const std::string& statement);
int sqlFile(const std::string& db, const std::string& file);
int sqlPrompt(const std::string& db);

// Helpers shared by the command files.
// Owners of a libpq connection and of a libpq result.
struct ConnFree {
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnFree>;
struct ResultFree {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;
void fail(const std::string& text);  // prints "rql: <text>" to standard error
// This machine's host name as the node file records it; "localhost" when it cannot be read.
std::string hostName();
// The current instance's directory; empty (with a message printed) when there is none.
std::string currentInstanceDirOrFail(std::string* instance);
// An administrative libpq connection to database db of the instance in dir, as the
// caller's authorization id. Null (message printed) on failure.
PGconn* adminConnect(const std::string& dir, const std::string& db, bool report = true);
// Runs sql (one or more statements) on c; false with a message printed on failure.
bool adminExec(PGconn* c, const std::string& sql, const char* what);

// What an instance holds for the request server (request_server.cpp).
// The pg_ident.conf lines that let the owner's account log in as the request server's roles.
std::string requestServerIdentLines(const std::string& ownerAccount);
// The instance's pipe group.
std::string requestServerPipeGroup(const std::string& instance);
// The instance's socket group: the accounts "rql user add" adds, which may reach the database
// server's socket and nothing else of the instance; "rqls" and the name in lower case.
std::string serverSocketGroup(const std::string& instance);
// Gives the instance's socket directory (in its directory dir) to the socket group, created
// when missing (root only; nothing otherwise). Throws kmx::Error on failure.
void openSocketDirectory(const std::string& dir, const std::string& instance);
// Creates the request server's roles when missing and grants them their rights; false
// with a message printed on failure.
bool ensureRequestServerRoles(PGconn* admin);
// The statements that make the functions of the request server in a database (run again
// safely) and give its roles their rights there.
std::string requestServerFunctionsSql();
// Creates the functions of the request server in the database c is connected to (as an
// administrator); false with a message printed on failure.
bool ensureRequestServerFunctions(PGconn* db);
// Maps, in the instance (in dir)'s pg_ident.conf, the owner's account to the role of each
// ordinary user (a login without superuser, none of the server's own roles) and to no other
// role than those and its own and the request server's, and reloads the server's settings when
// the map changed. A stored procedure's session of its own logs in as its caller's role by
// this map (platform/rql/cli/spi_driver.cpp). False with a message printed on failure.
bool ensureProcedureLogins(const std::string& dir, PGconn* admin);
// Whether role is one of the request server's roles (no user may take their names).
bool isRequestServerRole(const std::string& role);

}  // namespace kmx::rql

#endif
