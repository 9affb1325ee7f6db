/* formats_int.h: the entry points of the image formats that the format registry names.
 *
 * Each format provides its content sniffer, reader open and writer init with these
 * signatures (the contracts are those of image_table in velloran.h). Until a format is
 * built its entries are stubs in format_stubs.cpp that fail cleanly.
 */
#ifndef FORMATS_INT_H
#define FORMATS_INT_H

#include "velloran.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Each macro expands to a whole prototype ending in its own semicolon, so a use takes none; inside
   the extern "C" block under C++ the names stay unmangled and match the stubs and definitions. A
   sniffer returns 0 when the content at f's current place is its format and nonzero otherwise; the
   GIF sniffer reads from where f stands and leaves it moved, so its caller rewinds. */
#define VELR_DECLARE_PEEK(name) \
  int name(const image_table* row, const char* filename, F_FILE* f) VELR_NOEXCEPT;
/* A reader open returns the reader's public part, which lies first in its state, or nullptr when
   row or filename is null or the file cannot be opened or taken as the format; the reader is ended
   through its fileend. */
#define VELR_DECLARE_INDEX(name) \
  public_imageread* name(const image_table* row, const char* filename) VELR_NOEXCEPT;
/* A writer init writes to f when it is given; when f is null it opens filename for writing and
   keeps a malloc copy of the name, and when both are null it returns nullptr. On a failure after
   opening, the stream it opened is closed again. */
#define VELR_DECLARE_INIT(name) \
  public_imagewrite* name(const image_table* row, F_FILE* f, const char* filename) VELR_NOEXCEPT;

/* Content sniffers. */
VELR_DECLARE_PEEK(peek_bmp)
VELR_DECLARE_PEEK(peek_dwi)
VELR_DECLARE_PEEK(peek_gif)
VELR_DECLARE_PEEK(peek_ips)
VELR_DECLARE_PEEK(peek_jpeg) /* exported; not named in the registry */
VELR_DECLARE_PEEK(peek_pbm)
VELR_DECLARE_PEEK(peek_pgm)
VELR_DECLARE_PEEK(peek_ppm)
VELR_DECLARE_PEEK(peek_tiff)

/* Reader opens. */
VELR_DECLARE_INDEX(index_afpds)
VELR_DECLARE_INDEX(index_afpdsim1)
VELR_DECLARE_INDEX(index_asciifile)
VELR_DECLARE_INDEX(index_bfxfile)
VELR_DECLARE_INDEX(index_bmpfile)
VELR_DECLARE_INDEX(index_brclrfile)
VELR_DECLARE_INDEX(index_brook)
VELR_DECLARE_INDEX(index_craster)
VELR_DECLARE_INDEX(index_ctlfile)
VELR_DECLARE_INDEX(index_dcxfile)
VELR_DECLARE_INDEX(index_dwifile)
VELR_DECLARE_INDEX(index_faxfile)
VELR_DECLARE_INDEX(index_g4file)
VELR_DECLARE_INDEX(index_giffile)
VELR_DECLARE_INDEX(index_grabfile)
VELR_DECLARE_INDEX(index_iax1file)
VELR_DECLARE_INDEX(index_im0file)
VELR_DECLARE_INDEX(index_im1file)
VELR_DECLARE_INDEX(index_iocafile)
VELR_DECLARE_INDEX(index_irawfile)
VELR_DECLARE_INDEX(index_jpegfile)
VELR_DECLARE_INDEX(index_kpsfile)
VELR_DECLARE_INDEX(index_krvfile)
VELR_DECLARE_INDEX(index_merge)
VELR_DECLARE_INDEX(index_nfxfile)
VELR_DECLARE_INDEX(index_pbmfile)
VELR_DECLARE_INDEX(index_pcfxfile)
VELR_DECLARE_INDEX(index_pctfile)
VELR_DECLARE_INDEX(index_pcxfile)
VELR_DECLARE_INDEX(index_pgmfile)
VELR_DECLARE_INDEX(index_pidfile)
VELR_DECLARE_INDEX(index_ppmfile)
VELR_DECLARE_INDEX(index_psfile)
VELR_DECLARE_INDEX(index_rasfile)
VELR_DECLARE_INDEX(index_tiff)
VELR_DECLARE_INDEX(index_winvisfile)
VELR_DECLARE_INDEX(index_xbmfile)
VELR_DECLARE_INDEX(index_yuvfile)

/* Writer inits. */
VELR_DECLARE_INIT(wrimg_init21pmp)
VELR_DECLARE_INIT(wrimg_initafp)
VELR_DECLARE_INIT(wrimg_initafpim1)
VELR_DECLARE_INIT(wrimg_initbmp)
VELR_DECLARE_INIT(wrimg_initbrclr)
VELR_DECLARE_INIT(wrimg_initcras)
VELR_DECLARE_INIT(wrimg_initdcx)
VELR_DECLARE_INIT(wrimg_initg3)
VELR_DECLARE_INIT(wrimg_initgif)
VELR_DECLARE_INIT(wrimg_initim0)
VELR_DECLARE_INIT(wrimg_initim1)
VELR_DECLARE_INIT(wrimg_initioca)
VELR_DECLARE_INIT(wrimg_initips)
VELR_DECLARE_INIT(wrimg_initjpeg)
VELR_DECLARE_INIT(wrimg_initlj)
VELR_DECLARE_INIT(wrimg_initpbm)
VELR_DECLARE_INIT(wrimg_initpct)
VELR_DECLARE_INIT(wrimg_initpcx)
VELR_DECLARE_INIT(wrimg_initpdf)
VELR_DECLARE_INIT(wrimg_initpgm)
VELR_DECLARE_INIT(wrimg_initpmp)
VELR_DECLARE_INIT(wrimg_initppds)
VELR_DECLARE_INIT(wrimg_initppm)
VELR_DECLARE_INIT(wrimg_initps)
VELR_DECLARE_INIT(wrimg_initpseg)
VELR_DECLARE_INIT(wrimg_initpsegim1)
VELR_DECLARE_INIT(wrimg_initras)
VELR_DECLARE_INIT(wrimg_initras8)
VELR_DECLARE_INIT(wrimg_inittek)
VELR_DECLARE_INIT(wrimg_inittiff)
VELR_DECLARE_INIT(wrimg_initwinvis)
VELR_DECLARE_INIT(wrimg_initxbm)
VELR_DECLARE_INIT(wrimg_initxpm)
VELR_DECLARE_INIT(wrimg_inityuv)

#ifdef __cplusplus
}
#endif

#endif
