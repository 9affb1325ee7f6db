// vudf_int.h: helpers shared by the sources of kmxvudf.
#ifndef KMX_VIDEO_VUDF_INT_H
#define KMX_VIDEO_VUDF_INT_H

#include <cstdint>
#include <string>
#include <vector>

#include "kmxtrace.h"
#include "kmxvudf.h"
#include "media_message.h"
#include "media_trace.h"

namespace kmx::vudf {

// SQLSTATE and message text, and catalogue messages (base/media_message.h).
using kmx::mediaudf::setCatalogue;
using kmx::mediaudf::setError;

// The largest picture side the header parsers accept (pixels): above every video coding's
// own limit (MPEG-1 4095, MPEG-2 16383, the newer codings 16888), far below a damaged 32-bit
// field.
constexpr uint32_t kMaxPictureSide = 65535;

// The bytes [data, data + size) of a header, read with bounds: every read tells whether the
// field lies inside, and positions are 64-bit so that no sum of 32-bit fields wraps.
class HeaderView {
 public:
  HeaderView(const unsigned char* data, uint64_t size) : data_(data), size_(data ? size : 0) {}
  uint64_t size() const { return size_; }
  bool has(uint64_t pos, uint64_t n) const { return pos <= size_ && n <= size_ - pos; }
  bool tag(uint64_t pos, const char* fourcc) const;
  bool le32(uint64_t pos, uint32_t* v) const;
  bool le16(uint64_t pos, uint16_t* v) const;
  const unsigned char* at(uint64_t pos) const { return data_ + pos; }

 private:
  const unsigned char* data_;
  uint64_t size_;
};

// ---- trace records (component 6) -------------------------------------------------------------

using kmx::mediatrace::piece;  // a piece of an argument: absent when its indicator is negative
using kmx::mediatrace::TracePiece;
using kmx::mediatrace::traceText;  // a null value or the keep-comment marker: absent

// The trace records of one call of a video entry (base/media_trace.h): on construction the
// entry record (starting the facility while it is off), trace point 1 (the inputs) and trace
// point 2 (function name, specific name, the input null indicators, the call type); on
// destruction trace point 3 (SQLSTATE, message, result, result indicator) and the return code 0.
class TraceScope : public kmx::mediatrace::ResultTraceScope {
 public:
  TraceScope(SCRATCHPAD* sp, unsigned short fn, const std::vector<TracePiece>& inputs,
             const std::vector<sqludf_nullind>& inds, const char* fname, const char* specname,
             const sqludf_call_type* call, const char* sqlstate, const char* msgtext, TracePiece result,
             const sqludf_nullind* resultInd)
      : kmx::mediatrace::ResultTraceScope(kmxtVideoComponent, sp, fn, inputs, fname, specname, inds, call,
                                          sqlstate, msgtext, result, resultInd) {}
};

// ---- shared by the entries -------------------------------------------------------------------

// Appends the request server's SQLCODE, CLI state and message of the scratchpad's connection and
// statement to msgtext (70 bytes in all); the SQLCODE.
int32_t getError(SCRATCHPAD* sp, char* msgtext);
// The work record's attribute record and thumbnail made ready for an execute: the indicators
// of the numbers (all bits set: NULL), FORMAT and COMPRESSION cut at their first NUL or 8 bytes
// with bytes that are not UTF-8 replaced by '?'.
void setIndicators(_VideoPad* pad);
// Binds the 18 markers of the attribute INSERT to the work record's buffers.
int32_t bindAttrInsert(_VideoPad* pad);
// Releases the access verdicts, the work record, its statement and buffers, and rolls back and
// ends the connection.
void releasePad(SCRATCHPAD* sp);
// Prepares sql on stmt: 0, or -38623 with 38623 and KMX0131E (38655 and KMX0068E when the
// table does not exist).
int32_t prepare(SCRATCHPAD* sp, USEStatementHandle stmt, std::string sql, char* sqlstate, char* msgtext);

}  // namespace kmx::vudf

#endif
