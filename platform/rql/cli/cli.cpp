// cli.cpp: the call-level interface functions over libpq.
//
// Divided into: handle table, diagnostics, running statements on the server,
// environment and connection functions, statement functions, file binding and
// locators, SQLError.
//
// Transactions: with autocommit on, each statement runs on its own. With autocommit
// off, the first statement opens a transaction that lasts until SQLTransact, and each
// statement runs inside a savepoint, so that a failing statement undoes only its own
// work and the transaction goes on, as the system expects (it tolerates "exists" and
// "not found" errors in the middle of a unit of work).
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "cli_int.h"
#include "dialect.h"
#include "kmxapi.h"
#include "profile.h"
#include "spi_driver.h"
#include "sqlcode.h"

namespace kmx::rql::cli {

Connection::~Connection() {
  if (pg) PQfinish(pg);
}

namespace {

// ---- handle table ----

std::mutex gTableMu;
std::unordered_map<SQLHANDLE, std::shared_ptr<Object>> gTable;
std::atomic<SQLHANDLE> gNextHandle{1};

SQLHANDLE registerObject(std::shared_ptr<Object> o) {
  SQLHANDLE h = gNextHandle.fetch_add(1);
  o->id = h;
  std::lock_guard<std::mutex> lk(gTableMu);
  gTable.emplace(h, std::move(o));
  return h;
}

template <typename T>
std::shared_ptr<T> lookup(SQLHANDLE h, Object::Kind k) {
  std::lock_guard<std::mutex> lk(gTableMu);
  auto it = gTable.find(h);
  if (it == gTable.end() || it->second->kind != k) return nullptr;
  return std::static_pointer_cast<T>(it->second);
}

void unregister(SQLHANDLE h) {
  std::shared_ptr<Object> keep;  // destroyed outside the table lock
  std::lock_guard<std::mutex> lk(gTableMu);
  auto it = gTable.find(h);
  if (it != gTable.end()) {
    keep = std::move(it->second);
    gTable.erase(it);
  }
}

std::vector<SQLHANDLE> handlesOf(Object::Kind k, SQLHANDLE parent) {
  std::vector<SQLHANDLE> out;
  std::lock_guard<std::mutex> lk(gTableMu);
  for (auto& [h, o] : gTable) {
    if (o->kind != k) continue;
    if (k == Object::Kind::stmt && static_cast<Statement*>(o.get())->dbc == parent) out.push_back(h);
    if (k == Object::Kind::dbc && static_cast<Connection*>(o.get())->env == parent) out.push_back(h);
  }
  return out;
}

// A statement together with its connection, the connection's mutex held.
struct StmtLock {
  std::shared_ptr<Statement> s;
  std::shared_ptr<Connection> c;
  std::unique_lock<std::mutex> lk;
  explicit operator bool() const { return s && c; }
};

StmtLock lockStmt(SQLHSTMT h) {
  StmtLock l;
  l.s = lookup<Statement>(h, Object::Kind::stmt);
  if (!l.s) return l;
  l.c = lookup<Connection>(l.s->dbc, Object::Kind::dbc);
  if (!l.c) {
    l.s.reset();
    return l;
  }
  l.lk = std::unique_lock<std::mutex>(l.c->mu);
  // SQL_DROP on another thread may have removed it while this one waited.
  if (!lookup<Statement>(h, Object::Kind::stmt)) l.s.reset();
  return l;
}

// The start of every statement function but SQLError: the statement and its connection
// locked, the diagnostics of the statement's previous call dropped.
StmtLock enterStmt(SQLHSTMT h) {
  StmtLock l = lockStmt(h);
  if (l) l.s->clearDiags();
  return l;
}

// ---- diagnostics ----

SQLRETURN cliFail(Object& o, const char* state, int sqlcode, const std::string& text) {
  o.addDiag(state, sqlcode, formatMessage(sqlcode, text, state));
  return SQL_ERROR;
}

// The server's message in the terms the user wrote: the dialect's functions are called
// sysktx.rql_locate and so on in the translation; the message names them LOCATE.
std::string userTerms(std::string text) {
  static constexpr std::string_view kPrefix = "sysktx.rql_";
  for (size_t at = 0; (at = text.find(kPrefix, at)) != std::string::npos;) {
    size_t end = at + kPrefix.size();
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_'))
      ++end;
    std::string name = text.substr(at + kPrefix.size(), end - at - kPrefix.size());
    for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    text.replace(at, end - at, name);
    at += name.size();
  }
  return text;
}

// Records the server's error of r (or of the connection) on o.
void serverDiag(Object& o, Connection& c, const PGresult* r, std::string_view stmt) {
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  std::string text = primary ? primary : (r ? PQresultErrorMessage(r) : "");
  if (text.empty() && c.pg) text = PQerrorMessage(c.pg);
  if (!state) state = PQstatus(c.pg) == CONNECTION_BAD ? "08006" : "58004";
  MappedError m = mapServerState(state, stmt);
  // SIGNAL SQLSTATE in a trigger's action (platform/rql/dialect/routines.cpp marks it): -438
  // with the signalled state.
  const char* hint = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_HINT) : nullptr;
  if (hint && std::string_view(hint) == "RQL SIGNAL") {
    m.sqlcode = -438;
    m.sqlstate = state;
  }
  o.addDiag(m.sqlstate, m.sqlcode, formatMessage(m.sqlcode, userTerms(text), m.sqlstate));
}

// Marks the connection lost when libpq reports it broken.
bool checkLost(Connection& c) {
  if (c.pg && PQstatus(c.pg) == CONNECTION_BAD) c.lost = true;
  return c.lost;
}

bool connected(const Connection& c) { return c.pg || c.spi; }

SQLRETURN notConnected(Object& o) {
  return cliFail(o, "08003", kSqlcodeCliError, "the connection is not connected");
}

SQLRETURN lostConnection(Object& o) {
  cliFail(o, "08003", -30081, "the connection to the database server was lost");
  return SQL_INVALID_HANDLE;
}

// ---- running statements on the server ----

const char* isolationText(SQLUINTEGER iso) {
  switch (iso) {
    case SQL_TXN_REPEATABLE_READ:
      return "REPEATABLE READ";
    case SQL_TXN_SERIALIZABLE:
      return "SERIALIZABLE";
    default:  // read-uncommitted runs as read-committed: the server has no dirty reads
      return "READ COMMITTED";
  }
}

// Sends pending session settings while no transaction is open.
bool applySettings(Connection& c, Object& o) {
  if (!c.settingsPending || PQtransactionStatus(c.pg) != PQTRANS_IDLE) return true;
  std::string sql = std::string("SET SESSION CHARACTERISTICS AS TRANSACTION ISOLATION LEVEL ") +
                    isolationText(c.isolation) + (c.readOnly ? ", READ ONLY" : ", READ WRITE") +
                    "; SET lock_timeout = " + std::to_string(c.lockTimeout * 1000ULL);
  Result r(PQexec(c.pg, sql.c_str()));
  if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
    serverDiag(o, c, r.get(), sql);
    return false;
  }
  c.settingsPending = false;
  return true;
}

// One request of a unit.
struct Request {
  enum class Kind { query, prepare, describe, execPrepared } kind;
  std::string sql;   // query or prepare text; prepared name for describe and execPrepared
  std::string name;  // prepare
  const std::vector<std::string>* values = nullptr;
  const std::vector<int>* nulls = nullptr;
  const std::vector<int>* binary = nullptr;
  bool main = true;  // its result is returned to the caller
};

int sendRequest(PGconn* pg, const Request& q) {
  ParamArrays a(q.values, q.nulls, q.binary);
  int n = static_cast<int>(a.values.size());
  switch (q.kind) {
    case Request::Kind::query:
      return PQsendQueryParams(pg, q.sql.c_str(), n, nullptr, a.values.data(), a.lengths.data(),
                               a.formats.data(), 0);
    case Request::Kind::prepare:
      return PQsendPrepare(pg, q.name.c_str(), q.sql.c_str(), 0, nullptr);
    case Request::Kind::describe:
      return PQsendDescribePrepared(pg, q.sql.c_str());
    case Request::Kind::execPrepared:
      return PQsendQueryPrepared(pg, q.sql.c_str(), n, a.values.data(), a.lengths.data(), a.formats.data(),
                                 0);
  }
  return 0;
}

