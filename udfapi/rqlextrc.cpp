// rqlextrc.cpp: the trace-flag tool. Joins its arguments with commas into one text and
// hands it to the SQL request server's trace as its flags (_bestSetTrace). The flags are
// not read or checked here; a server that cannot be reached is not reported.
#include <cstdio>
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
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 3;
  }
  std::string flags = argv[1];
  for (int i = 2; i < argc; ++i) {
    flags += ',';
    flags += argv[i];
  }
  _bestSetTrace(reinterpret_cast<unsigned char*>(flags.data()));
  return 0;
}
