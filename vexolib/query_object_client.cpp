// query_object_client.cpp: ZviQueryObjectClient: the exchange with the request server's
// query service, the requests, and the score table's rows.
#include "query_object_client.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "connection.h"
#include "endpoint.h"
#include "packet.h"
#include "rqlcli.h"

namespace {

constexpr int16_t kRcNoServer = 71;  // KMX0071E: the request server cannot be reached
const char* const kServerInsert = "Vexo Server";

void addField(CommPacket& p, const IString& s) { p.add(s); }
void addField(CommPacket& p, long v) { p.add(v); }
void addField(CommPacket& p, unsigned long v) { p.add(v); }

// A request packet: the fields in order.
template <typename... F>
CommPacket* build(long code, const F&... fields) {
  auto* p = new CommPacket(code, kCommBlockSize);
  (addField(*p, fields), ...);
  return p;
}

double number(const IString& text) { return std::strtod(text.c_str(), nullptr); }

}  // namespace

// ---- construction -------------------------------------------------------------------------------

ZviQueryObjectClient::ZviQueryObjectClient()
    : _databaseName(IString::upperCase(getDBInfo(SQL_DATABASE_NAME))), _errorString(kServerInsert) {
  create();
}

ZviQueryObjectClient::ZviQueryObjectClient(const IString& databaseName, long isUDF)
    : _databaseName(databaseName), _errorString(kServerInsert), _isUDF(isUDF != 0 ? 1 : 0) {
  create();
}

ZviQueryObjectClient::~ZviQueryObjectClient() {
  delete resultTable;
  resultTable = nullptr;
  // A client whose creation failed holds no server object.
  if (_handle != 0) delete sendToServer(build(ZVQUERYDELETE, static_cast<long>(_handle)));
  disconnectFromServer(1);
}

void ZviQueryObjectClient::create() {
  std::unique_ptr<CommPacket> reply(sendToServer(build(ZVQUERYCREATE, _databaseName)));
  if (reply) _handle = static_cast<int32_t>(reply->next32());
}

IString ZviQueryObjectClient::getDBInfo(unsigned short item) {
  // A connection of its own with no names: inside the database server the calling statement's
  // session; the text read, or empty when any step fails.
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  char buffer[255] = {0};
  bool ok = SQLAllocEnv(&env) == SQL_SUCCESS && SQLAllocConnect(env, &dbc) == SQL_SUCCESS;
  const bool connected = ok && SQLConnect(dbc, nullptr, 0, nullptr, 0, nullptr, 0) == SQL_SUCCESS;
  SQLSMALLINT length = 0;
  ok = connected;
  if (ok) {
    const SQLRETURN r = SQLGetInfo(dbc, item, buffer, sizeof buffer - 1, &length);
    ok = r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO;
  }
  if (connected) SQLDisconnect(dbc);
  if (dbc != SQL_NULL_HDBC) SQLFreeConnect(dbc);
  if (env != SQL_NULL_HENV) SQLFreeEnv(env);
  return ok ? IString(buffer) : IString();
}

// ---- the exchange -------------------------------------------------------------------------------

long ZviQueryObjectClient::connectToServer() {
  if (_serverConnection) return 0;
  Connection* c = Connection::newClient(_databaseName);
  if (!c) return kRcNoServer;
  auto client = std::make_unique<CommClient>(c);
  if (client->connect() != 0) return -1;
  CommPacket* connect = build(CONNECT, 1L);  // an updatable connection of the server's pool
  connect->state(1);
  if (client->send(connect) != 0) return -1;
  std::unique_ptr<CommPacket> reply(client->receive());
  // -1: the server's handler holds no database connection.
  if (!reply || reply->next32() == -1 || reply->readPastEnd()) return -1;
  _serverConnection = client.release();
  return 0;
}

