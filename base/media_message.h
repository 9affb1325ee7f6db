// media_message.h: SQLSTATE and message text of the media UDF libraries (kmxiudf, kmxaudf, kmxvudf), as
// the database manager takes them back from a UDF. Built into each library from one object
// library (media_udf_obj).
#ifndef KMX_BASE_MEDIA_MESSAGE_H
#define KMX_BASE_MEDIA_MESSAGE_H

#include <cstdint>
#include <string>

namespace kmx::mediaudf {

// Writes state (5 characters and a NUL) and text (cut at 70 bytes, without a final line end);
// either buffer may be null.
void setError(char* sqlstate, char* msgtext, const char* state, const std::string& text);
// The catalogue text of message id with one insert, without its 10-character identifier unless
// whole is set.
void setCatalogue(char* sqlstate, char* msgtext, const char* state, unsigned long id, const char* text,
                  const char* insert = nullptr, bool whole = false);
// SQLSTATE 38615 for a connection to the request server of database that failed: the server
// is restarting or not reachable, and the statement may be retried.
void setNoServer(char* sqlstate, char* msgtext, const char* database);
// For a failed request whose error record (state, native) is empty or "00000" with no SQLCODE: the request
// server went away mid-request. Then writes KMX0039E with the insert "the request server did not answer (rc)"
// into msgtext (when not null), without its identifier, and returns true; otherwise writes nothing and
// returns false.
bool reportNoAnswer(const unsigned char* state, int32_t native, int32_t rc, char* msgtext);
// For a fetch of a handle's metadata row that the request server answered with no row
// (SQL_NO_DATA_FOUND: an answer, never a lost request): SQLSTATE state with KMX0089E, the handle
// has no metadata row (deleted, or not committed where the reading connection looks).
void setNoRow(char* sqlstate, char* msgtext, const char* state);

}  // namespace kmx::mediaudf

#endif
