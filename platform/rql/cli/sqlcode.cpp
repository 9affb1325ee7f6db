// sqlcode.cpp: SQLSTATE to SQLCODE table of the call-level interface.
#include "sqlcode.h"

#include <cstdio>
#include <cstdlib>

#include "cli_int.h"

namespace kmx::rql {
namespace {

struct Entry {
  const char* state;     // server SQLSTATE, or a two-character class
  int sqlcode;           // RQL SQLCODE
  const char* reported;  // SQLSTATE reported to the caller; null keeps the server's
  const char* word;      // first word of the statements that get another SQLCODE, or null
  int sqlcodeOnWord;     // the SQLCODE of those statements
};

// Exact states first; a two-character entry matches a whole class when no exact
// entry does. Codes that the system tests: -204, -601, -454, -456, -478, -803,
// -407, -452 (raised by file binding), -551, -911, +100 (no row, not an error).
constexpr Entry kTable[] = {
    // objects that do not exist
    {"42P01", -204, "S0002", nullptr, 0},    // undefined table or view
    {"42704", -204, nullptr, nullptr, 0},    // undefined object (type, trigger, role, index)
    {"3F000", -204, nullptr, nullptr, 0},    // undefined schema
    {"42883", -440, nullptr, "DROP", -204},  // no function with that signature; on DROP: undefined name
    {"3D000", -1013, nullptr, nullptr, 0},   // database does not exist
    {"42703", -206, nullptr, nullptr, 0},    // undefined column
    // objects that exist already
    {"42P07", -601, nullptr, nullptr, 0},   // duplicate table, index, sequence or view
    {"42710", -601, nullptr, nullptr, 0},   // duplicate object (type, trigger, role)
    {"42P06", -601, nullptr, nullptr, 0},   // duplicate schema
    {"42P04", -1005, nullptr, nullptr, 0},  // duplicate database
    {"42723", -454, nullptr, nullptr, 0},   // function with the same signature exists
    {"RQ456", -456, "42710", nullptr,
     0},  // specific name exists (raised by the server-side support functions)
    {"42725", -440, nullptr, nullptr, 0},  // ambiguous function call
    {"42724", -444, nullptr, nullptr, 0},  // a routine's library or entry cannot be loaded
    // objects still in use
    {"2BP01", -478, nullptr, nullptr, 0},  // dependent objects still exist
    {"55006", -478, nullptr, nullptr, 0},  // object in use
    // data
    // duplicate key; on CREATE: two sessions created an object of the same name at once, and
    // the server noticed it on its catalog's unique index instead of by name (it then reports
    // a duplicate key where a later CREATE gets "already exists")
    {"23505", -803, nullptr, "CREATE", -601},
    {"23502", -407, nullptr, nullptr, 0},  // null into a NOT NULL column
    {"23503", -530, nullptr, nullptr, 0},  // foreign key violation
    {"23514", -545, nullptr, nullptr, 0},  // check constraint violation
    {"22001", -433, nullptr, nullptr, 0},  // value too long
    {"22003", -413, nullptr, nullptr, 0},  // numeric overflow
    {"22012", -802, nullptr, nullptr, 0},  // division by zero
    {"22P02", -420, nullptr, nullptr, 0},  // invalid character form of a number
    {"22007", -180, nullptr, nullptr, 0},  // invalid date or time syntax
    {"22008", -181, nullptr, nullptr, 0},  // date or time out of range
    {"22011", -138, nullptr, nullptr, 0},  // substring out of range
    {"21000", -811, nullptr, nullptr, 0},  // more than one row from a scalar subquery
    {"42804", -408, nullptr, nullptr, 0},  // incompatible types
    {"42846", -461, nullptr, nullptr, 0},  // cast not possible
    {"42809", -156, nullptr, nullptr, 0},  // wrong object type
    {"42601", -104, nullptr, nullptr, 0},  // syntax error
    {"42602", -113, nullptr, nullptr, 0},  // a name that may not be made (a schema's, blank-bordered)
    {"42P02", -313, nullptr, nullptr, 0},  // undefined parameter
    {"42P18", -418, nullptr, nullptr, 0},  // indeterminate parameter type
    // authorization
    {"42501", -551, nullptr, nullptr, 0},    // no privilege
    {"28000", -30082, nullptr, nullptr, 0},  // invalid authorization
    // concurrency: deadlock, lock timeout, statement timeout, serialization failure
    {"40P01", -911, nullptr, nullptr, 0},
    {"55P03", -911, nullptr, nullptr, 0},
    {"57014", -911, nullptr, nullptr, 0},
    {"40001", -911, nullptr, nullptr, 0},
    // transactions and connections
    {"25006", -817, nullptr, nullptr, 0},    // write in a read-only transaction
    {"08", -30081, nullptr, nullptr, 0},     // connection failure
    {"57P01", -30081, nullptr, nullptr, 0},  // server shut down
    {"53", -904, nullptr, nullptr, 0},       // out of resources
    {"54001", -101, nullptr, nullptr, 0},    // statement too complex (nesting too deep)
    // errors raised by routines (UDFs, triggers signalling a state)
    {"38", -443, nullptr, nullptr, 0},
    {"0A000", -270, nullptr, nullptr, 0},  // feature not supported
};

}  // namespace

MappedError mapServerState(std::string_view sqlstate, std::string_view statement) {
  const Entry* hit = nullptr;
  for (const Entry& e : kTable)
    if (sqlstate == e.state) {
      hit = &e;
      break;
    }
  if (!hit && sqlstate.size() >= 2)
    for (const Entry& e : kTable)
      if (e.state[2] == '\0' && sqlstate.substr(0, 2) == e.state) {
        hit = &e;
        break;
      }
  if (!hit) return {kSqlcodeUnmapped, std::string(sqlstate)};
  int code = hit->sqlcode;
  if (hit->word && cli::firstWord(statement) == hit->word) code = hit->sqlcodeOnWord;
  return {code, hit->reported ? std::string(hit->reported) : std::string(sqlstate)};
}

std::string formatMessage(int sqlcode, std::string_view text, std::string_view sqlstate) {
  char head[32];
  char severity = sqlcode < 0 ? 'N' : 'W';
  std::snprintf(head, sizeof head, "SQL%04d%c  ", std::abs(sqlcode) % 100000, severity);
  std::string msg(head);
  // The server's text may end in a line feed; keep the message on one line.
  std::string_view t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
  msg.append(t);
  msg.append("  SQLSTATE=");
  msg.append(sqlstate);
  return msg;
}

}  // namespace kmx::rql
