// process.h: starting, waiting for and terminating processes; the program search path.
//
// Processes are started with posix_spawn. The child inherits the caller's environment
// and working directory but no descriptor above standard error. A process that gets a
// "console of its own" becomes the leader of a new session with its standard input,
// output and error on /dev/null; otherwise it shares the caller's session and standard
// streams. Waiting and terminating work for any process id, not only for children:
// children are reaped with waitpid, other processes are watched through a pidfd.
#ifndef KMX_OS_PROCESS_H
#define KMX_OS_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "kmxapi.h"

namespace kmx::os {

enum class Console {
  shared,      // the caller's session and standard streams
  newSession,  // a session of its own, standard streams on /dev/null
};

// Starts the program at path with the argument vector argv (argv[0] included). Returns
// the new process id, or -1 with the saved errno in *err (when not null) when the program
// cannot be started. The child is remembered so that reapChildren() can collect it.
KMX_API pid_t spawnProgram(const std::string& path, const std::vector<std::string>& argv, Console console,
                           int* err = nullptr);

// Looks name up as the shell does: a name holding "/" is taken as it stands; otherwise
// each directory of $PATH in turn (an empty entry is the current directory; without
// $PATH the system's default path). defaultExt (such as ".bnd", may be empty) is added
// when the last component of name has no extension. A candidate counts when it is a
// regular file that access(2) allows with accessMode (X_OK for programs, R_OK for data
// files). Returns the path found, or the empty string.
KMX_API std::string searchPath(std::string_view name, std::string_view defaultExt, int accessMode);

// Waits without time limit until process pid has ended; returns at once when there is no
// such process (or pid is not positive). A child of this process is reaped.
KMX_API void waitProcess(pid_t pid);

// Waits without time limit until child pid (started by this process) has ended and reaps it.
// Its exit status, 128 + the signal that ended it, or -1 when pid is no child of this process.
KMX_API int waitChildStatus(pid_t pid);

// Grace period between the polite and the forced end of a process.
constexpr std::chrono::milliseconds kTerminateGrace{3000};

// Ends process pid: SIGTERM, then SIGKILL when it has not ended after grace. Returns
// false, doing nothing, when pid is not positive, names no process or may not be
// signalled. A child started by spawnProgram is reaped.
KMX_API bool terminateProcess(pid_t pid, std::chrono::milliseconds grace = kTerminateGrace);

// Reaps, without waiting, every child started by spawnProgram that has ended. Returns
// how many were reaped. Children started otherwise are left to their owners.
KMX_API int reapChildren();

// Makes the stop signals SIGTERM, SIGINT and SIGHUP, and the signals in more, reach this
// process whatever its parent left it: they are taken out of the calling thread's signal
// mask (a blocked mask and an ignored disposition survive exec) and each gets handler
// through sigaction (SA_RESTART), or its default action when handler is null. A server calls
// it first thing in main, before it starts any thread, so that every thread inherits the
// unblocked mask. Returns false when a call failed (the process is left as far as it got).
KMX_API bool takeStopSignals(void (*handler)(int), std::initializer_list<int> more = {});

// The program name of live process pid (the kernel's short command name, at most 15
// characters), or the empty string when there is no such process or it has ended and
// not yet been reaped. Lets a caller tell its own helper from a process that took over
// a recycled id.
KMX_API std::string processProgramName(pid_t pid);

}  // namespace kmx::os

#endif
