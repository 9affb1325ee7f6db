/* procimage.h: the byte images in which a procedure call travels between the run-time (client)
 * and the server extension rqlhost, and the slot sizes both sides compute from an entry's type.
 *
 * Plain C without server headers: compiled into the run-time library and into the server module.
 *
 * Request image (native byte order; both ends are the same machine):
 *   "RQP1", int32 nvars, int32 doubled,
 *   per entry: int16 sqltype, int16 sqllen, int32 longlen (doubled areas; else 0), int16 ind,
 *              int16 namelen, name bytes (distinct type, <= 30), int32 datalen, data bytes.
 * Reply image:
 *   "RQR1", int32 procedure's return value, the struct sqlca as filled, int32 nvars,
 *   per entry: int16 ind, int32 datalen, data bytes (none when ind < 0).
 * datalen never exceeds the entry's capacity; a reader refuses an image that says otherwise.
 */
#ifndef RQL_APP_PROCIMAGE_H
#define RQL_APP_PROCIMAGE_H

#include <stddef.h>
#include <stdint.h>

#include "sqlca.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RQLPROC_MAX_VARS 512
#define RQLPROC_MAX_LOB (64 * 1024 * 1024)    /* largest large-object entry of a call */
#define RQLPROC_MAX_TOTAL (256 * 1024 * 1024) /* most bytes all entries of a call may declare */

/* Bytes a procedure may use in the buffer of an entry of this type: the declared length for
 * characters, 2 + sqllen for the 16-bit-length forms, 4 + longlen for large objects (doubled areas
 * only), the value's size for numbers. -1 when the type is not passed or the length is invalid. */
int64_t rqlprocCapacity(int type, int sqllen, int64_t longlen, int doubled);

/* Bytes of buf (of cap bytes) that carry the value: up to and with the NUL of a NUL-terminated
 * string, the length word plus the length (at most cap) of the length-prefixed forms, else cap. */
int64_t rqlprocUsed(int type, const char* buf, int64_t cap);

/* A bounded reader and writer of images. After any failure `bad` is set and stays set. */
typedef struct RqlprocReader {
  const unsigned char* p;
  size_t left;
  int bad;
} RqlprocReader;

typedef struct RqlprocWriter {
  unsigned char* p;
  size_t left;
  int bad;
} RqlprocWriter;

void rqlprocGet(RqlprocReader* r, void* out, size_t n);
/* The address of the next n bytes (advanced past them), or NULL when fewer are left. */
const unsigned char* rqlprocTake(RqlprocReader* r, size_t n);
void rqlprocPut(RqlprocWriter* w, const void* in, size_t n);

#ifdef __cplusplus
}
#endif

#endif
