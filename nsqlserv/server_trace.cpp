// server_trace.cpp: the request server's trace stream (switches, ring, file).
#include "server_trace.h"

#include <iostream>
#include <string>

// Implements the process's trace stream. Every operator<< turns its value into an IString and
// passes it to append. append writes to standard error when echo is set, and in file mode either
// straight to the open file or into the ring slot being filled; endline ends the line the same way
// and moves the ring on. One recursive mutex guards the file and the ring, so closeFile can flush
// while file() or filename() already holds it. Buffered lines reach the file only through flush,
// count, closeFile or the destructor.
const KmxTraceEndl kendl{};
KmxTrace* KmxTrace::theTraceObject = nullptr;

KmxTrace& KmxTrace::theTrace() {
  // Made once and never destroyed: handler threads may still trace while the process ends.
  if (!theTraceObject) theTraceObject = new KmxTrace();
  return *theTraceObject;
}

// The ring starts with _count (100) empty slots, and _current is the slot being filled.
KmxTrace::KmxTrace() : _slots(static_cast<size_t>(_count)) {}

KmxTrace::~KmxTrace() { flush(); }

void KmxTrace::start() { _on = 1; }
void KmxTrace::stop() { _on = 0; }
void KmxTrace::echo(int on) { _echo = on; }
void KmxTrace::buffered(int on) { _buffered = on; }

void KmxTrace::file(int on) {
  std::lock_guard<std::recursive_mutex> g(_mutex);
  if (on == _file) return;
  _file = on;
  if (on)
    openFile();
  else
    closeFile();
}

void KmxTrace::filename(const IString& name) {
  std::lock_guard<std::recursive_mutex> g(_mutex);
  IString full = name + ".trc";
  if (full == _filename) return;
  // With a file open, the lines go on in the new file from here: it is opened at once.
  const bool wasOpen = _out != nullptr;
  if (wasOpen) closeFile();
  _filename = full;
  if (wasOpen) {
    // closeFile cleared _file, and openFile opens only while _file is set, so it is set again
    // first.
    _file = 1;
    openFile();
  }
}

void KmxTrace::count(int n) {
  std::lock_guard<std::recursive_mutex> g(_mutex);
  // A smaller or equal n changes nothing. A larger one writes the old lines out first, because
  // assign discards them, and then starts an empty ring.
  if (n <= _count) return;
  flushLocked();
  _slots.assign(static_cast<size_t>(n), IString());
  _count = n;
  _current = 0;
  _wrapped = 0;
}

void KmxTrace::flush() {
  std::lock_guard<std::recursive_mutex> g(_mutex);
  flushLocked();
}

void KmxTrace::flushLocked() {
  if (!_file || !_buffered || !_out) return;
  // Once wrapped, the slots from _current to the end are older than slots 0 to _current-1, so they
  // go first. With 3 slots, after lines A to D _current is 1: slot 1 (the line being filled), then
  // 2 (C), then 0 (D).
  if (_wrapped)
    for (int i = _current; i < _count; ++i) *_out << _slots[static_cast<size_t>(i)].str() << '\n';
  for (int i = 0; i < _current; ++i) *_out << _slots[static_cast<size_t>(i)].str() << '\n';
  _out->flush();
}

void KmxTrace::openFile() {
  if (_out) return;
  if (_file && !_filename.empty()) {
    // Opened for appending, so lines already in the file stay.
    _out = std::make_unique<std::ofstream>(_filename.str(), std::ios::out | std::ios::app);
  } else {
    // Without a file name, file mode stays off.
    _file = 0;
  }
}

void KmxTrace::closeFile() {
  if (_out) {
    flushLocked();
    _out->flush();
    _out.reset();
  }
  _file = 0;
}

void KmxTrace::append(const IString& s) {
  // _on is tested before locking, so a stopped trace never takes the mutex.
  if (!_on) return;
  std::lock_guard<std::recursive_mutex> g(_mutex);
  if (_echo) std::cerr << s.str();
  if (_file) {
    if (_buffered)
      _slots[static_cast<size_t>(_current)] += s;
    else if (_out)
      *_out << s.str();
  }
}

void KmxTrace::endline() {
  if (!_on) return;
  std::lock_guard<std::recursive_mutex> g(_mutex);
  if (_echo) std::cerr << std::endl;
  if (_file) {
    if (_buffered) {
      // Past the last slot the ring wraps to 0, and the slot of the oldest line is emptied for the
      // new one.
      if (++_current >= _count) {
        _current = 0;
        _wrapped = 1;
      }
      _slots[static_cast<size_t>(_current)] = IString();
    } else if (_out) {
      *_out << '\n';
      // Each unbuffered line is flushed as it ends, so the file holds every finished line.
      _out->flush();
    }
  }
}

KmxTrace& KmxTrace::operator<<(const KmxTraceEndl&) {
  endline();
  return *this;
}
KmxTrace& KmxTrace::operator<<(const IString& s) {
  append(s);
  return *this;
}
KmxTrace& KmxTrace::operator<<(char c) {
  // Testing _on first skips building the IString while tracing is off.
  if (_on) append(IString(c));
  return *this;
}
KmxTrace& KmxTrace::operator<<(unsigned char c) { return *this << static_cast<char>(c); }
KmxTrace& KmxTrace::operator<<(short v) {
  if (_on) append(IString(v));
  return *this;
}
KmxTrace& KmxTrace::operator<<(unsigned short v) {
  if (_on) append(IString(v));
  return *this;
}
KmxTrace& KmxTrace::operator<<(int v) {
  if (_on) append(IString(v));
  return *this;
}
KmxTrace& KmxTrace::operator<<(unsigned int v) {
  if (_on) append(IString(v));
  return *this;
}
KmxTrace& KmxTrace::operator<<(long v) {
  if (_on) append(IString(v));
  return *this;
}
KmxTrace& KmxTrace::operator<<(unsigned long v) {
  if (_on) append(IString(v));
  return *this;
}
KmxTrace& KmxTrace::operator<<(const char* s) {
  if (_on) append(IString(s));
  return *this;
}
KmxTrace& KmxTrace::operator<<(const unsigned char* s) { return *this << reinterpret_cast<const char*>(s); }
