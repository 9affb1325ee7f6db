// rql_fixture.cpp: the global test environment with its throw-away instance, and the
// connection helper of the call-level-interface tests.
#include "rql_fixture.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace kmx::rql::test {
namespace {

// A test program stopped by a signal (a timeout, Ctrl-C) still removes its instance.
void onSignal(int sig) {
  // The instance is removed first; the handler is then put back to the default before the signal
  // is raised again, so the second delivery ends the process with that same signal instead of
  // coming back here.
  ThrowAwayInstance::shared().destroy();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Registered as a global environment: its SetUp runs before the first test of the program and its
// TearDown after the last one, around the single shared instance.
class InstanceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::signal(SIGTERM, onSignal);
    ::signal(SIGINT, onSignal);
    ::signal(SIGHUP, onSignal);
    // A failed create may leave part of an instance behind, so it is destroyed before FAIL marks
    // the environment's setup as failed.
    try {
      ThrowAwayInstance::shared().create();
    } catch (const std::exception& e) {
      ThrowAwayInstance::shared().destroy();
      FAIL() << e.what();
    }
  }
  void TearDown() override {
    // With RQL_TEST_KEEP set to any value, the instance is left in place after the run.
    if (!std::getenv("RQL_TEST_KEEP")) ThrowAwayInstance::shared().destroy();
  }
};

// Registration happens during static initialization, before main runs the tests; the test
// framework takes ownership of the environment object.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new InstanceEnvironment);

// The bound of each wait of serverAnswersAfterKill.
constexpr std::chrono::minutes kRecoveryBound{5};

