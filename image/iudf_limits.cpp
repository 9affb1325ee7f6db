// iudf_limits.cpp: the picture limits of the image UDFs (iudf_limits_int.h): the setting, the
// readers and writers that read and write a page row by row, and the checks of an import and a
// conversion.
#include "iudf_limits_int.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "image_limits.h"
#include "iudf_int.h"
#include "kmxenv.h"
#include "kmxmsg.h"
#include "kmxmsgs.h"

namespace kmx::iudf {

namespace {

// A page held whole may have this share of the limit.
constexpr int64_t kHeldShare = 8;

int64_t maxPixels() { return VelrPictureLimitOf(_bestGetenv(VELR_PICTURE_SETTING)); }

int64_t heldPixels() { return std::max<int64_t>(1, maxPixels() / kHeldShare); }

bool above(double width, double height, int64_t limit) {
  return width > 0 && height > 0 && width * height > static_cast<double>(limit);
}

// The readers that deliver a page row by row, and which of their pages. A page of another
// reader, or one another step holds whole, counts as held: a palette page has its indexes
// turned into colours whole (the thumbnail's and most conversions' colour step), BMP's
// run-length data is decoded whole, and so are the pages of the other readers (GIF, PCX ...).
// The TIFF reader decodes a strip at a time and holds a strip above the held limit to it
// itself, as the GIF and PCX readers and BMP's run-length decoding do for their pages.
struct RowReader {
  int32_t typeCode;                           // the registry row's type code (the reader's image_code)
  bool (*rows)(const image_transform& page);  // true: this stored page is read row by row
};
bool notPalette(const image_transform& t) { return t.model != IMAGE_MODEL_RGBLUT; }
bool uncompressedNotPalette(const image_transform& t) {
  return notPalette(t) && t.format == IMAGE_COMPRESS_NONE;
}
bool tiffRows(const image_transform& t) { return notPalette(t) && t.format != IMAGE_COMPRESS_JPEG; }
constexpr RowReader kRowReaders[] = {
    {50, notPalette},              // jpeg: decoded scanline by scanline
    {27, uncompressedNotPalette},  // bmp, dib
    {31, notPalette},              // ppm
    {32, notPalette},              // pgm
    {33, notPalette},              // pbm
    {4, tiffRows},                 // tiff: a strip at a time
};

// The writers that write a page row by row as they read it, by the names a caller gives them;
// the others hold it whole (BMP's rows bottom up, GIF's palette of the whole page ...).
constexpr const char* kRowWriters[] = {"ppm", "pgm", "tif", "tiff", "pcx"};

bool writesRowByRow(const char* outformat) {
  for (const char* w : kRowWriters)
    if (std::strcmp(w, outformat) == 0) return true;
  return false;
}

// The first page of file as its header gives it, without decoding it: its size and whether it
// is read row by row; false when no reader positions it.
struct PageSize {
  int32_t width = 0;
  int32_t height = 0;
  bool rows = false;
};
bool pageSize(const char* file, const char* format, PageSize* size) {
  public_imageread* r = IrdOpen(file, IrdTypeIndex(file, format));
  if (r == nullptr) return false;
  image_page* page = IrdPosition(r, 0);
  const bool ok = page != nullptr;
  if (ok) {
    size->width = page->initial.width;
    size->height = page->initial.height;
    size->rows = readsRowByRow(r, page);
  }
  IrdClose(r);
  return ok;
}

}  // namespace

HeldLimitScope::HeldLimitScope() : saved_(VelrHeldPixels()) {
  VelrSetHeldPixels(heldPixels());
  VelrSetPictureLimit(maxPixels());
  VelrTakeLimitRefusal();
}

HeldLimitScope::~HeldLimitScope() {
  VelrSetHeldPixels(saved_);
  VelrSetPictureLimit(0);
}

Limit takeRefusal() {
  switch (VelrTakeLimitRefusal()) {
    case VELR_REFUSED_PLANE:
      return Limit::kPicture;
    case VELR_REFUSED_HELD:
      return Limit::kHeld;
    default:
      return Limit::kNone;
  }
}

void refusePicture(Limit limit, char* sqlstate, char* msgtext) {
  const std::string reason = limit == Limit::kHeld
                                 ? "11, above RQLIMAGEMAXPIXELS/8=" + std::to_string(heldPixels())
                                 : "11, above RQLIMAGEMAXPIXELS=" + std::to_string(maxPixels());
  setCatalogue(sqlstate, msgtext, "38672", 134, KMX0134E_msg, reason.c_str());
}

bool readsRowByRow(const public_imageread* r, const image_page* page) {
  for (const RowReader& k : kRowReaders)
    if (k.typeCode == r->image_code) return k.rows(page->initial);
  return false;
}

Limit importAboveLimit(double width, double height, bool rows) {
  if (above(width, height, maxPixels())) return Limit::kPicture;
  if (!rows && above(width, height, heldPixels())) return Limit::kHeld;
  return Limit::kNone;
}

Limit conversionAboveLimit(const char* file, const char* format, const char* outformat,
                           const Requested& req) {
  PageSize in;
  if (!pageSize(file, format, &in)) return takeRefusal();
  if (above(in.width, in.height, maxPixels())) return Limit::kPicture;
  if ((!in.rows || req.rotates) && above(in.width, in.height, heldPixels())) return Limit::kHeld;
  // The sizes of the page turned, scaled and written, computed as the command computes them.
  const int32_t sw = req.quarter ? in.height : in.width;
  const int32_t sh = req.quarter ? in.width : in.height;
  const kmx::velloran::ScaledPage scaled =
      kmx::velloran::ScalePage(sw, sh, req.width, req.height, &req.factor);
  const kmx::velloran::ConvertedSides out = kmx::velloran::ConvertedSize(scaled, sw, sh);
  const auto sw64 = static_cast<double>(out.scaledWidth);
  const auto sh64 = static_cast<double>(out.scaledHeight);
  const auto ow = static_cast<double>(out.width);
  const auto oh = static_cast<double>(out.height);
  if (above(sw64, sh64, maxPixels()) || above(ow, oh, maxPixels())) return Limit::kPicture;
  if ((!writesRowByRow(outformat) || req.palette) && above(ow, oh, heldPixels())) return Limit::kHeld;
  return Limit::kNone;
}

}  // namespace kmx::iudf
