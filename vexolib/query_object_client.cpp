// query_object_client.cpp: ZviQueryObjectClient: the exchange with the request server's
// query service, the requests, and the score table's rows.
#include "query_object_client.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connection.h"
#include "endpoint.h"
#include "packet.h"
#include "rqlcli.h"

namespace {

constexpr int16_t kRcNoServer = 71;    // KMX0071E: the request server cannot be reached
constexpr int16_t kRcGoneQuery = 145;  // KMX0145E: the query handle is not valid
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

// Pipe connections to the request server kept open between the units of this process's
// clients (CONNECT ... DISCONNECT), at most one idle one per database and user: a client
// takes one only for the identity it was kept under, and hands it back after a DISCONNECT
// that was answered. Only the pipe's set-up is saved; the server's pool connection is given
// back at every DISCONNECT as before.
struct KeptPipe {
  std::string identity;
  std::unique_ptr<CommClient> pipe;
};

std::mutex gKeptMutex;
std::vector<KeptPipe> gKept;

std::unique_ptr<CommClient> takeKeptPipe(const std::string& identity) {
  std::lock_guard<std::mutex> g(gKeptMutex);
  for (auto it = gKept.begin(); it != gKept.end(); ++it) {
    if (it->identity != identity) continue;
    std::unique_ptr<CommClient> pipe = std::move(it->pipe);
    gKept.erase(it);
    return pipe;
  }
  return nullptr;
}

void keepPipe(const std::string& identity, std::unique_ptr<CommClient> pipe) {
  std::lock_guard<std::mutex> g(gKeptMutex);
  for (const KeptPipe& k : gKept)
    if (k.identity == identity) return;  // one idle pipe per identity: this one closes
  gKept.push_back(KeptPipe{identity, std::move(pipe)});
}

// CONNECT 1 (an updatable connection of the server's pool) on an open pipe. 0 when granted;
// -1 when the server refused it (its reply says -1); kPipeDead when no reply came.
constexpr long kPipeDead = -2;

CommPacket* connectRequest() {
  CommPacket* connect = build(CONNECT, 1L);
  connect->state(1);
  return connect;
}

// The server's answer to CONNECT refuses it: -1, its handler holds no database connection.
bool connectRefused(CommPacket& reply) { return reply.next32() == -1 || reply.readPastEnd(); }

long connectOn(CommClient& pipe) {
  if (pipe.send(connectRequest()) != 0) return kPipeDead;
  std::unique_ptr<CommPacket> reply(pipe.receive());
  if (!reply) return kPipeDead;
  return connectRefused(*reply) ? -1 : 0;
}

// The process at the server end of the pipe (0 when unknown): a restarted server is another one.
pid_t serverProcess(CommClient& pipe) {
  auto* named = dynamic_cast<ConnectionNamedPipe*>(pipe.getConnection());
  kmx::os::PeerCredentials peer;
  return named && named->peerCredentials(&peer) ? peer.pid : 0;
}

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
  if (_handle != 0 && _serverConnection && !objectGone(*_serverConnection)) {
    // A client that holds its connection sends the delete and DISCONNECT back to back: one
    // round trip; the pipe is kept when both were answered.
    std::unique_ptr<CommClient> pipe(_serverConnection);
    _serverConnection = nullptr;
    std::vector<CommPacket*> batch{build(ZVQUERYDELETE, static_cast<long>(_handle)),
                                   new CommPacket(DISCONNECT, kCommBlockSize)};
    for (CommPacket* p : batch) p->state(1);
    if (pipe->send(batch) != 0) return;
    std::unique_ptr<CommPacket> deleted(pipe->receive());
    std::unique_ptr<CommPacket> disconnected(deleted ? pipe->receive() : nullptr);
    if (disconnected && !_identity.empty()) keepPipe(_identity, std::move(pipe));
    return;
  }
  if (_handle != 0) delete sendToServer(build(ZVQUERYDELETE, static_cast<long>(_handle)));
  disconnectFromServer(1);
}

void ZviQueryObjectClient::create() {
  CommPacket* request = build(ZVQUERYCREATE, _databaseName);
  std::unique_ptr<CommPacket> reply(_isUDF ? connectWith(request) : sendToServer(request));
  if (reply) {
    _handle = static_cast<int32_t>(reply->next32());
    _objectServer = _serverProcess;
  }
}

IString ZviQueryObjectClient::getDBInfo(unsigned short item) {
  IString value;
  return dbInfo({item}, {&value}) ? value : IString();
}

