// iaxwrite.cpp: the writer of IAX data sets, reached through the exported
// `wrimg_initiax1` (the "iax1" row names no writer). A gray page is written to
// ROOT.iax1, a colour page to ROOTR.iax1, ROOTG.iax1 and ROOTB.iax1, each with the size
// file ROOT.size ("%ld %ld\n"); from page 2 on the page suffix ".pN" comes before the
// extension (ROOTR.p2.iax1, ROOT.p2.size). ROOT is the name without a final ".iax1".
//
// Without a name every member is the caller's stream, which the writer never closes, and
// no size file is written. Pad bytes are 0.
//
// Results: -6 when the source cannot be positioned, -7 when a member or the size file
// cannot be opened, -5 when a write fails, the value of a failed source read, else 0.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "formats_int.h"
#include "iax.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

struct iax1data {
  public_imagewrite pw;
  bool named;
  std::string iax1root;
  std::string iax1_filename;
  F_FILE* iax1file[3];
};

iax1data* dataOf(public_imagewrite* pw) { return reinterpret_cast<iax1data*>(pw); }

// Closes the members this writer opened.
void closeMembers(iax1data* d) {
  for (F_FILE*& f : d->iax1file) {
    if (d->named && f != nullptr) F_fclose(f);
    f = d->named ? nullptr : d->pw.file;
  }
}

bool pad(F_FILE* f, int64_t n) {
  static const unsigned char zeros[1024] = {};
  while (n > 0) {
    const int k = static_cast<int>(std::min<int64_t>(n, sizeof zeros));
    if (F_fwrite(zeros, 1, k, f) != k) return false;
    n -= k;
  }
  return true;
}

int32_t writePage(iax1data* d, public_imageread* ird, int32_t page) {
  public_imagewrite* pw = &d->pw;
  image_transform t{};
  IrdClearTransform(ird, &t);
  t.format = IMAGE_COMPRESS_NONE;
  t.bitsPerSample = 8;
  t.photometric = 1;
  IrdReplaceTransform(ird, &t);
  image_page* pg = IrdPosition(ird, page);
  if (pg == nullptr) return -6;
  const std::string suffix = pw->pagecount > 0 ? ".p" + std::to_string(pw->pagecount + 1) : "";
  const bool gray = pg->initial.model == IMAGE_MODEL_GRAY;
  int nmembers = 1;
  if (gray) {
    Iutprintf(kMarker, 0, "Gray scale image.\n");
    t.model = IMAGE_MODEL_GRAY;
  } else {
    Iutprintf(kMarker, 0, "RGB color image.\n");
    t.model = IMAGE_MODEL_RGB;
    nmembers = 3;
  }
  if (d->named) {
    static const char* const kLetters[3] = {"R", "G", "B"};
    for (int k = 0; k < nmembers; ++k) {
      d->iax1_filename = d->iax1root + (gray ? "" : kLetters[k]) + suffix + ".iax1";
      d->iax1file[k] = F_fopen(d->iax1_filename.c_str(), "wb");
      if (d->iax1file[k] == nullptr) {
        Iutprintf(kMarker, 8, "OPEN failed on file %s\n", d->iax1_filename.c_str());
        return -7;
      }
    }
  }
  IrdReplaceTransform(ird, &t);
  pg = IrdPosition(ird, page);
  if (pg == nullptr) return -6;
  const int planes = std::min<int>(pg->nplanes, nmembers);
  const int64_t W = pg->final.width;
  int64_t rows[3] = {};
  int64_t tallest = 0;
  std::vector<unsigned char> buf(1024);
  for (int p = 0; p < planes; ++p) {
    if (IrdSetPlane(ird, p) == nullptr) return -6;
    int64_t bytes = 0;
    for (;;) {
      const int32_t got = IrdRead(ird, buf.data(), 1024);
      if (got < 0) return got;
      if (got == 0) break;
      if (F_fwrite(buf.data(), 1, got, d->iax1file[p]) != got) return -5;
      bytes += got;
    }
    int64_t H = pg->final.height;
    if (H < 1) {
      H = W > 0 ? (bytes + W - 1) / W : 0;
      Iutprintf(kMarker, 0, "Found height    %ld for width %ld\n", static_cast<long>(H),
                static_cast<long>(W));
    } else if (bytes != W * H) {
      Iutprintf(kMarker, 4, "Expected height %ld and width %ld\n", static_cast<long>(H),
                static_cast<long>(W));
      H = W > 0 ? (bytes + W - 1) / W : 0;
      Iutprintf(kMarker, 4, "Found height    %ld\n", static_cast<long>(H));
    }
    if (W * H > bytes) {
      Iutprintf(kMarker, 4, "Last row padded with %ld bytes.\n", static_cast<long>(W * H - bytes));
      if (!pad(d->iax1file[p], W * H - bytes)) return -5;
    }
    rows[p] = H;
    tallest = std::max(tallest, H);
  }
  IrdSetPlane(ird, 0);
  for (int p = 0; p < planes; ++p)
    if (rows[p] < tallest) {
      Iutprintf(kMarker, 4, "Color plane &d padded with %ld bytes.\n",
                static_cast<long>((tallest - rows[p]) * W));
      if (!pad(d->iax1file[p], (tallest - rows[p]) * W)) return -5;
    }
  closeMembers(d);
  pw->pagecount++;
  if (d->named) {
    const std::string name = d->iax1root + suffix + ".size";
    F_FILE* sf = F_fopen(name.c_str(), "w");
    if (sf == nullptr) {
      Iutprintf(kMarker, 8, "OPEN failed on file %s\n", name.c_str());
      return -7;
    }
    const int wrc = F_fprintf(sf, "%ld %ld\n", static_cast<long>(W), static_cast<long>(tallest));
    if (F_fclose(sf) != 0 || wrc < 0) return -5;
  }
  return 0;
}

int32_t iax1_imgfilewr(public_imagewrite* pw, public_imageread* ird, int32_t page) {
  iax1data* d = dataOf(pw);
  const int32_t rc = writePage(d, ird, page);
  if (rc != 0) closeMembers(d);
  return rc;
}

int32_t iax1_imgclose(public_imagewrite* pw) {
  iax1data* d = dataOf(pw);
  closeMembers(d);
  IwrFreePublic(pw);
  delete d;
  return 0;
}

}  // namespace

extern "C" KMX_API public_imagewrite* wrimg_initiax1(const image_table* it, F_FILE* file,
                                                     const char* filename) noexcept {
  if (it == nullptr) {
    const int32_t i = findtype("iax1");
    it = i >= 0 ? &imagetable[i] : nullptr;
  }
  if (it == nullptr || (file == nullptr && filename == nullptr)) return nullptr;
  auto* d = new (std::nothrow) iax1data{};
  if (d == nullptr) return nullptr;
  IwrInitPublic(&d->pw, it);
  d->pw.fromfilewr = iax1_imgfilewr;
  d->pw.fileend = iax1_imgclose;
  d->pw.file = file;
  d->named = filename != nullptr;
  if (d->named) {
    d->iax1root = filename;
    const std::string tail = ".iax1";
    if (d->iax1root.size() >= tail.size() &&
        d->iax1root.compare(d->iax1root.size() - tail.size(), tail.size(), tail) == 0)
      d->iax1root.erase(d->iax1root.size() - tail.size());
  }
  closeMembers(d);
  return &d->pw;
}
