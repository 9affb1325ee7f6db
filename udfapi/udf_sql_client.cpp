// udf_sql_client.cpp: UdfSqlClient: connecting, the request/reply exchange, and the
// requests of a connection (statement requests are built by UdfSqlStatement).
#include "udf_sql_client.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "connection.h"
#include "endpoint.h"
#include "sql_binding.h"
#include "udf_sql_inserver.h"
#include "udf_sql_int.h"
#include "udf_sql_statement.h"

namespace kmx::udfapi {

// Every request starts as a packet with the request code and a block of kCommBlockSize. Callers
// add their fields and then hand the packet to an exchange, which takes it.
CommPacket* newRequest(long code) { return new CommPacket(code, kCommBlockSize); }

// Reads an error-record data reply in field order: 6 bytes of SQLSTATE, the 32-bit native error,
// the fixed message field, then the 16-bit length. Each output pointer may be null, but every
// field is still read so the read position stays in step.
void unpackErrorRecord(CommPacket* reply, unsigned char* sqlState, int32_t* nativeError,
                       unsigned char* message, short messageMax, short* messageLength) {
  unsigned char state[6] = {0};
  reply->nextBlock(6L, state);
  if (sqlState) std::memcpy(sqlState, state, sizeof state);
  const long native = reply->next32();
  if (nativeError) *nativeError = static_cast<int32_t>(native);
  // The field is always 1025 bytes; callers' buffers are often smaller (1024), so only
  // what the buffer holds is copied, and a cut text still ends in a NUL.
  unsigned char text[kUdfErrorMessageField];
  std::memset(text, 0, sizeof text);
  reply->nextBlock(kUdfErrorMessageField, text);
  if (message && messageMax > 0) {
    const long n = std::min<long>(messageMax, kUdfErrorMessageField);
    std::memcpy(message, text, static_cast<size_t>(n));
    // Example: with messageMax 1024, n is 1024, which is less than 1025, so message[1023] becomes
    // NUL and 1023 text bytes remain. With messageMax 2000, n is 1025 and message[1024] is set to
    // NUL only when the field has no NUL there.
    if (n < kUdfErrorMessageField || text[n - 1] != '\0') message[n - 1] = '\0';
  }
  // This is the length the server sent, not the number of bytes copied, so it can exceed
  // messageMax.
  const short length = reply->next16();
  if (messageLength) *messageLength = length;
}

}  // namespace kmx::udfapi

using kmx::udfapi::newRequest;

// ---- connection -------------------------------------------------------------------------------

UdfSqlClient::UdfSqlClient() noexcept = default;

// The flag is set before Connect runs, so connectOnConstruct() reports 1 whatever the outcome; the
// outcome is read from rc().
UdfSqlClient::UdfSqlClient(const IString& databaseName, long update) : _connectOnConstruct(1) {
  Connect(databaseName, IString(), IString(), update);
}

UdfSqlClient::~UdfSqlClient() { Disconnect(); }

bool UdfSqlClient::channelOpen() const noexcept { return theIOChannel && theIOChannel->isOpen(); }

long UdfSqlClient::Connect(const IString& databaseName, const IString& /*user*/, const IString& /*auth*/,
                           long update) {
  // This -1 stays the result on the failed-connect and failed-send returns below.
  _rc = -1;
  const IString name = IString::upperCase(databaseName);
  _databaseName = name;
  // Any earlier road is released before a new one is tried.
  theInServer.reset();
  if (!_pipeOnly) {
    // When the road is taken, the old channel is deleted so that channelOpen is false. Requests
    // then go to the road, and openPipeBeside opens a fresh channel if one is needed later.
    theInServer = UdfSqlInServer::open(name, update);
    if (theInServer) {
      delete theIOChannel;
      theIOChannel = nullptr;
      return _rc = 0;
    }
  }
  // The unique_ptr deletes the packet on the early return after a failed connect. Once release()
  // passes it to send, the connection owns it.
  std::unique_ptr<CommPacket> request(newRequest(CONNECT));
  request->add(update);
  // An object connects once; a channel left from an earlier attempt is replaced.
  dropKept();
  delete theIOChannel;
  theIOChannel = new CommClient(Connection::newClient(name));
  if (theIOChannel->connect() != 0) return _rc;  // the packet goes unsent
  if (theIOChannel->send(request.release()) != 0) return _rc;
  CommPacket* reply = receive();
  if (reply) {
    // The CONNECT reply's first field is the server's answer; when no reply comes, _rc stays -1.
    _rc = static_cast<int32_t>(reply->next32());
    delete reply;
  }
  return _rc;
}