CommPacket* ZviQueryObjectClient::sendToServer(CommPacket* packet) {
  packet->state(1);
  _errorString = kServerInsert;
  CommPacket* reply = nullptr;
  if (connectToServer() != 0) {
    _errorCode = kRcNoServer;
    delete packet;
  } else {
    if (_serverConnection->send(packet) == 0) reply = _serverConnection->receive();
    if (!reply) {
      // The connection broke after the connect: the next request connects anew.
      _errorCode = kRcNoServer;
      delete _serverConnection;
      _serverConnection = nullptr;
    } else {
      _errorCode = static_cast<int16_t>(reply->next32());
      _errorString = reply->nextString();
      if (reply->readPastEnd()) _errorCode = kRcNoServer;
      if (_errorCode != 0) {
        delete reply;
        reply = nullptr;
      }
    }
  }
  if (!_isUDF) disconnectFromServer(1);
  return reply;
}

long ZviQueryObjectClient::disconnectFromServer(long flag) {
  if (flag && _serverConnection) {
    // The reply gives the server's pool connection back; what it says does not matter here.
    if (_serverConnection->send(new CommPacket(DISCONNECT, kCommBlockSize)) == 0)
      delete _serverConnection->receive();
    delete _serverConnection;
    _serverConnection = nullptr;
  }
  return 0;
}

// ---- requests -----------------------------------------------------------------------------------

void ZviQueryObjectClient::ZvQueryAddFeature(const IString& name) {
  delete sendToServer(build(ZVQUERYADDFEATURE, static_cast<long>(_handle), name));
}

void ZviQueryObjectClient::ZvQueryRemoveFeature(const IString& name) {
  delete sendToServer(build(ZVQUERYREMOVEFEATURE, static_cast<long>(_handle), name));
}

long ZviQueryObjectClient::ZvQueryGetFeatureCount() {
  std::unique_ptr<CommPacket> reply(sendToServer(build(ZVQUERYGETFEATURECOUNT, static_cast<long>(_handle))));
  return reply ? reply->next32() : 0;
}

double ZviQueryObjectClient::ZvQueryGetFeatureWeight(const IString& name) {
  std::unique_ptr<CommPacket> reply(
      sendToServer(build(ZVQUERYGETFEATUREWEIGHT, static_cast<long>(_handle), name)));
  return reply ? number(reply->nextString()) : 0.0;
}

IString ZviQueryObjectClient::ZvQueryListFeatures() {
  std::unique_ptr<CommPacket> reply(sendToServer(build(ZVQUERYLISTFEATURES, static_cast<long>(_handle))));
  return reply ? reply->nextString() : IString();
}

void ZviQueryObjectClient::ZvQueryNameCreate(const IString& name, const IString& description) {
  delete sendToServer(build(ZVQUERYNAMECREATE, static_cast<long>(_handle), name, description));
}

void ZviQueryObjectClient::ZvQueryNameCreate501(const IString& query, const IString& name,
                                                const IString& description) {
  delete sendToServer(build(ZVQUERYNAMECREATE501, static_cast<long>(_handle), query, name, description));
}

void ZviQueryObjectClient::ZvQueryNameDelete(const IString& name) {
  delete sendToServer(build(ZVQUERYNAMEDELETE, static_cast<long>(_handle), name));
}

void ZviQueryObjectClient::ZvQuerySetFeatureData(const IString& name, long type, const IString& data) {
  delete sendToServer(build(ZVQUERYSETFEATUREDATA, static_cast<long>(_handle), name, type, data));
}

void ZviQueryObjectClient::ZvQuerySetFeatureWeight(const IString& name, const IString& weight) {
  delete sendToServer(build(ZVQUERYSETFEATUREWEIGHT, static_cast<long>(_handle), name, weight));
}

IString ZviQueryObjectClient::qualified(const IString& table) {
  if (table.str().find('.') != std::string::npos) return table;
  return getDBInfo(SQL_USER_NAME) + "." + table;
}

void ZviQueryObjectClient::readList(CommPacket* reply, long& hitCount, IString& hits, IString& distances) {
  std::unique_ptr<CommPacket> owned(reply);
  if (!reply) return;
  hitCount = reply->next32();
  hits = reply->nextString();
  distances = reply->nextString();
}