Result runDirect(PGconn* pg, const Request& q) {
  ParamArrays a(q.values, q.nulls, q.binary);
  int n = static_cast<int>(a.values.size());
  switch (q.kind) {
    case Request::Kind::query:
      return Result(PQexecParams(pg, q.sql.c_str(), n, nullptr, a.values.data(), a.lengths.data(),
                                 a.formats.data(), 0));
    case Request::Kind::prepare:
      return Result(PQprepare(pg, q.name.c_str(), q.sql.c_str(), 0, nullptr));
    case Request::Kind::describe:
      return Result(PQdescribePrepared(pg, q.sql.c_str()));
    case Request::Kind::execPrepared:
      return Result(
          PQexecPrepared(pg, q.sql.c_str(), n, a.values.data(), a.lengths.data(), a.formats.data(), 0));
  }
  return nullptr;
}

bool resultOk(const PGresult* r) {
  ExecStatusType st = PQresultStatus(r);
  return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY;
}

// Runs the requests as one unit of the caller's statement (see the file comment).
// On success out holds the result of each main request. On failure the server's error
// is recorded on o, the unit's work is undone, and false is returned.
bool runUnit(Connection& c, Object& o, const std::vector<Request>& reqs, std::vector<Result>* out,
             std::string_view stmtText, bool inTransaction = true) {
  out->clear();
  if (c.spi) {  // inside the database server: each request in the session's own transaction
    static constexpr SpiRequest kKinds[] = {SpiRequest::run, SpiRequest::prepare, SpiRequest::describe,
                                            SpiRequest::runPrepared};
    const bool unit = reqs.size() > 1;  // several steps stand or fall together
    if (unit && !spiUnitBegin(o)) return false;
    for (const Request& q : reqs) {
      Result r;
      if (!spiRequest(c, o, kKinds[static_cast<int>(q.kind)], q.sql, q.name, q.values, q.nulls, q.binary,
                      stmtText, &r)) {
        if (unit) spiUnitEnd(false);
        out->clear();
        return false;
      }
      if (q.main) out->push_back(std::move(r));
    }
    if (unit) spiUnitEnd(true);
    return true;
  }
  if (!applySettings(c, o)) return false;
  const bool manual = !c.autocommit && inTransaction;
  const PGTransactionStatusType ts = PQtransactionStatus(c.pg);
  if (!manual && reqs.size() == 1 && ts == PQTRANS_IDLE) {
    Result r = runDirect(c.pg, reqs[0]);
    if (!r || !resultOk(r.get())) {
      serverDiag(o, c, r.get(), stmtText);
      checkLost(c);
      return false;
    }
    out->push_back(std::move(r));
    return true;
  }
  const bool begin = manual && ts == PQTRANS_IDLE;
  const bool savepoint = manual || ts == PQTRANS_INTRANS;
  std::vector<Request> all;
  auto plain = [](const char* sql) {
    Request q{Request::Kind::query, sql, {}, nullptr, nullptr, nullptr, false};
    return q;
  };
  if (begin) all.push_back(plain("BEGIN"));
  if (savepoint) all.push_back(plain("SAVEPOINT rql_statement"));
  for (const Request& q : reqs) all.push_back(q);
  if (savepoint) all.push_back(plain("RELEASE SAVEPOINT rql_statement"));

  if (!PQenterPipelineMode(c.pg)) {
    serverDiag(o, c, nullptr, stmtText);
    checkLost(c);
    return false;
  }
  bool sent = true;
  for (const Request& q : all)
    if (!sendRequest(c.pg, q)) {
      sent = false;
      break;
    }
  const bool synced = PQpipelineSync(c.pg) == 1;
  bool ok = sent && synced;
  Result firstError;
  bool savepointMade = false;
  size_t idx = 0;
  // Collect the result of every request, then the sync point (none comes without a sync).
  while (synced) {
    PGresult* raw = PQgetResult(c.pg);
    if (!raw) {
      if (idx < all.size()) {
        ++idx;
        continue;
      }
      if (PQstatus(c.pg) == CONNECTION_BAD) break;
      continue;
    }
    Result r(raw);
    ExecStatusType st = PQresultStatus(raw);
    if (st == PGRES_PIPELINE_SYNC) break;
    if (idx >= all.size()) continue;
    if (st == PGRES_PIPELINE_ABORTED) {
      ok = false;
      continue;
    }
    if (!resultOk(raw)) {
      ok = false;
      if (!firstError) firstError = std::move(r);
      continue;
    }
    if (all[idx].kind == Request::Kind::query && all[idx].sql == "SAVEPOINT rql_statement")
      savepointMade = true;
    if (all[idx].main) out->push_back(std::move(r));
  }
  PQexitPipelineMode(c.pg);
  if (checkLost(c)) {
    serverDiag(o, c, firstError.get(), stmtText);
    return false;
  }
  if (!ok) {
    serverDiag(o, c, firstError.get(), stmtText);
    // A deadlock or lock timeout (-911) rolls back the whole unit of work, as RQL does;
    // any other failure undoes only the statement.
    const bool wholeUnit = !o.diags.empty() && o.diags.back().native == -911;
    if (wholeUnit && PQtransactionStatus(c.pg) != PQTRANS_IDLE) {
      Result rb(PQexec(c.pg, "ROLLBACK"));
      c.locators.clear();
    } else if (savepointMade && PQtransactionStatus(c.pg) == PQTRANS_INERROR) {
      Result rb(PQexec(c.pg, "ROLLBACK TO SAVEPOINT rql_statement; RELEASE SAVEPOINT rql_statement"));
    } else if (begin && PQtransactionStatus(c.pg) == PQTRANS_INERROR) {
      Result rb(PQexec(c.pg, "ROLLBACK"));
    }
    out->clear();
    return false;
  }
  return true;
}

// Ends the connection's transaction. Locators end with it.
SQLRETURN endTransaction(Connection& c, Object& o, SQLUSMALLINT type) {
  if (c.lost) return lostConnection(o);
  if (c.spi) return spiEndTransaction(c, o, type);
  c.locators.clear();
  PGTransactionStatusType ts = PQtransactionStatus(c.pg);
  if (ts == PQTRANS_IDLE) return SQL_SUCCESS;
  const char* sql = type == SQL_COMMIT && ts == PQTRANS_INTRANS ? "COMMIT" : "ROLLBACK";
  Result r(PQexec(c.pg, sql));
  if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
    serverDiag(o, c, r.get(), sql);
    if (checkLost(c)) return SQL_INVALID_HANDLE;
    return SQL_ERROR;
  }
  if (type == SQL_COMMIT && ts == PQTRANS_INERROR)
    return cliFail(o, "40506", -911, "the transaction had failed and was rolled back");
  return SQL_SUCCESS;
}

void closeCursor(Statement& s) {
  s.result.reset();
  s.row = -1;
  s.getDataOffset.clear();
}

// Drops the statement's server-side prepared statements (best effort).
void deallocate(Statement& s, Connection& c) {
  for (Step& st : s.steps) {
    if (st.prepared.empty()) continue;
    if (c.pg && !c.lost && PQtransactionStatus(c.pg) != PQTRANS_INERROR) {
      std::string sql = "DEALLOCATE " + st.prepared;
      Result r(PQexec(c.pg, sql.c_str()));
    }
    st.prepared.clear();
  }
}

// Translates the caller's statement into steps. False with a diag on a bad statement.
bool translate(Statement& s, std::string_view text) {
  s.text.assign(text);
  s.steps.clear();
  s.paramCount = 0;
  s.paramTypes.clear();
  s.described.reset();
  s.freeLocator = isFreeLocator(text);
  s.isCommit = s.isRollback = false;
  if (s.freeLocator) {
    s.paramCount = 1;
    return true;
  }
  std::vector<std::string> pgSql = kmx::rql::translateStatement(text);
  if (pgSql.size() == 1) {
    std::string w = firstWord(pgSql[0]);
    std::string all = upperCase(pgSql[0]);
    s.isCommit = w == "COMMIT";
    s.isRollback = w == "ROLLBACK" && all.find(" TO ") == std::string::npos;
  }
  for (const std::string& sql : pgSql) {
    Step st;
    st.sql = numberMarkers(sql, &st.paramCount);
    st.firstParam = s.paramCount;
    s.paramCount += st.paramCount;
    s.steps.push_back(std::move(st));
  }
  return true;
}