long UdfSqlClient::Disconnect() {
  _rc = 0;
  theInServer.reset();  // the road's DISCONNECT: its statements go, and its session use
  if (!theIOChannel) return _rc;
  // The road was reset just above, so exchange sends any kept requests ahead of DISCONNECT and
  // reads their replies first. It then sets _rc from the DISCONNECT reply, or to -1 if none came.
  if (theIOChannel->isOpen()) exchange(newRequest(DISCONNECT));
  dropKept();
  delete theIOChannel;
  theIOChannel = nullptr;
  return _rc;
}

// ---- the exchange -----------------------------------------------------------------------------

CommPacket* UdfSqlClient::receive() {
  // The road is asked first. A null from it falls through to the channel, which is where replies
  // to requests sent over the pipe beside the road arrive.
  if (theInServer)
    if (CommPacket* p = theInServer->receive()) return p;
  // Without an open channel the result is null, which callers turn into return code -1.
  return channelOpen() ? theIOChannel->receive() : nullptr;
}

// An open channel is reused. Otherwise the channel is replaced and CONNECT is sent with flag 0;
// the result is true only when that reply arrives with code 0.
bool UdfSqlClient::openPipeBeside() {
  if (channelOpen()) return true;
  delete theIOChannel;
  theIOChannel = new CommClient(Connection::newClient(_databaseName));
  if (theIOChannel->connect() != 0) return false;
  CommPacket* p = newRequest(CONNECT);
  p->add(0L);
  if (theIOChannel->send(p) != 0) return false;
  std::unique_ptr<CommPacket> reply(theIOChannel->receive());
  return reply && reply->next32() == 0;
}

CommPacket* UdfSqlClient::sendAndReceive(CommPacket* request) {
  // Requests the road can run are handed to it, and their reply is read from it without touching
  // the channel.
  if (theInServer && UdfSqlInServer::runs(request->code())) {
    theInServer->handle(request);
    CommPacket* reply = theInServer->receive();
    _rc = reply ? static_cast<int32_t>(reply->next32()) : -1;
    return reply;
  }
  // Every other request on the road needs the channel beside it. If that channel cannot be opened,
  // the request is deleted, because nothing else would own it.
  if (theInServer && !openPipeBeside()) {
    delete request;
    _rc = -1;
    return nullptr;
  }
  if (!channelOpen()) {
    delete request;
    _rc = -1;
    return nullptr;
  }
  // Kept requests go out ahead of this one and their replies are read first, so the receive below
  // gets this request's reply. Their first failure is left in _keptFailure for exchange to apply.
  _keptFailure = sendAfterKept({request});
  CommPacket* reply = receive();
  _rc = reply ? static_cast<int32_t>(reply->next32()) : -1;
  return reply;
}

long UdfSqlClient::sendAfterKept(std::initializer_list<CommPacket*> requests) {
  // The connection deletes the packets; a failed write shows as replies that do not come.
  if (_kept.empty() && requests.size() == 1) {
    theIOChannel->send(*requests.begin());
    return 0;
  }
  std::vector<CommPacket*> all;
  // The swap empties _kept before the send, so dropKept never deletes packets the connection now
  // owns.
  all.swap(_kept);
  const size_t kept = all.size();
  all.insert(all.end(), requests);
  theIOChannel->send(all);
  long failure = 0;
  // Only the kept requests' replies are read here; the replies to the given requests are left for
  // the caller. Example: kept replies 0 then -1 give -1, and -1 then -2 give -1, the first
  // failure.
  for (size_t i = 0; i < kept; ++i) {
    std::unique_ptr<CommPacket> reply(receive());
    const long rc = reply ? static_cast<int32_t>(reply->next32()) : -1;
    if (rc < 0 && failure == 0) failure = rc;
  }
  return failure;
}

void UdfSqlClient::dropKept() noexcept {
  for (CommPacket* p : _kept) delete p;
  _kept.clear();
}

