// mpeg_decode.cpp: the decoder's exported operations over libmpeg2.
//
// Divided into: the frame cursor (one libmpeg2 decoder fed from an access point of the
// index, which tells each picture it hands out by its number in decode order); the open
// video's state and its index file; the exported operations; the colour conversion and
// the byte-buffer helpers.
//
// An open video has two cursors: one walks the DC images frame after frame for the shot
// detector, the other decodes whole frames anywhere, so that reading a shot's first frame
// does not throw the detector's walk back to an earlier access point.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
extern "C" {
#include <mpeg2dec/mpeg2.h>  // needs the fixed-width types first
}

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "fd.h"
#include "kmxmpeg.h"
#include "mpeg_stream_int.h"
#include "userfile.h"

namespace kmx::mpeg {
namespace {

constexpr size_t kMaxIndexFile = 64u << 20;  // an index file is 4 bytes a frame and a little more

// Decodes the frames of one stream by display number.
class Cursor {
 public:
  Cursor(const ByteSource& src, const StreamIndex& ix) : ix_(ix), dmx_(src, ix.container, ix.streamId) {}
  ~Cursor() { stop(); }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // Decodes display frame d (from 0). 0 with the frame's buffer and sequence, valid until
  // the next call; DBV_RC_FAILED when the frame cannot be had.
  int32_t frame(uint32_t d, const mpeg2_fbuf_t*& fb, const mpeg2_sequence_t*& seq) {
    if (dec_ && shown_ == static_cast<int64_t>(d) && fb_) {
      fb = fb_;
      seq = seq_;
      return 0;
    }
    const size_t point = ix_.pointFor(d);
    const bool onward = dec_ && shown_ >= 0 && static_cast<int64_t>(d) > shown_ &&
                        point <= ix_.pointFor(static_cast<uint32_t>(shown_)) + 1;
    if (!onward) restart(point);
    if (!dec_) return DBV_RC_NO_MEMORY;
    const int32_t rc = run(d);
    if (rc != 0) {
      stop();
      return rc;
    }
    fb = fb_;
    seq = seq_;
    return 0;
  }

 private:
  void stop() {
    if (dec_) mpeg2_close(dec_);
    dec_ = nullptr;
    shown_ = -1;
    fb_ = nullptr;
  }

  // A new decoder primed with the first sequence header, reading from access point p.
  void restart(size_t p) {
    stop();
    dec_ = mpeg2_init();
    if (!dec_) return;
    prime_ = ix_.sequenceHeader;
    mpeg2_buffer(dec_, prime_.data(), prime_.data() + prime_.size());
    dmx_.seek(ix_.points[p].at);
    nextPicture_ = ix_.points[p].picture;
    recentCount_ = 0;
    fedEnd_ = false;
  }

  void remember(const mpeg2_picture_t* pic) {
    recent_[recentCount_++ % recent_.size()] = {pic, nextPicture_++};
  }

  bool lookup(const mpeg2_picture_t* pic, uint32_t& number) const {
    for (size_t k = 0; k < recent_.size() && k < recentCount_; ++k) {
      const auto& r = recent_[(recentCount_ - 1 - k) % recent_.size()];
      if (r.first == pic) {
        number = r.second;
        return true;
      }
    }
    return false;
  }

  // Parses until display frame d comes out. A stream that ends first, or a frame handed
  // out past d (d itself was lost), fails.
  int32_t run(uint32_t d) {
    for (;;) {
      const mpeg2_state_t state = mpeg2_parse(dec_);
      const mpeg2_info_t* info = mpeg2_info(dec_);
      switch (state) {
        case STATE_BUFFER: {
          const uint8_t* p = nullptr;
          size_t n = 0;
          Position at;
          if (dmx_.next(p, n, at)) {
            // libmpeg2 only reads the bytes; it takes them as non-const.
            mpeg2_buffer(dec_, const_cast<uint8_t*>(p), const_cast<uint8_t*>(p) + n);
          } else if (!fedEnd_) {
            // The last reference picture comes out only on a sequence end code, which
            // many writers leave out.
            fedEnd_ = true;
            mpeg2_buffer(dec_, endCode_.data(), endCode_.data() + endCode_.size());
          } else {
            return DBV_RC_FAILED;
          }
          break;
        }
        case STATE_SEQUENCE:
        case STATE_SEQUENCE_MODIFIED:
          // A later sequence header of another size would make libmpeg2 allocate for
          // that size: the stream is refused where it changes.
          if (info->sequence->picture_width != ix_.width || info->sequence->picture_height != ix_.height)
            return DBV_RC_FAILED;
          break;
        case STATE_PICTURE:
          remember(info->current_picture);
          break;
        case STATE_SLICE:
        case STATE_END:
        case STATE_INVALID_END: {
          uint32_t number = 0;
          if (!info->display_fbuf || !info->display_picture || !lookup(info->display_picture, number) ||
              number >= ix_.frames())
            break;
          const uint32_t shown = ix_.display[number];
          shown_ = shown;
          fb_ = info->display_fbuf;
          seq_ = info->sequence;
          if (shown > d) return DBV_RC_FAILED;
          if (shown == d) return (info->display_picture->flags & PIC_FLAG_SKIP) ? DBV_RC_FAILED : 0;
          break;
        }
        default:
          break;
      }
    }
  }

