// udf_sql_inserver.h: UdfSqlInServer, the in-server road of a UDF SQL client connection.
//
// A UDF that runs inside the database server and connects read-only (CONNECT flag 0) to the
// database its statement runs in needs no request server: every request of the connection is
// run here, in the caller's backend and transaction, through the call-level interface's
// in-server driver. The road takes the same request packets the request server takes and
// answers with the same reply packets, built the way the request server builds them (the same
// bindings from the same images, the same return codes, error records, fetch and locator
// replies and bounds), so the client above it cannot tell the roads apart. What differs is
// what the pipe road cannot give: the caller's own uncommitted rows are visible.
//
// Rights: every request runs with the rights of the role the request server's SQL runs as
// (requestServerRole), switched to for the request and back, and read-only: a statement that
// writes or changes session settings fails as on the request server's read-only connection.
// Names resolve along public, sysktx and pg_catalog only, never the caller's own schemas.
// TRANSACT does nothing (the read-only connection never writes; the unit of work is the
// caller's). A failing statement undoes only itself; a cancel or statement timeout of the
// caller's statement stays pending and ends that statement once the UDF returns.
//
// Tracing: while the trace facility is on (kmxtrace's sqlt_trace_enabled), the road records
// what the request server would have traced, as records of the request server's component
// (SQLSERVER): a data record with the line "::: <name>(<code>)" and a return-code record with
// the request's result for every request, and a data record when the connection is taken and
// when it is released.
//
// The setting KMX_UDFSQL_ROAD (environment or extender profile, read through _bestGetenv)
// set to "pipe" keeps every connection on the pipe road.
//
// Used by one thread at a time, the database server's own; owned by its UdfSqlClient.
#ifndef KMX_UDFAPI_UDF_SQL_INSERVER_H
#define KMX_UDFAPI_UDF_SQL_INSERVER_H

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "istring.h"
#include "packet.h"
#include "rqlcli.h"

class Column;
class Parameter;

class UdfSqlInServer {
 public:
  // The road for a connection to the database of that (upper-cased) name with that CONNECT
  // flag, connected; null when the pipe road applies: not inside a database server (or not on
  // its own thread), an updatable connection, another database, or KMX_UDFSQL_ROAD=pipe.
  static std::unique_ptr<UdfSqlInServer> open(const IString& databaseName, long update);
  // True when the request of that code is run by this road (the SQL requests of a connection);
  // the others (TIMESTAMP, catalog requests) are the request server's.
  static bool runs(long code) noexcept;
  // The name of the role the request server's read-only connection logs in as (it reads every
  // table and writes none), whose rights every request of the road has: never more than the
  // pipe road would have.
  static std::string requestServerRole();

  ~UdfSqlInServer();
  UdfSqlInServer(const UdfSqlInServer&) = delete;
  UdfSqlInServer& operator=(const UdfSqlInServer&) = delete;

  // Runs one request (taken) and queues its replies.
  void handle(CommPacket* request);

  // The three requests of every row of a getter, run without packets: what the request server
  // does with the request that carries the bindings' current values and images, and what the
  // client then does with the reply. Each result is the reply's return code.
  // EXECUTE with the values of the client's parameters (ascending number; none bound to a file).
  long execute(long number, const std::vector<Parameter*>& parameters);
  // FETCH with the client's columns (ascending number; none bound to a file): on a row their
  // buffers and length words get what the request server's columns got.
  long fetch(long number, const std::vector<Column*>& columns);
  // FREE_STATEMENT with the option (the client has released its own bindings).
  long freeStatement(long number, short option);
  // The next queued reply (owned by the caller); null when none is queued.
  CommPacket* receive();

 private:
  struct Statement;
  UdfSqlInServer() = default;
  bool connect(const std::string& role);
  void run(CommPacket* request);

  Statement* statementFor(CommPacket* p, long replyCode);
  void reply(long rc, long code = RETURN_CODE);
  void replyWithData(long rc, CommPacket* data);
  void malformed(long code = RETURN_CODE);

  void allocateStatement();
  void prepareOrExecuteDirect(CommPacket* p, bool direct);
  void execute(CommPacket* p);
  void bindColumn(CommPacket* p, bool toFile);
  void bindParam(CommPacket* p, bool toFile);
  void fetch(CommPacket* p);
  void getLength(CommPacket* p);
  void getSubString(CommPacket* p);
  void freeStatement(CommPacket* p);
  long free(std::map<long, std::unique_ptr<Statement>>::iterator it, short option);
  void error(CommPacket* p);

  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  bool connected_ = false;
  std::map<long, std::unique_ptr<Statement>> statements_;
  std::deque<CommPacket*> replies_;  // owned until received
};

#endif