long UdfSqlClient::exchange(CommPacket* request) {
  // The reset keeps an earlier call's failure from being charged here, including when the road
  // path never sets it.
  _keptFailure = 0;
  delete sendAndReceive(request);
  // Example: a kept bind answered -1 and this request answered 0, so the result becomes -1. A
  // request that fails itself, say with -2, keeps its own code.
  if (_keptFailure < 0 && _rc >= 0) _rc = static_cast<int32_t>(_keptFailure);
  return _rc;
}

long UdfSqlClient::exchangeLater(CommPacket* request) {
  // Requests are kept only on the pipe with back-to-back on; on the road, or without a channel,
  // the request is exchanged now.
  if (!_backToBack || theInServer || !channelOpen()) return exchange(request);
  _kept.push_back(request);
  // The kept request's real result shows only through the result of the next request that waits.
  return _rc = 0;
}

CommPacket* UdfSqlClient::exchangeWithData(CommPacket* request, bool withNoData) {
  CommPacket* reply = sendAndReceive(request);
  if (!reply) return nullptr;
  delete reply;
  // A data reply follows only for these codes, so no second receive is made for any other code;
  // withNoData adds 100, which is used by the error request.
  if (_rc == 0 || _rc == 1 || (withNoData && _rc == 100)) return receive();
  return nullptr;
}

// ---- requests ---------------------------------------------------------------------------------

UdfSqlStatement* UdfSqlClient::allocateStatement() {
  CommPacket* reply = sendAndReceive(newRequest(ALLOCATE_STATEMENT));
  if (!reply) return nullptr;
  delete reply;
  // The second reply, which carries the statement number, follows only a code of 0.
  if (_rc != 0) return nullptr;
  std::unique_ptr<CommPacket> second(receive());
  if (!second) return nullptr;
  const long number = second->next32();
  return new UdfSqlStatement(number, this);
}

CommPacket* UdfSqlClient::transactRequest(short completion) {
  CommPacket* p = newRequest(TRANSACT);
  p->add(completion);
  return p;
}

long UdfSqlClient::transact(short completion) { return exchange(transactRequest(completion)); }

long UdfSqlClient::exchangeBackToBack(const std::vector<CommPacket*>& requests, long* rcs) {
  _rc = -1;
  // On the road or without a channel, each request is exchanged alone; rcs still gets one code per
  // request, and the result is the last one's.
  if (theInServer || !channelOpen()) {
    for (size_t i = 0; i < requests.size(); ++i) rcs[i] = exchange(requests[i]);
    return _rc;
  }
  // The connection deletes the packets; a failed write shows as replies that do not come.
  std::vector<CommPacket*> all;
  all.swap(_kept);
  const size_t kept = all.size();
  all.insert(all.end(), requests.begin(), requests.end());
  theIOChannel->send(all);
  long failure = 0;
  // One reply is read per packet sent, kept ones first. A kept failure is charged to the next
  // given request only if that request succeeded, and is then cleared. Example: kept replies 0 and
  // -1, then given replies 0 and 5, give rcs of -1 and 5.
  for (size_t i = 0; i < all.size(); ++i) {
    std::unique_ptr<CommPacket> reply(receive());
    _rc = reply ? static_cast<int32_t>(reply->next32()) : -1;
    if (i < kept) {
      if (_rc < 0 && failure == 0) failure = _rc;
    } else {
      rcs[i - kept] = _rc;
      if (failure < 0 && _rc >= 0) rcs[i - kept] = failure;
      failure = 0;
    }
  }
  // The result is the last entry of rcs, which can be a charged kept failure rather than the last
  // reply's own code.
  return _rc = static_cast<int32_t>(rcs[requests.size() - 1]);
}

long UdfSqlClient::executeAhead(CommPacket* execute, CommPacket* error, CommPacket* fetch, Ahead& ahead) {
  // The three packets follow any kept ones in a single send; failure is the first failure among
  // the kept replies.
  const long failure = sendAfterKept({execute, error, fetch});
  // One reply, and the data reply that follows it for these return codes (none: no data).
  auto next = [this](long& rc, std::unique_ptr<CommPacket>* data, bool withNoData) {
    std::unique_ptr<CommPacket> reply(receive());
    rc = reply ? static_cast<int32_t>(reply->next32()) : -1;
    // A data reply is read only when the reply arrived and its code calls for one. The execute
    // passes no slot, so it never gets a data reply.
    if (data && reply && (rc == 0 || rc == 1 || (withNoData && rc == 100))) data->reset(receive());
  };
  next(ahead.executeRc, nullptr, false);
  next(ahead.errorRc, &ahead.errorRecord, true);
  next(ahead.fetchRc, &ahead.row, false);
  _rc = static_cast<int32_t>(ahead.executeRc);
  // As in exchange, a kept failure replaces only a successful execute result; the error and fetch
  // codes stay as the server sent them.
  if (failure < 0 && _rc >= 0) _rc = static_cast<int32_t>(failure);
  return _rc;
}

