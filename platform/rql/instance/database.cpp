// database.cpp: rql db create, drop and list, and rql user add, through administrative
// libpq connections to the current instance.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include "account.h"
#include "kmxapi.h"
#include "profile.h"
#include "setup_scripts.h"
#include "owner_file.h"
#include "tool.h"

namespace kmx::rql {
namespace {

// The longest account name "rql user add" accepts: the length of an authorization id.
constexpr size_t kMaxUserName = 8;

// The server's notices to the tool's sessions are left unsaid (a schema that exists already, a
// trigger dropped that was not there); its warnings are said: the setup warns of what it could not
// put right by itself (a schema another role holds at the head of a login's path).
void sayWarnings(void*, const PGresult* r) {
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* text = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  if (severity && text && std::string(severity) == "WARNING") fail(text);
}

std::string quoteIdent(PGconn* c, const std::string& name) {
  char* q = PQescapeIdentifier(c, name.c_str(), name.size());
  std::string r = q ? q : "";
  PQfreemem(q);
  return r;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Looks in every database of the instance for a schema that role's sessions would take as
// role's own (named exactly as role: its "$user" schema; or the lower-case name the dialect
// writes for it) while another role owns it. Sets *found to a description of the first one
// ("the schema ... in ... belongs to ...") or leaves it empty. False (message printed) when a
// database cannot be searched.
bool findSchemaOfAnother(const std::string& dir, const std::string& role, std::string* found) {
  Conn admin(adminConnect(dir, "postgres"));
  if (!admin) return false;
  PGresult* r =
      PQexec(admin.get(), "SELECT datname FROM pg_database WHERE datallowconn AND NOT datistemplate");
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    fail("could not list the databases: " + trimmed(PQresultErrorMessage(r)));
    PQclear(r);
    return false;
  }
  std::vector<std::string> dbs;
  for (int i = 0; i < PQntuples(r); ++i) dbs.emplace_back(PQgetvalue(r, i, 0));
  PQclear(r);
  for (const std::string& db : dbs) {
    Conn c(adminConnect(dir, db));
    if (!c) return false;
    r = PQexecParams(
        c.get(),
        "SELECT n.nspname, pg_get_userbyid(n.nspowner) FROM pg_namespace n "
        "WHERE n.nspname IN ($1::text, lower($1::text)) "
        "AND n.nspowner IS DISTINCT FROM (SELECT oid FROM pg_roles WHERE rolname = $1::text) LIMIT 1",
        1, nullptr, std::vector<const char*>{role.c_str()}.data(), nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      fail("could not search the schemas of \"" + db + "\": " + trimmed(PQresultErrorMessage(r)));
      PQclear(r);
      return false;
    }
    if (PQntuples(r) > 0)
      *found = "the schema \"" + std::string(PQgetvalue(r, 0, 0)) + "\" in \"" + db + "\" belongs to \"" +
               PQgetvalue(r, 0, 1) + "\"";
    PQclear(r);
    if (!found->empty()) return true;
  }
  return true;
}

// Makes the schema named schema, in every database of the instance that has the dialect's
// support objects, through rql_ensure_schema (which gives it to the user of that name).
bool giveOwnSchema(const std::string& dir, const std::string& schema) {
  Conn admin(adminConnect(dir, "postgres"));
  if (!admin) return false;
  PGresult* r =
      PQexec(admin.get(), "SELECT datname FROM pg_database WHERE datallowconn AND NOT datistemplate");
  std::vector<std::string> dbs;
  if (PQresultStatus(r) == PGRES_TUPLES_OK)
    for (int i = 0; i < PQntuples(r); ++i) dbs.emplace_back(PQgetvalue(r, i, 0));
  PQclear(r);
  for (const std::string& db : dbs) {
    Conn c(adminConnect(dir, db));
    if (!c) return false;
    r = PQexec(c.get(), "SELECT to_regproc('sysktx.rql_ensure_schema') IS NOT NULL");
    const bool dialect =
        PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 && std::string(PQgetvalue(r, 0, 0)) == "t";
    PQclear(r);
    if (!dialect) continue;
    r = PQexecParams(c.get(), "SELECT sysktx.rql_ensure_schema($1::text)", 1, nullptr,
                     std::vector<const char*>{schema.c_str()}.data(), nullptr, nullptr, 0);
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok)
      fail("could not make the schema \"" + schema + "\" in \"" + db +
           "\": " + trimmed(PQresultErrorMessage(r)));
    PQclear(r);
    if (!ok) return false;
  }
  return true;
}

// What a database holds of the setup: the text of the setup scripts and of the request
// server's functions, reduced to a number (FNV-1a) that the database keeps as the comment of
// the schema sysktx. A database whose comment differs was set up by another version of the
// tool and gets them again (they are safe to run again).
std::string setupMark() {
  uint64_t h = 1469598103934665603ULL;
  auto add = [&h](const std::string& text) {
    for (unsigned char c : text) {
      h ^= c;
      h *= 1099511628211ULL;
    }
  };
  for (const SetupScript& s : setupScripts()) add(s.sql);
  add(requestServerFunctionsSql());
  char buf[40];
  std::snprintf(buf, sizeof buf, "rql setup %016llx", static_cast<unsigned long long>(h));
  return buf;
}

// Runs the setup scripts and the request server's functions in the database c is connected
// to, then records the mark. False with a message printed on failure.
bool setUpDatabase(PGconn* c, const std::string& db) {
  for (const SetupScript& s : setupScripts())
    if (!adminExec(c, s.sql, ("could not set up the database \"" + db + "\" (" + s.name + ")").c_str()))
      return false;
  return ensureRequestServerFunctions(c) &&
         adminExec(c, "COMMENT ON SCHEMA sysktx IS '" + setupMark() + "'",
                   ("could not mark the database \"" + db + "\" as set up").c_str());
}

}  // namespace