bool ZviQueryObjectClient::dbInfo(std::initializer_list<unsigned short> items,
                                  std::initializer_list<IString*> values) {
  // A connection of its own with no names: inside the database server the calling statement's
  // session; every item read on the one connection, or false when any step fails.
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  bool ok = SQLAllocEnv(&env) == SQL_SUCCESS && SQLAllocConnect(env, &dbc) == SQL_SUCCESS;
  const bool connected = ok && SQLConnect(dbc, nullptr, 0, nullptr, 0, nullptr, 0) == SQL_SUCCESS;
  ok = connected;
  auto value = values.begin();
  for (auto it = items.begin(); ok && it != items.end() && value != values.end(); ++it, ++value) {
    char buffer[255] = {0};
    SQLSMALLINT length = 0;
    const SQLRETURN r = SQLGetInfo(dbc, *it, buffer, sizeof buffer - 1, &length);
    ok = r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO;
    if (ok) **value = IString(buffer);
  }
  if (connected) SQLDisconnect(dbc);
  if (dbc != SQL_NULL_HDBC) SQLFreeConnect(dbc);
  if (env != SQL_NULL_HENV) SQLFreeEnv(env);
  return ok;
}

// ---- the exchange -------------------------------------------------------------------------------

std::string ZviQueryObjectClient::pipeIdentity() {
  // The pipe's name and the user the calling statement acts for, read now (a session may
  // change its role between two requests); empty when they cannot be read: nothing is kept.
  IString database, user;
  if (!dbInfo({SQL_DATABASE_NAME, SQL_USER_NAME}, {&database, &user})) return std::string();
  return _databaseName.str() + '\xFF' + database.str() + '\xFF' + user.str();
}

std::unique_ptr<CommClient> ZviQueryObjectClient::openPipe() {
  Connection* c = Connection::newClient(_databaseName);
  if (!c) return nullptr;
  auto pipe = std::make_unique<CommClient>(c);
  if (pipe->connect() != 0) return nullptr;
  return pipe;
}

bool ZviQueryObjectClient::objectGone(CommClient& pipe) {
  if (_handle == 0 || _objectServer == 0 || serverProcess(pipe) == _objectServer) return false;
  // The server that made this client's query object has ended (a restart): the object is
  // gone with it, and its number may name another client's object in the new server.
  _errorCode = kRcGoneQuery;
  _errorString = IString();
  return true;
}

CommPacket* ZviQueryObjectClient::takeReply(CommPacket* reply) {
  if (!reply) {
    _errorCode = kRcNoServer;
    return nullptr;
  }
  _errorCode = static_cast<int16_t>(reply->next32());
  _errorString = reply->nextString();
  if (reply->readPastEnd()) _errorCode = kRcNoServer;
  if (_errorCode != 0) {
    delete reply;
    return nullptr;
  }
  return reply;
}

long ZviQueryObjectClient::connectToServer() {
  if (_serverConnection) return 0;
  const std::string identity = pipeIdentity();
  // A kept pipe found dead before the request is sent (the server restarted, or it closed the
  // pipe) is replaced once by a new one; only CONNECT went on it, never the request.
  std::unique_ptr<CommClient> client = identity.empty() ? nullptr : takeKeptPipe(identity);
  for (bool kept = client != nullptr;; kept = false) {
    if (!client && !(client = openPipe())) return -1;
    const long rc = connectOn(*client);
    if (rc == 0) break;
    if (rc != kPipeDead || !kept) return -1;
    client.reset();
  }
  _serverProcess = serverProcess(*client);
  _serverConnection = client.release();
  _identity = identity;
  return 0;
}

namespace {

// Requests that change no query object: they go out with their CONNECT in one write, since a
// server that refuses the CONNECT answers them without a connection and changes nothing either.
bool changesNothing(long code) {
  return code == ZVQUERYSEARCH || code == ZVQUERYGETFEATURECOUNT || code == ZVQUERYGETFEATUREWEIGHT ||
         code == ZVQUERYLISTFEATURES || code == ZVQUERYNAMESEARCH;
}

}  // namespace

CommPacket* ZviQueryObjectClient::requestInItsOwnUnit(CommPacket* packet) {
  std::unique_ptr<CommPacket> request(packet);
  const bool withConnect = changesNothing(request->code());
  const std::string identity = pipeIdentity();
  std::unique_ptr<CommClient> pipe = identity.empty() ? nullptr : takeKeptPipe(identity);
  for (bool kept = pipe != nullptr;; kept = false) {
    if (!pipe && !(pipe = openPipe())) break;
    if (objectGone(*pipe)) {
      if (!identity.empty()) keepPipe(identity, std::move(pipe));  // nothing was sent on it
      return nullptr;
    }
    // CONNECT 1 (an updatable connection of the server's pool), the request and DISCONNECT,
    // which gives that connection back before the CALL returns. Sent back to back, they cost
    // one round trip; a request that may change its object waits for CONNECT's answer first.
    std::vector<CommPacket*> batch;
    if (withConnect) {
      batch.push_back(connectRequest());
    } else {
      const long rc = connectOn(*pipe);
      if (rc == kPipeDead && kept) {
        pipe.reset();  // found dead before the request went: once more on a new pipe
        continue;
      }
      if (rc != 0) break;
    }
    batch.push_back(new CommPacket(*request));
    batch.push_back(new CommPacket(DISCONNECT, kCommBlockSize));
    for (CommPacket* p : batch) p->state(1);
    std::unique_ptr<CommPacket> connected;
    const bool sent = pipe->send(batch) == 0;
    if (sent && withConnect) connected.reset(pipe->receive());
    if (withConnect && !connected) {
      // No answer to CONNECT, which the server answers before it reads the request: the
      // request was not served, and a kept pipe that proves dead is replaced once.
      pipe.reset();
      if (kept) continue;
      break;
    }
    if (!sent || (connected && connectRefused(*connected))) break;
    _serverProcess = serverProcess(*pipe);
    CommPacket* raw = pipe->receive();
    if (!raw) break;  // the pipe broke after the request went: it is dropped, never sent again
    CommPacket* reply = takeReply(raw);
    std::unique_ptr<CommPacket> disconnected(pipe->receive());
    if (disconnected && !identity.empty()) keepPipe(identity, std::move(pipe));
    return reply;
  }
  _errorCode = kRcNoServer;
  return nullptr;
}

