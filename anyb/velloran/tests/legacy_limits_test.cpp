// legacy_limits_test.cpp: huge sizes declared by raw raster size files, IM0 and IM1
// headers, NIST headers and DWI page headers are refused by the limits, in a child whose
// address space is capped, and a whole conversion of each stays small.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "legacy_test_util.h"

namespace {

using legacy_test::Fixtures;
using legacy_test::readFile;
using legacy_test::writeFile;

using LegacyLimits = Fixtures;

std::string be32(uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  return std::string(b, 4);
}

TEST_F(LegacyLimits, HugeDeclaredSizesAreRefused) {
  writeFile(in("huge.ras"), std::string(100, '\0'));
  writeFile(in("huge.size"), "2000000000 2000000000\n");
  writeFile(in("huge.im0"),
            "DFIMAG10" + be32(32) + be32(0x7fffffff) + be32(0x7fffffff) + std::string(12, '\0'));
  writeFile(in("huge.im1"), "DFIMAG10" + be32(32) + be32(0x7fffffff) + be32(0x7fffffff) + be32(1) + be32(0) +
                                be32(0) + std::string(100, '\0'));
  std::string pct = readFile(in("raw.pct"));
  pct.replace(114, 8, std::string("99999999", 8));
  writeFile(in("huge.pct"), pct);
  std::string dwi = readFile(in("three.dwi"));
  const size_t page1 = static_cast<unsigned char>(dwi[10]) | (static_cast<unsigned char>(dwi[11]) << 8);
  dwi[page1 + 6] = dwi[page1 + 7] = dwi[page1 + 8] = dwi[page1 + 9] = '\xff';
  writeFile(in("huge.dwi"), dwi);
  struct Case {
    const char* file;
    const char* type;
  } cases[] = {{"huge.ras", "ras"},
               {"huge.im0", "im0"},
               {"huge.im1", "im1"},
               {"huge.pct", "pct"},
               {"huge.dwi", "dwimage"}};
  for (const auto& c : cases) {
    const std::string name = in(c.file);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
#ifndef __SANITIZE_ADDRESS__  // the address sanitizer reserves more address space than this
      rlimit lim{};
      lim.rlim_cur = lim.rlim_max = 1024UL * 1024 * 1024;  // far below what the pages declare
      setrlimit(RLIMIT_AS, &lim);
#endif
      public_imageread* r = IrdOpen(name.c_str(), IrdTypeIndex(nullptr, c.type));
      if (r == nullptr) _exit(0);  // refused at open
      const bool refused = IrdPosition(r, 0) == nullptr;
      const std::string out = name + ".out.pbm";
      public_imagewrite* w = IwrOpenFile(out.c_str(), IwrTypeIndex(nullptr, "pbm"));
      const int rc = IwrWriteFromFile(w, r, 0);
      IwrClose(w);
      IrdClose(r);
      _exit(refused && rc == -6 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << c.file;
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.file;
  }
}

}  // namespace
