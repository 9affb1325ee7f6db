// use_sql_transaction.cpp: the request executor of one client: statement requests,
// transactions, connection diagnostics, the partition-hash answer and the image-query
// requests that this build answers as not available.
#include "use_sql_transaction.h"

#include <iostream>

#include "server_trace.h"
#include "use_sql_statement.h"

LockSemaphore* vexoMonitorMutext = nullptr;
LockSemaphore* vexoConnectionMutext = nullptr;
const char* const kImageQueryNotAvailable = "image query is not available on this server";

USESqlTransaction::USESqlTransaction(DBConnection* connection, CommHandler* channel)
    : theIOChannel(channel), theDatabaseConnection(connection) {}

// Statements are released before the rollback, so the rollback runs with none of this client's
// statements left, and any unit of work not ended by a TRANSACT is undone.
USESqlTransaction::~USESqlTransaction() {
  deleteStatements();
  if (theDatabaseConnection) theDatabaseConnection->rollBack();
}

void USESqlTransaction::deleteStatements() { theStatements.clear(); }

void USESqlTransaction::resetConnections() {
  deleteStatements();
  if (!theDatabaseConnection) return;
  if (theDatabaseConnection->isReadOnly()) {
    theDatabaseConnection->reConnectIfBroken();
    return;
  }
  // _workSinceTransact stays true until the next TRANSACT, so repeated resets keep the unit marked
  // lost; transact reads _unitLost to refuse the commit.
  if (_workSinceTransact) _unitLost = true;
  theDatabaseConnection->reConnect();
}

void USESqlTransaction::renewConnection() {
  if (!theDatabaseConnection) return;
  // An updatable connection with an open unit goes through resetConnections, which drops the
  // statements and marks the unit lost; otherwise the statements are kept and only a broken
  // connection is renewed.
  if (!theDatabaseConnection->isReadOnly() && _workSinceTransact) {
    resetConnections();
    return;
  }
  theDatabaseConnection->reConnectIfBroken();
}

void USESqlTransaction::renewIfEndedWhileIdle() {
  if (!theDatabaseConnection) return;
  // With an updatable unit open the connection is left alone: a renewal here would drop the unit's
  // work without marking it lost.
  if (!theDatabaseConnection->isReadOnly() && _workSinceTransact) return;
  theDatabaseConnection->reConnectIfBroken();
}

void USESqlTransaction::send(CommPacket* p) { deliver(p, nullptr); }

void USESqlTransaction::deliver(CommPacket* reply, CommPacket* data) {
  // Both packets are owned from here on, so the early return without a connection deletes them.
  std::unique_ptr<CommPacket> r(reply), d(data);
  if (!theIOChannel || !theIOChannel->getConnection()) return;  // nobody to answer: dropped
  // The reply goes in before its data, so the RETURN_CODE packet always comes before the data
  // packet it announces.
  if (r) _held.push_back(std::move(r));
  if (d) _held.push_back(std::move(d));
  // Example: holding with 31 packets kept, a replyWithData adds two, reaching 33 >= 32, and all 33
  // are written now.
  if (!_holding || _held.size() >= kMaxHeldReplies) flushReplies();
}

void USESqlTransaction::flushReplies() {
  if (_held.empty()) return;
  std::vector<CommPacket*> out;
  out.reserve(_held.size());
  // Ownership moves to the raw vector because the channel's send takes the packets.
  for (auto& p : _held) out.push_back(p.release());
  _held.clear();
  // The connection takes the packets whatever the result; without one they are still ours.
  if (!theIOChannel || theIOChannel->send(out) == -1)
    for (CommPacket* p : out) delete p;
}

int USESqlTransaction::sendReply(CommPacket* p) {
  if (!theIOChannel || !theIOChannel->getConnection()) {
    delete p;  // a channel without a connection leaves the packet with us
    return -1;
  }
  // Kept replies go out first, so this packet never overtakes replies made before it.
  flushReplies();
  return theIOChannel->send(p);  // the connection deletes it, whatever the result
}

void USESqlTransaction::reply(long rc, long code) {
  CommPacket* p = new CommPacket(code, kCommBlockSize);
  p->add(rc);
  send(p);
}

void USESqlTransaction::replyWithData(long rc, CommPacket* data) {
  // A null data packet gives a plain return-code reply rather than an empty data packet.
  if (!data) {
    reply(rc);
    return;
  }
  CommPacket* p = new CommPacket(RETURN_CODE, kCommBlockSize);
  p->add(rc);
  deliver(p, data);
}

void USESqlTransaction::sendResponse() {
  // This reply is never held: any kept replies are written first, then it goes out at once with
  // _rc and VexoMessageParms.
  flushReplies();
  CommPacket* p = new CommPacket(RETURN_CODE, kCommBlockSize);
  p->add(static_cast<long>(_rc));
  p->add(VexoMessageParms);
  int r = theIOChannel ? theIOChannel->send(p) : -1;
  if (!theIOChannel) delete p;
  // When the write reports a failure, a second RETURN_CODE follows with the channel's result and a
  // generic text.
  if (r != 0 && theIOChannel) {
    CommPacket* q = new CommPacket(RETURN_CODE, kCommBlockSize);
    q->add(static_cast<long>(r));
    q->add(IString("An error occurred."));
    theIOChannel->send(q);
  }
}

