// iutprintf.cpp: the library's diagnostic print and its verbosity setting.
//
// Every module of the image conversion library reports through Iutprintf with its
// module marker and a level (0 information, 4 warning, 8 error, 12 grave error). The
// print shows nothing and has no effect on the caller: no diagnostic of the library is
// shown or logged, so no behaviour may depend on it. The verbosity is kept for the
// conversion command, which accepts 0, 4, 8 and 12.

#include <cstdint>

#include "filtsys.h"

namespace {
int32_t verbosity = 8;  // process-wide, like the rest of the library's settings
}  // namespace

extern "C" KMX_API void Iutprintf(module_marker /*marker*/, int32_t /*level*/, const char* /*format*/,
                                  ...) noexcept {}

extern "C" KMX_API void IutSetVerbosity(int32_t level) noexcept { verbosity = level; }

extern "C" KMX_API int32_t IutGetVerbosity(void) noexcept { return verbosity; }
