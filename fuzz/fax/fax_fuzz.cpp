// fax_fuzz.cpp: the fax file readers over arbitrary files. The first byte chooses the
// format (modulo 6: raw Group 3, raw Group 4, packet, BFX, NFX, PC fax); a Group 4 file
// takes its size file from the bytes after it.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "read_image.h"

namespace {

bool put(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  char dir[] = "/tmp/kmx_fuzz_fax_XXXXXX";
  if (mkdtemp(dir) == nullptr) return 0;
  const std::string base = std::string(dir) + "/page";
  static const char* const kTypes[] = {"g3", "g4", "ips", "bfx", "nfx", "pcfx"};
  const int kind = data[0] % 6;
  const bool g4 = kind == 1;
  std::string name;
  std::string side;
  if (!g4) {
    name = base + "." + kTypes[kind];
    put(name, data + 1, size - 1);
  } else {
    const size_t n = size > 1 ? std::min<size_t>(data[1] % 32, size - 2) : 0;
    side = base + ".size";
    name = base + ".g4";
    if (size > 1) put(side, data + 2, n);
    const size_t at = std::min(size, 2 + n);
    put(name, data + at, size - at);
  }
  public_imageread* r = IrdOpen(name.c_str(), IrdTypeIndex(nullptr, kTypes[kind]));
  if (r != nullptr) {
    // Every page, positioned and read through the pipeline.
    for (int32_t p = 0; p < r->pagecount && p < 8; ++p) {
      if (IrdPosition(r, p) == nullptr) continue;
      unsigned char buf[4096];
      for (int guard = 0; guard < 1 << 12; ++guard)
        if (IrdRead(r, buf, sizeof buf) < static_cast<int32_t>(sizeof buf)) break;
    }
    fuzz_image::readAll(r, data[size - 1]);
    IrdClose(r);
  }
  unlink(name.c_str());
  if (!side.empty()) unlink(side.c_str());
  rmdir(dir);
  return 0;
}
