// pctread.cpp: the reader of NIST IHEAD image files (rows "pct" and "mis").
//
// An 8-byte header-length field ("288") and a 288-byte text header whose numbers are
// decimal text, each within its own field, then the image data at offset 296: raw rows
// of (width + 7) / 8 bytes or Group 4 data. A multiple-image file is read as its first
// image.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "format_common_int.h"
#include "formats_int.h"
#include "image_limits.h"
#include "iutprintf_int.h"

namespace {

const module_marker kMarker = {__FILE__, "", __DATE__};

constexpr long kDataStart = 296;

struct ihead {
  char id[80];
  char created[26];
  char width[8];
  char height[8];
  char depth[8];
  char density[8];
  char compress[8];
  char complen[8];
  char align[8];
  char unitsize[8];
  char sigbit;
  char byte_order;
  char pix_offset[8];
  char whitepix[8];
  char issigned;
  char rm_cm;
  char tb_bt;
  char lr_rl;
  char parent[80];
  char par_x[8];
  char par_y[8];
};
static_assert(sizeof(ihead) == 288, "the IHEAD layout is 288 bytes");

struct IHEAD_plus_size {
  char size[8];
  ihead head;
};

struct filedata {
  public_imageread pi;
  int32_t width;
  int32_t height;
  int32_t depth;
  int32_t density;
  int32_t compress;        // compression code
  int32_t compress_ihead;  // the file's code
  int32_t complen;
  int32_t align;
  int32_t unitsize;
  char sigbit;
  char byte_order;
  int32_t pix_offset;
  int32_t whitepix;
  char issigned;
  char rm_cm;
  char tb_bt;
  char lr_rl;
  unsigned char* uncomp_data;
  long currentptr;
  int64_t bytesleft;  // bytes of the first image not yet delivered (raw data)
  int64_t codedleft;  // coded bytes the header gives (complen) not yet delivered; -1: not given
  F_FILE* file;
};

filedata* dataOf(public_imageread* pi) { return reinterpret_cast<filedata*>(pi); }

// The decimal number of a field, read within its width: leading blanks, an optional
// sign, digits up to the first other byte. 0 when there are none; saturates far above
// every size the library accepts.
int32_t fieldNumber(const char* field, size_t width) {
  size_t i = 0;
  while (i < width && field[i] == ' ') ++i;
  bool negative = false;
  if (i < width && (field[i] == '-' || field[i] == '+')) negative = field[i++] == '-';
  int64_t v = 0;
  for (; i < width && field[i] >= '0' && field[i] <= '9'; ++i)
    if (v < INT32_MAX) v = v * 10 + (field[i] - '0');
  if (v > INT32_MAX) v = INT32_MAX;
  return static_cast<int32_t>(negative ? -v : v);
}

// Reads the size field and the header: true when the size reads 288 and the header is whole.
bool readihdr(F_FILE* f, IHEAD_plus_size* h) {
  const int got = F_fread(h->size, 1, 8, f);
  if (got != 8 || fieldNumber(h->size, 8) != 288) {
    Iutprintf(kMarker, 8, "Header not found or old format.\n");
    // A file cut in the size field, once that reads 288, ends in the header it announces.
    if (got >= 3 && got < 8 && fieldNumber(h->size, static_cast<size_t>(got)) == 288)
      kmx::velloran::tellUser(8, "PCT: the file ends in its header of 288 bytes.");
    return false;
  }
  // The size field told the format: a file that ends after it ends in the header it announces.
  if (kmx::velloran::BytesLeft(f) == 0) {
    kmx::velloran::tellUser(8, "PCT: the file ends in its header of 288 bytes.");
    return false;
  }
  return kmx::velloran::ReadHeader(f, reinterpret_cast<unsigned char*>(&h->head), 288, "PCT");
}

void Fill_filedata_with_IHEAD(filedata* d, const ihead* h) {
  d->width = fieldNumber(h->width, 8);
  d->height = fieldNumber(h->height, 8);
  d->depth = fieldNumber(h->depth, 8);
  d->density = fieldNumber(h->density, 8);
  d->compress_ihead = fieldNumber(h->compress, 8);
  d->complen = fieldNumber(h->complen, 8);
  d->align = fieldNumber(h->align, 8);
  d->unitsize = fieldNumber(h->unitsize, 8);
  d->pix_offset = fieldNumber(h->pix_offset, 8);
  d->whitepix = fieldNumber(h->whitepix, 8);
  d->sigbit = h->sigbit;
  d->byte_order = h->byte_order;
  d->issigned = h->issigned;
  d->rm_cm = h->rm_cm;
  d->tb_bt = h->tb_bt;
  d->lr_rl = h->lr_rl;
  if (d->depth != 1) Iutprintf(kMarker, 0, "BPS=%d (not bilevel).\n", d->depth);
  switch (d->compress_ihead) {
    case 0:
      d->compress = IMAGE_COMPRESS_NONE;
      break;
    case 2:
      d->compress = IMAGE_COMPRESS_GROUP4;
      break;
    case 7:
      Iutprintf(kMarker, 4, "Data is really WSQ compressed\n");
      d->compress = IMAGE_COMPRESS_INVALID;
      break;
    case 6:
      Iutprintf(kMarker, 4, "Data is really JPEG compressed\n");
      Iutprintf(kMarker, 8, "Compression code %d not supported.\n", d->compress_ihead);
      d->compress = IMAGE_COMPRESS_INVALID;
      break;
    default:
      Iutprintf(kMarker, 8, "Compression code %d not supported.\n", d->compress_ihead);
      d->compress = IMAGE_COMPRESS_INVALID;
      break;
  }
}

image_page* position_pct(public_imageread* pi, int32_t /*page*/) {
  filedata* d = dataOf(pi);
  image_page& up = d->pi.userpage;
  up.type = static_cast<int16_t>(d->pi.image_code);
  up.subtype = 1;
  up.color = 1;
  up.nplanes = 1;
  up.plane = 0;
  up.length = 0;
  up.initial = image_transform{IMAGE_MODEL_GRAY,
                               d->compress,
                               static_cast<int16_t>(d->depth),
                               d->width,
                               d->height,
                               static_cast<int16_t>(d->density),
                               static_cast<int16_t>(d->density),
                               static_cast<int16_t>(d->whitepix != 0 ? 1 : 0),
                               ZERO_ROTATION};
  // Data of a coding the library does not decode gives no page.
  if (d->compress == IMAGE_COMPRESS_INVALID) return nullptr;
  if (F_fseek(d->file, kDataStart, 0) != 0) return nullptr;
  d->currentptr = kDataStart;
  // Raw data ends with the first image; coded data is ended by the decoder.
  d->bytesleft = d->compress == IMAGE_COMPRESS_NONE ? (int64_t{d->width} * d->depth + 7) / 8 * d->height : -1;
  d->codedleft = d->compress != IMAGE_COMPRESS_NONE && d->complen > 0 ? d->complen : -1;
  return &up;
}

int32_t rasterread_pct(public_imageread* pi, unsigned char* buffer, int32_t count, int32_t /*plane*/) {
  if (pi == nullptr || buffer == nullptr) return -1;
  if (count < 1) return 0;
  filedata* d = dataOf(pi);
  if (d->bytesleft >= 0 && count > d->bytesleft) count = static_cast<int32_t>(d->bytesleft);
  if (count <= 0) return 0;
  const int got = F_fread(buffer, 1, count, d->file);
  if (got < 0) return got;
  // The file ends before the coded length its header gives: it is cut short.
  if (got == 0 && d->codedleft > 0) return -8;
  if (d->codedleft > 0) d->codedleft -= std::min<int64_t>(got, d->codedleft);
  if (d->bytesleft >= 0) d->bytesleft -= got;
  d->currentptr += got;
  return got;
}

int32_t close_pct(public_imageread* pi) {
  filedata* d = dataOf(pi);
  if (d->file != nullptr) F_fclose(d->file);
  std::free(d->uncomp_data);
  IrdFreePublic(pi);
  delete d;
  return 0;
}

}  // namespace

