// query_requests.h: the fields of the query requests (codes 36 to 55) as a table, and
// their decoding from a request packet. Every reply is one RETURN_CODE packet: the 32-bit
// code, the message parameters (parts separated by the byte 0xFF), then the request's
// reply fields.
#ifndef KMX_NSQLSERV_QUERY_REQUESTS_H
#define KMX_NSQLSERV_QUERY_REQUESTS_H

#include <cstdint>

#include "istring.h"
#include "kmxapi.h"

class CommPacket;

namespace kmx::qry {

// The fields a query request carries, by kind.
struct QueryRequest {
  long code = 0;
  int32_t handle = 0;
  IString name;    // feature name, query name or query string
  IString second;  // description, weight text, data, or image handle
  IString table;
  IString column;
  IString query;    // the query string of a named query stored from a string (65)
  long number = 0;  // requested hits, maximum count, or data type
  // The named-query requests (42, 43, 65) may end with the authorization id of the user they
  // act for: the creator a stored query records, the creator whose queries alone a delete may
  // remove (empty: any, the user holds DELETE on the table). The query procedures send it; a
  // request without it acts as before.
  IString user;
  bool withUser = false;
};

// What a request's reply carries after code and message.
enum class ReplyFields {
  none,
  handle,  // 37: the new handle (only when one was made)
  count,   // 39
  text,    // 40 weight, 41 list, 53 and 55 score
  rank,    // 51
  list,    // 44, 45, 47: count, hits, distances
  rows     // 52, 54: the row form (only after success; count 0 for an unknown handle)
};

struct QueryRequestShape {
  long code;
  // Fields after the handle, one letter each: h handle, n name, s second text, t table,
  // c column, q query string, i 32-bit number, u the user (last, and only when the packet
  // holds more). Code 37 reads nothing.
  const char* fields;
  ReplyFields reply;
};

// The shape of a query request code, or null for codes that are no query request (and
// for 50, which is not answered).
KMX_API const QueryRequestShape* queryRequestShape(long code) noexcept;

// Reads the request's fields. False when the packet ends before its fields do (also a
// string whose stated length runs past the packet): nothing may be run then.
KMX_API bool decodeQueryRequest(CommPacket& p, QueryRequest& out);

}  // namespace kmx::qry

#endif
