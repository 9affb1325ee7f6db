// cursor_trace.h: fetches the rows of a query through the run-time's cursors and, after each
// row, reads a counter through a second cursor opened meanwhile. The counter is the number of
// calls of a function of the query, so the trace shows how many rows the server has computed
// when each row arrives. Used by the client test (rqlapp_test.cpp) and inside the server by the
// test procedure FetchOnSession (testproc.cpp), so both roads run the same code.
#ifndef KMX_TESTS_SPROC_CURSOR_TRACE_H
#define KMX_TESTS_SPROC_CURSOR_TRACE_H

#include <cstdint>
#include <string>

#include "rqlapp.h"

namespace kmx::rql::test {

// One INTEGER output entry over *value.
struct IntegerOut {
  sqlda da;
  int32_t value = 0;
  int16_t ind = 0;
  IntegerOut() {
    sqldaInit(&da, 1, 0);
    da.sqld = 1;
    da.sqlvar[0].sqltype = SQL_TYP_NULLABLE(SQL_TYP_INTEGER);
    da.sqlvar[0].sqllen = 4;
    da.sqlvar[0].sqldata = reinterpret_cast<char*>(&value);
    da.sqlvar[0].sqlind = &ind;
  }
};

// "k:calls;" for each row of query (its first column, an INTEGER), then "end <SQLCODE>" of the
// fetch that ended the rows; "open <SQLCODE>" when a cursor cannot be opened.
inline std::string cursorTrace(const char* query, const char* counter) {
  sqlca ca;
  int rows = 0;
  if (rqlaOpen(nullptr, query, nullptr, &rows, &ca) != 0) return "open " + std::to_string(ca.sqlcode);
  std::string trace;
  for (;;) {
    IntegerOut row;
    if (rqlaFetch(rows, &row.da, &ca) != 0) {
      trace += "end " + std::to_string(ca.sqlcode);
      break;
    }
    int count = 0;
    IntegerOut calls;
    if (rqlaOpen(nullptr, counter, nullptr, &count, &ca) != 0)
      return trace + "open " + std::to_string(ca.sqlcode);
    rqlaFetch(count, &calls.da, &ca);
    rqlaClose(count, &ca);
    trace += std::to_string(row.value) + ":" + std::to_string(calls.value) + ";";
  }
  rqlaClose(rows, &ca);
  return trace;
}

}  // namespace kmx::rql::test

#endif
