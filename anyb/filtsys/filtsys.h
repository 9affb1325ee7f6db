/* filtsys.h: the F_ stream layer of the image conversion library.
 *
 * Every byte the library reads or writes goes through these streams. A stream is one
 * record of the fixed table F_fiofiles; what it does is decided by the filter
 * descriptor in its rtns field. The system filter reads and writes files and the three
 * standard streams; other filters are stacked on a stream with F_ffilter (a new
 * stream) or F_ftfilter (in place, keeping the handle) and transform the bytes they
 * pull from it or push into it.
 *
 * Divisions: the stream record and its flags; the filter descriptor and the name
 * registry; opening and stacking; reading; writing; positioning and buffering; state;
 * control; system, temporary and imported-file streams; formatted input and output;
 * the diagnostic print.
 *
 * The layer is single-threaded: one thread at a time uses it. Calls return what their
 * C stdio namesakes return and set the stream's error and end-of-data flags and errno.
 */
#ifndef FILTSYS_H
#define FILTSYS_H

#include <stdarg.h>
#include <stdint.h>

#include "kmxapi.h"

#ifdef __cplusplus
#define F_NOEXCEPT noexcept
extern "C" {
#else
#define F_NOEXCEPT
#endif

/* ---- The stream record --------------------------------------------------------- */

struct filter;

/* One stream. The format readers read b_ptr, b_cnt, flags and oflags inline: when
 * b_cnt > 0 and flags == 0 the next byte is *b_ptr (then b_ptr++, b_cnt--), otherwise
 * they call F_fgetc. */
typedef struct F_FILE {
  unsigned char* b_base; /* start of the buffer, or null before one exists */
  int32_t b_size;        /* buffer size; for a whole-data stream the data's length */
  unsigned char* b_ptr;  /* next byte to read, or next free byte to write */
  int32_t b_cnt;         /* reading: bytes left in the buffer; writing: room left */
  uint8_t oflags;        /* open flags F_O_*; 0 means the slot is free */
  uint8_t flags;         /* state flags F_S_* */
  int16_t error;         /* error code set by F_fseterror, reported by F_ferror */
  uint32_t signature;    /* F_SIGNATURE in every live stream record */
  uint8_t filehere;      /* slot index in F_fiofiles; 0xFF in a saved record */
  uint8_t ungotc;        /* the one byte pushed back by F_ungetc or the scanner */
  struct F_FILE* fd;     /* stream underneath, or the saved record (in place) */
  void* envP;            /* private state of the filter, set by its open operation */
  struct filter* rtns;   /* the filter descriptor that serves this stream */
} F_FILE;

#define F_SIGNATURE 0xFF10FF10u
#define F_NFILES 100  /* slots in the stream table */
#define F_BUFSIZE 512 /* size of a buffer the layer allocates itself */

/* Open flags (oflags). */
#define F_O_READ 0x80    /* open for reading */
#define F_O_WRITE 0x40   /* open for writing */
#define F_O_FILTER 0x20  /* filter stream made by F_ffilter */
#define F_O_NOTOWN 0x08  /* the buffer is not the stream's; the layer never frees it */
#define F_O_WHOLE 0x04   /* whole-data stream: the buffer holds all of the data */
#define F_O_WSTATE 0x02  /* the buffer holds output not yet written */
#define F_O_INPLACE 0x01 /* in-place filtered: fd is the saved record */

/* State flags (flags). */
#define F_S_EOF 0x80   /* end of data reached */
#define F_S_ERROR 0x40 /* error */
#define F_S_UNBUF 0x10 /* unbuffered: writes go straight to the filter */
#define F_S_UNGOT 0x01 /* ungotc holds a pushed-back byte */

/* Values the layer stores in errno. */
#define F_EBADSTREAM 43 /* null or closed stream, or not open in the needed direction */
#define F_EBADMODE 36   /* mode not accepted */
#define F_ENOSLOT 25    /* no free slot for F_fopen */
#define F_EREFUSED 23   /* the filter refused the open and left errno at 0 */
#define F_EDIRECTION 24 /* filter and stream directions have nothing in common */

/* The stream table. Slots 0, 1 and 2 are the standard input, output and error. */
KMX_API extern F_FILE F_fiofiles[F_NFILES];
#define F_stdin (&F_fiofiles[0])
#define F_stdout (&F_fiofiles[1])
#define F_stderr (&F_fiofiles[2])

/* ---- Filter descriptor and name registry ---------------------------------------- */

/* The nine operations of a filter, in this order; a null pointer means the filter
 * lacks the operation. Its directions follow from which it has: write and (read or
 * reveal) read-write; write only write-only; read or reveal only read-only; none of
 * the three read-write. */
typedef struct filter {
  /* Once, when the stream is made: allocate private state into envP (may give the
   * stream a buffer with F_setvbuf). 0 on success; nonzero refuses the open. */
  int (*FilterOpen)(F_FILE* f, void* parms);
  /* Fill dest with exactly count bytes unless the data ends; fewer means end of data,
   * negative is an error. */
  int (*FilterRead)(F_FILE* f, unsigned char* dest, int count);
  /* Point *where at the next bytes in a buffer the filter owns and return their
   * count; 0 when none. Calls F_fseteof itself when it has nothing more. */
  int (*FilterReveal)(F_FILE* f, unsigned char** where, int hint);
  /* Take count bytes going down; fewer than count is an error. */
  int (*FilterWrite)(F_FILE* f, const unsigned char* src, int count);
  /* Reposition: origin 0 start, 1 current, 2 end. 0 on success. */
  int (*FilterSeek)(F_FILE* f, long offset, int origin);
  /* The filter's position, or -1. */
  long (*FilterTell)(F_FILE* f);
  /* Read stream: discard the rest of the input; write stream: push pending output
   * down. 0 on success. */
  int (*FilterFlush)(F_FILE* f);
  /* Free the private state; never closes the stream underneath. The result is what
   * F_fclose returns. */
  int (*FilterClose)(F_FILE* f);
  /* Answer a named setting or query; negative when the key is not handled. */
  int (*FilterControl)(F_FILE* f, const char* key, char* value);
} filter;

/* An entry of a filter name registry. */
typedef struct namedfilter {
  filter* flP;
  int32_t nparms; /* number of parameters */
  char name[32];
} namedfilter;

/* Parameter block that F_fopen passes to the open operation of the default filter. */
typedef struct fopenblock {
  const char* fname;
  const char* mode;
} fopenblock;

/* The descriptor F_fopen uses; initially &SystemFilter, or the entry named "system" of
 * the list given to F_init. */
KMX_API extern filter* DefaultFilter;
/* The registry given to F_init (null-terminated), or null. */
KMX_API extern namedfilter** F_filtersPP;
/* Switches set by F_pragmatics; nothing in the library reads them. */
KMX_API extern unsigned char F_TraceCalls;
KMX_API extern unsigned char F_debug;

/* ---- Opening and stacking ------------------------------------------------------- */

/* Initialises the table and opens the standard streams. 0 on success, 1 when a
 * standard stream could not be opened or the default filter has no open operation,
 * -1 on every call after the first. */
KMX_API int F_init(namedfilter** filterlist) F_NOEXCEPT;
/* Opens a named stream with the default filter; null on failure (errno says why).
 * "%stdin", "%stdout" and "%stderr" give the standard streams whatever the mode. */
KMX_API F_FILE* F_fopen(const char* name, const char* mode) F_NOEXCEPT;
/* A new stream that runs desc over under (null: nothing underneath); parms go to the
 * filter's open operation. Null on failure. */
KMX_API F_FILE* F_ffilter(F_FILE* under, filter* desc, void* parms) F_NOEXCEPT;
/* Puts desc on f in place, keeping the handle; the filter pops off again at its end of
 * data, at F_fflush or at F_fclose. Returns f, or null on failure. */
KMX_API F_FILE* F_ftfilter(F_FILE* f, filter* desc, void* parms) F_NOEXCEPT;
/* The descriptor registered under name in F_filtersPP, storing its parameter count
 * in *nparms when nparms is not null; null when not found. */
KMX_API filter* F_findfilter(const char* name, int32_t* nparms) F_NOEXCEPT;
/* Flushes and closes f; the standard streams stay open. Closing never closes the
 * stream underneath. 0 on success. */
KMX_API int F_fclose(F_FILE* f) F_NOEXCEPT;
/* Closes every stream still open, topmost first. 0, or 1 when a close failed. */
KMX_API int F_done(void) F_NOEXCEPT;

/* ---- Reading -------------------------------------------------------------------- */

/* Reads n items of size bytes; returns the items read, or a filter's negative read
 * result unchanged. */
KMX_API int F_fread(void* dest, int size, int n, F_FILE* f) F_NOEXCEPT;
/* Points *where at up to size*maxn buffered bytes instead of copying them; the bytes
 * count as read. Returns the items made available. */
KMX_API int F_freveal(unsigned char** where, int size, int maxn, F_FILE* f) F_NOEXCEPT;
KMX_API int F_fgetc(F_FILE* f) F_NOEXCEPT;
KMX_API int F_ungetc(int c, F_FILE* f) F_NOEXCEPT;
/* Reads at most n-1 bytes, stopping after a newline; null when nothing was read. */
KMX_API char* F_fgets(char* buf, int n, F_FILE* f) F_NOEXCEPT;
/* One line of the standard input without its newline; buf must hold 255 bytes. */
KMX_API char* F_gets(char* buf) F_NOEXCEPT;
/* Bytes that can be read without calling the filter. */
KMX_API int F_BytesAvailable(F_FILE* f) F_NOEXCEPT;

/* ---- Writing -------------------------------------------------------------------- */

KMX_API int F_fwrite(const void* src, int size, int n, F_FILE* f) F_NOEXCEPT;
KMX_API int F_fputc(int c, F_FILE* f) F_NOEXCEPT;
KMX_API int F_fputs(const char* s, F_FILE* f) F_NOEXCEPT;

/* ---- Positioning and buffering -------------------------------------------------- */

/* 0 on success, 1 on failure. */
KMX_API int F_fseek(F_FILE* f, long offset, int origin) F_NOEXCEPT;
KMX_API long F_ftell(F_FILE* f) F_NOEXCEPT;
/* 0, or -1 when a step failed. */
KMX_API int F_fflush(F_FILE* f) F_NOEXCEPT;
/* mode 1 plain buffer, 4 whole data (buf holds all of the stream's data), 8 preloaded
 * (buf holds size bytes to read). A buffer given here is never freed by the layer.
 * 0 on success, 1 on failure. */
KMX_API int F_setvbuf(F_FILE* f, unsigned char* buf, int mode, int size) F_NOEXCEPT;

/* ---- State ---------------------------------------------------------------------- */

KMX_API int F_ferror(F_FILE* f) F_NOEXCEPT;
KMX_API int F_feof(F_FILE* f) F_NOEXCEPT;
KMX_API void F_clearerr(F_FILE* f) F_NOEXCEPT;
KMX_API void F_fseterror(F_FILE* f, int code) F_NOEXCEPT;
KMX_API void F_fseteof(F_FILE* f) F_NOEXCEPT;
/* 3 read-write, 1 read, 2 write, 0 closed. */
KMX_API int F_fmode(F_FILE* f) F_NOEXCEPT;
/* Writes "text: error text" for the current errno to the standard error stream. */
KMX_API void F_perror(const char* text) F_NOEXCEPT;

/* ---- Control -------------------------------------------------------------------- */

/* Asks the filters from f down, through their control operations, about key. A key
 * prefix "int:", "float:" or "string:" says that value points to an int, a float or a
 * text; with query nonzero an answered int or float is read back into *value. Returns
 * the answer, -1 when no filter answered, -4 when the answer could not be read back. */
KMX_API int F_tellfilter(F_FILE* f, const char* key, void* value, int query) F_NOEXCEPT;
/* "FILTERDEBUG", "FILTERTRACE" and "OPENCLOSE" set the switches; 1 for these names,
 * 0 for any other. */
KMX_API int F_pragmatics(const char* name, int value) F_NOEXCEPT;

/* ---- System, temporary and imported-file streams -------------------------------- */

/* The default filter: files and the three standard streams. */
KMX_API extern filter SystemFilter;
/* Wraps a C run-time file (FILE*) as a stream, or returns foreign unchanged when it is
 * null or already a stream of the layer. Closing the stream closes the file. */
KMX_API extern filter ImportFilter;
/* A read-write stream on a new temporary file, removed when the stream is closed. */
KMX_API extern filter tmpfileFilter;

KMX_API int BytesAvailable(F_FILE* f) F_NOEXCEPT;
KMX_API F_FILE* F_tmpfile(void) F_NOEXCEPT;
KMX_API F_FILE* F_fimport(void* foreign) F_NOEXCEPT;

/* ---- Formatted input and output ------------------------------------------------- */

/* Return the bytes written, or -1 (null stream, bad format). */
KMX_API int F_fprintf(F_FILE* f, const char* format, ...) F_NOEXCEPT __attribute__((format(printf, 2, 3)));
KMX_API int F_vfprintf(F_FILE* f, const char* format, va_list args) F_NOEXCEPT
    __attribute__((format(printf, 2, 0)));
/* Returns the values assigned, or -1 when the scan stopped before consuming input. */
KMX_API int F_fscanf(F_FILE* f, const char* format, ...) F_NOEXCEPT __attribute__((format(scanf, 2, 3)));

/* ---- Diagnostic print ----------------------------------------------------------- */

/* A module's identification for the diagnostic print. */
typedef struct module_marker {
  const char* source;  /* the module's source path */
  const char* routine; /* empty text */
  const char* version; /* the module's build date */
} module_marker;

/* The library's diagnostic print: levels 0 information, 4 warning, 8 error, 12 grave
 * error. It shows nothing and has no effect on the caller. */
KMX_API void Iutprintf(module_marker marker, int32_t level, const char* format, ...) F_NOEXCEPT
    __attribute__((format(printf, 3, 4)));
KMX_API void IutSetVerbosity(int32_t level) F_NOEXCEPT;
KMX_API int32_t IutGetVerbosity(void) F_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
