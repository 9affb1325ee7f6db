// format_stubs.cpp: stand-ins for the format entry points not built yet.
//
// Every entry the registry names but no format provides yet is one line here: a sniffer
// answers "not this format" (nonzero), a reader open and a writer init return null, so
// that the registry, its lookups and detection work before the formats exist. A format
// that is built deletes its lines here and defines the entries in its own file.

#include "formats_int.h"

#define VELR_STUB_PEEK(name) \
  extern "C" int name(const image_table*, const char*, F_FILE*) noexcept { return 1; }
#define VELR_STUB_INDEX(name) \
  extern "C" public_imageread* name(const image_table*, const char*) noexcept { return nullptr; }
#define VELR_STUB_INIT(name) \
  extern "C" public_imagewrite* name(const image_table*, F_FILE*, const char*) noexcept { return nullptr; }

// Content sniffers.

// Reader opens.
VELR_STUB_INDEX(index_merge)

// Writer inits.
