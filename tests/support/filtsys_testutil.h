// filtsys_testutil.h: what the stream-layer tests share: a scratch directory, file
// helpers, a memory stream, and small filters of known behaviour (a byte-xor coder, a
// revealing add-one coder with a tail, a memory sink, a counting source).
#ifndef KMX_TESTS_SUPPORT_FILTSYS_TESTUTIL_H
#define KMX_TESTS_SUPPORT_FILTSYS_TESTUTIL_H

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "filtsys.h"

namespace filtsys_test {

// A fresh directory under the system's temporary directory, removed with its files.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/filtsys_test_XXXXXX";
    const char* made = mkdtemp(tmpl);
    EXPECT_NE(made, nullptr);
    path_ = made != nullptr ? made : "/tmp";
  }
  ~ScratchDir() {
    const std::string cmd = "rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << path_;
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// While it lives, a file written by this process holds at most `bytes` bytes: a write past
// that fails with EFBIG (SIGXFSZ is ignored meanwhile). A write failure on a regular file, for
// the tests of what a stream reports when its file cannot take more.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldAction_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldAction_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*oldAction_)(int) = SIG_DFL;
};

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Bytes 0..255 repeated, varied by a seed, so that shifted or dropped bytes show.
inline std::string patternBytes(size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed + i / 256) & 0xFF);
  return s;
}

// Number of taken slots from 3 to 99; tests leave none behind.
inline int openStreams() {
  int n = 0;
  for (int i = 3; i < F_NFILES; ++i) n += F_fiofiles[i].oflags != 0 ? 1 : 0;
  return n;
}

// ---- A memory stream: a filter with no operations made whole-data ------------------

inline filter& noOpsFilter() {
  static filter none = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return none;
}

// A read stream over the caller's bytes, which must outlive it.
inline F_FILE* memoryStream(const std::string& bytes) {
  F_FILE* f = F_ffilter(nullptr, &noOpsFilter(), nullptr);
  if (f == nullptr) return nullptr;
  if (bytes.empty()) {
    F_fseteof(f);
    return f;
  }
  auto* data = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()));
  if (F_setvbuf(f, data, 4, static_cast<int>(bytes.size())) != 0) {
    F_fclose(f);
    return nullptr;
  }
  return f;
}

// ---- Memory sink: a write-only filter appending to a std::string -------------------

struct SinkState {
  std::string* out;
  int acceptLimit;  // total bytes it accepts before it starts refusing; -1 no limit
};

inline int sinkOpen(F_FILE* f, void* parms) {
  f->envP = parms;
  return 0;
}
inline int sinkWrite(F_FILE* f, const unsigned char* src, int n) {
  auto* st = static_cast<SinkState*>(f->envP);
  int take = n;
  if (st->acceptLimit >= 0) {
    const int room = st->acceptLimit - static_cast<int>(st->out->size());
    take = room < n ? (room > 0 ? room : 0) : n;
  }
  st->out->append(reinterpret_cast<const char*>(src), static_cast<size_t>(take));
  return take;
}
inline filter& sinkFilter() {
  static filter sink = {sinkOpen, nullptr, nullptr, sinkWrite, nullptr, nullptr, nullptr, nullptr, nullptr};
  return sink;
}

// ---- Xor coder: read and write, byte by byte through the stream underneath ----------

inline int xorOpen(F_FILE* f, void* parms) {
  f->envP = new unsigned char(*static_cast<unsigned char*>(parms));
  return 0;
}
inline int xorRead(F_FILE* f, unsigned char* dest, int n) {
  const unsigned char key = *static_cast<unsigned char*>(f->envP);
  int i = 0;
  for (; i < n; ++i) {
    const int c = F_fgetc(f->fd);
    if (c < 0) break;
    dest[i] = static_cast<unsigned char>(c ^ key);
  }
  return i;
}
inline int xorWrite(F_FILE* f, const unsigned char* src, int n) {
  const unsigned char key = *static_cast<unsigned char*>(f->envP);
  std::vector<unsigned char> coded(src, src + n);
  for (auto& b : coded) b ^= key;
  return F_fwrite(coded.data(), 1, n, f->fd);
}
inline int xorClose(F_FILE* f) {
  delete static_cast<unsigned char*>(f->envP);
  return 0;
}
inline filter& xorFilter() {
  static filter x = {xorOpen, xorRead, nullptr, xorWrite, nullptr, nullptr, nullptr, xorClose, nullptr};
  return x;
}

// ---- Add-one coder: reveals on read, groups of 4 on write, a tail at close ----------
//
// Read: each byte of the stream underneath plus one, revealed 13 at a time from a buffer
// of its own. Write: each byte minus one, sent down in groups of 4; closing sends the
// last partial group and the tail "~END".

struct AddState {
  unsigned char line[13];
  unsigned char group[4];
  int grouped;
};

