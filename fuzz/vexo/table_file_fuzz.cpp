// Fuzz target: the input bytes become a table file in a private data-source directory;
// the engine opens it read-only, walks it, looks up every walked key with and without its
// zero byte, and closes it. The walk is bounded so that a looping file cannot hang a run.
// The btree library prints its own lines on standard error for damaged files.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kmxvexo.h"

namespace {

constexpr int kMaxRecords = 20000;

// A private directory, removed when the process ends.
struct DataSource {
  DataSource() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vexofuzzXXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~DataSource() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

const std::string& tableDataSource() {
  static const DataSource dir;
  return dir.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = tableDataSource() + "/table";
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, out);
  std::fclose(out);

  ZvDbmConnectClass connection;
  if (connection.Connect(tableDataSource().c_str(), "r") != 0) return 0;
  ZvDbmDatabaseClass table(connection);
  if (table.Open("table") != 0) return 0;
  std::vector<std::vector<unsigned char>> keys;
  {
    std::unique_ptr<ZvDbIteratorClass> it(table.CreateIterator());
    ZvDatumClass key, value;
    for (int n = 0; it != nullptr && it->More() && n < kMaxRecords; ++n) {
      if (it->Next(key, value, NextKey) != 0) break;
      if (keys.size() < 64) keys.emplace_back(key.bytes, key.bytes + key.size);
    }
  }
  for (const auto& k : keys) {
    // Each lookup key lives in an allocation of exactly its length.
    for (size_t length : {k.size(), k.empty() ? size_t{0} : k.size() - 1}) {
      std::unique_ptr<unsigned char[]> exact(new unsigned char[length > 0 ? length : 1]);
      std::copy(k.begin(), k.begin() + static_cast<std::ptrdiff_t>(length), exact.get());
      ZvDatumClass key, value;
      key.Set(static_cast<uint32_t>(length), exact.get(), leaveAlone);
      table.Retrieve(key, value);
    }
  }
  table.Close();
  return 0;
}
