// mgr_int.h: what the programs of the database migration share inside kmxmgrs: the migration
// log, the step convention, and a statement runner over the call-level interface that binds
// every value as a parameter.
#ifndef KMX_MIGRATE_MGR_INT_H
#define KMX_MIGRATE_MGR_INT_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rqlcli.h"

namespace kmx::mgr {

// The migration log "xmigrate.log" in RQLMMTEMP, opened without following a final link,
// created anew by the first program and appended to by the others.
class Log {
 public:
  Log() = default;
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  ~Log() { close(); }
  // false: RQLMMTEMP unset (*envMissing true) or the file cannot be opened.
  bool open(bool truncate, bool* envMissing);
  void close();
  bool isOpen() const { return f_ != nullptr; }
  void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  std::FILE* f_ = nullptr;
};

// What the migration says when the connection of its session is lost under a run (its server
// process ended, or the database server restarted): the tables done stay done, the one under
// way was rolled back with the session, and the next run goes on from there. The SQLCODE the
// call-level interface gives a connection that is gone is kConnectionLost (SQL30081N).
inline constexpr char kLostConnectionText[] =
    "the connection to the database was lost; run the migration again to finish it";
constexpr int32_t kConnectionLost = -30081;

using Value = std::optional<std::string>;
using Row = std::vector<Value>;

class Db;

// The step of a program: its name is recorded before each action; a failure writes
// "%s: %s FAILED!\n" and "step %s failed in program %s" into the message, followed, when the
// failing statement of db waited too long for a lock, by ": " and the table and the sessions
// holding it (Db::lockWait).
struct Step {
  const char* program;
  Log& log;
  std::string name;
  std::string* message;  // the program's message output (may be null)
  void operator()(const std::string& step) { name = step; }
  void failed();
  void failed(const Db& db);
};

// Statements on one connection. Results: 0, 1 (a warning), 100 (no row) or a negative
// SQLCODE; every value goes in as a '?' parameter of type character.
class Db {
 public:
  Db(SQLHENV env, SQLHDBC dbc, Log& log) : env_(env), dbc_(dbc), log_(log) {}
  int32_t exec(const std::string& sql, const std::vector<Value>& params = {});
  // The rows of a query, every column read as text.
  int32_t query(const std::string& sql, const std::vector<Value>& params, std::vector<Row>* rows);
  // The first column of the first row; 100 without a row (or a null value).
  int32_t value(const std::string& sql, const std::vector<Value>& params, std::string* out);
  int32_t commit();
  int32_t rollback();
  int32_t lastSqlcode() const { return sqlcode_; }
  const std::string& lastMessage() const { return message_; }
  SQLHENV env() const { return env_; }
  SQLHDBC dbc() const { return dbc_; }
  Log& log() { return log_; }

  // The table (SCHEMA.NAME) the statements of the scope work on: one of them that waits too
  // long for a lock (-911) has the table and the other sessions holding locks of it described
  // in lockWait(), so that a run stopped by another session's lock says whose it is.
  class On {
   public:
    On(Db& db, const std::string& table);
    ~On() { db_.on_ = before_; }
    On(const On&) = delete;
    On& operator=(const On&) = delete;

   private:
    Db& db_;
    std::string before_;
  };
  // After a statement of an On scope that failed with -911: "the table T is locked by H" (H the
  // sessions, lock_holders.h); else empty. Cleared by the next statement.
  const std::string& lockWait() const { return lockWait_; }
  // The same for a statement that code of another library ran on this connection and that
  // failed with -911.
  void noteLockWait();

