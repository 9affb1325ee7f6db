/* tiff.h: the TIFF file layer: header, directories and their entries, field types, tag
 * names, status codes; reading the header, directories and strips of one page; the LZW
 * and PackBits codecs; writing strips, directories and the header page by page.
 *
 * Every entry point takes a status word first (0: success) that TIFF_err sets on a
 * failure; return values other than counts are not meaningful. The reading and writing
 * halves keep module state (the predictor flag, the byte order, fill order and directory
 * chain of the file being written, the LZW tables): one TIFF file is read strip by strip
 * and one is written at a time per process.
 */
#ifndef ANYB_VELLORAN_TIFF_H
#define ANYB_VELLORAN_TIFF_H

#include <stdint.h>

#include "filtsys.h"
#include "kmxapi.h"
#include "velloran.h"

#ifdef __cplusplus
#define TIFF_NOEXCEPT noexcept
extern "C" {
#else
#define TIFF_NOEXCEPT
#endif

typedef long Impretc;

/* Field types. */
#define TIFF_BYTE 1
#define TIFF_ASCII 2
#define TIFF_SHORT 3
#define TIFF_LONG 4
#define TIFF_RATIONAL 5
#define TIFF_SBYTE 6
#define TIFF_UNDEFINED 7
#define TIFF_SSHORT 8
#define TIFF_SLONG 9
#define TIFF_SRATIONAL 10
#define TIFF_FLOAT 11
#define TIFF_DOUBLE 12

/* Status codes. */
#define TIFF_ST_NOMEM 3
#define TIFF_ST_IO 4
#define TIFF_ST_INVALID 12
#define TIFF_ST_COLOR 17
#define TIFF_ST_CMAPROWS 22
#define TIFF_ST_CMAPSIZE 23
#define TIFF_ST_UNSUPPORTED 143
#define TIFF_ST_NEXTIFD 147
#define TIFF_ST_RGBSIZE 148
#define TIFF_ST_BYTEORDER 149
#define TIFF_ST_VERSION 150
#define TIFF_ST_FIRSTIFD 151

/* Colour selectors of TIFF_B_getimg. */
#define TIFF_RED 1222
#define TIFF_GREEN 1223
#define TIFF_BLUE 1224

/* The file header. */
typedef struct TIFFHDR {
  uint16_t byteOrder; /* 0x4949 "II" or 0x4D4D "MM" */
  uint16_t version;   /* 42 */
  uint32_t ifdOffset; /* offset of the first directory */
} TIFFHDR;

/* The value field of an entry: the value itself when it fits in 4 bytes, else (read side)
 * a buffer owned by the entry holding the values in host order and 4 zero bytes, or
 * (write side) a pointer to the caller's values until the directory is written. */
typedef union TIFFVAL {
  unsigned char c[4];
  uint16_t s[2];
  uint32_t l;
  void* p;
} TIFFVAL;

/* A directory entry as read. */
typedef struct TIFFIFD {
  uint16_t tag;
  uint16_t type;
  uint32_t length; /* the value count */
  TIFFVAL val;
} TIFFIFD;

/* A directory template entry of the writer (same layout). */
typedef TIFFIFD TIFFXIFD;

/* One strip or one plane of an image. */
typedef struct Tifimg {
  unsigned char* datptr;
  int32_t xsize;
  int32_t ysize;
  int32_t vres;
  int32_t hres;
} Tifimg;

/* Reading. */
KMX_API void TIFF_err(Impretc* st, long code, const char* who, const char* where) TIFF_NOEXCEPT;
KMX_API long TIFF_tagsize(const TIFFIFD* entry) TIFF_NOEXCEPT;
KMX_API const char* TIFF_tagname(unsigned tag) TIFF_NOEXCEPT;
KMX_API void TIFF_gethdr(Impretc* st, F_FILE* f, TIFFHDR* hdr, int* swap) TIFF_NOEXCEPT;
KMX_API void TIFF_getifd(Impretc* st, F_FILE* f, int swap, TIFFIFD** ifd, int* count,
                         uint32_t* next) TIFF_NOEXCEPT;
KMX_API void TIFF_freeifd(TIFFIFD* ifd, int count) TIFF_NOEXCEPT;
KMX_API TIFFIFD* TIFF_findtag(unsigned tag, TIFFIFD* ifd, int count) TIFF_NOEXCEPT;
KMX_API long TIFF_getshort(F_FILE* f, int swap, long n, uint16_t* buf) TIFF_NOEXCEPT;
KMX_API long TIFF_getlong(F_FILE* f, int swap, long n, uint32_t* buf) TIFF_NOEXCEPT;
KMX_API long TIFF_putshort(F_FILE* f, int swap, long n, uint16_t* buf) TIFF_NOEXCEPT;
KMX_API long TIFF_putlong(F_FILE* f, int swap, long n, uint32_t* buf) TIFF_NOEXCEPT;
/* One strip (numbered from 1) of colour selector color into img; null past the last
 * strip or on failure. A buffer it allocates (img->datptr null on entry) is the caller's. */
KMX_API Tifimg* TIFF_B_getimg(Impretc* st, F_FILE* f, TIFFIFD* ifd, int count, long strip, long* size,
                              Tifimg* img, int color) TIFF_NOEXCEPT;
/* Whether the strip being read uses horizontal differencing. */
KMX_API extern int UsePredictor;

/* Codecs. */
KMX_API void TIFF_lzwenc(Impretc* st, F_FILE* f, unsigned char* buf, long cnt) TIFF_NOEXCEPT;
/* Returns the bytes output. */
KMX_API long TIFF_lzwdec(Impretc* st, F_FILE* f, unsigned char* buf, long cnt) TIFF_NOEXCEPT;
KMX_API long TIFF_packbenc(Impretc* st, F_FILE* f, unsigned char* buf, long rows,
                           long rowbytes) TIFF_NOEXCEPT;
KMX_API long TIFF_packbdec(Impretc* st, F_FILE* f, unsigned char* buf, long rows,
                           long rowbytes) TIFF_NOEXCEPT;

/* Writing. Classes: 0 bilevel, 1 grey, 2 palette, 3 RGB. */
KMX_API void TIFF_B_write(Impretc* st, F_FILE* f, TIFFXIFD* tmpl, int count, int cls, long comp, Tifimg* img1,
                          Tifimg* img2, Tifimg* img3, uint16_t* pageinfo, long precompressed) TIFF_NOEXCEPT;
KMX_API void TIFF_settag(Impretc* st, TIFFXIFD* ifd, int count, unsigned tag, uint32_t n,
                         const void* val) TIFF_NOEXCEPT;
KMX_API void TIFF_putifd(Impretc* st, F_FILE* f, TIFFXIFD* ifd, int count, int swap) TIFF_NOEXCEPT;
KMX_API void TIFF_putifdentry(F_FILE* f, TIFFXIFD* entry, int swap) TIFF_NOEXCEPT;

/* The writer's helpers: whether two descriptions agree in every field set in both
 * (orientation not compared); the file offset of a directory's entry for tag (the entry
 * filled), or -1; the page total written into every directory's PageNumber. */
KMX_API int IsEqualTransform(const image_transform* a, const image_transform* b) TIFF_NOEXCEPT;
KMX_API long TIFF_getoffsetfortag(Impretc* st, F_FILE* f, int swap, unsigned tag, long diroffset,
                                  TIFFXIFD* entry) TIFF_NOEXCEPT;
KMX_API void TIFF_UpdatePageCount(F_FILE* f, long total) TIFF_NOEXCEPT;
/* The reader's hand-over of an old-style JPEG page's interchange stream (plane 0). */
KMX_API int32_t TIFF_JPEG_PassthroughRead(public_imageread* pi, unsigned char* buffer, int32_t count,
                                          int32_t plane) TIFF_NOEXCEPT;

/* The user tag: when usertag is a tag number (not -1), opening a TIFF file leaves the
 * byte-type value of that tag on the file's last page in usertag_length/usertag_value. */
KMX_API extern long usertag;
KMX_API extern long usertag_length;
KMX_API extern void* usertag_value;

#ifdef __cplusplus
}
#endif

#endif
