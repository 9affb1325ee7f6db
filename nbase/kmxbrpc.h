// kmxbrpc.h: what the base stored-procedure library kmxbrpc exports for code that runs on
// the database server: media handle decoding, table-name splitting, finding the file to
// import along a directory list, naming store, export and temporary files, package
// binding and case conversion of multibyte text.
//
// Texts are NUL-terminated unsigned char strings, as the database manager hands them to
// routines. 16-bit results are 0 on success and one of the KMX_RC_* codes below on
// failure. Every file name a resolver returns is malloc()ed for the caller, who frees it
// with free(); every other output is a buffer of the caller.
//
// Directory lists: the variables named below hold directories separated by ';', each a
// "/" path. An empty entry in the middle of a list stands for the root directory; a
// trailing ';' adds nothing. The variables are read from the process environment at
// every call (no cache, no registry).
#ifndef KMXBRPC_H
#define KMXBRPC_H

#include <stdint.h>

#include "kmxapi.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- return codes -----------------------------------------------------------------------

#define KMX_RC_FILE_EXISTS 10004        // found along the list (internal to the target search)
#define KMX_RC_BAD_TABLE_NAME (-10000)  // table name missing, or schema part over 8 characters
#define KMX_RC_NO_MEMORY (-10001)
#define KMX_RC_BAD_HANDLE (-10005)
#define KMX_RC_CANNOT_WRITE (-10006)  // _bestFileAccess could not open the file for writing
#define KMX_RC_NO_BIND_FILE (-10007)
#define KMX_RC_LIST_UNSET (-10100)  // the variable of a directory list is not set
#define KMX_RC_IMPORT_ENV (-10101)  // neither import variable is set
#define KMX_RC_STORE_ENV (-10102)   // neither store variable is set
#define KMX_RC_EXPORT_ENV (-10103)  // neither export variable is set
#define KMX_RC_TEMP_ENV (-10104)    // neither temporary variable is set
#define KMX_RC_NOT_FOUND (-10110)   // the file is not in any directory of the list
#define KMX_RC_IMPORT_UNRESOLVED (-10111)
#define KMX_RC_STORE_UNRESOLVED (-10112)
#define KMX_RC_EXPORT_UNRESOLVED (-10113)
#define KMX_RC_TEMP_UNRESOLVED (-10114)  // no directory of the list exists
#define KMX_RC_IMPORT_OPEN (-10121)      // the import file cannot be opened for reading
#define KMX_RC_STORE_OPEN (-10122)
#define KMX_RC_EXPORT_OPEN (-10123)
#define KMX_RC_TEMP_OPEN (-10124)

// Sizes of the caller's buffers, each with its NUL.
#define KMX_SQLSTATE_SIZE 6
#define KMX_UDF_MSGTEXT_SIZE 71  // a routine's message: at most 70 bytes
#define KMX_HANDLE_LENGTH 198    // characters of a media handle (without its NUL)

// ---- handles and names ------------------------------------------------------------------

// Splits media handle pHandleX into the names it carries. Returns KMX_RC_BAD_HANDLE when
// pHandleX is null, ends before offset 144 or runs past 198 characters, lacks a ':' at
// offset 33, 52, 65, 74, 83, 94, 103, 122 or 143, has anything but ':', a blank or its end
// at 177, or holds a character that does not belong to its field (hexadecimal digits or
// blanks in the times and stamps, identifier characters or blanks in the names, one of
// "I TRFUC" as kind letter, 'B' or a blank then hexadecimal digits in a table suffix,
// letters in the origin word, digits in the partition tail); otherwise fills each output
// that is not null and returns 0. Every field but the identity ends at its first blank.
//   pServerName      (9 bytes)   the database name
//   pBaseTableName   (28 bytes)  "<metadata schema>.<extender name><suffix>"
//   pAttrTableName   (28 bytes)  the same with the suffix's first character replaced by 'A'
//   pUserTable       (28 bytes)  "<user table schema>.<user table name>"
//   pColumn          (19 bytes)  the column name
//   pExtenderSchema  (9 bytes)   the schema of the metadata tables
//   pExtenderName    (9 bytes)   the extender name, prefix of the metadata table names
//   pIdentity        (34 bytes)  the first 33 characters of the handle, uncut
KMX_API int16_t _bestDecodeHandle(const unsigned char* pHandleX, unsigned char* pServerName,
                                  unsigned char* pBaseTableName, unsigned char* pAttrTableName,
                                  unsigned char* pUserTable, unsigned char* pColumn,
                                  unsigned char* pExtenderSchema, unsigned char* pExtenderName,
                                  unsigned char* pIdentity) noexcept;

#ifndef KMXBUDF_H  // kmxbudf.h declares its own reader
// The same validity test; on success the first 33 characters of the handle and a NUL go
// into identity (34 bytes) and the result is 0, else KMX_RC_BAD_HANDLE. (The UDF library's
// build of this file has the reader with the partition tail, kmxbudf.h.)
KMX_API int16_t _bestGetIdentityFromHandle(const unsigned char* pHandleX, unsigned char* identity) noexcept;
#endif

// Splits "schema.name" at the first full stop: the schema (at most 8 characters, else
// KMX_RC_BAD_TABLE_NAME) padded with blanks to 8 into tbSchema (9 bytes), the rest cut to
// 18 characters into tbName (19 bytes). Without a full stop tbSchema becomes empty and
// tbName takes the text, cut to 18 characters. Both are upper-cased. A null tableName
// gives KMX_RC_BAD_TABLE_NAME; either output may be null. 0 on success.
KMX_API int32_t _bestDecodeTableName(const unsigned char* tableName, unsigned char* tbSchema,
                                     unsigned char* tbName) noexcept;

