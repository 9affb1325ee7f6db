// profile.h: where an RQL instance lives, from the environment and the database
// manager's registry profile. Used by librqlcli and by the tool rql.
//
// Registry values (HKEY_LOCAL_MACHINE):
//   "SOFTWARE\KTX\RQL\GLOBAL_PROFILE"  RQLINSTDEF   the default instance
//   "SOFTWARE\KTX\RQL\PROFILES\<inst>" RQLINSTPROF  the directory holding the instance directory
// The instance directory <RQLINSTPROF>/<inst> holds data/ (the server's cluster),
// socket/ (its Unix socket) and rqlnodes.cfg (the node list).
#ifndef RQL_CLI_PROFILE_H
#define RQL_CLI_PROFILE_H

#include <string>
#include <string_view>

namespace kmx::rql {

inline constexpr char kGlobalProfileKey[] = "SOFTWARE\\KTX\\RQL\\GLOBAL_PROFILE";
inline constexpr char kProfilesKey[] = "SOFTWARE\\KTX\\RQL\\PROFILES";
// The server's port number: it only names the socket file, as no TCP listener is opened.
inline constexpr int kServerPort = 5432;

// The database roles the request server kmxsrv logs in as (the instance owner's account
// is mapped to both): the one of its updatable connections reads and writes the tables of
// every schema but is no superuser; the one of its shared read-only connection only reads.
inline constexpr char kRequestServerRole[] = "KMXSRV";
inline constexpr char kRequestReaderRole[] = "KMXSRVRO";
// A name kept from users: the role stored procedures' sessions of their own once logged in as. It
// holds no right and no role and cannot log in; such a session logs in as its caller's own role
// (spi_driver.cpp), so that nothing in it can take another role.
inline constexpr char kProcedureRole[] = "KMXPROC";
// The role without login that owns the extender's schema TAVOSYS and alone may define functions
// of the language rqlc (besides superusers); the updatable role is its only member, so the enable
// procedures, whose DDL the request server runs, define the extender's objects.
inline constexpr char kExtenderRole[] = "TAVOSYS";
// The role without login and without rights of its own that the updatable role takes for the
// moment it sets an enabled column to NULL at disable: the table owner's triggers and policies
// fired by that statement run with no more rights than UPDATE on that one column.
inline constexpr char kNullerRole[] = "KMXNULLER";

// The key of one instance's profile.
std::string instanceProfileKey(std::string_view instance);

// Reads a text value of this machine's registry; false when absent or unreadable.
// A terminating NUL stored with the value is dropped.
bool readProfileText(std::string_view key, std::string_view name, std::string* out);
// Writes a text value (stored with its terminating NUL); false on failure.
bool writeProfileText(std::string_view key, std::string_view name, std::string_view value);

// The current instance: RQLINSTANCE, else RQLINSTDEF of the global profile; empty
// when neither names one.
std::string currentInstance();

// The instance directory of instance (RQLINSTPROF + "/" + instance); empty when the
// instance has no profile.
std::string instanceDir(std::string_view instance);

// True when name is usable as an instance, database or user name: 1 to 30 letters,
// digits and '_', starting with a letter. These names become paths, accounts and SQL
// identifiers, so nothing else is accepted.
bool isPlainName(std::string_view name);

std::string upperCase(std::string_view s);
std::string lowerCase(std::string_view s);

// What to add to the server's refusal of a connection when the refusal says that the
// connecting account is no user of the instance: its socket directory denied (the account
// is not in the socket group), no role of that name, or no mapping of the account to one.
// Names the administrator's command that makes the account a user ("rql user add");
// empty for every other refusal (a stopped server, a missing database).
std::string notAUserHint(std::string_view serverMessage, std::string_view instance, std::string_view account);

}  // namespace kmx::rql

#endif
