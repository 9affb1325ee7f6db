// mkdbm_copy_test.cpp: the save and restore copy of mkdbm. Whatever the backup held before
// (nothing, the same bytes, a longer, shorter or partly different file), it ends holding the
// catalog file's bytes; a missing source leaves it alone, one that is there and cannot be read
// fails saying why; a backup that is no regular file is refused without waiting on it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "redist_int.h"

namespace {

class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/redistcopy.XXXXXX";
    path_ = ::mkdtemp(t);
  }
  ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string fileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// n bytes that differ from page to page, so that a page written at the wrong place shows.
std::string bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 7 + i / 4096) & 0xff);
  return s;
}

// Blocks of 3 pages: the files below span several blocks and end inside a page.
constexpr size_t kBlock = 3 * 4096;

int copy(const std::string& from, const std::string& to) {
  std::vector<char> buf(kBlock), old(kBlock);
  return kmx::redist::copyCatalogFile(from, to, buf, old);
}

TEST(MkdbmCopy, BackupEndsHoldingTheFileWhateverItHeldBefore) {
  const std::string source = bytes(5 * kBlock + 1234, 1);
  std::string changedInTheMiddle = source;
  changedInTheMiddle[2 * kBlock + 5000] ^= 0x55;
  changedInTheMiddle[4 * kBlock + 17] ^= 0x01;
  std::string changedAtTheEnd = source;
  changedAtTheEnd.back() ^= 0x10;
  struct Case {
    const char* what;
    std::optional<std::string> backup;  // none: no backup yet
    std::string file;
  };
  const Case cases[] = {
      {"no backup yet", std::nullopt, source},
      {"the same bytes", source, source},
      {"pages changed in the middle", changedInTheMiddle, source},
      {"the last byte changed", changedAtTheEnd, source},
      {"a longer backup", source + bytes(3 * kBlock, 2), source},
      {"a shorter backup", source.substr(0, kBlock + 10), source},
      {"an empty backup", std::string(), source},
      {"an empty file", source, std::string()},
      {"a file of exactly two blocks", source, source.substr(0, 2 * kBlock)},
      {"an entirely different backup", bytes(5 * kBlock + 1234, 9), source},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string file = dir.path() + "/ColorHiF.Q1";
    const std::string backup = file + "X";
    writeFile(file, c.file);
    if (c.backup) writeFile(backup, *c.backup);
    EXPECT_EQ(copy(file, backup), 0);
    EXPECT_EQ(fileText(backup), c.file);
    EXPECT_EQ(fileText(file), c.file);
    // The restore is the same copy the other way.
    writeFile(file, changedInTheMiddle + "tail");
    EXPECT_EQ(copy(backup, file), 0);
    EXPECT_EQ(fileText(file), c.file);
  }
}

TEST(MkdbmCopy, MissingSourceOrBackupThatIsNoRegularFile) {
  TempDir dir;
  const std::string file = dir.path() + "/FeatIdx.Q1";
  const std::string backup = file + "X";
  writeFile(backup, "old backup");
  // A node without the catalog: nothing to copy, the backup stays as it is.
  EXPECT_EQ(copy(file, backup), 1);
  EXPECT_EQ(fileText(backup), "old backup");
  // A source that is there and cannot be read is no missing file: the copy fails, saying why,
  // and the backup stays as it is.
  ASSERT_EQ(::mkdir((dir.path() + "/adir").c_str(), 0700), 0);
  const std::string unreadable = dir.path() + "/ColorFeF.Q1";
  writeFile(unreadable, bytes(5000, 4));
  ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);
  const std::string linked = dir.path() + "/TextureF.Q1";
  ASSERT_EQ(::symlink(unreadable.c_str(), linked.c_str()), 0);
  struct {
    const char* what;
    std::string from;
    const char* reason;
  } sources[] = {{"a directory", dir.path() + "/adir", "it is no regular file"},
                 {"a link", linked, std::strerror(ELOOP)},
                 {"no access", unreadable, std::strerror(EACCES)}};
  for (const auto& c : sources) {
    SCOPED_TRACE(c.what);
    if (::geteuid() == 0 && c.reason == std::string(std::strerror(EACCES))) continue;  // root reads it
    std::vector<char> buf(kBlock), old(kBlock);
    std::string reason;
    EXPECT_EQ(kmx::redist::copyCatalogFile(c.from, backup, buf, old, &reason), -3);
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(fileText(backup), "old backup");
  }

  writeFile(file, bytes(10000, 3));
  const std::string target = dir.path() + "/elsewhere";
  writeFile(target, "not to be written");
  const std::string link = dir.path() + "/ColorFeF.Q1X";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(copy(file, link), -1);
  EXPECT_EQ(fileText(target), "not to be written");

  // A fifo in place of the backup: refused at once, not waited on for a reader.
  const std::string fifo = dir.path() + "/ColorHiF.Q1X";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto result = std::async(std::launch::async, [&] { return copy(file, fifo); });
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Let the blocked copy go before failing.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    result.wait();
    if (reader >= 0) ::close(reader);
    FAIL() << "the copy waited on a fifo";
  }
  EXPECT_EQ(result.get(), -1);
}

}  // namespace
