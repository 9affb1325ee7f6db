// query_catalog_names.h: the catalog names of catalogued columns, kept between searches so
// that a search does not ask the database for its column's catalog every time.
//
// A name is kept with what tells the catalog's files apart: for each catalog directory of
// the database, whether the catalog's index file ("FeatIdx.<name>") is there and its
// device, inode, size, modification and change times. Every way a column gets, loses or
// changes its catalog creates or removes those files (create makes them anew after
// removing any of the name, delete removes them), whichever process does it, and this
// process's own catalog requests also change vexoCatalogsGeneration. A kept name is used
// only while both are as they were when the name was read from the database; else the
// caller reads it again. A name is not kept while its files were written within the last
// two seconds (a file system's clock may not tell two changes within one tick apart), nor
// when no directory holds its catalog; a column without a catalog is never kept.
#ifndef KMX_NSQLSERV_QUERY_CATALOG_NAMES_H
#define KMX_NSQLSERV_QUERY_CATALOG_NAMES_H

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "file_identity.h"
#include "kmxapi.h"

namespace kmx::qry {

class KMX_API CatalogNames {
 public:
  // Which column of which database, looked up with which user's rights.
  struct Column {
    std::string database;
    std::string user;
    std::string table;  // qualified, upper case
    std::string column;
  };

  // The one of the process.
  static CatalogNames& instance();

  // The state a lookup starts from: read it before the database is asked, and give it to
  // keep() with the answer.
  static uint64_t generation() noexcept;

  // The kept name of the column, when its catalog's files in directories are as they were
  // and no catalog of this process was created or deleted since it was kept.
  bool find(const Column& column, const std::vector<std::string>& directories, std::string& name);

  // Keeps the name the database gave for the column (a lookup that started at generation),
  // unless its files were written within two seconds of now (nanoseconds of the real-time clock;
  // 0 reads the clock) or no directory holds its catalog.
  void keep(const Column& column, const std::vector<std::string>& directories, const std::string& name,
            uint64_t generation, int64_t now = 0);

  void clear();

 private:
  struct FileState {
    bool present = false;
    kmx::os::FileIdentity id;
    bool operator==(const FileState& o) const;
  };
  struct Entry {
    std::string name;
    uint64_t generation = 0;
    std::vector<std::string> directories;
    std::vector<FileState> files;
  };
  static std::vector<FileState> filesOf(const std::vector<std::string>& directories, const std::string& name);
  static std::string keyOf(const Column& column);

  std::mutex _lock;
  std::unordered_map<std::string, Entry> _entries;
};

}  // namespace kmx::qry

#endif  // KMX_NSQLSERV_QUERY_CATALOG_NAMES_H
