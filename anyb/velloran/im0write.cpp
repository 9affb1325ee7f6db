// im0write.cpp: the writer of IM0 bilevel image files (row "im0"): the 32-byte
// big-endian header and the rows, 0 black; every page is appended to the same stream.

#include <cstdlib>
#include <cstring>
#include <new>

#include "format_common_int.h"
#include "formats_int.h"

namespace {

// The whole writer state is the public struct, which comes first, so the casts between im0data and
// public_imagewrite refer to the same object.
struct im0data {
  public_imagewrite pw;
};

void putBigEndian32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

int32_t im0_imgfilewr(public_imagewrite* pw, public_imageread* pi, int32_t page) {
  image_transform t = pw->wrwant;
  t.model = IMAGE_MODEL_BILEVEL;
  t.format = IMAGE_COMPRESS_NONE;
  t.bitsPerSample = 1;
  t.photometric = 1;
  IrdReplaceTransform(pi, &t);
  image_page* pg = IrdPosition(pi, page);
  if (pg == nullptr) return -6;
  pw->pagecount++;
  // The first eight bytes are the signature; the initializer zeroes the other 24, so the three
  // trailing words stay 0.
  unsigned char head[32] = {'D', 'F', 'I', 'M', 'A', 'G', '1', '0'};
  putBigEndian32(head + 8, 32);
  putBigEndian32(head + 12, static_cast<uint32_t>(pg->final.width));
  putBigEndian32(head + 16, static_cast<uint32_t>(pg->final.height));
  if (F_fwrite(head, 1, 32, pw->file) != 32) return -5;
  // Rows are whole bytes: width 10 gives (10 + 7) / 8 = 2 bytes a row, so 5 rows make 10 bytes;
  // int64_t keeps the product from overflowing.
  const int64_t total = (int64_t{pg->final.width} + 7) / 8 * pg->final.height;
  unsigned char buf[1000];
  int64_t done = 0;
  while (done < total) {
    // Each read asks for at most the 1000-byte buffer and never more than the header still owes.
    const auto want = static_cast<int32_t>(total - done < 1000 ? total - done : 1000);
    const int32_t got = IrdRead(pi, buf, want);
    if (got < 0) return got;
    if (got == 0) return -8;  // the header promised more rows than came
    if (F_fwrite(buf, 1, got, pw->file) != got) return -5;
    done += got;
  }
  return F_fflush(pw->file) == 0 ? 0 : -5;
}

int32_t im0_imgclose(public_imagewrite* pw) {
  // The public part is released before the object holding it is deleted, and its result becomes
  // the close result.
  const int32_t rc = IwrFreePublic(pw);
  delete reinterpret_cast<im0data*>(pw);
  return rc;
}

}  // namespace

extern "C" KMX_API public_imagewrite* wrimg_initim0(const image_table* it, F_FILE* file,
                                                    const char* filename) noexcept {
  // A writer needs a table row and at least one of a stream or a name.
  if (it == nullptr || (file == nullptr && filename == nullptr)) return nullptr;
  auto* d = kmx::velloran::NewWriter<im0data>(it, file, filename);
  if (d == nullptr) return nullptr;
  d->pw.fromfilewr = im0_imgfilewr;
  d->pw.fileend = im0_imgclose;
  return &d->pw;
}