  const StreamIndex& ix_;
  Demuxer dmx_;
  mpeg2dec_t* dec_ = nullptr;
  std::vector<uint8_t> prime_;
  std::array<uint8_t, 4> endCode_{0, 0, 1, 0xB7};
  std::array<std::pair<const mpeg2_picture_t*, uint32_t>, 16> recent_{};
  size_t recentCount_ = 0;
  uint32_t nextPicture_ = 0;
  bool fedEnd_ = false;
  int64_t shown_ = -1;
  const mpeg2_fbuf_t* fb_ = nullptr;
  const mpeg2_sequence_t* seq_ = nullptr;
};

// What an open video keeps behind its reserved pointer.
struct VideoState {
  VideoState(int fd, uint64_t size) : src(fd, size) {}
  FileSource src;
  StreamIndex ix;
  std::unique_ptr<Cursor> dc;
  std::unique_ptr<Cursor> whole;
};

VideoState* stateOf(const DBvIOType* v) { return v ? static_cast<VideoState*>(v->reserved) : nullptr; }

// Sets the reason of a failed open and returns its code.
int32_t fail(std::string* why, const char* text, int32_t code = DBV_RC_FAILED) {
  if (why) *why = text;
  return code;
}

// The reason of this thread's last failed open ("" after a success).
thread_local std::string tLastOpenError;

// ---- the index file ----

bool readIndexFile(const std::string& path, const struct stat& video, StreamIndex& ix) {
  const int fd = kmx::os::openRegularFile(path, O_RDONLY);
  if (fd < 0) return false;
  struct stat st {};
  // Only an index this account wrote, which no other can change, is trusted: the directory
  // may be shared (TMPDIR, /tmp).
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    ::close(fd);
    return false;
  }
  // A plain array rather than a vector: GCC's -O3 flow analysis misreads a resized vector's
  // release here as a free of a pointer into the middle of a block.
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<uint64_t>(st.st_size) <= kMaxIndexFile) {
    // Not thrown: the descriptor is closed on every road below, and an index that cannot be
    // read only costs a scan.
    bytes.reset(new (std::nothrow) uint8_t[static_cast<size_t>(st.st_size)]);
    if (bytes) {
      size = static_cast<size_t>(st.st_size);
      FileSource(fd, size).read(0, bytes.get(), size);
    }
  }
  ::close(fd);
  return size > 0 && parseIndex(bytes.get(), size, static_cast<uint64_t>(video.st_size), video.st_mtim.tv_sec,
                                video.st_mtim.tv_nsec, ix);
}

// Writes bytes under a unique name made from pattern (ending in XXXXXX) and, when target
// is given, renames it there, so a reader never sees half an index. The name, or "".
std::string writeUnique(std::string pattern, const std::vector<uint8_t>& bytes, const std::string& target) {
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return {};
  const bool ok = kmx::os::writeAll(fd, bytes.data(), bytes.size()) && ::fchmod(fd, 0600) == 0;
  ::close(fd);
  if (ok && (target.empty() || ::rename(pattern.c_str(), target.c_str()) == 0))
    return target.empty() ? pattern : target;
  ::unlink(pattern.c_str());
  return {};
}