CommPacket* ZviQueryObjectClient::connectWith(CommPacket* packet) {
  std::unique_ptr<CommPacket> request(packet);
  request->state(1);
  _errorString = kServerInsert;
  const std::string identity = pipeIdentity();
  std::unique_ptr<CommClient> pipe = identity.empty() ? nullptr : takeKeptPipe(identity);
  for (bool kept = pipe != nullptr;; kept = false) {
    if (!pipe && !(pipe = openPipe())) break;
    // CONNECT 1 and the first request back to back: one round trip. No answer to CONNECT, which
    // the server gives before it reads the request: the request was not served, and a kept
    // pipe that proves dead is replaced once.
    std::unique_ptr<CommPacket> connected;
    if (pipe->send(std::vector<CommPacket*>{connectRequest(), new CommPacket(*request)}) == 0)
      connected.reset(pipe->receive());
    if (!connected) {
      pipe.reset();
      if (kept) continue;
      break;
    }
    const bool refused = connectRefused(*connected);
    _serverProcess = serverProcess(*pipe);
    CommPacket* raw = pipe->receive();
    if (!raw) break;
    std::unique_ptr<CommPacket> reply(takeReply(raw));
    if (refused) {
      // The server holds no connection for this client: an object it made all the same is
      // deleted again, and the pipe is dropped.
      if (reply) {
        CommPacket* drop = build(ZVQUERYDELETE, static_cast<long>(reply->next32()));
        drop->state(1);
        if (pipe->send(drop) == 0) delete pipe->receive();
      }
      break;
    }
    _serverConnection = pipe.release();
    _identity = identity;
    return reply.release();
  }
  _errorCode = kRcNoServer;
  return nullptr;
}

CommPacket* ZviQueryObjectClient::sendToServer(CommPacket* packet) {
  packet->state(1);
  _errorString = kServerInsert;
  // A procedure client takes a connection of the server for each request alone.
  if (!_isUDF && !_serverConnection) return requestInItsOwnUnit(packet);
  if (connectToServer() != 0) {
    _errorCode = kRcNoServer;
    delete packet;
    return nullptr;
  }
  if (objectGone(*_serverConnection)) {
    delete packet;
    return nullptr;
  }
  CommPacket* raw = _serverConnection->send(packet) == 0 ? _serverConnection->receive() : nullptr;
  if (!raw) {
    // The connection broke after the connect: the next request connects anew.
    delete _serverConnection;
    _serverConnection = nullptr;
  }
  return takeReply(raw);
}

long ZviQueryObjectClient::disconnectFromServer(long flag) {
  if (flag && _serverConnection) {
    std::unique_ptr<CommClient> pipe(_serverConnection);
    _serverConnection = nullptr;
    // The reply gives the server's pool connection back; what it says does not matter here,
    // but only a pipe whose DISCONNECT was answered is clean enough to be kept.
    std::unique_ptr<CommPacket> reply;
    if (pipe->send(new CommPacket(DISCONNECT, kCommBlockSize)) == 0) reply.reset(pipe->receive());
    if (reply && !_identity.empty()) keepPipe(_identity, std::move(pipe));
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

void ZviQueryObjectClient::ZvQueryNameCreate(const IString& name, const IString& description,
                                             const IString& user) {
  delete sendToServer(build(ZVQUERYNAMECREATE, static_cast<long>(_handle), name, description, user));
}

void ZviQueryObjectClient::ZvQueryNameCreate501(const IString& query, const IString& name,
                                                const IString& description, const IString& user) {
  delete sendToServer(
      build(ZVQUERYNAMECREATE501, static_cast<long>(_handle), query, name, description, user));
}

void ZviQueryObjectClient::ZvQueryNameDelete(const IString& name, const IString& user) {
  delete sendToServer(build(ZVQUERYNAMEDELETE, static_cast<long>(_handle), name, user));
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
