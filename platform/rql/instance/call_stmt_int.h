// call_stmt_int.h: the CALL of a procedure by its library name ("LIB!entry") as rql sql runs it:
// the statement read into the name and its arguments, and the descriptor entry each argument
// becomes. Used by sqlrun.cpp only.
#ifndef RQL_INSTANCE_CALL_STMT_INT_H
#define RQL_INSTANCE_CALL_STMT_INT_H

#include <cstdint>
#include <string>
#include <vector>

namespace kmx::rql {

// One argument of the CALL.
struct CallArg {
  enum class Kind { text, integer, real, null, marker };
  Kind kind = Kind::null;
  std::string text;    // Kind::text: the string, quotes undone
  int32_t number = 0;  // Kind::integer
  double real = 0;     // Kind::real: a decimal number such as 2.5
};

struct CallStatement {
  std::string name;  // "LIB!entry" as written between the double quotes
  std::vector<CallArg> args;
};

enum class CallParse {
  notLibraryCall,  // not CALL "LIB!entry"(...): the statement goes to the server unchanged
  ok,
  refused,  // a CALL of a library procedure that cannot run as written: *error says why
};

// Reads sql as CALL "LIB!entry"(arg, ...), each arg a string literal ('' for a quote), an
// integer, a decimal number (digits, '.', digits), NULL or the output marker ?.
CallParse parseLibraryCall(const std::string& sql, CallStatement* out, std::string* error);

// The descriptor type of one entry, by letter: 'I' SQL_TYP_INTEGER (4 bytes), 'H' SQL_TYP_SMALL
// (2 bytes), 'S' SQL_TYP_CSTR
// of `length` bytes with the NUL, 'D' SQL_TYP_FLOAT (a double), 'L' SQL_TYP_LONG of `length`
// characters, 'B' SQL_TYP_BLOB of `length` bytes (in a doubled area).
struct EntryType {
  char kind = 'S';
  int32_t length = 0;
};

// The largest long string and large object output the tool passes.
constexpr int32_t kLongOutputLength = 32700;

// The message buffer of the procedures: 1024 characters and the NUL.
constexpr int16_t kTextOutputLength = 1025;

// The entry of every argument of call: a procedure whose outputs are known types its markers
// and NULLs by position and checks the number and the types of the literals (an integer or a
// decimal number for a double); any other procedure gets a text buffer of kTextOutputLength
// bytes for each marker and NULL, and each literal as written (a decimal number is refused).
// False (with *error) when the arguments do not fit the procedure.
bool typeArguments(const CallStatement& call, std::vector<EntryType>* types, std::string* error);

}  // namespace kmx::rql

#endif
