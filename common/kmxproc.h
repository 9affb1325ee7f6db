// kmxproc.h: processes, lockable files, services and ports, bind files, temporary names
// and the platform's user answers.
//
// _bestStartProgram, _bestExecCommand, _bestGetBindFile and _bestGetTempFile return
// text in a buffer of the calling thread that the next call of the same function in that
// thread overwrites; callers copy what they keep.
#ifndef KMXPROC_H
#define KMXPROC_H

#include <stdint.h>

#include "kmxapi.h"

#ifdef __cplusplus
extern "C" {
#endif

// A process id of the operating system.
typedef int32_t KmxPid;

// A file opened by _bestFileOpenLockable; the caller holds it until _bestFileClose.
typedef struct KmxLockableFile KmxLockableFile;

// ---- processes -----------------------------------------------------------------------------

// Starts program, found on the search path ($PATH; a name with "/" as it stands), with
// argCount arguments from args, each passed to the program as one argument exactly as
// given. daemon 0 or 2: the program gets a session of its own with its standard streams
// on /dev/null; any other value: it shares the caller's session and streams. No
// descriptor beyond the standard streams is inherited. Returns the process id, 0 when
// the program is not found or cannot be started (or an argument is null).
KMX_API KmxPid _bestStartProgram(const char* program, long argCount, char** args, long daemon) noexcept;

// Splits commandLine at blanks: the first word is the program, the others (at most 100;
// more are ignored) its arguments; an argument that begins with a double quote runs to
// the next double quote, blanks included, without the quotes. Starts it as
// _bestStartProgram with daemon 0. Returns the process id, -1 when the line cannot be
// copied (or is null), 0 when the program cannot be started.
KMX_API KmxPid _bestExecCommand(const char* commandLine) noexcept;

// Waits without time limit until process thePid has ended (any process, not only a
// child); returns at once when there is no such process.
KMX_API void _bestWaitProgram(KmxPid thePid) noexcept;

// Reaps, without waiting, the programs started here that have ended. Returns 0.
KMX_API int _bestWaitChild(void) noexcept;

// Ends process thePid: SIGTERM, then SIGKILL after a short grace period. Does nothing
// when there is no such process or thePid is not positive.
KMX_API void _bestKillChild(KmxPid thePid) noexcept;

// Sleeps that many seconds.
KMX_API void _bestSleep(uint32_t seconds) noexcept;

// ---- lockable files ------------------------------------------------------------------------

// Opens fname for reading and writing, shared with other openers, created when missing
// and kept when present; writes reach the disk before they return. Null when it cannot
// be opened.
KMX_API KmxLockableFile* _bestFileOpenLockable(const char* fname) noexcept;
// Locks bytes 0 to 2147483646 without waiting: nonzero when taken, 0 when another
// handle (of this or another process) holds the lock.
KMX_API int _bestFileLock(KmxLockableFile* file) noexcept;
// Releases that lock; nonzero when released.
KMX_API int _bestFileUnlock(KmxLockableFile* file) noexcept;
// Writes len bytes of buf at the current position; nonzero when all were written.
KMX_API int _bestFileWrite(KmxLockableFile* file, const void* buf, long len) noexcept;
// Closes the file (releasing its lock) and frees the handle. Null is ignored.
KMX_API void _bestFileClose(KmxLockableFile* file) noexcept;
// 1 when fd is an open file descriptor of this process, else 0.
KMX_API int kmxFileIdOpen(long fd) noexcept;

// ---- sockets, services and ports -----------------------------------------------------------

// Starts the socket library; on this platform there is nothing to start, so it may be
// called any number of times.
KMX_API void _bestInitializeSocks(void) noexcept;
// The port of serviceName for protocolName ("tcp" when null) in host byte order; 0 when
// serviceName is null or not in the services database.
KMX_API long _bestGetService(const char* serviceName, const char* protocolName) noexcept;
// The first port of KMXPORTRANGE ("first,last") of the extender's instance profile; 0
// when the value is missing or does not begin with a port number.
KMX_API long _bestGetPXNPort(void) noexcept;

// ---- bind files and temporary names --------------------------------------------------------

// The path of bind file fname found on the search path (".bnd" added when the name has
// no extension), else in $KMXPATH/bin, else fname itself. prod_dir is not used. Per-thread buffer of 1001
// bytes; null when fname is null or the path does not fit.
KMX_API const char* _bestGetBindFile(const char* prod_dir, const char* fname) noexcept;

// A new temporary file name "<dir>/<unique><7 symbols>.<ext>" that names no file, where
// dir is path, else RQLMMTEMP, else TMP (both through _bestGetenv), else "/tmp". The file
// is created empty (mode 0600) so that no other thread or process can take the same
// name. Per-thread buffer of 1001 bytes; null when no file can be created there or the
// name does not fit. A unique character of 0, and a null ext, add nothing.
KMX_API const char* _bestGetTempFile(const char* path, unsigned char unique, const char* ext) noexcept;

// Advances the process's name generator and fills pattern's one "%s" with the next seven
// symbols (digits and lower-case letters); "%%" gives "%". name must hold 1001 bytes.
// Returns name, or null when pattern is null, holds another "%" sequence, or the result
// does not fit.
KMX_API char* _bestGenerateTempFileName(const char* pattern, char* name) noexcept;

// ---- the platform's user answers -----------------------------------------------------------

// Writes the extender's administrative group name "TAVO" into groups (at most length
// bytes with the NUL; nothing when length is below 1). user is not used.
KMX_API void _bestGetUserGroups(const char* user, char* groups, long length) noexcept;
// 1: no user switch is needed on this platform.
KMX_API int _bestRunningAs(const char* user) noexcept;

#ifdef __cplusplus
}

#include <string>
#include <vector>

namespace kmx::proc {
// The words of a command line as _bestExecCommand splits it: at blanks, the first word the
// program, at most 100 arguments; an argument that begins with a double quote runs to the next
// double quote, blanks included, without the quotes.
KMX_API std::vector<std::string> splitCommandLine(const std::string& line);
// Where _bestGetBindFile looks for bind file fname after the search path: $KMXPATH/bin/<fname>
// (".bnd" added when the name has no extension); empty when KMXPATH is not set or fname names a
// directory.
KMX_API std::string installedBindFile(const std::string& fname);
}  // namespace kmx::proc
#endif

#endif
