/* kmxiudf.h: the image UDF library kmxiudf: the work records of the image UDFs and the bridge
 * to the image conversion library kmxiany (format detection, header reading, thumbnails and
 * conversions of image files and large objects). */
#ifndef KMX_IMAGE_KMXIUDF_H
#define KMX_IMAGE_KMXIUDF_H

#include <stdint.h>

#include "image_attrs.h"
#include "kmxbudf.h"
#include "sqludf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Header states of an image attribute row. */
#define KMX_IHDR_DONE ":DONE"
#define KMX_IHDR_USER ":USER"
#define KMX_IHDR_PENDING ":PENDING"

#define KMX_ITHUMB_MAX 32700 /* bytes of a thumbnail */

typedef struct _RQLIMAGETHUMBNAIL {
  int16_t len;
  char data[KMX_ITHUMB_MAX];
} RQLIMAGETHUMBNAIL;

/* The attributes of one image as the attribute INSERT binds them. */
typedef struct _ImageAttr {
  int32_t width;
  int32_t height;
  int32_t numColors;
  char format[9];
  char pad[3];
  RQLIMAGETHUMBNAIL thumbnail;
  char conversion[17];
  char pad2[5];
  int32_t longLen; /* 4, or -1: width, height and numColors are stored as NULL */
  int32_t formatLen;
  int32_t thumbnailLen;
  int32_t conversionLen;
} _ImageAttr;

/* A file name that a function may replace (by a temporary name, for example). */
typedef struct UDFFilename {
  int16_t len;
  char data[2002];
} UDFFilename;

/* The image UDFs' working state. The scratchpad's media area (48 bytes) holds a pointer to it;
 * the record itself lives on the heap from the first call to the final call. */
typedef struct _WorkPad {
  void* hstmt;       /* statement of the current function */
  void* handlep;     /* the import's MISC record */
  int32_t handleLen; /* length word of the new handle */
  int32_t outLen;    /* length or null indicator of a getter's result column */
  void* ptr;         /* _ImageAttr of an import or replace; a getter's result buffer */
  int32_t longVal;   /* a getter's integer result */
  char* charVal;     /* a getter's 19-byte character result */
  void* misc;        /* a getter's identity record */
  char errDetected;  /* a step of the current statement failed */
  char baseCalled;   /* the base core accepted the current call */
} _WorkPad;

/* The work record whose pointer the scratchpad holds (null when none). */
KMX_API _WorkPad* _iWorkPad(const SCRATCHPAD* scratch) noexcept;
KMX_API void _iSetWorkPad(SCRATCHPAD* scratch, _WorkPad* pad) noexcept;

/* Bridge functions: 0 on success, negative with sqlstate (6 bytes) and msgtext (71 bytes)
 * set on failure. Results go into the _ImageAttr that the work record's ptr names. */
KMX_API int32_t _iProcessFile(const char* filename, const char* format, char* sqlstate, char* msgtext,
                              SCRATCHPAD* scratch) noexcept;
KMX_API int32_t _iProcessBuffer(const sqludf_locator* locator, const char* format, char* sqlstate,
                                char* msgtext, SCRATCHPAD* scratch) noexcept;
KMX_API int32_t _iInterimHeader(const char* format, char* sqlstate, char* msgtext,
                                SCRATCHPAD* scratch) noexcept;
KMX_API int32_t _iUserHeader(const sqludf_lvarchar* attrs, const sqludf_lvarchar* thumbnail, char* sqlstate,
                             char* msgtext, SCRATCHPAD* scratch) noexcept;
/* storage 'I' (the result goes into the database: out becomes a temporary file, or the input
 * when nothing is converted) or 'X' (the result is the server file out). The formats are
 * lower-cased in place. */
KMX_API int32_t _iConvertFile(UDFFilename* in, char* informat, UDFFilename* out, char* outformat,
                              char storage, const char* options, char* sqlstate, char* msgtext,
                              SCRATCHPAD* scratch) noexcept;
KMX_API int32_t _iConvertBuffer(const sqludf_locator* locator, char* informat, UDFFilename* out,
                                char* outformat, char storage, const char* options, char* sqlstate,
                                char* msgtext, SCRATCHPAD* scratch) noexcept;
KMX_API int32_t _iConvertExportFile(const char* infile, char* informat, const char* outfile, char* outformat,
                                    const char* options, char* sqlstate, char* msgtext,
                                    SCRATCHPAD* scratch) noexcept;

/* Appends the request server's SQLCODE, CLI state and message of the last failed statement
 * to msgtext (70 bytes in all) and marks the statement failed; the client's result. */
KMX_API int32_t _iudfGetError(SCRATCHPAD* scratch, char* msgtext);
/* Resolves name as an import (1), store (2) or export (3) file of RQLIMAGE, or makes a new
 * temporary name (4), into out (2001 bytes): 0, the resolver's code, or -11999. */
KMX_API int32_t _iResolveFilename(int32_t operation, const char* name, char* out, char* sqlstate,
                                  char* msgtext);

/* The reason text ("1" to "12") of a failed conversion command. */
KMX_API const char* _checkVelloranRCforErrorReason(int32_t rc, int32_t ereason) noexcept;

#ifdef __cplusplus
}
#endif

#endif
