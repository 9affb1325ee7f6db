// sr_handler.cpp: the request dispatch of one client of the request server.
//
// published: the old trace lines ("***>>> ERROR: DATABASE CONNECTION NULL.", "Received a
// INVALID_STATEMENT_OPERATION ", "Commited readonly connection", "Got an updatable
// connection", "Get the readonly connection") are the server's published output, spelling
// included: kept as they are, not models for new lines.
#include "sr_handler.h"

#include "kmxsrv_int.h"
#include "query_object.h"
#include "server_trace.h"

using kmx::srv::state;

SRhandler::SRhandler(Connection* connection) : CommHandler(connection) { wantSendThrows(1); }

SRhandler::~SRhandler() {
  state().clients.fetch_sub(1);
  if (theTransAction) {
    releaseConnection();
    delete theTransAction;
    theTransAction = nullptr;
    KmxTrace::theTrace() << "client left without DISCONNECT; its connection was released" << kendl;
  }
}

void SRhandler::replyCode(long rc) {
  CommPacket* p = new CommPacket(RETURN_CODE, kCommBlockSize);
  p->add(rc);
  sendOwn(p);
}

void SRhandler::sendOwn(CommPacket* p) {
  if (theTransAction)
    theTransAction->send(p);  // in its turn among the client's replies, kept with them
  else if (send(p) == -1)
    delete p;  // no connection: the packet is still ours
}

int SRhandler::validateHandles(long code) {
  switch (code) {
    case PARITIONHASH:
    case ALLOCATE_STATEMENT:
    case DISCONNECT:
    case PREPARE:
    case TRANSACT:
    case EXECUTE_DIRECT:
    case EXECUTE:
    case BIND_COLUMN:
    case BIND_FILE_TO_COLUMN:
    case BIND_PARAMETER:
    case BIND_FILE_TO_PARAMETER:
    case D_ERROR:
    case FETCH:
    case GET_LENGTH:
    case GET_SUBSTRING:
    case FREE_STATEMENT:
      break;
    default:
      // The image-query requests also work on the client's executor.
      if (!((code >= ZVADDFEATURE && code <= ZVQUERYSETFEATUREWEIGHT) ||
            (code >= ZVRANK && code <= ZVSCORE) || code == ZVQUERYNAMECREATE501))
        return 0;
      if (theTransAction) return 0;
  }
  if (theTransAction && theTransAction->getDataBaseConnection()) return 0;
  KmxTrace::theTrace() << "***>>> ERROR: DATABASE CONNECTION NULL."
                       << "  Transaction aborted." << kendl;
  CommPacket* p = new CommPacket(RETURN_CODE, kCommBlockSize);
  p->add(kRcNoConnection);
  sendOwn(p);
  return 1;
}

int SRhandler::handle(CommPacket* p) {
  returnCode = 0;
  const long code = p->code();
  // The client sent the next request with this one: it waits for no reply in between, so the
  // replies are kept and written together with the last one's (one wake-up of the client).
  const bool more = getConnection() && getConnection()->nextAlreadyRead();
  nextCameWith = more;
  KmxTrace& trace = KmxTrace::theTrace();
  if (trace.isOn()) {
    trace << "::: " << kmx::srv::codeName(code) << "(" << code << ")" << kendl;
    // The client's round trips: a request whose successor came with it costs none of its own.
    if (more) trace << "next request sent with it" << kendl;
  }
  if (theTransAction) theTransAction->holdReplies(more);
  handleRequest(code, p);
  // The last request of what came together: everything kept goes out now.
  if (theTransAction && !more) theTransAction->flushReplies();
  return 1;
}

