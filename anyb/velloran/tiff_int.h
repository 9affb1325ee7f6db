// tiff_int.h: what the TIFF reader, writer and file layer share inside the library.
#ifndef ANYB_VELLORAN_TIFF_INT_H
#define ANYB_VELLORAN_TIFF_INT_H

#include <cstdint>
#include <vector>

#include "tiff.h"

// The reader whose data the strip writer pulls, or null (data from the image records).
extern public_imageread* tiff_ird;
// The reader's own negative result when pulling a page's planes failed (0 otherwise), so
// that the writer answers with the source's error as when it read the page whole.
extern int32_t tiff_ird_error;

namespace kmx::tiff {

// The strip layout of one page, from its directory.
struct Geometry {
  uint32_t width = 0;
  uint32_t length = 0;  // rows read (after the RowsPerStrip rules)
  uint32_t rps = 0;     // rows per strip
  int spp = 1;
  int bps = 1;  // bits per sample of one component
  bool rgb = false;
  bool planar = false;  // separate colour planes
  long comp = 1;
  int fillorder = 1;
  int predictor = 1;
  uint32_t g3opts = 0;
  bool length0 = false;  // ImageLength 0: 2300 rows, first offset one byte further
  const TIFFIFD* offsets = nullptr;
  const TIFFIFD* counts = nullptr;
  uint32_t stripsPerPlane = 0;
  int64_t rowbytes = 0;  // bytes of one stored row (all components of a chunky row)
};

// Fills g from the directory; 0, or the status (4 a required field missing, 143 a field
// value not supported) with *why naming the field.
long pageGeometry(TIFFIFD* ifd, int count, Geometry* g, const char** why) noexcept;

// Value i of an entry (SHORT, LONG, BYTE types; a RATIONAL's numerator); 0 past its count.
uint32_t fieldValue(const TIFFIFD* e, uint32_t i) noexcept;
// The denominator of RATIONAL value i.
uint32_t rationalDenominator(const TIFFIFD* e, uint32_t i) noexcept;

// TIFF_lzwdec, also telling whether the data ended before cnt bytes were decoded and before
// an EndOfInformation code: *ranOut (when given). coded: the bytes the data may take (the
// strip's, up to the next strip; 0: to the end of the file), so that data that end early are
// not filled from the strip after them.
long lzwDecode(Impretc* st, F_FILE* f, unsigned char* buf, long cnt, bool* ranOut, long coded = 0) noexcept;
// TIFF_packbdec within coded bytes (0: to the end of the file): data that end before the rows
// end with status TIFF_ST_IO, after the whole rows decoded (their count returned).
long packbitsDecode(Impretc* st, F_FILE* f, unsigned char* buf, long rows, long rowbytes,
                    long coded) noexcept;

// A strip that does not fill its rows: its data end early (the file is cut short, the strip
// lies past its end, or an end code comes first) or do not decode. `intact`: the bytes of
// the whole rows decoded from its start, which are delivered; `result`: the reader's result
// after them (-8 when the data end early, -1 when they do not decode), 0 for a whole strip;
// `why`: the line for the person converting, naming the row where the data end ("TIFF row
// 29: the file ends in strip 4"); empty when the decoder told its own.
struct StripDamage {
  int64_t intact = 0;
  int32_t result = 0;
  char why[112] = {};
};

// TIFF_B_getimg with the choice of handing a one-strip page over as stored (passThrough
// true: the file layer's rule) or always decoding it (false).
// wholeRows: a chunky RGB strip comes with all three components (rows x width x 3).
// reuse: when given, a decoded strip is decoded into this buffer of the caller's (grown to
// the strip when smaller) instead of one malloc'ed for it; img->datptr points into it.
// damage: when given, a strip whose data end early or do not decode comes with its intact
// rows (its size those rows' bytes, or the stored bytes the file holds of a strip handed
// over as stored) and the damage is described there; without it such a strip fails with the
// status, its line told.
Tifimg* getImage(Impretc* st, F_FILE* f, TIFFIFD* ifd, int count, long strip, long* size, Tifimg* img,
                 int color, bool passThrough, bool wholeRows = false,
                 std::vector<unsigned char>* reuse = nullptr, StripDamage* damage = nullptr) noexcept;

// Strip `strip` (from 1) of a page stored as whole pixels (chunky RGB, or one sample a pixel)
// decoded into dest, which has room for its rows x rowbytes bytes and need not be zeroed,
// with the predictor undone. The strip's bytes, 0 past the last strip (or for separate colour
// planes), -1 with *st set when it cannot be read; a strip whose data end early or do not
// decode gives the bytes of its intact rows, described in *damage.
long stripPixels(Impretc* st, F_FILE* f, TIFFIFD* ifd, int count, long strip, unsigned char* dest,
                 StripDamage* damage) noexcept;

// Whether the strips of a one-strip page lie whole in a file of fileBytes bytes, by their
// StripOffsets and StripByteCounts (true without byte counts: nothing tells).
bool stripsInFile(const Geometry& g, int64_t fileBytes) noexcept;

}  // namespace kmx::tiff

#endif
