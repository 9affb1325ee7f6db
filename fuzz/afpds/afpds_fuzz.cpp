// afpds_fuzz.cpp: the MO:DCA reader over arbitrary files: opened as "afpds" with every page
// read as stored, and the structured-field engine driven directly.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "afpds.h"
#include "velloran.h"

namespace {

// Opens the file through the reader registry as type "afpds" and reads at most 256 pages, each
// until the read returns 0 or less or 4 MiB (1 << 22 bytes) have been taken.
void throughRegistry(const char* name) {
  public_imageread* r = IrdOpen(name, IrdTypeIndex(nullptr, "afpds"));
  if (r == nullptr) return;
  const int32_t pages = r->pagecount < 256 ? r->pagecount : 256;
  for (int32_t p = 0; p < pages; ++p) {
    // The transform with every field -1 is set again before each page is positioned, so every page
    // is read with it.
    image_transform asStored{-1, -1, -1, -1, -1, -1, -1, -1, -1};
    IrdReplaceTransform(r, &asStored);
    if (IrdPosition(r, p) == nullptr) continue;
    unsigned char buf[4096];
    int64_t total = 0;
    int32_t got = 0;
    while (total < (int64_t{1} << 22) && (got = IrdRead(r, buf, sizeof buf)) > 0) total += got;
  }
  IrdClose(r);
}

void throughEngine(const char* name, uint8_t choice) {
  F_FILE* f = F_fopen(name, "rb");
  if (f == nullptr) return;
  afpds_work* aw = AfpdsInit(f);
  const int32_t pages = AfpdsNumPages(aw);
  for (int32_t p = 0; p < pages && p < 256; ++p) {
    afpds_page pg{};
    // A page is read only when positioning returns exactly 1; any other result skips it.
    if (AfpdsPagePosition(aw, p, &pg) != 1) continue;
    unsigned char buf[70000];
    // Read sizes run from 1 to 69999, which fits buf; for example, choice 0 on page 1 gives 1 + 31
    // = 32.
    const int32_t step = 1 + (choice * 97 + p * 31) % 69999;
    int64_t total = 0;
    int32_t got = 0;
    while (total < (int64_t{1} << 22) && (got = AfpdsRead(aw, buf, step)) > 0) total += got;
  }
  AfpdsClose(aw);
  F_fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char name[] = "/tmp/afpds_fuzz_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return 0;
  // Empty input counts as written, so both paths still run on an empty file.
  const bool written = size == 0 || write(fd, data, size) == static_cast<ssize_t>(size);
  close(fd);
  if (written) {
    throughRegistry(name);
    // The last input byte picks the engine's read step, and 0 is used for empty input.
    throughEngine(name, size > 0 ? data[size - 1] : 0);
  }
  // The temporary file is removed whether or not the write succeeded.
  unlink(name);
  return 0;
}
