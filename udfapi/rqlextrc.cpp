// rqlextrc.cpp: the trace-flag tool. Joins its arguments with commas into one text and
// hands it to the SQL request server's trace as its flags (_bestSetTrace). The flags are
// not read here: no flag begins with a minus sign, so such an argument is an option the tool
// does not take (-h, -? and --help ask for the usage). A server that cannot be reached is
// reported, and the tool still ends with 0: scripts set the flags before their servers start,
// and a server started later begins with its own.
#include <cstdio>
#include <cstring>
#include <string>

#include "udfsql.h"

namespace {

constexpr const char* kUsage =
    "Usage : rqlextrc flag [ flag ... ]\n"
    "\n"
    "where flag is one of:\n"
    "\n"
    "e[+|-]     Turn stderr echoing on/off\n"
    "f[+|-]     Turn file logging on/off\n"
    "l{num}     Turn on level {num}\n"
    "o[+|-]     Turn tracing on/off\n"
    "s[+|-]     Turn tracing on/off\n"
    "<letters>  Turn on each letter identified trace block\n"
    "\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "-?") == 0 ||
                    std::strcmp(argv[1], "--help") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  bool option = false;
  for (int i = 1; i < argc; ++i) option = option || argv[i][0] == '-';
  if (argc < 2 || option) {
    std::fputs(kUsage, stderr);
    return 3;
  }
  std::string flags = argv[1];
  for (int i = 2; i < argc; ++i) {
    flags += ',';
    flags += argv[i];
  }
  if (_bestSetTrace(reinterpret_cast<unsigned char*>(flags.data())) != 0) {
    std::fputs(
        "rqlextrc: no SQL request server answered on its control pipe \"SQLSERV\"; the trace flags were "
        "not set\n",
        stderr);
  }
  return 0;
}
