/* kmxsci.h: the client half of the stored-procedure call interface (library kmxsci).
 *
 * A procedure is called by name with one descriptor (sqlda) whose entries 0 and 1 carry the
 * procedure's return code and message; the caller's parameter k is entry k + 2, and every
 * function below takes the parameter number ind (so -2 and -1 address the two reserved
 * entries). What comes back (an SQLCODE, or a return code with message inserts separated by
 * the byte 0xFF) becomes one numbered, formatted message that the caller fetches later with
 * sciClntGetErrorCode and sciClntGetErrorMsg.
 *
 * All state is process-wide and unguarded: one call at a time per process.
 */
#ifndef KMXSCI_H
#define KMXSCI_H

#include <stdint.h>

#include "sqlca.h"
#include "sqlda.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef KMXSCI_API
#define KMXSCI_API __attribute__((visibility("default")))
#endif
#ifdef __cplusplus
#define KMXSCI_NOEXCEPT noexcept
#else
#define KMXSCI_NOEXCEPT
#endif

#ifndef KMX_SCI_SHARED_TYPES
#define KMX_SCI_SHARED_TYPES
/* Null indicators of the convention. */
typedef enum SqlCallIndicator {
  sci_NotNull = 0,      /* a value is present */
  sci_ClientNull = -1,  /* set by the client: no value sent (an output, or a null input) */
  sci_ServerNull = -128 /* set by the server: the entry carries nothing back */
} SqlCallIndicator;

/* A length-prefixed string as a LONG VARCHAR entry holds it. */
typedef struct Varchar {
  int16_t length;
  char data[1];
} Varchar;
#endif

/* Sizes of the process-wide texts, with their NUL. */
#define SCI_FUNC_SIZE 256
#define SCI_ERROR_STRING_SIZE 2049
#define SCI_BUFFER_SIZE 4000
/* Parameters that have a 4000-byte buffer of their own: -2 to SCI_LAST_BUFFERED. */
#define SCI_LAST_BUFFERED 7

/* The SQLCA of the interface's statements; code running its own static SQL against it may
 * have the outcome recorded by sciClntDoSetError. (In C++ name the type `struct sqlca`.) */
extern KMXSCI_API struct sqlca sqlca;
/* The procedure name of the call in progress. */
extern KMXSCI_API char hvFunc[SCI_FUNC_SIZE];
/* The targets of the two reserved entries: the return code and the message. */
extern KMXSCI_API int32_t ErrorCode;
extern KMXSCI_API char ErrorString[SCI_ERROR_STRING_SIZE];
/* The recorded outcome of the last call. */
extern KMXSCI_API int32_t LastSqlcode;
extern KMXSCI_API int32_t LastUsercode;
extern KMXSCI_API char LastErrorString[SCI_ERROR_STRING_SIZE];

/* Allocates *thesqlda for vars parameters when it is null (doubled: 1 single, 2 with the
 * large-object twins); in every case sets all vars + 2 indicators to -1. Returns 1 when it
 * allocated in this call, else 0 (also when the allocation failed: *thesqlda stays null). */
KMXSCI_API int32_t sciClntDoAllocSqlda(struct sqlda** thesqlda, int32_t vars,
                                       int32_t doubled) KMXSCI_NOEXCEPT;
/* Setters of parameter ind's data; none changes the type or the indicator. Lengths above
 * 32767 are sent as 32767 (the entry's length is 16-bit). */
KMXSCI_API void sciClntDoSetVchar(struct sqlda* da, int32_t ind, void* v) KMXSCI_NOEXCEPT;
/* Copies str (cut to 3999 characters) into the parameter's own buffer; length copied + 1. */
KMXSCI_API void sciClntDoSetCstr(struct sqlda* da, int32_t ind, const char* str) KMXSCI_NOEXCEPT;
KMXSCI_API void sciClntDoSetCstrRet(struct sqlda* da, int32_t ind, char* str, int32_t len) KMXSCI_NOEXCEPT;
KMXSCI_API void sciClntDoSetChar(struct sqlda* da, int32_t ind, char* str, int32_t len) KMXSCI_NOEXCEPT;
/* The parameter's own buffer with length 4000, read afterwards through sciClntBuf. */
KMXSCI_API void sciClntDoSetCstrTmp(struct sqlda* da, int32_t ind) KMXSCI_NOEXCEPT;
/* A large object (doubled area): length 0 in the entry, size and len in its twin. */
KMXSCI_API void sciClntDoSetBlob(struct sqlda* da, int32_t ind, char* data, int32_t len,
                                 int32_t size) KMXSCI_NOEXCEPT;
KMXSCI_API void sciClntDoSetBlobRet(struct sqlda* da, int32_t ind, char* data, int32_t size) KMXSCI_NOEXCEPT;
/* The parameter's own 4000-byte buffer; null outside -2 .. 7. */
KMXSCI_API char* sciClntBuf(int32_t ind) KMXSCI_NOEXCEPT;
/* CALLs the procedure func (at most 255 characters) with da (package TAVOSYS.KMXCALL3) and
 * records the outcome; 0 success, -1 any error (a longer name records nothing). */
KMXSCI_API int32_t sciClntDoCall(const char* func, struct sqlda* da) KMXSCI_NOEXCEPT;
/* Records the outcome of the last statement or call: 0 none, -1 an error. */
KMXSCI_API int32_t sciClntDoSetError(void) KMXSCI_NOEXCEPT;
/* Records message err with inserts parms (separated by 0xFF; null: none) as if a procedure
 * had returned them; the result of sciClntDoSetError. */
KMXSCI_API int32_t sciClntSetError(int32_t err, const char* parms) KMXSCI_NOEXCEPT;
KMXSCI_API int32_t sciClntGetErrorCode(int32_t* sqlcode, int32_t* usercode) KMXSCI_NOEXCEPT;
/* At most msglen bytes of the last message, the last byte always a NUL (msglen < 1: nothing). */
KMXSCI_API int32_t sciClntGetErrorMsg(char* msg, int32_t msglen) KMXSCI_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
