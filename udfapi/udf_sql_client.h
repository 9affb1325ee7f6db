// udf_sql_client.h: UdfSqlClient, one connection of the UDF SQL client to the SQL request
// server of a database. Code that may not run SQL itself (UDFs, enable procedures) asks
// the request server to do every call-level-interface step; this class turns each step
// into one request packet, sends it, waits for the reply and keeps its return code.
//
// The exchange: one request, then one reply whose first payload field is the signed
// 32-bit return code (the reply's code is not examined). Allocation, fetch, error record,
// length and substring are followed by a second (data) reply when the return code says
// so. A reply that does not arrive (the server has gone) gives -1; a request on an object
// without an open channel sends nothing and gives -1. Replies are waited for without a
// time limit.
//
// Inside the database server a read-only connection to the caller's own database takes the
// in-server road instead (UdfSqlInServer, udf_sql_inserver.h): the same requests and replies,
// run in the caller's session without a channel.
//
// One object is used by one thread at a time; it holds no lock and shares nothing with
// other objects. Each copy of the client (each library that links it) is independent.
//
// Built with KMX_UDFSQL_SECOND_BUILD defined (nudfapi/), this is the client's second build:
// the start, primary-key and trace requests are left out, the client carries the update
// flag that _bestAllocConnect chooses, STOP_DATABASE carries the name alone and STATUS
// is answered by a return-code reply followed by a reply with the status text.
#ifndef KMX_UDFAPI_UDF_SQL_CLIENT_H
#define KMX_UDFAPI_UDF_SQL_CLIENT_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "istring.h"
#include "packet.h"

class CommClient;
class Column;
class Parameter;
class UdfSqlInServer;
class UdfSqlStatement;

// Size of the message field of an error record reply.
constexpr long kUdfErrorMessageField = 1025;

class UdfSqlClient {
 public:
  // Not connected.
  UdfSqlClient() noexcept;
  // Connects at once (Connect with an empty user and authorization); the caller reads rc().
  UdfSqlClient(const IString& databaseName, long update);
  // Disconnects.
  ~UdfSqlClient();
  UdfSqlClient(const UdfSqlClient&) = delete;
  UdfSqlClient& operator=(const UdfSqlClient&) = delete;

  // Opens the channel to the request server of the database (its upper-cased name is the
  // pipe, or host:service) and sends CONNECT with the update flag (1: an updatable
  // connection from the server's pool; any other value: the shared read-only one). The
  // user and authorization are not sent: the server works under its own authority.
  // Result: the server's answer (0 connected, -1 not), or -1 when no server answers.
  // Inside the database server, a read-only connection to the database the caller's
  // statement runs in takes the in-server road instead (udf_sql_inserver.h): no channel is
  // opened, the result is 0, and the connection's SQL requests run in the caller's session;
  // its other requests (TIMESTAMP, catalog requests) still go to the request server, over a
  // channel opened (with CONNECT flag 0) when the first of them is sent.
  long Connect(const IString& databaseName, const IString& user, const IString& auth, long update);
  // Keeps this object on the pipe road (the control connections and shutdown); before Connect.
  void keepToPipe() noexcept { _pipeOnly = true; }
  // The in-server road while the connection runs on it, else null.
  UdfSqlInServer* road() const noexcept { return theInServer.get(); }
  // Keeps the result of a request run on the road without packets.
  long setRc(long rc) noexcept { return _rc = static_cast<int32_t>(rc); }
  // Sends DISCONNECT when the channel is open, then closes and deletes the channel.
  // Result: the reply's return code, 0 without a channel, -1 when no reply came.
  long Disconnect();

  long rc() const noexcept { return _rc; }
  int connectOnConstruct() const noexcept { return _connectOnConstruct; }
#ifdef KMX_UDFSQL_SECOND_BUILD
  // The CONNECT flag of a connection made in two steps (_bestAllocConnect, _bestConnect2).
  int32_t update() const noexcept { return _update; }
  void setUpdate(int32_t flag) noexcept { _update = flag; }
#endif
  void USEDisconnect(long) noexcept {}

  // ALLOCATE_STATEMENT. A new statement (owned by the caller) when the server answered 0
  // and sent the statement number; null otherwise.
  UdfSqlStatement* allocateStatement();
  // TRANSACT: 0 commit, 1 roll back.
  long transact(short completion);
  // The TRANSACT request packet (owned by the caller until given to exchangeBackToBack).
  static CommPacket* transactRequest(short completion);

  // Whether binds and statement resets wait for their replies (the default) or go out with
  // the next request that waits (see exchangeLater): for callers that act on their results
  // only through the requests that follow them.
  void setBackToBack(bool on) noexcept { _backToBack = on; }
  // Also every EXECUTE of a statement on the pipe goes out with the statement's error request
  // and FETCH, back to back (UdfSqlStatement::execute): for callers that fetch a row right
  // after each execute with the bindings set before it.
  void setFetchAhead(bool on) noexcept { _fetchAhead = on; }
  bool fetchesAhead() noexcept { return _fetchAhead && !theInServer && channelOpen(); }

  // The replies of an execute sent with its error and fetch requests.
  struct Ahead {
    long executeRc = -1;
    long errorRc = -1;
    std::unique_ptr<CommPacket> errorRecord;  // the error request's data reply
    long fetchRc = -1;
    std::unique_ptr<CommPacket> row;  // the fetch's data reply
  };
  // Sends the kept requests, execute, error and fetch back to back and reads every reply:
  // the execute's result (the first failure among the kept ones when it succeeds itself),
  // also rc(). Takes the packets.
  long executeAhead(CommPacket* execute, CommPacket* error, CommPacket* fetch, Ahead& ahead);

