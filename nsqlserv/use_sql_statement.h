// use_sql_statement.h: USESqlStatement, one call-level-interface statement a client of
// the request server has allocated, with the server-side copies of its bound columns
// and parameters (owned, keyed by number).
//
// Every operation reads the rest of its request packet, calls the interface, stores the
// 16-bit result in the owning executor (USESqlTransaction::returnCode) and returns it,
// or returns a data packet (owned by the caller) or none.
#ifndef KMX_NSQLSERV_USE_SQL_STATEMENT_H
#define KMX_NSQLSERV_USE_SQL_STATEMENT_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db_connection.h"
#include "kmxapi.h"
#include "packet.h"
#include "sql_binding.h"

class USESqlTransaction;

class KMX_API USESqlStatement {
 public:
  // Allocates the statement on the connection; after a failure the executor's connections
  // are reset and the allocation is made once more.
  USESqlStatement(DBConnection* connection, USESqlTransaction* owner);
  // Drops the statement (unless already dropped) and deletes every binding.
  ~USESqlStatement();
  USESqlStatement(const USESqlStatement&) = delete;
  USESqlStatement& operator=(const USESqlStatement&) = delete;

  // The number the client knows the statement by: its first handle, kept when the statement
  // is renewed on a new connection.
  SQLHSTMT getStatementNumber() const noexcept { return _number; }
  bool allocated() const noexcept { return hstmt != SQL_NULL_HSTMT && hstmt != -1; }

  short prepare(CommPacket* p);
  short executeDirect(CommPacket* p);
  short execute(CommPacket* p);
  short execute();
  short bindColumn(CommPacket* p);
  short bindFileToColumn(CommPacket* p);
  short bindParam(CommPacket* p);
  short bindFileToParam(CommPacket* p);
  CommPacket* fetch(CommPacket* p);
  CommPacket* getLength(CommPacket* p);
  CommPacket* getSubString(CommPacket* p);
  // 1 when the statement was dropped (the executor then deletes it), else 0.
  int freeStatement(CommPacket* p);
  // The error record of the statement's last failure: the server's own refusal when the
  // last request was refused before it reached the interface, else the interface's.
  CommPacket* error();

  // Store a binding under its number; an earlier one under that number is deleted.
  void addColumn(Column* c);
  void addParameter(Parameter* p);
  // Reads the parameter values of EXECUTE and EXECUTE_DIRECT into the stored parameters.
  void loadParams(CommPacket* p);

 private:
  short result(short rc);
  // Runs call (one call of the interface on hstmt); when it answers SQL_INVALID_HANDLE, the
  // call never reached the database server (the connection was found lost first): if the
  // executor may renew the connection without losing a unit of work, the statement is renewed
  // on the new connection and call runs once more.
  template <class Call>
  short retried(Call call);
  // The statement on a renewed connection: a new handle, its text prepared again, its columns
  // and parameters bound again. False when any of that failed.
  bool renew();
  short bindColumnOn(SQLHSTMT h, const Column& c, bool toFile);
  short bindParamOn(SQLHSTMT h, const Parameter& par);
  short malformed();
  // Refuses the request with an error record of the server's own (SQLSTATE, SQLCODE,
  // message) that D_ERROR returns for the statement; the result -1.
  short refuse(const char* state, long sqlcode, const std::string& message);
  // The statement text may run on this statement's connection; else refused.
  bool textAllowed(const std::vector<char>& text);
  // Every file the bound parameters (read at execution) or the bound columns (written at
  // fetch) name may be opened; else refused.
  bool filesAllowed(bool parameters, bool columns);
  void deleteColumns();
  void deleteParameters();

  std::map<long, std::unique_ptr<Parameter>> theParameters;  // by parameter number
  std::map<long, std::unique_ptr<Column>> theColumns;        // by column number
  USESqlTransaction* theUSETransaction;
  SQLHSTMT hstmt = SQL_NULL_HSTMT;
  SQLHSTMT _number = SQL_NULL_HSTMT;
  std::vector<char> _preparedText;     // the text of the last PREPARE, with its NUL
  std::map<long, bool> _columnToFile;  // by column number: bound to a file
  DBConnection* theDBConnection;
  struct Refusal {
    std::string state;  // empty: no refusal pending
    long sqlcode = 0;
    std::string message;
  } _refusal;
};

#endif
