// kmxpath.cpp: instance, node, log, trace and top-directory paths, and file name
// normalisation.
//
// Divided into: helpers; instance and node paths; log and trace files; the top directory
// and its files; file name normalisation.
#include "kmxpath.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "kmxenv.h"
#include "kmxenv_int.h"

using kmx::env::cache;
using kmx::env::cacheMutex;
using kmx::env::dupText;
using kmx::env::fillStrings;

namespace {

// ---- helpers ------------------------------------------------------------------------------

constexpr size_t kPathBufferSize = 1001;  // the top-directory getters' buffer

bool nodeInRange(long node) { return node >= INT32_MIN && node <= INT32_MAX; }

// The node number zero-filled to at least four digits ("0003", "12345", "-003").
std::string nodeDigits(long node) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04ld", node);
  return buf;
}

// A single path component that stays inside its directory: not empty, ".", ".." and no
// "/". Names such as database names arrive from clients and must not climb out.
bool isPlainName(const char* name) {
  return name && *name && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
         std::strchr(name, '/') == nullptr;
}

// The first four characters of a program name ("kmx" for none).
std::string shortName(const char* name) {
  std::string n = (name && *name) ? name : "kmx";
  if (n.size() > 4) n.resize(4);
  return n;
}

// Returns path from the calling thread's buffer, or null when it does not fit.
const char* inPathBuffer(const std::string& path) {
  thread_local char pathname[kPathBufferSize];
  if (path.size() >= sizeof pathname) return nullptr;
  std::memcpy(pathname, path.c_str(), path.size() + 1);
  return pathname;
}

// A cached string of an integer map, made by build() when the key is absent.
template <typename Build>
const char* cachedNodeString(KmxIntMap& map, long node, Build build) {
  std::lock_guard<std::mutex> lock(cacheMutex());
  if (void* v = map.elementWithKey(node)) return static_cast<const char*>(v);
  char* s = dupText(build());
  if (!s) return nullptr;
  if (!map.add(node, s)) {
    std::free(s);
    return nullptr;
  }
  return s;
}

