// file_access.h: which files the request server opens for file bindings. A client names
// the file of a file-bound parameter or column; the server opens it with its own rights,
// so only names inside the directories that the file-name settings list are taken.
#ifndef KMX_NSQLSERV_FILE_ACCESS_H
#define KMX_NSQLSERV_FILE_ACCESS_H

#include <string>
#include <vector>

#include "kmxapi.h"

namespace kmx::srv {

// The directories the file-name settings list (RQLMMPATH, RQLMMSTORE, RQLMMEXPORT,
// RQLMMTEMP and the same four of each extender: RQLIMAGE..., RQLAUDIO..., RQLVIDEO...,
// ';'-separated), each resolved to its real path; entries that are empty or do not
// resolve are left out. Read from the environment at each call.
KMX_API std::vector<std::string> fileBindingDirectories();

// Empty when the file name may be opened for a file binding: after ".." and symbolic
// links of its directories are resolved it lies inside one of the directories (itself
// not one of them), and its last component is not a symbolic link. Else a sentence saying
// why it is refused. A relative name is taken from the server's working directory, as
// the call-level interface would open it.
KMX_API std::string fileBindingRefusal(const std::string& name);

}  // namespace kmx::srv

#endif
