// text_fuzz.cpp: the text page reader over arbitrary bytes. The first byte chooses a
// wanted width (0: none, else 8 times it), the second a wanted height (0: none, else 4
// times it); the rest is the text. Every page (at most 8) is drawn and read.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "legacy_pages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  char dir[] = "/tmp/kmx_fuzz_text_XXXXXX";
  if (mkdtemp(dir) == nullptr) return 0;
  const std::string name = std::string(dir) + "/page.txt";
  if (fuzz_legacy::writeAll(name.c_str(), data + 2, size - 2)) {
    public_imageread* r = IrdOpen(name.c_str(), IrdTypeIndex(nullptr, "text"));
    if (r != nullptr) {
      image_transform want{-1, -1, -1, -1, -1, -1, -1, -1, -1};
      if (data[0] != 0) want.width = 8 * data[0];
      if (data[1] != 0) want.height = 4 * data[1];
      std::vector<unsigned char> buf(4096);
      const int pages = r->pagecount < fuzz_legacy::kMaxPages ? r->pagecount : fuzz_legacy::kMaxPages;
      for (int page = 0; page < pages; ++page) {
        IrdReplaceTransform(r, &want);
        if (IrdPosition(r, page) == nullptr) continue;
        for (int guard = 0; guard < 1 << 16; ++guard)
          if (IrdRead(r, buf.data(), static_cast<int32_t>(buf.size())) < static_cast<int32_t>(buf.size()))
            break;
      }
      IrdClose(r);
    }
  }
  std::remove(name.c_str());
  rmdir(dir);
  return 0;
}