bool updateDatabases(const std::string& dir) {
  Conn admin(adminConnect(dir, "postgres", false));
  if (!admin) {
    fail("the databases were not checked for an older setup: \"" + currentAccount().name +
         "\" is no administrator of the instance; start it as its owner to check them");
    return true;
  }
  PGresult* r = PQexec(admin.get(),
                       "SELECT datname FROM pg_database WHERE datallowconn AND NOT datistemplate "
                       "AND datname <> 'postgres'");
  std::vector<std::string> dbs;
  if (PQresultStatus(r) == PGRES_TUPLES_OK)
    for (int i = 0; i < PQntuples(r); ++i) dbs.emplace_back(PQgetvalue(r, i, 0));
  PQclear(r);
  if (dbs.empty()) return true;
  // Roles made by an older tool lose what the request server no longer holds; users made
  // meanwhile get their procedure sessions' login.
  if (!ensureRequestServerRoles(admin.get()) || !ensureProcedureLogins(dir, admin.get())) return false;
  const std::string mark = setupMark();
  for (const std::string& db : dbs) {
    Conn c(adminConnect(dir, db));
    if (!c) return false;
    // Only databases that "rql db create" set up (they have the schema sysktx).
    r = PQexec(c.get(),
               "SELECT to_regnamespace('sysktx') IS NOT NULL, "
               "COALESCE(obj_description(to_regnamespace('sysktx'), 'pg_namespace'), '')");
    const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1;
    const bool ours = ok && std::string(PQgetvalue(r, 0, 0)) == "t";
    const bool current = ok && mark == PQgetvalue(r, 0, 1);
    PQclear(r);
    if (!ok) {
      fail("could not read the setup of the database \"" + db + "\"");
      return false;
    }
    if (ours && !current && !setUpDatabase(c.get(), db)) return false;
  }
  return true;
}

void fail(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "rql: %s\n", text.c_str());
}

std::string currentInstanceDirOrFail(std::string* instance) {
  std::string inst = currentInstance();
  if (inst.empty()) {
    fail("no instance: set RQLINSTANCE or create an instance");
    return {};
  }
  std::string dir = instanceDir(inst);
  if (dir.empty()) {
    fail("the instance \"" + inst + "\" does not exist");
    return {};
  }
  if (instance) *instance = inst;
  return dir;
}

PGconn* adminConnect(const std::string& dir, const std::string& db, bool report) {
  const std::string sock = dir + "/socket";
  const std::string port = std::to_string(kServerPort);
  const std::string user = upperCase(currentAccount().name);
  // The session's path is the server's own catalog and the database owner's public schema, never
  // the path of the login: the administrator's role may find a schema at the head of its own path
  // that another role holds (in a database set up before such schemas were refused), and the
  // setup's statements would call what that role put there with an administrator's rights.
  const char* keys[] = {"host", "port", "dbname", "user", "application_name", "options", nullptr};
  const char* vals[] = {sock.c_str(), port.c_str(), db.c_str(),
                        user.c_str(), "rql",        "-c search_path=pg_catalog,public",
                        nullptr};
  PGconn* c = PQconnectdbParams(keys, vals, 0);
  if (!c || PQstatus(c) != CONNECTION_OK) {
    if (report) {
      const std::string why = trimmed(c ? PQerrorMessage(c) : "out of memory");
      fail("could not connect to \"" + db + "\": " + why +
           notAUserHint(why, currentInstance(), currentAccount().name));
    }
    if (c) PQfinish(c);
    return nullptr;
  }
  PQsetNoticeReceiver(c, sayWarnings, nullptr);
  return c;
}

