// userfile.h: opening a file named by a user's request.
//
// A name that comes with a request (an import file, a stored file, a file binding, an
// export target) may name a FIFO, a device or a symbolic link that someone put there. An
// open of a FIFO waits for a partner for ever, in a process that nothing but SIGKILL then
// ends. So such files are opened without waiting and without following a final symbolic
// link, and only a regular file is kept.
#ifndef KMX_OS_USERFILE_H
#define KMX_OS_USERFILE_H

#include <sys/types.h>

#include <cstdio>
#include <string>

#include "kmxapi.h"

namespace kmx::os {

// Opens path with flags (O_RDONLY, O_WRONLY | O_CREAT | O_TRUNC, ...; mode for a new
// file) adding O_NONBLOCK, O_NOFOLLOW and O_CLOEXEC, checks with fstat that the descriptor
// is a regular file and then clears O_NONBLOCK again. The descriptor, or -1 with errno set:
// ELOOP for a symbolic link, EISDIR for a directory, EINVAL for anything else that is not a
// regular file (FIFO, socket, device), or the error of the open itself.
KMX_API int openRegularFile(const std::string& path, int flags, mode_t mode = 0666) noexcept;

// The same as a stream: mode as for fopen ("rb", "wb", "ab", with "+"), new files 0666
// before the umask. Null with errno set as above (EINVAL also for a mode it does not know).
KMX_API std::FILE* openRegularStream(const std::string& path, const char* mode) noexcept;

}  // namespace kmx::os

#endif
