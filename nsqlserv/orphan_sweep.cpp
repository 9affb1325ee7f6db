// orphan_sweep.cpp: the sweep of staged rows that nobody will consume (see orphan_sweep.h).
//
// Each staged row carries the mark of the statement that staged it (its STAGEDBY, written by the
// UDF from the server module's sqludf_staged_mark), which names that statement's transaction in
// the user's session. A row is an orphan once that transaction has ended
// (SYSKTX.RQL_STAGER_GONE, kmxstaged.h): only that statement's triggers could move it. A row
// without a mark was staged before the server last started. The store files of removed rows, and
// the records of released store files, are dated by the commit of the transaction that wrote
// their rows (PostgreSQL's commit timestamps, switched on by "rql instance create"): such a file
// or record stays while a transaction that began before that commit is open in the database
// (sysktx.oldest_open_transaction(), which "rql db create" makes so that the request server's
// role need not read other sessions' activity). A commit time that is unknown was before the
// server tracked commit times (before its last start) or so long ago that the time was
// discarded: every transaction open now began after it.
//
// Divided into: settings and the statement helper, the catalogue, the removal of rows, the
// removal of store files, store files whose last reference went, store files whose release a
// committed change recorded, the sweep and its thread.
#include "orphan_sweep.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "kmxbcmn.h"
#include "kmxsrv_int.h"
#include "kmxstaged.h"
#include "server_trace.h"