 private:
  int32_t run(const std::string& sql, const std::vector<Value>& params, std::vector<Row>* rows);
  SQLHENV env_;
  SQLHDBC dbc_;
  Log& log_;
  int32_t sqlcode_ = 0;
  std::string message_;
  std::string on_;        // the table of the current On scope
  std::string pid_;       // the server process of this session, read by the first On scope
  std::string lockWait_;  // see lockWait()
};

// The kinds of media the migration knows, in the order they are migrated.
struct Kind {
  const char* word;    // IMAGE, AUDIO, VIDEO
  const char* type;    // RQLIMAGE, ...
  const char* like;    // the letters the table query looks for in the extender name
  int number;          // 2 image, 1 audio, 3 video
  const char* attrs;   // the attribute columns after PK, IDENTITY, BID, VALIDFLAG
  const char* copied;  // the attribute columns copied from the old attribute table
};
const std::vector<Kind>& kinds();

// A name the migration puts into a statement: an ordinary identifier, else false.
bool ordinaryName(const std::string& s);
// Text cut at its first blank (CHAR values of the catalog).
std::string cutAtBlank(const std::string& s);
// Whether the table TAVOSYS.<name> (or schema.name) has a column; -1 when the table is missing.
int hasColumn(Db& db, const std::string& schema, const std::string& table, const std::string& column);
// The table space of a table, empty when it does not exist.
std::string tableSpace(Db& db, const std::string& schema, const std::string& table);

// The owner of a user table (mgr_owner.cpp): its role, and whether that is a superuser.
struct UserTable {
  std::string owner;
  bool superuser = false;
};
// 0, -204 when the table does not exist, or the failing SQLCODE.
int32_t userTableOf(Db& db, const std::string& qualifier, const std::string& table, UserTable* out);

// The session a user table's rows are read and rewritten in: the migration's own (admin) when
// the table's owner is a superuser, else a session of its own that logs in as the owner and
// holds no role above the owner's. Its unit of work is rolled back when it goes unless
// committed.
class OwnerSession {
 public:
  explicit OwnerSession(Db& admin) : admin_(admin) {}
  OwnerSession(const OwnerSession&) = delete;
  OwnerSession& operator=(const OwnerSession&) = delete;
  ~OwnerSession();
  // 0, else why names what failed.
  int32_t open(const UserTable& t, std::string* why);
  Db& db() { return owner_ ? *owner_ : admin_; }
  // A session of its own (with a unit of work of its own), not the migration's.
  bool own() const { return owner_ != nullptr; }

 private:
  Db& admin_;
  SQLHDBC dbc_ = 0;
  std::unique_ptr<Db> owner_;
};

// The (old, new) handles of each column of a table.
using HandlePairs = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;

// Rewrites the handles of the table's own rows (not its inheritance children's) on db, the
// session of the table's owner, with its triggers disabled and given back their states, and
// checks that no row kept an old handle. Commits nothing. 0, else why names what failed.
int32_t rewriteHandles(Db& db, const Kind& k, const std::string& qualifier, const std::string& table,
                       const HandlePairs& pairs, std::string* why);

// The tables a run that ended early had committed but whose rows (in their owners' sessions)
// or triggers were not yet done (the marker rows of TAVOSYS.MIGRATEKEYS): each is finished.
// A table whose lock was waited for too long has the lock's holders in *lockWait (may be null).
int32_t finishPendingTables(Db& db, const std::string& database, Log& log, std::string* lockWait = nullptr);

// The per-kind migration of dbmgr2 (one kind's enabled tables). skipped receives the tables
// that were left as they were; message the failing step; lockWait (may be null), when a table
// failed by waiting too long for a lock, the table and the sessions holding it (Db::lockWait).
// After each table is committed its feature catalogs are re-keyed by rekeyStep as rekey, a step
// of the calling program (null: one of dbmgr2's own, writing message): a failure there ends the
// kind with its code, the table staying migrated and the pairs not re-keyed kept, and what failed
// is in rekey's message only.
int32_t migrateKind(Db& db, const std::string& database, const Kind& kind, const std::string& tableQuery,
                    std::vector<std::string>* skipped, std::string* message, std::string* lockWait = nullptr,
                    Step* rekey = nullptr);

// The feature catalogs of image columns re-keyed from the pending (old, new) handles of the
// tables migrated and committed; finishPendingTables first. 0, else the failing code, with
// *failure (may be null) saying what failed, for the caller's message: the table whose lock was
// waited for too long and the sessions holding it (Db::lockWait), or the first catalog file
// that did not open and why (the pairs of that catalog then stay for the next run).
int32_t rekeyPending(Db& db, const std::string& database, Log& log, std::string* failure = nullptr);

// rekeyPending as the step "re-key the feature catalogs of migrated tables" of step's program,
// at the start of a run (the pairs a run left) and after each table: a failure is recorded by
// step (its message then ": " and rekeyPending's failure) and the unit of work rolled back.
// 0, else the failing code.
int32_t rekeyStep(Db& db, const std::string& database, Step& step);

// Re-keys one feature catalog in a directory for a list of (old, new) handles: 0, else non-zero
// (a catalog file that did not open or a directory not usable, named in the log with why).
int32_t rekeyCatalogDirectory(const std::string& directory, const std::string& database,
                              const std::string& catalog,
                              const std::vector<std::pair<std::string, std::string>>& keys, Log& log);

}  // namespace kmx::mgr

#endif
