// nbase_test_util.h: helpers of the nbase tests: a scratch directory tree removed at the
// end, the directory-list variables cleared for a test and restored after it, and small
// file helpers.
#ifndef NBASE_TEST_UTIL_H
#define NBASE_TEST_UTIL_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nbase_test {

namespace fs = std::filesystem;

// A fresh directory under $TMPDIR (else /tmp), removed with everything in it at the end,
// also when a test made parts of it read-only.
class ScratchDir {
 public:
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/nbase_test_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) ADD_FAILURE() << "cannot make a scratch directory";
    root_ = buf.data();
  }
  ~ScratchDir() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& root() const { return root_; }
  // root/rel
  std::string path(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }
  // Makes directory root/rel (and its parents) and returns its path.
  std::string dir(const std::string& rel) const {
    fs::create_directories(path(rel));
    return path(rel);
  }
  // Writes content into root/rel, making its directory, and returns its path.
  std::string file(const std::string& rel, const std::string& content = "content") const {
    fs::create_directories(fs::path(path(rel)).parent_path());
    std::ofstream(path(rel), std::ios::binary) << content;
    return path(rel);
  }

 private:
  std::string root_;
};

// Unsets the given variables for the life of the object and then puts back what was there.
class EnvScope {
 public:
  explicit EnvScope(std::vector<std::string> names) {
    for (const std::string& n : names) {
      const char* v = std::getenv(n.c_str());
      saved_[n] = v ? std::make_unique<std::string>(v) : nullptr;
      ::unsetenv(n.c_str());
    }
  }
  ~EnvScope() {
    for (const auto& [n, v] : saved_) {
      if (v)
        ::setenv(n.c_str(), v->c_str(), 1);
      else
        ::unsetenv(n.c_str());
    }
  }
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

  // Sets name (one of those given) to value; a null value leaves it unset.
  static void set(const std::string& name, const char* value) {
    if (value)
      ::setenv(name.c_str(), value, 1);
    else
      ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::unique_ptr<std::string>> saved_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool exists(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// Every entry below dir, as sorted paths relative to it.
inline std::vector<std::string> listTree(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace nbase_test

#endif