// The values of the bound parameters for an execute.
bool gatherParams(Statement& s, Connection& c, std::vector<std::string>* values, std::vector<int>* nulls,
                  std::vector<int>* binary) {
  values->assign(static_cast<size_t>(s.paramCount), std::string());
  nulls->assign(static_cast<size_t>(s.paramCount), 0);
  binary->assign(static_cast<size_t>(s.paramCount), 0);
  for (int i = 0; i < s.paramCount; ++i) {
    auto it = s.params.find(i + 1);
    if (it == s.params.end()) {
      cliFail(s, "07002", -313, "parameter " + std::to_string(i + 1) + " has no value bound to it");
      return false;
    }
    Oid t = static_cast<size_t>(i) < s.paramTypes.size() ? s.paramTypes[static_cast<size_t>(i)] : 0;
    bool isNull = false, bin = false;
    if (!convertIn(s, it->second, t, &(*values)[static_cast<size_t>(i)], &isNull, &bin, c)) return false;
    (*nulls)[static_cast<size_t>(i)] = isNull;
    (*binary)[static_cast<size_t>(i)] = bin;
  }
  return true;
}

// Prepares the steps on the server (one step only: statements that the translator
// turns into several run unprepared at each execute).
SQLRETURN prepareOnServer(Statement& s, Connection& c) {
  if (s.freeLocator || s.steps.size() != 1 || s.isCommit || s.isRollback) return SQL_SUCCESS;
  Step& st = s.steps[0];
  st.prepared = "rql_" + std::to_string(s.id) + "_" + std::to_string(++c.preparedSeq);
  std::vector<Request> reqs;
  reqs.push_back({Request::Kind::prepare, st.sql, st.prepared, nullptr, nullptr, nullptr, false});
  reqs.push_back({Request::Kind::describe, st.prepared, {}, nullptr, nullptr, nullptr, true});
  std::vector<Result> out;
  // Preparing opens no transaction; inside an open one a failed prepare must not end it.
  if (!runUnit(c, s, reqs, &out, st.sql, false)) {
    st.prepared.clear();
    return SQL_ERROR;
  }
  PGresult* d = out.back().get();
  int np = PQnparams(d);
  s.paramTypes.resize(static_cast<size_t>(np));
  for (int i = 0; i < np; ++i) s.paramTypes[static_cast<size_t>(i)] = PQparamtype(d, i);
  s.described = std::move(out.back());
  return SQL_SUCCESS;
}

// ---- locators ----

bool isLocatorType(SQLSMALLINT ctype) {
  return ctype == SQL_C_BLOB_LOCATOR || ctype == SQL_C_CLOB_LOCATOR || ctype == SQL_C_DBCLOB_LOCATOR;
}

SQLRETURN invalidLocator(Object& o, SQLINTEGER loc) {
  return cliFail(o, "0F001", -423, "the locator " + std::to_string(loc) + " is not valid");
}

// The value a locator of a locator C type stands for; null, with a diag on o, when the
// C type is no locator type or the locator is not valid.
const std::string* locatorValue(Object& o, Connection& c, SQLSMALLINT ctype, SQLINTEGER loc) {
  if (!isLocatorType(ctype)) {
    cliFail(o, "HY003", kSqlcodeCliError, "the C type " + std::to_string(ctype) + " is no locator");
    return nullptr;
  }
  auto it = c.locators.find(loc);
  if (it == c.locators.end()) {
    invalidLocator(o, loc);
    return nullptr;
  }
  return &it->second;
}

SQLRETURN execute(Statement& s, Connection& c) {
  closeCursor(s);
  s.rowCount = -1;
  if (c.lost) return lostConnection(s);
  if (s.isCommit || s.isRollback) return endTransaction(c, s, s.isCommit ? SQL_COMMIT : SQL_ROLLBACK);
  std::vector<std::string> values;
  std::vector<int> nulls, binary;
  if (s.freeLocator) {
    auto it = s.params.find(1);
    if (it == s.params.end() || !it->second.buf)
      return cliFail(s, "07002", -313, "the locator to free is not bound");
    SQLINTEGER loc;
    std::memcpy(&loc, it->second.buf, sizeof loc);
    if (c.locators.erase(loc) == 0) return invalidLocator(s, loc);
    return SQL_SUCCESS;
  }
  if (!gatherParams(s, c, &values, &nulls, &binary)) return SQL_ERROR;
  // A single step takes all the values as they are; several take their own slices.
  const bool single = s.steps.size() == 1;
  const size_t slices = single ? 0 : s.steps.size();
  std::vector<std::vector<std::string>> v(slices);
  std::vector<std::vector<int>> n(slices), b(slices);
  std::vector<Request> reqs;
  for (size_t i = 0; i < s.steps.size(); ++i) {
    const Step& st = s.steps[i];
    if (!single) {
      auto from = static_cast<size_t>(st.firstParam), to = from + static_cast<size_t>(st.paramCount);
      v[i].assign(values.begin() + static_cast<long>(from), values.begin() + static_cast<long>(to));
      n[i].assign(nulls.begin() + static_cast<long>(from), nulls.begin() + static_cast<long>(to));
      b[i].assign(binary.begin() + static_cast<long>(from), binary.begin() + static_cast<long>(to));
    }
    Request q{st.prepared.empty() ? Request::Kind::query : Request::Kind::execPrepared,
              st.prepared.empty() ? st.sql : st.prepared,
              {},
              single ? &values : &v[i],
              single ? &nulls : &n[i],
              single ? &binary : &b[i],
              true};
    reqs.push_back(std::move(q));
  }
  std::vector<Result> out;
  c.warnings.clear();
  if (!runUnit(c, s, reqs, &out, s.steps.empty() ? std::string_view() : s.steps.back().sql)) {
    c.warnings.clear();
    return SQL_ERROR;
  }
  const bool warned = !c.warnings.empty();
  for (Diag& w : c.warnings) s.diags.push_back(std::move(w));
  c.warnings.clear();
  // The result of the statement is its last step's: the steps before it prepare it. A result
  // whose every column is void is the call of a support function that carries out a statement
  // (DROP TRIGGER, CREATE DISTINCT TYPE): the statement gives no result set.
  Result chosen;
  if (!out.empty()) chosen = std::move(out.back());
  const SQLRETURN ok = warned ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
  if (!chosen) return ok;
  const char* tuples = c.spi ? spiCmdTuples(chosen.get()) : PQcmdTuples(chosen.get());
  const char* status = c.spi ? spiCmdStatus(chosen.get()) : PQcmdStatus(chosen.get());
  bool hasRows = PQresultStatus(chosen.get()) == PGRES_TUPLES_OK;
  if (hasRows && PQnfields(chosen.get()) > 0) {
    bool allVoid = true;
    for (int f = 0; f < PQnfields(chosen.get()); ++f)
      allVoid = allVoid && PQftype(chosen.get(), f) == kVoidOid;
    if (allVoid) return ok;
  }
  s.rowCount = *tuples ? std::atoi(tuples) : -1;
  if (hasRows) {
    s.result = std::move(chosen);
    s.row = -1;
    return ok;
  }
  // A searched UPDATE or DELETE, or an INSERT from a query, that touches no row.
  std::string verb = firstWord(status ? status : "");
  if (s.rowCount == 0 && (verb == "UPDATE" || verb == "DELETE" || verb == "INSERT" || verb == "MERGE"))
    return SQL_NO_DATA_FOUND;
  return ok;
}

