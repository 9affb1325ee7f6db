// mpeg_stream_int.h: the byte side of the decoder: where the video bytes of a file are
// (the demultiplexer), what frames they hold (the index) and the index file.
//
// A stream is either a video elementary stream (00 00 01 B3 at its start) or a system /
// program stream (00 00 01 BA), whose first video stream (ids E0 to EF) is taken out of
// its packets. A place in the video bytes is a Position: the file offset of the packet
// holding the byte and the number of payload bytes before it (for an elementary stream the
// whole file is one packet). The index keeps, per random access point (an I-picture with
// the sequence and GOP headers just before it), its Position and the picture's number in
// decode order, and per picture its number in display order.
#ifndef KMX_MPEG_STREAM_INT_H
#define KMX_MPEG_STREAM_INT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kmx::mpeg {

// The largest picture side the decoder accepts; MPEG-1 sizes end at 4095.
constexpr uint32_t kMaxSide = 4096;
// An intra-coded macroblock takes at least this many bytes (address, type, six DC sizes
// and end-of-block codes come to about 30 bits): a first I-picture with fewer bytes per
// macroblock than this cannot be what its sequence header claims.
constexpr uint32_t kMinIntraBytesPerMacroblock = 3;

// Where the bytes of a stream come from: a file descriptor or a memory buffer.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Copies up to n bytes from offset into buf; the count (0 at or past the end).
  virtual size_t read(uint64_t offset, uint8_t* buf, size_t n) const = 0;
  virtual uint64_t size() const = 0;
};

class MemorySource final : public ByteSource {
 public:
  MemorySource(const uint8_t* data, size_t n) : data_(data), n_(n) {}
  size_t read(uint64_t offset, uint8_t* buf, size_t n) const override;
  uint64_t size() const override { return n_; }

 private:
  const uint8_t* data_;
  size_t n_;
};

class FileSource final : public ByteSource {
 public:
  FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  size_t read(uint64_t offset, uint8_t* buf, size_t n) const override;
  uint64_t size() const override { return size_; }

 private:
  int fd_;
  uint64_t size_;
};

enum class Container : uint8_t { elementary = 1, system = 2 };

struct Position {
  uint64_t packet = 0;  // file offset of the packet (elementary: of the byte itself)
  uint32_t skip = 0;    // payload bytes of that packet before the byte
};

// Hands out the video bytes of a stream in runs, from any Position.
class Demuxer {
 public:
  // streamId 0 takes the first video stream found.
  Demuxer(const ByteSource& src, Container container, uint8_t streamId);
  void seek(Position at);
  // The next run of video bytes (valid until the next call) and where it begins; false at
  // the end of the stream.
  bool next(const uint8_t*& data, size_t& n, Position& at);
  uint8_t streamId() const { return streamId_; }
  // Bytes that were no part of any packet (resynchronisation after damage).
  uint64_t skippedBytes() const { return skipped_; }

 private:
  // Up to want bytes of the file from offset (fewer at the end); the count in got.
  const uint8_t* window(uint64_t offset, size_t want, size_t& got);
  bool nextElementary(const uint8_t*& data, size_t& n, Position& at);
  bool nextSystem(const uint8_t*& data, size_t& n, Position& at);

  const ByteSource& src_;
  Container container_;
  uint8_t streamId_;
  std::vector<uint8_t> buf_;
  uint64_t bufStart_ = 0;
  size_t bufLen_ = 0;
  uint64_t pos_ = 0;
  uint32_t skip_ = 0;
  uint64_t skipped_ = 0;
};

struct AccessPoint {
  Position at;           // the first header byte of the point
  uint32_t picture = 0;  // decode-order number of its I-picture
};

struct StreamIndex {
  Container container = Container::elementary;
  uint8_t streamId = 0;
  int32_t format = 1;  // 1 MPEG-1 video, 2 MPEG-2 video
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint32_t> display;  // per frame in decode order: its display number from 0
  std::vector<AccessPoint> points;
  std::vector<uint8_t> sequenceHeader;  // the first sequence header with its extensions

  uint32_t frames() const { return static_cast<uint32_t>(display.size()); }
  // The access point to decode display frame d (from 0) from.
  size_t pointFor(uint32_t d) const;
};

// What the first bytes say the stream is; false for anything else.
bool sniffContainer(const ByteSource& src, Container& container);

// Scans the whole stream once. 0, or DBV_RC_FAILED with why in *why (not a stream of ours,
// no sequence header, no picture, sizes out of range or not backed by the bytes).
int32_t buildIndex(const ByteSource& src, StreamIndex& out, std::string* why = nullptr);

// The index file: a versioned binary with the video's size and modification time.
std::vector<uint8_t> serializeIndex(const StreamIndex& ix, uint64_t videoSize, int64_t mtimeSec,
                                    int64_t mtimeNsec);
// Reads an index file's bytes; false when they are not a well-formed index of a video of
// that size and time (then the stream is scanned again).
bool parseIndex(const uint8_t* data, size_t n, uint64_t videoSize, int64_t mtimeSec, int64_t mtimeNsec,
                StreamIndex& out);

}  // namespace kmx::mpeg

#endif