void ZviQueryObjectClient::ZvQueryNameSearch(const IString& name, const IString& table, const IString& column,
                                             long maxHits, long& hitCount, IString& hits,
                                             IString& distances) {
  readList(sendToServer(
               build(ZVQUERYNAMESEARCH, static_cast<long>(_handle), name, qualified(table), column, maxHits)),
           hitCount, hits, distances);
}

void ZviQueryObjectClient::ZvQuerySearch(const IString& table, const IString& column, long maxHits,
                                         long& hitCount, IString& hits, IString& distances) {
  readList(sendToServer(build(ZVQUERYSEARCH, static_cast<long>(_handle), qualified(table), column, maxHits)),
           hitCount, hits, distances);
}

void ZviQueryObjectClient::ZvQueryStringSearch(const IString& query, const IString& table,
                                               const IString& column, long maxHits, long& hitCount,
                                               IString& hits, IString& distances) {
  if (ZvScoreFromString(query, qualified(table), column, static_cast<double>(maxHits)) != 0) return;
  hitCount = numberOfRows;
  // The rows are read from a copy, so that the result table's own rows stay unread.
  CommPacket rows(*resultTable);
  rows.next32();
  rows.nextString();
  rows.next32();
  std::string h, d;
  for (int32_t i = 0; i < numberOfRows; ++i) {
    h += "?";
    h += rows.nextString().str();
    d += "\t";
    d += rows.nextString().str();
  }
  hits = IString(h);
  distances = IString(d);
}

double ZviQueryObjectClient::ZvScore(const IString& name, const IString& imageHandle) {
  std::unique_ptr<CommPacket> reply(
      sendToServer(build(ZVSCORE, static_cast<long>(_handle), name, imageHandle)));
  return reply ? number(reply->nextString()) : 0.0;
}

double ZviQueryObjectClient::ZvScoreFromString(const IString& query, const IString& imageHandle) {
  std::unique_ptr<CommPacket> reply(
      sendToServer(build(ZVSCOREFROMSTRING, static_cast<long>(_handle), query, imageHandle)));
  return reply ? number(reply->nextString()) : 0.0;
}

long ZviQueryObjectClient::ZvRank(const IString& name, const IString& imageHandle) {
  std::unique_ptr<CommPacket> reply(
      sendToServer(build(ZVRANK, static_cast<long>(_handle), name, imageHandle)));
  return reply ? reply->next32() : 0;
}

void ZviQueryObjectClient::keepResultTable(CommPacket* reply) {
  delete resultTable;
  resultTable = reply;
  numberOfRows = 0;
  if (!reply) return;
  const long rows = reply->next32();
  numberOfRows = rows < 0 ? 0 : static_cast<int32_t>(rows);
}

long ZviQueryObjectClient::ZvScore(const IString& name, const IString& table, const IString& column,
                                   unsigned long maxCount) {
  keepResultTable(
      sendToServer(build(ZVSCORETABLEFROMNAME, static_cast<long>(_handle), name, table, column, maxCount)));
  return resultTable ? 0 : -1;
}

long ZviQueryObjectClient::ZvScoreFromString(const IString& query, const IString& table,
                                             const IString& column, double maxCount) {
  // Cut toward zero; a negative or not-a-number maximum asks for nothing.
  const unsigned long maximum = std::isnan(maxCount) || maxCount < 0 ? 0ul
                                : maxCount >= 4294967295.0           ? 4294967295ul
                                                                     : static_cast<unsigned long>(maxCount);
  keepResultTable(
      sendToServer(build(ZVSCORETABLEFROMSTRING, static_cast<long>(_handle), query, table, column, maximum)));
  return resultTable ? 0 : -1;
}

long ZviQueryObjectClient::nextResultRow(char* handle, size_t size, double* score) {
  if (numberOfRows <= 0 || !resultTable) return -1;
  --numberOfRows;
  const IString key = resultTable->nextString();
  const IString distance = resultTable->nextString();
  if (handle && size > 0) {
    const size_t n = std::min(key.size(), size - 1);
    std::memcpy(handle, key.data(), n);
    handle[n] = '\0';
  }
  if (score) *score = number(distance);
  return 0;
}
