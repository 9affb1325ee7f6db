// query_text_gate.h: the bound on the bytes of named-query texts the request server holds at
// once.
//
// Any user may store named queries as long as a named query holds (kmx::kMaxNamedQueryBytes), as
// many as she likes, and every client may rank with one at the same moment. A request holds its
// text from its read until its evaluation ends (with what reading it costs beside, about twice
// the text again while the rows come from the database server); the gate lets the texts of
// several requests be held together only up to a bound, and further requests wait for their turn
// instead of failing. A text longer than the bound passes alone. Turns go in the order the
// requests came, so that a long text is not kept waiting by a stream of short ones.
//
// Memory: when the last text goes after a long one was held, the heap's free memory is given
// back to the system (the blocks a long text and its rows leave free stay with the process
// otherwise).
#ifndef KMX_NSQLSERV_QUERY_TEXT_GATE_H
#define KMX_NSQLSERV_QUERY_TEXT_GATE_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "kmxapi.h"

namespace kmx::qry {

class KMX_API TextGate {
 public:
  // The bytes of texts the request server holds at once: two texts as long as a named query
  // holds.
  static constexpr size_t kRequestServerBound = size_t{32} << 20;
  // A text of at least this many bytes has the heap's free memory given back once the gate is
  // empty again.
  static constexpr size_t kLongText = size_t{1} << 20;

  explicit TextGate(size_t bound) noexcept : _bound(bound) {}
  TextGate(const TextGate&) = delete;
  TextGate& operator=(const TextGate&) = delete;

  // The request server's gate (kRequestServerBound).
  static TextGate& requestServer();

  // A share of the gate, held by a request for its text; given back when it goes (or is
  // replaced). An empty one holds nothing.
  class KMX_API Pass {
   public:
    Pass() noexcept = default;
    Pass(Pass&& other) noexcept : _gate(other._gate), _bytes(other._bytes) { other._gate = nullptr; }
    Pass& operator=(Pass&& other) noexcept;
    ~Pass() { release(); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    size_t bytes() const noexcept { return _gate ? _bytes : 0; }
    void release() noexcept;

   private:
    friend class TextGate;
    Pass(TextGate* gate, size_t bytes) noexcept : _gate(gate), _bytes(bytes) {}
    TextGate* _gate = nullptr;
    size_t _bytes = 0;
  };

  // Waits for this request's turn and for room for bytes (all of the gate when bytes alone pass
  // the bound), then holds them.
  Pass enter(size_t bytes);

  // What the gate holds, and how many requests wait for it (tests).
  size_t held();
  size_t waiting();

 private:
  void leave(size_t bytes) noexcept;

  const size_t _bound;
  std::mutex _lock;
  std::condition_variable _changed;
  size_t _held = 0;
  uint64_t _nextTurn = 0;  // given to the next request that comes
  uint64_t _serving = 0;   // the turn that may pass once there is room
  bool _longTextHeld = false;
};

}  // namespace kmx::qry

#endif