USESqlStatement* USESqlTransaction::statementNumbered(long number) const {
  auto it = theStatements.find(number);
  return it == theStatements.end() ? nullptr : it->second.get();
}

USESqlStatement* USESqlTransaction::statementFor(CommPacket* p, long replyCode) {
  const long number = p->next32();
  // A packet too short to hold the number counts as an unknown number: the lookup is skipped and s
  // stays null.
  USESqlStatement* s = p->readPastEnd() ? nullptr : statementNumbered(number);
  if (!s) {
    KmxTrace::theTrace() << "request names statement " << number << ", which this client does not hold"
                         << kendl;
    _rc = static_cast<short>(kRcUnknownStatement);
    // The reply uses replyCode, so an EXECUTE naming an unknown statement is still answered with
    // the EXECUTE code that its client waits for.
    reply(kRcUnknownStatement, replyCode);
  }
  return s;
}

void USESqlTransaction::allocateStatement(CommPacket*) {
  auto s = std::make_unique<USESqlStatement>(theDatabaseConnection, this);
  // The number is read before the allocation is checked, and it is used only when the allocation
  // succeeded.
  const long number = s->getStatementNumber();
  if (!s->allocated()) {
    // Nothing to keep: the client gets the failure alone and asks D_ERROR on the connection
    // for the reason. The statement-number packet follows only a return code of 0, because
    // that is when clients read it: sent after a failure too, it would be taken as the reply
    // to the client's next request and every later reply would be one behind.
    reply(_rc != 0 ? _rc : -1);  // -1: the interface's error result
    return;
  }
  theStatements[number] = std::move(s);  // an old statement under the number goes
  CommPacket* p = new CommPacket(ALLOCATE_STATEMENT + 2, kCommBlockSize);  // code 5
  p->add(number);
  replyWithData(_rc, p);
}

void USESqlTransaction::prepare(CommPacket* p) {
  // _workBefore keeps whether the unit was open before this request, so mayRenew can still allow a
  // rerun after noteWork marks this request's own work.
  _workBefore = _workSinceTransact;
  if (USESqlStatement* s = statementFor(p)) reply(s->prepare(p));
}

void USESqlTransaction::executeDirect(CommPacket* p) {
  _workBefore = _workSinceTransact;
  if (USESqlStatement* s = statementFor(p)) {
    // Work is marked before the statement runs, so a statement that fails partway still counts as
    // work in the open unit.
    noteWork();
    reply(s->executeDirect(p));
  }
}

void USESqlTransaction::execute(CommPacket* p) {
  _workBefore = _workSinceTransact;
  if (USESqlStatement* s = statementFor(p, EXECUTE)) {
    noteWork();
    reply(s->execute(p), EXECUTE);
  }
}

void USESqlTransaction::bindColumn(CommPacket* p) {
  if (USESqlStatement* s = statementFor(p)) reply(s->bindColumn(p));
}

void USESqlTransaction::bindFileToColumn(CommPacket* p) {
  if (USESqlStatement* s = statementFor(p)) reply(s->bindFileToColumn(p));
}

void USESqlTransaction::bindParam(CommPacket* p) {
  if (USESqlStatement* s = statementFor(p)) reply(s->bindParam(p));
}

void USESqlTransaction::bindFileToParam(CommPacket* p) {
  if (USESqlStatement* s = statementFor(p)) reply(s->bindFileToParam(p));
}

void USESqlTransaction::fetch(CommPacket* p) {
  if (USESqlStatement* s = statementFor(p)) {
    CommPacket* data = s->fetch(p);
    // The reply carries the transaction's current _rc, because the statement's fetch returns only
    // the data packet.
    replyWithData(_rc, data);
  }
}

void USESqlTransaction::getLength(CommPacket* p) {
  if (USESqlStatement* s = statementFor(p)) {
    CommPacket* data = s->getLength(p);
    replyWithData(_rc, data);
  }
}

void USESqlTransaction::getSubString(CommPacket* p) {
  if (USESqlStatement* s = statementFor(p)) {
    CommPacket* data = s->getSubString(p);
    replyWithData(_rc, data);
  }
}

void USESqlTransaction::freeStatement(CommPacket* p) {
  const long number = p->next32();
  USESqlStatement* s = p->readPastEnd() ? nullptr : statementNumbered(number);
  if (!s) {
    _rc = static_cast<short>(kRcUnknownStatement);
    reply(kRcUnknownStatement);
    return;
  }
  // The statement leaves the map only when its freeStatement returns true; otherwise it stays
  // under its number.
  if (s->freeStatement(p)) theStatements.erase(number);
  reply(_rc);
}