// Like _bestDecodeTableName without its checks: of the first 49 characters of userTable
// the schema part, cut to 8 characters and padded with blanks to 8, goes into creator (9
// bytes) and the rest, cut to 18, into name (19 bytes); without a full stop creator stays
// empty and name takes the first 18 characters. Both outputs are cleared first and
// upper-cased; a null userTable leaves them empty.
KMX_API void GetCreatorName(const unsigned char* userTable, unsigned char* creator,
                            unsigned char* name) noexcept;

// Splits a table-space list "meta,index,long" (blanks removed, at most 128
// characters kept) at its first two commas into the three outputs, each cleared to size
// bytes first and receiving at most size - 1 characters. A part that is missing or empty,
// and every part of a null or empty list, is "USERSPACE1". Null outputs are
// skipped; a size below 1 writes nothing.
KMX_API void GetTableSpaces(const unsigned char* tableSpaceList, unsigned char* pMetaSp,
                            unsigned char* pIdxSp, unsigned char* pLongSp, long size) noexcept;

// Convert str in place, character by character, to upper / lower case with the case
// tables of the calling thread's locale; multibyte characters are converted as whole
// characters. A character whose other case takes a different number of bytes, and any
// byte that does not start a valid character, is left as it is, so the text never grows.
// A null str is ignored.
KMX_API void ConvertToUpper(unsigned char* str) noexcept;
KMX_API void ConvertToLower(unsigned char* str) noexcept;

// ---- files ------------------------------------------------------------------------------

// The four resolvers below report a failure, when both sqlstate (KMX_SQLSTATE_SIZE bytes)
// and msgtext (KMX_UDF_MSGTEXT_SIZE bytes) are given, as the SQLSTATE and the catalogue
// message text without its identifier; nothing is written on success. On failure the
// name outputs are left null.
//
// A name beginning with "/" is absolute: it is used as given when it exists (import) or
// can be created (store, export); otherwise, like a name with a drive prefix ("C:"), it is
// looked for along the lists without its root (or prefix). A relative name is looked for
// along the lists only; one with a ".." part is never joined to a listed directory.

// Finds the existing file filename for extender (for example "RQLIMAGE") along
// <EXTENDER>PATH, then RQLMMPATH, and checks that it can be opened for reading. On
// success *realname is the full path (caller frees) and the result is 0.
KMX_API int16_t _bestResolveImportFile(const unsigned char* extender, const unsigned char* filename,
                                       unsigned char** realname, char* sqlstate, char* msgtext) noexcept;

// The same; *tempName also receives (caller frees) the name as it was searched, without a
// drive prefix or root.
KMX_API int16_t _bestResolveImportFileWithTempName(const unsigned char* extender,
                                                   const unsigned char* filename, unsigned char** tempName,
                                                   unsigned char** realname, char* sqlstate,
                                                   char* msgtext) noexcept;

// A unique name for a new temporary file in the first existing directory of
// <EXTENDER>TEMP, else of RQLMMTEMP. The name is proved free by creating the file
// exclusively (mode 0600), which is then removed again: no file is left behind.
KMX_API int16_t _bestResolveTempFile(const unsigned char* extender, unsigned char** tempFile, char* sqlstate,
                                     char* msgtext) noexcept;

// The path under which content file filename is stored, along <EXTENDER>STORE, then
// RQLMMSTORE: an existing file along a list (checked to be writable, never emptied), else
// the first directory where the file can be created (the test file is removed again).
KMX_API int16_t _bestResolveStoreFile(const unsigned char* extender, const unsigned char* filename,
                                      unsigned char** realname, char* sqlstate, char* msgtext) noexcept;

// The path of export target filename along <EXTENDER>EXPORT, then RQLMMEXPORT: an
// existing file along a list, else the first directory where it can be created.
KMX_API int16_t _bestResolveExportFile(const unsigned char* extender, const unsigned char* filename,
                                       unsigned char** realname, char* sqlstate, char* msgtext) noexcept;

// Finds the existing file filename along the list in variable env: 0 with *realname set
// (caller frees), KMX_RC_LIST_UNSET, KMX_RC_NOT_FOUND or KMX_RC_NO_MEMORY.
KMX_API int16_t _bestSearchPath(const unsigned char* env, const unsigned char* filename,
                                unsigned char** realname) noexcept;

// Access type 0: returns 0 without looking at the file. Any other type: opens path for
// writing, creating it when missing but never emptying it, closes it again and returns 0,
// or KMX_RC_CANNOT_WRITE when it cannot be opened.
KMX_API int16_t _bestFileAccess(const unsigned char* path, long accessType) noexcept;

// ---- other ------------------------------------------------------------------------------

struct sqlca;

// Binds the package of bind file bindFile, found on the search path (".bnd" added when it
// has no extension), writing the bind messages to msgFile. Returns the SQLCODE of the
// bind (0 bound), or KMX_RC_NO_BIND_FILE when bindFile is null or its path is too long.
KMX_API int32_t _bestBind(const unsigned char* bindFile, const unsigned char* msgFile) noexcept;

// Prepares the extenders for a caller of the embedded-SQL interface: nothing is needed.
KMX_API void _bestInitExtenders(struct sqlca* sqlca) noexcept;

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <string_view>

namespace kmx::nbase {
// Whether s is an ordinary identifier of the database manager: a letter, '_', '$', '#', '@'
// or a byte of a multibyte character, then those and digits. The one test of names that
// go into statement texts (CHECKTABAUTH, the request server's image-query catalogs).
KMX_API bool isOrdinaryIdentifier(std::string_view s) noexcept;
}  // namespace kmx::nbase
#endif

#endif
