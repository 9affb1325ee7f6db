// format_stubs.cpp: stand-ins for the format entry points not built yet.
//
// Every entry the registry names but no format provides yet is one line here: a sniffer
// answers "not this format" (nonzero), a reader open and a writer init return null, so
// that the registry, its lookups and detection work before the formats exist. A format
// that is built deletes its lines here and defines the entries in its own file.

#include "formats_int.h"

#define VELR_STUB_PEEK(name) \
  extern "C" int name(const image_table*, const char*, F_FILE*) noexcept { return 1; }
#define VELR_STUB_INDEX(name) \
  extern "C" public_imageread* name(const image_table*, const char*) noexcept { return nullptr; }
#define VELR_STUB_INIT(name) \
  extern "C" public_imagewrite* name(const image_table*, F_FILE*, const char*) noexcept { return nullptr; }

// Content sniffers.
VELR_STUB_PEEK(peek_dwi)
VELR_STUB_PEEK(peek_ips)

// Reader opens.
VELR_STUB_INDEX(index_afpds)
VELR_STUB_INDEX(index_afpdsim1)
VELR_STUB_INDEX(index_asciifile)
VELR_STUB_INDEX(index_bfxfile)
VELR_STUB_INDEX(index_brclrfile)
VELR_STUB_INDEX(index_brook)
VELR_STUB_INDEX(index_craster)
VELR_STUB_INDEX(index_dwifile)
VELR_STUB_INDEX(index_faxfile)
VELR_STUB_INDEX(index_g4file)
VELR_STUB_INDEX(index_grabfile)
VELR_STUB_INDEX(index_iax1file)
VELR_STUB_INDEX(index_im0file)
VELR_STUB_INDEX(index_im1file)
VELR_STUB_INDEX(index_irawfile)
VELR_STUB_INDEX(index_kpsfile)
VELR_STUB_INDEX(index_krvfile)
VELR_STUB_INDEX(index_merge)
VELR_STUB_INDEX(index_nfxfile)
VELR_STUB_INDEX(index_pcfxfile)
VELR_STUB_INDEX(index_pctfile)
VELR_STUB_INDEX(index_pidfile)
VELR_STUB_INDEX(index_psfile)
VELR_STUB_INDEX(index_rasfile)
VELR_STUB_INDEX(index_winvisfile)
VELR_STUB_INDEX(index_xbmfile)
VELR_STUB_INDEX(index_yuvfile)

// Writer inits.
VELR_STUB_INIT(wrimg_initafp)
VELR_STUB_INIT(wrimg_initafpim1)
VELR_STUB_INIT(wrimg_initbrclr)
VELR_STUB_INIT(wrimg_initcras)
VELR_STUB_INIT(wrimg_initg3)
VELR_STUB_INIT(wrimg_initim0)
VELR_STUB_INIT(wrimg_initim1)
VELR_STUB_INIT(wrimg_initips)
VELR_STUB_INIT(wrimg_initpct)
VELR_STUB_INIT(wrimg_initpdf)
VELR_STUB_INIT(wrimg_initps)
VELR_STUB_INIT(wrimg_initpseg)
VELR_STUB_INIT(wrimg_initpsegim1)
VELR_STUB_INIT(wrimg_initras)
VELR_STUB_INIT(wrimg_initras8)
VELR_STUB_INIT(wrimg_initwinvis)
VELR_STUB_INIT(wrimg_initxbm)
VELR_STUB_INIT(wrimg_initxpm)
VELR_STUB_INIT(wrimg_inityuv)
