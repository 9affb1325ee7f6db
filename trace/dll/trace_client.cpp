// trace_client.cpp: the process's connection to the trace daemon and the record calls:
// _sqlt_trace_init, kmxtCleanUpConnection, the shared send functions and the three
// record families that forward to them.
//
// Divided into: process-wide state; connecting; building and sending records; the
// shared functions; the families.
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

#include "endpoint.h"
#include "kmxtrace.h"

// ---- process-wide state ---------------------------------------------------------------------

KMX_API int32_t sqlt_trace_enabled = 0;  // declared extern "C" in kmxtrace.h

namespace kmx::trace {
namespace {

// Sent in place of an absent item. The add call in sendData uses the whole array length, so the
// terminating zero goes into the record as well.
const char nullString[KMXT_NULL_STRING_LENGTH] = "<null>";

// Guards the connection pointer, the connect step and every send, so that one process
// connects once and the packets of its threads reach the pipe one whole packet at a time.
std::mutex& connectionMutex() {
  // A function-local static is built on first use, and its construction is thread-safe. Statics
  // are destroyed in reverse order of construction, which is why traceInit obtains it before it
  // creates its ScopeDestroy.
  static std::mutex m;
  return m;
}

// The process's client of the trace daemon, or null. Owned here.
CommClient* traceConnectionForEachInvocation = nullptr;

// Deletes the trace connection when the library is unloaded (or the process ends).
class ScopeDestroy {
 public:
  // Holds the address of the pointer, not its value, so at exit it deletes whatever client exists
  // then, including one made again after kmxtCleanUpConnection.
  explicit ScopeDestroy(CommClient** target) noexcept : _target(target) {}
  ~ScopeDestroy() {
    // Taking the mutex means a thread that is in sendRecord finishes its send before the client is
    // deleted.
    std::lock_guard<std::mutex> g(connectionMutex());
    // The pointer is cleared afterwards, so any record call made later during shutdown finds no
    // connection and sends nothing.
    delete *_target;
    *_target = nullptr;
  }
  // A copy would make two destructors delete the same client.
  ScopeDestroy(const ScopeDestroy&) = delete;
  ScopeDestroy& operator=(const ScopeDestroy&) = delete;

