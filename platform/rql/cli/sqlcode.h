// sqlcode.h: the one table that maps the server's SQLSTATEs to the RQL SQLCODEs.
#ifndef RQL_CLI_SQLCODE_H
#define RQL_CLI_SQLCODE_H

#include <string>
#include <string_view>

namespace kmx::rql {

// SQLCODE of an error raised by the call-level interface itself, with no server error.
constexpr int kSqlcodeCliError = -99999;
// SQLCODE of a server error whose SQLSTATE has no entry of its own.
constexpr int kSqlcodeUnmapped = -901;

struct MappedError {
  int sqlcode;
  std::string sqlstate;  // the state SQLError reports (the server's, or the one the table names)
};

// Maps a server SQLSTATE to the SQLCODE and reported SQLSTATE. statement is the
// (translated) text that failed: a few states mean different things for DROP.
MappedError mapServerState(std::string_view sqlstate, std::string_view statement);

// The RQL message text for an SQLCODE and the server's own message:
// "SQL0204N  <message>  SQLSTATE=42P01".
std::string formatMessage(int sqlcode, std::string_view text, std::string_view sqlstate);

}  // namespace kmx::rql

#endif