// Writes a column value into the file bound to it.
SQLRETURN writeBoundFile(Statement& s, const BoundCol& b, const char* value, int len, bool isNull, Oid oid) {
  if (isNull) {
    if (b.indicator) *b.indicator = SQL_NULL_DATA;
    if (b.stringLength) *b.stringLength = 0;
    return SQL_SUCCESS;
  }
  std::string name = fileNameOf(b.fileName, b.fileNameLength, b.maxFileNameLength);
  SQLUINTEGER opt = b.fileOptions ? *b.fileOptions : SQL_FILE_OVERWRITE;
  // A symbolic link in the file's place is not followed: it could lead anywhere.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  if (opt & SQL_FILE_CREATE)
    flags |= O_EXCL;
  else if (opt & SQL_FILE_APPEND)
    flags |= O_APPEND;
  else
    flags |= O_TRUNC;
  std::string bytes =
      oid == kOidBytea ? decodeBytea(value, len) : std::string(value, static_cast<size_t>(len));
  int fd = name.empty() ? -1 : ::open(name.c_str(), flags, 0666);
  if (fd < 0) {
    int err = name.empty() ? ENOENT : errno;
    return cliFail(s, "428A1", -452,
                   "could not open the file \"" + name + "\" bound to a column: " + std::strerror(err));
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  int err = errno;
  bool closed = ::close(fd) == 0;
  if (done < bytes.size() || !closed)
    return cliFail(s, "428A1", -452, "could not write the file \"" + name + "\": " + std::strerror(err));
  if (b.stringLength) *b.stringLength = static_cast<SQLINTEGER>(bytes.size());
  if (b.indicator) *b.indicator = static_cast<SQLINTEGER>(bytes.size());
  return SQL_SUCCESS;
}

SQLINTEGER newLocator(Connection& c, std::string value) {
  SQLINTEGER id = c.nextLocator++;
  if (c.nextLocator <= 0) c.nextLocator = 1;
  c.locators[id] = std::move(value);
  return id;
}

// Fills one bound column (or a SQLGetData buffer) from the current row.
SQLRETURN fillColumn(Statement& s, Connection& c, int col, SQLSMALLINT ctype, SQLPOINTER buf, SQLINTEGER cap,
                     SQLINTEGER* len, size_t offset, size_t* consumed) {
  PGresult* r = s.result.get();
  int f = col - 1;
  bool isNull = PQgetisnull(r, s.row, f);
  const char* v = PQgetvalue(r, s.row, f);
  int vlen = PQgetlength(r, s.row, f);
  Oid oid = PQftype(r, f);
  if (isLocatorType(ctype)) {
    if (isNull) {
      if (len) *len = SQL_NULL_DATA;
      return SQL_SUCCESS;
    }
    std::string bytes = oid == kOidBytea ? decodeBytea(v, vlen) : std::string(v, static_cast<size_t>(vlen));
    SQLINTEGER loc = newLocator(c, std::move(bytes));
    std::memcpy(buf, &loc, sizeof loc);
    if (len) *len = sizeof loc;
    return SQL_SUCCESS;
  }
  return convertOut(s, v, vlen, isNull, oid, ctype, buf, cap, len, offset, consumed);
}

SQLRETURN fetch(Statement& s, Connection& c) {
  if (!s.result) return cliFail(s, "24000", -501, "the cursor is not open");
  if (s.row + 1 >= PQntuples(s.result.get())) {
    s.row = PQntuples(s.result.get());
    return SQL_NO_DATA_FOUND;
  }
  ++s.row;
  s.getDataOffset.clear();
  SQLRETURN rc = SQL_SUCCESS;
  int ncols = PQnfields(s.result.get());
  for (auto& [col, b] : s.cols) {
    if (col < 1 || col > ncols) continue;
    SQLRETURN one;
    if (b.toFile) {
      PGresult* r = s.result.get();
      one = writeBoundFile(s, b, PQgetvalue(r, s.row, col - 1), PQgetlength(r, s.row, col - 1),
                           PQgetisnull(r, s.row, col - 1), PQftype(r, col - 1));
    } else {
      one = fillColumn(s, c, col, b.ctype, b.buf, b.cap, b.len, 0, nullptr);
    }
    if (one == SQL_ERROR) return SQL_ERROR;
    if (one == SQL_SUCCESS_WITH_INFO) rc = one;
  }
  return rc;
}

const PGresult* columnsOf(const Statement& s) {
  if (s.result) return s.result.get();
  return s.described.get();
}

std::string textArg(const SQLCHAR* p, SQLINTEGER len) {
  if (!p) return {};
  if (len == SQL_NTS || len < 0) return std::string(reinterpret_cast<const char*>(p));
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(len));
}

std::string osUserName() {
  struct passwd pw;
  struct passwd* res = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) == 0 && res) return res->pw_name;
  const char* u = std::getenv("USER");
  return u ? u : "";
}

// Keeps the server's warnings (not its notices) for the statement that caused them.
void collectWarning(void* arg, const PGresult* r) {
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (!severity || std::strcmp(severity, "WARNING") != 0) return;
  auto* c = static_cast<Connection*>(arg);
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* text = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  std::string st = state ? state : "01000";
  // A routine's warning state (01Hxx) is SQLCODE +462, any other warning +0.
  SQLINTEGER code = st.rfind("01H", 0) == 0 ? 462 : 0;
  if (c->warnings.size() < 16)
    c->warnings.push_back({st, code, kmx::rql::formatMessage(code, text ? text : "", st)});
}

// ---- the exception edge ----
// Every entry runs its work under kmx::guard; these are its answers. An entry that holds a
// handle's lock when the work fails records a diagnostic there; the others only return SQL_ERROR.

// SQL_ERROR, no diagnostic (no handle is held).
constexpr auto kError = [](const std::exception*) noexcept -> SQLRETURN { return SQL_ERROR; };

// HY001 "out of memory" on o (locked by the caller): the work only allocated.
auto outOfMemory(Object& o) noexcept {
  return [&o](const std::exception*) noexcept -> SQLRETURN {
    kmx::guard([&] { cliFail(o, "HY001", kSqlcodeCliError, "out of memory"); });
    return SQL_ERROR;
  };
}

// HY000 on o (locked by the caller): doing, then what the exception says.
auto failedTo(Object& o, const char* doing) noexcept {
  return [&o, doing](const std::exception* e) noexcept -> SQLRETURN {
    kmx::guard([&] {
      cliFail(o, "HY000", kSqlcodeCliError, std::string(doing) + (e ? e->what() : "unknown failure"));
    });
    return SQL_ERROR;
  };
}

}  // namespace
}  // namespace kmx::rql::cli

using namespace kmx::rql::cli;
using kmx::rql::kSqlcodeCliError;

// ---- environment and connection functions ----