bool adminExec(PGconn* c, const std::string& sql, const char* what) {
  PGresult* r = PQexec(c, sql.c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) {
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    fail(std::string(what) + ": " + trimmed(PQresultErrorMessage(r)) +
         (state ? std::string(" (SQLSTATE ") + state + ")" : ""));
  }
  PQclear(r);
  return ok;
}

namespace {

// Gives each user the instance has already (the logins "rql user add" made: no superuser, none of
// the server's own roles) its own schema in the new database c is connected to, as "rql user add"
// gives a user one in each database there is. False with a message printed on failure.
bool giveUsersTheirSchemas(PGconn* c, const std::string& db) {
  Result r(PQexec(c,
                  "SELECT rolname FROM pg_catalog.pg_roles WHERE rolcanlogin AND NOT rolsuper "
                  "AND rolname !~ '^pg_' ORDER BY rolname"));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
    fail("could not list the users of the instance: " + trimmed(PQresultErrorMessage(r.get())));
    return false;
  }
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    const std::string role = PQgetvalue(r.get(), i, 0);
    if (isRequestServerRole(role)) continue;
    std::string schema = role;
    for (char& ch : schema) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    Result made(PQexecParams(c, "SELECT sysktx.rql_ensure_schema($1::text)", 1, nullptr,
                             std::vector<const char*>{schema.c_str()}.data(), nullptr, nullptr, 0));
    if (PQresultStatus(made.get()) != PGRES_TUPLES_OK) {
      fail("could not make the schema \"" + schema + "\" in \"" + db +
           "\": " + trimmed(PQresultErrorMessage(made.get())));
      return false;
    }
  }
  return true;
}

}  // namespace

int dbCreate(const std::string& dbArg) {
  if (!isPlainName(dbArg) || dbArg.size() > 8) {
    fail("\"" + dbArg +
         "\" is not a valid database name (1 to 8 letters, digits and _, starting with a letter)");
    return 2;
  }
  const std::string db = upperCase(dbArg);
  std::string dir = currentInstanceDirOrFail(nullptr);
  if (dir.empty()) return 1;
  {
    Conn admin(adminConnect(dir, "postgres"));
    if (!admin) return 1;
    if (!ensureRequestServerRoles(admin.get())) return 1;
    if (!adminExec(admin.get(),
                   "CREATE DATABASE " + quoteIdent(admin.get(), db) + " TEMPLATE template0 ENCODING 'UTF8'",
                   ("could not create the database \"" + db + "\"").c_str()))
      return 1;
  }
  bool ok = true;
  {
    Conn c(adminConnect(dir, db));
    ok = c != nullptr && setUpDatabase(c.get(), db) && giveUsersTheirSchemas(c.get(), db);
  }
  if (!ok) {  // leave no half-made database behind
    Conn admin(adminConnect(dir, "postgres"));
    if (admin)
      adminExec(admin.get(), "DROP DATABASE IF EXISTS " + quoteIdent(admin.get(), db),
                "could not remove the database");
    return 1;
  }
  return 0;
}

int dbDrop(const std::string& dbArg) {
  if (!isPlainName(dbArg)) {
    fail("\"" + dbArg + "\" is not a valid database name");
    return 2;
  }
  const std::string db = upperCase(dbArg);
  std::string dir = currentInstanceDirOrFail(nullptr);
  if (dir.empty()) return 1;
  Conn admin(adminConnect(dir, "postgres"));
  if (!admin) return 1;
  return adminExec(admin.get(), "DROP DATABASE " + quoteIdent(admin.get(), db),
                   ("could not drop the database \"" + db + "\"").c_str())
             ? 0
             : 1;
}

int dbList() {
  std::string dir = currentInstanceDirOrFail(nullptr);
  if (dir.empty()) return 1;
  Conn admin(adminConnect(dir, "postgres"));
  if (!admin) return 1;
  PGresult* r =
      PQexec(admin.get(),
             "SELECT datname FROM pg_database WHERE datname NOT IN ('postgres','template0','template1') "
             "ORDER BY 1");
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    fail("could not list the databases: " + trimmed(PQresultErrorMessage(r)));
    PQclear(r);
    return 1;
  }
  for (int i = 0; i < PQntuples(r); ++i) std::printf("%s\n", PQgetvalue(r, i, 0));
  PQclear(r);
  return 0;
}

