// catalog.cpp: the back end's image-query catalog commands (ids 22 to 33).
#include "backend.h"

namespace kmx::clpb {

void CloseCatalogQuietly() {}

// The catalog administration API is not part of this build yet: the catalog commands are
// answered with a clear error.
bool DoCatalogCommand(KMX_CMD_STRUCT* req) {
  if (req->command_id < 22 || req->command_id > 33) return false;
  display("The image-query catalog commands are not available in this build of rqlextb.\n");
  return true;
}

}  // namespace kmx::clpb
