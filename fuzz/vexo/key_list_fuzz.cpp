// Fuzz target: a key list text (not necessarily zero-terminated) read in both forms, then
// written back and emptied from the worst end.
#include <cstdint>

#include "kmxvexo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ZvDbmConnectClass connection;
  ZvKeyMemoryDatabaseClass list(connection);
  ZvDatumClass in;
  in.Set(static_cast<uint32_t>(size), data, leaveAlone);
  list.FromQueryString(in);
  list.FromKeyString(in);
  ZvDatumClass out;
  list.ToQueryString(out);
  list.ToKeyString(out);
  while (list.DeleteMax() == 0) {
  }
  return 0;
}