namespace kmx::srv {
namespace {

// ---- settings and the statement helper ------------------------------------------------------

constexpr long kDefaultIntervalSeconds = 600;
constexpr long kMaxIntervalSeconds = 7L * 86400;
// Between full sweeps, the records of released store files are looked at this often, so a
// file goes within seconds of the commit that gave up its last row rather than at the next
// full sweep. An empty records table costs one short query per extender.
constexpr long kReleaseCheckSeconds = 5;

long intervalSetting() {
  const char* v = _bestGetenv("KMXSRV_SWEEPINTERVAL");
  if (!v || !*v) return kDefaultIntervalSeconds;
  char* end = nullptr;
  const unsigned long n = std::strtoul(v, &end, 10);
  if (end == v || *end || n > static_cast<unsigned long>(kMaxIntervalSeconds)) return kDefaultIntervalSeconds;
  return static_cast<long>(n);
}

using Row = std::vector<std::optional<std::string>>;

// The outcome of one statement: its rows (when it returns any), the rows it changed, and
// on failure its SQLCODE and message.
struct Result {
  bool ok = false;
  std::vector<Row> rows;
  long changed = 0;
  long sqlcode = 0;
  std::string message;
};

constexpr long kUndefinedObject = -204;

// Runs sql on c with the texts of params bound as VARCHAR parameters, and fetches every
// row as text. Does not commit.
Result runSql(DBConnection& c, const std::string& sql, const std::vector<std::string>& params = {}) {
  Result r;
  SQLHSTMT h = SQL_NULL_HSTMT;
  if (SQLAllocStmt(c.getDatabaseConnectionHandle(), &h) != SQL_SUCCESS) {
    r.message = "no statement could be allocated";
    return r;
  }
  std::vector<SQLINTEGER> lengths(params.size());
  SQLRETURN rc = SQLPrepare(h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
  for (size_t i = 0; i < params.size() && rc == SQL_SUCCESS; ++i) {
    lengths[i] = static_cast<SQLINTEGER>(params[i].size());
    rc = SQLBindParameter(h, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                          static_cast<SQLUINTEGER>(params[i].size() + 1), 0,
                          const_cast<char*>(params[i].c_str()), lengths[i], &lengths[i]);
  }
  if (rc == SQL_SUCCESS) rc = SQLExecute(h);
  if (rc == SQL_NO_DATA_FOUND) {  // a DELETE that found nothing to remove
    r.ok = true;
  } else if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
    SQLSMALLINT columns = 0;
    SQLNumResultCols(h, &columns);
    std::string buf(PATH_MAX * 2, '\0');
    while (columns > 0 && (rc = SQLFetch(h)) == SQL_SUCCESS) {
      Row row;
      for (SQLUSMALLINT col = 1; col <= static_cast<SQLUSMALLINT>(columns); ++col) {
        SQLINTEGER len = 0;
        SQLRETURN g = SQLGetData(h, col, SQL_C_CHAR, buf.data(), static_cast<SQLINTEGER>(buf.size()), &len);
        if (g == SQL_ERROR || len == SQL_NULL_DATA) {
          row.emplace_back();
        } else if (len >= static_cast<SQLINTEGER>(buf.size())) {
          row.emplace_back(std::string());  // longer than any path: taken as no name
        } else {
          row.emplace_back(std::string(buf.data(), static_cast<size_t>(len)));
        }
      }
      r.rows.push_back(std::move(row));
    }
    if (columns > 0) {
      r.ok = rc == SQL_NO_DATA_FOUND;
    } else {
      SQLINTEGER n = 0;
      if (SQLRowCount(h, &n) == SQL_SUCCESS) r.changed = n;
      r.ok = true;
    }
    r.changed = columns > 0 ? static_cast<long>(r.rows.size()) : r.changed;
  }
  if (!r.ok) {
    SQLCHAR state[6] = {0};
    SQLINTEGER native = 0;
    SQLCHAR text[1025] = {0};
    SQLSMALLINT len = 0;
    if (SQLError(c.getEnvironmentHandle(), c.getDatabaseConnectionHandle(), h, state, &native, text,
                 sizeof text, &len) == SQL_SUCCESS) {
      r.sqlcode = native;
      r.message = reinterpret_cast<char*>(text);
    }
  }
  SQLFreeStmt(h, SQL_DROP);
  return r;
}

bool endTransaction(DBConnection& c, bool commit) {
  return SQLTransact(c.getEnvironmentHandle(), c.getDatabaseConnectionHandle(),
                     commit ? SQL_COMMIT : SQL_ROLLBACK) == SQL_SUCCESS;
}

// ---- the catalogue ------------------------------------------------------------------------

// A name from the catalogue with its trailing blanks dropped, when it is an identifier of
// at most max characters; else nothing (it never becomes part of a statement).
std::optional<std::string> identifier(const std::optional<std::string>& v, size_t max) {
  if (!v) return std::nullopt;
  std::string s = *v;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  if (s.empty() || s.size() > max || !((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')))
    return std::nullopt;
  for (char ch : s)
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_'))
      return std::nullopt;
  return s;
}

// "SCHEMA.TABLE" from the catalogue, when both parts are identifiers.
std::optional<std::string> tableName(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string s = *v;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  const size_t dot = s.find('.');
  if (dot == std::string::npos) return std::nullopt;
  auto schema = identifier(s.substr(0, dot), 128), table = identifier(s.substr(dot + 1), 128);
  if (!schema || !table) return std::nullopt;
  return *schema + "." + *table;
}

struct Extender {
  std::string schema;  // extender schema, e.g. TAVOSYS
  std::string name;    // extender name, e.g. RQLIMAGE
};

// The enabled extenders; an empty list when none is enabled (no catalogue yet).
std::optional<std::vector<Extender>> enabledExtenders(DBConnection& c, std::string* why) {
  Result r = runSql(c, "SELECT EXTENDERSCHEMA, EXTENDERNAME FROM TAVOSYS.EXTENDERINFO");
  endTransaction(c, r.ok);
  if (!r.ok) {
    if (r.sqlcode == kUndefinedObject) return std::vector<Extender>();
    *why = "the enabled extenders could not be read: " + r.message;
    return std::nullopt;
  }
  std::vector<Extender> out;
  for (const Row& row : r.rows) {
    auto schema = identifier(row[0], 8), name = identifier(row[1], 8);
    if (schema && name) out.push_back({*schema, *name});
  }
  return out;
}

// The base metadata tables of the extender's enabled tables and columns; nothing when the
// catalogue cannot be read (then no store file is taken as unnamed).
std::optional<std::set<std::string>> baseMetadataTables(DBConnection& c, const Extender& e) {
  std::set<std::string> tables;
  // Each query in a transaction of its own: a missing table ends the transaction it fails in.
  const Result columns = runSql(c, "SELECT BASEMETATABLENAME FROM " + e.schema + "." + e.name + "COLUMNS");
  endTransaction(c, columns.ok);
  const Result enabled = runSql(
      c, "SELECT BASEMETATABLENAME FROM " + e.schema + ".METATABLENAMES WHERE EXTENDERNAME = ?", {e.name});
  endTransaction(c, enabled.ok);
  for (const Result* r : {&columns, &enabled}) {
    if (!r->ok && r->sqlcode != kUndefinedObject) return std::nullopt;
    for (const Row& row : r->rows)
      if (auto t = tableName(row[0])) tables.insert(*t);
  }
  return tables;
}

// ---- the removal of rows ------------------------------------------------------------------

// True for a row committed before the start of every transaction still open in the database
// (other than the sweep's own); the subquery runs once, after the statement's snapshot, so
// a row the statement sees was committed before the open transactions were looked at. The
// records of released store files are dated so.
const std::string kCommittedBeforeEveryOpenTransaction =
    "NOT COALESCE(pg_xact_commit_timestamp(xmin) >= (SELECT sysktx.oldest_open_transaction()), FALSE)";
// A staged row whose staging transaction has ended (its mark says which it was): no statement
// can move it any more.
const std::string kOrphan = " WHERE " KMX_STAGED_ORPHAN_SQL;

// The commit time of a row's transaction in microseconds since the epoch, as a column.
const char kCommitMicros[] =
    "CAST(FLOOR(EXTRACT(EPOCH FROM pg_xact_commit_timestamp(xmin)) * 1000000) AS BIGINT)";

// A store file named by a removed base row, with the row's staging time in microseconds
// since the epoch (-1 when unknown).
struct NamedFile {
  std::string name;
  long long stagedMicros = -1;
};

bool removeStoreFiles(DBConnection& c, const Extender& e, const std::set<std::string>& tables,
                      const std::vector<NamedFile>& files, long* removed);

// Removes the orphans of one staging table and commits. For the base staging table of e (when
// given) the store files of the removed rows of storage 'X' go first, in the same transaction
// (removeStoreFiles): a process killed after them leaves the rows, which the next sweep removes
// again and finds their files gone, where a commit before them left files that no row names any
// more and no sweep would remove. Rows whose files cannot be decided stay for the next sweep.
// The rows and files removed are added to rows and files. False with why set on failure (rolled
// back).
bool removeOrphans(DBConnection& c, const std::string& table, const Extender* e, long* rows, long* files,
                   std::string* why) {
  std::optional<std::set<std::string>> tables;
  if (e) {
    tables = baseMetadataTables(c, *e);
    if (!tables) {
      *why = "staged rows of \"" + table +
             "\" were left: the metadata tables that may name their files cannot be read";
      return false;
    }
  }
  std::string sql = "DELETE FROM " + table + kOrphan;
  if (e) sql += std::string(" RETURNING STORAGETYPE, FILENAME, ") + kCommitMicros;
  Result r = runSql(c, sql);
  if (!r.ok) {
    endTransaction(c, false);
    if (r.sqlcode == kUndefinedObject && r.message.find("rql_stager_gone") == std::string::npos)
      return true;  // the extender has no such staging table
    *why = "staged rows of \"" + table + "\" could not be removed: " + r.message;
    return false;
  }
  long removed = 0;
  if (e) {
    std::vector<NamedFile> named;
    for (const Row& row : r.rows) {
      if (!row[0] || *row[0] != "X" || !row[1] || row[1]->empty()) continue;
      NamedFile f;
      f.name = *row[1];
      if (row[2]) f.stagedMicros = std::atoll(row[2]->c_str());
      named.push_back(std::move(f));
    }
    if (!removeStoreFiles(c, *e, *tables, named, &removed)) {
      endTransaction(c, false);
      *files += removed;
      *why =
          "staged rows of \"" + table + "\" were left: whether a row still names their files cannot be read";
      return false;
    }
  }
  *files += removed;
  if (!endTransaction(c, true)) {
    *why = "the removal of staged rows of \"" + table + "\" could not be committed";
    return false;
  }
  *rows += r.changed;
  return true;
}

// ---- the removal of store files -----------------------------------------------------------

std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

bool inside(const std::string& path, const std::string& dir) {
  if (dir == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// The real paths of the directories that the lists in the settings name (';'-separated,
// from the server's environment, as the UDFs read them); empty entries are not taken.
std::vector<std::string> listedDirectories(const std::vector<std::string>& settings) {
  std::vector<std::string> dirs;
  for (const std::string& name : settings) {
    const char* v = std::getenv(name.c_str());
    if (!v) continue;
    const std::string list = v;
    for (size_t start = 0; start <= list.size();) {
      size_t end = list.find(';', start);
      if (end == std::string::npos) end = list.size();
      const std::string entry = list.substr(start, end - start);
      if (!entry.empty()) {
        const std::string real = realPath(entry);
        if (!real.empty()) dirs.push_back(real);
      }
      start = end + 1;
    }
  }
  return dirs;
}

// The resolved path of name when it is a file the system wrote into a store directory of
// the extender: an absolute name whose directory lies inside a directory of the store list
// and inside no directory of the import list (a file there may be one a user imported
// from), naming a regular file (not a link). Empty otherwise.
std::string systemStoreFile(const Extender& e, const std::string& name) {
  if (name.empty() || name[0] != '/' || name.find('\0') != std::string::npos) return std::string();
  const size_t slash = name.rfind('/');
  const std::string base = name.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return std::string();
  const std::string parent = realPath(slash == 0 ? "/" : name.substr(0, slash));
  if (parent.empty()) return std::string();
  const std::string path = (parent == "/" ? "" : parent) + "/" + base;
  bool inStore = false;
  for (const std::string& dir : listedDirectories({e.name + "STORE", "RQLMMSTORE"}))
    if (inside(path, dir)) inStore = true;
  if (!inStore) return std::string();
  for (const std::string& dir : listedDirectories({e.name + "PATH", "RQLMMPATH"}))
    if (inside(path, dir) || path == dir) return std::string();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::string();
  return path;
}

// Whether a row of the staging table or of one of the metadata tables still names the
// file (by the name as stored); nothing when that cannot be found out. Each query in a
// transaction of its own, or all in the caller's open transaction (inOpenTransaction: then a
// table dropped since it was listed ends that transaction, and nothing is found out).
std::optional<bool> namedByARow(DBConnection& c, const std::string& stagingTable,
                                const std::set<std::string>& tables, const std::string& name,
                                bool inOpenTransaction = false) {
  std::vector<std::string> all(tables.begin(), tables.end());
  all.push_back(stagingTable);
  for (const std::string& t : all) {
    Result r = runSql(c, "SELECT 1 FROM " + t + " WHERE FILENAME = ? FETCH FIRST 1 ROWS ONLY", {name});
    if (inOpenTransaction) {
      if (!r.ok) return std::nullopt;
    } else {
      endTransaction(c, r.ok);
      if (!r.ok && r.sqlcode == kUndefinedObject) continue;  // a table dropped since it was listed
      if (!r.ok) return std::nullopt;
    }
    if (!r.rows.empty()) return true;
  }
  return false;
}

// Whether the file is still named by a row (namedByARow); true also when that cannot be found out.
bool stillNamed(DBConnection& c, const std::string& stagingTable, const std::set<std::string>& tables,
                const std::string& name) {
  return namedByARow(c, stagingTable, tables, name).value_or(true);
}

// When the regular file at path was last written, in microseconds since the epoch; -1 when it
// is no regular file (or gone).
long long writtenMicros(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
}

// Removes the store files that removed rows named (their delete still open on c) that the
// system wrote, are named by no other row, and were not written after the row was staged
// (then they belong to a later import of the same name); the number removed is added to
// removed. False when whether a row names a file cannot be found out (the transaction then
// cannot go on).
bool removeStoreFiles(DBConnection& c, const Extender& e, const std::set<std::string>& tables,
                      const std::vector<NamedFile>& files, long* removed) {
  const std::string staging = e.schema + "." + e.name + "BASEIMPORT";
  for (const NamedFile& f : files) {
    const std::string path = systemStoreFile(e, f.name);
    if (path.empty()) continue;  // gone already (the sweep that removed it was cut off), or no such file
    const auto named = namedByARow(c, staging, tables, f.name, true);
    if (!named) return false;
    if (*named) continue;
    const long long written = writtenMicros(path);
    if (written < 0 || (f.stagedMicros >= 0 && written > f.stagedMicros)) continue;
    if (::unlink(path.c_str()) == 0) {
      ++*removed;
      KmxTrace::theTrace() << "orphan sweep removed the store file \"" << path.c_str() << "\"" << kendl;
    }
  }
  return true;
}

// ---- store files whose last reference went -------------------------------------------------

// The store files the system wrote that the extender's metadata rows named at the last sweep,
// by extender ("SCHEMA.NAME") and by the name as stored. Kept by the process: a file whose
// last row goes while kmxsrv is down is found through its record instead (below), when the
// base metadata table has the triggers that write one.
std::mutex& namedMutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::set<std::string>>& namedBefore() {
  static std::map<std::string, std::set<std::string>> m;
  return m;
}

// The names of storage 'X' in the metadata tables that are files the system wrote into a
// store directory; nothing when a table cannot be read.
std::optional<std::set<std::string>> namedStoreFiles(DBConnection& c, const Extender& e,
                                                     const std::set<std::string>& tables) {
  std::set<std::string> names;
  for (const std::string& t : tables) {
    Result r =
        runSql(c, "SELECT DISTINCT FILENAME FROM " + t + " WHERE STORAGETYPE = 'X' AND FILENAME IS NOT NULL");
    endTransaction(c, r.ok);
    if (!r.ok && r.sqlcode == kUndefinedObject) continue;  // a table dropped since it was listed
    if (!r.ok) return std::nullopt;
    for (const Row& row : r.rows)
      if (row[0] && !systemStoreFile(e, *row[0]).empty()) names.insert(*row[0]);
  }
  return names;
}

// The start of the oldest transaction open in the database in microseconds since the epoch;
// LLONG_MAX when none is open, nothing when it cannot be read.
std::optional<long long> oldestOpenTransaction(DBConnection& c) {
  Result r = runSql(
      c, "SELECT CAST(FLOOR(EXTRACT(EPOCH FROM sysktx.oldest_open_transaction()) * 1000000) AS BIGINT)");
  endTransaction(c, r.ok);
  if (!r.ok || r.rows.empty()) return std::nullopt;
  return r.rows[0][0] ? std::atoll(r.rows[0][0]->c_str()) : LLONG_MAX;
}

// Removes the store files the system wrote that a metadata row named at the last sweep and
// no row names now: their last row was deleted, or changed to other content, by a committed
// transaction (a transaction still open or rolled back leaves the row visible here). A file
// written since the oldest open transaction began stays: an import of the same name may not
// have staged its row yet. The number removed.
long removeReleasedStoreFiles(DBConnection& c, const Extender& e) {
  const auto tables = baseMetadataTables(c, e);
  if (!tables) return 0;
  auto now = namedStoreFiles(c, e, *tables);
  if (!now) return 0;
  const std::string key = e.schema + "." + e.name;
  std::set<std::string> before;
  {
    std::lock_guard<std::mutex> g(namedMutex());
    before = namedBefore()[key];
  }
  const std::string staging = key + "BASEIMPORT";
  const auto oldest = before.empty() ? std::optional<long long>(LLONG_MAX) : oldestOpenTransaction(c);
  long removed = 0;
  for (const std::string& name : before) {
    if (now->count(name)) continue;
    const std::string path = systemStoreFile(e, name);
    if (path.empty()) continue;  // gone already, or no longer a store file the system wrote
    if (!oldest || stillNamed(c, staging, *tables, name)) {
      now->insert(name);  // asked again at the next sweep
      continue;
    }
    const long long written = writtenMicros(path);
    if (written < 0) continue;
    if (written >= *oldest) {
      now->insert(name);
      continue;
    }
    if (::unlink(path.c_str()) == 0) {
      ++removed;
      KmxTrace::theTrace() << "sweep removed the store file \"" << path.c_str()
                           << "\" that no row names any more" << kendl;
    }
  }
  std::lock_guard<std::mutex> g(namedMutex());
  namedBefore()[key] = std::move(*now);
  return removed;
}

// ---- store files whose release a committed change recorded ---------------------------------

// Removes the store files the system wrote that a committed delete or change gave up. The
// transaction that deletes a base metadata row of storage 'X', or changes its file name, writes
// the name into "<schema>.<extender>RELEASED" itself (a trigger of the base metadata table), so
// the record commits or rolls back with the change, whether kmxsrv runs then or not. A record
// counts once no transaction that began before its commit is still open:
// none can still read a row that names the file. Its file is removed when no row of the
// metadata or staging tables names it and it was not written after the record (then it is
// another import's file of the same name); the records of a name go once it is decided, and
// stay for the next sweep when it cannot be. The number removed.
long removeRecordedStoreFiles(DBConnection& c, const Extender& e) {
  const std::string records = e.schema + "." + e.name + "RELEASED";
  Result r = runSql(c, "SELECT FILENAME, MAX(" + std::string(kCommitMicros) + ") FROM " + records +
                           " WHERE " + kCommittedBeforeEveryOpenTransaction + " GROUP BY FILENAME");
  endTransaction(c, r.ok);
  if (!r.ok || r.rows.empty()) return 0;  // no such table: the database was enabled before records were kept
  const auto tables = baseMetadataTables(c, e);
  if (!tables) return 0;
  const std::string staging = e.schema + "." + e.name + "BASEIMPORT";
  long removed = 0;
  for (const Row& row : r.rows) {
    if (!row[0]) continue;
    const std::string& name = *row[0];
    const long long released = row[1] ? std::atoll(row[1]->c_str()) : -1;
    const std::string path = systemStoreFile(e, name);
    if (!path.empty()) {
      const auto named = namedByARow(c, staging, *tables, name);
      if (!named) continue;  // asked again at the next sweep
      const long long written = writtenMicros(path);
      if (!*named && written >= 0 && (released < 0 || written <= released) && ::unlink(path.c_str()) == 0) {
        ++removed;
        KmxTrace::theTrace() << "sweep removed the store file \"" << path.c_str()
                             << "\" whose last row a committed change released" << kendl;
      }
    }
    // Only the records read: one committed since (a later release of the name) waits for the
    // next sweep, which decides its file.
    Result done =
        runSql(c,
               "DELETE FROM " + records + " WHERE FILENAME = ? AND " + kCommittedBeforeEveryOpenTransaction +
                   " AND COALESCE(" + kCommitMicros + " <= CAST(? AS BIGINT), TRUE)",
               {name, std::to_string(released)});
    endTransaction(c, done.ok);
  }
  return removed;
}

}  // namespace

// ---- the sweep and its thread -----------------------------------------------------------------

SweepOutcome sweepOrphans(DBConnection& c) {
  SweepOutcome out;
  {
    Result r = runSql(c, "SELECT current_setting('track_commit_timestamp')");
    endTransaction(c, r.ok);
    if (!r.ok || r.rows.empty() || !r.rows[0][0] || *r.rows[0][0] != "on") {
      out.why = "the database server does not keep commit times (track_commit_timestamp is off)";
      return out;
    }
    r = runSql(c, "SELECT sysktx.oldest_open_transaction()");
    endTransaction(c, r.ok);
    if (!r.ok) {
      out.why = "the start of the oldest open transaction cannot be read: " + r.message;
      return out;
    }
  }
  out.ran = true;
  const auto extenders = enabledExtenders(c, &out.why);
  if (!extenders) return out;
  for (const Extender& e : *extenders) {
    const std::string prefix = e.schema + "." + e.name;
    std::string why;
    if (!removeOrphans(c, prefix + "ATTRIMPORT", nullptr, &out.rows, &out.files, &why) ||
        !removeOrphans(c, prefix + "BASEIMPORT", &e, &out.rows, &out.files, &why))
      out.why += (out.why.empty() ? "" : "; ") + why;
    out.files += removeRecordedStoreFiles(c, e);
    out.files += removeReleasedStoreFiles(c, e);
  }
  return out;
}

long sweepReleasedStoreFiles(DBConnection& c) {
  std::string why;
  const auto extenders = enabledExtenders(c, &why);
  if (!extenders) return 0;
  long files = 0;
  for (const Extender& e : *extenders) files += removeRecordedStoreFiles(c, e);
  return files;
}

namespace {

// The short pass between full sweeps: only the recorded releases.
void releaseOnce() {
  auto& s = state();
  std::unique_ptr<DBConnection> c(new DBConnection(s.connectName, s.instanceName));
  if (c->rc() != 0) return;  // the next full sweep says why
  const long files = sweepReleasedStoreFiles(*c);
  if (files > 0) KmxTrace::theTrace() << "release pass removed " << files << " store files" << kendl;
}

// One full sweep; false when it could not connect or did not run.
bool sweepOnce(long number) {
  auto& s = state();
  KmxTrace& t = KmxTrace::theTrace();
  std::unique_ptr<DBConnection> c(new DBConnection(s.connectName, s.instanceName));
  if (c->rc() != 0) {
    t << "orphan sweep " << number << " could not connect to the database" << kendl;
    return false;
  }
  const SweepOutcome o = sweepOrphans(*c);
  if (!o.ran) {
    t << "orphan sweep " << number << " did not run: " << o.why.c_str() << kendl;
    // Said once on standard error: nothing staged will be removed until it is mended.
    if (number == 1) std::cerr << "kmxsrv: staged rows are not swept: " << o.why << std::endl;
    return false;
  }
  if (!o.why.empty()) t << "orphan sweep " << number << ": " << o.why.c_str() << kendl;
  t << "orphan sweep " << number << " done: " << o.rows << " staged rows and " << o.files
    << " store files removed" << kendl;
  return true;
}

// A sweep asked for out of turn (after a reconnect), and the sweep thread's wake-up.
std::mutex& wakeMutex() {
  static std::mutex m;
  return m;
}
std::condition_variable& wake() {
  static std::condition_variable cv;
  return cv;
}
bool gSweepAsked = false;

}  // namespace

void startOrphanSweep() {
  const long interval = intervalSetting();
  std::thread([interval] {
    using Clock = std::chrono::steady_clock;
    // A sweep asked for out of turn that could not run (the database server still coming
    // back) is tried again at the next short check, not a whole interval later.
    bool asked = false;
    for (long n = 1;; ++n) {
      const bool retry = !sweepOnce(n) && asked;
      const long wait = !retry          ? interval
                        : interval == 0 ? kReleaseCheckSeconds
                                        : std::min(interval, kReleaseCheckSeconds);
      const auto next = Clock::now() + std::chrono::seconds(wait);
      std::unique_lock<std::mutex> g(wakeMutex());
      const auto wasAsked = [] { return gSweepAsked; };
      if (interval == 0 && !retry) {
        wake().wait(g, wasAsked);
      } else {
        // Short waits with a release pass after each, until the full sweep is due or asked for.
        while (!gSweepAsked && Clock::now() < next) {
          const auto until = std::min(next, Clock::now() + std::chrono::seconds(kReleaseCheckSeconds));
          if (wake().wait_until(g, until, wasAsked) || until >= next) break;
          g.unlock();
          releaseOnce();
          g.lock();
        }
      }
      asked = gSweepAsked || retry;
      gSweepAsked = false;
    }
  }).detach();
}

void requestOrphanSweep() {
  {
    std::lock_guard<std::mutex> g(wakeMutex());
    gSweepAsked = true;
  }
  wake().notify_one();
}

}  // namespace kmx::srv
