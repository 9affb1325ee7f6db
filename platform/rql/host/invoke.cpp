// invoke.cpp: the one place where the rqlhost module calls a UDF entry point. A C++ exception
// that leaves the entry stops here, so that it never unwinds through the server's C frames; the
// handler then reports it as an error. Nothing in here calls the server, so no longjmp can
// cross these frames.
#include <ffi.h>

extern "C" int rqlhostInvoke(ffi_cif* cif, void (*fn)(void), void** avalues) noexcept;

extern "C" int rqlhostInvoke(ffi_cif* cif, void (*fn)(void), void** avalues) noexcept {
  try {
    ffi_call(cif, fn, nullptr, avalues);
    return 0;
  } catch (...) {
    return -1;
  }
}