// The log or trace file of a program: its short name (see shortName) in the data path. A
// name that is not a plain name (see isPlainName) is refused, so none can climb out.
char* programFile(const char* name, long node, bool withNode, const char* ext) {
  if (name && *name && !isPlainName(name)) return nullptr;
  try {
    std::string path = cache().dataPath + "/" + shortName(name);
    if (withNode && node >= 0) path += nodeDigits(node);
    path += ext;
    return dupText(path);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

namespace kmx::env {

int fillStrings(const char* format, std::initializer_list<std::string_view> texts, std::string* out) {
  std::string r;
  auto next = texts.begin();
  for (const char* p = format; *p; ++p) {
    if (*p != '%') {
      r += *p;
      continue;
    }
    ++p;
    if (*p == '%') {
      r += '%';
    } else if (*p == 's' && next != texts.end()) {
      r += *next++;
    } else {
      return -1;
    }
  }
  *out = std::move(r);
  return static_cast<int>(next - texts.begin());
}

}  // namespace kmx::env

// ---- instance and node paths --------------------------------------------------------------

extern "C" KMX_API const char* _bestGetInstancePath(void) noexcept {
  return kmx::env::cachedText(&kmx::env::Cache::instancePath);
}

extern "C" KMX_API const char* _bestGetNodeListFile(void) noexcept {
  return kmx::env::cachedText(&kmx::env::Cache::nodeListFile);
}

extern "C" KMX_API const char* _bestGetNodeDataPath(long node) noexcept {
  // The per-node maps have 32-bit keys: a wider node would share another node's entry.
  if (!nodeInRange(node)) return nullptr;
  try {
    kmx::env::Cache& c = cache();
    return cachedNodeString(c.nodeDataMap, node, [&] { return c.dataPath + "/NODE" + nodeDigits(node); });
  } catch (...) {
    return nullptr;
  }
}

extern "C" KMX_API const char* _bestGetVexoDataPath(long node, const char* database) noexcept {
  if (!nodeInRange(node) || !isPlainName(database)) return nullptr;
  char* s = nullptr;
  try {
    kmx::env::Cache& c = cache();
    std::lock_guard<std::mutex> lock(cacheMutex());
    auto* dbs = static_cast<KmxStringMap*>(c.vexoDataMap.elementWithKey(node));
    if (!dbs) {
      dbs = new KmxStringMap();
      if (!c.vexoDataMap.add(node, dbs)) {
        delete dbs;
        return nullptr;
      }
    }
    IString key(database);
    if (void* v = dbs->elementWithKey(key)) return static_cast<const char*>(v);
    s = dupText(c.dataPath + "/NODE" + nodeDigits(node) + "/VEXO/" + database);
    if (!s || !dbs->add(key, s)) {
      std::free(s);
      return nullptr;
    }
    return s;
  } catch (...) {
    std::free(s);
    return nullptr;
  }
}

extern "C" KMX_API char* _bestGetRedistDataPath(const char* filename) noexcept {
  if (!isPlainName(filename)) return nullptr;
  try {
    // One directory per instance, in the instance's own directory (which its owner holds):
    // <instance path>/<instance>/kmx/redist, as kmxicrt makes it.
    const std::string path = cache().instancePath;
    const char* inst = _bestGetInstanceName();
    if (!inst || !isPlainName(inst)) return nullptr;
    return dupText(path + "/" + inst + "/kmx/redist/" + filename);
  } catch (...) {
    return nullptr;
  }
}

// ---- log and trace files ------------------------------------------------------------------

extern "C" KMX_API const char* _bestGetLogFile(long node) noexcept {
  try {
    kmx::env::Cache& c = cache();
    if (node < 0) return c.logFile.c_str();
    if (!nodeInRange(node)) return nullptr;
    return cachedNodeString(c.logDataMap, node, [&] {
      std::string n = nodeDigits(node);
      return c.dataPath + "/NODE" + n + "/kmx" + n + ".log";
    });
  } catch (...) {
    return nullptr;
  }
}

extern "C" KMX_API char* kmxGetLogFile(const char* name) noexcept {
  return programFile(name, -1, false, ".log");
}

extern "C" KMX_API char* kmxGetNodeLogFile(const char* name, long node) noexcept {
  return programFile(name, node, true, ".log");
}

extern "C" KMX_API char* kmxGetTraceFile(const char* name) noexcept {
  return programFile(name, -1, false, ".trc");
}

extern "C" KMX_API char* kmxGetNodeTraceFile(const char* name, long node) noexcept {
  return programFile(name, node, true, ".trc");
}

// ---- the top directory and its files ------------------------------------------------------

extern "C" KMX_API const char* _bestGetMMTop(void) noexcept {
  static std::once_flag once;
  static const std::string* top = nullptr;  // never destroyed, like the cache
  try {
    std::call_once(once, [] {
      std::string t;
      if (const char* mmtop = _bestGetenv("RQLMMTOP")) {
        t = mmtop;
      } else if (const char* kmxpath = _bestGetenv("KMXPATH")) {
        const char* inst = _bestGetInstanceName();
        t = std::string(kmxpath) + "/INSTANCE/" + (inst ? inst : "");
      } else {
        // Without either variable the product's files live in the instance directory.
        t = cache().instancePath;
      }
      top = new std::string(std::move(t));
    });
    return top->c_str();
  } catch (...) {
    return nullptr;
  }
}

extern "C" KMX_API const char* _bestGetInstanceFile(const char* path, const char* fname) noexcept {
  if (!path || !isPlainName(fname)) return nullptr;
  try {
    const char* top = _bestGetMMTop();
    std::string out;
    if (!top || fillStrings(path, {top, fname}, &out) != 2) return nullptr;
    return inPathBuffer(out);
  } catch (...) {
    return nullptr;
  }
}

extern "C" KMX_API const char* _bestGetSettingsFile(const char* fname) noexcept {
  return _bestGetInstanceFile("%s/%s.set", fname);
}

extern "C" KMX_API const char* _bestGetTraceFile(const char* fname) noexcept {
  return _bestGetInstanceFile("%s/trace/%s.trc", fname);
}

extern "C" KMX_API const char* _bestGetServerFile(const char* fname) noexcept {
  return _bestGetInstanceFile("%s/%s", fname);
}

// ---- file name normalisation --------------------------------------------------------------

extern "C" KMX_API int _bestConvertFilename(char* filename) noexcept {
  if (!filename || !*filename) return 0;
  char* start = filename;
  if (std::isalpha(static_cast<unsigned char>(filename[0])) && filename[1] == ':') start = filename + 2;
  if (std::strchr(start, '/')) return 0;  // already in this system's form
  if (std::strchr(start, '\\')) {
    // Move the part after the drive prefix to the front, all separators made "/".
    char* out = filename;
    for (const char* in = start; *in; ++in, ++out) *out = (*in == '\\' || *in == ':') ? '/' : *in;
    *out = '\0';
    return 0;
  }
  if (std::strchr(start, ':')) {
    for (char* p = filename; *p; ++p)
      if (*p == ':') *p = '/';
  }
  return 0;
}
