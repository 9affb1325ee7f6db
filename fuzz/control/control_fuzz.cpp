// control_fuzz.cpp: control-file text over arbitrary bytes, its sub-files named from a
// small fixed set beside it (fixed_files.h); every page is positioned and read, and the
// tags and page names asked for.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fixed_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_files::restore();
  const std::string& d = fuzz_files::dir();
  const std::string path = d + "/input.ctl";
  fuzz_files::put(path, std::string(reinterpret_cast<const char*>(data), size));
  public_imageread* r = IrdOpen(path.c_str(), IrdTypeIndex(nullptr, "ctl"));
  if (r == nullptr) return 0;
  std::vector<unsigned char> buf(4096);
  for (int p = 0; p < r->pagecount && p < 20; ++p) {
    free(IrdGetValue(r, p, "title"));
    const char* name = GetPageName(r, p);
    if (name != nullptr) GetPageNumber(r, name);
    image_page* pg = IrdPosition(r, p);
    if (pg == nullptr) continue;
    for (int plane = 0; plane < pg->nplanes; ++plane) {
      IrdSetPlane(r, plane);
      for (int guard = 0; guard < 64; ++guard)
        if (IrdRead(r, buf.data(), static_cast<int32_t>(buf.size())) < static_cast<int32_t>(buf.size()))
          break;
    }
  }
  IrdClose(r);
  return 0;
}
