// iudf_int.h: helpers shared by the sources of kmxiudf.
#ifndef KMX_IMAGE_IUDF_INT_H
#define KMX_IMAGE_IUDF_INT_H

#include <string>
#include <vector>

#include "kmxbudf.h"
#include "kmxtrace.h"
#include "media_message.h"
#include "media_trace.h"

namespace kmx::iudf {

// SQLSTATE and message text, and catalogue messages (base/media_message.h).
using kmx::mediaudf::setCatalogue;
using kmx::mediaudf::setError;

// A fetch of a handle's row that gave none (rc not 0): SQLSTATE 38626 with KMX0089E when the
// request server answered no row (the handle has no metadata row), else with KMX0133E completed
// by the request's error (_iudfGetError). Marks the work record as failed either way.
void fetchFailed(SCRATCHPAD* sp, int32_t rc, char* sqlstate, char* msgtext);

// Releases a getter's or a whole-image function's work record and statement, and ends the
// unit of work of its connection (rollback when a step failed, else commit) and the connection.
int32_t udfLastCall(SCRATCHPAD* sp);
// The handle's database, attribute table, identity (34 bytes) and, when baseTable is given,
// base table; false for a handle that is not a valid image handle of the statement's database
// (the run-time's name of it: a getter's DBINFO name may be empty).
bool decodeImageHandle(const char* handle, const sqludf_dbinfo* dbinfo, std::string* db, std::string* table,
                       char* identity, std::string* baseTable = nullptr);

// ---- trace records (component 3) -------------------------------------------------------------

using kmx::mediatrace::TracePiece;
using kmx::mediatrace::traceText;
inline void traceEntry(SCRATCHPAD* sp, unsigned short fn, const std::vector<TracePiece>& inputs,
                       const char* fname, const char* specname, const sqludf_nullind* inds, size_t indCount,
                       const sqludf_call_type* call) {
  kmx::mediatrace::traceEntry(kmxtImageComponent, sp, fn, inputs, fname, specname, inds, indCount, call);
}
inline void traceExit(unsigned short fn, const char* sqlstate, const char* msgtext) {
  kmx::mediatrace::traceExit(kmxtImageComponent, fn, sqlstate, msgtext);
}

// The trace records of one call of an image entry.
class TraceScope : public kmx::mediatrace::TraceScope {
 public:
  TraceScope(SCRATCHPAD* sp, unsigned short fn, const std::vector<TracePiece>& inputs, const char* fname,
             const char* specname, const std::vector<sqludf_nullind>& inds, const sqludf_call_type* call,
             const char* sqlstate, const char* msgtext)
      : kmx::mediatrace::TraceScope(kmxtImageComponent, sp, fn, inputs, fname, specname, inds, call, sqlstate,
                                    msgtext) {}
};

}  // namespace kmx::iudf

#endif
