// mpeg_stream.cpp: the demultiplexer, the index scan and the index file.
//
// Divided into: byte sources; the demultiplexer (elementary streams in fixed runs, system
// and program streams packet by packet); the scan that builds the index from the start
// codes of the video bytes; the index file's writer and reader.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "kmxmpeg.h"
#include "mpeg_stream_int.h"

namespace kmx::mpeg {

namespace {
// Elementary streams are handed out in slices of at most this many bytes per call; system streams
// are handed out packet by packet instead.
constexpr size_t kRun = 64 * 1024;  // elementary streams are handed out in runs of this size
// Every refill reads the whole window, so a full run of kRun bytes or a whole packet fits in one
// fill.
constexpr size_t kWindow =
    4 * 64 * 1024;  // the demultiplexer's read window (a packet is at most 65541 bytes)
// Captured sequence headers stop growing at this size; parseIndex rejects stored headers larger
// than it.
constexpr size_t kMaxSequenceHeader = 1024;  // sequence header, quantiser matrices and extensions
constexpr uint8_t kPack = 0xBA, kSystemHeader = 0xBB, kProgramEnd = 0xB9;
constexpr uint8_t kPicture = 0x00, kUserData = 0xB2, kSequence = 0xB3, kExtension = 0xB5, kSequenceEnd = 0xB7,
                  kGop = 0xB8;
// Values of the 3-bit picture coding type read from the picture header.
constexpr int kIntra = 1, kBidirectional = 3;
}  // namespace

// Copies what lies between offset and the end of the buffer. Example: n_ 100, offset 90, n 20
// gives 10 bytes; offset 100 or more gives 0.
size_t MemorySource::read(uint64_t offset, uint8_t* buf, size_t n) const {
  if (offset >= n_) return 0;
  const size_t k = std::min<uint64_t>(n, n_ - offset);
  std::memcpy(buf, data_ + offset, k);
  return k;
}

// pread is repeated until n bytes are in or size_ is reached; EINTR is retried, while an error or
// a zero read stops with the bytes done so far.
size_t FileSource::read(uint64_t offset, uint8_t* buf, size_t n) const {
  size_t done = 0;
  while (done < n && offset + done < size_) {
    const ssize_t r = ::pread(fd_, buf + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

// Needs the 00 00 01 prefix at offset 0; BA marks a system stream and B3 an elementary one. On
// false, container is left as it was.
bool sniffContainer(const ByteSource& src, Container& container) {
  uint8_t head[4];
  if (src.read(0, head, 4) != 4 || head[0] != 0 || head[1] != 0 || head[2] != 1) return false;
  if (head[3] == kPack) {
    container = Container::system;
    return true;
  }
  if (head[3] == kSequence) {
    container = Container::elementary;
    return true;
  }
  return false;
}

// ---- demultiplexer ----

Demuxer::Demuxer(const ByteSource& src, Container container, uint8_t streamId)
    : src_(src), container_(container), streamId_(streamId), buf_(kWindow) {}

// For an elementary stream the byte's file offset is packet plus skip, so skip_ stays 0. For a
// system stream, skip_ is counted down by nextSystem over the payloads that follow the packet.
void Demuxer::seek(Position at) {
  if (container_ == Container::elementary) {
    pos_ = at.packet + at.skip;
    skip_ = 0;
  } else {
    pos_ = at.packet;
    skip_ = at.skip;
  }
}

// The buffer is refilled from offset whenever the asked range does not lie wholly inside it, so a
// refill always starts at offset. The returned pointer is valid only until the next call. At the
// end of the file, got may be less than want, or 0.
const uint8_t* Demuxer::window(uint64_t offset, size_t want, size_t& got) {
  want = std::min(want, kWindow);
  if (offset < bufStart_ || offset + want > bufStart_ + bufLen_) {
    bufStart_ = offset;
    bufLen_ = src_.read(offset, buf_.data(), kWindow);
  }
  const uint64_t have = bufStart_ + bufLen_ > offset ? bufStart_ + bufLen_ - offset : 0;
  got = static_cast<size_t>(std::min<uint64_t>(want, have));
  return buf_.data() + (offset - bufStart_);
}

bool Demuxer::next(const uint8_t*& data, size_t& n, Position& at) {
  return container_ == Container::elementary ? nextElementary(data, n, at) : nextSystem(data, n, at);
}

bool Demuxer::nextElementary(const uint8_t*& data, size_t& n, Position& at) {
  size_t got = 0;
  // Elementary bytes need no unpacking: each call hands out the next slice from pos_, and its
  // Position is the byte offset itself.
  data = window(pos_, kRun, got);
  if (got == 0) return false;
  at = Position{pos_, 0};
  n = got;
  pos_ += got;
  return true;
}

namespace {
// Where the payload of the PES packet p (total bytes, got of them present) begins: MPEG-2
// headers carry their length, MPEG-1 headers are walked (stuffing, buffer size, time
// stamps). 0 when the header is malformed.
size_t payloadStart(const uint8_t* p, size_t got) {
  // Skips the start code prefix, the stream id and the 2-byte length field.
  size_t i = 6;
  // An MPEG-2 header is marked by the bits 10 in byte 6, and byte 8 holds its remaining length.
  // Example: p[8] 5 puts the payload at 14.
  if (got > 8 && (p[6] & 0xC0) == 0x80) return 9 + p[8];
  // More than 16 stuffing bytes is taken as a malformed header.
  for (int stuffing = 0; i < got && p[i] == 0xFF; ++i)
    if (++stuffing > 16) return 0;
  // The bits 01 introduce the 2-byte buffer-size field.
  if (i < got && (p[i] & 0xC0) == 0x40) i += 2;
  if (i >= got) return 0;
  // 0010 starts a 5-byte PTS, 0011 a 10-byte PTS and DTS, and 0x0F stands alone when there are no
  // time stamps.
  if ((p[i] & 0xF0) == 0x20) return i + 5;
  if ((p[i] & 0xF0) == 0x30) return i + 10;
  if (p[i] == 0x0F) return i + 1;
  return 0;
}
}  // namespace

// Walks packs and packets from pos_ until a payload of the chosen video stream still has bytes
// left after skip_. Anything else is stepped over.
bool Demuxer::nextSystem(const uint8_t*& data, size_t& n, Position& at) {
  for (;;) {
    size_t got = 0;
    const uint8_t* p = window(pos_, 16, got);
    // Fewer than 4 bytes left means no start code can follow, so the stream ends.
    if (got < 4) return false;
    if (p[0] != 0 || p[1] != 0 || p[2] != 1) {
      // Damage: look for the next start code prefix, keeping two bytes that may begin one.
      const uint8_t* q = window(pos_, kRun, got);
      // Searching from 1 guarantees progress. If a full window holds no prefix, i ends at got
      // minus 2, so the last two bytes are searched again. Example: got 65536 with no match
      // advances pos_ by 65534.
      size_t i = 1;
      while (i + 2 < got && !(q[i] == 0 && q[i + 1] == 0 && q[i + 2] == 1)) ++i;
      // A window shorter than kRun is the tail of the file, and a tail without a prefix ends the
      // stream.
      if (i + 2 >= got && got < kRun) return false;
      pos_ += i;
      skipped_ += i;
      continue;
    }
    const uint8_t code = p[3];
    if (code == kPack) {
      if (got < 5) return false;
      // An MPEG-2 pack header is 14 bytes, plus the stuffing count held in the low 3 bits of byte
      // 13.
      if ((p[4] & 0xC0) == 0x40) {
        if (got < 14) return false;
        pos_ += 14 + (p[13] & 7);
      } else {
        // An MPEG-1 pack header (0010) is 12 bytes. Otherwise only the 4-byte code is stepped
        // over.
        pos_ += (p[4] & 0xF0) == 0x20 ? 12 : 4;
      }
      continue;
    }
    // Codes below BB do not begin a packet. Stepping only 3 bytes makes the code byte the next
    // place where a prefix is tested.
    if (code < kSystemHeader) {
      // A program end, or a start code that does not begin a packet.
      pos_ += code == kProgramEnd ? 4 : 3;
      continue;
    }
    if (got < 6) return false;
    const uint64_t packet = pos_;
    // The big-endian length in bytes 4 and 5 counts what follows the 6 header bytes, so total is
    // at most 65541. System headers and other streams are skipped by this same length.
    const size_t total = 6 + (static_cast<size_t>(p[4]) << 8 | p[5]);
    pos_ += total;
    if (code < 0xE0 || code > 0xEF) continue;
    // With id 0, the first video stream seen is latched for the rest of the stream.
    if (streamId_ == 0) streamId_ = code;
    if (code != streamId_) continue;
    // In a truncated file, got may fall short of total; the bytes present are still used.
    p = window(packet, total, got);
    const size_t start = payloadStart(p, got);
    if (start == 0 || start >= got) continue;
    const size_t len = got - start;
    // skip_ first consumes whole payloads. Example: skip_ 3000 over two 2000-byte payloads skips
    // the first, then hands out the second from byte 1000 with Position{packet, 1000}.
    if (skip_ >= len) {
      skip_ -= static_cast<uint32_t>(len);
      continue;
    }
    data = p + start + skip_;
    n = len - skip_;
    at = Position{packet, skip_};
    skip_ = 0;
    return true;
  }
}

// ---- the scan ----

namespace {

// Follows the start codes of the video bytes and builds the index.
class Scanner {
 public:
  explicit Scanner(StreamIndex& ix) : ix_(ix) {}

  // Records where each run begins, in a ring of 8, so positionOf can map a video-byte offset back
  // to a Position. es_ counts every video byte fed.
  void feed(const uint8_t* data, size_t n, Position at) {
    runs_[runCount_++ % runs_.size()] = Run{es_, at};
    for (size_t i = 0; i < n; ++i, ++es_) byte(data[i]);
  }

  int32_t finish(std::string* why);

 private:
  struct Run {
    uint64_t es = 0;  // offset of the run's first byte in the video bytes
    Position at;
  };

  // The Position of video byte e, which lies in one of the last few runs.
  Position positionOf(uint64_t e) const {
    // Searches from the newest run to the oldest for the first run starting at or before e, then
    // adds the distance to its skip. Example: a run at es 1000 with {5000, 0} maps e 1010 to
    // {5000, 10}.
    for (size_t k = 0; k < runs_.size() && k < runCount_; ++k) {
      const Run& r = runs_[(runCount_ - 1 - k) % runs_.size()];
      if (r.es <= e) return Position{r.at.packet, static_cast<uint32_t>(r.at.skip + (e - r.es))};
    }
    return runs_[(runCount_ - 1) % runs_.size()].at;
  }

  void byte(uint8_t b) {
    // byte() pushes before onCode runs, so a code that ends the capture is already in the header;
    // onCode trims it.
    if (capturing_ && ix_.sequenceHeader.size() < kMaxSequenceHeader) ix_.sequenceHeader.push_back(b);
    // The byte right after a 00 00 01 prefix is the start code value.
    if (awaitCode_) {
      awaitCode_ = false;
      onCode(b);
    } else if (hdrLen_ < hdrWant_) {
      hdr_[hdrLen_++] = b;
      if (hdrLen_ == hdrWant_) onHeader();
    }
    // shift_ holds the last three bytes. Starting it at FFFFFF stops the first one or two bytes
    // from forming a prefix with bytes that were never seen.
    shift_ = (shift_ << 8 | b) & 0xFFFFFF;
    if (shift_ == 1) {
      awaitCode_ = true;
      hdrWant_ = hdrLen_ = 0;  // a header cut short by the next start code is dropped
      // es_ is the 01 byte, so the prefix starts two bytes earlier.
      codeEs_ = es_ - 2;
    }
  }

  void onCode(uint8_t c) {
    // Extensions and user data stay in the captured header. Any other code ends the capture and
    // drops its own prefix and code byte, which are the last 4 bytes pushed.
    if (capturing_) {
      if (c == kExtension || c == kUserData) {
        // still part of the sequence header
      } else {
        capturing_ = false;
        ix_.sequenceHeader.resize(ix_.sequenceHeader.size() >= 4 ? ix_.sequenceHeader.size() - 4 : 0);
      }
    }
    // A picture's own extensions, such as the one carrying picture_structure, must not close it.
    if (c != kExtension && c != kUserData) finishPicture();
    // The first I-picture's length runs from its picture start code to the prefix of the next
    // picture, sequence, GOP or sequence end code.
    if (intraOpen_ && (c == kPicture || c == kSequence || c == kGop || c == kSequenceEnd)) {
      intraOpen_ = false;
      intraBytes_ = codeEs_ - intraStart_;
    }
    code_ = c;
    switch (c) {
      case kPicture:
        hdrWant_ = 2;
        break;
      case kSequence:
        hdrWant_ = 3;
        // A sequence or GOP header lets an access point begin before its I-picture. Only the first
        // such header after the last picture is kept.
        markRun();
        if (!seenSequence_ && ix_.sequenceHeader.empty()) {
          capturing_ = true;
          // The prefix and code byte have already passed through byte(), so they are put back by
          // hand.
          ix_.sequenceHeader = {0, 0, 1, kSequence};
        }
        break;
      case kGop:
        markRun();
        break;
      case kExtension:
        hdrWant_ = 3;
        break;
      default:
        break;
    }
  }

  void markRun() {
    if (!haveRun_) {
      haveRun_ = true;
      runStart_ = positionOf(codeEs_);
    }
  }

  void onHeader() {
    if (code_ == kPicture) {
      picOpen_ = true;
      // Example: a second header byte 0x08 gives type 1, an intra picture.
      picType_ = (hdr_[1] >> 3) & 7;
      // Stays a frame picture unless a picture coding extension says otherwise.
      picStructure_ = 3;
      picAt_ = positionOf(codeEs_);
      picEs_ = codeEs_;
    } else if (code_ == kSequence) {
      if (!seenSequence_) {
        seenSequence_ = true;
        // Twelve bits each. Example: 16 01 20 gives 0x160 by 0x120, that is 352 x 288.
        ix_.width = static_cast<uint32_t>(hdr_[0]) << 4 | hdr_[1] >> 4;
        ix_.height = static_cast<uint32_t>(hdr_[1] & 0x0F) << 8 | hdr_[2];
      }
    } else if (code_ == kExtension) {
      // Extension id 1 (sequence extension) marks MPEG-2; id 8 carries picture_structure in the
      // low 2 bits of its third byte.
      const int id = hdr_[0] >> 4;
      if (id == 1 && seenSequence_) ix_.format = 2;
      if (id == 8 && picOpen_) picStructure_ = hdr_[2] & 3;
    }
  }

  // Counts the picture whose header came last: a frame picture, or the first field of a
  // pair (libmpeg2 reports the second field apart). Pictures before the first sequence
  // header are not decodable and not counted.
  void finishPicture() {
    if (!picOpen_) return;
    picOpen_ = false;
    // The pending run is used up by every picture, counted or not.
    const bool runWas = haveRun_;
    haveRun_ = false;
    if (!seenSequence_) return;
    // Field pictures (structure 1 or 2) toggle secondField_: the first field is counted and the
    // second returns early. Structure 0 is treated as a frame.
    if (picStructure_ != 3 && picStructure_ != 0) {
      secondField_ = !secondField_;
      if (!secondField_) return;
    } else {
      secondField_ = false;
    }
    const uint32_t number = static_cast<uint32_t>(types_.size());
    types_.push_back(static_cast<uint8_t>(picType_));
    if (picType_ == kIntra) {
      // The point starts at the sequence or GOP header seen since the previous picture, if there
      // is one, and otherwise at the picture itself.
      ix_.points.push_back(AccessPoint{runWas ? runStart_ : picAt_, number});
      if (intraStart_ == UINT64_MAX) {
        intraStart_ = picEs_;
        intraOpen_ = true;
      }
    }
  }

  StreamIndex& ix_;
  std::array<Run, 8> runs_{};
  size_t runCount_ = 0;
  uint64_t es_ = 0;
  uint32_t shift_ = 0xFFFFFF;
  bool awaitCode_ = false;
  uint8_t code_ = 0;
  uint8_t hdr_[4] = {};
  int hdrLen_ = 0, hdrWant_ = 0;
  uint64_t codeEs_ = 0;
  bool capturing_ = false;
  bool seenSequence_ = false;
  bool haveRun_ = false;
  Position runStart_;
  bool picOpen_ = false;
  int picType_ = 0, picStructure_ = 3;
  Position picAt_;
  uint64_t picEs_ = 0;
  bool secondField_ = false;
  // UINT64_MAX means no I-picture has been counted yet.
  uint64_t intraStart_ = UINT64_MAX, intraBytes_ = 0;
  bool intraOpen_ = false;
  std::vector<uint8_t> types_;
};

// Fills *why only when it is given; the temporary strings built by callers live until the call
// returns.
int32_t fail(std::string* why, const char* text) {
  if (why) *why = text;
  return DBV_RC_FAILED;
}

int32_t Scanner::finish(std::string* why) {
  finishPicture();
  if (capturing_) capturing_ = false;
  // A first I-picture still open at the end runs to the last video byte.
  if (intraOpen_) intraBytes_ = es_ - intraStart_;
  if (!seenSequence_) return fail(why, "no sequence header");
  const std::string size = std::to_string(ix_.width) + " x " + std::to_string(ix_.height);
  if (ix_.width == 0 || ix_.height == 0) return fail(why, ("picture size " + size + " is empty").c_str());
  if (ix_.width > kMaxSide || ix_.height > kMaxSide)
    return fail(why, ("picture too large: " + size + ", above 4096 a side").c_str());
  if (types_.empty() || ix_.points.empty()) return fail(why, "no intra-coded picture");
  // Macroblocks round up. Example: 352 x 288 gives 22 x 18 = 396, so at least 1188 bytes are
  // required.
  const uint64_t macroblocks = uint64_t{(ix_.width + 15) / 16} * ((ix_.height + 15) / 16);
  if (intraBytes_ < macroblocks * kMinIntraBytesPerMacroblock)
    return fail(
        why,
        ("picture too large for its bytes: the first intra-coded picture is too short for " + size).c_str());
  // Display order: a B-picture is shown at once, a reference picture when the next
  // reference picture arrives (or at the end).
  ix_.display.assign(types_.size(), 0);
  // Example: decode order I P B B P B B gives display numbers 0 3 1 2 6 4 5.
  uint32_t shown = 0;
  int64_t held = -1;
  for (size_t k = 0; k < types_.size(); ++k) {
    if (types_[k] == kBidirectional) {
      ix_.display[k] = shown++;
    } else {
      if (held >= 0) ix_.display[static_cast<size_t>(held)] = shown++;
      held = static_cast<int64_t>(k);
    }
  }
  if (held >= 0) ix_.display[static_cast<size_t>(held)] = shown++;
  return 0;
}

}  // namespace

size_t StreamIndex::pointFor(uint32_t d) const {
  // Points are in decode order, and the search expects their display numbers to rise with the
  // index. Index 0 is returned when no later point qualifies.
  size_t lo = 0, hi = points.size();
  // The last point whose I-picture is shown at or before d.
  while (hi - lo > 1) {
    const size_t mid = (lo + hi) / 2;
    if (display[points[mid].picture] <= d)
      lo = mid;
    else
      hi = mid;
  }
  return lo;
}

int32_t buildIndex(const ByteSource& src, StreamIndex& out, std::string* why) {
  out = StreamIndex{};
  if (!sniffContainer(src, out.container))
    return fail(why, "not an MPEG video (neither an MPEG system stream nor a video stream)");
  // Stream id 0 makes the demultiplexer latch the first video stream, whose id is then stored in
  // the index.
  Demuxer dmx(src, out.container, 0);
  Scanner scan(out);
  const uint8_t* data = nullptr;
  size_t n = 0;
  Position at;
  while (dmx.next(data, n, at)) scan.feed(data, n, at);
  out.streamId = dmx.streamId();
  return scan.finish(why);
}

// ---- the index file ----

namespace {
constexpr char kMagic[8] = {'K', 'M', 'X', 'M', 'P', 'I', 'D', 'X'};
constexpr uint32_t kVersion = 1;

// Writes the low bytes first. Example: 0x0102 with 2 bytes gives 02 01.
void put(std::vector<uint8_t>& v, uint64_t x, int bytes) {
  for (int i = 0; i < bytes; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool get(uint64_t& x, int bytes) {
    // Refuses any read that would pass the end; on failure, nothing is consumed.
    if (n_ - i_ < static_cast<size_t>(bytes) || i_ > n_) return false;
    x = 0;
    for (int k = 0; k < bytes; ++k) x |= uint64_t{p_[i_ + k]} << (8 * k);
    i_ += bytes;
    return true;
  }
  size_t left() const { return n_ - i_; }
  const uint8_t* here() const { return p_ + i_; }
  void advance(size_t k) { i_ += k; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t i_ = 0;
};
}  // namespace

std::vector<uint8_t> serializeIndex(const StreamIndex& ix, uint64_t videoSize, int64_t mtimeSec,
                                    int64_t mtimeNsec) {
  // The layout after the magic is version, size, mtime, container, stream id, format, width,
  // height, then counted lists of display numbers, points (16 bytes each) and header bytes. Counts
  // are 4 bytes each.
  std::vector<uint8_t> v(kMagic, kMagic + sizeof kMagic);
  put(v, kVersion, 4);
  put(v, videoSize, 8);
  put(v, static_cast<uint64_t>(mtimeSec), 8);
  put(v, static_cast<uint64_t>(mtimeNsec), 8);
  put(v, static_cast<uint8_t>(ix.container), 1);
  put(v, ix.streamId, 1);
  put(v, static_cast<uint32_t>(ix.format), 4);
  put(v, ix.width, 4);
  put(v, ix.height, 4);
  put(v, ix.display.size(), 4);
  for (uint32_t d : ix.display) put(v, d, 4);
  put(v, ix.points.size(), 4);
  for (const AccessPoint& p : ix.points) {
    put(v, p.at.packet, 8);
    put(v, p.at.skip, 4);
    put(v, p.picture, 4);
  }
  put(v, ix.sequenceHeader.size(), 4);
  v.insert(v.end(), ix.sequenceHeader.begin(), ix.sequenceHeader.end());
  return v;
}

bool parseIndex(const uint8_t* data, size_t n, uint64_t videoSize, int64_t mtimeSec, int64_t mtimeNsec,
                StreamIndex& out) {
  out = StreamIndex{};
  if (n < sizeof kMagic || std::memcmp(data, kMagic, sizeof kMagic) != 0) return false;
  Reader r(data + sizeof kMagic, n - sizeof kMagic);
  uint64_t version, size, sec, nsec, container, sid, format, w, h, count;
  if (!r.get(version, 4) || version != kVersion || !r.get(size, 8) || !r.get(sec, 8) || !r.get(nsec, 8))
    return false;
  // An index written for another size or modification time is stale and refused.
  if (size != videoSize || static_cast<int64_t>(sec) != mtimeSec || static_cast<int64_t>(nsec) != mtimeNsec)
    return false;
  if (!r.get(container, 1) || !r.get(sid, 1) || !r.get(format, 4) || !r.get(w, 4) || !r.get(h, 4))
    return false;
  if ((container != 1 && container != 2) || (format != 1 && format != 2) || w == 0 || h == 0 ||
      w > kMaxSide || h > kMaxSide)
    return false;
  out.container = static_cast<Container>(container);
  out.streamId = static_cast<uint8_t>(sid);
  out.format = static_cast<int32_t>(format);
  out.width = static_cast<uint32_t>(w);
  out.height = static_cast<uint32_t>(h);
  // The count is bounded by the bytes left, so the unchecked reads in the loop stay in range.
  if (!r.get(count, 4) || count == 0 || count > r.left() / 4) return false;
  out.display.resize(count);
  std::vector<bool> seen(count, false);
  for (uint32_t& d : out.display) {
    uint64_t x;
    r.get(x, 4);
    if (x >= count || seen[x]) return false;  // display numbers are a permutation
    seen[x] = true;
    d = static_cast<uint32_t>(x);
  }
  if (!r.get(count, 4) || count == 0 || count > r.left() / 16) return false;
  out.points.resize(count);
  for (AccessPoint& p : out.points) {
    uint64_t packet, skip, picture;
    r.get(packet, 8);
    r.get(skip, 4);
    r.get(picture, 4);
    // Each point must lie inside the video and name an existing picture, and points must rise
    // strictly in decode order.
    if (packet >= videoSize || picture >= out.display.size()) return false;
    if (!out.points.empty() && &p != &out.points.front() && picture <= (&p - 1)->picture) return false;
    p = AccessPoint{Position{packet, static_cast<uint32_t>(skip)}, static_cast<uint32_t>(picture)};
  }
  // The header must end the data exactly and hold at least the 4 bytes checked below.
  if (!r.get(count, 4) || count < 4 || count > kMaxSequenceHeader || count != r.left()) return false;
  out.sequenceHeader.assign(r.here(), r.here() + count);
  r.advance(count);
  return out.sequenceHeader[0] == 0 && out.sequenceHeader[1] == 0 && out.sequenceHeader[2] == 1 &&
         out.sequenceHeader[3] == kSequence;
}

}  // namespace kmx::mpeg
