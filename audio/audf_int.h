// audf_int.h: the audio header readers of kmxaudf: the format dispatch over a server file or a
// locator, the buffered byte streams below the AU, MIDI and MPEG readers, and the readers'
// entry points. Every reader fills a _TAVOAudioAttrs and returns 0 or one of the codes below.
// The bytes are untrusted: no read or write leaves a buffer, and every walk moves forward in
// arithmetic that cannot wrap.
#ifndef KMX_AUDIO_AUDF_INT_H
#define KMX_AUDIO_AUDF_INT_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

#include "kmxaudf.h"
#include "sqludf.h"

namespace kmx::audf {

// Codes of the dispatchers, the streams and the readers.
constexpr int kNoName = -1;          // no file name; a WAVE/AIFF prefix without its chunk ids
constexpr int kNoMemory = -10001;    // a reader object or a stream buffer cannot be allocated
constexpr int kCannotOpen = -12002;  // the file cannot be opened; the locator prefix fetch fails
constexpr int kTooShort = -12005;    // fewer than 4 bytes; a WAVE/AIFF prefix under 8000 bytes
constexpr int kUnknown = -12021;     // no known signature (or a refused MPEG field)
constexpr int kNoFrame = -12022;     // MPEG: no further frame header
constexpr int kFrameTooLong = -12023;
constexpr int kMalformed = -12024;  // a malformed header
constexpr int kTruncated = -12025;  // the data ends inside a structure
constexpr int kNoTrack = -12026;    // MIDI: a track chunk without "MTrk"
constexpr int kNoStatus = -12027;   // MIDI: a data byte where a status byte is needed

constexpr int kPrefixSize = 8000;  // the bytes the WAVE/AIFF reader works on

// ---- byte streams -------------------------------------------------------------------------

// A bounded buffer over some input, refilled as the reader goes. Integers are read big-endian
// unless set_swap() was called. A read that wants bytes the input no longer has sets eos()
// and takes zeros for the missing bytes; callers test eos() after each read.
class Ibitstream {
 public:
  Ibitstream() = default;
  Ibitstream(const Ibitstream&) = delete;
  Ibitstream& operator=(const Ibitstream&) = delete;
  virtual ~Ibitstream();

  // Makes len bytes readable from the index when the input still has them: moves the unread
  // bytes to the front and fetches behind them; sets eos() when they cannot all be had.
  void fill_buf(int len);
  // Allocates a zeroed buffer of size bytes and fills it: 0, or kNoMemory.
  int open(unsigned int size);
  void close();

  uint32_t get_uint32();
  uint16_t get_uint16();
  // Copies or skips up to n bytes; the count done (smaller only at the end of the data).
  uint32_t get_bytes(unsigned char* dst, uint32_t n);
  uint32_t skip_bytes(uint32_t n);
  // The next n bytes without consuming them; null when n exceeds the buffer or the data ends
  // first (then eos() is set).
  const unsigned char* look_ahead(int n);
  bool eos() const { return eos_ != 0; }
  void set_swap() { swap_ = swap_ ? 0 : 1; }
  uint32_t curbyte() const { return curbyte_; }

 protected:
  // Reads up to n bytes of the input into dst: the count (0 at the end or on failure).
  virtual int fetch(unsigned char* dst, int n) = 0;

 private:
  int available() const { return eob_ + 1 - buf_byte_idx_; }
  uint32_t take(uint32_t n, unsigned char* dst);
  uint32_t get_uint(int width);

  uint32_t swap_ = 0;
  unsigned char* buf_ = nullptr;
  int32_t buf_size_ = 0;
  uint32_t totbits_ = 0;
  uint32_t curbyte_ = 0;
  int32_t buf_byte_idx_ = 0;
  int32_t eob_ = -1;
  int32_t eos_ = 0;
};

// A stream over an open C file from its current position; the file is the caller's.
class Ifilestream : public Ibitstream {
 public:
  explicit Ifilestream(FILE* fp) : fp_(fp) {}
  ~Ifilestream() override;

 protected:
  int fetch(unsigned char* dst, int n) override;

 private:
  FILE* fp_;
};

// A stream over the value of a large-object locator, read with sqludf_substr during the call.
class Ilocatorstream : public Ibitstream {
 public:
  explicit Ilocatorstream(const sqludf_locator* lp) : lp_(lp) {}
  ~Ilocatorstream() override;

 protected:
  int fetch(unsigned char* dst, int n) override;

 private:
  const sqludf_locator* lp_;
  int64_t lastpos_ = 1;  // 1-based position of the next byte to fetch
};

// Runs a reader made over stream and args (the reader owns the stream from then on): the
// reader's result, or kNoMemory when the stream or the reader could not be made.
template <class Reader, class... Args>
int runReader(Ibitstream* stream, PTAVOAudioAttrs attrs, Args... args) {
  if (stream == nullptr) return kNoMemory;
  std::unique_ptr<Reader> reader(new (std::nothrow) Reader(stream, args...));
  if (!reader) {
    delete stream;
    return kNoMemory;
  }
  return reader->attributes(attrs);
}

// ---- dispatch -----------------------------------------------------------------------------

// Zero the record, decide the format by the first four bytes and run its reader. The file is
// opened without following a final symbolic link and must be a regular file.
int aOpenFileHeaders(const char* filename, PTAVOAudioAttrs attrs);
int aOpenLocHeaders(const sqludf_locator* locator, PTAVOAudioAttrs attrs);

// ---- readers ------------------------------------------------------------------------------

// WAVE (RIFF) and AIFF (FORM) over the 8000-byte prefix of an object of size bytes (the
// WAVE duration counts no data past size). A header of no channel or no rate: kMalformed.
int aOpenWAVEBufferHeaders(const unsigned char* prefix, uint64_t size, PTAVOAudioAttrs attrs);
int aOpenAIFFBufferHeaders(const unsigned char* prefix, PTAVOAudioAttrs attrs);
// The 80-bit extended value of 10 bytes as a double.
double convert_fr_IEEE_754(const unsigned char* bytes);

// AU, MIDI and MPEG audio over a file (from its start) or a locator.
int aOpenAUFileHeader(FILE* fp, PTAVOAudioAttrs attrs);
int aOpenAULocHeader(const sqludf_locator* locator, PTAVOAudioAttrs attrs);
int aScanMIDIFileHeader(FILE* fp, PTAVOAudioAttrs attrs);
int aScanMIDILocHeader(const sqludf_locator* locator, PTAVOAudioAttrs attrs);
int aScanMPEGFileHeader(FILE* fp, PTAVOAudioAttrs attrs);
int aScanMPEGLocHeader(const sqludf_locator* locator, PTAVOAudioAttrs attrs);

}  // namespace kmx::audf

#endif
