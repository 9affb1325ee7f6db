// query_procs_int.h: what the query procedures and the scoring UDFs of kmxqapi share inside
// the library: the per-process table of query clients behind the procedures' handles, and the
// catalogue texts of their messages.
#ifndef KMX_VEXOLIB_QUERY_PROCS_INT_H
#define KMX_VEXOLIB_QUERY_PROCS_INT_H

#include <cstdint>
#include <memory>
#include <string>

#include "query_object_client.h"

namespace kmx::qapi {

// The query clients of this process by handle. A handle is a positive 32-bit number, never 0
// and never one in use; a client lives from add to remove (or to the end of the process).
class ClientTable {
 public:
  static ClientTable& instance();
  // Registers the client: its new handle.
  int32_t add(std::unique_ptr<ZviQueryObjectClient> client);
  // The client of a handle, or null.
  ZviQueryObjectClient* find(int32_t handle);
  // Destroys the client of a handle (which deletes its server object); false for an unknown one.
  bool remove(int32_t handle);
};

// The catalogue's text of a message number with its inserts (a text of inserts separated by the
// byte 0xFF, as the request server sends them; at most nine): identifier first, without the
// catalogue's final line end.
std::string catalogueText(unsigned long message, const std::string& inserts);
// The scoring UDFs' message: catalogue message number with its inserts, without its
// 10-character identifier, at most 69 characters.
std::string udfMessage(unsigned long message, const char* insert);
// The SQLSTATE the scoring UDFs report for a query service error code.
const char* stateOf(int code);

}  // namespace kmx::qapi

#endif
