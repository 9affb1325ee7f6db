// registry.h: the registry store, a file tree that stands for HKEY_LOCAL_MACHINE.
//
// Layout: <root>/HKLM/<key with "\" turned into "/">/<value name> holds the value's bytes;
// <value name>.type holds its registry type as a decimal number (absent: a string, type 1).
// The root is $RQLREGISTRY, else /var/lib/rql/registry. Writes go to a temporary file in
// the key's directory and are renamed into place, so a reader sees the old or the new
// value, never a part of one.
//
// Keys are written as the system writes them, with backslashes:
// "SOFTWARE\KTX\RQL Extenders\PROFILES\RQL". Names reach the tree from outside (the
// environment, command lines, instance names), so every key component and value name is
// checked before it becomes a path: empty components, "." and "..", "/" and NUL are
// refused. Value names may not begin with "." (the store's own temporary files do) nor
// end in ".type" (the type files).
//
// "Another machine's" registry: a machine argument that is null, empty or this machine
// (see isThisMachine) uses this tree; any other machine fails as an unreachable registry.
//
// All functions are safe to call from any thread; they keep no state.
#ifndef KMX_OS_REGISTRY_H
#define KMX_OS_REGISTRY_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kmxapi.h"

namespace kmx::os {

// Result of a registry operation, numbered as the registry's result codes that the
// instance tools print.
enum class RegResult : int {
  ok = 0,
  notFound = 2,      // no such key or value
  accessDenied = 5,  // the file tree refused access
  unreachable = 53,  // the registry of another machine
  badName = 161,     // a key or value name that the store refuses
  ioError = 1117,    // an unreadable or malformed value, or a failed write
};

// Registry value types used by the system.
constexpr uint32_t kRegString = 1;  // text
constexpr uint32_t kRegBinary = 3;  // bytes
constexpr uint32_t kRegDword = 4;   // 32-bit number

// Largest value the store reads, in bytes; a larger file is reported as ioError.
constexpr size_t kRegValueMax = 1 << 20;

struct RegValue {
  std::string data;            // the value's bytes, exactly as stored
  uint32_t type = kRegString;  // its registry type
};

// The system calls of the store that a test may swap to inject faults (a full disk, a
// failed rename). Each member has the signature of its namesake and sets errno.
struct RegistryCalls {
  ssize_t (*write)(int fd, const void* buf, size_t n);
  int (*rename)(const char* from, const char* to);
};
// The process-wide table, filled with the real calls. Tests restore what they change.
KMX_API RegistryCalls& registryCalls() noexcept;

// The root directory of the store.
KMX_API std::string registryRoot();

// Lower-case text for a result, for messages ("not found", "access denied", ...).
KMX_API const char* regResultText(RegResult r) noexcept;

// ok when machine names this machine's registry (null, empty or this machine), else
// unreachable.
KMX_API RegResult regConnect(const char* machine);

// Reads value name of key. On ok *out holds the bytes and the type; otherwise *out is
// left unchanged.
KMX_API RegResult regGetValue(const char* machine, std::string_view key, std::string_view name,
                              RegValue* out);

// Writes value name of key with the given bytes and type, creating the key (and the keys
// above it) when missing. The bytes and the type file are both staged before either is
// renamed into place, so a failed write leaves the old value and type as they were.
KMX_API RegResult regSetValue(const char* machine, std::string_view key, std::string_view name,
                              std::string_view data, uint32_t type = kRegString);

// Removes value name of key; notFound when it does not exist.
KMX_API RegResult regDeleteValue(const char* machine, std::string_view key, std::string_view name);

// The names of the values of key, sorted byte-wise.
KMX_API RegResult regListValues(const char* machine, std::string_view key, std::vector<std::string>* names);

// The names of the subkeys of key, sorted byte-wise.
KMX_API RegResult regListSubkeys(const char* machine, std::string_view key, std::vector<std::string>* names);

// Creates key (and the keys above it); ok when it exists already.
KMX_API RegResult regCreateKey(const char* machine, std::string_view key);

// Removes key with all its values and subkeys; notFound when it does not exist. The
// empty key (the whole hive) is refused as badName.
KMX_API RegResult regDeleteKey(const char* machine, std::string_view key);

}  // namespace kmx::os

#endif
