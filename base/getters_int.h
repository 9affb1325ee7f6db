// getters_int.h: the state and call protocol that the base attribute UDFs (getters.cpp) and
// the content UDFs (content.cpp) share.
#ifndef GETTERS_INT_H
#define GETTERS_INT_H

#include <cstdint>
#include <string>

#include "budf_int.h"

namespace kmx::budf {

// The state of a getter or content UDF, kept through the scratchpad (offset 8) from the
// first call to the final call; the connection is the scratchpad's (offset 0). Bound
// parameters and columns live here at fixed addresses.
struct GetterState {
  USEStatementHandle hstmt = nullptr;      // the row query
  USEStatementHandle hstmtBLOB = nullptr;  // length, substring and free of a locator
  char database[19] = {0};
  char baseTable[64] = {0};
  char attrTable[64] = {0};
  char extenderSchema[9] = {0};
  char extenderName[9] = {0};
  char identity[34] = {0};
  SQLINTEGER identityLen = 33;
  char bid[19] = {0};
  SQLINTEGER bidLen = 0;
  SQLINTEGER partition = 0;
  SQLINTEGER partitionLen = 4;
  // The fetched value.
  std::string text;
  SQLINTEGER integer = 0;
  TIMESTAMP_STRUCT timestamp{};
  SQLINTEGER valueLen = 0;
  // Content UDFs.
  SQLINTEGER locator = 0;
  SQLINTEGER locatorLen = 0;
  std::string fileName;  // FILENAME column buffer
  SQLINTEGER fileNameLen = 0;
  std::string blob;  // 16384-byte transfer buffer
  char outputfile[256] = {0};
  SQLSMALLINT outputfileLen = 0;
  SQLUINTEGER fileOption = 0;
  SQLINTEGER contentLen = 0;
  SQLINTEGER bindfileIndicator = 0;
};

GetterState* getterState(const SCRATCHPAD* scratch);

// Decodes the handle, checks that it names the statement's database, connects (option 0
// read-only, 1 updatable), takes the object's tables from the extender's catalogue and checks
// the caller's right to read it, allocates the row statement and the state record. 0 or
// negative with SQLSTATE and message written (everything released).
int16_t initUdf(SCRATCHPAD* scratch, const char* handle, SQLINTEGER option, char* sqlstate, char* msgtext);
// Prepares the row query text and binds its parameters (the identity with the given SQL
// type and precision; with rowParams also BID and partition). Releases everything on failure.
int16_t prepareRowQuery(SCRATCHPAD* scratch, const std::string& text, SQLSMALLINT identityType,
                        SQLINTEGER identityPrecision, bool rowParams, char* sqlstate, char* msgtext);
// The parameter values of one row.
void setUpParams(GetterState& st, const char* handle, const char* bid);
// A later row's handle must be valid, name the same database and the same metadata table, and
// the caller must be allowed to read its object.
int16_t checkHandle(SCRATCHPAD* scratch, const char* handle, char* sqlstate, char* msgtext);
// Releases statements, state record and connection; safe to call more than once.
void freeUdf(SCRATCHPAD* scratch);

}  // namespace kmx::budf

#endif
