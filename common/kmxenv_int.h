// kmxenv_int.h: the process-wide environment cache and the text helpers of the path and
// process functions, shared by files of common/ only.
#ifndef KMXENV_INT_H
#define KMXENV_INT_H

#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "kmxmap.h"

namespace kmx::env {

// Filled once by cache(); after that only the maps change, under cacheMutex().
struct Cache {
  std::string machineName;   // this machine's computer name
  std::string dataPath;      // the absolute data path, or empty
  std::string instancePath;  // the absolute instance path of the database manager
  std::string instance;      // the instance name the paths were built for
  std::string nodeListFile;  // <instance path>/<instance>/rqlnodes.cfg
  std::string logFile;       // <data>/kmx.log
  KmxStringMap envDataMap;   // variable name -> char* value (never freed)
  KmxIntMap nodeDataMap;     // node -> char* node data directory (never freed)
  KmxIntMap vexoDataMap;     // node -> KmxStringMap* database -> char* directory
  KmxIntMap logDataMap;      // node -> char* node log file (never freed)
};

// The cache, filled on the first call of the process (once, also under concurrent
// first calls).
Cache& cache();

// The one lock around every find-and-add of the cache's maps.
std::mutex& cacheMutex();

// One text of the cache (cachedText(&Cache::dataPath)), or null when the cache cannot be
// filled.
const char* cachedText(const std::string Cache::*text) noexcept;

// Duplicates text with malloc (for strings that cross the C interface); null when
// memory is short.
char* dupText(const std::string& text) noexcept;

// Puts into *out format with its "%s", in order, replaced by texts and "%%" by "%". Returns
// how many "%s" it filled, or -1 (*out unchanged) when format holds any other "%" sequence
// or more "%s" than there are texts.
int fillStrings(const char* format, std::initializer_list<std::string_view> texts, std::string* out);

}  // namespace kmx::env

#endif