// The first existing directory of the ";"-separated list in variable var, or "".
std::string firstDirectory(const char* var) {
  const char* list = std::getenv(var);
  if (!list) return {};
  std::string all(list);
  size_t start = 0;
  for (;;) {
    const size_t end = all.find(';', start);
    const std::string dir = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
    struct stat st {};
    if (!dir.empty() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
    if (end == std::string::npos) return {};
    start = end + 1;
  }
}

// The extender's temporary directory: the video extender's list, the common list, then
// the process's own.
std::string tempDirectory() {
  for (const char* var : {"RQLVIDEOTEMP", "RQLMMTEMP"}) {
    std::string dir = firstDirectory(var);
    if (!dir.empty()) return dir;
  }
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

// The index file's name in the temporary directory: the video's identity (device, inode,
// size, modification time), so that it is found again for the same file and never for
// another, and nothing is written beside the user's video.
std::string indexName(const struct stat& video) {
  char name[160];
  std::snprintf(name, sizeof name, "/kmxmpeg-%llx-%llx-%llx-%lld.%09ld.idx",
                static_cast<unsigned long long>(video.st_dev), static_cast<unsigned long long>(video.st_ino),
                static_cast<unsigned long long>(video.st_size), static_cast<long long>(video.st_mtim.tv_sec),
                static_cast<long>(video.st_mtim.tv_nsec));
  return tempDirectory() + name;
}

// Reads the video's index from the temporary directory, or scans the video and writes the
// index there for the next open. Sets idxFile and isIdx; an index that cannot be written
// only costs the next open a scan. why gets the reason of a failure.
int32_t loadIndex(DBvIOType* v, VideoState& s, const struct stat& video, std::string* why) {
  const std::string name = indexName(video);
  const bool fits = name.size() < DBV_NAME_SIZE;
  if (readIndexFile(name, video, s.ix)) {
    if (fits) {
      std::strcpy(v->idxFile, name.c_str());
      v->isIdx = 1;
    }
    return 0;
  }
  if (const int32_t rc = buildIndex(s.src, s.ix, why); rc != 0) return rc;
  const std::vector<uint8_t> bytes =
      serializeIndex(s.ix, static_cast<uint64_t>(video.st_size), video.st_mtim.tv_sec, video.st_mtim.tv_nsec);
  if (fits && !writeUnique(name + ".XXXXXX", bytes, name).empty()) {
    std::strcpy(v->idxFile, name.c_str());
    v->isIdx = 1;
  }
  return 0;
}

void freeVideo(DBvIOType* v) {
  if (!v) return;
  VideoState* s = stateOf(v);
  if (v->isInDb) {
    if (v->idxFile[0]) ::unlink(v->idxFile);
    if (v->vFile[0]) ::unlink(v->vFile);
  }
  delete s;
  if (v->hFile) std::fclose(v->hFile);
  std::free(v->fd.luminance);
  std::free(v->fd.Cr);
  std::free(v->fd.Cb);
  std::free(v->fdDC.dc0);
  std::free(v->fdDC.dc1);
  std::free(v);
}

// Why the file could not be opened, by the errno of the open.
const char* openReason(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return "not found";
    case EACCES:
    case EPERM:
      return "permission denied";
    case ELOOP:
      return "a symbolic link";
    case EISDIR:
      return "a directory";
    case EINVAL:
      return "not a regular file";
    default:
      return std::strerror(error);
  }
}

// Opens the video name into *out; why gets the reason of a failure.
//
// The record is held by an owner until the open has succeeded, so that every failure (a
// returned code or a thrown bad_alloc) frees it once, and a reason is always chosen from
// values taken before the record is freed: freeing closes the file, which may change errno.
int32_t openVideo(DBvIOType** out, const char* name, std::string* why) {
  if (!name) return fail(why, "no file name");
  if (std::strlen(name) >= DBV_NAME_SIZE) return fail(why, "the file name is longer than 254 bytes");
  // Owned by the caller through DBvClose, which frees it with the planes.
  std::unique_ptr<DBvIOType, void (*)(DBvIOType*)> v(
      static_cast<DBvIOType*>(std::calloc(1, sizeof(DBvIOType))), freeVideo);
  if (!v) return fail(why, "out of memory", DBV_RC_NO_MEMORY);
  std::strcpy(v->vFile, name);
  v->hFile = kmx::os::openRegularStream(name, "rb");
  if (!v->hFile) return fail(why, openReason(errno));
  struct stat st {};
  if (::fstat(fileno(v->hFile), &st) != 0) return fail(why, openReason(errno));
  auto* s = new (std::nothrow) VideoState(fileno(v->hFile), static_cast<uint64_t>(st.st_size));
  if (!s) return fail(why, "out of memory", DBV_RC_NO_MEMORY);
  v->reserved = s;
  if (const int32_t rc = loadIndex(v.get(), *s, st, why); rc != 0) return rc;
  v->format = s->ix.format;
  v->dx = s->ix.width;
  v->dy = s->ix.height;
  v->totalFrames = s->ix.frames();
  v->markFrame = 1;
  v->currentFrame = 1;
  v->firstshot = 1;
  const size_t luma = size_t{v->dx} * v->dy;
  const size_t chroma = size_t{(v->dx + 1) / 2} * ((v->dy + 1) / 2);
  const size_t dc = std::max<size_t>(1, size_t{v->dx / 8} * (v->dy / 8));
  v->fd.luminance = static_cast<unsigned char*>(std::calloc(luma, 1));
  v->fd.Cr = static_cast<unsigned char*>(std::calloc(chroma, 1));
  v->fd.Cb = static_cast<unsigned char*>(std::calloc(chroma, 1));
  v->fdDC.dc0 = static_cast<unsigned char*>(std::calloc(dc, 1));
  v->fdDC.dc1 = static_cast<unsigned char*>(std::calloc(dc, 1));
  if (!v->fd.luminance || !v->fd.Cr || !v->fd.Cb || !v->fdDC.dc0 || !v->fdDC.dc1)
    return fail(why, "out of memory", DBV_RC_NO_MEMORY);
  s->dc = std::make_unique<Cursor>(s->src, s->ix);
  s->whole = std::make_unique<Cursor>(s->src, s->ix);
  *out = v.release();
  return 0;
}

// The DC image of a decoded frame: per whole 8 x 8 block the truncated mean.
void dcImage(const mpeg2_fbuf_t* fb, const mpeg2_sequence_t* seq, uint32_t dx, uint32_t dy,
             unsigned char* out) {
  const uint32_t bw = dx / 8, bh = dy / 8, stride = seq->width;
  std::vector<uint32_t> sums(bw);
  for (uint32_t by = 0; by < bh; ++by) {
    std::fill(sums.begin(), sums.end(), 0u);
    for (uint32_t y = 0; y < 8; ++y) {
      const uint8_t* row = fb->buf[0] + size_t{by * 8 + y} * stride;
      for (uint32_t bx = 0; bx < bw; ++bx) {
        const uint8_t* p = row + bx * 8;
        sums[bx] += uint32_t{p[0]} + p[1] + p[2] + p[3] + p[4] + p[5] + p[6] + p[7];
      }
    }
    for (uint32_t bx = 0; bx < bw; ++bx)
      out[size_t{by} * bw + bx] = static_cast<unsigned char>(sums[bx] / 64);
  }
}

// Copies a decoded frame into the 4:2:0 planes of fd (4:2:2 and 4:4:4 chroma subsampled).
void copyFrame(const mpeg2_fbuf_t* fb, const mpeg2_sequence_t* seq, uint32_t dx, uint32_t dy,
               DBvFrameData& fd) {
  for (uint32_t y = 0; y < dy; ++y)
    std::memcpy(fd.luminance + size_t{y} * dx, fb->buf[0] + size_t{y} * seq->width, dx);
  const uint32_t cw = (dx + 1) / 2, ch = (dy + 1) / 2;
  const uint32_t hr = seq->width / seq->chroma_width, vr = seq->height / seq->chroma_height;
  for (uint32_t y = 0; y < ch; ++y) {
    const size_t src = size_t{y * 2 / vr} * seq->chroma_width;
    for (uint32_t x = 0; x < cw; ++x) {
      const size_t sx = x * 2 / hr;
      fd.Cb[size_t{y} * cw + x] = fb->buf[1][src + sx];
      fd.Cr[size_t{y} * cw + x] = fb->buf[2][src + sx];
    }
  }
}

uint8_t clamp(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

}  // namespace
}  // namespace kmx::mpeg

