// fax_fuzz.cpp: the raw Group 3 and Group 4 readers over arbitrary files. The first byte
// chooses the format; a Group 4 file takes its size file from the bytes after it.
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
  const bool g4 = (data[0] & 1) != 0;
  std::string name;
  std::string side;
  if (!g4) {
    name = base + ".g3";
    put(name, data + 1, size - 1);
  } else {
    const size_t n = size > 1 ? std::min<size_t>(data[1] % 32, size - 2) : 0;
    side = base + ".size";
    name = base + ".g4";
    if (size > 1) put(side, data + 2, n);
    const size_t at = std::min(size, 2 + n);
    put(name, data + at, size - at);
  }
  public_imageread* r = IrdOpen(name.c_str(), IrdTypeIndex(nullptr, g4 ? "g4" : "g3"));
  if (r != nullptr) {
    fuzz_image::readAll(r, data[size - 1]);
    IrdClose(r);
  }
  unlink(name.c_str());
  if (!side.empty()) unlink(side.c_str());
  rmdir(dir);
  return 0;
}
