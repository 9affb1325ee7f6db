// kmxtrc.cpp: the program kmxtrc: command-line dispatch, message printing and the record
// type names shared by the daemon and the formatter.
//
//   kmxtrc ON file        start the trace daemon writing into file
//   kmxtrc OFF            stop it
//   kmxtrc INFO           print its status
//   kmxtrc FORMAT [in [out]]  turn a trace file into text
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "kmxbcmn.h"
#include "kmxtrc.h"

namespace kmx::trace {

void printMessage(unsigned long id, const char* text, const char* insert) {
  std::fputs(_bestGetMessage(id, text, "kmxmsg.dll", insert, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr),
             stdout);
}

void printReason(const std::string& why) {
  std::fflush(stdout);
  std::fprintf(stderr, "kmxtrc: %s\n", why.c_str());
}

const char* messageBody(unsigned long id, const char* text, const char* i1, const char* i2, const char* i3,
                        const char* i4, const char* i5, const char* i6, const char* i7) {
  const char* m = _bestGetMessage(id, text, "kmxmsg.dll", i1, i2, i3, i4, i5, i6, i7, nullptr, nullptr);
  return std::strlen(m) > 10 ? m + 10 : "";
}

const char* traceTypeName(long type) {
  static const char* const names[] = {"api/data",    "api/entry", "api/retcode", "cei/data",   "cei/entry",
                                      "cei/retcode", "fnc/data",  "fnc/entry",   "fnc/retcode"};
  if (type >= 1 && type <= 9) return names[type - 1];
  char num[24];
  std::snprintf(num, sizeof num, "%ld", type);
  printMessage(275, KMX0275E_msg, num);
  std::fputs("\n", stdout);
  std::fflush(stdout);
  std::exit(1);
}

namespace {

// The command line it takes, one line.
void syntax() {
  std::fputs(messageBody(183, KMX0183I_msg, "kmxtrc"), stdout);
  std::fputs("\n", stdout);
}

// A command line it does not take: the correct-syntax error and the syntax.
int usage() {
  printMessage(60, KMX0060E_msg, "kmxtrc");
  std::fputs("\n", stdout);
  syntax();
  return 1;
}

int run(int argc, char** argv) {
  // Asked for its usage, it shows the syntax alone (no error) and has done what was asked.
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "-?") == 0 ||
                    std::strcmp(argv[1], "--help") == 0))
    return syntax(), 0;
  if (argc < 2 || argc > 4) return usage();
  const char* word = argv[1];
  if (strcompare(word, "ON") == 0) {
    if (argc == 3) return commandOn(argv[0], word, argv[2]);
    if (argc == 4 && std::strcmp(argv[3], kInternalStartFlag) == 0) return runDaemon(argv[2]);
    return usage();
  }
  if (strcompare(word, "OFF") == 0) return argc == 2 ? commandOff() : usage();
  if (strcompare(word, "INFO") == 0) return argc == 2 ? commandInfo() : usage();
  if (strcompare(word, "FORMAT") == 0)
    return commandFormat(argc > 2 ? argv[2] : nullptr, argc > 3 ? argv[3] : nullptr);
  return usage();
}

}  // namespace
}  // namespace kmx::trace

int main(int argc, char** argv) {
  int rc = 1;
  try {
    rc = kmx::trace::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kmxtrc: the command could not be completed: %s\n", e.what());
  }
  std::fflush(stdout);
  return rc;
}
