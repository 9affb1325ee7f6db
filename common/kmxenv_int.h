// kmxenv_int.h: the process-wide environment cache, shared by kmxenv.cpp and
// kmxpath.cpp only.
#ifndef KMXENV_INT_H
#define KMXENV_INT_H

#include <mutex>
#include <string>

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

// Duplicates text with malloc (for strings that cross the C interface); null when
// memory is short.
char* dupText(const std::string& text) noexcept;

}  // namespace kmx::env

#endif
