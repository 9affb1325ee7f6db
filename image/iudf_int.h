// iudf_int.h: helpers shared by the sources of kmxiudf.
#ifndef KMX_IMAGE_IUDF_INT_H
#define KMX_IMAGE_IUDF_INT_H

#include <string>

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
// base table; false for a handle that is not a valid image handle of the statement's database.
bool decodeImageHandle(const char* handle, const sqludf_dbinfo* dbinfo, std::string* db, std::string* table,
                       char* identity, std::string* baseTable = nullptr);

}  // namespace kmx::iudf

#endif
