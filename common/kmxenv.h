// kmxenv.h: the environment and registry profile of the common support library.
//
// Every program and library learns here its instance, its machine, its data path and
// the values of its configuration variables. Values come from the process environment
// and from the registry profiles of the database manager and of the extender (global,
// per instance, and per node below the instance), read on the instance owner's machine.
// A process-wide cache is filled on first use and lives until the process ends; strings
// that the cache getters return stay valid until then and are never freed or changed
// by the caller. Registry reads and _bestGetEnvironmentList return new strings that the
// caller frees with free().
#ifndef KMXENV_H
#define KMXENV_H

#include <stdint.h>

#include "kmxapi.h"

#ifdef __cplusplus
extern "C" {
#endif

// An open registry hive. HKEY_LOCAL_MACHINE is the only one there is; it stands for the
// registry store of this machine (see platform/os/registry.h).
typedef struct KmxRegistryHive* HKEY;
#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002u)

// ---- registry reads ------------------------------------------------------------------------
// Each returns a new copy of the value's bytes followed by a NUL (the caller frees it with
// free()), or null when the key or value is missing, unreadable, refused, on a machine
// that cannot be reached, or when memory is short. type, when not null, receives the
// value's registry type on success.

// Value name of key under hive (HKEY_LOCAL_MACHINE; any other hive gives null).
KMX_API char* _bestGetRegistryValue(HKEY hive, const char* key, const char* name, uint32_t* type) noexcept;
// The same in this machine's registry.
KMX_API char* _bestGetLocalRegistryValue(const char* key, const char* name, uint32_t* type) noexcept;
// The same in the registry of the instance owner's machine.
KMX_API char* _bestGetRemoteRegistryValue(const char* key, const char* name, uint32_t* type) noexcept;

// The five profiles, on the owner's machine. A null instance or name gives null.
KMX_API char* _bestGetRegRqlGlobal(const char* name, uint32_t* type) noexcept;
KMX_API char* _bestGetRegRqlInstance(const char* instance, const char* name, uint32_t* type) noexcept;
KMX_API char* _bestGetRegKmxGlobal(const char* name, uint32_t* type) noexcept;
KMX_API char* _bestGetRegKmxInstance(const char* instance, const char* name, uint32_t* type) noexcept;
KMX_API char* _bestGetRegKmxNode(const char* instance, long node, const char* name, uint32_t* type) noexcept;

// ---- the cache -----------------------------------------------------------------------------

// The value of variable name: from the extender's instance profile, else its global
// profile, else the process environment. A value found is cached for the life of the
// process; a miss is not. Null when no source holds it or name is null or empty.
KMX_API const char* _bestGetenv(const char* name) noexcept;

// The instance name: RQLINSTANCE, else RQLINSTDEF of the database manager's global
// profile on this machine, else "RQLMPP" (or what _bestSetInstanceName set).
KMX_API const char* _bestGetInstanceName(void) noexcept;
// Makes a copy of inst the instance name. Before the first lookup it decides the
// instance of the whole cache; later it changes the instance of later profile reads but
// not the paths already built. A null inst is ignored.
KMX_API void _bestSetInstanceName(const char* inst) noexcept;
// Makes a copy of inst the instance owner's machine for registry reads from now on. A
// null inst is ignored.
KMX_API void _bestSetInstanceOwner(const char* inst) noexcept;

// This machine's computer name (at most 15 characters, upper case).
KMX_API const char* _bestGetMachineName(void) noexcept;
// The extender data path of the instance (RQLMMDATAPATH of its instance profile) made
// absolute; the empty string when the profile has none.
KMX_API const char* _bestGetDataPath(void) noexcept;

// A new text of 25 lines "NAME=value\n" for the extender's variables, taken from the
// process environment only ("(null)" for one not set); the caller frees it with free().
// Null when memory is short.
KMX_API char* _bestGetEnvironmentList(void) noexcept;

#ifdef __cplusplus
}
#endif

#endif
