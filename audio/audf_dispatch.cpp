// audf_dispatch.cpp: chooses the audio header reader by the first four bytes of a server file
// or of a locator's value.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "audf_int.h"

namespace kmx::audf {

namespace {

// The readers by signature (the first four bytes, big-endian).
enum class Reader { None, AU, Prefix, MIDI, MPEG };

struct Signature {
  uint32_t value;  // the first four bytes
  Reader reader;   // who reads the rest
};

const Signature kSignatures[] = {
    {0x2E736E64u, Reader::AU},      // ".snd"
    {0x2E736400u, Reader::AU},      // 2E 73 64 00
    {0x646E732Eu, Reader::AU},      // "dns.", little-endian
    {0x0064732Eu, Reader::AU},      // 00 64 73 2E, little-endian
    {0x464F524Du, Reader::Prefix},  // "FORM": AIFF
    {0x52494646u, Reader::Prefix},  // "RIFF": WAVE
    {0x4D546864u, Reader::MIDI},    // "MThd"
};

Reader readerFor(const unsigned char* head) {
  const uint32_t v =
      (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | uint32_t{head[3]};
  for (const Signature& s : kSignatures)
    if (s.value == v) return s.reader;
  if (v >= 0xFFF00000u) return Reader::MPEG;  // twelve sync bits
  return Reader::None;
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// The file opened for reading: not through a final symbolic link, without blocking on a
// special file, and only when it is a regular file.
FILE* openRegular(const char* name) {
  const int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  FILE* f = ::fdopen(fd, "rb");
  if (f == nullptr) ::close(fd);
  return f;
}

}  // namespace

int aOpenFileHeaders(const char* filename, PTAVOAudioAttrs attrs) {
  std::memset(attrs, 0, sizeof *attrs);
  if (filename == nullptr) return kNoName;
  std::unique_ptr<FILE, FileCloser> fp(openRegular(filename));
  if (!fp) return kCannotOpen;
  unsigned char head[4];
  if (std::fread(head, 1, 4, fp.get()) != 4) return kTooShort;
  std::rewind(fp.get());
  switch (readerFor(head)) {
    case Reader::AU:
      return aOpenAUFileHeader(fp.get(), attrs);
    case Reader::MIDI:
      return aScanMIDIFileHeader(fp.get(), attrs);
    case Reader::MPEG:
      return aScanMPEGFileHeader(fp.get(), attrs);
    case Reader::Prefix: {
      std::unique_ptr<unsigned char[]> prefix(new (std::nothrow) unsigned char[kPrefixSize]);
      if (!prefix) return kNoMemory;
      if (std::fread(prefix.get(), 1, kPrefixSize, fp.get()) != static_cast<size_t>(kPrefixSize))
        return kTooShort;
      struct stat st;
      if (::fstat(::fileno(fp.get()), &st) != 0) return kCannotOpen;
      return aOpenWAVEBufferHeaders(prefix.get(), static_cast<uint64_t>(st.st_size), attrs);
    }
    case Reader::None:
      break;
  }
  return kUnknown;
}

int aOpenLocHeaders(const sqludf_locator* locator, PTAVOAudioAttrs attrs) {
  std::memset(attrs, 0, sizeof *attrs);
  unsigned char head[4];
  int64_t got = 0;
  if (sqludf_substr(locator, 1, 4, head, &got) != 0 || got < 4) return kTooShort;
  switch (readerFor(head)) {
    case Reader::AU:
      return aOpenAULocHeader(locator, attrs);
    case Reader::MIDI:
      return aScanMIDILocHeader(locator, attrs);
    case Reader::MPEG:
      return aScanMPEGLocHeader(locator, attrs);
    case Reader::Prefix: {
      std::unique_ptr<unsigned char[]> prefix(new (std::nothrow) unsigned char[kPrefixSize]);
      if (!prefix) return kNoMemory;
      got = 0;
      if (sqludf_substr(locator, 1, kPrefixSize, prefix.get(), &got) != 0) return kCannotOpen;
      // Content shorter than the prefix is refused, as from a file: the buffer beyond the
      // bytes fetched holds nothing of the object.
      if (got < kPrefixSize) return kTooShort;
      int64_t length = 0;
      if (sqludf_length(locator, &length) != 0 || length < got) return kCannotOpen;
      return aOpenWAVEBufferHeaders(prefix.get(), static_cast<uint64_t>(length), attrs);
    }
    case Reader::None:
      break;
  }
  return kUnknown;
}

}  // namespace kmx::audf
