// server_trace.h: KmxTrace, the request server's own diagnostic stream, and kendl, the
// manipulator that ends a line.
//
// Four switches decide where text goes: off (nothing), echo (standard error), file
// (straight to "<name>.trc"), and buffered file (a ring of the last lines, written to the
// file only when flushed). One instance per process (theTrace()); every append takes the
// stream's lock, so lines of different threads never damage the ring or the file (pieces
// of lines may still interleave, as nobody relies on their order).
#ifndef KMX_NSQLSERV_SERVER_TRACE_H
#define KMX_NSQLSERV_SERVER_TRACE_H

#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "istring.h"
#include "kmxapi.h"

class KMX_API KmxTraceEndl {};

// Ends the current trace line when streamed.
extern KMX_API const KmxTraceEndl kendl;

class KMX_API KmxTrace {
 public:
  // The process's instance, made on the first call (from the main thread, before others).
  static KmxTrace& theTrace();

  KmxTrace();
  // Flushes the ring.
  ~KmxTrace();
  KmxTrace(const KmxTrace&) = delete;
  KmxTrace& operator=(const KmxTrace&) = delete;

  void start();
  void stop();
  void echo(int on);
  void buffered(int on);
  // Opens (nonzero) or closes (zero) the trace file when the value changes.
  void file(int on);
  // The file becomes name + ".trc". A different name closes the open file (its ring
  // flushed into it) and opens the new one; the same name keeps the open file open.
  void filename(const IString& name);
  // Grows the ring to n slots (never shrinks); the ring is flushed first.
  void count(int n);
  // Writes the ring to the file (buffered file mode only); the ring is kept.
  void flush();
  void endline();

  KmxTrace& operator<<(const KmxTraceEndl&);
  KmxTrace& operator<<(const IString& s);
  KmxTrace& operator<<(char c);
  KmxTrace& operator<<(unsigned char c);
  KmxTrace& operator<<(short v);
  KmxTrace& operator<<(unsigned short v);
  KmxTrace& operator<<(int v);
  KmxTrace& operator<<(unsigned int v);
  KmxTrace& operator<<(long v);
  KmxTrace& operator<<(unsigned long v);
  KmxTrace& operator<<(const char* s);
  KmxTrace& operator<<(const unsigned char* s);

  int isOn() const noexcept { return _on; }
  const IString& traceFileName() const noexcept { return _filename; }

 private:
  void append(const IString& s);
  void openFile();
  void closeFile();
  void flushLocked();

  static KmxTrace* theTraceObject;

  int _on = 0;
  int _echo = 0;
  int _file = 0;
  int _buffered = 1;
  IString _filename;
  std::unique_ptr<std::ofstream> _out;
  int _count = 100;
  int _current = 0;
  int _wrapped = 0;
  std::vector<IString> _slots;
  std::recursive_mutex _mutex;
};

#endif