// Waits, polling every 100 ms, until done() holds or the bound has passed; whether it held.
template <class Done>
bool waitWithinRecoveryBound(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kRecoveryBound;
  while (!done()) {
    // At the deadline done() is asked once more, so a condition that came true during the last
    // sleep still counts as met.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Whether a new connection to db is made and answers a statement; why not in why.
bool connectsAndAnswers(const std::string& db, std::string* why) {
  SQLHENV env = 0;
  SQLHDBC dbc = 0;
  // If the environment was allocated but the connection was not, only the environment is freed;
  // env stays 0 when its own allocation failed.
  if (SQLAllocEnv(&env) != SQL_SUCCESS || SQLAllocConnect(env, &dbc) != SQL_SUCCESS) {
    *why = "no connection handle";
    if (env) SQLFreeEnv(env);
    return false;
  }
  // A copy is needed because SQLConnect takes a non-const SQLCHAR pointer.
  std::string name = db;
  bool answers = false;
  if (SQLConnect(dbc, reinterpret_cast<SQLCHAR*>(name.data()), SQL_NTS, nullptr, 0, nullptr, 0) ==
      SQL_SUCCESS) {
    SQLHSTMT s = 0;
    std::string sql = "SELECT COUNT(*) FROM SYSKTX.SYSDUMMY1";
    if (SQLAllocStmt(dbc, &s) == SQL_SUCCESS) {
      // Answering needs both the execution and the fetch to succeed; otherwise why gets the
      // statement's first diagnostic.
      answers = SQLExecDirect(s, reinterpret_cast<SQLCHAR*>(sql.data()), SQL_NTS) == SQL_SUCCESS &&
                SQLFetch(s) == SQL_SUCCESS;
      if (!answers) *why = firstError(0, 0, s).message;
      SQLFreeStmt(s, SQL_DROP);
    }
    SQLDisconnect(dbc);
  } else {
    *why = firstError(0, dbc, 0).message;
  }
  SQLFreeConnect(dbc);
  SQLFreeEnv(env);
  return answers;
}

}  // namespace

::testing::AssertionResult serverAnswersAfterKill(const std::vector<pid_t>& killed, const std::string& db) {
  const auto serverLog = [] {
    return runCommand("/bin/sh", {"-c", "tail -n 30 " + ThrowAwayInstance::shared().instanceDir() + "/log/*"})
        .out;
  };
  // Pids of zero or less are skipped; only after every killed process is gone is a new connection
  // tried.
  for (const pid_t pid : killed) {
    // kill(pid, 0) finds a killed process until its parent has collected it.
    if (pid > 0 && !waitWithinRecoveryBound([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; }))
      return ::testing::AssertionFailure()
             << "the killed process " << pid << " of the database server was not "
             << "collected within " << kRecoveryBound.count() << " minutes:\n"
             << serverLog();
  }
  std::string why;
  // Connections are retried until one answers; why keeps the reason of the latest failure for the
  // message.
  if (!waitWithinRecoveryBound([&] { return connectsAndAnswers(db, &why); }))
    return ::testing::AssertionFailure() << "the database server did not answer again within "
                                         << kRecoveryBound.count() << " minutes (last: " << why << "):\n"
                                         << serverLog();
  return ::testing::AssertionSuccess();
}

// Only the first diagnostic is read; if SQLError does not return SQL_SUCCESS, the result keeps its
// default code, state and message.
CliError firstError(SQLHENV env, SQLHDBC dbc, SQLHSTMT stmt) {
  CliError e;
  SQLCHAR state[6] = {0};
  SQLCHAR msg[SQL_MAX_MESSAGE_LENGTH + 1] = {0};
  SQLSMALLINT len = 0;
  if (SQLError(env, dbc, stmt, state, &e.sqlcode, msg, sizeof msg, &len) == SQL_SUCCESS) {
    e.state = reinterpret_cast<char*>(state);
    e.message = reinterpret_cast<char*>(msg);
  }
  return e;
}

// Failures are recorded without stopping the test, so later calls may run on a connection that was
// never made.
Connection::Connection(const std::string& db) {
  EXPECT_EQ(SQLAllocEnv(&env_), SQL_SUCCESS);
  EXPECT_EQ(SQLAllocConnect(env_, &dbc_), SQL_SUCCESS);
  std::string name = db;
  SQLRETURN rc = SQLConnect(dbc_, reinterpret_cast<SQLCHAR*>(name.data()), SQL_NTS, nullptr, 0, nullptr, 0);
  if (rc != SQL_SUCCESS) {
    CliError e = firstError(0, dbc_, 0);
    ADD_FAILURE() << "connect to " << db << " failed: " << e.sqlcode << " " << e.message;
  }
}

Connection::~Connection() {
  SQLDisconnect(dbc_);
  SQLFreeConnect(dbc_);
  SQLFreeEnv(env_);
}

SQLHSTMT Connection::stmt() {
  SQLHSTMT s = 0;
  EXPECT_EQ(SQLAllocStmt(dbc_, &s), SQL_SUCCESS);
  return s;
}

// Each statement gets its own handle, dropped afterwards; last_ is reset on any non-error return,
// so lastError describes only the latest exec.
SQLRETURN Connection::exec(const std::string& sql) {
  SQLHSTMT s = stmt();
  std::string t = sql;
  SQLRETURN rc = SQLExecDirect(s, reinterpret_cast<SQLCHAR*>(t.data()), SQL_NTS);
  last_ = rc == SQL_ERROR ? firstError(0, 0, s) : CliError{};
  SQLFreeStmt(s, SQL_DROP);
  return rc;
}

// SQL_NO_DATA_FOUND counts as success here, as for a DELETE that matches no row, while
// SQL_SUCCESS_WITH_INFO is reported as a failure.
void Connection::execOk(const std::string& sql) {
  SQLRETURN rc = exec(sql);
  EXPECT_TRUE(rc == SQL_SUCCESS || rc == SQL_NO_DATA_FOUND)
      << sql << " -> " << rc << " " << last_.sqlcode << " " << last_.message;
}

// Returns the first column of the first row, "<null>" for NULL, "<no row>" when the fetch fails,
// and "<error>" otherwise; only a failed execution updates last_ and adds a test failure.
std::string Connection::scalar(const std::string& sql) {
  SQLHSTMT s = stmt();
  std::string t = sql;
  std::string out = "<error>";
  if (SQLExecDirect(s, reinterpret_cast<SQLCHAR*>(t.data()), SQL_NTS) == SQL_SUCCESS) {
    if (SQLFetch(s) == SQL_SUCCESS) {
      char buf[8192];
      SQLINTEGER len = 0;
      if (SQLGetData(s, 1, SQL_C_CHAR, buf, sizeof buf, &len) != SQL_ERROR)
        out = len == SQL_NULL_DATA ? "<null>" : std::string(buf);
    } else {
      out = "<no row>";
    }
  } else {
    last_ = firstError(0, 0, s);
    ADD_FAILURE() << sql << ": " << last_.sqlcode << " " << last_.message;
  }
  SQLFreeStmt(s, SQL_DROP);
  return out;
}

// Unlike scalar, it accepts results with information, returns "ok" for a statement without result
// columns, and reports errors as "<error STATE>" without failing the test.
std::string firstValue(Connection& c, const std::string& sql) {
  SQLHSTMT s = c.stmt();
  std::string t = sql;
  std::string out = "<no row>";
  SQLRETURN rc = SQLExecDirect(s, reinterpret_cast<SQLCHAR*>(t.data()), SQL_NTS);
  SQLSMALLINT columns = 0;
  if ((rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) && SQLNumResultCols(s, &columns) == SQL_SUCCESS &&
      columns == 0) {
    out = "ok";
  } else if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
    rc = SQLFetch(s);
    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
      char buf[4096] = {0};
      SQLINTEGER len = 0;
      SQLGetData(s, 1, SQL_C_CHAR, buf, sizeof buf, &len);
      out = len == SQL_NULL_DATA ? "<null>" : buf;
    } else if (rc == SQL_ERROR) {
      out = "<error " + firstError(0, 0, s).state + ">";
    }
  } else if (rc != SQL_NO_DATA_FOUND) {
    out = "<error " + firstError(0, 0, s).state + ">";
  }
  SQLFreeStmt(s, SQL_DROP);
  return out;
}

// For library "lib.so" and entry "P1" this runs CREATE OR REPLACE PROCEDURE rqlproc."P1"(INOUT
// image bytea) with external=lib.so!P1;style=SQLDA, on a connection of its own to db.
void registerProcedures(const std::string& library, const std::vector<std::string>& entries,
                        const std::string& db) {
  Connection c(db);
  for (const std::string& entry : entries)
    c.execOk("CREATE OR REPLACE PROCEDURE rqlproc.\"" + entry +
             "\"(INOUT image bytea) LANGUAGE rqlc AS 'external=" + library + "!" + entry + ";style=SQLDA'");
}

}  // namespace kmx::rql::test
