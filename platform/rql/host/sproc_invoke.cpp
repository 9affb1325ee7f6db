// sproc_invoke.cpp: the one place where the rqlhost module calls a stored procedure's entry. A C++
// exception that leaves the entry stops here, so that it never unwinds through the server's C
// frames. Nothing in here calls the server.
#include "sqlca.h"
#include "sqlda.h"

using ProcEntry = int (*)(void*, sqlda*, sqlda*, sqlca*);

extern "C" int rqlhostInvokeProcedure(ProcEntry fn, sqlda* da, sqlca* ca, int* rc) noexcept;

// Calls fn with no input data and da as both the input and the output descriptor; its return
// value goes to *rc. Returns 0, or -1 when an exception left the entry.
extern "C" int rqlhostInvokeProcedure(ProcEntry fn, sqlda* da, sqlca* ca, int* rc) noexcept {
  try {
    *rc = fn(nullptr, da, da, ca);
    return 0;
  } catch (...) {
    return -1;
  }
}
