// trace_record.h: one data record of the _sqlt_api_ family made of a list of items, for the
// libraries that trace a varying number of arguments (up to nine items a record; more are
// left out). An item with a null pointer or a length of 0 is sent as "<null>".
#ifndef KMX_TRACE_RECORD_H
#define KMX_TRACE_RECORD_H

#include <cstring>
#include <vector>

#include "kmxtrace.h"

namespace kmx::trace {

struct Piece {
  const void* data;
  unsigned long length;
};

inline void apiData(unsigned short component, unsigned short fn, unsigned short point,
                    const std::vector<Piece>& p) {
  auto d = [&p](size_t i) { return const_cast<void*>(p[i].data); };
  auto l = [&p](size_t i) { return p[i].length; };
  switch (p.size()) {
    case 0:
      break;
    case 1:
      _sqlt_api_data1(component, fn, point, l(0), d(0));
      break;
    case 2:
      _sqlt_api_data2(component, fn, point, l(0), d(0), l(1), d(1));
      break;
    case 3:
      _sqlt_api_data3(component, fn, point, l(0), d(0), l(1), d(1), l(2), d(2));
      break;
    case 4:
      _sqlt_api_data4(component, fn, point, l(0), d(0), l(1), d(1), l(2), d(2), l(3), d(3));
      break;
    case 5:
      _sqlt_api_data5(component, fn, point, l(0), d(0), l(1), d(1), l(2), d(2), l(3), d(3), l(4), d(4));
      break;
    case 6:
      _sqlt_api_data6(component, fn, point, l(0), d(0), l(1), d(1), l(2), d(2), l(3), d(3), l(4), d(4), l(5),
                      d(5));
      break;
    case 7:
      _sqlt_api_data7(component, fn, point, l(0), d(0), l(1), d(1), l(2), d(2), l(3), d(3), l(4), d(4), l(5),
                      d(5), l(6), d(6));
      break;
    case 8:
      _sqlt_api_data8(component, fn, point, l(0), d(0), l(1), d(1), l(2), d(2), l(3), d(3), l(4), d(4), l(5),
                      d(5), l(6), d(6), l(7), d(7));
      break;
    default:
      _sqlt_api_data9(component, fn, point, l(0), d(0), l(1), d(1), l(2), d(2), l(3), d(3), l(4), d(4), l(5),
                      d(5), l(6), d(6), l(7), d(7), l(8), d(8));
      break;
  }
}

// While tracing is off, asks the facility to start with the trace word kept at word (the 8
// bytes of a UDF scratchpad's trace slot, any alignment; null for none). True when it is on.
inline bool startTracing(char* word) {
  if (sqlt_trace_enabled) return true;
  void* w = nullptr;
  if (word != nullptr) std::memcpy(&w, word, sizeof w);
  _sqlt_trace_init(&w);
  if (word != nullptr) std::memcpy(word, &w, sizeof w);
  return sqlt_trace_enabled != 0;
}

}  // namespace kmx::trace

#endif
