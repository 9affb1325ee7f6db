// iudf_int.h: helpers shared by the sources of kmxiudf.
#ifndef KMX_IMAGE_IUDF_INT_H
#define KMX_IMAGE_IUDF_INT_H

#include <string>
#include <vector>

#include "kmxbudf.h"

namespace kmx::iudf {

// SQLSTATE and message text (cut at 70 bytes, without a trailing line end).
void setError(char* sqlstate, char* msgtext, const char* state, const std::string& text);
// The catalogue text of message id, without its 10-character identifier unless whole is set.
void setCatalogue(char* sqlstate, char* msgtext, const char* state, unsigned long id, const char* text,
                  const char* insert = nullptr, bool whole = false);

// Releases a getter's or a whole-image function's work record and statement, and ends the
// unit of work of its connection (rollback when a step failed, else commit) and the connection.
int32_t udfLastCall(SCRATCHPAD* sp);
// The handle's database, attribute table, identity (34 bytes) and, when baseTable is given,
// base table; false for a handle that is not a valid image handle of the statement's database
// (the run-time's name of it: a getter's DBINFO name may be empty).
bool decodeImageHandle(const char* handle, const sqludf_dbinfo* dbinfo, std::string* db, std::string* table,
                       char* identity, std::string* baseTable = nullptr);

// ---- trace records (component 3) -------------------------------------------------------------

// One piece of a trace data record: its bytes and their number (0 for a null argument).
struct TracePiece {
  const void* data;
  unsigned long length;
};
TracePiece traceText(const char* s);
TracePiece traceText(const sqludf_lvarchar* v);  // the keep-comment marker is recorded as absent
// The entry record, trace point 1 (the inputs, at most eight) and trace point 2 (function
// name, specific name, indCount null indicators, call type); starts the facility while it is off.
void traceEntry(SCRATCHPAD* sp, unsigned short fn, const std::vector<TracePiece>& inputs, const char* fname,
                const char* specname, const sqludf_nullind* inds, size_t indCount,
                const sqludf_call_type* call);
// Trace point 3 (SQLSTATE and message) when sqlstate tells a failure or warning, then the
// return code 0.
void traceExit(unsigned short fn, const char* sqlstate, const char* msgtext);

// The trace records of one call of an entry: the entry records when made, the failure and
// return records when it goes out of scope.
class TraceScope {
 public:
  TraceScope(SCRATCHPAD* sp, unsigned short fn, const std::vector<TracePiece>& inputs, const char* fname,
             const char* specname, const std::vector<sqludf_nullind>& inds, const sqludf_call_type* call,
             const char* sqlstate, const char* msgtext)
      : fn_(fn), sqlstate_(sqlstate), msgtext_(msgtext) {
    traceEntry(sp, fn, inputs, fname, specname, inds.data(), inds.size(), call);
  }
  ~TraceScope() { traceExit(fn_, sqlstate_, msgtext_); }
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  unsigned short fn_;
  const char* sqlstate_;
  const char* msgtext_;
};

}  // namespace kmx::iudf

#endif
