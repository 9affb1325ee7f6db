// query_requests.cpp: the request server's handlers of the query requests: decode the
// fields, look the handle up, run the query object's operation under its lock, reply with
// code, message and the request's fields.
#include "query_requests.h"

#include <exception>
#include <new>

#include "kmxhandle.h"
#include "packet.h"
#include "query_client.h"
#include "query_object.h"
#include "server_trace.h"

namespace kmx::qry {

namespace {

// One row per query request code.
const QueryRequestShape kShapes[] = {
    {ZVQUERYADDFEATURE, "hn", ReplyFields::none},
    {ZVQUERYCREATE, "", ReplyFields::handle},
    {ZVQUERYDELETE, "h", ReplyFields::none},
    {ZVQUERYGETFEATURECOUNT, "h", ReplyFields::count},
    {ZVQUERYGETFEATUREWEIGHT, "hn", ReplyFields::text},
    {ZVQUERYLISTFEATURES, "h", ReplyFields::text},
    {ZVQUERYNAMECREATE, "hnsu", ReplyFields::none},
    {ZVQUERYNAMEDELETE, "hnu", ReplyFields::none},
    {ZVQUERYNAMESEARCH, "hntci", ReplyFields::list},
    {ZVQUERYSTRINGSEARCH, "hntci", ReplyFields::list},
    {ZVQUERYREMOVEFEATURE, "hn", ReplyFields::none},
    {ZVQUERYSEARCH, "htci", ReplyFields::list},
    {ZVQUERYSETFEATUREDATA, "hnis", ReplyFields::none},
    {ZVQUERYSETFEATUREWEIGHT, "hns", ReplyFields::none},
    {ZVRANK, "hns", ReplyFields::rank},
    {ZVSCORETABLEFROMNAME, "hntci", ReplyFields::rows},
    {ZVSCOREFROMSTRING, "hns", ReplyFields::text},
    {ZVSCORETABLEFROMSTRING, "hntci", ReplyFields::rows},
    {ZVSCORE, "hns", ReplyFields::text},
    {ZVQUERYNAMECREATE501, "hqnsu", ReplyFields::none},
};

// What the executor answers: code, message, and the values of the reply fields.
struct Reply {
  long code = 0;
  IString message;
  bool withHandle = false;
  bool withRows = false;
  int32_t handle = 0;
  long count = 0;
  IString text;
  IString hits;
  IString distances;
  std::vector<ResultRow> rows;
};

// Builds the single RETURN_CODE reply: code, message, then the fields named by the shape's reply
// kind, so a null shape sends only code and message. If sending fails, a second packet with just
// the code (or -1 when the code was 0) and a fixed message goes out, and its own result is not
// checked.
void send(USESqlTransaction& trans, const QueryRequestShape* shape, const Reply& r) {
  auto* p = new CommPacket(RETURN_CODE, kCommBlockSize);
  p->add(r.code);
  p->add(r.message);
  switch (shape ? shape->reply : ReplyFields::none) {
    case ReplyFields::none:
      break;
    case ReplyFields::handle:
      // The handle is only sent when a query object was made; after a failed create the reply
      // stops after the message.
      if (r.withHandle) p->add(static_cast<long>(r.handle));
      break;
    case ReplyFields::count:
    // A rank also travels in count, because ZvRank writes its result into r.count.
    case ReplyFields::rank:
      p->add(r.count);
      break;
    case ReplyFields::text:
      p->add(r.text);
      break;
    case ReplyFields::list:
      // count goes in as the requested number of hits (set in run) and is sent as whatever the
      // search left there.
      p->add(r.count);
      p->add(r.hits);
      p->add(r.distances);
      break;
    case ReplyFields::rows:
      if (r.withRows) appendRowForm(*p, r.rows);
      break;
  }
  if (trans.sendReply(p) != 0) {
    auto* q = new CommPacket(RETURN_CODE, kCommBlockSize);
    q->add(r.code != 0 ? r.code : -1L);
    q->add(IString("An error occurred."));
    trans.sendReply(q);
  }
}

// The fields of a reply that reports a failure before the operation: 0 and empty texts;
// a score or weight as the text of 0, a row form as the count 0.
void failedFields(const QueryRequestShape* shape, Reply& r) {
  // A null shape gets no default fields.
  if (!shape) return;
  // The feature list is the one text reply that stays empty on failure instead of showing "0".
  if (shape->reply == ReplyFields::text && shape->code != ZVQUERYLISTFEATURES) r.text = "0";
  // With rows still empty, appendRowForm writes just the row count 0.
  if (shape->reply == ReplyFields::rows) r.withRows = true;
}

// Create and delete need no existing object; every other code first finds the handle's object and
// reports kRcQueryHandle when there is none.
void run(USESqlTransaction& trans, const QueryRequest& q, const QueryRequestShape* shape, Reply& r) {
  auto& table = QueryTable::instance();
  if (q.code == ZVQUERYCREATE) {
    std::shared_ptr<ZviQueryObject> object;
    try {
      object = std::make_shared<VexoQueryClient>(&trans);
    } catch (const std::bad_alloc&) {
      // withHandle stays false, so no handle is sent.
      trans.returnCode(static_cast<short>(kRcMemory));
      return;
    }
    r.handle = table.add(object);
    r.withHandle = true;
    return;
  }
  if (q.code == ZVQUERYDELETE) {
    // Deleting handle 0 does nothing and keeps code 0; any other handle the table does not hold
    // gets kRcQueryHandle.
    if (q.handle != 0 && !table.remove(q.handle)) trans.returnCode(static_cast<short>(kRcQueryHandle));
    return;
  }
  // The shared pointer keeps the object alive for this request even if another request removes its
  // entry meanwhile.
  std::shared_ptr<ZviQueryObject> object = table.find(q.handle);
  if (!object) {
    trans.returnCode(static_cast<short>(kRcQueryHandle));
    failedFields(shape, r);
    return;
  }
  // The per-object lock serializes requests on one handle. Unbind is declared after it, so it is
  // destroyed first: bind(nullptr) runs on every exit, exceptions included, while the lock is
  // still held.
  std::lock_guard<std::mutex> use(object->useLock());
  // The object may have been deleted while this request waited: it still serves this one
  // request, which holds it; a later request finds no entry.
  object->bind(&trans);
  struct Unbind {
    ZviQueryObject* o;
    ~Unbind() { o->bind(nullptr); }
  } unbind{object.get()};
  // VexoQueryClient is the only kind this file puts in the table; the string-based operations
  // exist only on it.
  auto* client = static_cast<VexoQueryClient*>(object.get());
  // The image a score or a rank names, as its 198 characters (kmxhandle.h): a handle sent without
  // its trailing blanks is the same image, found under the catalog's own key.
  const IString image(kmx::paddedHandle(q.second.view()));
  // Only the score-table operations set rc; the others report through the transaction's return
  // code.
  long rc = 0;
  switch (q.code) {
    case ZVQUERYADDFEATURE:
      object->ZvQueryAddFeature(q.name);
      break;
    case ZVQUERYREMOVEFEATURE:
      object->ZvQueryRemoveFeature(q.name);
      break;
    case ZVQUERYGETFEATURECOUNT:
      object->ZvQueryGetFeatureCount(r.count);
      break;
    case ZVQUERYGETFEATUREWEIGHT: {
      double w = 0;
      object->ZvQueryGetFeatureWeight(q.name, w);
      r.text = doubleText(w);
      break;
    }
    case ZVQUERYLISTFEATURES:
      object->ZvQueryListFeatures(r.text);
      break;
    case ZVQUERYSETFEATUREDATA:
      object->ZvQuerySetFeatureData(q.name, q.number, q.second);
      break;
    case ZVQUERYSETFEATUREWEIGHT:
      object->ZvQuerySetFeatureWeight(q.name, q.second);
      break;
    case ZVQUERYSEARCH:
      r.count = q.number;
      object->ZvQuerySearch(q.table, q.column, r.count, r.hits, r.distances);
      break;
    case ZVQUERYNAMECREATE:
      object->ZvQueryNameCreate(q.name, q.second, q.user);
      break;
    case ZVQUERYNAMEDELETE:
      object->ZvQueryNameDelete(q.name, q.user);
      break;
    case ZVQUERYNAMECREATE501:
      client->ZvQueryNameCreate501(&trans, q.query, q.name, q.second, q.user);
      break;
    case ZVQUERYNAMESEARCH:
      r.count = q.number;
      object->ZvQueryNameSearch(q.name, q.table, q.column, r.count, r.hits, r.distances);
      break;
    case ZVQUERYSTRINGSEARCH:
      r.count = q.number;
      // q.number is passed again by value beside r.count, so the requested number survives even
      // though the search overwrites count.
      client->ZvQueryStringSearch(&trans, q.name, q.table, q.column, q.number, r.count, r.hits, r.distances);
      break;
    case ZVRANK:
      object->ZvRank(q.name, image, r.count);
      break;
    case ZVSCORE:
    case ZVSCOREFROMSTRING: {
      double score = 0;
      if (q.code == ZVSCORE)
        object->ZvScore(q.name, image, score);
      else
        client->ZvScoreFromString(&trans, q.name, image, score);
      r.text = doubleText(score);
      break;
    }
    case ZVSCORETABLEFROMNAME:
    case ZVSCORETABLEFROMSTRING:
      rc = q.code == ZVSCORETABLEFROMNAME
               ? object->ZvScoreTableFromName(q.name, q.table, q.column, q.number)
               : client->ZvScoreTableFromString(&trans, q.name, q.table, q.column, q.number);
      // Rows are taken only when both the call and the transaction report success. A negative
      // number is clamped to 0 before the unsigned cast: -5 becomes 0 rather than a huge count.
      if (rc == 0 && trans.returnCode() == 0) {
        r.rows = object->cachedRows(static_cast<unsigned long>(q.number < 0 ? 0 : q.number));
        r.withRows = true;
      }
      break;
    default:
      break;
  }
}

}  // namespace

// Linear search over the 20 rows; the pointer refers to the static table and stays valid.
const QueryRequestShape* queryRequestShape(long code) noexcept {
  for (const auto& s : kShapes)
    if (s.code == code) return &s;
  return nullptr;
}

// out is reset first so no field of an earlier request remains. The shape's letters are read in
// order, e.g. "hnsu" reads handle, name, second text, then the optional user.
bool decodeQueryRequest(CommPacket& p, QueryRequest& out) {
  out = QueryRequest();
  out.code = p.code();
  const QueryRequestShape* shape = queryRequestShape(out.code);
  if (!shape) return false;
  for (const char* f = shape->fields; *f; ++f) {
    switch (*f) {
      case 'h':
        out.handle = static_cast<int32_t>(p.next32());
        break;
      case 'i':
        out.number = static_cast<int32_t>(p.next32());
        break;
      case 'n':
        out.name = p.nextString();
        break;
      case 's':
        out.second = p.nextString();
        break;
      case 't':
        out.table = p.nextString();
        break;
      case 'c':
        out.column = p.nextString();
        break;
      case 'q':
        out.query = p.nextString();
        break;
      case 'u':
        // Optional, and last: a packet that ends here carries none.
        if (p.unread() == 0) return true;
        out.user = p.nextString();
        out.withUser = true;
        break;
      default:
        return false;
    }
    // The packet is checked after every field, so a truncated string or number fails the whole
    // decode.
    if (p.readPastEnd()) return false;
  }
  return true;
}

void queryRequest(USESqlTransaction& trans, CommPacket* p) {
  // Every handler starts from code 0 and an empty text.
  trans.returnCode(0);
  trans.setVexoMessageParms(IString());
  const QueryRequestShape* shape = queryRequestShape(p->code());
  Reply r;
  QueryRequest q;
  if (!decodeQueryRequest(*p, q)) {
    KmxTrace::theTrace() << "query request " << p->code() << " ends before its fields: nothing run" << kendl;
    failedFields(shape, r);
    r.code = -1;  // the request's fields ended before the packet did
    send(trans, shape, r);
    return;
  }
  try {
    run(trans, q, shape, r);
  } catch (const std::bad_alloc&) {
    // Out of memory falls through to the normal reply: code kRcMemory from the transaction, plus
    // whatever fields run had filled.
    trans.returnCode(static_cast<short>(kRcMemory));
  } catch (const std::exception& e) {
    KmxTrace::theTrace() << "query request " << q.code << " failed: " << e.what() << kendl;
    // Other exceptions drop any partial fields run wrote and send the failure defaults with code
    // -1.
    r = Reply();
    failedFields(shape, r);
    r.code = -1;
    r.message = "An error occurred.";
    send(trans, shape, r);
    return;
  }
  // Handlers report only through the transaction, so its code and message become the reply's.
  r.code = trans.returnCode();
  r.message = trans.getVexoMessageParms();
  send(trans, shape, r);
}

}  // namespace kmx::qry
