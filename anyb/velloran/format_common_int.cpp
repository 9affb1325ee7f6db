// format_common_int.cpp: plumbing shared by the plain raster formats (see the header).

#include "format_common_int.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "iutprintf_int.h"

namespace kmx::velloran {

// Shares bounded reads, header and size checks that tell the person converting when a file ends
// early, and page setup among the plain raster formats. ReadFully calls IrdRead in slices of at
// most 1 MiB, stopping at a short slice (the plane's end) and passing a negative status on at
// once; an n of 2.5 MiB is asked for as 1, 1 and 0.5 MiB.
int64_t ReadFully(public_imageread* pi, unsigned char* buf, int64_t n) {
  int64_t done = 0;
  while (done < n) {
    const auto want = static_cast<int32_t>(std::min<int64_t>(n - done, 1 << 20));
    const int32_t got = IrdRead(pi, buf + done, want);
    if (got < 0) return got;
    done += got;
    if (got < want) break;
  }
  return done;
}

int32_t ReadCounted(F_FILE* file, int64_t& left, unsigned char* buf, int32_t count) {
  // With left 100 and count 4096 at most 100 bytes are read; a left of zero or below reads nothing
  // and gives 0.
  if (count > left) count = static_cast<int32_t>(left);
  if (count <= 0) return 0;
  const int got = F_fread(buf, 1, count, file);
  if (got < 0) return got;
  left -= got;
  return got;
}

bool ReadHeader(F_FILE* file, unsigned char* buf, int n, const char* what, std::string_view magic) {
  const int got = F_fread(buf, 1, n, file);
  if (got == n) return true;
  // Only as many signature bytes as were read are compared; an empty magic compares none, so any
  // partial read is reported.
  const size_t same = std::min(magic.size(), static_cast<size_t>(std::max(got, 0)));
  if (got > 0 && (same == 0 || std::memcmp(buf, magic.data(), same) == 0))
    tellUser(8, "%s: the file ends in its header of %d bytes.", what, n);
  return false;
}

int64_t BytesLeft(F_FILE* file) {
  const long here = F_ftell(file);
  // A failure of either seek, including the one back to the kept place, gives -1.
  if (here < 0 || F_fseek(file, 0, 2) != 0) return -1;
  const long end = F_ftell(file);
  if (F_fseek(file, here, 0) != 0 || end < 0) return -1;
  return end > here ? end - here : 0;
}

bool WholePages(F_FILE* file, int64_t pageBytes, const char* what, const char* filename, int64_t width,
                int64_t height) {
  if (F_fseek(file, 0, 0) != 0) return true;
  const int64_t size = BytesLeft(file);
  // An empty file, or a pageBytes of zero or less, is refused; with pages of 5000 bytes, a file of
  // 15000 bytes passes and one of 15001 is refused.
  if (size < 0 || (size > 0 && pageBytes > 0 && size % pageBytes == 0)) return true;
  kmx::velloran::tellUser(8, "%s %s holds %lld bytes, not whole pages of %lld x %lld (%lld bytes each).",
                          what, filename, static_cast<long long>(size), static_cast<long long>(width),
                          static_cast<long long>(height), static_cast<long long>(pageBytes));
  return false;
}

char* CopyName(const char* name) {
  const size_t n = std::strlen(name) + 1;
  auto* copy = static_cast<char*>(std::malloc(n));
  if (copy != nullptr) std::memcpy(copy, name, n);
  return copy;
}

image_page* PositionGrayOrRgb(public_imageread* pi, int32_t page) {
  image_transform t{};
  IrdClearTransform(pi, &t);
  t.format = IMAGE_COMPRESS_NONE;
  t.bitsPerSample = 8;
  t.photometric = 1;
  IrdReplaceTransform(pi, &t);
  image_page* pg = IrdPosition(pi, page);
  if (pg == nullptr) return nullptr;
  // The second request keeps the 8-bit uncompressed settings and adds the RGB model; its result is
  // returned as it is.
  if (pg->final.model != IMAGE_MODEL_GRAY && pg->final.model != IMAGE_MODEL_RGB) {
    t.model = IMAGE_MODEL_RGB;
    IrdReplaceTransform(pi, &t);
    pg = IrdPosition(pi, page);
  }
  return pg;
}

void InitPagePlanes(image_page& up, int32_t model, int64_t width, int64_t height, int64_t* fpos) {
  const image_transform t{
      model, IMAGE_COMPRESS_NONE, 8, static_cast<int32_t>(width), static_cast<int32_t>(height), 100, 100,
      1,     ZERO_ROTATION};
  for (int p = 0; p < up.nplanes; ++p) {
    up.initials[p] = t;
    fpos[p] = 0;
  }
  // Plane 1 is reshaped to the table after the loop, whatever up.nplanes holds.
  if (model == IMAGE_MODEL_RGBLUT) {
    up.initials[1].width = 3;
    up.initials[1].height = 256;
  }
}

}  // namespace kmx::velloran
