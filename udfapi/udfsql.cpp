// udfsql.cpp: the flat _best / _ssd functions over UdfSqlClient and UdfSqlStatement.
//
// Divided into: helpers; connection functions; statement functions; control and trace
// functions. No function prints, traces or lets an exception out: a failed allocation
// gives -204 where a connection object is made and -1 elsewhere.
#include "udfsql.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "kmxapi.h"
#include "kmxstr.h"
#include "sql_binding.h"
#include "udf_sql_client.h"
#include "udf_sql_statement.h"

namespace {

// kmx::guard's answer for an entry whose every failure is one code.
constexpr auto failsWith(int32_t code) noexcept {
  return [code](const std::exception*) noexcept { return code; };
}

const char* text(const SQLCHAR* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

// A text of exactly its length (SQL_NTS: up to its NUL).
IString sized(const SQLCHAR* s, long length) {
  if (!s) return IString();
  if (length == SQL_NTS) return IString(text(s));
  return IString(text(s), static_cast<size_t>(length < 0 ? 0 : length));
}

long textLength(const SQLCHAR* s, SQLINTEGER length) {
  return length == SQL_NTS ? static_cast<long>(s ? std::strlen(text(s)) : 0) : length;
}

// Opens a client of the pipe name with the CONNECT flag and gives its return code. When
// that code is not negative and out is given, the client goes to *out and the caller
// frees it; otherwise it is deleted. A failed allocation gives USE_NO_CONNECTION. A control
// connection (control) always goes to a server over its pipe, never the in-server road.
int32_t openClient(const char* name, long flag, UdfSqlClient** out, bool control = false) noexcept {
  if (out) *out = nullptr;
  std::unique_ptr<UdfSqlClient> client;
  const int32_t made = kmx::guard(
      [&] {
        if (control) {
          client = std::make_unique<UdfSqlClient>();
          client->keepToPipe();
          client->Connect(IString(name), IString(), IString(), flag);
        } else {
          client = std::make_unique<UdfSqlClient>(IString(name), flag);
        }
        return int32_t{0};
      },
      failsWith(USE_NO_CONNECTION));
  if (made != 0) return made;
  const int32_t rc = static_cast<int32_t>(client->rc());
  if (rc >= 0 && out) *out = client.release();
  return rc;
}

// The numbers of _bestAllocEnv; nothing stands behind them.
std::atomic<int32_t> gEnvironmentCounter{1};

#ifdef KMX_UDFSQL_SECOND_BUILD
// The control connection of the second build: CONNECT with the flag 1 on the pipe SSDSERV.
constexpr const char* kControlName = "SSDSERV";
constexpr long kControlFlag = 1;
#else
// The control connection: CONNECT with the flag -2 on the pipe SQLSERV.
constexpr const char* kControlName = "SQLSERV";
constexpr long kControlFlag = -2;
#endif

// Ends a control connection.
struct ControlEnd {
  void operator()(SSDSessionHandle s) const noexcept { _ssdDisconnect(s); }
};

// Makes the control connection, runs fn on it and ends it. -1 when it cannot be made.
template <typename Fn>
int32_t onControl(Fn&& fn) noexcept {
  return static_cast<int32_t>(kmx::guard(
      [&]() -> long {
        SSDSessionHandle s = nullptr;
        if (_ssdConnect(&s) != 0) {
          // A positive answer still left a connection behind: end it rather than leak it.
          if (s) _ssdDisconnect(s);
          return -1;
        }
        // Ended however fn leaves.
        const std::unique_ptr<UdfSqlClient, ControlEnd> end(s);
        return static_cast<long>(fn(*s));
      },
      failsWith(-1)));
}

}  // namespace

// ---- connection functions ---------------------------------------------------------------------

extern "C" int32_t _bestAllocEnv(USEEnvironmentHandle* e) noexcept {
  const int32_t n = gEnvironmentCounter.fetch_add(1);
  if (e) *e = n;
  return 0;
}

extern "C" int32_t _bestFreeEnv(USEEnvironmentHandle) noexcept { return 0; }

extern "C" int32_t _bestAllocConnect(USEEnvironmentHandle, USESessionHandle* s) noexcept {
#ifdef KMX_UDFSQL_SECOND_BUILD
  // The caller asks for an updatable connection by leaving -1 in its handle variable.
  const bool updatable = s && *s == reinterpret_cast<USESessionHandle>(static_cast<intptr_t>(-1));
#endif
  UdfSqlClient* client = new (std::nothrow) UdfSqlClient();
#ifdef KMX_UDFSQL_SECOND_BUILD
  if (client) client->setUpdate(updatable ? 1 : 0);
#endif
  if (s) *s = client;
  return client ? 0 : USE_NO_CONNECTION;
}

extern "C" int32_t _bestConnect(SQLCHAR* databaseName, SQLINTEGER update, USESessionHandle* s) noexcept {
  return openClient(text(databaseName), update, s);
}

extern "C" int32_t _bestConnect2(USESessionHandle s, SQLCHAR* szDSN, SQLSMALLINT cbDSN, SQLCHAR* szUID,
                                 SQLSMALLINT cbUID, SQLCHAR* szAuthStr, SQLSMALLINT cbAuthStr) noexcept {
  if (!s) return USE_NULL_CONNECTION;
  return static_cast<int32_t>(kmx::guard(
      [&] {
#ifdef KMX_UDFSQL_SECOND_BUILD
        const long update = s->update();
#else
        const long update = 1;
#endif
        return s->Connect(sized(szDSN, cbDSN), sized(szUID, cbUID), sized(szAuthStr, cbAuthStr), update);
      },
      failsWith(-1)));
}

extern "C" int32_t _bestDisconnect(USESessionHandle s) noexcept {
  if (!s) return USE_NULL_CONNECTION;
  return kmx::guard(
      [&] {
        s->Disconnect();
        if (s->connectOnConstruct() == 1) delete s;
        return int32_t{0};
      },
      failsWith(-1));
}

extern "C" int32_t _bestFreeConnect(USESessionHandle s) noexcept {
  if (!s) return USE_NULL_CONNECTION;
  delete s;
  return 0;
}

extern "C" int32_t _bestSetBackToBack(USESessionHandle s, SQLINTEGER on) noexcept {
  if (!s) return USE_NULL_CONNECTION;
  s->setBackToBack(on != 0);
  s->setFetchAhead(on == 2);
  return 0;
}

extern "C" int32_t _bestTransact(USESessionHandle s, SQLSMALLINT fType) noexcept {
  if (!s) return USE_NULL_CONNECTION;
  return static_cast<int32_t>(kmx::guard([&] { return s->transact(fType); }, failsWith(-1)));
}

extern "C" int32_t _bestTimeStamp(USESessionHandle s, SQLCHAR* msg) noexcept {
  if (!s) return USE_NULL_CONNECTION;
  return static_cast<int32_t>(kmx::guard([&] { return s->timeStamp(msg); }, failsWith(-1)));
}

#ifndef KMX_UDFSQL_SECOND_BUILD
extern "C" int32_t _bestGetPKForNode(USESessionHandle s, SQLCHAR* extSchema, SQLCHAR* extName,
                                     SQLINTEGER* node) noexcept {
  if (!s) return USE_NULL_CONNECTION;
  return static_cast<int32_t>(
      kmx::guard([&] { return s->getPKForNode(extSchema, extName, node); }, failsWith(-1)));
}
#endif

extern "C" int32_t _bestDeleteVexoCatalog(USESessionHandle s, SQLCHAR* tableName,
                                          SQLCHAR* columnName) noexcept {
  if (!s) return USE_NULL_CONNECTION;
  return static_cast<int32_t>(kmx::guard(
      [&] {
        // schema.table, each part stripped of blanks; a missing part is empty, and anything
        // after a second dot is dropped.
        std::string copy(text(tableName));
        char* save = nullptr;
        const char* first = _bestStrtok(copy.data(), ".", &save);
        IString schema(first ? first : "");
        const char* second = first ? _bestStrtok(nullptr, ".", &save) : nullptr;
        IString table(second ? second : "");
        schema.stripBlanks();
        table.stripBlanks();
        return s->deleteVexoCatalog(schema + "." + table, IString(text(columnName)));
      },
      failsWith(-1)));
}

extern "C" int32_t _bestShutdown(SQLCHAR* databaseName) noexcept {
  return static_cast<int32_t>(kmx::guard(
      [&]() -> long {
        // The request server itself is asked: never the in-server road.
        auto* client = new UdfSqlClient();
        client->keepToPipe();
        const long rc = client->Connect(IString(text(databaseName)), IString(), IString(), 0);
        if (rc < 0) {
          delete client;
          return rc;
        }
        client->shutdownSQL();
        delete client;  // its DISCONNECT reads the shutdown's reply
        return 0;
      },
      failsWith(USE_NO_CONNECTION)));
}

// ---- statement functions ----------------------------------------------------------------------

extern "C" int32_t _bestAllocStmt(USESessionHandle s, USEStatementHandle* st) noexcept {
  if (st) *st = nullptr;
  if (!s) return USE_NULL_CONNECTION;
  return static_cast<int32_t>(kmx::guard(
      [&] {
        UdfSqlStatement* statement = s->allocateStatement();
        if (st)
          *st = statement;
        else
          delete statement;
        return s->rc();
      },
      failsWith(-1)));
}

extern "C" int32_t _bestPrepare(USEStatementHandle st, SQLCHAR* sqlStatements, SQLINTEGER cbSqlStr) noexcept {
  if (!st) return USE_NULL_STATEMENT;
  return static_cast<int32_t>(kmx::guard(
      [&] { return st->prepare(sqlStatements, textLength(sqlStatements, cbSqlStr)); }, failsWith(-1)));
}

extern "C" int32_t _bestExecDirect(USEStatementHandle st, SQLCHAR* sqlStatements,
                                   SQLINTEGER cbSqlStr) noexcept {
  if (!st) return USE_NULL_STATEMENT;
  return static_cast<int32_t>(kmx::guard(
      [&] { return st->execDirect(sqlStatements, textLength(sqlStatements, cbSqlStr)); }, failsWith(-1)));
}

extern "C" int32_t _bestExecDirectThenTransact(USEStatementHandle st, SQLCHAR* const* texts, int32_t count,
                                               SQLSMALLINT fType, int32_t* rcs) noexcept {
  if (!st) return USE_NULL_STATEMENT;
  if (count < 0 || (count > 0 && (!texts || !rcs))) return -1;
  return static_cast<int32_t>(kmx::guard(
      [&] {
        std::vector<CommPacket*> requests;
        for (int32_t i = 0; i < count; ++i)
          requests.push_back(st->execDirectRequest(texts[i], textLength(texts[i], SQL_NTS)));
        requests.push_back(UdfSqlClient::transactRequest(fType));
        std::vector<long> got(requests.size(), -1);
        const long rc = st->client()->exchangeBackToBack(requests, got.data());
        for (int32_t i = 0; i < count; ++i) rcs[i] = static_cast<int32_t>(got[static_cast<size_t>(i)]);
        return rc;
      },
      failsWith(-1)));
}

extern "C" int32_t _bestExecute(USEStatementHandle st) noexcept {
  if (!st) return USE_NULL_STATEMENT;
  return static_cast<int32_t>(kmx::guard([&] { return st->execute(); }, failsWith(-1)));
}

extern "C" int32_t _bestBindCol(USEStatementHandle st, SQLSMALLINT icol, SQLSMALLINT fCType,
                                SQLPOINTER rgbValue, SQLINTEGER cbValueMax, SQLINTEGER* pcbValue) noexcept {
  if (!st) return USE_NULL_STATEMENT;
  return static_cast<int32_t>(
      kmx::guard([&] { return st->bindColumn(new Column(icol, fCType, rgbValue, cbValueMax, pcbValue)); },
                 failsWith(-1)));
}

extern "C" int32_t _bestSetParam(USEStatementHandle st, SQLSMALLINT ipar, SQLSMALLINT fCType,
                                 SQLSMALLINT fSqlType, SQLINTEGER cbParamDef, SQLSMALLINT ibScale,
                                 SQLPOINTER rgbValue, SQLINTEGER* pcbValue) noexcept {
  if (!st) return USE_NULL_STATEMENT;
  return static_cast<int32_t>(kmx::guard(
      [&] {
        return st->bindParameter(
            new Parameter(ipar, fCType, fSqlType, cbParamDef, ibScale, rgbValue, pcbValue));
      },
      failsWith(-1)));
}

extern "C" int32_t _bestBindFileToCol(USEStatementHandle st, SQLSMALLINT icol, SQLCHAR* Filename,
                                      SQLSMALLINT* FileNameLength, SQLUINTEGER* FileOptions,
                                      SQLSMALLINT MaxFileNameLength, SQLINTEGER* StringLength,
                                      SQLINTEGER* IndicatorValue) noexcept {
  if (!st) return USE_NULL_STATEMENT;
  return static_cast<int32_t>(kmx::guard(
      [&] {
        return st->bindFileToCol(icol, Filename, FileNameLength, FileOptions, MaxFileNameLength, StringLength,
                                 IndicatorValue);
      },
      failsWith(-1)));
}

extern "C" int32_t _bestBindFileToParam(USEStatementHandle st, SQLSMALLINT ipar, SQLSMALLINT fSqlType,
                                        SQLCHAR* Filename, SQLSMALLINT* FileNameLength,
                                        SQLUINTEGER* FileOptions, SQLSMALLINT MaxFileNameLength,
                                        SQLINTEGER* IndicatorValue) noexcept {
  if (!st) return USE_NULL_STATEMENT;
  return static_cast<int32_t>(kmx::guard(
      [&] {
        return st->bindFileToParameter(new Parameter(ipar, fSqlType, Filename, FileNameLength, FileOptions,
                                                     MaxFileNameLength, IndicatorValue));
      },
      failsWith(-1)));
}

extern "C" int32_t _bestFetch(USEStatementHandle st) noexcept {
  if (!st) return USE_NULL_STATEMENT;
  return static_cast<int32_t>(kmx::guard([&] { return st->fetch(); }, failsWith(-1)));
}

extern "C" int32_t _bestGetLength(USEStatementHandle st, SQLSMALLINT SourceLocatorCType,
                                  SQLINTEGER SourceLocator, SQLINTEGER* StringLength,
                                  SQLINTEGER* IndicatorValue) noexcept {
  if (!st) return USE_NULL_STATEMENT;
  return static_cast<int32_t>(kmx::guard(
      [&] { return st->GetLength(SourceLocatorCType, SourceLocator, StringLength, IndicatorValue); },
      failsWith(-1)));
}

extern "C" int32_t _bestGetSubString(USEStatementHandle st, SQLSMALLINT SourceLocatorCType,
                                     SQLINTEGER SourceLocator, SQLINTEGER FromPosition, SQLINTEGER ForLength,
                                     SQLSMALLINT TargetCType, SQLPOINTER rgbValue, SQLINTEGER cbValueMax,
                                     SQLINTEGER* StringLength, SQLINTEGER* IndicatorValue) noexcept {
  if (!st) return USE_NULL_STATEMENT;
  return static_cast<int32_t>(kmx::guard(
      [&] {
        return st->getSubString(SourceLocatorCType, SourceLocator, FromPosition, ForLength, TargetCType,
                                rgbValue, cbValueMax, StringLength, IndicatorValue);
      },
      failsWith(-1)));
}

extern "C" int32_t _bestFreeStmt(USEStatementHandle st, SQLSMALLINT fOption) noexcept {
  if (!st) return USE_NULL_STATEMENT;
  return static_cast<int32_t>(kmx::guard(
      [&] {
        const long rc = st->freeStatement(fOption);
        if (fOption == 1) delete st;
        return rc;
      },
      failsWith(-1)));
}

extern "C" int32_t _bestGetError(USESessionHandle s, USEStatementHandle st, SQLCHAR* szxSqlState,
                                 SQLINTEGER* pfNativeError, SQLCHAR* szErrorMsg, SQLSMALLINT cbErrorMsgMax,
                                 SQLSMALLINT* pcbErrorMsg) noexcept {
  if (st)
    return static_cast<int32_t>(kmx::guard(
        [&] { return st->error(szxSqlState, pfNativeError, szErrorMsg, cbErrorMsgMax, pcbErrorMsg); },
        failsWith(-1)));
  if (s)
    return static_cast<int32_t>(kmx::guard(
        [&] { return s->error(szxSqlState, pfNativeError, szErrorMsg, cbErrorMsgMax, pcbErrorMsg); },
        failsWith(-1)));
  return USE_NO_HANDLE;
}

// ---- control and trace functions --------------------------------------------------------------

extern "C" int32_t _ssdConnect(SSDSessionHandle* s) noexcept {
  return openClient(kControlName, kControlFlag, s, true);
}

extern "C" int32_t _ssdDisconnect(SSDSessionHandle s) noexcept {
  if (!s) return USE_NULL_CONNECTION;
  delete s;
  return 0;
}

#ifdef KMX_UDFSQL_SECOND_BUILD
extern "C" int32_t _ssdEnable(SQLCHAR* databaseName, SQLINTEGER c) noexcept {
#else
extern "C" int32_t _ssdEnable(SQLCHAR* databaseName, long, SQLINTEGER c) noexcept {
#endif
  return onControl([&](UdfSqlClient& s) { return s.enable(IString(text(databaseName)), c); });
}

extern "C" int32_t _ssdDisable(SQLCHAR* databaseName) noexcept {
  return onControl([&](UdfSqlClient& s) { return s.disable(IString(text(databaseName))); });
}

#ifdef KMX_UDFSQL_SECOND_BUILD
extern "C" int32_t _ssdStopDatabase(SQLCHAR* databaseName) noexcept {
  return onControl([&](UdfSqlClient& s) { return s.stopDatabase(IString(text(databaseName))); });
}
#else
extern "C" int32_t _ssdStopDatabase(SQLCHAR* databaseName, long nodenum) noexcept {
  return onControl([&](UdfSqlClient& s) { return s.stopDatabase(IString(text(databaseName)), nodenum); });
}

extern "C" int32_t _ssdStartDatabase(SQLCHAR* databaseName, long nodenum) noexcept {
  return onControl([&](UdfSqlClient& s) { return s.startDatabase(IString(text(databaseName)), nodenum); });
}
#endif

extern "C" int32_t _ssdStatus(SQLCHAR* databaseName, SQLCHAR* status) noexcept {
  return onControl([&](UdfSqlClient& s) {
    s.status(databaseName, status);
    return 0L;
  });
}

extern "C" int32_t _ssdRunning(void) noexcept {
  return onControl([](UdfSqlClient&) { return 0L; });
}

extern "C" int32_t _ssdShutdown(void) noexcept {
  return onControl([](UdfSqlClient& s) { return s.shutdown(); });
}

#ifndef KMX_UDFSQL_SECOND_BUILD
extern "C" int32_t _bestSetTrace(unsigned char* args) noexcept {
  return onControl([&](UdfSqlClient& s) {
    s.setTrace(text(args));
    return 0L;
  });
}

extern "C" int32_t _bestStartTrace(void) noexcept {
  return onControl([](UdfSqlClient& s) {
    s.startTrace();
    return 0L;
  });
}

extern "C" int32_t _bestStopTrace(void) noexcept {
  return onControl([](UdfSqlClient& s) {
    s.stopTrace();
    return 0L;
  });
}
#endif
