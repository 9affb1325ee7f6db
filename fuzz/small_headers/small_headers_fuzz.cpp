// small_headers_fuzz.cpp: the colour file, WINVIS90, screen dump and raw RGB readers over
// arbitrary files (the dump without its palette, raw RGB at 7 x 5), and IAX data sets
// whose size file and members come from the input; the first byte chooses the row, the
// rest is the file, read under a request chosen from the input's last byte.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "read_image.h"

namespace {

bool put(const std::string& name, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(name.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

// An IAX data set in a private directory: the second byte chooses its kind (gray,
// 16-bit, colour set, instrument file), the text up to the first line feed is the size
// file, the rest every member.
void iaxSet(const uint8_t* data, size_t size) {
  if (size < 1) return;
  char dir[] = "/tmp/kmx_fuzz_iax_XXXXXX";
  if (mkdtemp(dir) == nullptr) return;
  const std::string base = std::string(dir) + "/d";
  const uint8_t kind = data[0] % 4;
  const auto* lf = static_cast<const uint8_t*>(std::memchr(data + 1, '\n', size - 1));
  const size_t sizeEnd = lf != nullptr ? static_cast<size_t>(lf - data) + 1 : 1;
  const uint8_t* body = data + sizeEnd;
  const size_t bodySize = size - sizeEnd;
  static const char* const kMembers[4][3] = {{".iax1", nullptr, nullptr},
                                             {".iax2", nullptr, nullptr},
                                             {"R.iax1", "G.iax1", "b.iax1"},
                                             {"", nullptr, nullptr}};
  bool ok = put(base + ".size", data + 1, sizeEnd - 1);
  for (const char* m : kMembers[kind])
    if (m != nullptr) ok = ok && put(base + m, body, bodySize);
  if (ok) {
    public_imageread* r = IrdOpen(base.c_str(), IrdTypeIndex(nullptr, "iax1"));
    if (r != nullptr) {
      fuzz_image::readAll(r, data[size - 1]);
      IrdClose(r);
    }
  }
  for (const char* m : {".size", ".iax1", ".iax2", "R.iax1", "G.iax1", "b.iax1", ""})
    unlink((base + m).c_str());
  rmdir(dir);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kTypes[] = {"color", "image", "kps", "iraw"};
  // Raw RGB takes its size from the environment here; IAX data sets from their size file.
  setenv("VELLORAN_WIDTH", "7", 1);
  setenv("VELLORAN_HEIGHT", "5", 1);
  if (data[0] % 5 == 4) {
    unsetenv("VELLORAN_WIDTH");
    unsetenv("VELLORAN_HEIGHT");
    iaxSet(data + 1, size - 1);
    return 0;
  }
  fuzz_image::run(data + 1, size - 1, kTypes + data[0] % 5, 1);
  return 0;
}