using namespace kmx::mpeg;

extern "C" KMX_API int32_t DBvOpenFile(DBvIOType** video, const char* name) noexcept {
  tLastOpenError.clear();
  if (!video) return DBV_RC_FAILED;
  *video = nullptr;
  std::string why;
  const auto rc = static_cast<int32_t>(
      kmx::guard([&] { return openVideo(video, name, &why); },
                 [&](const std::exception*) { return fail(&why, "out of memory", DBV_RC_NO_MEMORY); }));
  if (rc != 0) {
    // The text is built without throwing: a failure to build it leaves it empty.
    try {
      tLastOpenError = "\"" + std::string(name ? name : "") +
                       "\": " + (why.empty() ? "cannot be opened" : why) + " (code " + std::to_string(rc) +
                       ")";
    } catch (...) {
      tLastOpenError.clear();
    }
  }
  return rc;
}

extern "C" KMX_API const char* DBvOpenFileError(void) noexcept { return tLastOpenError.c_str(); }

extern "C" KMX_API int32_t DBvClose(DBvIOType* video) noexcept {
  freeVideo(video);
  return 0;
}

extern "C" KMX_API int32_t DBvGetDCFrame(DBvIOType* video) noexcept {
  VideoState* s = stateOf(video);
  if (!s) return DBV_RC_FAILED;
  if (video->currentFrame > video->totalFrames) return DBV_RC_END_OF_VIDEO;
  unsigned char* out = video->fdDC.flip ? video->fdDC.dc1 : video->fdDC.dc0;
  if (video->currentFrame == 0 || !out) return DBV_RC_FAILED;
  return kmx::guard(
      [&] {
        const mpeg2_fbuf_t* fb = nullptr;
        const mpeg2_sequence_t* seq = nullptr;
        const int32_t rc = s->dc->frame(video->currentFrame - 1, fb, seq);
        if (rc == 0) dcImage(fb, seq, video->dx, video->dy, out);
        return rc;
      },
      [](const std::exception*) { return int32_t{DBV_RC_NO_MEMORY}; });
}