 private:
  CommClient** _target;
};

// A relaxed atomic store: a thread reading the flag without the mutex sees either the old value or
// the new one, never a torn one. It orders no other memory.
void setEnabled(int32_t v) noexcept { __atomic_store_n(&sqlt_trace_enabled, v, __ATOMIC_RELAXED); }

// ---- connecting -----------------------------------------------------------------------------

void traceInit() {
  // The mutex is made before the ScopeDestroy, so it outlives it at the end of the process.
  std::mutex& m = connectionMutex();
  // Static, so it is created on the first init only and destroyed at the end of the process.
  static ScopeDestroy destroyer(&traceConnectionForEachInvocation);
  std::lock_guard<std::mutex> g(m);
  // The pointer stays set even when the connect below failed. Such a process stays untraced until
  // kmxtCleanUpConnection deletes the client.
  if (traceConnectionForEachInvocation) return;  // one attempt until kmxtCleanUpConnection
  // The client is stored before it connects, so it is owned, and later deleted, even when connect
  // or send throws. That exception reaches _sqlt_trace_init, which leaves the flag off.
  traceConnectionForEachInvocation = new CommClient(Connection::newClient(IString(KMXT_PIPE_NAME)));
  CommClient* c = traceConnectionForEachInvocation;
  // A failed connect returns with the flag unchanged.
  if (c->connect() != 0) return;
  // The presence handshake sends the code, waits for one reply and reads its first 32-bit word
  // without using it. A failed send or an empty reply does not stop the flag from being set below.
  if (c->send(static_cast<long>(KMXT_CODE_PRESENCE)) == 0) {
    // The unique_ptr frees the reply packet when the block ends.
    std::unique_ptr<CommPacket> reply(c->receive());
    if (reply) reply->next32();
  }
  // The flag is set to 1 only here, after connect has returned 0.
  setEnabled(1);
}

// ---- building and sending records -----------------------------------------------------------

// One data item as the caller gave it.
struct Item {
  // Both fields are kept as the caller passed them. A null pointer or a length of 0 marks the item
  // as absent.
  unsigned long len;
  const void* ptr;
};

// The bytes an item puts into the record: the 7 bytes of nullString for an absent one.
inline unsigned long itemLength(const Item& it) noexcept {
  // For example, {0, p} and {5, nullptr} both count KMXT_NULL_STRING_LENGTH bytes, while {5, p}
  // counts 5.
  return it.ptr && it.len ? it.len : KMXT_NULL_STRING_LENGTH;
}

// Sends the packet over the trace connection, which takes it. A failed send switches
// tracing off for the rest of the process (no reconnect until kmxtCleanUpConnection).
void sendRecord(std::unique_ptr<CommPacket> packet) {
  std::lock_guard<std::mutex> g(connectionMutex());
  CommClient* c = traceConnectionForEachInvocation;
  // With no client or a closed one, the unique_ptr frees the packet and nothing is sent.
  if (!c || !c->isOpen()) return;
  // release hands the packet to send before the call, so it is never freed here, whatever send
  // returns. A failure clears the flag but keeps the client, so traceInit makes no new connection.
  if (c->send(packet.release()) != 0) setEnabled(0);
}

// The record's head: type, process id, thread id (always 0), component, function.
std::unique_ptr<CommPacket> newRecord(long code, unsigned long type, unsigned long componentID,
                                      unsigned long functionID) {
  // The code word marks the kind of record: entry, return code or data.
  auto p = std::make_unique<CommPacket>(code, kCommBlockSize);
  // Each word of the head is cut to 32 bits through uint32_t before it is widened again. Where
  // long is 64 bits, a component number of 0x100000002 is sent as 2.
  p->add(static_cast<unsigned long>(static_cast<uint32_t>(type)));
  p->add(static_cast<long>(::getpid()));
  p->add(0L);
  p->add(static_cast<unsigned long>(static_cast<uint32_t>(componentID)));
  p->add(static_cast<unsigned long>(static_cast<uint32_t>(functionID)));
  return p;
}

// An entry record is only the five words of the head. It is built even when there is no
// connection, and sendRecord then drops it.
void sendEntry(unsigned long componentID, unsigned long functionID, unsigned long type) noexcept {
  try {
    // Anything thrown while allocating or adding is caught, so no exception crosses the extern "C"
    // functions that call this.
    sendRecord(newRecord(KMXT_CODE_ENTRY, type, componentID, functionID));
  } catch (...) {
    // A record that cannot be built is lost; tracing stays on.
  }
}

void sendRetcode(unsigned long componentID, unsigned long functionID, long retCode,
                 unsigned long type) noexcept {
  try {
    auto p = newRecord(KMXT_CODE_RETCODE, type, componentID, functionID);
    // The return code is narrowed to 32 bits and then sign-extended: -1 stays -1, and 0x100000005
    // becomes 5.
    p->add(static_cast<long>(static_cast<int32_t>(retCode)));
    sendRecord(std::move(p));
  } catch (...) {
  }
}

// One data record holding the n items in order. A record whose data would not fit in one
// packet is dropped (tracing stays on), as is one whose packet cannot be allocated.
void sendData(unsigned long componentID, unsigned long functionID, unsigned long tracePt, const Item* items,
              int n, unsigned long type) noexcept {
  // Without a connection nothing is built: a record costs nothing while tracing is off.
  {
    // The lock is held only for this check and is released before the record is built. The
    // connection can still go away before sendRecord, which checks it again under the lock.
    std::lock_guard<std::mutex> g(connectionMutex());
    if (!traceConnectionForEachInvocation || !traceConnectionForEachInvocation->isOpen()) return;
  }
  // Leaves room inside kCommMaxPayload for the KMXT_DATA_WORDS words of 4 bytes each that come
  // before the items.
  const uint64_t limit = kCommMaxPayload - KMXT_DATA_WORDS * 4u;
  // The sum is checked after each item, so the loop stops at the first item that takes it past the
  // limit. With at most ten items, a 64-bit sum cannot wrap.
  uint64_t total = 0;
  for (int i = 0; i < n; ++i) {
    total += itemLength(items[i]);
    // The whole record is dropped without a trace. For example, with a limit of L, items of L
    // bytes and 1 byte give L+1, and nothing is sent.
    if (total > limit) return;
  }
  try {
    auto p = newRecord(KMXT_CODE_DATA, type, componentID, functionID);
    // Order of the record: head, then trace point, then total item bytes, then the items in caller
    // order.
    p->add(static_cast<unsigned long>(static_cast<uint32_t>(tracePt)));
    p->add(static_cast<unsigned long>(total));
    for (int i = 0; i < n; ++i) {
      // This is the same test itemLength uses, so the bytes added match the total sent before
      // them.
      if (items[i].ptr && items[i].len)
        p->add(static_cast<long>(items[i].len), items[i].ptr);
      else
        p->add(static_cast<long>(KMXT_NULL_STRING_LENGTH), nullString);
    }
    sendRecord(std::move(p));
  } catch (...) {
  }
}

}  // namespace
}  // namespace kmx::trace

