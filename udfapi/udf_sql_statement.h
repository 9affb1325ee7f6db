// udf_sql_statement.h: UdfSqlStatement, one statement of the request server seen from the
// UDF SQL client. The server knows the statement by its number; the client keeps every
// column and parameter binding the caller made, because the server does not keep the
// caller's values: each execute carries the current values of all bound parameters, and
// each fetch carries the bound columns' images and is answered with their values, which
// go into the caller's buffers and length words.
//
// Bindings are kept in two maps by number (a newer binding of a number replaces and
// deletes the older one) and always travel in ascending number. The statement owns its
// bindings, never the caller's buffers; those must stay valid while bound.
#ifndef KMX_UDFAPI_UDF_SQL_STATEMENT_H
#define KMX_UDFAPI_UDF_SQL_STATEMENT_H

#include <cstdint>
#include <memory>
#include <vector>

#include "kmxmap.h"
#include "packet.h"

class Column;
class Parameter;
class UdfSqlClient;

class UdfSqlStatement {
 public:
  // A statement of that number on the client (not owned).
  UdfSqlStatement(long handle, UdfSqlClient* client) noexcept;
  // Deletes every binding; sends nothing (freeing the server's statement is the caller's
  // freeStatement).
  ~UdfSqlStatement();
  UdfSqlStatement(const UdfSqlStatement&) = delete;
  UdfSqlStatement& operator=(const UdfSqlStatement&) = delete;

  // The client's rc(): every operation leaves its result there.
  long rc() const noexcept;
  long handle() const noexcept { return theHandle; }
  UdfSqlClient* client() const noexcept { return theClient; }

  // Puts the binding (taken) into its map, deleting an older one of the same number.
  void addParameter(Parameter* parameter);
  void addColumn(Column* column);
  // Sends the binding and keeps it (taken) whatever the server answered.
  long bindColumn(Column* column);
  long bindParameter(Parameter* parameter);
  long bindFileToParameter(Parameter* parameter);
  // Binds the column to a file named in the caller's buffers: a C type 99 column over the
  // file-name buffer, then BIND_FILE_TO_COLUMN with its image.
  long bindFileToCol(short column, unsigned char* fileName, int16_t* fileNameLength, uint32_t* fileOptions,
                     short maxFileNameLength, int32_t* stringLength, int32_t* indicator);

  // PREPARE / EXECUTE_DIRECT of length bytes of text (a null text or a negative length
  // sends no text).
  long prepare(const unsigned char* text, long length);
  long execDirect(const unsigned char* text, long length);
  // The EXECUTE_DIRECT request packet execDirect sends (owned by the caller).
  CommPacket* execDirectRequest(const unsigned char* text, long length);
  // EXECUTE with the current values of the bound parameters.
  long execute();
  // Appends the parameter block: statement number, count, each parameter's flag and image.
  void loadParams(CommPacket* packet);
  // FETCH: with a row (0 or 1) the bound columns' values go into the caller's buffers;
  // otherwise they are left unchanged.
  long fetch();
  // The statement's error record (as UdfSqlClient::error).
  long error(unsigned char* sqlState, int32_t* nativeError, unsigned char* message, short messageMax,
             short* messageLength);
  // Length of a large-object locator's value.
  long GetLength(short locatorType, long locator, int32_t* stringLength, int32_t* indicator);
  // A piece of a locator's value: at most bufferSize bytes into buffer, no terminator;
  // *stringLength gets the full length the server reported.
  long getSubString(short locatorType, long locator, long fromPosition, long forLength, short targetType,
                    void* buffer, long bufferSize, int32_t* stringLength, int32_t* indicator);
  // FREE_STATEMENT with the option, after releasing client bindings by it: 1 all, 2 the
  // columns, 3 the parameters, anything else nothing.
  long freeStatement(short option);

 private:
  void releaseParameters();
  void releaseColumns();
  // PREPARE and EXECUTE_DIRECT share their text layout.
  static void addText(CommPacket* packet, const unsigned char* text, long length);

  KmxIntMap theParameters;  // marker number -> Parameter*, owned
  KmxIntMap theColumns;     // column number -> Column*, owned
  // The bindings in ascending number for a request on the in-server road; kept between
  // requests so that a row's requests allocate nothing here.
  std::vector<Parameter*> theParameterList;
  std::vector<Column*> theColumnList;
  // The FETCH request of the bound columns.
  CommPacket* fetchRequest();
  // What an execute sent with its fetch left (UdfSqlClient::setFetchAhead): the fetch's
  // answer for the next fetch, or after a failed execute its error record for the next
  // error request; dropped by any other request of the statement.
  void dropAhead() noexcept;

  UdfSqlClient* theClient;
  int32_t theHandle;
  bool _rowAhead = false;
  long _aheadFetchRc = 0;
  std::unique_ptr<CommPacket> _aheadRow;
  long _aheadErrorRc = 0;
  std::unique_ptr<CommPacket> _aheadError;
};

#endif
