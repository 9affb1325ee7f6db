// system_test.cpp: the system filter (files, modes, the directory search, whole-file
// reveal, the standard streams), imported C run-time files and temporary streams.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "filtsys_testutil.h"

namespace filtsys_test {
namespace {

// Runs a test inside a scratch directory with TALLPATH and PSFILES under its control;
// the working directory and both variables are restored afterwards.
class SystemTest : public StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    saveVar("TALLPATH", tallpath_);
    saveVar("PSFILES", psfiles_);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    unsetenv("TALLPATH");
    unsetenv("PSFILES");
  }
  void TearDown() override {
    EXPECT_EQ(chdir(oldCwd_.c_str()), 0);
    restoreVar("TALLPATH", tallpath_);
    restoreVar("PSFILES", psfiles_);
    StreamTest::TearDown();
  }
  std::string in(const std::string& rel) const { return dir_.file(rel); }
  void makeDir(const std::string& rel) const { ASSERT_EQ(mkdir(in(rel).c_str(), 0755), 0); }

  ScratchDir dir_;

 private:
  struct Saved {
    bool set = false;
    std::string value;
  };
  static void saveVar(const char* name, Saved& s) {
    const char* v = getenv(name);
    s.set = v != nullptr;
    s.value = v != nullptr ? v : "";
  }
  static void restoreVar(const char* name, const Saved& s) {
    if (s.set) {
      setenv(name, s.value.c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  std::string oldCwd_;
  Saved tallpath_, psfiles_;
};

// ---- Modes --------------------------------------------------------------------------

struct ModeCase {
  const char* mode;
  int fmode;  // F_fmode of the opened stream; 0: the open fails with errno 36
};

class ModeTest : public SystemTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTest, ModeTextDecidesTheDirections) {
  const ModeCase& c = GetParam();
  writeFile(in("m.bin"), "mode");
  errno = 0;
  F_FILE* f = F_fopen("m.bin", c.mode);
  if (c.fmode == 0) {
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(errno, F_EBADMODE);
    EXPECT_EQ(readFile(in("m.bin")), "mode");  // a refused mode never truncates
    return;
  }
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(F_fmode(f), c.fmode);
  EXPECT_EQ(F_fclose(f), 0);
}

INSTANTIATE_TEST_SUITE_P(System, ModeTest,
                         ::testing::Values(ModeCase{"r", 1}, ModeCase{"rb", 1}, ModeCase{"R", 1},
                                           ModeCase{"rb+", 3}, ModeCase{"r+b", 3}, ModeCase{"r+", 3},
                                           ModeCase{"w", 2}, ModeCase{"wb", 2}, ModeCase{"a", 2},
                                           ModeCase{"ab+", 3}, ModeCase{"rbb", 0}, ModeCase{"rt", 0},
                                           ModeCase{"r++", 0}, ModeCase{"rb+x", 0}, ModeCase{"x", 0},
                                           ModeCase{"", 0}, ModeCase{"wa", 0}));

TEST_F(SystemTest, AppendAndTruncate) {
  writeFile(in("t.txt"), "old text");
  F_FILE* f = F_fopen("t.txt", "a");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(F_fputs("+more", f), 5);
  EXPECT_EQ(F_fclose(f), 0);
  EXPECT_EQ(readFile(in("t.txt")), "old text+more");
  f = F_fopen("t.txt", "wb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(F_fclose(f), 0);
  EXPECT_EQ(readFile(in("t.txt")), "");
}

TEST_F(SystemTest, UpdateInPlace) {
  writeFile(in("u.bin"), "0123456789");
  F_FILE* f = F_fopen("u.bin", "r+b");
  ASSERT_NE(f, nullptr);
  char head[4] = {};
  ASSERT_EQ(F_fread(head, 1, 3, f), 3);
  EXPECT_STREQ(head, "012");
  ASSERT_EQ(F_fseek(f, 5, 0), 0);
  ASSERT_EQ(F_fputs("ab", f), 2);
  ASSERT_EQ(F_fseek(f, 0, 2), 0);
  EXPECT_EQ(F_ftell(f), 10);
  EXPECT_EQ(F_fclose(f), 0);
  EXPECT_EQ(readFile(in("u.bin")), "01234ab789");
}

// ---- The directory search -----------------------------------------------------------

TEST_F(SystemTest, RelativeInputNamesAreSearchedAlongTallpath) {
  makeDir("x");
  makeDir("y");
  writeFile(in("y/a.img"), "from y");
  setenv("TALLPATH", (in("x") + ":" + in("y")).c_str(), 1);
  F_FILE* f = F_fopen("a.img", "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(drain(f), "from y");
  EXPECT_EQ(F_fclose(f), 0);

  writeFile(in("x/a.img"), "from x");
  f = F_fopen("a.img", "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(drain(f), "from x");  // the parts are tried in order
  EXPECT_EQ(F_fclose(f), 0);
}

TEST_F(SystemTest, EmptyPartsAndRunsOfColonsAreSkipped) {
  makeDir("p");
  writeFile(in("p/b.img"), "b");
  setenv("TALLPATH", "::", 1);
  setenv("PSFILES", (":::" + in("p") + "::").c_str(), 1);
  F_FILE* f = F_fopen("b.img", "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(drain(f), "b");
  EXPECT_EQ(F_fclose(f), 0);
}

TEST_F(SystemTest, UnsetTallpathMeansTheCurrentDirectoryBeforePsfiles) {
  makeDir("ps");
  makeDir("sub");
  writeFile(in("ps/c.img"), "ps");
  setenv("PSFILES", in("ps").c_str(), 1);
  F_FILE* f = F_fopen("c.img", "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(drain(f), "ps");
  EXPECT_EQ(F_fclose(f), 0);

  // From another directory the name and "./c.img" miss, and PSFILES finds it.
  ASSERT_EQ(chdir(in("sub").c_str()), 0);
  f = F_fopen("c.img", "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(F_fclose(f), 0);
}

TEST_F(SystemTest, NamesStartingWithDotOrSlashAndWriteModesNeverSearch) {
  makeDir("d");
  writeFile(in("d/e.img"), "e");
  setenv("TALLPATH", in("d").c_str(), 1);
  errno = 0;
  EXPECT_EQ(F_fopen("./e.img", "r"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(F_fopen("/e.img", "r"), nullptr);
  EXPECT_EQ(F_fopen(".e.img", "r"), nullptr);

  // "w" creates the name where it is; "a" and "r+" search like reading.
  F_FILE* f = F_fopen("e.img", "w");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(F_fclose(f), 0);
  EXPECT_TRUE(fileExists(in("e.img")));
  EXPECT_EQ(readFile(in("d/e.img")), "e");
  ASSERT_EQ(unlink(in("e.img").c_str()), 0);
  f = F_fopen("e.img", "r+");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(drain(f), "e");
  EXPECT_EQ(F_fclose(f), 0);
}

TEST_F(SystemTest, CandidatesLongerThanTheSearchAreaArePassedOver) {
  const std::string part(150, 'L');
  makeDir(part);
  makeDir(part + "/" + part);
  const std::string longDir = in(part + "/" + part);
  writeFile(longDir + "/f.img", "long");
  setenv("TALLPATH", longDir.c_str(), 1);
  errno = 0;
  EXPECT_EQ(F_fopen("f.img", "r"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

// ---- Unreadable files and short reads -----------------------------------------------

TEST_F(SystemTest, MissingFileFailsWithTheSystemError) {
  errno = 0;
  EXPECT_EQ(F_fopen("missing.img", "rb"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(F_fopen(in("no/such/dir/out.img").c_str(), "wb"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(SystemTest, ReadErrorIsAnErrorNotTheEnd) {
  // A regular file whose reads fail: this process's memory read at address 0.
  F_FILE* f = F_fopen("/proc/self/mem", "rb");
  ASSERT_NE(f, nullptr);
  char buf[16];
  EXPECT_EQ(F_fread(buf, 1, sizeof buf, f), 0);
  EXPECT_EQ(F_ferror(f), EIO);
  EXPECT_EQ(F_fgetc(f), -1);
  EXPECT_EQ(F_fclose(f), 0);
  // A directory does not open at all.
  makeDir("adir");
  for (const char* mode : {"rb", "wb"}) {
    errno = 0;
    EXPECT_EQ(F_fopen("adir", mode), nullptr) << mode;
    EXPECT_EQ(errno, EISDIR) << mode;
  }
}

TEST_F(SystemTest, FileWithoutReadPermissionDoesNotOpen) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  writeFile(in("secret.img"), "s");
  ASSERT_EQ(chmod(in("secret.img").c_str(), 0), 0);
  errno = 0;
  EXPECT_EQ(F_fopen("secret.img", "rb"), nullptr);
  EXPECT_EQ(errno, EACCES);
}

TEST_F(SystemTest, ShortReadAtTheEndOfAFile) {
  const std::string data = patternBytes(100);
  writeFile(in("s.bin"), data);
  F_FILE* f = F_fopen("s.bin", "rb");
  ASSERT_NE(f, nullptr);
  char buf[300];
  EXPECT_EQ(F_fread(buf, 1, 30, f), 30);
  EXPECT_EQ(F_fread(buf + 30, 1, 200, f), 70);
  EXPECT_EQ(std::string(buf, 100), data);
  EXPECT_NE(F_feof(f), 0);
  EXPECT_EQ(F_ferror(f), 0);
  EXPECT_EQ(F_fread(buf, 1, 1, f), 0);
  EXPECT_EQ(F_fclose(f), 0);
}

TEST_F(SystemTest, WriteFailureIsReported) {
  const FileSizeLimit limit(10);  // the file takes ten bytes, then no more
  F_FILE* f = F_fopen(in("full.bin").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  const std::string data = patternBytes(100);
  EXPECT_EQ(F_fwrite(data.data(), 1, 100, f), 100);  // buffered
  EXPECT_NE(F_fclose(f), 0);
  f = F_fopen(in("full.bin").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  const std::string big = patternBytes(2000);
  EXPECT_LT(F_fwrite(big.data(), 1, 2000, f), 2000);
  EXPECT_NE(F_ferror(f), 0);
  F_fclose(f);
}

// A name a request gives may lead to a FIFO (whose open would wait for a partner for ever),
// a device or a symbolic link: only a regular file opens, and at once.
TEST_F(SystemTest, OnlyRegularFilesOpen) {
  ASSERT_EQ(::mkfifo(in("pipe.bmp").c_str(), 0600), 0);
  writeFile(in("real.bmp"), "BM");
  ASSERT_EQ(::symlink(in("real.bmp").c_str(), in("link.bmp").c_str()), 0);
  ASSERT_EQ(::mkdir(in("dir.bmp").c_str(), 0700), 0);
  for (const std::string& name : {in("pipe.bmp"), in("link.bmp"), in("dir.bmp"), std::string("/dev/null")})
    for (const char* mode : {"rb", "wb", "ab", "r+b"})
      EXPECT_EQ(F_fopen(name.c_str(), mode), nullptr) << name << " " << mode;
  F_FILE* f = F_fopen(in("real.bmp").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(F_fclose(f), 0);
}

// ---- Whole-file reveal --------------------------------------------------------------

TEST_F(SystemTest, RevealReadsTheWholeFileOnce) {
  const std::string data = patternBytes(3000);
  writeFile(in("w.bin"), data);
  F_FILE* f = F_fopen("w.bin", "rb");
  ASSERT_NE(f, nullptr);
  unsigned char* p = nullptr;
  ASSERT_EQ(F_freveal(&p, 1, 2999, f), 512);  // a file larger than asked for is not revealed
  EXPECT_EQ(f->oflags & F_O_WHOLE, 0);
  ASSERT_EQ(F_fclose(f), 0);
  f = F_fopen("w.bin", "rb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(F_freveal(&p, 1, 100000, f), 3000);
  EXPECT_NE(f->oflags & F_O_WHOLE, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p), 3000), data);
  EXPECT_NE(F_feof(f), 0);
  EXPECT_EQ(F_fseek(f, -769, 2), 0);
  EXPECT_EQ(F_ftell(f), 2231);
  EXPECT_EQ(F_fgetc(f), static_cast<unsigned char>(data[2231]));
  ASSERT_EQ(F_fseek(f, 0, 0), 0);
  EXPECT_EQ(drain(f, 512), data);
  EXPECT_EQ(F_fclose(f), 0);
}

TEST_F(SystemTest, RevealAfterReadingGivesTheRestAsAPlainBuffer) {
  const std::string data = patternBytes(3000);
  writeFile(in("r.bin"), data);
  F_FILE* f = F_fopen("r.bin", "rb");
  ASSERT_NE(f, nullptr);
  char head[1000];
  ASSERT_EQ(F_fread(head, 1, 1000, f), 1000);
  unsigned char* p = nullptr;
  ASSERT_EQ(F_freveal(&p, 1, 5000, f), 2000);
  EXPECT_EQ(f->oflags & F_O_WHOLE, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p), 2000), data.substr(1000));
  EXPECT_EQ(F_fgetc(f), -1);
  ASSERT_EQ(F_fseek(f, 10, 0), 0);
  EXPECT_EQ(F_fgetc(f), static_cast<unsigned char>(data[10]));
  EXPECT_EQ(F_fclose(f), 0);
}

// ---- Random mixes of seeks, reads and writes ----------------------------------------

// A stream and a plain model of its file: every read, tell and the final file must agree
// with the model after each step, whatever the buffer held when a seek, a read or a write
// came. Seeks land near and inside what was just read or written (into read-ahead input
// and into output not yet written) as well as far away and past the end.
struct MixCase {
  const char* mode;  // a mode of F_fopen, or "tmp" for F_tmpfile
  size_t initial;    // bytes in the file before the stream opens
  unsigned seed;
};

class MixTest : public SystemTest, public ::testing::WithParamInterface<MixCase> {};

TEST_P(MixTest, SeeksReadsAndWritesAgreeWithAPlainFile) {
  const MixCase& c = GetParam();
  std::string model = patternBytes(c.initial, c.seed);
  const bool tmp = std::string(c.mode) == "tmp";
  const bool writes = tmp || std::string(c.mode).find('+') != std::string::npos;
  F_FILE* f = nullptr;
  if (tmp) {
    f = F_tmpfile();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(F_fwrite(model.data(), 1, static_cast<int>(model.size()), f), static_cast<int>(model.size()));
  } else {
    writeFile(in("mix.bin"), model);
    f = F_fopen("mix.bin", c.mode);
    ASSERT_NE(f, nullptr);
  }
  const std::unique_ptr<F_FILE, int (*)(F_FILE*)> closer(f, F_fclose);  // closes it when a step fails
  long pos = tmp ? static_cast<long>(model.size()) : 0;
  std::mt19937 rng(c.seed);
  const auto pick = [&rng](long lo, long hi) { return std::uniform_int_distribution<long>(lo, hi)(rng); };
  std::string got;
  for (int step = 0; step < 3000; ++step) {
    const long size = static_cast<long>(model.size());
    const int op = static_cast<int>(pick(0, writes ? 9 : 6));
    SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op) + " at " + std::to_string(pos));
    if (op <= 2) {  // seek: near, far, from the end, past the end
      const int origin = static_cast<int>(pick(0, 2));
      const bool near = pick(0, 1) == 0;
      long target = near ? pos + pick(-1500, 1500) : pick(0, size + 2000);
      target = std::max(target, 0L);
      const long offset = origin == 0 ? target : origin == 1 ? target - pos : target - size;
      ASSERT_EQ(F_fseek(f, offset, origin), 0) << offset << " from " << origin;
      pos = target;
    } else if (op <= 5) {  // read: small pieces and pieces larger than any buffer
      const long n = pick(0, 3) == 0 ? pick(1, 150000) : pick(1, 900);
      got.assign(static_cast<size_t>(n), '\0');
      const int r = F_fread(got.data(), 1, static_cast<int>(n), f);
      const long expect = std::clamp(size - pos, 0L, n);
      ASSERT_EQ(r, expect);
      if (r > 0) {
        ASSERT_EQ(got.substr(0, static_cast<size_t>(r)),
                  model.substr(static_cast<size_t>(pos), static_cast<size_t>(r)));
      }
      pos += r;
    } else if (op == 6) {
      ASSERT_EQ(F_ftell(f), pos);
      ASSERT_EQ(F_fgetc(f), pos < size ? static_cast<unsigned char>(model[static_cast<size_t>(pos)]) : -1);
      if (pos < size) ++pos;
    } else {  // write: small pieces stay in the buffer, large ones go down at once
      const long n = pick(0, 3) == 0 ? pick(1, 100000) : pick(1, 700);
      const std::string bytes = patternBytes(static_cast<size_t>(n), static_cast<unsigned>(step));
      ASSERT_EQ(F_fwrite(bytes.data(), 1, static_cast<int>(n), f), n);
      if (pos > size) model.resize(static_cast<size_t>(pos), '\0');
      model.replace(static_cast<size_t>(pos),
                    std::min<size_t>(bytes.size(), model.size() - static_cast<size_t>(pos)), bytes);
      pos += n;
    }
  }
  ASSERT_EQ(F_ftell(f), pos);
  if (tmp) {
    ASSERT_EQ(F_fseek(f, 0, 0), 0);
    EXPECT_EQ(drain(f, 70000), model);
  } else {
    ASSERT_EQ(F_fflush(f), 0);
    EXPECT_EQ(readFile(in("mix.bin")), model);
  }
}

INSTANTIATE_TEST_SUITE_P(System, MixTest,
                         ::testing::Values(MixCase{"rb", 300000, 1}, MixCase{"rb", 2000, 2},
                                           MixCase{"r+b", 300000, 3}, MixCase{"r+b", 100, 4},
                                           MixCase{"w+b", 0, 5}, MixCase{"tmp", 90000, 6}));

// The read system calls this process has made so far (/proc/self/io), -1 where unknown.
long readCalls() {
  FILE* io = std::fopen("/proc/self/io", "r");
  if (io == nullptr) return -1;
  long n = -1;
  char line[128];
  while (std::fgets(line, sizeof line, io) != nullptr) {
    if (std::sscanf(line, "syscr: %ld", &n) == 1) break;
  }
  std::fclose(io);
  return n;
}

// A picture stored bottom-up is read one row at a time from the end of the file towards
// its start, each row after a seek back: the rows come from a few large reads of the file
// (each row used to cost a seek and two reads), and every row, the position and the end of
// the file are as a plain file gives them, for any row length and seek origin.
TEST_F(SystemTest, RowsReadBackwardsComeFromFewReads) {
  for (const long row : {1L, 636L, 4093L, 30000L}) {
    for (const int origin : {0, 1}) {
      SCOPED_TRACE("row " + std::to_string(row) + " origin " + std::to_string(origin));
      constexpr long kHead = 54, kRows = 40;
      const std::string data =
          patternBytes(static_cast<size_t>(kHead + kRows * row), static_cast<unsigned>(row));
      writeFile(in("rows.bin"), data);
      F_FILE* f = F_fopen("rows.bin", "rb");
      ASSERT_NE(f, nullptr);
      const std::unique_ptr<F_FILE, int (*)(F_FILE*)> closer(f, F_fclose);
      std::string got(static_cast<size_t>(std::max(row, kHead)), '\0');
      ASSERT_EQ(F_fread(got.data(), 1, kHead, f), kHead);
      const long before = readCalls();
      long pos = kHead;
      for (long r = kRows - 1; r >= 0; --r) {
        const long at = kHead + r * row;
        ASSERT_EQ(F_fseek(f, origin == 0 ? at : at - pos, origin), 0) << r;
        ASSERT_EQ(F_ftell(f), at);
        ASSERT_EQ(F_fread(got.data(), 1, static_cast<int>(row), f), row) << r;
        ASSERT_EQ(got.substr(0, static_cast<size_t>(row)),
                  data.substr(static_cast<size_t>(at), static_cast<size_t>(row)))
            << r;
        pos = at + row;
      }
      if (before >= 0 && row * kRows <= 100000) {
        EXPECT_LE(readCalls() - before, 6) << "reads for the rows";
      }
      ASSERT_EQ(F_fseek(f, -1, 2), 0);
      EXPECT_EQ(F_fgetc(f), static_cast<unsigned char>(data.back()));
      EXPECT_EQ(F_fgetc(f), -1);
      EXPECT_NE(F_feof(f), 0);
    }
  }
}

// ---- The standard streams -----------------------------------------------------------

// Puts a file on descriptor `fd` for the life of the object.
class Redirect {
 public:
  Redirect(int fd, const std::string& path, int flags) : fd_(fd), saved_(dup(fd)) {
    const int file = open(path.c_str(), flags, 0644);
    EXPECT_GE(file, 0);
    EXPECT_EQ(dup2(file, fd), fd);
    close(file);
  }
  ~Redirect() {
    dup2(saved_, fd_);
    close(saved_);
  }

 private:
  int fd_;
  int saved_;
};

TEST_F(SystemTest, StandardInputLinesComeIn128BytePieces) {
  const std::string longLine = std::string(300, 'q') + "\n";
  writeFile(in("stdin.txt"), longLine + "short\n" + std::string(400, 'g') + "\n");
  Redirect r(0, in("stdin.txt"), O_RDONLY);
  clearerr(stdin);
  ASSERT_EQ(F_fgetc(F_stdin), 'q');
  EXPECT_EQ(F_BytesAvailable(F_stdin), 127);
  char buf[512];
  ASSERT_EQ(F_fread(buf, 1, 300, F_stdin), 300);
  EXPECT_EQ(std::string(buf, 300), std::string(299, 'q') + "\n");
  ASSERT_NE(F_gets(buf), nullptr);
  EXPECT_STREQ(buf, "short");
  ASSERT_NE(F_gets(buf), nullptr);
  EXPECT_EQ(std::string(buf), std::string(254, 'g'));  // at most 254 characters
  // 256 of the 400 bytes came in; closing drops the 2 still buffered.
  EXPECT_EQ(F_fclose(F_stdin), 0);
  EXPECT_EQ(F_fread(buf, 1, sizeof buf, F_stdin), 145);
  EXPECT_EQ(F_fgetc(F_stdin), -1);
  EXPECT_EQ(F_fclose(F_stdin), 0);
  clearerr(stdin);
}

TEST_F(SystemTest, ClosingStandardOutputKeepsItUsable) {
  {
    Redirect r(1, in("stdout.txt"), O_WRONLY | O_CREAT | O_TRUNC);
    EXPECT_EQ(F_fprintf(F_stdout, "first %d\n", 1), 8);
    EXPECT_EQ(F_fclose(F_stdout), 0);
    EXPECT_EQ(F_fprintf(F_stdout, "second\n"), 7);
    EXPECT_EQ(F_fflush(F_stdout), 0);
    EXPECT_NE(fcntl(1, F_GETFD), -1);
  }
  EXPECT_EQ(readFile(in("stdout.txt")), "first 1\nsecond\n");
}

// Run alone (as CTest runs every test), nothing has initialised the layer yet here.
TEST(StandardStreams, UsableBeforeAnythingOpened) {
  ScratchDir dir;
  {
    Redirect r(1, dir.file("early.txt"), O_WRONLY | O_CREAT | O_TRUNC);
    EXPECT_EQ(F_fputs("early\n", F_stdout), 6);
    EXPECT_EQ(F_fflush(F_stdout), 0);
  }
  EXPECT_EQ(readFile(dir.file("early.txt")), "early\n");
}

TEST_F(SystemTest, PerrorWritesToStandardError) {
  {
    Redirect r(2, in("stderr.txt"), O_WRONLY | O_CREAT | O_TRUNC);
    errno = ENOENT;
    F_perror("opening \"x\"");
    errno = ENOENT;
    F_perror(nullptr);
    fflush(stderr);
  }
  const std::string text = std::strerror(ENOENT);
  EXPECT_EQ(readFile(in("stderr.txt")), "opening \"x\": " + text + text);
}

// ---- Imported C run-time files ------------------------------------------------------

TEST_F(SystemTest, ImportWrapsARunTimeFileAndClosesIt) {
  const std::string data = patternBytes(1500);
  writeFile(in("imp.bin"), data);
  FILE* file = fopen(in("imp.bin").c_str(), "rb");
  ASSERT_NE(file, nullptr);
  const int fd = fileno(file);
  F_FILE* f = F_fimport(file);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(F_fimport(f), f);
  EXPECT_EQ(F_fimport(nullptr), nullptr);
  char head[20];
  ASSERT_EQ(F_fread(head, 1, 20, f), 20);
  unsigned char* p = nullptr;
  ASSERT_EQ(F_freveal(&p, 1, 4096, f), 1480);  // the rest, measured from the position
  EXPECT_EQ(std::string(head, 20) + std::string(reinterpret_cast<char*>(p), 1480), data);
  EXPECT_EQ(F_fclose(f), 0);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // the wrapped file went with the stream
}

TEST_F(SystemTest, ImportedWholeFileAndItsErrors) {
  const std::string data = patternBytes(700);
  writeFile(in("whole.bin"), data);
  FILE* file = fopen(in("whole.bin").c_str(), "rb");
  ASSERT_NE(file, nullptr);
  F_FILE* f = F_fimport(file);
  ASSERT_NE(f, nullptr);
  unsigned char* p = nullptr;
  ASSERT_EQ(F_freveal(&p, 1, 700, f), 700);
  EXPECT_NE(f->oflags & F_O_WHOLE, 0);
  EXPECT_EQ(F_fseek(f, -100, 2), 0);
  EXPECT_EQ(F_ftell(f), 600);
  EXPECT_EQ(F_fclose(f), 0);

  makeDir("idir");
  file = fopen(in("idir").c_str(), "r");
  ASSERT_NE(file, nullptr);
  f = F_fimport(file);
  ASSERT_NE(f, nullptr);
  char buf[8];
  EXPECT_EQ(F_fread(buf, 1, 8, f), 0);
  EXPECT_NE(F_ferror(f), 0);  // a failed read is not the end of the file
  F_fclose(f);
}

TEST_F(SystemTest, ImportedStandardOutputCannotRevealAndStaysOpen) {
  F_FILE* f = F_fimport(stdout);
  ASSERT_NE(f, nullptr);
  EXPECT_NE(f, F_stdout);
  unsigned char* p = nullptr;
  EXPECT_EQ(F_freveal(&p, 1, 100, f), 0);
  EXPECT_NE(F_ferror(f), 0);
  EXPECT_EQ(F_fclose(f), 0);
  EXPECT_NE(fcntl(fileno(stdout), F_GETFD), -1);
  EXPECT_EQ(fflush(stdout), 0);
}

TEST_F(SystemTest, ImportedFileWrites) {
  FILE* file = fopen(in("iw.txt").c_str(), "wb");
  ASSERT_NE(file, nullptr);
  F_FILE* f = F_fimport(file);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(F_fprintf(f, "%s=%d;", "k", 42), 5);
  EXPECT_EQ(F_fclose(f), 0);
  EXPECT_EQ(readFile(in("iw.txt")), "k=42;");
}

// ---- Temporary streams --------------------------------------------------------------

int entries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
  closedir(d);
  return n;
}

// A temporary stream made with TMPDIR naming dir; TMPDIR is as it was afterwards.
F_FILE* tmpfileIn(const std::string& dir) {
  const char* oldTmp = getenv("TMPDIR");
  const std::string saved = oldTmp != nullptr ? oldTmp : "";
  setenv("TMPDIR", dir.c_str(), 1);
  F_FILE* f = F_tmpfile();
  if (oldTmp != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  return f;
}

TEST_F(SystemTest, TemporaryStreamRoundTripAndRemoval) {
  makeDir("tmp");
  F_FILE* f = tmpfileIn(in("tmp"));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(F_fmode(f), 3);
  EXPECT_EQ(entries(in("tmp")), 1);
  const std::string data = patternBytes(5000);
  ASSERT_EQ(F_fwrite(data.data(), 1, 5000, f), 5000);
  ASSERT_EQ(F_fseek(f, 0, 0), 0);
  EXPECT_EQ(drain(f, 333), data);
  ASSERT_EQ(F_fseek(f, 4990, 0), 0);
  EXPECT_EQ(F_fgetc(f), static_cast<unsigned char>(data[4990]));
  EXPECT_EQ(F_ftell(f), 4991);
  EXPECT_EQ(F_fclose(f), 0);
  EXPECT_EQ(entries(in("tmp")), 0);
}

TEST_F(SystemTest, TemporaryStreamWithoutAFileFailsCleanly) {
  F_FILE* f = tmpfileIn(in("not-there"));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(F_fgetc(f), -1);
  EXPECT_NE(F_feof(f), 0);
  EXPECT_EQ(F_fputc('x', f), 'x');  // buffered
  EXPECT_EQ(F_fflush(f), -1);
  EXPECT_NE(F_ferror(f), 0);
  F_fclose(f);
}

}  // namespace
}  // namespace filtsys_test
