// lock_holders.h: who holds the locks of a table, for the message of a statement of a stored
// procedure that waited too long for one of them (SQLCODE -911).
#ifndef KMX_COMM_LOCK_HOLDERS_H
#define KMX_COMM_LOCK_HOLDERS_H

#include <string>

#include "kmxapi.h"
#include "rqlcli.h"

namespace kmx::comm {

// Inside a stored procedure's CALL: the sessions of the current database that hold a lock of
// table ("SCHEMA.NAME", as the server folds unquoted names), but the session of the server
// process failingPid (its own locks are not what it waited for), each described as "session
// <pid> of <login> (<program>), <lock mode>, <state>" (program and state where the server shows
// them), joined by "; ". Read in a session of the procedure's own
// (SQLConnectProcedureSession), since the one that waited may be in a failed unit of work.
// Empty when no other session holds a lock of the table or the sessions cannot be read.
KMX_API std::string lockHolders(SQLHENV env, const std::string& table, const std::string& failingPid);

}  // namespace kmx::comm

#endif
