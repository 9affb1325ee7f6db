/* velloran.h: the image records of the image conversion library and its format registry.
 *
 * Every image moves through three plain records: an image description (image_transform)
 * that says what an image is or what a caller wants it to become, a page description
 * (image_page) that a format reader fills for the page it is positioned on, and the
 * common heads of every reader record (public_imageread) and writer record
 * (public_imagewrite). Each format allocates a record of its own whose first member is
 * one of these heads; the core drives every format through the head alone.
 *
 * Divisions: the enumerations; the records; the registry row and the registry; the
 * operations on the heads; the registry lookups and detection by content.
 *
 * One thread at a time uses the library; the registry is constant.
 */
#ifndef VELLORAN_H
#define VELLORAN_H

#include <stdint.h>

#include "filtsys.h"
#include "kmxapi.h"

#ifdef __cplusplus
#define VELR_NOEXCEPT noexcept
extern "C" {
#else
#define VELR_NOEXCEPT
#endif

/* ---- Enumerations ---------------------------------------------------------------- */

/* Colour model. Bilevel and gray are one model, told apart by bitsPerSample. Planes as
 * the reader presents them: gray or bilevel 1; RGB 3; RGBLUT 2 (plane 0 the indices,
 * plane 1 the colour table, described as width 3, height 256, 8 bits per sample);
 * CMYK 6 (planes 0 to 3 cyan, magenta, yellow, black). */
typedef enum model_code {
  NO_IMAGE_TRANSFORM_model = -1,
  IMAGE_MODEL_BILEVEL = 0,
  IMAGE_MODEL_GRAY = 0,
  IMAGE_MODEL_RGB = 1,
  IMAGE_MODEL_CMYK = 2,
  IMAGE_MODEL_RGBLUT = 3
} model_code;

/* Coding of the data. 0 to 4 and 6 equal the bilevel coders' algorithm numbers; NONE
 * is raw rows padded to whole bytes; RUNENDS the run-end form of bilevel rows. Values
 * 5, 7, 8, 9 and 13 are unassigned. */
typedef enum compression_code {
  IMAGE_COMPRESS_INVALID = -999,
  NO_IMAGE_TRANSFORM_comp = -1,
  IMAGE_COMPRESS_KTXMMR = 0,
  IMAGE_COMPRESS_GROUP31D = 1,
  IMAGE_COMPRESS_GROUP32D2 = 2,
  IMAGE_COMPRESS_GROUP32D4 = 3,
  IMAGE_COMPRESS_GROUP4 = 4,
  IMAGE_COMPRESS_TIFF2 = 6,
  IMAGE_COMPRESS_NONE = 10,
  IMAGE_COMPRESS_ABIC = 11,
  IMAGE_COMPRESS_ZBYTE = 12,
  IMAGE_COMPRESS_TIFF_LZW = 14,
  IMAGE_COMPRESS_PACKBITS = 15,
  IMAGE_COMPRESS_JPEG = 16,
  IMAGE_COMPRESS_RLE8 = 17,
  IMAGE_COMPRESS_RLE4 = 18,
  IMAGE_COMPRESS_PSRLE = 19,
  IMAGE_COMPRESS_LZW = 20,
  IMAGE_COMPRESS_GIFLZW = 21,
  IMAGE_COMPRESS_GIF_INTERLACED_LZW = 22,
  IMAGE_COMPRESS_RLE8X = 23,
  IMAGE_COMPRESS_RUNENDS = 24,
  IMAGE_COMPRESS_JBIG = 25
} compression_code;

/* Rotation of a page. */
typedef enum orientation_code {
  NO_IMAGE_TRANSFORM_orient = -1,
  ZERO_ROTATION = 0,
  LEFT_NINETY = 1,
  RIGHT_NINETY = 2,
  ONE_HUNDRED_EIGHTY = 3
} orientation_code;

/* Overlay rule of merged images. */
typedef enum merge_mode {
  MERGE_OVERWRITE = 0,
  MERGE_OR = 1,
  MERGE_NOR = 2,
  MERGE_XOR = 3,
  MERGE_NXOR = 4,
  MERGE_AND = 5,
  MERGE_NAND = 6,
  MERGE_NOT1 = 7,
  MERGE_NOT2 = 8,
  MERGE_INK = 9,
  MERGE_NOINK = 10,
  MERGE_IGNORE = 11
} merge_mode;

/* Which inputs a merged image closes. */
/* Added to a merge mode: pad image1 so that image2 fits below the origin. */
#define MERGE_PAD_TO_FIT 0x100

typedef enum free_code { FREE_SELF = 0, FREE_IMAGE1 = 1, FREE_IMAGE2 = 2, FREE_BOTH = 3 } free_code;

/* ---- Records --------------------------------------------------------------------- */

#define IMAGE_MAX_PLANES 6   /* planes of a page at most */
#define IMAGE_MAX_FILTERS 10 /* filter streams per plane at most */
#define IMAGE_MAX_MODELS 5   /* model stages at most */

/* Image description; -1 in a field means not set or, in a request, no change. */
typedef struct image_transform {
  int32_t model;         /* model_code */
  int32_t format;        /* compression_code */
  int16_t bitsPerSample; /* bits per sample of one plane */
  int32_t width;         /* pixels per row */
  int32_t height;        /* rows */
  int16_t hres;          /* pixels per inch */
  int16_t vres;
  int16_t photometric; /* 0: a zero sample is white (ones are black); 1: zero is black */
  int32_t orient;      /* orientation_code */
} image_transform;

/* Description of the current page. */
typedef struct image_page {
  int16_t type;    /* the format's type code */
  int16_t subtype; /* format-specific page kind; -1 when none */
  int16_t nplanes;
  int16_t plane; /* plane the page description currently speaks of */
  int16_t color; /* format-specific colour flag */
  int32_t length;
  image_transform initial; /* the current plane as stored */
  image_transform final;   /* the current plane as the caller will read it */
  image_transform initials[IMAGE_MAX_PLANES];
  image_transform finals[IMAGE_MAX_PLANES];
} image_page;

struct public_imageread;
struct public_imagewrite;

/* Reader callbacks (the reader record first). fileread copies up to count bytes of the
 * current page's plane, as stored, and returns the bytes copied (fewer: the plane has
 * ended; negative: error). filepos positions on a 0-based page and returns &userpage,
 * or null. fileend releases everything, calls IrdFreePublic, frees the record. */
typedef int32_t (*velr_fileread)(struct public_imageread* pi, unsigned char* buffer, int32_t count,
                                 int32_t plane);
typedef image_page* (*velr_filepos)(struct public_imageread* pi, int32_t page);
typedef int32_t (*velr_readend)(struct public_imageread* pi);

/* Common head of every reader record. */
typedef struct public_imageread {
  int32_t image_code;
  F_FILE* filters[IMAGE_MAX_PLANES][IMAGE_MAX_FILTERS]; /* per plane, the filter stack */
  int32_t topfilter[IMAGE_MAX_PLANES];                  /* -1: the plane has none */
  int32_t modelplanes[IMAGE_MAX_PLANES][IMAGE_MAX_MODELS];
  int32_t modeltops[IMAGE_MAX_PLANES][IMAGE_MAX_MODELS];
  int32_t modelnplanes[IMAGE_MAX_MODELS];
  int32_t model[IMAGE_MAX_MODELS];
  int32_t topmodel;
  unsigned char* fileenv; /* format-specific environment; 0 when none */
  char* filename;         /* copy owned by the head; null when none */
  velr_fileread fileread;
  velr_filepos filepos;
  velr_readend fileend;
  int32_t page; /* current page, -1 before the first positioning */
  int32_t pagecount;
  int32_t plane; /* -1 before the first positioning */
  int32_t maxplanes;
  int32_t firstread;
  int32_t fromserver;
  image_transform usrwant;
  image_page userpage;
} public_imageread;

/* Writer callbacks (the writer record first). */
typedef int32_t (*velw_filewrite)(struct public_imagewrite* pw, unsigned char* buffer, int32_t count);
typedef int32_t (*velw_fromfilewr)(struct public_imagewrite* pw, public_imageread* pi, int32_t page);
typedef int32_t (*velw_filepage)(struct public_imagewrite* pw, image_page* page);
typedef int32_t (*velw_writeend)(struct public_imagewrite* pw);

/* Common head of every writer record. */
typedef struct public_imagewrite {
  int32_t image_code;
  F_FILE* file;   /* output stream */
  char* filename; /* copy owned by the head; null when the writer was made on a stream */
  velw_filewrite filewrite;
  velw_fromfilewr fromfilewr;
  velw_filepage filepage;
  velw_writeend fileend;
  int32_t pagecount;
  int32_t firstwrite;
  image_transform wrwant; /* -1 fields are taken from the input */
} public_imagewrite;

/* ---- Registry -------------------------------------------------------------------- */

struct image_table;
/* Sniffer: 0 when the stream's content is of the row's format; may read freely. */
typedef int (*velr_peek)(const struct image_table* row, const char* filename, F_FILE* f);
/* Reader open: a new reader record with its callbacks installed, or null. */
typedef public_imageread* (*velr_index)(const struct image_table* row, const char* filename);
/* Writer init: a new writer record with its callbacks installed, or null. */
typedef public_imagewrite* (*velr_init)(const struct image_table* row, F_FILE* f, const char* filename);

/* One registry row. */
typedef struct image_table {
  int32_t image_code;           /* numeric type code; several rows may share one */
  const char* image_type_long;  /* keyword */
  const char* image_type_short; /* extension without the dot */
  const char* image_comment;    /* description */
  int32_t readpipeok;
  int32_t writepipeok;
  velr_peek image_peek;   /* null when none */
  velr_index image_index; /* null when none */
  velr_init image_init;   /* null when none */
} image_table;

#define IMAGETABLE_ROWS 67
/* The 67 rows and the all-zero closing row; a row's index is its type index. */
extern const image_table imagetable[IMAGETABLE_ROWS + 1];
/* Merged images (type code 2000); never found by name. */
extern const image_table merge_imagetableentry;
/* The row of the memory and callback readers (type code -1, empty texts). */
extern const image_table memory_imagetableentry;

/* ---- Operations on the heads ------------------------------------------------------ */

/* Fills a new reader head from its registry row; leaves pagecount and the callbacks. */
void IrdInitPublic(public_imageread* pi, const image_table* it) VELR_NOEXCEPT;
/* Frees and clears the head's file name; returns pi. */
public_imageread* IrdFreePublic(public_imageread* pi) VELR_NOEXCEPT;
/* Fills a new writer head from its row: 0, or -1 for a null argument. */
int32_t IwrInitPublic(public_imagewrite* pi, const image_table* it) VELR_NOEXCEPT;
/* Frees the head's file name and, only when there was one, closes its stream. 0, -1
 * for null, or the failing close's result. */
int32_t IwrFreePublic(public_imagewrite* pi) VELR_NOEXCEPT;
/* Sets every field of itdata to -1; returns 0. */
int32_t IrdClearTransform(public_imageread* ipdata, image_transform* itdata) VELR_NOEXCEPT;
/* Sets every field of the writer's wrwant to -1: 0, or -1 for null. */
int32_t IwrClearTransform(public_imagewrite* ipdata) VELR_NOEXCEPT;
/* Every -1 field of final takes wrwant's value: 0, or -1 for null. */
int32_t IwrSetTransform(image_transform* final, const image_transform* wrwant) VELR_NOEXCEPT;

/* ---- Lookups and detection -------------------------------------------------------- */

/* Index of the first row whose extension, then keyword, equals filetype regardless of
 * case; -1 when none or null. */
int32_t findtype(const char* filetype) VELR_NOEXCEPT;
/* The part after the last '.', or the whole name; points into filename. */
KMX_API const char* IrdFiletype(const char* filename) VELR_NOEXCEPT;
/* The part after the last '/', else '\\', else ':'; points into the argument. */
const char* StripPathname(const char* fullpathname) VELR_NOEXCEPT;
/* Row index of a readable type (from filetype, else the file name's extension); -4. */
KMX_API int32_t IrdTypeIndex(const char* filename, const char* filetype) VELR_NOEXCEPT;
/* Row index of a writable type; -3 when both are null; -4. */
KMX_API int32_t IwrTypeIndex(const char* filename, const char* filetype) VELR_NOEXCEPT;
int32_t IrdIsOk(int32_t index) VELR_NOEXCEPT;
int32_t IwrIsOk(int32_t index) VELR_NOEXCEPT;
int32_t IrdIsPipeOk(int32_t index) VELR_NOEXCEPT;
int32_t IwrIsPipeOk(int32_t index) VELR_NOEXCEPT;
int32_t IrdTypeCode(int32_t index) VELR_NOEXCEPT;
int32_t IwrTypeCode(int32_t index) VELR_NOEXCEPT;
/* Extension of the first row with that type code; null for none or a negative code. */
const char* IrdGetFormatFromImagecode(int32_t image_code) VELR_NOEXCEPT;
/* Detects a file's format by content: the extension of the one row whose sniffer
 * accepts it (a string of the table), or null (no file, no match, or two matches). */
KMX_API const char* IrdFileFormat(const char* filename) VELR_NOEXCEPT;

/* ---- Reader API -------------------------------------------------------------------- */

/* The caller's plane source of IrdOpenCallback: up to count bytes of plane into buffer;
 * fewer at the plane's end, negative on error. Called with (env, null, 0, -1) it must
 * rewind to the start of the page (a negative result fails the positioning). */
typedef int32_t (*velr_readcallback)(void* env, unsigned char* buffer, int32_t count, int32_t plane);

/* Opens filename with the reader of row index, or by its content when index is -4 or
 * that reader refuses it. Null when nothing opens it. */
KMX_API public_imageread* IrdOpen(const char* filename, int32_t index) VELR_NOEXCEPT;
/* A one-page reader over cnt raw bytes described by pgtrans; buf stays the caller's. */
KMX_API public_imageread* IrdOpenMemory(unsigned char* buf, int32_t cnt,
                                        image_transform* pgtrans) VELR_NOEXCEPT;
/* A one-page reader whose bytes ReadCallback(env, ...) supplies plane by plane. */
KMX_API public_imageread* IrdOpenCallback(velr_readcallback ReadCallback, void* env,
                                          image_transform* pgtrans) VELR_NOEXCEPT;
/* The request for pages positioned afterwards: replaced whole, or its set fields. */
KMX_API int32_t IrdReplaceTransform(public_imageread* ipdata, image_transform* itdata) VELR_NOEXCEPT;
KMX_API int32_t IrdModifyTransform(public_imageread* ipdata, image_transform* itdata) VELR_NOEXCEPT;
/* Positions on a 0-based page and computes every plane's target; the page description
 * or null (no such page, the format refused, or a page beyond the library's limits). */
KMX_API image_page* IrdPosition(public_imageread* pirdata, int32_t page) VELR_NOEXCEPT;
/* Selects the plane later reads return; null (and no change) when out of range. */
KMX_API image_page* IrdSetPlane(public_imageread* pirdata, int32_t plane) VELR_NOEXCEPT;
/* Builds the filters of the positioned page now if still pending: 0 or negative. */
KMX_API int32_t IrdApplyTransform(public_imageread* ipdata, image_transform* itdata) VELR_NOEXCEPT;
/* Up to maxcnt bytes of the selected plane; 0 at its end; negative on error; -11 null. */
KMX_API int32_t IrdRead(public_imageread* ipdata, unsigned char* startbuf, int32_t maxcnt) VELR_NOEXCEPT;
/* Closes every stream of the reader and the format; -11 for null. */
KMX_API int32_t IrdClose(public_imageread* pi) VELR_NOEXCEPT;
/* Sets the process-wide crop origin; returns 0. */
KMX_API int32_t IrdSetCropOrigin(public_imageread* ird, int32_t x, int32_t y) VELR_NOEXCEPT;
/* A reader that overlays image2 on image1 at (origin_x, origin_y) by a merge_mode, to
 * which MERGE_PAD_TO_FIT may be added (image1 made taller so that image2 fits); fc says
 * which inputs closing it closes. Null when image1 is null or memory is short. */
KMX_API public_imageread* IrdMergeImages(public_imageread* image1, public_imageread* image2, int32_t origin_x,
                                         int32_t origin_y, int32_t mode, int32_t fc) VELR_NOEXCEPT;
/* The tag name of page (0-based) as a new string the caller frees: a control file's page
 * tags, then its document tags; a merged reader answers for its image1. Null when none. */
KMX_API char* IrdGetValue(public_imageread* ird, int32_t page, const char* name) VELR_NOEXCEPT;
/* A page's name in a static 20-byte buffer (a control file's "pagename" tag, else the page
 * number counted from 1); null for a null reader or a page out of range. */
KMX_API char* GetPageName(public_imageread* ird, int32_t page) VELR_NOEXCEPT;
/* The 0-based page named page_name, or -1. */
KMX_API int32_t GetPageNumber(public_imageread* ird, const char* page_name) VELR_NOEXCEPT;
/* Length of the directory part of path, separator included; 0 when none. */
int32_t GetPathLen(const char* path) VELR_NOEXCEPT;

/* ---- Writer API -------------------------------------------------------------------- */

/* Creates filename ("wb") and a writer of row index on it; null on failure. */
KMX_API public_imagewrite* IwrOpenFile(const char* filename, int32_t index) VELR_NOEXCEPT;
/* A writer of row index on the caller's stream (an F_FILE or a C FILE), which closing
 * the writer leaves open. */
KMX_API public_imagewrite* IwrOpenStream(void* streamv, int32_t index) VELR_NOEXCEPT;
/* Writes page `page` of an open reader: 0 or negative; -1 for a null handle. */
KMX_API int32_t IwrWriteFromFile(public_imagewrite* ipdata, public_imageread* pird,
                                 int32_t page) VELR_NOEXCEPT;
/* Writes one page of cnt raw bytes described by pgtrans; -11 for a null writer. */
KMX_API int32_t IwrWriteFromMemory(public_imagewrite* ipdata, unsigned char* buf, int32_t cnt,
                                   image_transform* pgtrans) VELR_NOEXCEPT;
/* Finishes the output and frees the writer: the format's result; -11 for null. */
KMX_API int32_t IwrClose(public_imagewrite* ipdata) VELR_NOEXCEPT;

/* ---- Record-format file open --------------------------------------------------------- */

typedef struct vmfile_info {
  int32_t use_lrecl;
  int32_t use_recfm;
  int32_t use_blksize;
  char recfm[12];
  int32_t lrecl;
  int32_t blksize;
  char string[128]; /* the option text appended to the write modes */
} vmfile_info;
/* The process-wide settings (initially ",recfm=V" and nothing set). */
extern vmfile_info vmfinfo;
KMX_API void vmfinfo_SetRecfm(const char* pc) VELR_NOEXCEPT;
KMX_API const char* vmfinfo_GetRecfm(void) VELR_NOEXCEPT;
KMX_API void vmfinfo_SetLrecl(const char* pc) VELR_NOEXCEPT;
KMX_API void vmfinfo_SetBlksize(const char* pc) VELR_NOEXCEPT;
KMX_API void vmfinfo_RebuildString(void) VELR_NOEXCEPT;
/* Opens Path with mode Type, the option text appended to "wb" and "bw"; null on failure. */
KMX_API F_FILE* vmfopen(const char* Path, const char* Type) VELR_NOEXCEPT;

/* ---- Conversion command ----------------------------------------------------------- */

/* Runs the conversion command on argc/argv (options, input file, output file or "-").
 * 0 on success (also after the help text or the format list), else a negative code;
 * *ereason receives the number of a refused option (0 input type .. 6 verbosity; 7 a number
 * out of its option's range: sizes -x, -y up to 65535, resolutions -H, -V up to 32767, -b up
 * to 32, a scale -s within 64 and not 0, every number within an int). */
KMX_API int32_t any2any(int argc, char** argv, int32_t* ereason) VELR_NOEXCEPT;
/* The last line the readers kept for the person converting since the last call (why a page
 * is not read, where a damaged file stopped: what any2any prints before its own message; a
 * call after any2any takes that run's line), copied into buffer of size bytes (cut to fit,
 * NUL-terminated; null to copy nothing); every kept line is then forgotten. The line's
 * length, 0 when none was kept. */
KMX_API int32_t IrdTakeReason(char* buffer, int32_t size) VELR_NOEXCEPT;
/* any2any on the words of parms ("ANYMAIN" first). With an input buffer (and *inlen) the
 * bytes are the input file; with an output buffer of *outlen bytes the output is read
 * back into it and *outlen receives its length. Temporary files are removed. */
KMX_API int32_t ANYMAIN(const char* parms, int32_t* inlen, unsigned char* inbuffer, int32_t* outlen,
                        unsigned char* outbuffer, int32_t* ereason) VELR_NOEXCEPT;
/* Writes the help text to the error stream; -10. */
int32_t print_help(const char* prog) VELR_NOEXCEPT;
/* Writes the format list to the standard output stream. */
void print_list(void) VELR_NOEXCEPT;
/* The argument vector of parms (one allocation the caller frees); the count, -1 or -2. */
int32_t ArgvFromParms(const char* parms, char*** argv_out) VELR_NOEXCEPT;
int32_t SetupInFile(const char* filename, int32_t inbuflen, const unsigned char* inbuffer) VELR_NOEXCEPT;
int32_t SetupOutFile(const char* filename, int32_t* outbuflen, unsigned char* outbuffer) VELR_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
