// kmxpath.h: the directories and files of the instance and its nodes.
//
// Built from the environment cache (kmxenv.h): data stands for the data path (possibly
// empty), instpath for the database manager's instance path, top for the product's top
// directory of the instance. Paths use "/" throughout. Results belong to the cache (never
// freed), to the caller (freed with free()), or to a per-thread buffer that the next call
// of any top-directory getter in the same thread overwrites, as each line says. A null
// result means a refused argument or a shortage of memory.
#ifndef KMXPATH_H
#define KMXPATH_H

#include "kmxapi.h"

#ifdef __cplusplus
extern "C" {
#endif

// instpath: RQLINSTPROF of the database manager's instance profile, else ".", made
// absolute against the current directory. Cache.
KMX_API const char* _bestGetInstancePath(void) noexcept;
// instpath/<instance>/rqlnodes.cfg, the database manager's node list. Cache.
KMX_API const char* _bestGetNodeListFile(void) noexcept;

// data/NODEnnnn (the node zero-filled to four digits or more). Cache, per node. Null for
// a node outside the 32-bit range.
KMX_API const char* _bestGetNodeDataPath(long node) noexcept;
// data/NODEnnnn/VEXO/<database>. Cache, per node and database. Null for a null database
// or one that is empty, ".", ".." or holds a "/".
KMX_API const char* _bestGetVexoDataPath(long node, const char* database) noexcept;
// instpath/kmx/redist/<filename>. Caller's (free()).
KMX_API char* _bestGetRedistDataPath(const char* filename) noexcept;

// data/kmx.log for a negative node, else data/NODEnnnn/kmxnnnn.log. Cache.
KMX_API const char* _bestGetLogFile(long node) noexcept;
// data/ + the first four characters of name + ".log" (a null or empty name counts as
// "kmx"); the node variants add the node in four digits before the extension, and with
// a negative node give the plain name. Caller's (free()).
KMX_API char* kmxGetLogFile(const char* name) noexcept;
KMX_API char* kmxGetNodeLogFile(const char* name, long node) noexcept;
KMX_API char* kmxGetTraceFile(const char* name) noexcept;
KMX_API char* kmxGetNodeTraceFile(const char* name, long node) noexcept;

// top: RQLMMTOP, else KMXPATH/INSTANCE/<instance>, else the instance path. Computed on
// the first call. Cache.
KMX_API const char* _bestGetMMTop(void) noexcept;
// path is a format holding exactly two "%s" (and nothing else but "%%"), filled with top
// and fname. Per-thread buffer of 1001 bytes; null when the result does not fit, the
// format is not of that form, or fname is null, empty, ".", ".." or holds a "/".
KMX_API const char* _bestGetInstanceFile(const char* path, const char* fname) noexcept;
// top/<fname>.set, top/trace/<fname>.trc and top/<fname>, as _bestGetInstanceFile.
KMX_API const char* _bestGetSettingsFile(const char* fname) noexcept;
KMX_API const char* _bestGetTraceFile(const char* fname) noexcept;
KMX_API const char* _bestGetServerFile(const char* fname) noexcept;

// Normalises the separators of a file name in place: a name whose part after an
// optional drive prefix ("C:") holds a "/" stays as it is; else when that part holds a
// "\" it is moved to the start of the buffer with every "\", "/" and ":" turned into "/"
// (dropping the drive prefix); else every ":" of the name becomes "/". Returns 0.
KMX_API int _bestConvertFilename(char* filename) noexcept;

#ifdef __cplusplus
}
#endif

#endif
