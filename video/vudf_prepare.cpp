// vudf_prepare.cpp: the header preparation of a parsed import or change: the first bytes of a
// server file or a locator read into the parse state, identified and parsed into the work
// record's attribute record, and the default video thumbnail read into its thumbnail.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kmxmsg.h"
#include "kmxmsgs.h"
#include "kmxvudf.h"
#include "vudf_int.h"

using kmx::vudf::setCatalogue;
using kmx::vudf::setError;

namespace {

// The directory of this library.
std::string libraryDirectory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&libraryDirectory), &info) == 0 || info.dli_fname == nullptr) return {};
  std::string p = info.dli_fname;
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The default thumbnail's path along the search order, or empty.
std::string findThumbnail() {
  std::vector<std::string> dirs;
  dirs.push_back(libraryDirectory());
  if (const char* k = std::getenv("KMXPATH"); k != nullptr && *k != '\0')
    dirs.push_back(std::string(k) + "/bin");
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    std::string all = path;
    for (size_t start = 0; start <= all.size();) {
      const size_t colon = std::min(all.find(':', start), all.size());
      if (colon > start) dirs.push_back(all.substr(start, colon - start));
      start = colon + 1;
    }
  }
  dirs.push_back("DPATH");  // below the current directory (the database server's data directory)
  for (const std::string& d : dirs)
    if (!d.empty() && exists(d + "/" KMX_V_THUMBNAIL_FILE)) return d + "/" KMX_V_THUMBNAIL_FILE;
  return {};
}

// The content of a parsed import or change, read again whole when its pictures are counted:
// an import file (opened as the header was: a regular file, no final link) or a locator.
struct ContentSource {
  int fd = -1;
  const sqludf_locator* locator = nullptr;
  int64_t length = 0;     // of the locator's value
  int32_t locatorRc = 0;  // the run-time's result of a failed read
  ~ContentSource() {
    if (fd >= 0) ::close(fd);
  }
  void open(const char* path) {
    fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd);
      fd = -1;
    }
  }
};

int64_t readContent(void* context, uint64_t offset, unsigned char* buffer, uint32_t n) {
  auto* c = static_cast<ContentSource*>(context);
  if (c->fd >= 0) {
    for (;;) {
      const ssize_t got = ::pread(c->fd, buffer, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      return got;
    }
  }
  if (c->locator == nullptr) return -1;  // the file did not open again
  const int64_t length = c->length;
  if (static_cast<int64_t>(offset) >= length) return 0;
  const int64_t want = std::min<int64_t>(n, length - static_cast<int64_t>(offset));
  int64_t got = 0;
  c->locatorRc = sqludf_substr(c->locator, static_cast<int64_t>(offset) + 1, want, buffer, &got);
  return c->locatorRc != 0 || got != want ? -1 : got;
}

// Counts the pictures of a stream whose header gave no playing time (vCountMPEG1Pictures):
// 0, or negative with 38V02 (the file) or 38701 (the locator) when the content cannot be read.
int32_t countPictures(ContentSource& source, PTAVOVideoAttrs attrs, const VHdrInstance* inst, char* sqlstate,
                      char* msgtext) {
  if (inst->usCountStream == 0) return 0;
  const int32_t rc = vCountMPEG1Pictures(attrs, inst, readContent, &source);
  if (rc == 0) return 0;
  if (source.locator != nullptr)
    setError(sqlstate, msgtext, "38701", "sqludf_substr() rc=" + std::to_string(source.locatorRc));
  else
    setCatalogue(sqlstate, msgtext, "38V02", 51, KMX0051E_msg);
  return rc;
}

}  // namespace

