// spi_driver.cpp: the in-server driver of the call-level interface (spi_driver.h). Statements go
// to the rqlhost module's shim (found by name in the process), one subtransaction each; what
// they give comes back as libpq results built with libpq's own result-making calls, so that the
// rest of the library reads them as it reads a server's results.
#include "spi_driver.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "profile.h"
#include "spi_shim.h"
#include "sqlcode.h"

namespace kmx::rql::cli {
namespace {

struct Shim {
  RqlSpiExecFn run = nullptr;
  RqlSpiFreeFn free = nullptr;
  RqlSpiBeginFn begin = nullptr;
  RqlSpiEndFn end = nullptr;
  RqlSpiDropFn drop = nullptr;
  // Present in a module that gives bytea columns as raw bytes; else null, and run gives text.
  RqlSpiExecRawFn runRaw = nullptr;
  RqlSpiFreeRawFn freeRaw = nullptr;
};

// The shim of this process, looked up once: present only inside a server that loaded rqlhost.
const Shim& shim() {
  static const Shim s = [] {
    Shim x;
    x.run = reinterpret_cast<RqlSpiExecFn>(dlsym(RTLD_DEFAULT, RQLHOST_SPI_EXEC));
    x.free = reinterpret_cast<RqlSpiFreeFn>(dlsym(RTLD_DEFAULT, RQLHOST_SPI_FREE));
    x.begin = reinterpret_cast<RqlSpiBeginFn>(dlsym(RTLD_DEFAULT, RQLHOST_SPI_BEGIN));
    x.end = reinterpret_cast<RqlSpiEndFn>(dlsym(RTLD_DEFAULT, RQLHOST_SPI_END));
    x.drop = reinterpret_cast<RqlSpiDropFn>(dlsym(RTLD_DEFAULT, RQLHOST_SPI_DROP));
    x.runRaw = reinterpret_cast<RqlSpiExecRawFn>(dlsym(RTLD_DEFAULT, RQLHOST_SPI_EXEC_RAW));
    x.freeRaw = reinterpret_cast<RqlSpiFreeRawFn>(dlsym(RTLD_DEFAULT, RQLHOST_SPI_FREE_RAW));
    if (!x.runRaw || !x.freeRaw) {
      x.runRaw = nullptr;
      x.freeRaw = nullptr;
    }
    if (!x.run || !x.free || !x.begin || !x.end || !x.drop) x = Shim{};
    return x;
  }();
  return s;
}

struct Tag {
  std::string status, tuples;
};

// A prepared statement: its text and the plan the server keeps for it.
struct Kept {
  std::string sql;
  RqlSpiPlan* plan = nullptr;
};

// Prepared statements by connection and name, and the command tags of made results.
struct State {
  std::mutex mu;
  std::map<std::pair<const Connection*, std::string>, Kept> prepared;
  std::map<const PGresult*, Tag> tags;
};
State& state() {
  static State s;
  return s;
}

// The server runs its programming interface on the backend's own thread only; a thread a
// procedure started must not reach it. Asked once per thread: every request asks.
bool onServerThread() {
  static thread_local const bool own = getpid() == static_cast<pid_t>(syscall(SYS_gettid));
  return own;
}

bool otherThread(Object& o) {
  if (onServerThread()) return false;
  o.addDiag("58004", -1,
            formatMessage(-1, "the calling statement's connection is used only by its own thread", "58004"));
  return true;
}

bool blank(const SQLCHAR* s, SQLSMALLINT n) {
  if (!s) return true;
  const size_t len =
      n == SQL_NTS || n < 0 ? std::strlen(reinterpret_cast<const char*>(s)) : static_cast<size_t>(n);
  for (size_t i = 0; i < len; ++i)
    if (s[i] != ' ') return false;
  return true;
}

// Frees a shim result at the end of the scope. r is raw.base; raw.formats stays null when the
// module gives text only.
struct ShimResult {
  RqlSpiRawResult raw{};
  RqlSpiResult& r = raw.base;
  ShimResult() = default;
  ShimResult(const ShimResult&) = delete;
  ShimResult& operator=(const ShimResult&) = delete;
  ~ShimResult() {
    if (shim().freeRaw)
      shim().freeRaw(&raw);
    else
      shim().free(&raw.base);
  }
};

// Builds the libpq result of what the shim gave: bytea columns the shim gave as raw bytes are
// binary-format columns of the result (PQfformat 1), whose values are those bytes.
Result makeResult(const RqlSpiRawResult& raw, bool rows) {
  const RqlSpiResult& r = raw.base;
  Result res(PQmakeEmptyPGresult(nullptr, rows ? PGRES_TUPLES_OK : PGRES_COMMAND_OK));
  if (!res) throw std::bad_alloc();
  if (r.ncols > 0) {
    std::vector<PGresAttDesc> att(static_cast<size_t>(r.ncols));
    for (int i = 0; i < r.ncols; ++i) {
      PGresAttDesc& a = att[static_cast<size_t>(i)];
      std::memset(&a, 0, sizeof a);
      a.name = r.names[i];
      a.typid = r.types[i];
      a.typlen = -1;
      a.atttypmod = r.typmods[i];
      a.format = raw.formats ? raw.formats[i] : 0;
    }
    if (!PQsetResultAttrs(res.get(), r.ncols, att.data())) throw std::bad_alloc();
  }
  for (int row = 0; row < r.nrows; ++row)
    for (int col = 0; col < r.ncols; ++col) {
      const size_t k = static_cast<size_t>(row) * static_cast<size_t>(r.ncols) + static_cast<size_t>(col);
      if (!PQsetvalue(res.get(), row, col, r.values[k], r.values[k] ? r.lengths[k] : -1))
        throw std::bad_alloc();
    }
  std::lock_guard<std::mutex> lk(state().mu);
  if (state().tags.size() > 256) state().tags.clear();  // tags are read right after their unit
  const char* sp = std::strrchr(r.command, ' ');
  state().tags[res.get()] = Tag{r.command, sp ? sp + 1 : ""};
  return res;
}

// What a request of c runs as: the connection's role and access mode.
struct Rights {
  explicit Rights(const Connection& c) {
    r.role = c.spiRole.empty() ? nullptr : c.spiRole.c_str();
    r.readOnly = c.readOnly ? 1 : 0;
  }
  RqlSpiRights r{};
};

// Runs sql (or the kept plan) through the shim with c's rights; false with the error recorded
// on o. keep: the statement is prepared and kept, *keep receives it.
bool runShim(const Connection& c, Object& o, const std::string& sql, RqlSpiPlan* plan,
             const std::vector<std::string>* values, const std::vector<int>* nulls,
             const std::vector<int>* binary, bool describeOnly, std::string_view stmtText, ShimResult* out,
             RqlSpiPlan** keep = nullptr) {
  const ParamArrays a(values, nulls, binary);
  if (otherThread(o)) return false;
  const Rights rights(c);
  if (shim().runRaw)
    shim().runRaw(sql.c_str(), plan, static_cast<int>(a.values.size()), a.values.data(), a.lengths.data(),
                  a.formats.data(), describeOnly ? 1 : 0, &rights.r, keep, &out->raw);
  else
    shim().run(sql.c_str(), plan, static_cast<int>(a.values.size()), a.values.data(), a.lengths.data(),
               a.formats.data(), describeOnly ? 1 : 0, &rights.r, keep, &out->r);
  if (out->r.ok) return true;
  MappedError m = mapServerState(out->r.sqlstate, stmtText);
  o.addDiag(m.sqlstate, m.sqlcode, formatMessage(m.sqlcode, out->r.message, m.sqlstate));
  return false;
}

// The lock timeout of a procedure's session when neither the procedure nor its caller's session
// set one: a lock held by the caller's own open unit of work is never given up while the CALL
// waits, so the session's statement must fail (-911) rather than wait for ever.
constexpr SQLUINTEGER kProcedureLockTimeout = 10;

// Closes, when the CALL ends, the procedure's session its procedure left open: an open unit of
// work of it is rolled back by the server. arg is the connection's handle.
void closeAtCallEnd(void* arg) {
  const auto h = static_cast<SQLHDBC>(reinterpret_cast<intptr_t>(arg));
  kmx::guard([&] {
    auto c = lookup<Connection>(h, Object::Kind::dbc);
    if (!c) return;
    std::lock_guard<HandleMutex> lk(c->mu);
    if (!c->procedureSession || !c->pg) return;
    for (SQLHANDLE st : handlesOf(Object::Kind::stmt, h)) unregister(st);
    PQfinish(c->pg);
    c->pg = nullptr;
    c->lost = false;
    c->procedureSession = false;
    c->locators.clear();
  });
}

}  // namespace

bool spiWanted(const SQLCHAR* dsn, SQLSMALLINT cbDsn, const SQLCHAR* auth, SQLSMALLINT cbAuth) {
  return blank(dsn, cbDsn) && blank(auth, cbAuth) && shim().run;
}

SQLRETURN spiConnect(Connection& c, const std::string& role) {
  c.spiRole = role;
  ShimResult who;
  if (!runShim(c, c, "SELECT upper(current_database()), upper(current_user)", nullptr, nullptr, nullptr,
               nullptr, false, {}, &who)) {
    c.spiRole.clear();
    return SQL_ERROR;
  }
  if (who.r.nrows == 1 && who.r.ncols == 2) {
    c.database = who.r.values[0] ? who.r.values[0] : "";
    c.user = who.r.values[1] ? who.r.values[1] : "";
  }
  c.spi = true;
  forgetPrepared(c);
  c.lost = false;
  return SQL_SUCCESS;
}

SQLRETURN spiProcedureSession(Connection& c, SQLHDBC hdbc, const OwnerOf* table) {
  static const auto atCallEnd = reinterpret_cast<RqlAtCallEndFn>(dlsym(RTLD_DEFAULT, RQLHOST_AT_CALL_END));
  if (!shim().run || !atCallEnd)
    return cliFail(c, "08001", -30081,
                   "a session of its own is given only to a procedure inside the database server");
  if (otherThread(c)) return SQL_ERROR;
  // Who calls, where, and with what settings: the session acts as the calling statement's user,
  // or as the owner of the table named (names as the server stores unquoted names).
  ShimResult who;
  const std::vector<std::string> names =
      table ? std::vector<std::string>{table->schema, table->table} : std::vector<std::string>{};
  const std::vector<int> textParams(names.size(), 0);  // neither null nor binary
  if (!runShim(
          c, c,
          table ? "SELECT pg_catalog.current_database(), CAST(r.rolname AS text), r.rolsuper, s.setting, "
                  "r.rolcanlogin FROM pg_catalog.pg_class t "
                  "JOIN pg_catalog.pg_namespace n ON n.oid = t.relnamespace "
                  "JOIN pg_catalog.pg_roles r ON r.oid = t.relowner, pg_catalog.pg_settings s "
                  "WHERE n.nspname = pg_catalog.lower(pg_catalog.rtrim($1)) "
                  "AND t.relname = pg_catalog.lower(pg_catalog.rtrim($2)) AND s.name = 'lock_timeout'"
                : "SELECT pg_catalog.current_database(), CAST(current_user AS text), r.rolsuper, s.setting, "
                  "r.rolcanlogin FROM pg_catalog.pg_roles r, pg_catalog.pg_settings s "
                  "WHERE r.rolname = current_user AND s.name = 'lock_timeout'",
          nullptr, table ? &names : nullptr, table ? &textParams : nullptr, table ? &textParams : nullptr,
          false, {}, &who))
    return SQL_ERROR;
  if (table && who.r.nrows == 0)
    return cliFail(c, "42704", -204,
                   "the table " + table->schema + "." + table->table +
                       " whose owner the session acts as does not exist");
  if (who.r.nrows != 1 || who.r.ncols != 5 || !who.r.values[0] || !who.r.values[1])
    return cliFail(
        c, "58004", -901,
        table ? "the table's owner could not be found" : "the calling statement's user could not be found");
  const std::string database = who.r.values[0], caller = who.r.values[1];
  const bool superuser = who.r.values[2] && std::strcmp(who.r.values[2], "t") == 0;
  const long callerTimeoutMs = who.r.values[3] ? std::strtol(who.r.values[3], nullptr, 10) : 0;
  const bool canLogIn = who.r.values[4] && std::strcmp(who.r.values[4], "t") == 0;
  // A table owner that cannot log in (a group role) has no session of its own: its code is not
  // run in one that holds more.
  if (table && !superuser && !canLogIn)
    return cliFail(c, "42501", -551,
                   "the owner " + caller + " of the table " + table->schema + "." + table->table +
                       " cannot log in: the statement is not run for it in a session of other rights");
  // Closed when the CALL ends, whatever the procedure does; only a procedure's CALL gets one.
  if (atCallEnd(closeAtCallEnd, reinterpret_cast<void*>(static_cast<intptr_t>(hdbc))) != 0)
    return cliFail(c, "08001", -30081,
                   "a session of its own is given only to a stored procedure during its CALL");
  // The session logs in as the caller's own role, or the table owner's (the instance owner's
  // account is mapped to each ordinary user's role, see the instance's pg_ident.conf): it has no
  // other role to go back to, so no code that runs in it (a trigger its statements fire, a
  // function they find) can RESET ROLE or SET ROLE to anyone that role could not become itself.
  // A superuser, whose role the owner's account is not mapped to, gets the owner's login (a
  // superuser) acting as it.
  const std::string login = superuser ? upperCase(osUserName()) : caller;
  if (openServerSession(c, database, login, "rqlproc") != SQL_SUCCESS) return SQL_ERROR;
  // The search path is the extender's own: the server's built-ins first (pg_catalog, implicitly),
  // then the caller's own schema (where its unqualified names go, as in its own sessions), then
  // the server's functions; never the caller's setting, which may name other users' schemas.
  const char* values[] = {caller.c_str()};
  Result r(PQexecParams(c.pg,
                        superuser ? "SELECT pg_catalog.set_config('role', $1, false), "
                                    "pg_catalog.set_config('search_path', pg_catalog.quote_ident("
                                    "pg_catalog.lower($1)) || ', sysktx', false)"
                                  : "SELECT pg_catalog.set_config('search_path', pg_catalog.quote_ident("
                                    "pg_catalog.lower($1)) || ', sysktx', false)",
                        1, nullptr, values, nullptr, nullptr, 0));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
    serverDiag(c, c, r.get(), "SET search_path");
    PQfinish(c.pg);
    c.pg = nullptr;
    return SQL_ERROR;
  }
  c.user = upperCase(caller);
  c.procedureSession = true;
  if (c.lockTimeout == 0)
    c.lockTimeout = callerTimeoutMs > 0 ? static_cast<SQLUINTEGER>((callerTimeoutMs + 999) / 1000)
                                        : kProcedureLockTimeout;
  c.settingsPending = true;
  return SQL_SUCCESS;
}

