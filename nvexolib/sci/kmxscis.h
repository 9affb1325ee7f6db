// kmxscis.h: the server half of the stored-procedure call interface (library kmxscis): the
// descriptor convention the query procedures share with their client half, the outcome of
// the call in progress, and the setters of result slots.
//
// Slot k is descriptor entry k + 2. Slot -2 (entry 0) carries the procedure's return code
// (INTEGER), slot -1 (entry 1) its message (a NUL-terminated string whose insertion texts are
// separated by the byte 0xFF); the procedure's own arguments start at slot 0.
//
// Before any of this is used, a procedure checks the caller's descriptor against its argument
// list (kmx::sci::descriptorFits): the descriptor comes from whoever calls the procedure.
#ifndef KMX_NVEXOLIB_SCI_KMXSCIS_H
#define KMX_NVEXOLIB_SCI_KMXSCIS_H

#include <stdint.h>

#include "kmxapi.h"
#include "sqlca.h"
#include "sqlda.h"

#ifdef __cplusplus
#include <string_view>
extern "C" {
#endif

// Null indicators of the convention.
typedef enum SqlCallIndicator {
  sci_NotNull = 0,       // a value is present
  sci_ClientNull = -1,   // set by the client: no value sent (an output, or a null input)
  sci_ServerNull = -128  // set by the server: the entry carries nothing back
} SqlCallIndicator;

// A length-prefixed string as a LONG VARCHAR slot holds it.
typedef struct Varchar {
  int16_t length;
  char data[1];
} Varchar;

// Size of the collected message: at most 4096 characters and a NUL.
#define SCI_RETURN_STRING_SIZE 4097

// The return code of the call in progress; the query procedures write it directly.
KMX_API extern int32_t _theSqlReturnCode;

// Start of every procedure: every entry whose indicator is not -1 becomes -128, the return
// code and message are cleared, the status's sqlcode becomes 0.
KMX_API void sciSrvrSetup(struct sqlca* status, struct sqlda* da) noexcept;
// End of every procedure: the return code into slot -2 (indicator 0), a non-empty message
// into slot -1 (indicator 0), and every indicator still -1 becomes -128.
KMX_API void sciSrvrFinish(struct sqlca* status, struct sqlda* da) noexcept;
// Stores min(length, sqllen - 1) characters of text and a NUL into the slot.
KMX_API void sciSrvrDoSetCstr(struct sqlda* da, int32_t slot, const char* text) noexcept;
// Stores length bytes, blank-padded to sqllen, without a NUL.
KMX_API void sciSrvrDoSetChar(struct sqlda* da, int32_t slot, const char* bytes, int32_t length) noexcept;
// Stores text and its NUL as a Varchar of at most sqllen bytes.
KMX_API void sciSrvrDoSetVchar(struct sqlda* da, int32_t slot, const char* text) noexcept;
// Replaces the collected message (at most 4096 characters are kept).
KMX_API void sciSrvrDoSetErrStr(const char* text) noexcept;
// Appends one insertion text, after the byte 0xFF when the message is not empty; the message
// is cut at 4096 characters.
KMX_API void sciSrvrDoAddErrStr(const char* text) noexcept;

#ifdef __cplusplus
}

namespace kmx::sci {

// The collected message (for the procedures' tests and the library's own use).
KMX_API const char* returnString() noexcept;

// Whether the caller's descriptor fits a procedure's argument list, one letter per entry
// from entry 0 (for the query procedures the two reserved entries "is" first):
//   'i' INTEGER (sqllen 4)           'd' DOUBLE (sqllen 8)
//   's' NUL-terminated string        'S' the same of at least 2 bytes (an outcome slot)
//   'v' LONG VARCHAR                  'b' BLOB in a doubled area (declared length in its twin)
// Nullable and not-nullable type codes alike. sqld must equal the number of letters; every
// entry needs its data and indicator. A string input (indicator not -1) must hold its NUL
// within sqllen. A mismatch sets status to SQLCODE -804, SQLSTATE 07002, and gives false:
// the procedure then returns without reading or writing anything else.
KMX_API bool descriptorFits(const sqlda* da, std::string_view letters, sqlca* status) noexcept;

}  // namespace kmx::sci
#endif

#endif