void SRhandler::handleRequest(long code, CommPacket* p) {
  if (validateHandles(code)) return;
  switch (code) {
    case TIMESTAMP: {
      auto& s = state();
      long v;
      {
        ScopedLock g(s.timestampLock);
        v = ++s.timestamp;
      }
      replyCode(v);
      break;
    }
    case PARITIONHASH:
      theTransAction->partitionHash(p);
      break;
    case GETPK: {
      // A partitioning key whose rows lie on the calling node, for the staging rows of an
      // import. Every node of an instance shares one database cluster and rows never move
      // between them, so any key suits: 0. One reply: the key, then the return code.
      CommPacket* r = new CommPacket(RETURN_CODE, kCommBlockSize);
      r->add(static_cast<long>(0));
      r->add(static_cast<long>(0));
      sendOwn(r);
      break;
    }
    case ALLOCATE_STATEMENT:
      theTransAction->allocateStatement(p);
      break;
    case PREPARE:
      theTransAction->prepare(p);
      break;
    case TRANSACT:
      theTransAction->transact(p);
      break;
    case EXECUTE_DIRECT:
      theTransAction->executeDirect(p);
      break;
    case EXECUTE:
      theTransAction->execute(p);
      break;
    case BIND_COLUMN:
      theTransAction->bindColumn(p);
      break;
    case BIND_FILE_TO_COLUMN:
      theTransAction->bindFileToColumn(p);
      break;
    case BIND_PARAMETER:
      theTransAction->bindParam(p);
      break;
    case BIND_FILE_TO_PARAMETER:
      theTransAction->bindFileToParam(p);
      break;
    case D_ERROR:
      theTransAction->error(p);
      break;
    case FETCH:
      theTransAction->fetch(p);
      break;
    case GET_LENGTH:
      theTransAction->getLength(p);
      break;
    case GET_SUBSTRING:
      theTransAction->getSubString(p);
      break;
    case FREE_STATEMENT:
      theTransAction->freeStatement(p);
      break;
    case CONNECT:
      connect(p);
      break;
    case DISCONNECT:
      disconnect();
      break;
    case STATMENT_HANDLE:
      replyCode(returnCode);
      break;
    case ZVCREATECATALOG:
      // As for the other catalog requests: a connection the database server ended while idle
      // (it restarted) is made again first.
      theTransAction->renewIfEndedWhileIdle();
      theTransAction->imageQueryRequest(p);
      if (state().monitorHold && theTransAction->returnCode() == 0) kmx::srv::releaseVexoMonitor();
      break;
    case SHUTDOWN:
    case 99:
      returnCode = 0;
      replyCode(0);
      if (theTransAction) theTransAction->flushReplies();  // before the process ends
      KmxTrace::theTrace() << "shutdown requested" << kendl;
      kmx::srv::endProcess(0);
    default:
      if ((code >= ZVQUERYADDFEATURE && code <= ZVQUERYSETFEATUREWEIGHT) ||
          (code >= ZVRANK && code <= ZVSCORE) || code == ZVQUERYNAMECREATE501) {
        theTransAction->renewIfEndedWhileIdle();
        kmx::qry::queryRequest(*theTransAction, p);
        break;
      }
      if (code >= ZVADDFEATURE && code <= ZVREMOVESAMPLE) {
        theTransAction->renewIfEndedWhileIdle();
        theTransAction->imageQueryRequest(p);
        break;
      }
      KmxTrace::theTrace() << "Received a INVALID_STATEMENT_OPERATION " << code << kendl;
      // Every request is answered, so that no client waits for ever.
      returnCode = static_cast<int32_t>(kRcMalformedRequest);
      replyCode(kRcMalformedRequest);
      break;
  }
}

void SRhandler::releaseConnection(kmx::srv::ConnectionComingBack* back) {
  if (!theTransAction) return;
  DBConnection* c = theTransAction->getDataBaseConnection();
  // Statements and uncommitted work go before the connection changes hands.
  theTransAction->deleteStatements();
  theTransAction->setDataBaseConnection(nullptr);
  if (update == 1 && c) {
    kmx::srv::addAnUpDateableConnection(c, back);
  } else if (countedReadOnly && c) {
    // The connection's last user commits it (and its session is reset for the next).
    long left = 0;
    const long users = kmx::srv::releaseAReadOnlyConnection(c, &left, back);
    KmxTrace::theTrace() << "Commited readonly connection" << kendl;
    if (left == 0)
      KmxTrace::theTrace() << "the last user of a read-only connection left: committed and reset" << kendl;
    KmxTrace::theTrace() << "read-only users now " << users << kendl;
  }
  countedReadOnly = false;
  update = 0;
}

void SRhandler::connect(CommPacket* p) {
  const long flag = p->next32();
  if (p->readPastEnd()) {
    returnCode = -1;
    replyCode(-1);
    return;
  }
  // After DISCONNECT the same pipe connection may CONNECT again: it starts afresh, as a
  // newly accepted client does, so that a client saves the pipe's set-up between its units.
  if (!theTransAction) {
    theTransAction = new USESqlTransaction(nullptr, this);
    theTransAction->holdReplies(nextCameWith);
  }
  // A second CONNECT first gives up what the first one took.
  releaseConnection();
  update = static_cast<int32_t>(flag);
  if (update == 1) {
    theTransAction->setDataBaseConnection(kmx::srv::getAnUpDateableConnection());
    KmxTrace::theTrace() << "Got an updatable connection" << kendl;
  } else {
    DBConnection* c = kmx::srv::getAReadOnlyConnection();
    theTransAction->setDataBaseConnection(c);
    countedReadOnly = c != nullptr;
    KmxTrace::theTrace() << "Get the readonly connection" << kendl;
  }
  returnCode = theTransAction->getDataBaseConnection() ? 0 : -1;
  replyCode(returnCode);
}

void SRhandler::disconnect() {
  // The client is answered first: its connection's work is ended and its session reset after
  // the reply, while the client goes on, and before this handler reads the client's next
  // request. No other client gets the connection before that (the pool holds it as coming back).
  kmx::srv::ConnectionComingBack back;
  releaseConnection(&back);
  replyCode(returnCode);
  theTransAction->flushReplies();  // the replies kept go before the executor does
  back.finish();
  delete theTransAction;
  theTransAction = nullptr;
}
