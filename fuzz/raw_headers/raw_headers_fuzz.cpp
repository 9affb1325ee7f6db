// raw_headers_fuzz.cpp: the readers of headerless and fixed-header rasters over arbitrary
// bytes. The first byte chooses the format: ras, ras8, IM0, IM1 or YUV (its value / 5
// chooses the request). For ras and ras8 the bytes up to the first line feed (at most
// 40) become the ".size" side file; for IM1 the file is named with a colour letter and,
// when the request choice is odd, its two partners are written with the same bytes.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "legacy_pages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const kTypes[] = {"ras", "ras8", "im0", "im1", "yuv"};
  static const char* const kExt[] = {".ras", ".ra8", ".im0", ".im1", ".yuv"};
  const int kind = data[0] % 5;
  const auto choice = static_cast<uint8_t>(data[0] / 5);
  ++data;
  --size;
  char dir[] = "/tmp/kmx_fuzz_raw_XXXXXX";
  if (mkdtemp(dir) == nullptr) return 0;
  std::vector<std::string> made;
  const std::string base = std::string(dir) + (kind == 3 ? "/imgR" : "/img");
  const std::string name = base + kExt[kind];
  if (kind <= 1) {
    size_t n = 0;
    while (n < size && n < 40 && data[n] != '\n') ++n;
    const std::string side = std::string(dir) + "/img.size";
    if (fuzz_legacy::writeAll(side.c_str(), data, n)) made.push_back(side);
    const size_t skip = n < size ? n + 1 : n;
    data += skip;
    size -= skip;
  }
  if (kind == 3 && (choice & 1) != 0) {
    for (const char* other : {"/imgG.im1", "/imgB.im1"}) {
      const std::string path = std::string(dir) + other;
      if (fuzz_legacy::writeAll(path.c_str(), data, size)) made.push_back(path);
    }
  }
  if (fuzz_legacy::writeAll(name.c_str(), data, size)) {
    made.push_back(name);
    public_imageread* r = IrdOpen(name.c_str(), IrdTypeIndex(nullptr, kTypes[kind]));
    if (r != nullptr) {
      fuzz_legacy::readPages(r, choice);
      IrdClose(r);
    }
  }
  for (const auto& m : made) std::remove(m.c_str());
  rmdir(dir);
  return 0;
}
