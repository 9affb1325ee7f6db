/* sgi.h: the SGI image routines (run-length and verbatim rows on file descriptors) and
 * the exported entries of the SGI reader and writer, which no registry row names. */
#ifndef SGI_H
#define SGI_H

#include <stdint.h>

#include "velloran.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An open SGI image: the first 108 bytes are the file's header layout, then the working
 * state of the routines. */
typedef struct IMAGE {
  uint16_t imagic; /* 474 */
  uint16_t type;   /* high byte 1: run-length; low byte: bytes per value */
  uint16_t dim;
  uint16_t xsize;
  uint16_t ysize;
  uint16_t zsize;
  uint32_t min;
  uint32_t max;
  uint32_t wastebytes;
  char name[80];
  uint32_t colormap;
  /* working state */
  int file;       /* descriptor */
  uint16_t flags; /* 0x100 reading, 0x80 writing */
  int16_t dorev;  /* the file's byte order is the opposite of the machine's */
  int16_t x, y, z;
  int16_t cnt;
  unsigned short* ptr; /* never used: no row is ever pending */
  unsigned short* base;
  unsigned short* tmpbuf; /* row buffer of tmpbufsize bytes */
  uint32_t offset;        /* the descriptor's position as known here; -1 after a failed transfer */
  uint32_t rleend;        /* where the next compressed row goes */
  uint32_t* rowstart;
  int32_t* rowsize;
  uint32_t tmpbufsize;
  int owned; /* 1 when the routines opened the descriptor */
} IMAGE;

#define ISRLE(type) (((type)&0xff00) == 0x0100)
#define BPP(type) ((type)&0x00ff)

KMX_API IMAGE* iopen(const char* file, const char* mode, unsigned int type, unsigned int dim,
                     unsigned int xsize, unsigned int ysize, unsigned int zsize) VELR_NOEXCEPT;
KMX_API IMAGE* fiopen(int f, const char* mode, unsigned int type, unsigned int dim, unsigned int xsize,
                      unsigned int ysize, unsigned int zsize) VELR_NOEXCEPT;
KMX_API int iclose(IMAGE* image) VELR_NOEXCEPT;
KMX_API int iflush(IMAGE* image) VELR_NOEXCEPT;
KMX_API int getrow(IMAGE* image, unsigned short* buffer, unsigned int y, unsigned int z) VELR_NOEXCEPT;
KMX_API int putrow(IMAGE* image, const unsigned short* buffer, unsigned int y, unsigned int z) VELR_NOEXCEPT;
KMX_API long img_seek(IMAGE* image, unsigned int y, unsigned int z) VELR_NOEXCEPT;
KMX_API long img_read(IMAGE* image, char* buffer, long count) VELR_NOEXCEPT;
KMX_API long img_write(IMAGE* image, const char* buffer, long count) VELR_NOEXCEPT;
KMX_API long img_optseek(IMAGE* image, unsigned long offset) VELR_NOEXCEPT;
KMX_API int img_badrow(IMAGE* image, unsigned int y, unsigned int z) VELR_NOEXCEPT;
KMX_API long img_getrowsize(IMAGE* image) VELR_NOEXCEPT;
KMX_API void img_setrowsize(IMAGE* image, long cnt, long y, long z) VELR_NOEXCEPT;
/* Compresses cnt 16-bit values into rlebuf (at least 2 x cnt + 2 units of obpp bytes);
 * the units written, terminator included, or 0. */
KMX_API int img_rle_compact(const unsigned short* expbuf, int ibpp, void* rlebuf, int obpp,
                            int cnt) VELR_NOEXCEPT;
/* Expands the packets of rlebuf (rlelen bytes) into at most expmax 16-bit values of
 * expbuf: the values written, or -1 when the packets run past either buffer. */
KMX_API int img_rle_expand(const void* rlebuf, int ibpp, unsigned short* expbuf, int obpp, long rlelen,
                           long expmax) VELR_NOEXCEPT;
KMX_API int ibufalloc(IMAGE* image) VELR_NOEXCEPT;
KMX_API void isetname(IMAGE* image, const char* name) VELR_NOEXCEPT;
KMX_API void isetcolormap(IMAGE* image, int colormap) VELR_NOEXCEPT;
KMX_API void cvtshorts(unsigned short* buffer, long n) VELR_NOEXCEPT;
KMX_API void cvtlongs(uint32_t* buffer, long n) VELR_NOEXCEPT;
KMX_API void cvtimage(IMAGE* buffer) VELR_NOEXCEPT;
KMX_API uint32_t reverse(uint32_t lwrd) VELR_NOEXCEPT;
typedef int (*sgi_errfunc)(const char* text);
KMX_API void i_seterror(sgi_errfunc func) VELR_NOEXCEPT;
KMX_API int i_errhdlr(const char* fmt, ...) VELR_NOEXCEPT;
KMX_API void delay(double secs) VELR_NOEXCEPT;

KMX_API public_imageread* index_sgirgbfile(const image_table* it, const char* filename) VELR_NOEXCEPT;
KMX_API public_imagewrite* wrimg_initsgirgb(const image_table* it, F_FILE* file,
                                            const char* filename) VELR_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