using kmx::trace::Item;

// ---- connection -----------------------------------------------------------------------------

extern "C" KMX_API void _sqlt_trace_init(void** /*udfControlBlock*/) noexcept {
  // Catches anything the allocation or the connection throws, so no exception leaves this C entry
  // point.
  try {
    // The udfControlBlock argument is not used.
    kmx::trace::traceInit();
  } catch (...) {
    // No daemon reached: tracing stays off.
  }
}

// Clears the pointer, so the next _sqlt_trace_init connects again. It leaves sqlt_trace_enabled as
// it is; with the pointer null, later record calls send nothing.
extern "C" KMX_API void kmxtCleanUpConnection(void) noexcept {
  std::lock_guard<std::mutex> g(kmx::trace::connectionMutex());
  delete kmx::trace::traceConnectionForEachInvocation;
  kmx::trace::traceConnectionForEachInvocation = nullptr;
}

// ---- the shared functions -------------------------------------------------------------------

extern "C" KMX_API void _sqlt_shared_entry(unsigned long componentID, unsigned long functionID,
                                           unsigned long traceTyp) noexcept {
  // The type word comes from the family wrapper that calls this.
  kmx::trace::sendEntry(componentID, functionID, traceTyp);
}

extern "C" KMX_API void _sqlt_shared_retcode(unsigned long componentID, unsigned long functionID,
                                             long retCode, unsigned long traceTyp) noexcept {
  kmx::trace::sendRetcode(componentID, functionID, retCode, traceTyp);
}

// Makes a record with a single item.
extern "C" KMX_API void _sqlt_shared_data(unsigned long componentID, unsigned long functionID,
                                          unsigned long tracePt, unsigned long dataLen, void* dataPtr,
                                          unsigned long traceTyp) noexcept {
  // The braces follow the field order of Item: length first, then pointer.
  const Item items[] = {{dataLen, dataPtr}};
  kmx::trace::sendData(componentID, functionID, tracePt, items, 1, traceTyp);
}

// _sqlt_shared_dataN: the N (length, pointer) pairs become the items of one record.
#define KMXT_L(i) unsigned long l##i, void *p##i
// Expands to one Item initialiser built from the numbered parameters lN and pN.
#define KMXT_I(i) \
  { l##i, p##i }
// Defines _sqlt_shared_dataN. N must equal the number of items in ITEMS, because sendData reads
// exactly N of them.
#define KMXT_SHARED(N, PARAMS, ITEMS)                                                               \
  extern "C" KMX_API void _sqlt_shared_data##N(unsigned long componentID, unsigned long functionID, \
                                               unsigned long tracePt, PARAMS,                       \
                                               unsigned long traceTyp) noexcept {                   \
    const Item items[] = {ITEMS};                                                                   \
    kmx::trace::sendData(componentID, functionID, tracePt, items, N, traceTyp);                     \
  }
// A bare comma would split a macro argument in two. KMXT_COMMA lets each list pass as one argument
// and becomes a comma only when the body is expanded.
#define KMXT_COMMA ,

// Defines the shared data functions for 2 to 10 items; the single-item one is written out above.
KMXT_SHARED(2, KMXT_L(1) KMXT_COMMA KMXT_L(2), KMXT_I(1) KMXT_COMMA KMXT_I(2))
KMXT_SHARED(3, KMXT_L(1) KMXT_COMMA KMXT_L(2) KMXT_COMMA KMXT_L(3),
            KMXT_I(1) KMXT_COMMA KMXT_I(2) KMXT_COMMA KMXT_I(3))