extern "C" {

KMX_API int32_t vReadDefaultThumbnail(RQLVIDEOTHUMBNAIL* thumbnail, char* sqlstate, char* msgtext) noexcept {
  thumbnail->len = 0;
  const std::string path = findThumbnail();
  if (path.empty()) {
    setCatalogue(sqlstate, msgtext, "38695", 135, KMX0135E_msg);
    return -1;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    setCatalogue(sqlstate, msgtext, "38671", 135, KMX0135E_msg);
    return -1;
  }
  size_t got = 0;
  while (got < KMX_VTHUMB_MAX) {
    const ssize_t n = ::read(fd, thumbnail->data + got, KMX_VTHUMB_MAX - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got == 0) {
    setCatalogue(sqlstate, msgtext, "38671", 135, KMX0135E_msg);
    return -1;
  }
  thumbnail->len = static_cast<int16_t>(got);
  return 0;
}

KMX_API int32_t udfPrepareVideo(int32_t updateType, const sqludf_lvarchar* fileName,
                                const sqludf_locator* locator, const char* format, const char*,
                                PTAVOVideoAttrs, RQLVIDEOTHUMBNAIL*, int32_t, char* sqlstate, char* msgtext,
                                SCRATCHPAD* scratch) noexcept {
  _VideoPad* pad = _vVideoPad(scratch);
  if (pad == nullptr || pad->pinstance == nullptr || pad->pvattrs == nullptr || pad->pThumbnail == nullptr) {
    setCatalogue(sqlstate, msgtext, "38601", 9, KMX0009E_msg);
    return -38601;
  }
  VHdrInstance* inst = pad->pinstance;
  vFreeHeader(inst);  // the previous row's header
  ContentSource source;
  if (updateType == 0) {
    const std::string name =
        fileName != nullptr ? std::string(fileName->data, fileName->length) : std::string();
    unsigned char* real = nullptr;
    const int16_t r = _bestResolveImportFile(reinterpret_cast<const unsigned char*>("RQLVIDEO"),
                                             reinterpret_cast<const unsigned char*>(name.c_str()), &real,
                                             sqlstate, msgtext);
    if (r != 0) return r;
    const int32_t rc = vGetVideoFileHeader(reinterpret_cast<const char*>(real), inst);
    // The same file again for a count of its pictures, should its header give no playing time.
    if (rc == 0) source.open(reinterpret_cast<const char*>(real));
    std::free(real);
    if (rc != 0) {
      // A file that cannot be opened as a regular file (a FIFO, a device, a link) is the import
      // road's "Can't open import file.", as for images; only a header that cannot be read is
      // a header error.
      if (rc == KMX_V_RC_OPEN)
        setCatalogue(sqlstate, msgtext, "38690", 76, KMX0076E_msg);
      else
        setCatalogue(sqlstate, msgtext, "38V02", 51, KMX0051E_msg);
      return rc;
    }
  } else if (updateType == 1) {
    int64_t length = 0;
    int32_t rc = sqludf_length(locator, &length);
    if (rc != 0) {
      setError(sqlstate, msgtext, "38701", "sqludf_length() rc=" + std::to_string(rc));
      return -1;
    }
    const int64_t n = std::min<int64_t>(std::max<int64_t>(length, 0), KMX_V_HEADER_MAX);
    auto* buf = static_cast<unsigned char*>(std::malloc(n > 0 ? static_cast<size_t>(n) : 1));
    if (buf == nullptr) {
      setCatalogue(sqlstate, msgtext, "38601", 9, KMX0009E_msg);
      return -38601;
    }
    int64_t got = 0;
    rc = n > 0 ? sqludf_substr(locator, 1, n, buf, &got) : 0;
    if (rc != 0 || got != n) {
      std::free(buf);
      setError(sqlstate, msgtext, "38701", "sqludf_substr() rc=" + std::to_string(rc));
      return -1;
    }
    vGetVideoBlobHeader(length > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(length), buf, inst);
    source.locator = locator;
    source.length = length;
  } else {
    return 0;
  }
  if (const int32_t rc = vParseHeader(format, pad->pvattrs, inst, sqlstate, msgtext); rc != 0) return rc;
  if (const int32_t rc = countPictures(source, pad->pvattrs, inst, sqlstate, msgtext); rc != 0) return rc;
  if (vReadDefaultThumbnail(pad->pThumbnail, sqlstate, msgtext) != 0) return -1;
  pad->thumbnailLen = pad->pThumbnail->len;
  return 0;
}

}  // extern "C"