inline int addOpen(F_FILE* f, void*) {
  f->envP = new AddState{};
  return 0;
}
inline int addReveal(F_FILE* f, unsigned char** where, int) {
  auto* st = static_cast<AddState*>(f->envP);
  const int n = F_fread(st->line, 1, sizeof st->line, f->fd);
  if (n <= 0) {
    F_fseteof(f);
    return 0;
  }
  for (int i = 0; i < n; ++i) st->line[i] = static_cast<unsigned char>(st->line[i] + 1);
  F_setvbuf(f, st->line, 1, n);
  *where = st->line;
  return n;
}
inline int addWrite(F_FILE* f, const unsigned char* src, int n) {
  auto* st = static_cast<AddState*>(f->envP);
  for (int i = 0; i < n; ++i) {
    st->group[st->grouped++] = static_cast<unsigned char>(src[i] - 1);
    if (st->grouped == 4) {
      if (F_fwrite(st->group, 1, 4, f->fd) != 4) return i;
      st->grouped = 0;
    }
  }
  return n;
}
inline int addClose(F_FILE* f) {
  auto* st = static_cast<AddState*>(f->envP);
  int rc = 0;
  if ((f->oflags & F_O_WRITE) != 0) {
    if (st->grouped > 0 && F_fwrite(st->group, 1, st->grouped, f->fd) != st->grouped) rc = -1;
    if (F_fwrite("~END", 1, 4, f->fd) != 4) rc = -1;
  }
  delete st;
  return rc;
}
inline filter& addReadFilter() {
  static filter a = {addOpen, nullptr, addReveal, nullptr, nullptr, nullptr, nullptr, addClose, nullptr};
  return a;
}
inline filter& addWriteFilter() {
  static filter a = {addOpen, nullptr, nullptr, addWrite, nullptr, nullptr, nullptr, addClose, nullptr};
  return a;
}

// What the two coders make of plain bytes, computed independently of the filters.
inline std::string xorBytes(std::string s, unsigned char key) {
  for (auto& c : s) c = static_cast<char>(c ^ key);
  return s;
}
inline std::string addBytes(std::string s, int delta) {
  for (auto& c : s) c = static_cast<char>(static_cast<unsigned char>(c) + delta);
  return s;
}

// ---- Counting source: a read filter over a std::string with optional seek/tell ------

struct SourceState {
  std::string data;
  size_t pos = 0;
  int shortAfter = -1;  // deliver at most this many bytes in total; -1 all
  int failWith = 0;     // nonzero: every read returns this negative value
  int reads = 0;
  std::vector<std::pair<long, int>> seeks;  // offset and origin of each FilterSeek
};

inline int sourceOpen(F_FILE* f, void* parms) {
  f->envP = parms;
  return 0;
}
inline int sourceRead(F_FILE* f, unsigned char* dest, int n) {
  auto* st = static_cast<SourceState*>(f->envP);
  ++st->reads;
  if (st->failWith != 0) return st->failWith;
  size_t end = st->data.size();
  if (st->shortAfter >= 0 && static_cast<size_t>(st->shortAfter) < end)
    end = static_cast<size_t>(st->shortAfter);
  const size_t k = st->pos < end ? std::min(end - st->pos, static_cast<size_t>(n)) : 0;
  std::memcpy(dest, st->data.data() + st->pos, k);
  st->pos += k;
  return static_cast<int>(k);
}
inline int sourceSeek(F_FILE* f, long offset, int origin) {
  auto* st = static_cast<SourceState*>(f->envP);
  st->seeks.emplace_back(offset, origin);
  const long base = origin == 0   ? 0
                    : origin == 1 ? static_cast<long>(st->pos)
                                  : static_cast<long>(st->data.size());
  const long pos = base + offset;
  if (pos < 0 || pos > static_cast<long>(st->data.size())) return -1;
  st->pos = static_cast<size_t>(pos);
  return 0;
}
inline long sourceTell(F_FILE* f) { return static_cast<long>(static_cast<SourceState*>(f->envP)->pos); }

inline filter& seekableSource() {
  static filter s = {sourceOpen, sourceRead, nullptr, nullptr, sourceSeek,
                     sourceTell, nullptr,    nullptr, nullptr};
  return s;
}
inline filter& plainSource() {
  static filter s = {sourceOpen, sourceRead, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return s;
}

// Reads a stream to its end with F_fread in pieces of `piece` bytes.
inline std::string drain(F_FILE* f, int piece = 100) {
  std::string out;
  std::vector<char> buf(static_cast<size_t>(piece));
  for (;;) {
    const int n = F_fread(buf.data(), 1, piece, f);
    if (n <= 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

// Every test leaves the stream table as it found it.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    F_FILE* probe = F_fopen("%stdin", "r");  // initialises the layer
    ASSERT_NE(probe, nullptr);
    before_ = openStreams();
  }
  void TearDown() override { EXPECT_EQ(openStreams(), before_) << "a test left streams open"; }

  int before_ = 0;  // streams already open when the test began
};

}  // namespace filtsys_test

#endif
