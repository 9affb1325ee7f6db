// owner_file.h: the files root's tools read and write in an instance's directories, which belong
// to the instance's owner account (data/ with the server's settings and access files, the
// instance directory with its node file). Each is read and written by a process of the owner's
// account, opened below a descriptor of its directory without following a link and checked to
// be a regular file of the owner's: a link or another file the owner put in its place reaches
// nothing that account could not reach itself, and nothing of root's.
#ifndef RQL_INSTANCE_OWNER_FILE_H
#define RQL_INSTANCE_OWNER_FILE_H

#include <sys/types.h>

#include <string>

#include "account.h"

namespace kmx::rql {

// The text of the regular file name in the directory dir, both the owner's (with rootMayOwn, a
// file of root's there too, as an older tool left the node file). Throws kmx::Error (saying which
// file and why) when it cannot be read or is no such regular file.
std::string readOwnerFile(const Account& owner, const std::string& dir, const std::string& name,
                          bool rootMayOwn = false);

// Replaces (or makes) the file name in the directory dir with text and mode: written to a new
// file name.new (any old one removed first, made with O_EXCL), renamed over name, so that a
// reader meets the old text or the new one. Throws kmx::Error on failure.
void writeOwnerFile(const Account& owner, const std::string& dir, const std::string& name,
                    const std::string& text, mode_t mode);

// Appends text to the regular file name of the owner's in the directory dir. Throws kmx::Error on
// failure.
void appendOwnerFile(const Account& owner, const std::string& dir, const std::string& name,
                     const std::string& text);

// The owner account of the directory dir (no link followed): the account of the instance whose
// data directory it is. Throws kmx::Error when it is no directory, is root's, or its owner is no
// account of this machine.
Account directoryOwner(const std::string& dir);

}  // namespace kmx::rql

#endif