void USESqlTransaction::error(CommPacket* p) {
  const long number = p->next32();
  if (p->readPastEnd()) {
    _rc = static_cast<short>(kRcMalformedRequest);
    reply(_rc);
    return;
  }
  CommPacket* data = nullptr;
  // Number 0 asks for the connection's diagnostics; any other number asks for that statement's.
  if (number != 0) {
    USESqlStatement* s = statementNumbered(number);
    if (!s) {
      _rc = static_cast<short>(kRcUnknownStatement);
      reply(_rc);
      return;
    }
    data = s->error();
  } else {
    // The buffers match the packet fields below: a five-character SQLSTATE plus its NUL, and a
    // 1025-byte message.
    SQLCHAR state[6] = {0};
    SQLINTEGER native = 0;
    SQLCHAR message[1025] = {0};
    SQLSMALLINT length = 0;
    _rc = SQLError(theDatabaseConnection->getEnvironmentHandle(),
                   theDatabaseConnection->getDatabaseConnectionHandle(), SQL_NULL_HSTMT, state, &native,
                   message, sizeof message, &length);
    // On any other result no data packet is made, and the client receives only _rc.
    if (_rc == SQL_SUCCESS || _rc == SQL_SUCCESS_WITH_INFO || _rc == SQL_NO_DATA_FOUND) {
      // With no diagnostic left, the fields are zeroed, so the client still gets a D_ERROR packet
      // of the same layout with empty values.
      if (_rc == SQL_NO_DATA_FOUND) {
        std::fill(std::begin(state), std::end(state), 0);
        std::fill(std::begin(message), std::end(message), 0);
        native = 0;
        length = 0;
      }
      data = new CommPacket(D_ERROR, kCommBlockSize);
      data->add(6L, state);
      data->add(static_cast<long>(native));
      data->add(1025L, message);
      data->add(static_cast<short>(length));
    }
  }
  replyWithData(_rc, data);
}

void USESqlTransaction::transact(CommPacket* p) {
  const short type = p->next16();
  if (p->readPastEnd()) {
    _rc = static_cast<short>(kRcMalformedRequest);
    reply(_rc);
    return;
  }
  // A read-only connection is answered 0 without SQLTransact, and neither _workSinceTransact nor
  // _unitLost is changed.
  if (theDatabaseConnection->isReadOnly()) {
    _rc = 0;
    reply(0);
    return;
  }
  _rc = SQLTransact(theDatabaseConnection->getEnvironmentHandle(),
                    theDatabaseConnection->getDatabaseConnectionHandle(), static_cast<SQLUSMALLINT>(type));
  if (_rc == SQL_INVALID_HANDLE) {
    // An invalid handle means the connection went away; after resetConnections, which marks an
    // open unit lost, the transaction is tried once more on the new connection.
    resetConnections();
    _rc = SQLTransact(theDatabaseConnection->getEnvironmentHandle(),
                      theDatabaseConnection->getDatabaseConnectionHandle(), static_cast<SQLUSMALLINT>(type));
  }
  // A unit of work that went with a broken connection was not committed: say so rather
  // than report the (empty) commit on the new connection as a success.
  if (_unitLost && type == SQL_COMMIT) {
    SQLTransact(theDatabaseConnection->getEnvironmentHandle(),
                theDatabaseConnection->getDatabaseConnectionHandle(), SQL_ROLLBACK);
    KmxTrace::theTrace() << "commit refused: the unit of work was lost with its connection" << kendl;
    _rc = SQL_INVALID_HANDLE;
  }
  // Either kind of TRANSACT ends the unit, so both flags are cleared even when the call failed.
  _unitLost = false;
  _workSinceTransact = false;
  reply(_rc);
}

// published: the three standard-output lines and the empty answer are what callers of
// PARITIONHASH see; kept as they are.
void USESqlTransaction::partitionHash(CommPacket* p) {
  std::cout << "In USE partitionHash " << std::endl;
  IString info = p->nextString();
  std::cout << " In USE partitionHash pkcolinfo is " << info.str() << std::endl;
  // partinfo is never filled, so the answer is always return code -1 with an empty string in the
  // PARITIONHASH data packet.
  IString partinfo;
  std::cout << " In USE partitionHash partinfo is " << partinfo.str() << std::endl;
  _rc = -1;
  CommPacket* data = new CommPacket(PARITIONHASH, kCommBlockSize);
  data->add(partinfo);
  replyWithData(-1, data);
}

void USESqlTransaction::imageQueryRequest(CommPacket* p) {
  const long code = p->code();
  // Codes from ZVADDFEATURE to ZVREMOVESAMPLE are the catalog requests, and catalogRequest sends
  // their reply itself.
  if (code >= ZVADDFEATURE && code <= ZVREMOVESAMPLE) {
    catalogRequest(p);
    return;
  }
  _rc = static_cast<short>(kRcQueryNotAvailable);
  // The message goes into VexoMessageParms, which sendResponse sends after the return code.
  VexoMessageParms = IString(kImageQueryNotAvailable);
  sendResponse();
}
