/* ccrdrv.h: the coder drivers: allocate and fill a coder block with the library's fixed
 * buffer sizes, connect its callbacks to a plain read and write function of the user,
 * run the coder and pass the bytes on; and the strip functions that code one bilevel
 * strip to or from a stream in a single run (the TIFF reader and writer use them).
 */
#ifndef ANYB_VELLORAN_CCRDRV_H
#define ANYB_VELLORAN_CCRDRV_H

#include <stdint.h>

#include "ccr.h"
#include "filtsys.h"
#include "kmxapi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Encoder read function: may set *buf to the caller's buffer; gets the block's used and
 * valid counts; returns the number of valid bytes in *buf (0: no more input). */
typedef int (*ccr_erdfunc)(void* rdwrenv, uint8_t** buf, uint32_t used, uint32_t max);
/* Decoder read function: stores up to room coded bytes at dest; returns the count. */
typedef int (*ccr_drdfunc)(void* rdwrenv, uint8_t* dest, int room);
/* Write function: takes up to count bytes; returns how many it took (0 or less: none). */
typedef int (*ccr_wrfunc)(void* rdwrenv, uint8_t* bytes, int count);

/* The encoder driver record, reached through the block's euparms. */
typedef struct euparms {
  ccr_erdfunc rdfunc;
  ccr_wrfunc wrfunc;
  void* rdwrenv;
  uint16_t udump; /* stored, not used on this side */
  void* eloc;     /* the allocation that holds the block */
  uint16_t* buffer1;
  uint16_t* buffer2;
} euparms;

/* The decoder driver record, reached through the block's duparms. */
typedef struct duparms {
  uint16_t* buffer1;
  uint16_t* buffer2;
  ccr_drdfunc rdfunc;
  ccr_wrfunc wrfunc;
  void* rdwrenv;
  uint16_t udump; /* nonzero: dump the block after every run */
  void* dloc;
} duparms;

/* Strip state of encode_tofile. */
typedef struct localdata {
  uint8_t* rasbuf; /* the raster strip */
  long rascnt;     /* its length in bytes */
  F_FILE* pmpfile; /* the output stream */
  eparms* encenv;
  int do_swapbits; /* reverse the bit order of every coded byte written */
  int handed;      /* the strip has been handed to the coder */
} localdata;

/* Strip state of decode_fromfile. */
typedef struct filedata {
  uint8_t* decbuf;     /* the caller's raster buffer */
  uint8_t* decbufnext; /* where the next decoded bytes go */
  long decbufroom;     /* bytes still free */
  dparms* decenv;
  int fillorder;   /* 2: coded bytes are stored least significant bit first */
  long cbytesleft; /* coded bytes still to read; -999 when not known */
  F_FILE* file;
} filedata;

/* Sets up an encoder block for width ncol (1 to 65535) with raster input (runend 0) or
 * run-end input; null on failure. Free with ccrefinish. */
KMX_API eparms* ccresetup(uint16_t calg, int ncol, uint8_t runend, uint16_t dump, ccr_erdfunc rdfunc,
                          ccr_wrfunc wrfunc, void* rdwrenv) CCR_NOEXCEPT;
/* Runs the encoder once and passes the coded bytes on; returns erc. */
KMX_API uint16_t ccrerun(eparms* e) CCR_NOEXCEPT;
/* Codes ymax more lines: 0 when more may follow, else the status code. */
KMX_API uint16_t ccrelines(eparms* e, int ymax) CCR_NOEXCEPT;
/* Frees the block, its buffers and the driver record. */
KMX_API void ccrefinish(eparms* e) CCR_NOEXCEPT;

/* Sets up a decoder block: width ncol, ymax output lines per run, output form runend,
 * each line written oyscale times (0: once); null on failure. Free with ccrdfinish. */
KMX_API dparms* ccrdsetup(uint16_t alg, int ncol, int ymax, uint8_t runend, uint16_t dump, ccr_drdfunc rdfunc,
                          ccr_wrfunc wrfunc, void* rdwrenv, uint16_t oyscale) CCR_NOEXCEPT;
/* Runs the decoder once; 0 at the end of the page, the status code otherwise (0x1501:
 * more lines follow), or the write function's result when it took nothing. */
KMX_API int ccrdrun(dparms* d) CCR_NOEXCEPT;
/* Decodes up to ymax more lines: 0 when more lines can follow, 1 when the page is
 * finished or decoding failed. */
KMX_API int ccrdlines(dparms* d, int ymax) CCR_NOEXCEPT;
KMX_API void ccrdfinish(dparms* d) CCR_NOEXCEPT;

/* Codes cnt bytes of rows of (width + 7) / 8 bytes with algorithm alg and writes the
 * coded bytes to fh; 0 on success, else the coder's status code (or -1 when no block
 * could be set up). */
KMX_API int encode_tofile(F_FILE* fh, uint8_t* buf, long cnt, int width, uint16_t alg,
                          int do_swapbits) CCR_NOEXCEPT;
/* Decodes one strip of cbytes coded bytes (below 1: not known) from fh into buf (cnt
 * bytes), nrows rows of (width + 7) / 8 bytes; fillorder 2: coded bytes are stored least
 * significant bit first. Returns 0, or the coder's status when the data does not decode
 * (anywhere in two-dimensional data, before the first row in one-dimensional data); coded
 * bytes that end early are not a failure. */
KMX_API int decode_fromfile(F_FILE* fh, long cbytes, uint8_t* buf, long cnt, int width, int nrows,
                            uint16_t alg, int fillorder) CCR_NOEXCEPT;

#ifdef __cplusplus
}

namespace kmx::velloran {

/* What decodeFromFile decoded of a strip: the bytes of buf its rows filled, and whether the
 * coded bytes ran out before those rows (rather than ending with the page's end code). */
struct DecodedStrip {
  long bytes = 0;
  bool ranOut = false;
};

/* decode_fromfile, telling also what it decoded (when decoded is given). */
int decodeFromFile(F_FILE* fh, long cbytes, uint8_t* buf, long cnt, int width, int nrows, uint16_t alg,
                   int fillorder, DecodedStrip* decoded) noexcept;

}  // namespace kmx::velloran
#endif

#endif