extern "C" KMX_API public_imageread* index_pctfile(const image_table* it, const char* filename) noexcept {
  if (it == nullptr || filename == nullptr) return nullptr;
  auto* d = kmx::velloran::NewReader<filedata>(it, filename);
  if (d == nullptr) return nullptr;
  F_FILE* f = d->file;
  d->pi.fileread = rasterread_pct;
  d->pi.filepos = position_pct;
  d->pi.fileend = close_pct;
  d->pi.pagecount = 1;
  d->pi.filename = kmx::velloran::CopyName(filename);  // freed by IrdFreePublic
  IHEAD_plus_size h{};
  if (d->pi.filename == nullptr || !readihdr(f, &h)) {
    close_pct(&d->pi);
    return nullptr;
  }
  Fill_filedata_with_IHEAD(d, &h.head);
  // Sizes from the header go through the limits before anything is sized by them.
  const bool depthOk = d->depth == 1 || d->depth == 2 || d->depth == 4 || d->depth == 8 || d->depth == 16;
  if (!depthOk || d->density < 0 || d->density > INT16_MAX ||
      VelrPlaneOk("index_pctfile", d->width, d->height, (d->depth + 7) / 8) != 0) {
    if (!depthOk) Iutprintf(kMarker, 8, "index_pctfile: depth %d is not read.\n", d->depth);
    close_pct(&d->pi);
    return nullptr;
  }
  return &d->pi;
}