void spiDisconnect(Connection& c) {
  std::vector<RqlSpiPlan*> plans;
  {
    std::lock_guard<std::mutex> lk(state().mu);
    for (auto it = state().prepared.begin(); it != state().prepared.end();) {
      if (it->first.first == &c) {
        plans.push_back(it->second.plan);
        it = state().prepared.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Kept plans are the server's memory: only its own thread may give them back.
  if (onServerThread())
    for (RqlSpiPlan* p : plans) shim().drop(p);
  c.spi = false;
  c.spiRole.clear();
  c.locators.clear();
}

void spiDropPrepared(const Connection& c, const std::string& name) {
  if (!onServerThread()) return;
  RqlSpiPlan* plan = nullptr;
  {
    std::lock_guard<std::mutex> lk(state().mu);
    auto it = state().prepared.find({&c, name});
    if (it == state().prepared.end()) return;
    plan = it->second.plan;
    state().prepared.erase(it);
  }
  shim().drop(plan);
}

SQLRETURN spiEndTransaction(Connection& c, Object& o, SQLUSMALLINT type) {
  c.locators.clear();
  if (type == SQL_COMMIT) return SQL_SUCCESS;
  o.addDiag(
      "42987", -751,
      formatMessage(-751, "a rollback is not allowed on the connection of the calling statement", "42987"));
  return SQL_ERROR;
}

bool spiRequest(Connection& c, Object& o, SpiRequest kind, const std::string& sql, const std::string& name,
                const std::vector<std::string>* values, const std::vector<int>* nulls,
                const std::vector<int>* binary, std::string_view stmtText, Result* out) {
  if (kind == SpiRequest::prepare) {
    // Prepared and kept once; a statement that does not parse fails here, as on a server
    // connection.
    ShimResult check;
    RqlSpiPlan* plan = nullptr;
    if (!runShim(c, o, sql, nullptr, nullptr, nullptr, nullptr, true, stmtText, &check, &plan)) return false;
    RqlSpiPlan* replaced = nullptr;
    {
      std::lock_guard<std::mutex> lk(state().mu);
      Kept& k = state().prepared[{&c, name}];
      replaced = k.plan;
      k = Kept{sql, plan};
    }
    shim().drop(replaced);
    *out = makeResult(check.raw, false);
    return true;
  }
  // A prepared statement runs its kept plan; its text (kept with it, and used by this thread
  // only, which prepares and drops it) names it in errors.
  const std::string* text = &sql;
  RqlSpiPlan* plan = nullptr;
  if (kind == SpiRequest::describe || kind == SpiRequest::runPrepared) {
    std::lock_guard<std::mutex> lk(state().mu);
    auto it = state().prepared.find({&c, sql});
    if (it == state().prepared.end()) {
      o.addDiag("26000", -518,
                formatMessage(-518, "the prepared statement \"" + sql + "\" does not exist", "26000"));
      return false;
    }
    text = &it->second.sql;
    plan = it->second.plan;
  }
  ShimResult r;
  const bool describeOnly = kind == SpiRequest::describe;
  if (!runShim(c, o, *text, plan, describeOnly ? nullptr : values, nulls, binary, describeOnly, stmtText, &r))
    return false;
  *out = makeResult(r.raw, r.r.ncols > 0);
  return true;
}

bool spiUnitBegin(Object& o) {
  if (otherThread(o)) return false;
  if (shim().begin() == 0) return true;
  o.addDiag(
      "54001", -101,
      formatMessage(-101, "too many statements are nested on the calling statement's connection", "54001"));
  return false;
}

void spiUnitEnd(bool keep) {
  if (onServerThread()) shim().end(keep ? 1 : 0);
}

const char* spiCmdStatus(const PGresult* r) {
  std::lock_guard<std::mutex> lk(state().mu);
  auto it = state().tags.find(r);
  return it == state().tags.end() ? "" : it->second.status.c_str();
}

const char* spiCmdTuples(const PGresult* r) {
  std::lock_guard<std::mutex> lk(state().mu);
  auto it = state().tags.find(r);
  return it == state().tags.end() ? "" : it->second.tuples.c_str();
}

}  // namespace kmx::rql::cli