int userAdd(const std::string& user) {
  // The extender keeps an authorization id, and the schema of a user's unqualified tables, in
  // 8 characters: a longer account name would be cut and name another schema.
  if (user.size() > kMaxUserName) {
    fail("\"" + user + "\" cannot be added: an account name has at most " + std::to_string(kMaxUserName) +
         " characters");
    return 2;
  }
  Account acc;
  if (!findAccount(user, &acc)) {
    fail("\"" + user + "\" is not an account of this machine");
    return 2;
  }
  if (acc.uid == 0 && user != "root") {
    fail("\"" + user + "\" is not an account that can be added");
    return 2;
  }
  std::string inst;
  std::string dir = currentInstanceDirOrFail(&inst);
  if (dir.empty()) return 1;
  const std::string role = upperCase(acc.name);
  if (isRequestServerRole(role)) {
    fail("\"" + user + "\" cannot be added: its authorization id is one of the request server's roles");
    return 2;
  }
  // The user's sessions find functions and operators in its own schema before the server's:
  // one that another user made there would stand in for them.
  std::string held;
  if (!findSchemaOfAnother(dir, role, &held)) return 1;
  if (!held.empty()) {
    fail("could not add \"" + user + "\": " + held + "; drop it, or give it and every object in it to \"" +
         role + "\", first");
    return 1;
  }
  // The server's map from operating-system account to authorization id, in the owner's
  // directory data: read and replaced as the owner, never through a link.
  const std::string line = "rql " + acc.name + " \"" + role + "\"";
  try {
    const Account owner = directoryOwner(dir + "/data");
    std::string ident = readOwnerFile(owner, dir + "/data", "pg_ident.conf");
    bool present = false;
    for (size_t at = 0; at < ident.size();) {
      size_t nl = ident.find('\n', at);
      if (nl == std::string::npos) nl = ident.size();
      if (ident.compare(at, nl - at, line) == 0) present = true;
      at = nl + 1;
    }
    if (!present) {
      if (!ident.empty() && ident.back() != '\n') ident += '\n';
      writeOwnerFile(owner, dir + "/data", "pg_ident.conf", ident + line + "\n", 0600);
    }
  } catch (const Error& e) {
    fail(e.what());
    return 1;
  }
  Conn admin(adminConnect(dir, "postgres"));
  if (!admin) return 1;
  PGresult* r = PQexecParams(admin.get(), "SELECT 1 FROM pg_roles WHERE rolname = $1", 1, nullptr,
                             std::vector<const char*>{role.c_str()}.data(), nullptr, nullptr, 0);
  bool exists = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0;
  PQclear(r);
  if (!exists && !adminExec(admin.get(), "CREATE ROLE " + quoteIdent(admin.get(), role) + " LOGIN",
                            ("could not create the login of \"" + user + "\"").c_str()))
    return 1;
  // The user's own schema: first on its path, where its unqualified names go (the lower-case
  // form of the authorization id, as the dialect writes "BOB.T"), made now in each database.
  std::string lowerRole = role;
  for (char& ch : lowerRole) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (!adminExec(admin.get(),
                 "ALTER ROLE " + quoteIdent(admin.get(), role) + " SET search_path = " +
                     quoteIdent(admin.get(), lowerRole) + ", \"$user\", public, sysktx, pg_catalog",
                 ("could not set the schema path of \"" + user + "\"").c_str()))
    return 1;
  if (!giveOwnSchema(dir, lowerRole)) return 1;
  // A procedure the user calls may act for it in a session of its own, which logs in as the
  // user's role (the owner's account mapped to it), with the server's roles made first where
  // they are missing.
  if (!ensureRequestServerRoles(admin.get())) return 1;
  if (!ensureProcedureLogins(dir, admin.get())) return 1;
  if (!adminExec(admin.get(), "SELECT pg_reload_conf()", "could not reload the server settings")) return 1;
  // The socket directory is open to the instance's socket group only, which grants nothing
  // else (an instance made before it existed gets it now).
  struct stat st;
  if (geteuid() == 0 && ::stat((dir + "/data").c_str(), &st) == 0 && st.st_uid != acc.uid) {
    try {
      openSocketDirectory(dir, inst);
      addToGroup(acc.name, serverSocketGroup(inst));
    } catch (const std::exception& e) {
      fail(e.what());
      return 1;
    }
  }
  return 0;
}

}  // namespace kmx::rql
