// run.cpp: running the caller's statements on the server: session settings, the unit of
// requests that carries out one statement (in the server's own session, directly, or pipelined
// inside a savepoint), the end of a transaction, and translating, preparing and executing a
// statement.
//
// Transactions: with autocommit on, each statement runs on its own. With autocommit off, the
// first statement opens a transaction that lasts until SQLTransact, and each statement runs
// inside a savepoint, so that a failing statement undoes only its own work and the transaction
// goes on, as the system expects (it tolerates "exists" and "not found" errors in the middle of
// a unit of work).
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "cli_int.h"
#include "dialect.h"
#include "profile.h"
#include "spi_driver.h"
#include "sqlcode.h"

namespace kmx::rql::cli {

namespace {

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

// The statements that give the session the connection's settings.
std::vector<std::string> settingStatements(const Connection& c) {
  return {std::string("SET SESSION CHARACTERISTICS AS TRANSACTION ISOLATION LEVEL ") +
              isolationText(c.isolation) + (c.readOnly ? ", READ ONLY" : ", READ WRITE"),
          "SET lock_timeout = " + std::to_string(c.lockTimeout * 1000ULL)};
}

// Sends pending session settings while no transaction is open. With SQL_RESET_EACH_STATEMENT,
// before every statement: the session's settings back to their defaults and the connection's own,
// session advisory locks released and notifications stopped, whatever the statement before did
// (through set_config, a view or a function as well as SET).
bool applySettings(Connection& c, Object& o) {
  if (!c.resetEachStatement && (!c.settingsPending || PQtransactionStatus(c.pg) != PQTRANS_IDLE)) return true;
  const std::vector<std::string> settings = settingStatements(c);
  std::string sql =
      std::string(c.resetEachStatement ? "RESET ALL; SELECT pg_catalog.pg_advisory_unlock_all(); UNLISTEN *; "
                                       : "") +
      settings[0] + "; " + settings[1];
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
  // A statement's text kept elsewhere (its step) for the life of the request, used instead
  // of sql: a request is copied into the unit, and a statement can be tens of megabytes.
  const std::string* text = nullptr;
  const std::string& sqlText() const { return text != nullptr ? *text : sql; }
};

// Sends q in pipeline mode; 0 when libpq could not.
int sendRequest(PGconn* pg, const Request& q) {
  ParamArrays a(q.values, q.nulls, q.binary);
  int n = static_cast<int>(a.values.size());
  switch (q.kind) {
    case Request::Kind::query:
      return PQsendQueryParams(pg, q.sqlText().c_str(), n, nullptr, a.values.data(), a.lengths.data(),
                               a.formats.data(), 0);
    case Request::Kind::prepare:
      return PQsendPrepare(pg, q.name.c_str(), q.sqlText().c_str(), 0, nullptr);
    case Request::Kind::describe:
      return PQsendDescribePrepared(pg, q.sqlText().c_str());
    case Request::Kind::execPrepared:
      return PQsendQueryPrepared(pg, q.sqlText().c_str(), n, a.values.data(), a.lengths.data(),
                                 a.formats.data(), 0);
  }
  return 0;
}

// Runs q on its own and waits for its result (null when libpq could not send it).
Result execRequest(PGconn* pg, const Request& q) {
  ParamArrays a(q.values, q.nulls, q.binary);
  int n = static_cast<int>(a.values.size());
  switch (q.kind) {
    case Request::Kind::query:
      return Result(PQexecParams(pg, q.sqlText().c_str(), n, nullptr, a.values.data(), a.lengths.data(),
                                 a.formats.data(), 0));
    case Request::Kind::prepare:
      return Result(PQprepare(pg, q.name.c_str(), q.sqlText().c_str(), 0, nullptr));
    case Request::Kind::describe:
      return Result(PQdescribePrepared(pg, q.sqlText().c_str()));
    case Request::Kind::execPrepared:
      return Result(
          PQexecPrepared(pg, q.sqlText().c_str(), n, a.values.data(), a.lengths.data(), a.formats.data(), 0));
  }
  return nullptr;
}

bool resultOk(const PGresult* r) {
  ExecStatusType st = PQresultStatus(r);
  return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY;
}

// The unit inside the database server: each request in the session's own transaction, several
// as one subtransaction that stands or falls together.
bool runInServer(Connection& c, Object& o, const std::vector<Request>& reqs, std::vector<Result>* out,
                 std::string_view stmtText) {
  static constexpr SpiRequest kKinds[] = {SpiRequest::run, SpiRequest::prepare, SpiRequest::describe,
                                          SpiRequest::runPrepared};
  const bool unit = reqs.size() > 1;
  if (unit && !spiUnitBegin(o)) return false;
  for (const Request& q : reqs) {
    Result r;
    if (!spiRequest(c, o, kKinds[static_cast<int>(q.kind)], q.sqlText(), q.name, q.values, q.nulls, q.binary,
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

// One request on its own, no transaction open and none wanted: the server's implicit
// transaction is the unit.
bool runDirect(Connection& c, Object& o, const Request& q, std::vector<Result>* out,
               std::string_view stmtText) {
  Result r = execRequest(c.pg, q);
  if (!r || !resultOk(r.get())) {
    serverDiag(o, c, r.get(), stmtText);
    checkLost(c);
    return false;
  }
  out->push_back(std::move(r));
  return true;
}

// Sends all in one pipeline and collects the result of every request, then the sync point
// (none comes without a sync). False when a request failed or could not be sent; *firstError
// gets the first failing result, *savepointMade whether the statement's savepoint was made.
bool collectPipeline(Connection& c, const std::vector<Request>& all, std::vector<Result>* out,
                     Result* firstError, bool* savepointMade) {
  bool sent = true;
  for (const Request& q : all)
    if (!sendRequest(c.pg, q)) {
      sent = false;
      break;
    }
  const bool synced = PQpipelineSync(c.pg) == 1;
  bool ok = sent && synced;
  size_t idx = 0;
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
      if (!*firstError) *firstError = std::move(r);
      continue;
    }
    if (all[idx].kind == Request::Kind::query && all[idx].sqlText() == "SAVEPOINT rql_statement")
      *savepointMade = true;
    if (all[idx].main) out->push_back(std::move(r));
  }
  return ok;
}

// The unit pipelined: BEGIN when manual and no transaction is open, the requests inside the
// savepoint rql_statement when a transaction is (or will be) open. A failure undoes the
// statement, or the whole unit of work on -911.
bool runPipelined(Connection& c, Object& o, const std::vector<Request>& reqs, std::vector<Result>* out,
                  std::string_view stmtText, bool manual, PGTransactionStatusType ts) {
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
  Result firstError;
  bool savepointMade = false;
  const bool ok = collectPipeline(c, all, out, &firstError, &savepointMade);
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

// Runs the requests as one unit of the caller's statement (see the file comment): in the server's
// own session, alone, or pipelined. On success out holds the result of each main request. On
// failure the server's error is recorded on o, the unit's work is undone, and false is returned.
bool runUnit(Connection& c, Object& o, const std::vector<Request>& reqs, std::vector<Result>* out,
             std::string_view stmtText, bool inTransaction = true) {
  out->clear();
  if (c.spi) return runInServer(c, o, reqs, out, stmtText);
  if (!applySettings(c, o)) return false;
  const bool manual = !c.autocommit && inTransaction;
  const PGTransactionStatusType ts = PQtransactionStatus(c.pg);
  if (!manual && reqs.size() == 1 && ts == PQTRANS_IDLE) return runDirect(c, o, reqs[0], out, stmtText);
  return runPipelined(c, o, reqs, out, stmtText, manual, ts);
}

}  // namespace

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

namespace {

// Prepared statements no statement holds that a connection keeps, at most; beyond, the least
// recently used one is dropped on the server.
constexpr size_t kKeptUnheld = 256;

// Drops a prepared statement on the server (best effort: not inside a failed transaction,
// which would refuse it). In the server's own session its kept plan is given back.
void dropOnServer(Connection& c, const std::string& name) {
  if (c.spi) {
    spiDropPrepared(c, name);
    return;
  }
  if (!c.pg || c.lost || PQtransactionStatus(c.pg) == PQTRANS_INERROR) return;
  const std::string sql = "DEALLOCATE " + name;
  Result r(PQexec(c.pg, sql.c_str()));
}

void dropUnheld(Connection& c) {
  size_t unheld = 0;
  for (const auto& kv : c.prepared) unheld += kv.second.users == 0 ? 1 : 0;
  while (unheld > kKeptUnheld) {
    auto oldest = c.prepared.end();
    for (auto it = c.prepared.begin(); it != c.prepared.end(); ++it)
      if (it->second.users == 0 &&
          (oldest == c.prepared.end() || it->second.lastUse < oldest->second.lastUse))
        oldest = it;
    if (oldest->second.current) c.preparedNameOf.erase(oldest->second.text);
    if (oldest->second.onServer) dropOnServer(c, oldest->first);
    c.prepared.erase(oldest);
    --unheld;
  }
}

// A step lets go of the prepared statement name. One that is no longer found by its text goes
// with its last holder.
void release(Connection& c, const std::string& name) {
  auto it = c.prepared.find(name);
  if (it == c.prepared.end()) return;
  PreparedText& p = it->second;
  if (p.users > 0) --p.users;
  if (p.users == 0 && !p.current) {
    if (p.onServer) dropOnServer(c, name);
    c.prepared.erase(it);
  }
  dropUnheld(c);
}

// The prepared statement name is no longer found by its text: the next prepare of the text
// prepares it again.
void retire(Connection& c, const std::string& name) {
  auto it = c.prepared.find(name);
  if (it == c.prepared.end() || !it->second.current) return;
  it->second.current = false;
  c.preparedNameOf.erase(it->second.text);
}

}  // namespace

void forgetPrepared(Connection& c) {
  c.prepared.clear();
  c.preparedNameOf.clear();
}

void deallocate(Statement& s, Connection& c) {
  for (Step& st : s.steps) {
    if (st.prepared.empty()) continue;
    release(c, st.prepared);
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
  s.isCommit = s.isRollback = s.isSavepoint = false;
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
    s.isSavepoint = w == "SAVEPOINT" || w == "RELEASE" || (w == "ROLLBACK" && !s.isRollback);
  }
  for (std::string& sql : pgSql) {
    Step st;
    // Without a marker the text stays as it is: moved, not copied (a statement can be tens
    // of megabytes).
    if (sql.find('?') == std::string::npos)
      st.sql = std::move(sql);
    else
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
// turns into several run unprepared at each execute). A text the connection prepared before
// takes that prepared statement and its description without a request.
SQLRETURN prepareOnServer(Statement& s, Connection& c) {
  if (s.freeLocator || s.steps.size() != 1 || s.isCommit || s.isRollback || s.isSavepoint) return SQL_SUCCESS;
  Step& st = s.steps[0];
  if (auto known = c.preparedNameOf.find(st.sql); known != c.preparedNameOf.end()) {
    PreparedText& p = c.prepared.at(known->second);
    ++p.users;
    p.lastUse = ++c.preparedSeq;
    st.prepared = known->second;
    s.paramTypes = p.paramTypes;
    s.described = p.described;
    return SQL_SUCCESS;
  }
  st.prepared = "rql_" + std::to_string(s.id) + "_" + std::to_string(++c.preparedSeq);
  std::vector<Request> reqs;
  reqs.push_back({Request::Kind::prepare, {}, st.prepared, nullptr, nullptr, nullptr, false, &st.sql});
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
  s.described = std::shared_ptr<PGresult>(out.back().release(), ResultFree());
  PreparedText& p = c.prepared[st.prepared];
  p = PreparedText{st.sql, s.paramTypes, s.described, 1, c.preparedSeq, true, true};
  c.preparedNameOf[st.sql] = st.prepared;
  dropUnheld(c);
  return SQL_SUCCESS;
}

// The caller's own savepoint statements run inside the unit of work itself (opened first when
// commit is manual), never inside the statement's savepoint, whose release would end a new
// savepoint with it and which a rollback to an older one would destroy. A release or rollback
// naming a savepoint that is gone (a COMMIT in between) fails alone: it runs inside a guard
// savepoint that the failure rolls back to, so the unit of work goes on.
SQLRETURN savepointStatement(Statement& s, Connection& c) {
  if (c.spi) return cliFail(s, "0A000", -270, "savepoints are not available inside the database server");
  if (!applySettings(c, s)) return SQL_ERROR;
  const std::string& sql = s.steps[0].sql;
  auto failed = [&](PGresult* r, std::string_view text) {
    serverDiag(s, c, r, text);
    return checkLost(c) ? SQL_INVALID_HANDLE : SQL_ERROR;
  };
  auto run = [&](const char* text) -> bool {
    Result r(PQexec(c.pg, text));
    return PQresultStatus(r.get()) == PGRES_COMMAND_OK;
  };
  if (!c.autocommit && PQtransactionStatus(c.pg) == PQTRANS_IDLE) {
    Result b(PQexec(c.pg, "BEGIN"));
    if (PQresultStatus(b.get()) != PGRES_COMMAND_OK) return failed(b.get(), "BEGIN");
  }
  const bool guarded = firstWord(sql) != "SAVEPOINT" && PQtransactionStatus(c.pg) == PQTRANS_INTRANS;
  if (guarded && !run("SAVEPOINT rql_statement")) return failed(nullptr, sql);
  Result r(PQexec(c.pg, sql.c_str()));
  if (PQresultStatus(r.get()) == PGRES_COMMAND_OK) return SQL_SUCCESS;
  const SQLRETURN rc = failed(r.get(), sql);
  if (guarded && !c.lost) run("ROLLBACK TO SAVEPOINT rql_statement; RELEASE SAVEPOINT rql_statement");
  return rc;
}

namespace {

// The server dropped every prepared statement of the session: those held by statements are
// prepared again at their next execute, the others are forgotten.
void serverDroppedPrepared(Connection& c) {
  c.preparedNameOf.clear();
  for (auto it = c.prepared.begin(); it != c.prepared.end();) {
    it->second.onServer = false;
    it->second.current = false;
    it = it->second.users == 0 ? c.prepared.erase(it) : std::next(it);
  }
}

// True for the statement DISCARD ALL on its own.
bool isDiscardAll(const Statement& s) {
  if (s.steps.size() != 1 || s.paramCount != 0) return false;
  std::string all = upperCase(s.steps[0].sql);
  while (!all.empty() && (all.back() == ';' || std::isspace(static_cast<unsigned char>(all.back()))))
    all.pop_back();
  const size_t start = all.find_first_not_of(" \t\r\n");
  return start != std::string::npos && all.compare(start, std::string::npos, "DISCARD ALL") == 0;
}

// DISCARD ALL puts the session's settings back to the server's defaults. Settings pending
// are not sent before it (it would undo them): the connection's settings follow it in the same
// pipeline, after its sync point (it runs in no transaction block), so that one round trip
// leaves the session both clean and set. Settings that fail stay pending for the next
// statement.
SQLRETURN discardAll(Statement& s, Connection& c) {
  const std::vector<std::string> settings = settingStatements(c);
  std::vector<Request> all;
  for (const std::string& sql : {std::string("DISCARD ALL"), settings[0], settings[1]})
    all.push_back(Request{Request::Kind::query, sql, {}, nullptr, nullptr, nullptr, true});
  if (!PQenterPipelineMode(c.pg)) {
    serverDiag(s, c, nullptr, "DISCARD ALL");
    return checkLost(c) ? SQL_INVALID_HANDLE : SQL_ERROR;
  }
  // A sync point after the first request and after the last: every sync sent is waited for,
  // so that the connection leaves pipeline mode with nothing pending.
  int syncsSent = 0;
  const bool sent = sendRequest(c.pg, all[0]) && PQpipelineSync(c.pg) == 1 && ++syncsSent &&
                    sendRequest(c.pg, all[1]) && sendRequest(c.pg, all[2]) && PQpipelineSync(c.pg) == 1 &&
                    ++syncsSent;
  // The results in order, each followed by a null.
  Result discardResult;
  bool discarded = false;
  int settingsDone = 0, syncs = 0, index = 0;
  while (syncs < syncsSent) {
    PGresult* raw = PQgetResult(c.pg);
    if (!raw) {
      if (PQstatus(c.pg) == CONNECTION_BAD) break;
      continue;
    }
    Result r(raw);
    const ExecStatusType st = PQresultStatus(raw);
    if (st == PGRES_PIPELINE_SYNC) {
      ++syncs;
      continue;
    }
    if (index == 0) {
      discarded = st == PGRES_COMMAND_OK;
      discardResult = std::move(r);
    } else if (st == PGRES_COMMAND_OK) {
      ++settingsDone;
    }
    ++index;
  }
  PQexitPipelineMode(c.pg);
  if (checkLost(c) || !sent || !discarded) {
    serverDiag(s, c, discardResult.get(), "DISCARD ALL");
    return c.lost ? SQL_INVALID_HANDLE : SQL_ERROR;
  }
  c.settingsPending = settingsDone != 2;
  serverDroppedPrepared(c);  // DISCARD ALL deallocates every prepared statement
  return SQL_SUCCESS;
}

SQLRETURN executeOnce(Statement& s, Connection& c) {
  closeCursor(s);
  s.rowCount = -1;
  if (endedWhileIdle(c)) return lostConnection(s);
  if (s.isCommit || s.isRollback) return endTransaction(c, s, s.isCommit ? SQL_COMMIT : SQL_ROLLBACK);
  if (s.isSavepoint && s.steps.size() == 1) return savepointStatement(s, c);
  if (!c.spi && !c.resetEachStatement && c.autocommit && PQtransactionStatus(c.pg) == PQTRANS_IDLE &&
      isDiscardAll(s))
    return discardAll(s, c);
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
              {},
              {},
              single ? &values : &v[i],
              single ? &nulls : &n[i],
              single ? &binary : &b[i],
              true,
              st.prepared.empty() ? &st.sql : &st.prepared};
    reqs.push_back(std::move(q));
  }
  std::vector<Result> out;
  c.warnings.clear();
  // A failure's SQLCODE follows the caller's statement, not the step that met it: the steps of
  // a CREATE TRIGGER end with a COMMENT, yet a name another session made at the same moment is
  // the name taken of a CREATE (-601), as for a statement of one step.
  const std::string_view stmtText =
      !s.text.empty() ? std::string_view(s.text)
                      : (s.steps.empty() ? std::string_view() : std::string_view(s.steps.back().sql));
  if (!runUnit(c, s, reqs, &out, stmtText)) {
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

}  // namespace

// What DISCARD ALL does, spelt as its parts, each of which may run inside a transaction block
// (DISCARD ALL may not), so that they follow the rollback in one request; but of the prepared
// statements only those made by a PREPARE statement go. The others are this driver's own, each
// prepared from a text it knows under a name it chose: the next user of the connection that
// runs the same text needs no request to prepare it again. They are parsed statements, not
// rights or settings: the server checks the rights of the role running them at every run, and
// analyses them again when the search path, a table they read or the role a row-level policy
// depends on is no longer the one they were prepared with. A PREPARE by a client can give no
// other statement one of these names: it goes here, and the driver prepares its text again
// when the server answers 26000.
constexpr char kSessionAsOpened[] =
    "CLOSE ALL; SET SESSION AUTHORIZATION DEFAULT; RESET ALL; "
    "DO $$DECLARE n text; BEGIN FOR n IN SELECT name FROM pg_catalog.pg_prepared_statements WHERE from_sql "
    "LOOP EXECUTE 'DEALLOCATE ' || pg_catalog.quote_ident(n); END LOOP; END$$; "
    "UNLISTEN *; SELECT pg_catalog.pg_advisory_unlock_all(); DISCARD PLANS; DISCARD TEMP; DISCARD SEQUENCES";

// One simple query, one round trip: ROLLBACK when a unit of work is open, the session put back
// as it was opened, then the connection's settings. A multi-statement query runs as one implicit
// transaction after the rollback: a failure leaves the session as it was but for the rollback,
// and the connection's prepared statements counted as gone.
SQLRETURN resetConnection(Connection& c, Object& o) {
  if (c.spi)
    return cliFail(o, "HYC00", kSqlcodeCliError, "the session cannot be reset inside the database server");
  if (endedWhileIdle(c)) return lostConnection(o);
  c.locators.clear();
  const std::vector<std::string> settings = settingStatements(c);
  std::string sql = PQtransactionStatus(c.pg) == PQTRANS_IDLE ? "" : "ROLLBACK; ";
  sql += std::string(kSessionAsOpened) + "; " + settings[0] + "; " + settings[1];
  Result r(PQexec(c.pg, sql.c_str()));
  c.warnings.clear();
  if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
    serverDiag(o, c, r.get(), sql);
    serverDroppedPrepared(c);
    c.settingsPending = true;
    return checkLost(c) ? SQL_INVALID_HANDLE : SQL_ERROR;
  }
  c.settingsPending = false;
  return SQL_SUCCESS;
}

// A statement whose prepared statement the server no longer has (26000: the session's prepared
// statements were dropped) or can no longer run (0A000: a table it reads changed the shape of
// its result since it was prepared) is prepared again and run once more: the failed request
// did nothing, and the statement's savepoint or the request alone undid it.
SQLRETURN execute(Statement& s, Connection& c) {
  SQLRETURN rc = executeOnce(s, c);
  if (rc != SQL_ERROR || s.steps.size() != 1 || s.steps[0].prepared.empty() || s.diags.empty() || c.lost)
    return rc;
  const Diag& d = s.diags.back();
  const bool gone = d.state == "26000";
  const bool reshaped =
      d.state == "0A000" && d.text.find("cached plan must not change result type") != std::string::npos;
  if (!gone && !reshaped) return rc;
  if (gone) {
    serverDroppedPrepared(c);
  } else {
    retire(c, s.steps[0].prepared);
  }
  deallocate(s, c);
  s.clearDiags();
  rc = prepareOnServer(s, c);
  if (rc != SQL_SUCCESS) return rc;
  return executeOnce(s, c);
}

}  // namespace kmx::rql::cli