  // Requests none of which needs an earlier one's reply, sent back to back (two to a write
  // where they fit) before the first reply is read; then one reply each is read in order:
  // one wait for all instead of one per request. Only for requests answered by one reply.
  // Takes the packets; rcs gets each reply's return code (-1 for one that did not come).
  // Result: the last one's, also rc(). An in-server connection runs them one by one.
  long exchangeBackToBack(const std::vector<CommPacket*>& requests, long* rcs);

  // Statement requests built by UdfSqlStatement; each takes the packet (sent or deleted).
  long prepare(CommPacket* request);
  long executeDirect(CommPacket* request);
  long execute(CommPacket* request);
  long bindColumn(long statement, const Column* column);
  long bindParam(long statement, const Parameter* parameter);
  long bindFileToParam(long statement, const Parameter* parameter);
  long bindFileToCol(CommPacket* request);
  long freeStatement(CommPacket* request);
  // The data reply (owned by the caller) when the return code is 0 or 1; else null.
  CommPacket* fetch(CommPacket* request);
  CommPacket* GetLength(long statement, short locatorType, long locator);
  CommPacket* getSubString(CommPacket* request);
  // D_ERROR: the data reply (owned by the caller) when the return code is 0, 1 or 100.
  CommPacket* error(CommPacket* request);
  // The connection's error record, unpacked into the caller's buffers: 6 bytes of
  // SQLSTATE, the native error code, the message (at most messageMax bytes of the
  // 1025-byte field, NUL-terminated within messageMax) and its length as the server
  // reported it. Result: rc().
  long error(unsigned char* sqlState, int32_t* nativeError, unsigned char* message, short messageMax,
             short* messageLength);

  // TIMESTAMP with the text (the server answers with its counter).
  long timeStamp(const unsigned char* text);
  // ZVDELETECATALOG with the qualified table name and the column name.
  long deleteVexoCatalog(const IString& tableName, const IString& columnName);

  // Size of a status text with its NUL: callers of _ssdStatus size their buffers so, and a
  // longer text from the server is cut to it.
  static constexpr size_t kStatusSize = 2732;

  // Control requests of the control connection.
  long enable(const IString& databaseName, long connections);
  long disable(const IString& databaseName);
#ifdef KMX_UDFSQL_SECOND_BUILD
  // STOP_DATABASE with the name alone.
  long stopDatabase(const IString& databaseName);
  // STATUS with the name (null: "ALL_DB"); the return-code reply becomes rc(); when it is
  // 0 the first string field of a second reply and a NUL go into the status buffer (left
  // unchanged when that reply does not come). A buffer of statusSize bytes gets at most
  // statusSize - 1 bytes of the text and the NUL.
  long status(const unsigned char* databaseName, unsigned char* statusBuffer,
              size_t statusSize = kStatusSize);
#else
  long stopDatabase(const IString& databaseName, long node);
  long startDatabase(const IString& databaseName, long node);
  // STATUS for the database (null: "ALL_DB"); the reply's error word becomes rc(); when
  // it is 0 the reply's first string field and a NUL go into the status buffer, at most
  // kStatusSize bytes with the NUL.
  long status(const unsigned char* databaseName, unsigned char* statusBuffer);
  // GETPK: the reply's first field goes to *value, its second becomes rc().
  long getPKForNode(const unsigned char* extSchema, const unsigned char* extName, int32_t* value);
  // Trace requests: rc() is 0 when any reply arrives, -1 when none does.
  long setTrace(const char* flags);
  long startTrace();
  long stopTrace();
#endif
  // SHUTDOWN, reading its reply.
  long shutdown();
  // SHUTDOWN without reading the reply: the next receive on this client reads it.
  void shutdownSQL();

 private:
  // Sends the packet (deleting it when there is no open channel) and reads one reply
  // into _rc; the reply is handed back (owned by the caller) or null when none arrived.
  CommPacket* sendAndReceive(CommPacket* request);
  // sendAndReceive, reply deleted; the result is _rc.
  long exchange(CommPacket* request);
  // exchange, then the data reply when _rc is 0, 1 or (withNoData) 100.
  CommPacket* exchangeWithData(CommPacket* request, bool withNoData);
  // Waits for one packet on the channel; null when none arrives.
  CommPacket* receive();
  bool channelOpen() const noexcept;
  // On the in-server road: opens the channel to the request server for the requests that
  // are its own (CONNECT with flag 0 first). False when it cannot be opened.
  bool openPipeBeside();

  // A request whose reply the caller does not wait for (binds, statement resets): with
  // setBackToBack on the pipe it is kept and goes out with the next request that waits, back to back in one
  // write, and its reply is read before that one's; the result is 0 meanwhile. A failure among the kept
  // requests' replies becomes the waiting request's result when that one succeeds (a request
  // with a data reply keeps its own). Elsewhere the request is exchanged at once.
  long exchangeLater(CommPacket* request);
  // Sends the kept requests and then the given ones back to back and reads the kept ones' replies;
  // the first failure among them, or 0.
  long sendAfterKept(std::initializer_list<CommPacket*> requests);
  void dropKept() noexcept;

  CommClient* theIOChannel = nullptr;
  std::vector<CommPacket*> _kept;               // requests waiting for the next exchange
  long _keptFailure = 0;                        // of the last sendAfterKept
  bool _backToBack = false;                     // binds and resets kept (setBackToBack)
  bool _fetchAhead = false;                     // executes go with their fetch (setFetchAhead)
  std::unique_ptr<UdfSqlInServer> theInServer;  // the in-server road, when taken
  IString _databaseName;                        // upper-cased, as connected
  bool _pipeOnly = false;
  int32_t _rc = 0;
  int32_t _connectOnConstruct = 0;
#ifdef KMX_UDFSQL_SECOND_BUILD
  int32_t _update = 0;
#endif
};

#endif
