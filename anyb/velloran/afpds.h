/* afpds.h: the MO:DCA structured-field engine (reading) and the structured-field writer of
 * documents and page segments, exported by kmxiany.
 *
 * Reading: AfpdsInit on a stream opened at offset 0, AfpdsNumPages once, then for each page
 * AfpdsPagePosition (pages count from 0) and AfpdsRead until it returns 0; AfpdsClose frees
 * the work record (the stream stays the caller's). The data read is the page's image data
 * as stored (still compressed as the page description's subtype says).
 *
 * Writing: write_afpOpen / write_psegOpen on an open stream, one write_afpPage /
 * write_psegPage per page with the page's image data, then write_afpClose /
 * write_psegClose, which free the writer state. One output at a time per process.
 */
#ifndef KMX_VELLORAN_AFPDS_H
#define KMX_VELLORAN_AFPDS_H

#include <stdint.h>

#include "velloran.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct afpds_work afpds_work;

/* One page as described by the reader and as handed to the writer. subtype is the
 * compression_code when reading; when writing it is 1 (KTX MMR), 2 (uncompressed, written
 * as an IM1 raster object), 3 (RL4) or 4 (Group 4). Resolutions in dots per inch. */
typedef struct afpds_page {
  int16_t subtype;
  int16_t hres;
  int16_t vres;
  int32_t width;
  int32_t height;
  int32_t length; /* image data bytes */
  unsigned char bitorder;
} afpds_page;

KMX_API afpds_work* AfpdsInit(F_FILE* fp) VELR_NOEXCEPT;
KMX_API int32_t AfpdsNumPages(afpds_work* aw) VELR_NOEXCEPT;
KMX_API int32_t AfpdsPagePosition(afpds_work* aw, int32_t pagenum, afpds_page* page) VELR_NOEXCEPT;
KMX_API int32_t AfpdsRead(afpds_work* aw, unsigned char* buf, int32_t count) VELR_NOEXCEPT;
KMX_API int32_t AfpdsClose(afpds_work* aw) VELR_NOEXCEPT;

typedef struct afpds_writer afpds_writer;

KMX_API afpds_writer* write_afpOpen(F_FILE* fp) VELR_NOEXCEPT;
KMX_API int32_t write_afpPage(afpds_writer* aw, const unsigned char* data,
                              const afpds_page* page) VELR_NOEXCEPT;
KMX_API int32_t write_afpClose(afpds_writer* aw) VELR_NOEXCEPT;
KMX_API afpds_writer* write_psegOpen(F_FILE* fp) VELR_NOEXCEPT;
KMX_API int32_t write_psegPage(afpds_writer* aw, const unsigned char* data,
                               const afpds_page* page) VELR_NOEXCEPT;
KMX_API int32_t write_psegClose(afpds_writer* aw) VELR_NOEXCEPT;

/* The subtype written for a compression_code: 1 KTX MMR, 2 none, 3 RL4, 4 Group 4, -1 any
 * other (internal to the library). */
int32_t GetSubtypeFromFormat(int32_t format) VELR_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