KMXT_SHARED(4, KMXT_L(1) KMXT_COMMA KMXT_L(2) KMXT_COMMA KMXT_L(3) KMXT_COMMA KMXT_L(4),
            KMXT_I(1) KMXT_COMMA KMXT_I(2) KMXT_COMMA KMXT_I(3) KMXT_COMMA KMXT_I(4))
KMXT_SHARED(5, KMXT_L(1) KMXT_COMMA KMXT_L(2) KMXT_COMMA KMXT_L(3) KMXT_COMMA KMXT_L(4) KMXT_COMMA KMXT_L(5),
            KMXT_I(1) KMXT_COMMA KMXT_I(2) KMXT_COMMA KMXT_I(3) KMXT_COMMA KMXT_I(4) KMXT_COMMA KMXT_I(5))
KMXT_SHARED(6,
            KMXT_L(1) KMXT_COMMA KMXT_L(2) KMXT_COMMA KMXT_L(3) KMXT_COMMA KMXT_L(4) KMXT_COMMA KMXT_L(5)
                KMXT_COMMA KMXT_L(6),
            KMXT_I(1) KMXT_COMMA KMXT_I(2) KMXT_COMMA KMXT_I(3) KMXT_COMMA KMXT_I(4) KMXT_COMMA KMXT_I(5)
                KMXT_COMMA KMXT_I(6))
KMXT_SHARED(7,
            KMXT_L(1) KMXT_COMMA KMXT_L(2) KMXT_COMMA KMXT_L(3) KMXT_COMMA KMXT_L(4) KMXT_COMMA KMXT_L(5)
                KMXT_COMMA KMXT_L(6) KMXT_COMMA KMXT_L(7),
            KMXT_I(1) KMXT_COMMA KMXT_I(2) KMXT_COMMA KMXT_I(3) KMXT_COMMA KMXT_I(4) KMXT_COMMA KMXT_I(5)
                KMXT_COMMA KMXT_I(6) KMXT_COMMA KMXT_I(7))
KMXT_SHARED(8,
            KMXT_L(1) KMXT_COMMA KMXT_L(2) KMXT_COMMA KMXT_L(3) KMXT_COMMA KMXT_L(4) KMXT_COMMA KMXT_L(5)
                KMXT_COMMA KMXT_L(6) KMXT_COMMA KMXT_L(7) KMXT_COMMA KMXT_L(8),
            KMXT_I(1) KMXT_COMMA KMXT_I(2) KMXT_COMMA KMXT_I(3) KMXT_COMMA KMXT_I(4) KMXT_COMMA KMXT_I(5)
                KMXT_COMMA KMXT_I(6) KMXT_COMMA KMXT_I(7) KMXT_COMMA KMXT_I(8))
KMXT_SHARED(9,
            KMXT_L(1) KMXT_COMMA KMXT_L(2) KMXT_COMMA KMXT_L(3) KMXT_COMMA KMXT_L(4) KMXT_COMMA KMXT_L(5)
                KMXT_COMMA KMXT_L(6) KMXT_COMMA KMXT_L(7) KMXT_COMMA KMXT_L(8) KMXT_COMMA KMXT_L(9),
            KMXT_I(1) KMXT_COMMA KMXT_I(2) KMXT_COMMA KMXT_I(3) KMXT_COMMA KMXT_I(4) KMXT_COMMA KMXT_I(5)
                KMXT_COMMA KMXT_I(6) KMXT_COMMA KMXT_I(7) KMXT_COMMA KMXT_I(8) KMXT_COMMA KMXT_I(9))
KMXT_SHARED(10,
            KMXT_L(1) KMXT_COMMA KMXT_L(2) KMXT_COMMA KMXT_L(3) KMXT_COMMA KMXT_L(4) KMXT_COMMA KMXT_L(5)
                KMXT_COMMA KMXT_L(6) KMXT_COMMA KMXT_L(7) KMXT_COMMA KMXT_L(8) KMXT_COMMA KMXT_L(9)
                    KMXT_COMMA KMXT_L(10),
            KMXT_I(1) KMXT_COMMA KMXT_I(2) KMXT_COMMA KMXT_I(3) KMXT_COMMA KMXT_I(4) KMXT_COMMA KMXT_I(5)
                KMXT_COMMA KMXT_I(6) KMXT_COMMA KMXT_I(7) KMXT_COMMA KMXT_I(8) KMXT_COMMA KMXT_I(9)
                    KMXT_COMMA KMXT_I(10))

