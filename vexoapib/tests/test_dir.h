// test_dir.h: a temporary directory for the engine's tests, removed with its contents.
#ifndef VEXO_TEST_DIR_H
#define VEXO_TEST_DIR_H

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace vexotest {

// Owns a fresh directory under the system temporary directory. Copying is deleted so that only one
// destructor removes it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vexotestXXXXXX").string();
    // mkdtemp replaces the XXXXXX in place inside the string's buffer. The tests cannot run
    // without the directory, so failure aborts.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload of remove_all reports failure there instead of throwing from a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string currentDir() {
  char buf[PATH_MAX];
  // Returns an empty string if getcwd fails.
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

}  // namespace vexotest

#endif
