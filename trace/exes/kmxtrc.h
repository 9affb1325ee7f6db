// kmxtrc.h: what the files of the program kmxtrc share: the commands (ON, OFF, INFO,
// the daemon, FORMAT), message printing and the record type names.
#ifndef KMX_TRACE_EXES_KMXTRC_H
#define KMX_TRACE_EXES_KMXTRC_H

#include <string>

namespace kmx::trace {

// The flag that makes "kmxtrc ON file" run as the daemon itself; compared exactly.
constexpr const char* kInternalStartFlag = "--internal-start-daemon--";

// Prints message number id of the catalogue whole (identifier included) on standard
// output; text is its KMXnnnnX_msg, insert its one insert (or null).
void printMessage(unsigned long id, const char* text, const char* insert = nullptr);
// The message's text after its 10-character identifier, with up to seven inserts; the
// result lives in the calling thread's message buffer until the next message call.
const char* messageBody(unsigned long id, const char* text, const char* i1 = nullptr,
                        const char* i2 = nullptr, const char* i3 = nullptr, const char* i4 = nullptr,
                        const char* i5 = nullptr, const char* i6 = nullptr, const char* i7 = nullptr);

// Says why a command failed: "kmxtrc: <why>" on standard error, after what standard output
// holds so far.
void printReason(const std::string& why);

// The name of record type 1 to 9 ("api/data" .. "fnc/retcode"). Any other value prints
// KMX0275E and ends the program with exit code 1.
const char* traceTypeName(long type);

// The commands; each returns the program's exit code.
// argv0 and word are the program's name and the command word as typed.
int commandOn(const char* argv0, const char* word, const char* file);
int commandOff();
int commandInfo();
// Runs as the trace daemon writing into file; returns only on a start error (1).
int runDaemon(const char* file);
// FORMAT [input [output]]: a null name means standard input / output.
int commandFormat(const char* input, const char* output);

}  // namespace kmx::trace

#endif
