/* byteorder.h: byte orders and record layouts of file headers, bit and case helpers.
 *
 * Byte-order codes: 100 little-endian, 101 big-endian, 102 the host's own order
 * (replaced by the host's code before use). A layout list (movelist_S) describes a packed
 * file record field by field; readers expand a record into a host structure and then swap
 * it from the file's order, writers swap towards the file's order and then compact.
 */
#ifndef BYTEORDER_H
#define BYTEORDER_H

#include <stdint.h>

#ifdef __cplusplus
#define BYTEORDER_NOEXCEPT noexcept
extern "C" {
#else
#define BYTEORDER_NOEXCEPT
#endif

#define BYTEORDER_LITTLE 100
#define BYTEORDER_BIG 101
#define BYTEORDER_HOST 102

/* One field of a layout list; the list ends with type -1, whose offset_b is the packed
 * record's length. Entries ascend by offset_b. */
typedef struct movelist_S {
  int32_t type;     /* 1: 16-bit integer; 2: 32-bit integer; -1: end; others: bytes */
  int32_t offset_h; /* byte offset in the host structure */
  int32_t offset_b; /* byte offset in the packed record */
} movelist_S;

/* 100 or 101: the host's order, computed once. */
long GetMachineByteOrder(void) BYTEORDER_NOEXCEPT;
/* Swaps scnt values of type stype (1: 16 bits, 2: 32 bits) from *old_orderP to new_order
 * and stores new_order in *old_orderP. 0, or 999 for a bad type. */
long SwapArray(long new_order, long* old_orderP, void* sptr_in, long stype, long scnt) BYTEORDER_NOEXCEPT;
/* Swaps the members a layout list names. 0; -1 for an order code other than 100, 101,
 * 102; 999 for a bad entry type (entries before it are swapped already). */
long SwapStruct(long new_order, long* old_orderP, void* sptr_in,
                const movelist_S* movelist) BYTEORDER_NOEXCEPT;
/* Spreads a packed record into a host structure by a layout list; 0. */
long ExpandStruct(const void* bptr_in, void* hptr_in, const movelist_S* movelist) BYTEORDER_NOEXCEPT;
/* Packs a host structure into a record by a layout list; 0. */
long CompactStruct(const void* hptr_in, void* bptr_in, const movelist_S* movelist) BYTEORDER_NOEXCEPT;
/* Little-endian values to and from the host's order. */
int16_t GetIntelShort(int16_t v) BYTEORDER_NOEXCEPT;
int16_t SetIntelShort(int16_t v) BYTEORDER_NOEXCEPT;
int32_t GetIntelLong(int32_t v) BYTEORDER_NOEXCEPT;
int32_t SetIntelLong(int32_t v) BYTEORDER_NOEXCEPT;
/* Writes wrdcnt 32-bit words of in_v to out_v with their bytes reversed; wrdcnt. */
long swaplong(const void* in_v, void* out_v, long wrdcnt) BYTEORDER_NOEXCEPT;
/* Reverses the bit order of each of n bytes in place; n. */
long swbits(void* b_in, long n) BYTEORDER_NOEXCEPT;
/* Copies nbits bits (bit 0 the top bit of a byte) from inPv at instartbit to outPv at
 * outstartbit (both 0 to 7). Whole output bytes are or-ed into; a last partial byte is
 * written whole (kept leading bits, copied bits, zeros). */
void bitcopy(const void* inPv, long instartbit, void* outPv, long outstartbit, long nbits) BYTEORDER_NOEXCEPT;
/* Fold s in place; return a pointer to its terminating NUL. */
unsigned char* strtoupper(unsigned char* s) BYTEORDER_NOEXCEPT;
unsigned char* strtolower(unsigned char* s) BYTEORDER_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
