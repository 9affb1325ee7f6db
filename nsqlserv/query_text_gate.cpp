// query_text_gate.cpp: the bound on the bytes of named-query texts held at once (see
// query_text_gate.h).
#include "query_text_gate.h"

#include <malloc.h>

namespace kmx::qry {

TextGate& TextGate::requestServer() {
  static TextGate* gate = new TextGate(kRequestServerBound);  // never destroyed: requests may run at exit
  return *gate;
}

TextGate::Pass TextGate::enter(size_t bytes) {
  std::unique_lock<std::mutex> guard(_lock);
  const uint64_t turn = _nextTurn++;
  _changed.wait(guard, [&] { return turn == _serving && (_held == 0 || _held + bytes <= _bound); });
  ++_serving;
  _held += bytes;
  _longTextHeld = _longTextHeld || bytes >= kLongText;
  // The next turn may fit beside this one.
  _changed.notify_all();
  return Pass(this, bytes);
}

void TextGate::leave(size_t bytes) noexcept {
  bool giveBack = false;
  {
    std::lock_guard<std::mutex> guard(_lock);
    _held -= bytes;
    if (_held == 0 && _longTextHeld) {
      _longTextHeld = false;
      giveBack = true;
    }
  }
  _changed.notify_all();
  // The blocks a long text and the rows it came in leave free stay with the process otherwise;
  // without the gate's lock, so that the next request need not wait for it.
  if (giveBack) ::malloc_trim(0);
}

size_t TextGate::held() {
  std::lock_guard<std::mutex> guard(_lock);
  return _held;
}

size_t TextGate::waiting() {
  std::lock_guard<std::mutex> guard(_lock);
  return static_cast<size_t>(_nextTurn - _serving);
}

TextGate::Pass& TextGate::Pass::operator=(Pass&& other) noexcept {
  if (this != &other) {
    release();
    _gate = other._gate;
    _bytes = other._bytes;
    other._gate = nullptr;
  }
  return *this;
}

void TextGate::Pass::release() noexcept {
  if (_gate == nullptr) return;
  TextGate* gate = _gate;
  _gate = nullptr;
  gate->leave(_bytes);
}

}  // namespace kmx::qry
