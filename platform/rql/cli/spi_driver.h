// spi_driver.h: the call-level interface's second driver, for code that runs inside the database
// server (stored procedures, UDFs): a connection made with no database name, user or password
// there is the session the code runs in, and its statements run through the server programming
// interface in the caller's transaction (spi_shim.h, served by platform/rql/host/spi_shim.c).
// Internal to librqlcli.
#ifndef RQL_CLI_SPI_DRIVER_H
#define RQL_CLI_SPI_DRIVER_H

#include <string>
#include <string_view>
#include <vector>

#include "cli_int.h"

namespace kmx::rql::cli {

// True when SQLConnect with these names gets the session it runs in: no database name and no
// password, and this process is a database server with the rqlhost module loaded.
bool spiWanted(const SQLCHAR* dsn, SQLSMALLINT cbDsn, const SQLCHAR* auth, SQLSMALLINT cbAuth);
// Connects c to the session (c.spi set; database and user from the session). role not empty:
// every request of c runs with the rights of that role (the user name of SQLConnect), switched
// to for the request and back; empty: with the session's own.
SQLRETURN spiConnect(Connection& c, const std::string& role);
// A table named by its schema and name (as the caller wrote them; unquoted names).
struct OwnerOf {
  std::string schema, table;
};
// Connects c to a session of the calling procedure's own (SQLConnectProcedureSession, hdbc its
// handle): a libpq connection to the same database, acting as the caller (table null) or as the
// owner of table (SQLConnectTableOwnerSession), closed when the CALL ends.
SQLRETURN spiProcedureSession(Connection& c, SQLHDBC hdbc, const OwnerOf* table = nullptr);
// Ends c's use of the session; prepared statements are forgotten.
void spiDisconnect(Connection& c);
// Forgets the prepared statement name of c and gives its kept plan back (on the server's own
// thread; elsewhere the plan stays until the disconnect).
void spiDropPrepared(const Connection& c, const std::string& name);
// COMMIT is the caller's: a successful no-op. ROLLBACK cannot undo the caller's work: -751.
SQLRETURN spiEndTransaction(Connection& c, Object& o, SQLUSMALLINT type);

enum class SpiRequest { run, prepare, describe, runPrepared };
// One request of a unit: run sql (or the prepared statement named sql), prepare sql as name, or
// describe the prepared statement named sql. *out gets a libpq result made from what the server
// gave. False with the server's error recorded on o.
bool spiRequest(Connection& c, Object& o, SpiRequest kind, const std::string& sql, const std::string& name,
                const std::vector<std::string>* values, const std::vector<int>* nulls,
                const std::vector<int>* binary, std::string_view stmtText, Result* out);
// A unit of several requests runs as one: spiUnitBegin (false with a diag on o when it cannot),
// then spiUnitEnd(true) keeps its work and spiUnitEnd(false) undoes it.
bool spiUnitBegin(Object& o);
void spiUnitEnd(bool keep);
// The command tag and row count of a result made by spiRequest ("" for another result).
const char* spiCmdStatus(const PGresult* r);
const char* spiCmdTuples(const PGresult* r);

}  // namespace kmx::rql::cli

#endif
