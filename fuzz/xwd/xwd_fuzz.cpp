// xwd_fuzz.cpp: the X11 window dump reader over arbitrary files, opened through its
// exported entry with a null row and read under a request chosen from the input's last
// byte.
#include <unistd.h>

#include "read_image.h"
#include "x11formats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char name[] = "/tmp/kmx_fuzz_xwd_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return 0;
  const bool written = size == 0 || write(fd, data, size) == static_cast<ssize_t>(size);
  close(fd);
  if (written) {
    public_imageread* r = index_xwdfile(nullptr, name);
    if (r != nullptr) {
      fuzz_image::readAll(r, size > 0 ? data[size - 1] : 0);
      IrdClose(r);
    }
  }
  unlink(name);
  return 0;
}