// ---- the families ---------------------------------------------------------------------------
// Each family differs only in its three type words (data, entry, return code).

#define KMXT_P(i) unsigned long dataLen##i, void *dataPtr##i
#define KMXT_A(i) dataLen##i, dataPtr##i
#define KMXT_FAMILY_DATA(fam, N, TDATA, PARAMS, ARGS)                                                  \
  extern "C" KMX_API void _sqlt_##fam##_data##N(unsigned short componentID, unsigned short functionID, \
                                                unsigned short tracePt, PARAMS) noexcept {             \
    _sqlt_shared_data##N(componentID, functionID, tracePt, ARGS, TDATA);                               \
  }

#define KMXT_FAMILY(fam, TDATA, TENTRY, TRET)                                                               \
  extern "C" KMX_API void _sqlt_##fam##_entry(unsigned short componentID,                                   \
                                              unsigned short functionID) noexcept {                         \
    _sqlt_shared_entry(componentID, functionID, TENTRY);                                                    \
  }                                                                                                         \
  extern "C" KMX_API void _sqlt_##fam##_retcode(unsigned short componentID, unsigned short functionID,      \
                                                long retCode) noexcept {                                    \
    _sqlt_shared_retcode(componentID, functionID, retCode, TRET);                                           \
  }                                                                                                         \
  extern "C" KMX_API void _sqlt_##fam##_data(unsigned short componentID, unsigned short functionID,         \
                                             unsigned short tracePt, unsigned long dataLen,                 \
                                             void* dataPtr) noexcept {                                      \
    _sqlt_shared_data(componentID, functionID, tracePt, dataLen, dataPtr, TDATA);                           \
  }                                                                                                         \
  extern "C" KMX_API void _sqlt_##fam##_data1(unsigned short componentID, unsigned short functionID,        \
                                              unsigned short tracePt, unsigned long dataLen1,               \
                                              void* dataPtr1) noexcept {                                    \
    _sqlt_shared_data(componentID, functionID, tracePt, dataLen1, dataPtr1, TDATA);                         \
  }                                                                                                         \
  KMXT_FAMILY_DATA(fam, 2, TDATA, KMXT_P(1) KMXT_COMMA KMXT_P(2), KMXT_A(1) KMXT_COMMA KMXT_A(2))           \
  KMXT_FAMILY_DATA(fam, 3, TDATA, KMXT_P(1) KMXT_COMMA KMXT_P(2) KMXT_COMMA KMXT_P(3),                      \
                   KMXT_A(1) KMXT_COMMA KMXT_A(2) KMXT_COMMA KMXT_A(3))                                     \
  KMXT_FAMILY_DATA(fam, 4, TDATA, KMXT_P(1) KMXT_COMMA KMXT_P(2) KMXT_COMMA KMXT_P(3) KMXT_COMMA KMXT_P(4), \
                   KMXT_A(1) KMXT_COMMA KMXT_A(2) KMXT_COMMA KMXT_A(3) KMXT_COMMA KMXT_A(4))                \
  KMXT_FAMILY_DATA(                                                                                         \
      fam, 5, TDATA,                                                                                        \
      KMXT_P(1) KMXT_COMMA KMXT_P(2) KMXT_COMMA KMXT_P(3) KMXT_COMMA KMXT_P(4) KMXT_COMMA KMXT_P(5),        \
      KMXT_A(1) KMXT_COMMA KMXT_A(2) KMXT_COMMA KMXT_A(3) KMXT_COMMA KMXT_A(4) KMXT_COMMA KMXT_A(5))        \
  KMXT_FAMILY_DATA(fam, 6, TDATA,                                                                           \
                   KMXT_P(1) KMXT_COMMA KMXT_P(2) KMXT_COMMA KMXT_P(3) KMXT_COMMA KMXT_P(4)                 \
                       KMXT_COMMA KMXT_P(5) KMXT_COMMA KMXT_P(6),                                           \
                   KMXT_A(1) KMXT_COMMA KMXT_A(2) KMXT_COMMA KMXT_A(3) KMXT_COMMA KMXT_A(4)                 \
                       KMXT_COMMA KMXT_A(5) KMXT_COMMA KMXT_A(6))                                           \
  KMXT_FAMILY_DATA(fam, 7, TDATA,                                                                           \
                   KMXT_P(1) KMXT_COMMA KMXT_P(2) KMXT_COMMA KMXT_P(3) KMXT_COMMA KMXT_P(4)                 \
                       KMXT_COMMA KMXT_P(5) KMXT_COMMA KMXT_P(6) KMXT_COMMA KMXT_P(7),                      \
                   KMXT_A(1) KMXT_COMMA KMXT_A(2) KMXT_COMMA KMXT_A(3) KMXT_COMMA KMXT_A(4)                 \
                       KMXT_COMMA KMXT_A(5) KMXT_COMMA KMXT_A(6) KMXT_COMMA KMXT_A(7))                      \
  KMXT_FAMILY_DATA(fam, 8, TDATA,                                                                           \
                   KMXT_P(1) KMXT_COMMA KMXT_P(2) KMXT_COMMA KMXT_P(3) KMXT_COMMA KMXT_P(4)                 \
                       KMXT_COMMA KMXT_P(5) KMXT_COMMA KMXT_P(6) KMXT_COMMA KMXT_P(7) KMXT_COMMA KMXT_P(8), \
                   KMXT_A(1) KMXT_COMMA KMXT_A(2) KMXT_COMMA KMXT_A(3) KMXT_COMMA KMXT_A(4)                 \
                       KMXT_COMMA KMXT_A(5) KMXT_COMMA KMXT_A(6) KMXT_COMMA KMXT_A(7) KMXT_COMMA KMXT_A(8)) \
  KMXT_FAMILY_DATA(                                                                                         \
      fam, 9, TDATA,                                                                                        \
      KMXT_P(1) KMXT_COMMA KMXT_P(2) KMXT_COMMA KMXT_P(3) KMXT_COMMA KMXT_P(4) KMXT_COMMA KMXT_P(5)         \
          KMXT_COMMA KMXT_P(6) KMXT_COMMA KMXT_P(7) KMXT_COMMA KMXT_P(8) KMXT_COMMA KMXT_P(9),              \
      KMXT_A(1) KMXT_COMMA KMXT_A(2) KMXT_COMMA KMXT_A(3) KMXT_COMMA KMXT_A(4) KMXT_COMMA KMXT_A(5)         \
          KMXT_COMMA KMXT_A(6) KMXT_COMMA KMXT_A(7) KMXT_COMMA KMXT_A(8) KMXT_COMMA KMXT_A(9))              \
  KMXT_FAMILY_DATA(fam, 10, TDATA,                                                                          \
                   KMXT_P(1) KMXT_COMMA KMXT_P(2) KMXT_COMMA KMXT_P(3) KMXT_COMMA KMXT_P(4)                 \
                       KMXT_COMMA KMXT_P(5) KMXT_COMMA KMXT_P(6) KMXT_COMMA KMXT_P(7) KMXT_COMMA KMXT_P(8)  \
                           KMXT_COMMA KMXT_P(9) KMXT_COMMA KMXT_P(10),                                      \
                   KMXT_A(1) KMXT_COMMA KMXT_A(2) KMXT_COMMA KMXT_A(3) KMXT_COMMA KMXT_A(4)                 \
                       KMXT_COMMA KMXT_A(5) KMXT_COMMA KMXT_A(6) KMXT_COMMA KMXT_A(7) KMXT_COMMA KMXT_A(8)  \
                           KMXT_COMMA KMXT_A(9) KMXT_COMMA KMXT_A(10))

KMXT_FAMILY(api, TRACEAPIDATA, TRACEAPIENTRY, TRACEAPIRETCODE)
KMXT_FAMILY(cei, TRACECEIDATA, TRACECEIENTRY, TRACECEIRETCODE)
KMXT_FAMILY(fnc, TRACEFNCDATA, TRACEFNCENTRY, TRACEFNCRETCODE)