long UdfSqlClient::prepare(CommPacket* request) { return exchange(request); }
long UdfSqlClient::executeDirect(CommPacket* request) { return exchange(request); }
long UdfSqlClient::execute(CommPacket* request) { return exchange(request); }
long UdfSqlClient::bindFileToCol(CommPacket* request) { return exchange(request); }
// Unlike the requests above it, a statement reset may be kept until the next request that waits.
long UdfSqlClient::freeStatement(CommPacket* request) { return exchangeLater(request); }

long UdfSqlClient::bindColumn(long statement, const Column* column) {
  CommPacket* p = newRequest(BIND_COLUMN);
  p->add(statement);
  // The column writes its own fields after the statement number; the bind may be kept rather than
  // sent now.
  column->load(p);
  return exchangeLater(p);
}

long UdfSqlClient::bindParam(long statement, const Parameter* parameter) {
  CommPacket* p = newRequest(BIND_PARAMETER);
  p->add(statement);
  parameter->load(p);
  return exchangeLater(p);
}

long UdfSqlClient::bindFileToParam(long statement, const Parameter* parameter) {
  CommPacket* p = newRequest(BIND_FILE_TO_PARAMETER);
  p->add(statement);
  parameter->load(p);
  return exchangeLater(p);
}

CommPacket* UdfSqlClient::fetch(CommPacket* request) { return exchangeWithData(request, false); }
CommPacket* UdfSqlClient::getSubString(CommPacket* request) { return exchangeWithData(request, false); }
CommPacket* UdfSqlClient::error(CommPacket* request) { return exchangeWithData(request, true); }

CommPacket* UdfSqlClient::GetLength(long statement, short locatorType, long locator) {
  CommPacket* p = newRequest(GET_LENGTH);
  p->add(statement);
  p->add(locatorType);
  p->add(locator);
  // The fields are the statement, the locator type and the locator; a data reply is returned only
  // for codes 0 and 1.
  return exchangeWithData(p, false);
}

long UdfSqlClient::error(unsigned char* sqlState, int32_t* nativeError, unsigned char* message,
                         short messageMax, short* messageLength) {
  CommPacket* p = newRequest(D_ERROR);
  p->add(0L);  // the connection's record, not a statement's
  std::unique_ptr<CommPacket> reply(error(p));
  // The record is unpacked only when a data reply came; otherwise the buffers are left untouched
  // and rc() gives the reason.
  if (reply)
    kmx::udfapi::unpackErrorRecord(reply.get(), sqlState, nativeError, message, messageMax, messageLength);
  return _rc;
}

long UdfSqlClient::timeStamp(const unsigned char* text) {
  CommPacket* p = newRequest(TIMESTAMP);
  p->add(IString(reinterpret_cast<const char*>(text)));
  return exchange(p);
}

long UdfSqlClient::deleteVexoCatalog(const IString& tableName, const IString& columnName) {
  CommPacket* p = newRequest(ZVDELETECATALOG);
  p->add(tableName);
  p->add(columnName);
  return exchange(p);
}

long UdfSqlClient::enable(const IString& databaseName, long connections) {
  CommPacket* p = newRequest(ENABLE_DATABASE);
  p->add(databaseName);
  p->add(connections);
  return exchange(p);
}

long UdfSqlClient::disable(const IString& databaseName) {
  CommPacket* p = newRequest(DISABLE_DATABASE);
  p->add(databaseName);
  return exchange(p);
}

#ifdef KMX_UDFSQL_SECOND_BUILD

long UdfSqlClient::stopDatabase(const IString& databaseName) {
  CommPacket* p = newRequest(STOP_DATABASE);
  p->add(databaseName);
  return exchange(p);
}

