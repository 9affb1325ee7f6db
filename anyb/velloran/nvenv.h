/* nvenv.h: name-value tables of the image conversion library.
 *
 * A table holds up to 100 name=value pairs in the order they were added; a name may
 * occur more than once. Control files attach such pairs to documents and pages, and the
 * conversion command fills a table from its option string.
 */
#ifndef NVENV_H
#define NVENV_H

#include <stdint.h>

#ifdef __cplusplus
#define NVENV_NOEXCEPT noexcept
extern "C" {
#else
#define NVENV_NOEXCEPT
#endif

#define NV_ENV_ENTRIES 100

/* One allocation, owned by the caller of NewEnv until DeleteEnv. */
typedef struct nv_env {
  char* names[NV_ENV_ENTRIES];  /* private copies */
  char* values[NV_ENV_ENTRIES]; /* private copies, at the index of their name */
  int32_t num_names;            /* entries in use */
  int32_t num_avail;            /* capacity, always 100 */
} nv_env;

/* A new empty table, or null when memory is short. */
nv_env* NewEnv(void) NVENV_NOEXCEPT;
/* Frees every entry and the table; null is ignored. */
void DeleteEnv(nv_env* env) NVENV_NOEXCEPT;
/* Value of the first entry named name at or after *index (0 when index is null or
 * negative); stores the entry's index in *index. Null when none. The string is the
 * table's. */
char* GetValue(nv_env* env, const char* name, long* index) NVENV_NOEXCEPT;
/* Appends a copy of the pair and returns its index; a full table replaces its last
 * entry (99) instead. -1 when the table is null or memory is short. */
long SetValue(nv_env* env, const char* name, const char* value) NVENV_NOEXCEPT;
/* Replaces the value of the first entry named name whose value is old_value (any when
 * old_value is null, or an entry without a value); appends when none. The entry's index. */
long ReplaceValue(nv_env* env, const char* name, const char* new_value, const char* old_value) NVENV_NOEXCEPT;
/* Appends "NAME=VALUE" split at its first '='. 0, or -1 for null or no '='. */
long PutValue(nv_env* env, char* tagvalue_pair) NVENV_NOEXCEPT;
/* Splits string at ':' (in place) and stores each name=value part in env, or in the
 * process environment when env_in is null; stops at the first part refused. Returns
 * the parts stored. */
long SetValuesFromString(void* env_in, char* string) NVENV_NOEXCEPT;
/* Prints "%s = %s\n" per entry and " %d entries.\n" on the standard output. */
void PrintEnv(nv_env* env) NVENV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