extern "C" KMX_API int32_t DBvSetFrameNumber(DBvIOType* video, uint32_t frame) noexcept {
  if (!stateOf(video) || frame == 0 || frame > video->totalFrames) return DBV_RC_FAILED;
  video->currentFrame = frame;
  return 0;
}

extern "C" KMX_API int32_t DBvGetFrame(DBvIOType* video) noexcept {
  VideoState* s = stateOf(video);
  if (!s || video->currentFrame == 0 || video->currentFrame > video->totalFrames || !video->fd.luminance ||
      !video->fd.Cr || !video->fd.Cb)
    return DBV_RC_FAILED;
  return kmx::guard(
      [&] {
        const mpeg2_fbuf_t* fb = nullptr;
        const mpeg2_sequence_t* seq = nullptr;
        const int32_t rc = s->whole->frame(video->currentFrame - 1, fb, seq);
        if (rc != 0) return int32_t{DBV_RC_FAILED};
        copyFrame(fb, seq, video->dx, video->dy, video->fd);
        return int32_t{0};
      },
      [](const std::exception*) { return int32_t{DBV_RC_NO_MEMORY}; });
}

// BT.601 limited range in 16.16 fixed point; the chroma sample of a 2 x 2 block serves all four.
extern "C" KMX_API int32_t DBvFrameDataTo24BitRGB(unsigned char* buffer, const DBvFrameData* frame,
                                                  uint32_t dx, uint32_t dy) noexcept {
  if (!buffer || !frame || !frame->luminance || !frame->Cr || !frame->Cb) return DBV_RC_FAILED;
  constexpr int kY = 76309, kRV = 104597, kGU = 25675, kGV = 53279, kBU = 132201;
  const uint32_t cw = (dx + 1) / 2;
  for (uint32_t y = 0; y < dy; ++y) {
    const unsigned char* yl = frame->luminance + size_t{y} * dx;
    const unsigned char* cr = frame->Cr + size_t{y / 2} * cw;
    const unsigned char* cb = frame->Cb + size_t{y / 2} * cw;
    unsigned char* out = buffer + size_t{y} * dx * 3;
    for (uint32_t x = 0; x < dx; ++x) {
      const int l = (yl[x] - 16) * kY + 32768;
      const int v = cr[x / 2] - 128, u = cb[x / 2] - 128;
      out[3 * x] = clamp((l + kRV * v) >> 16);
      out[3 * x + 1] = clamp((l - kGU * u - kGV * v) >> 16);
      out[3 * x + 2] = clamp((l + kBU * u) >> 16);
    }
  }
  return 0;
}

// Buffers handed to the caller, who releases them with MyFreeByte.
extern "C" KMX_API unsigned char* MyAllocateByte(uint32_t n) noexcept {
  return static_cast<unsigned char*>(std::malloc(n ? n : 1));
}

extern "C" KMX_API void MyFreeByte(unsigned char* buffer) noexcept { std::free(buffer); }

extern "C" KMX_API int32_t MyWriteByteFile(const char* name, uint32_t length,
                                           const unsigned char* buffer) noexcept {
  if (!name || (!buffer && length)) return DBV_RC_FAILED;
  const int fd = kmx::os::openRegularFile(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return DBV_RC_FAILED;
  const bool ok = kmx::os::writeAll(fd, buffer, length);
  return ::close(fd) == 0 && ok ? 0 : DBV_RC_FAILED;
}
