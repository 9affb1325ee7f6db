// kmxenv.cpp: the environment cache and the registry profile readers.
//
// Divided into: process-wide state; registry reads; filling the cache; the exported
// lookups.
#include "kmxenv.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kmxenv_int.h"
#include "machine.h"
#include "registry.h"

namespace kmx::env {

namespace {

// ---- process-wide state -------------------------------------------------------------------
// The instance name and the owner machine can be set at any time; a string once published
// here is never freed, so a pointer that a caller got earlier stays valid.
std::atomic<const char*> gInstance{nullptr};
std::atomic<const char*> gOwner{nullptr};
// This machine's name, published by the filling; until then registry reads stay local.
std::atomic<const char*> gMachine{nullptr};

std::once_flag gFillOnce;
Cache* gCache = nullptr;  // never destroyed: threads may still use it while the process ends

const char* const kDefaultInstance = "RQLMPP";
const char* const kRqlGlobalKey = "SOFTWARE\\KTX\\RQL\\GLOBAL_PROFILE";
const char* const kRqlProfilesKey = "SOFTWARE\\KTX\\RQL\\PROFILES\\";
const char* const kKmxGlobalKey = "SOFTWARE\\KTX\\RQL Extenders\\GLOBAL_PROFILE";
const char* const kKmxProfilesKey = "SOFTWARE\\KTX\\RQL Extenders\\PROFILES\\";

// The 25 variables of _bestGetEnvironmentList, in their order.
const char* const kListedVariables[] = {
    "RQLINSTANCE",     "RQLLOADFLAGS",   "RQLMMDATAPATH",  "RQLMMEXPORT",   "RQLMMINSTHOME",
    "RQLMMPATH",       "RQLMMSTORE",     "RQLMMTEMP",      "RQLMMTOP",      "RQLNLSPATH",
    "RQLAUDIOEXPORT",  "RQLAUDIOPATH",   "RQLAUDIOPLAYER", "RQLAUDIOSTORE", "RQLAUDIOTEMP",
    "RQLIMAGEBROWSER", "RQLIMAGEEXPORT", "RQLIMAGEPATH",   "RQLIMAGESTORE", "RQLIMAGETEMP",
    "RQLVIDEOEXPORT",  "RQLVIDEOPATH",   "RQLVIDEOPLAYER", "RQLVIDEOSTORE", "RQLVIDEOTEMP"};

const char* nonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

// ---- registry reads -----------------------------------------------------------------------

// Reads a value into a new malloc'd buffer with a NUL after the bytes.
char* readValue(const char* machine, const char* key, const char* name, uint32_t* type) {
  if (!key || !name) return nullptr;
  kmx::os::RegValue v;
  if (kmx::os::regGetValue(machine, key, name, &v) != kmx::os::RegResult::ok) return nullptr;
  char* out = static_cast<char*>(std::malloc(v.data.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, v.data.data(), v.data.size());
  out[v.data.size()] = '\0';
  if (type) *type = v.type;
  return out;
}

// The machine whose registry holds the profiles; null for this machine's own registry
// (also while this machine's name is not known yet, before the cache is filled). Settled
// on first use: the name set by _bestSetInstanceOwner, else RQLMMINSTOWNER, else this
// machine.
const char* ownerMachine() {
  if (const char* o = gOwner.load()) return o;
  const char* self = gMachine.load();
  if (!self) return nullptr;
  std::lock_guard<std::mutex> lock(cacheMutex());
  if (const char* o = gOwner.load()) return o;
  const char* env = nonEmptyEnv("RQLMMINSTOWNER");
  const char* owner = env ? strdup(env) : self;
  if (!owner) return nullptr;
  gOwner.store(owner);
  return owner;
}

char* readProfile(const std::string& key, const char* name, uint32_t* type) {
  return readValue(ownerMachine(), key.c_str(), name, type);
}

// ---- filling the cache --------------------------------------------------------------------

// Makes a path absolute against the current directory so that every process of the
// instance, whatever its own directory, reaches the same place. An absolute path, and a
// path when the current directory cannot be read, stay as they are.
std::string qualifyPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return path;
  std::string cwd(buf);
  std::string rel = path;
  while (rel.compare(0, 2, "./") == 0) rel.erase(0, 2);
  if (rel == "." || rel.empty()) return cwd;
  return cwd == "/" ? "/" + rel : cwd + "/" + rel;
}

Cache* fill() {
  auto* c = new Cache();
  // The instance name, unless a setter chose it first.
  if (!gInstance.load()) {
    std::string name = kDefaultInstance;
    if (const char* env = nonEmptyEnv("RQLINSTANCE")) {
      name = env;
    } else if (char* def = readValue(nullptr, kRqlGlobalKey, "RQLINSTDEF", nullptr)) {
      if (*def) name = def;
      std::free(def);
    }
    const char* expected = nullptr;
    const char* copy = strdup(name.c_str());
    if (copy && !gInstance.compare_exchange_strong(expected, copy)) std::free(const_cast<char*>(copy));
  }
  c->instance = gInstance.load() ? gInstance.load() : kDefaultInstance;

  c->machineName = kmx::os::computerName();
  if (!gMachine.load()) gMachine.store(strdup(c->machineName.c_str()));

  if (char* data = readProfile(kKmxProfilesKey + c->instance, "RQLMMDATAPATH", nullptr)) {
    c->dataPath = qualifyPath(data);
    std::free(data);
  }
  std::string instPath = ".";
  if (char* prof = readProfile(kRqlProfilesKey + c->instance, "RQLINSTPROF", nullptr)) {
    instPath = prof;
    std::free(prof);
  }
  c->instancePath = qualifyPath(instPath);
  c->nodeListFile = c->instancePath + "/" + c->instance + "/rqlnodes.cfg";
  c->logFile = c->dataPath + "/kmx.log";
  return c;
}

// One uncached lookup: extender instance profile, extender global profile, environment.
char* getenvDep(const char* name) {
  const char* inst = gInstance.load();
  if (inst) {
    if (char* v = readProfile(kKmxProfilesKey + std::string(inst), name, nullptr)) return v;
  }
  if (char* v = readProfile(kKmxGlobalKey, name, nullptr)) return v;
  const char* env = std::getenv(name);
  return env ? strdup(env) : nullptr;
}

// Publishes a copy of text in slot; the previous string stays allocated (see above).
void publish(std::atomic<const char*>& slot, const char* text) {
  if (!text) return;
  if (const char* copy = strdup(text)) slot.store(copy);
}

}  // namespace

Cache& cache() {
  std::call_once(gFillOnce, [] { gCache = fill(); });
  return *gCache;
}

std::mutex& cacheMutex() {
  static auto* m = new std::mutex();  // never destroyed, like the cache it guards
  return *m;
}

const char* cachedText(const std::string Cache::*text) noexcept {
  try {
    return (cache().*text).c_str();
  } catch (...) {
    return nullptr;
  }
}

char* dupText(const std::string& text) noexcept {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

}  // namespace kmx::env

using kmx::env::cache;
using kmx::env::cacheMutex;

// ---- exported: registry reads -------------------------------------------------------------

extern "C" KMX_API char* _bestGetRegistryValue(HKEY hive, const char* key, const char* name,
                                               uint32_t* type) noexcept {
  if (hive != HKEY_LOCAL_MACHINE) return nullptr;
  try {
    return kmx::env::readValue(nullptr, key, name, type);
  } catch (...) {
    return nullptr;
  }
}

extern "C" KMX_API char* _bestGetLocalRegistryValue(const char* key, const char* name,
                                                    uint32_t* type) noexcept {
  return _bestGetRegistryValue(HKEY_LOCAL_MACHINE, key, name, type);
}

extern "C" KMX_API char* _bestGetRemoteRegistryValue(const char* key, const char* name,
                                                     uint32_t* type) noexcept {
  try {
    const char* owner = kmx::env::ownerMachine();
    if (kmx::os::regConnect(owner) != kmx::os::RegResult::ok) return nullptr;
    return kmx::env::readValue(owner, key, name, type);
  } catch (...) {
    return nullptr;
  }
}

namespace {

char* profileRead(const char* base, const char* instance, const char* suffix, const char* name,
                  uint32_t* type) {
  if (!name) return nullptr;
  try {
    std::string key = base;
    if (instance) key += instance;
    if (suffix) key += suffix;
    return _bestGetRemoteRegistryValue(key.c_str(), name, type);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

extern "C" KMX_API char* _bestGetRegRqlGlobal(const char* name, uint32_t* type) noexcept {
  return profileRead(kmx::env::kRqlGlobalKey, nullptr, nullptr, name, type);
}

extern "C" KMX_API char* _bestGetRegRqlInstance(const char* instance, const char* name,
                                                uint32_t* type) noexcept {
  return instance ? profileRead(kmx::env::kRqlProfilesKey, instance, nullptr, name, type) : nullptr;
}

extern "C" KMX_API char* _bestGetRegKmxGlobal(const char* name, uint32_t* type) noexcept {
  return profileRead(kmx::env::kKmxGlobalKey, nullptr, nullptr, name, type);
}

extern "C" KMX_API char* _bestGetRegKmxInstance(const char* instance, const char* name,
                                                uint32_t* type) noexcept {
  return instance ? profileRead(kmx::env::kKmxProfilesKey, instance, nullptr, name, type) : nullptr;
}

extern "C" KMX_API char* _bestGetRegKmxNode(const char* instance, long node, const char* name,
                                            uint32_t* type) noexcept {
  if (!instance) return nullptr;
  try {
    std::string suffix = "\\NODES\\" + std::to_string(node);
    return profileRead(kmx::env::kKmxProfilesKey, instance, suffix.c_str(), name, type);
  } catch (...) {
    return nullptr;
  }
}

// ---- exported: the cache ------------------------------------------------------------------

extern "C" KMX_API const char* _bestGetenv(const char* name) noexcept {
  if (!name || !*name) return nullptr;
  char* found = nullptr;
  try {
    kmx::env::Cache& c = cache();
    IString key(name);
    {
      std::lock_guard<std::mutex> lock(cacheMutex());
      if (void* v = c.envDataMap.elementWithKey(key)) return static_cast<const char*>(v);
    }
    // The registry is read outside the lock; two threads that miss at once both look,
    // and the first to add wins.
    found = kmx::env::getenvDep(name);
    if (!found) return nullptr;
    std::lock_guard<std::mutex> lock(cacheMutex());
    if (void* v = c.envDataMap.elementWithKey(key)) {
      std::free(found);
      return static_cast<const char*>(v);
    }
    c.envDataMap.add(key, found);
    return found;
  } catch (...) {
    std::free(found);
    return nullptr;
  }
}

extern "C" KMX_API const char* _bestGetInstanceName(void) noexcept {
  try {
    cache();
  } catch (...) {
    // Without a cache the instance name may still be known.
  }
  return kmx::env::gInstance.load();
}

extern "C" KMX_API void _bestSetInstanceName(const char* inst) noexcept {
  kmx::env::publish(kmx::env::gInstance, inst);
}

extern "C" KMX_API void _bestSetInstanceOwner(const char* inst) noexcept {
  kmx::env::publish(kmx::env::gOwner, inst);
}

extern "C" KMX_API const char* _bestGetMachineName(void) noexcept {
  return kmx::env::cachedText(&kmx::env::Cache::machineName);
}

extern "C" KMX_API const char* _bestGetDataPath(void) noexcept {
  return kmx::env::cachedText(&kmx::env::Cache::dataPath);
}

extern "C" KMX_API char* _bestGetEnvironmentList(void) noexcept {
  try {
    std::string text;
    for (const char* name : kmx::env::kListedVariables) {
      const char* v = std::getenv(name);
      text += name;
      text += '=';
      text += v ? v : "(null)";
      text += '\n';
    }
    return kmx::env::dupText(text);
  } catch (...) {
    return nullptr;
  }
}
