// pipe_path_int.h: where the named pipes of the instance live as Unix-domain sockets.
// Shared by the files of comm/ only.
//
// "\\.\PIPE\TAVOSYS\<instance>\<name>" is the socket "<root>/TAVOSYS/<instance>/<name>":
// root is $KMXPIPEROOT, default "/tmp/.kmxpipe" (kmx::os::instancePipeDirectory); "\" and "/" in the name
// separate subdirectories, and empty components are skipped (so "\trace\queue" is the socket "queue" in the
// subdirectory "trace"). A component beginning with "." (such as ".." or a lock file's name) or a NUL byte
// makes the name invalid, so that no name reaches outside the instance's directory.
#ifndef KMX_COMM_PIPE_PATH_INT_H
#define KMX_COMM_PIPE_PATH_INT_H

#include <sys/types.h>

#include <string>

#include "istring.h"

namespace kmx::comm {

// Modes: the root and TAVOSYS are shared and sticky; the instance's directory and the
// subdirectories below it belong to the instance's owner and group (setgid, so that
// everything below keeps the group), and are closed to every other local user; sockets
// and lock files are read-write for owner and group.
constexpr unsigned kSharedDirMode = 01777;
constexpr unsigned kInstanceDirMode = 02770;
constexpr unsigned kSocketMode = 0660;

struct PipeLocation {
  std::string instanceDir;  // <root>/TAVOSYS/<instance>
  std::string path;         // the socket
  std::string lockPath;     // the name's lock file, beside the socket
};

// The instance name the pipe paths use.
IString pipeInstanceName();
// The pipe's name in the system's notation: "\\.\PIPE\TAVOSYS\<instance>\<name>".
IString pipeDisplayName(const IString& name);
// The location of a pipe name; false when the name or the instance name is not valid.
bool pipeLocation(const IString& name, PipeLocation* out);
// Creates the directories of a location for a listening server: the root and TAVOSYS
// shared and sticky, both of this process's account or root (whoever owns one of them can
// rename what lies in it and put a socket of its own in its place), the instance's directory and those
// below it private, of this process's account or root (group: $KMXPIPEGROUP when set,
// else the instance's pipe group when this process is in it, else the creator's).
// 0, or -1 with the saved errno in *err and, when why is not null, a sentence saying
// which directory was refused and why.
int preparePipeDirectories(const PipeLocation& loc, int* err, std::string* why = nullptr);

// The account that owns the instance (the account its database server runs as), which may
// serve its pipes and use them beside root and this process's own account; -1 when the
// instance cannot be found.
uid_t pipeInstanceOwner();

}  // namespace kmx::comm

#endif
