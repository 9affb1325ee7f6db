// format_stubs.cpp: the registry entries that open nothing by name.
//
// The merged-image row's reader open is the one left: a merged reader is made by
// IrdMergeImages from readers already open (merge.cpp), never from a file name, so its
// open returns null. A sniffer here would answer "not this format" (nonzero) and a writer
// init null, as this open does.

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