extern "C" {

RQLCLI_API SQLRETURN SQLAllocEnv(SQLHENV* phenv) noexcept {
  if (!phenv) return SQL_ERROR;
  *phenv = SQL_NULL_HENV;
  return kmx::guard(
      [&] {
        *phenv = registerObject(std::make_shared<Env>());
        return SQL_SUCCESS;
      },
      kError);
}

RQLCLI_API SQLRETURN SQLFreeEnv(SQLHENV henv) noexcept {
  return kmx::guard(
      [&]() -> SQLRETURN {
        auto e = lookup<Env>(henv, Object::Kind::env);
        if (!e) return SQL_INVALID_HANDLE;
        std::lock_guard<std::mutex> lk(e->mu);
        e->clearDiags();
        if (!handlesOf(Object::Kind::dbc, henv).empty())
          return cliFail(*e, "HY010", kSqlcodeCliError, "the environment still has connections");
        unregister(henv);
        return SQL_SUCCESS;
      },
      kError);
}

RQLCLI_API SQLRETURN SQLAllocConnect(SQLHENV henv, SQLHDBC* phdbc) noexcept {
  auto e = lookup<Env>(henv, Object::Kind::env);
  if (!e) return SQL_INVALID_HANDLE;
  if (!phdbc) return cliFail(*e, "HY009", kSqlcodeCliError, "no place for the connection handle was given");
  *phdbc = SQL_NULL_HDBC;
  return kmx::guard(
      [&] {
        auto c = std::make_shared<Connection>();
        c->env = henv;
        *phdbc = registerObject(std::move(c));
        return SQL_SUCCESS;
      },
      outOfMemory(*e));
}

RQLCLI_API SQLRETURN SQLFreeConnect(SQLHDBC hdbc) noexcept {
  return kmx::guard(
      [&]() -> SQLRETURN {
        auto c = lookup<Connection>(hdbc, Object::Kind::dbc);
        if (!c) return SQL_INVALID_HANDLE;
        std::lock_guard<std::mutex> lk(c->mu);
        c->clearDiags();
        if (connected(*c)) return cliFail(*c, "HY010", kSqlcodeCliError, "the connection is still connected");
        unregister(hdbc);
        return SQL_SUCCESS;
      },
      kError);
}

RQLCLI_API SQLRETURN SQLAllocHandle(SQLSMALLINT handleType, SQLHANDLE inputHandle,
                                    SQLHANDLE* outputHandle) noexcept {
  switch (handleType) {
    case SQL_HANDLE_ENV:
      return SQLAllocEnv(outputHandle);
    case SQL_HANDLE_DBC:
      return SQLAllocConnect(inputHandle, outputHandle);
    case SQL_HANDLE_STMT:
      return SQLAllocStmt(inputHandle, outputHandle);
    default:
      return SQL_ERROR;
  }
}

RQLCLI_API SQLRETURN SQLFreeHandle(SQLSMALLINT handleType, SQLHANDLE handle) noexcept {
  switch (handleType) {
    case SQL_HANDLE_ENV:
      return SQLFreeEnv(handle);
    case SQL_HANDLE_DBC:
      return SQLFreeConnect(handle);
    case SQL_HANDLE_STMT:
      return SQLFreeStmt(handle, SQL_DROP);
    default:
      return SQL_ERROR;
  }
}

RQLCLI_API SQLRETURN SQLConnect(SQLHDBC hdbc, SQLCHAR* szDSN, SQLSMALLINT cbDSN, SQLCHAR* szUID,
                                SQLSMALLINT cbUID, SQLCHAR* szAuthStr, SQLSMALLINT cbAuthStr) noexcept {
  auto c = lookup<Connection>(hdbc, Object::Kind::dbc);
  if (!c) return SQL_INVALID_HANDLE;
  std::lock_guard<std::mutex> lk(c->mu);
  c->clearDiags();
  return kmx::guard(
      [&]() -> SQLRETURN {
        if (connected(*c))
          return cliFail(*c, "08002", kSqlcodeCliError, "the connection is already connected");
        if (spiWanted(szDSN, cbDSN, szAuthStr, cbAuthStr)) {
          // A user name there names the role whose rights the requests have.
          std::string role = textArg(szUID, cbUID);
          while (!role.empty() && role.back() == ' ') role.pop_back();
          return spiConnect(*c, kmx::rql::upperCase(role));
        }
        std::string db = textArg(szDSN, cbDSN);
        while (!db.empty() && db.back() == ' ') db.pop_back();
        if (db.empty()) {
          const char* def = std::getenv("RQLDBDFT");
          db = def ? def : "";
        }
        if (db.empty())
          return cliFail(*c, "08001", -1013, "no database was named and RQLDBDFT names no default database");
        if (!kmx::rql::isPlainName(db))
          return cliFail(*c, "08001", -1013, "\"" + db + "\" is not a valid database name");
        std::string user = textArg(szUID, cbUID);
        while (!user.empty() && user.back() == ' ') user.pop_back();
        if (user.empty()) user = osUserName();
        // The password is never used: local connections are authenticated by the server
        // from the caller's operating-system account.
        std::string inst = kmx::rql::currentInstance();
        if (inst.empty())
          return cliFail(*c, "08001", -1032,
                         "no instance is named by RQLINSTANCE or the default instance RQLINSTDEF");
        std::string dir = kmx::rql::instanceDir(inst);
        if (dir.empty()) return cliFail(*c, "08001", -1032, "the instance \"" + inst + "\" does not exist");
        std::string host = dir + "/socket";
        std::string port = std::to_string(kmx::rql::kServerPort);
        std::string dbUpper = kmx::rql::upperCase(db), userUpper = kmx::rql::upperCase(user);
        const char* keys[] = {"host", "port", "dbname", "user", "application_name", "client_encoding",
                              nullptr};
        const char* vals[] = {host.c_str(), port.c_str(), dbUpper.c_str(), userUpper.c_str(),
                              "rqlcli",     "UTF8",       nullptr};
        PGconn* pg = PQconnectdbParams(keys, vals, 0);
        if (!pg || PQstatus(pg) != CONNECTION_OK) {
          std::string msg = pg ? PQerrorMessage(pg) : "out of memory";
          while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
          if (pg) PQfinish(pg);
          const char* state = "08001";
          int code = -30081;
          if (msg.find("does not exist") != std::string::npos && msg.find("database") != std::string::npos)
            code = -1013;
          else if (msg.find("authentication") != std::string::npos || msg.find("role") != std::string::npos)
            code = -30082, state = "08004";
          return cliFail(*c, state, code, "could not connect to \"" + dbUpper + "\": " + msg);
        }
        PQsetNoticeReceiver(pg, collectWarning, c.get());
        c->pg = pg;
        c->lost = false;
        c->database = dbUpper;
        c->user = userUpper;
        c->settingsPending = c->readOnly || c->isolation != SQL_TXN_READ_COMMITTED || c->lockTimeout != 0;
        return SQL_SUCCESS;
      },
      outOfMemory(*c));
}

RQLCLI_API SQLRETURN SQLDisconnect(SQLHDBC hdbc) noexcept {
  return kmx::guard(
      [&]() -> SQLRETURN {
        auto c = lookup<Connection>(hdbc, Object::Kind::dbc);
        if (!c) return SQL_INVALID_HANDLE;
        std::lock_guard<std::mutex> lk(c->mu);
        c->clearDiags();
        if (!connected(*c)) return notConnected(*c);
        // Statements of the connection go with it; an open transaction is rolled back.
        for (SQLHANDLE h : handlesOf(Object::Kind::stmt, hdbc)) unregister(h);
        if (c->spi) spiDisconnect(*c);
        PQfinish(c->pg);
        c->pg = nullptr;
        c->lost = false;
        c->locators.clear();
        return SQL_SUCCESS;
      },
      kError);
}

RQLCLI_API SQLRETURN SQLSetConnectOption(SQLHDBC hdbc, SQLUSMALLINT fOption, SQLUINTEGER vParam) noexcept {
  return kmx::guard(
      [&]() -> SQLRETURN {
        auto c = lookup<Connection>(hdbc, Object::Kind::dbc);
        if (!c) return SQL_INVALID_HANDLE;
        std::lock_guard<std::mutex> lk(c->mu);
        c->clearDiags();
        switch (fOption) {
          case SQL_AUTOCOMMIT: {
            bool on = vParam != SQL_AUTOCOMMIT_OFF;
            // Turning autocommit on ends an open transaction with a commit.
            if (on && !c->autocommit && c->pg && !c->lost) {
              SQLRETURN rc = endTransaction(*c, *c, SQL_COMMIT);
              if (rc != SQL_SUCCESS) return rc;
            }
            c->autocommit = on;
            return SQL_SUCCESS;
          }
          case SQL_ACCESS_MODE:
            c->readOnly = vParam == SQL_MODE_READ_ONLY;
            c->settingsPending = true;
            return SQL_SUCCESS;
          case SQL_TXN_ISOLATION:
            if (vParam != SQL_TXN_READ_UNCOMMITTED && vParam != SQL_TXN_READ_COMMITTED &&
                vParam != SQL_TXN_REPEATABLE_READ && vParam != SQL_TXN_SERIALIZABLE)
              return cliFail(*c, "HY009", kSqlcodeCliError,
                             "unknown isolation level " + std::to_string(vParam));
            c->isolation = vParam;
            c->settingsPending = true;
            return SQL_SUCCESS;
          case SQL_LOCK_TIMEOUT:
            if (vParam > 2000000)
              return cliFail(*c, "HY009", kSqlcodeCliError, "the lock timeout is too long");
            c->lockTimeout = vParam;
            c->settingsPending = true;
            return SQL_SUCCESS;
          default:
            return cliFail(*c, "HYC00", kSqlcodeCliError,
                           "connection option " + std::to_string(fOption) + " is not supported");
        }
      },
      kError);
}

RQLCLI_API SQLRETURN SQLGetInfo(SQLHDBC hdbc, SQLUSMALLINT fInfoType, SQLPOINTER rgbInfoValue,
                                SQLSMALLINT cbInfoValueMax, SQLSMALLINT* pcbInfoValue) noexcept {
  return kmx::guard(
      [&]() -> SQLRETURN {
        auto c = lookup<Connection>(hdbc, Object::Kind::dbc);
        if (!c) return SQL_INVALID_HANDLE;
        std::lock_guard<std::mutex> lk(c->mu);
        c->clearDiags();
        std::string v;
        if (fInfoType == SQL_DATABASE_NAME)
          v = c->database;
        else if (fInfoType == SQL_USER_NAME)
          v = c->user;
        else
          return cliFail(*c, "HY096", kSqlcodeCliError,
                         "information item " + std::to_string(fInfoType) + " is not supported");
        if (!connected(*c)) return notConnected(*c);
        size_t room = cbInfoValueMax > 0 ? static_cast<size_t>(cbInfoValueMax) - 1 : 0;
        size_t n = std::min(room, v.size());
        if (rgbInfoValue && cbInfoValueMax > 0) {
          std::memcpy(rgbInfoValue, v.data(), n);
          static_cast<char*>(rgbInfoValue)[n] = '\0';
        }
        if (pcbInfoValue) *pcbInfoValue = static_cast<SQLSMALLINT>(v.size());
        return n < v.size() ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
      },
      kError);
}

RQLCLI_API SQLRETURN SQLTransact(SQLHENV henv, SQLHDBC hdbc, SQLUSMALLINT fType) noexcept {
  return kmx::guard(
      [&]() -> SQLRETURN {
        if (fType != SQL_COMMIT && fType != SQL_ROLLBACK) {
          auto o = hdbc ? std::static_pointer_cast<Object>(lookup<Connection>(hdbc, Object::Kind::dbc))
                        : std::static_pointer_cast<Object>(lookup<Env>(henv, Object::Kind::env));
          if (!o) return SQL_INVALID_HANDLE;
          return cliFail(*o, "HY012", kSqlcodeCliError,
                         "the completion type must be commit (0) or rollback (1)");
        }
        if (hdbc != SQL_NULL_HDBC) {
          auto c = lookup<Connection>(hdbc, Object::Kind::dbc);
          if (!c) return SQL_INVALID_HANDLE;
          std::lock_guard<std::mutex> lk(c->mu);
          c->clearDiags();
          if (!connected(*c)) return notConnected(*c);
          return endTransaction(*c, *c, fType);
        }
        auto e = lookup<Env>(henv, Object::Kind::env);
        if (!e) return SQL_INVALID_HANDLE;
        SQLRETURN rc = SQL_SUCCESS;
        for (SQLHANDLE h : handlesOf(Object::Kind::dbc, henv)) {
          auto c = lookup<Connection>(h, Object::Kind::dbc);
          if (!c) continue;
          std::lock_guard<std::mutex> lk(c->mu);
          if (!connected(*c)) continue;
          c->clearDiags();
          if (endTransaction(*c, *c, fType) != SQL_SUCCESS) rc = SQL_ERROR;
        }
        return rc;
      },
      kError);
}

// ---- statement functions ----

RQLCLI_API SQLRETURN SQLAllocStmt(SQLHDBC hdbc, SQLHSTMT* phstmt) noexcept {
  auto c = lookup<Connection>(hdbc, Object::Kind::dbc);
  if (!c) return SQL_INVALID_HANDLE;
  std::lock_guard<std::mutex> lk(c->mu);
  c->clearDiags();
  if (!connected(*c)) return notConnected(*c);
  if (c->lost || checkLost(*c)) return lostConnection(*c);
  if (!phstmt) return cliFail(*c, "HY009", kSqlcodeCliError, "no place for the statement handle was given");
  return kmx::guard(
      [&] {
        auto s = std::make_shared<Statement>();
        s->dbc = hdbc;
        *phstmt = registerObject(std::move(s));
        return SQL_SUCCESS;
      },
      outOfMemory(*c));
}

RQLCLI_API SQLRETURN SQLFreeStmt(SQLHSTMT hstmt, SQLUSMALLINT fOption) noexcept {
  return kmx::guard(
      [&]() -> SQLRETURN {
        StmtLock l = enterStmt(hstmt);
        if (!l) return SQL_INVALID_HANDLE;
        Statement& s = *l.s;
        switch (fOption) {
          case SQL_CLOSE:
            closeCursor(s);
            return SQL_SUCCESS;
          case SQL_DROP:
            closeCursor(s);
            deallocate(s, *l.c);
            unregister(hstmt);
            return SQL_SUCCESS;
          case SQL_UNBIND:
            s.cols.clear();
            return SQL_SUCCESS;
          case SQL_RESET_PARAMS:
            s.params.clear();
            return SQL_SUCCESS;
          default:
            return cliFail(s, "HY092", kSqlcodeCliError, "unknown option " + std::to_string(fOption));
        }
      },
      kError);
}

RQLCLI_API SQLRETURN SQLSetStmtOption(SQLHSTMT hstmt, SQLUSMALLINT fOption, SQLUINTEGER /*vParam*/) noexcept {
  return kmx::guard(
      [&]() -> SQLRETURN {
        StmtLock l = enterStmt(hstmt);
        if (!l) return SQL_INVALID_HANDLE;
        // Concurrency: the server locks the rows a statement changes; nothing to set.
        if (fOption == SQL_CONCURRENCY) return SQL_SUCCESS;
        return cliFail(*l.s, "HYC00", kSqlcodeCliError,
                       "statement option " + std::to_string(fOption) + " is not supported");
      },
      kError);
}

// The common start of SQLPrepare and SQLExecDirect: checks the connection and the text,
// closes the statement's cursor, drops its previous text and translates the new one, then
// hands the statement to `then`. `failing` begins the message of an unexpected failure.
static SQLRETURN withNewText(SQLHSTMT hstmt, SQLCHAR* szSqlStr, SQLINTEGER cbSqlStr, const char* failing,
                             SQLRETURN (*then)(Statement&, Connection&)) noexcept {
  StmtLock l = enterStmt(hstmt);
  if (!l) return SQL_INVALID_HANDLE;
  Statement& s = *l.s;
  if (!connected(*l.c)) return notConnected(s);
  if (l.c->lost) return lostConnection(s);
  if (!szSqlStr) return cliFail(s, "HY009", kSqlcodeCliError, "no statement text was given");
  return kmx::guard(
      [&]() -> SQLRETURN {
        closeCursor(s);
        deallocate(s, *l.c);
        s.prepared = false;
        std::string text = textArg(szSqlStr, cbSqlStr);
        // A NUL byte would end the text early on its way to the server: the statement would
        // run cut short (a DELETE without its WHERE clause) and report success.
        if (size_t nul = text.find('\0'); nul != std::string::npos)
          return cliFail(s, "42601", -104,
                         "the statement text holds a NUL byte at offset " + std::to_string(nul) +
                             "; a statement cannot contain one");
        if (!translate(s, text)) return SQL_ERROR;
        return then(s, *l.c);
      },
      failedTo(s, failing));
}

RQLCLI_API SQLRETURN SQLPrepare(SQLHSTMT hstmt, SQLCHAR* szSqlStr, SQLINTEGER cbSqlStr) noexcept {
  return withNewText(hstmt, szSqlStr, cbSqlStr,
                     "could not prepare the statement: ", [](Statement& s, Connection& c) {
                       SQLRETURN rc = prepareOnServer(s, c);
                       if (rc == SQL_SUCCESS) s.prepared = true;
                       return rc;
                     });
}

RQLCLI_API SQLRETURN SQLExecute(SQLHSTMT hstmt) noexcept {
  StmtLock l = enterStmt(hstmt);
  if (!l) return SQL_INVALID_HANDLE;
  Statement& s = *l.s;
  if (!connected(*l.c)) return notConnected(s);
  if (!s.prepared) return cliFail(s, "HY010", kSqlcodeCliError, "the statement is not prepared");
  return kmx::guard([&] { return execute(s, *l.c); }, failedTo(s, "could not run the statement: "));
}

RQLCLI_API SQLRETURN SQLExecDirect(SQLHSTMT hstmt, SQLCHAR* szSqlStr, SQLINTEGER cbSqlStr) noexcept {
  return withNewText(hstmt, szSqlStr, cbSqlStr, "could not run the statement: ",
                     [](Statement& s, Connection& c) { return execute(s, c); });
}

RQLCLI_API SQLRETURN SQLNumResultCols(SQLHSTMT hstmt, SQLSMALLINT* pccol) noexcept {
  return kmx::guard(
      [&]() -> SQLRETURN {
        StmtLock l = enterStmt(hstmt);
        if (!l) return SQL_INVALID_HANDLE;
        const PGresult* r = columnsOf(*l.s);
        if (pccol) *pccol = static_cast<SQLSMALLINT>(r ? PQnfields(r) : 0);
        return SQL_SUCCESS;
      },
      kError);
}

RQLCLI_API SQLRETURN SQLDescribeCol(SQLHSTMT hstmt, SQLUSMALLINT icol, SQLCHAR* szColName,
                                    SQLSMALLINT cbColNameMax, SQLSMALLINT* pcbColName, SQLSMALLINT* pfSqlType,
                                    SQLUINTEGER* pcbColDef, SQLSMALLINT* pibScale,
                                    SQLSMALLINT* pfNullable) noexcept {
  return kmx::guard(
      [&]() -> SQLRETURN {
        StmtLock l = enterStmt(hstmt);
        if (!l) return SQL_INVALID_HANDLE;
        Statement& s = *l.s;
        const PGresult* r = columnsOf(s);
        if (!r || icol < 1 || icol > PQnfields(r))
          return cliFail(s, "07009", kSqlcodeCliError, "column " + std::to_string(icol) + " does not exist");
        int f = icol - 1;
        // Unquoted names are folded to upper case, as RQL reports them.
        std::string name = kmx::rql::upperCase(PQfname(r, f));
        // A column without a name of its own is named by its number, as RQL names it.
        if (name == "?COLUMN?") name = std::to_string(icol);
        // The columns of VALUES are numbered too (the server calls them column1, column2, ...).
        if (name == "COLUMN" + std::to_string(icol) && PQftable(r, f) == InvalidOid &&
            firstWord(s.text) == "VALUES")
          name = std::to_string(icol);
        SQLRETURN rc = SQL_SUCCESS;
        if (szColName && cbColNameMax > 0) {
          size_t n = std::min(name.size(), static_cast<size_t>(cbColNameMax) - 1);
          std::memcpy(szColName, name.data(), n);
          szColName[n] = '\0';
          if (n < name.size()) rc = SQL_SUCCESS_WITH_INFO;
        }
        if (pcbColName) *pcbColName = static_cast<SQLSMALLINT>(name.size());
        describeType(PQftype(r, f), PQfmod(r, f), pfSqlType, pcbColDef, pibScale);
        if (pfNullable) *pfNullable = SQL_NULLABLE_UNKNOWN;
        return rc;
      },
      kError);
}

RQLCLI_API SQLRETURN SQLRowCount(SQLHSTMT hstmt, SQLINTEGER* pcrow) noexcept {
  return kmx::guard(
      [&]() -> SQLRETURN {
        StmtLock l = enterStmt(hstmt);
        if (!l) return SQL_INVALID_HANDLE;
        if (pcrow) *pcrow = l.s->rowCount;
        return SQL_SUCCESS;
      },
      kError);
}

RQLCLI_API SQLRETURN SQLBindCol(SQLHSTMT hstmt, SQLUSMALLINT icol, SQLSMALLINT fCType, SQLPOINTER rgbValue,
                                SQLINTEGER cbValueMax, SQLINTEGER* pcbValue) noexcept {
  return kmx::guard(
      [&]() -> SQLRETURN {
        StmtLock l = enterStmt(hstmt);
        if (!l) return SQL_INVALID_HANDLE;
        Statement& s = *l.s;
        if (icol < 1) return cliFail(s, "07009", kSqlcodeCliError, "column numbers start at 1");
        if (!rgbValue) {  // a null buffer unbinds the column
          s.cols.erase(icol);
          return SQL_SUCCESS;
        }
        if (cbValueMax < 0) return cliFail(s, "HY090", kSqlcodeCliError, "the buffer length is negative");
        BoundCol b;
        b.ctype = fCType;
        b.buf = rgbValue;
        b.cap = cbValueMax;
        b.len = pcbValue;
        s.cols[icol] = b;
        return SQL_SUCCESS;
      },
      kError);
}

RQLCLI_API SQLRETURN SQLBindParameter(SQLHSTMT hstmt, SQLUSMALLINT ipar, SQLSMALLINT fParamType,
                                      SQLSMALLINT fCType, SQLSMALLINT fSqlType, SQLUINTEGER cbColDef,
                                      SQLSMALLINT /*ibScale*/, SQLPOINTER rgbValue, SQLINTEGER cbValueMax,
                                      SQLINTEGER* pcbValue) noexcept {
  return kmx::guard(
      [&]() -> SQLRETURN {
        StmtLock l = enterStmt(hstmt);
        if (!l) return SQL_INVALID_HANDLE;
        Statement& s = *l.s;
        if (ipar < 1) return cliFail(s, "07009", kSqlcodeCliError, "parameter numbers start at 1");
        if (fParamType != SQL_PARAM_INPUT)
          return cliFail(s, "HY105", kSqlcodeCliError, "only input parameters are supported");
        BoundParam p;
        p.ctype = fCType;
        p.sqltype = fSqlType;
        p.colDef = cbColDef;
        p.buf = rgbValue;
        p.cap = cbValueMax;
        p.len = pcbValue;
        s.params[ipar] = p;
        return SQL_SUCCESS;
      },
      kError);
}

RQLCLI_API SQLRETURN SQLSetParam(SQLHSTMT hstmt, SQLUSMALLINT ipar, SQLSMALLINT fCType, SQLSMALLINT fSqlType,
                                 SQLUINTEGER cbColDef, SQLSMALLINT ibScale, SQLPOINTER rgbValue,
                                 SQLINTEGER* pcbValue) noexcept {
  return SQLBindParameter(hstmt, ipar, SQL_PARAM_INPUT, fCType, fSqlType, cbColDef, ibScale, rgbValue, -1,
                          pcbValue);
}

RQLCLI_API SQLRETURN SQLFetch(SQLHSTMT hstmt) noexcept {
  StmtLock l = enterStmt(hstmt);
  if (!l) return SQL_INVALID_HANDLE;
  return kmx::guard([&] { return fetch(*l.s, *l.c); }, failedTo(*l.s, "could not fetch: "));
}

RQLCLI_API SQLRETURN SQLGetData(SQLHSTMT hstmt, SQLUSMALLINT icol, SQLSMALLINT fCType, SQLPOINTER rgbValue,
                                SQLINTEGER cbValueMax, SQLINTEGER* pcbValue) noexcept {
  return kmx::guard(
      [&]() -> SQLRETURN {
        StmtLock l = enterStmt(hstmt);
        if (!l) return SQL_INVALID_HANDLE;
        Statement& s = *l.s;
        if (!s.result || s.row < 0 || s.row >= PQntuples(s.result.get()))
          return cliFail(s, "24000", -501, "no row is current");
        if (icol < 1 || icol > PQnfields(s.result.get()))
          return cliFail(s, "07009", kSqlcodeCliError, "column " + std::to_string(icol) + " does not exist");
        if (!rgbValue) return cliFail(s, "HY009", kSqlcodeCliError, "no buffer was given");
        size_t& off = s.getDataOffset[icol];
        bool piecewise = fCType == SQL_C_CHAR || fCType == SQL_C_BINARY;
        // Successive calls on a character or binary column return the following parts.
        if (piecewise && off > 0) {
          int vlen = PQgetlength(s.result.get(), s.row, icol - 1);
          Oid oid = PQftype(s.result.get(), icol - 1);
          size_t total = oid == kOidBytea
                             ? decodeBytea(PQgetvalue(s.result.get(), s.row, icol - 1), vlen).size() *
                                   (fCType == SQL_C_CHAR ? 2 : 1)
                             : static_cast<size_t>(vlen);
          if (off >= total) return SQL_NO_DATA_FOUND;
        }
        size_t consumed = 0;
        SQLRETURN rc = fillColumn(s, *l.c, icol, fCType, rgbValue, cbValueMax, pcbValue, off, &consumed);
        if (piecewise) off += consumed > 0 ? consumed : 1;
        return rc;
      },
      kError);
}

// ---- file binding and locators ----

RQLCLI_API SQLRETURN SQLBindFileToCol(SQLHSTMT hstmt, SQLUSMALLINT icol, SQLCHAR* fileName,
                                      SQLSMALLINT* fileNameLength, SQLUINTEGER* fileOptions,
                                      SQLSMALLINT maxFileNameLength, SQLINTEGER* stringLength,
                                      SQLINTEGER* indicator) noexcept {
  return kmx::guard(
      [&]() -> SQLRETURN {
        StmtLock l = enterStmt(hstmt);
        if (!l) return SQL_INVALID_HANDLE;
        Statement& s = *l.s;
        if (icol < 1) return cliFail(s, "07009", kSqlcodeCliError, "column numbers start at 1");
        if (!fileName || !fileOptions)
          return cliFail(s, "HY009", kSqlcodeCliError, "a file name buffer and file options are needed");
        SQLUINTEGER opt = *fileOptions;
        if (opt != SQL_FILE_CREATE && opt != SQL_FILE_OVERWRITE && opt != SQL_FILE_APPEND)
          return cliFail(s, "HY009", kSqlcodeCliError,
                         "file option " + std::to_string(opt) + " is not valid here");
        BoundCol b;
        b.toFile = true;
        b.fileName = fileName;
        b.fileNameLength = fileNameLength;
        b.fileOptions = fileOptions;
        b.maxFileNameLength = maxFileNameLength;
        b.stringLength = stringLength;
        b.indicator = indicator;
        s.cols[icol] = b;
        return SQL_SUCCESS;
      },
      kError);
}

RQLCLI_API SQLRETURN SQLBindFileToParam(SQLHSTMT hstmt, SQLUSMALLINT ipar, SQLSMALLINT fSqlType,
                                        SQLCHAR* fileName, SQLSMALLINT* fileNameLength,
                                        SQLUINTEGER* fileOptions, SQLSMALLINT maxFileNameLength,
                                        SQLINTEGER* indicator) noexcept {
  return kmx::guard(
      [&]() -> SQLRETURN {
        StmtLock l = enterStmt(hstmt);
        if (!l) return SQL_INVALID_HANDLE;
        Statement& s = *l.s;
        if (ipar < 1) return cliFail(s, "07009", kSqlcodeCliError, "parameter numbers start at 1");
        if (!fileName || !fileOptions)
          return cliFail(s, "HY009", kSqlcodeCliError, "a file name buffer and file options are needed");
        if (*fileOptions != SQL_FILE_READ)
          return cliFail(s, "HY009", kSqlcodeCliError, "a parameter file is only read (file option 2)");
        BoundParam p;
        p.fromFile = true;
        p.sqltype = fSqlType;
        p.fileName = fileName;
        p.fileNameLength = fileNameLength;
        p.maxFileNameLength = maxFileNameLength;
        p.indicator = indicator;
        s.params[ipar] = p;
        return SQL_SUCCESS;
      },
      kError);
}

RQLCLI_API SQLRETURN SQLGetLength(SQLHSTMT hstmt, SQLSMALLINT locatorCType, SQLINTEGER locator,
                                  SQLINTEGER* stringLength, SQLINTEGER* indicatorValue) noexcept {
  return kmx::guard(
      [&]() -> SQLRETURN {
        StmtLock l = enterStmt(hstmt);
        if (!l) return SQL_INVALID_HANDLE;
        Statement& s = *l.s;
        const std::string* v = locatorValue(s, *l.c, locatorCType, locator);
        if (!v) return SQL_ERROR;
        if (stringLength) *stringLength = static_cast<SQLINTEGER>(v->size());
        if (indicatorValue) *indicatorValue = 0;
        return SQL_SUCCESS;
      },
      kError);
}

RQLCLI_API SQLRETURN SQLGetSubString(SQLHSTMT hstmt, SQLSMALLINT locatorCType, SQLINTEGER sourceLocator,
                                     SQLUINTEGER fromPosition, SQLUINTEGER forLength, SQLSMALLINT targetCType,
                                     SQLPOINTER rgbValue, SQLINTEGER bufferLength, SQLINTEGER* stringLength,
                                     SQLINTEGER* indicatorValue) noexcept {
  return kmx::guard(
      [&]() -> SQLRETURN {
        StmtLock l = enterStmt(hstmt);
        if (!l) return SQL_INVALID_HANDLE;
        Statement& s = *l.s;
        const std::string* source = locatorValue(s, *l.c, locatorCType, sourceLocator);
        if (!source) return SQL_ERROR;
        const std::string& v = *source;
        if (fromPosition < 1 || fromPosition > v.size() + 1)
          return cliFail(s, "22011", -138,
                         "the start position " + std::to_string(fromPosition) +
                             " lies outside the value of " + std::to_string(v.size()) + " bytes");
        size_t from = fromPosition - 1;
        size_t n = std::min<size_t>(forLength, v.size() - from);
        if (indicatorValue) *indicatorValue = 0;
        if (targetCType == SQL_C_BLOB_LOCATOR || targetCType == SQL_C_CLOB_LOCATOR) {
          if (!rgbValue) return cliFail(s, "HY009", kSqlcodeCliError, "no buffer was given");
          SQLINTEGER loc = newLocator(*l.c, v.substr(from, n));
          std::memcpy(rgbValue, &loc, sizeof loc);
          if (stringLength) *stringLength = sizeof loc;
          return SQL_SUCCESS;
        }
        if (targetCType != SQL_C_BINARY && targetCType != SQL_C_CHAR)
          return cliFail(s, "HY003", kSqlcodeCliError,
                         "the target C type " + std::to_string(targetCType) + " is not supported");
        size_t room = bufferLength > 0 ? static_cast<size_t>(bufferLength) : 0;
        if (targetCType == SQL_C_CHAR && room > 0) --room;
        size_t copy = std::min(n, room);
        if (rgbValue && copy) std::memcpy(rgbValue, v.data() + from, copy);
        if (rgbValue && targetCType == SQL_C_CHAR && bufferLength > 0)
          static_cast<char*>(rgbValue)[copy] = '\0';
        if (stringLength) *stringLength = static_cast<SQLINTEGER>(n);
        if (copy < n) {
          s.addDiag("01004", 0,
                    kmx::rql::formatMessage(0, "the value was truncated to fit the buffer", "01004"));
          return SQL_SUCCESS_WITH_INFO;
        }
        return SQL_SUCCESS;
      },
      kError);
}

// ---- SQLError ----

RQLCLI_API SQLRETURN SQLError(SQLHENV henv, SQLHDBC hdbc, SQLHSTMT hstmt, SQLCHAR* szSqlState,
                              SQLINTEGER* pfNativeError, SQLCHAR* szErrorMsg, SQLSMALLINT cbErrorMsgMax,
                              SQLSMALLINT* pcbErrorMsg) noexcept {
  return kmx::guard(
      [&]() -> SQLRETURN {
        std::shared_ptr<Object> o;
        std::shared_ptr<Connection> c;
        std::unique_lock<std::mutex> lk;
        if (hstmt != SQL_NULL_HSTMT) {
          StmtLock l = lockStmt(hstmt);
          if (!l) return SQL_INVALID_HANDLE;
          o = l.s;
          c = l.c;
          lk = std::move(l.lk);
        } else if (hdbc != SQL_NULL_HDBC) {
          c = lookup<Connection>(hdbc, Object::Kind::dbc);
          if (!c) return SQL_INVALID_HANDLE;
          o = c;
          lk = std::unique_lock<std::mutex>(c->mu);
        } else {
          auto e = lookup<Env>(henv, Object::Kind::env);
          if (!e) return SQL_INVALID_HANDLE;
          o = e;
          lk = std::unique_lock<std::mutex>(e->mu);
        }
        if (o->diags.empty()) {
          if (szSqlState) std::memcpy(szSqlState, "00000", 6);
          if (pfNativeError) *pfNativeError = 0;
          if (szErrorMsg && cbErrorMsgMax > 0) szErrorMsg[0] = '\0';
          if (pcbErrorMsg) *pcbErrorMsg = 0;
          return SQL_NO_DATA_FOUND;
        }
        Diag d = std::move(o->diags.front());
        o->diags.pop_front();
        if (szSqlState) {
          std::string st = d.state.substr(0, 5);
          st.resize(5, ' ');
          std::memcpy(szSqlState, st.c_str(), 6);
        }
        if (pfNativeError) *pfNativeError = d.native;
        std::string& m = d.text;
        if (m.size() > SQL_MAX_MESSAGE_LENGTH) m.resize(SQL_MAX_MESSAGE_LENGTH);
        SQLRETURN rc = SQL_SUCCESS;
        if (szErrorMsg && cbErrorMsgMax > 0) {
          size_t n = std::min(m.size(), static_cast<size_t>(cbErrorMsgMax) - 1);
          std::memcpy(szErrorMsg, m.data(), n);
          szErrorMsg[n] = '\0';
          if (n < m.size()) rc = SQL_SUCCESS_WITH_INFO;
        }
        if (pcbErrorMsg) *pcbErrorMsg = static_cast<SQLSMALLINT>(m.size());
        return rc;
      },
      kError);
}

}  // extern "C"