long UdfSqlClient::status(const unsigned char* databaseName, unsigned char* statusBuffer, size_t statusSize) {
  CommPacket* p = newRequest(STATUS);
  // A null name asks about every database under the name ALL_DB.
  p->add(IString(databaseName ? reinterpret_cast<const char*>(databaseName) : "ALL_DB"));
  exchange(p);
  if (_rc != 0) return _rc;
  // The reply is received even when there is no buffer, so it does not stay behind on the channel.
  std::unique_ptr<CommPacket> text(receive());
  if (text && statusBuffer && statusSize > 0) {
    const IString s = text->nextString();
    // Example: a 3000-byte text with statusSize 2732 copies 2731 bytes, and the NUL goes into byte
    // 2731.
    const size_t n = std::min(static_cast<size_t>(s.length()), statusSize - 1);
    std::memcpy(statusBuffer, s.data(), n);
    statusBuffer[n] = '\0';
  }
  return _rc;
}

#else

long UdfSqlClient::stopDatabase(const IString& databaseName, long node) {
  CommPacket* p = newRequest(STOP_DATABASE);
  p->add(databaseName);
  p->add(node);
  return exchange(p);
}

long UdfSqlClient::startDatabase(const IString& databaseName, long node) {
  CommPacket* p = newRequest(START_DATABASE);
  p->add(databaseName);
  p->add(node);
  return exchange(p);
}

long UdfSqlClient::status(const unsigned char* databaseName, unsigned char* statusBuffer) {
  CommPacket* p = newRequest(STATUS);
  p->add(IString(databaseName ? reinterpret_cast<const char*>(databaseName) : "ALL_DB"));
  int32_t word = 0;
  // The first four bytes of the caller's buffer go out as a word in the request; a null buffer
  // sends 0.
  if (statusBuffer) std::memcpy(&word, statusBuffer, sizeof word);
  p->add(static_cast<long>(word));
  std::unique_ptr<CommPacket> reply(sendAndReceive(p));
  if (!reply) return _rc;
  // This reply carries its result in the header's error word, not in the payload.
  _rc = static_cast<int32_t>(reply->error());
  if (_rc == 0 && statusBuffer) {
    // sendAndReceive already read the first payload field as a code, so the read position is reset
    // before the string is read.
    reply->reset();
    const IString text = reply->nextString();
    // The cap is fixed at kStatusSize here. Example: a 3000-byte text gives 2731 bytes and a NUL.
    const size_t n = std::min(static_cast<size_t>(text.length()), kStatusSize - 1);
    std::memcpy(statusBuffer, text.data(), n);
    statusBuffer[n] = '\0';
  }
  return _rc;
}

long UdfSqlClient::getPKForNode(const unsigned char* extSchema, const unsigned char* extName,
                                int32_t* value) {
  CommPacket* p = newRequest(GETPK);
  p->add(IString(reinterpret_cast<const char*>(extSchema)));
  p->add(IString(reinterpret_cast<const char*>(extName)));
  std::unique_ptr<CommPacket> reply(sendAndReceive(p));
  if (!reply) return _rc;
  // The first field (already read as the return code) is the value; the second the code.
  if (value) *value = _rc;
  _rc = static_cast<int32_t>(reply->next32());
  return _rc;
}

namespace {

// Trace requests: any reply counts as success.
long traceResult(CommPacket* reply) {
  // The reply's content is never read; only whether a reply arrived counts.
  const long rc = reply ? 0 : -1;
  delete reply;
  return rc;
}

}  // namespace

long UdfSqlClient::setTrace(const char* flags) {
  CommPacket* p = newRequest(TRACE_SET);
  p->add(IString(flags));
  return _rc = static_cast<int32_t>(traceResult(sendAndReceive(p)));
}

long UdfSqlClient::startTrace() {
  return _rc = static_cast<int32_t>(traceResult(sendAndReceive(newRequest(TRACE_ON))));
}

long UdfSqlClient::stopTrace() {
  return _rc = static_cast<int32_t>(traceResult(sendAndReceive(newRequest(TRACE_OFF))));
}

#endif

long UdfSqlClient::shutdown() { return exchange(newRequest(SHUTDOWN)); }

void UdfSqlClient::shutdownSQL() {
  if (!channelOpen()) return;
  // Nothing is sent without an open channel. Kept requests do not go out ahead of this packet, and
  // its reply is left for the next receive.
  theIOChannel->send(newRequest(SHUTDOWN));
}
