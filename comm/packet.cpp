// packet.cpp: CommHeader wire images, payload blocks and CommPacket's field writing and
// reading.
#include "packet.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Least significant byte first: 0x01020304 is stored as 04 03 02 01.
void putLE32(unsigned char* p, uint32_t v) noexcept {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

uint32_t getLE32(const unsigned char* p) noexcept {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Clamps the request into 4096 .. kCommMaxPayload: 0 gives 4096 and 100 MiB gives 64 MiB.
uint32_t normalBlockSize(unsigned long requested) noexcept {
  if (requested < kCommBlockSize) return kCommBlockSize;
  if (requested > kCommMaxPayload) return kCommMaxPayload;
  return static_cast<uint32_t>(requested);
}

}  // namespace

// ---- CommHeader ---------------------------------------------------------------------------

void CommHeader::encode(unsigned char out[kCommHeaderSize]) const noexcept {
  // The words go at offsets 0, 4, .. 24 in header order. The signed words keep their bit patterns,
  // so -1 becomes FF FF FF FF.
  putLE32(out, length);
  putLE32(out + 4, static_cast<uint32_t>(code));
  putLE32(out + 8, static_cast<uint32_t>(node));
  putLE32(out + 12, static_cast<uint32_t>(error));
  putLE32(out + 16, static_cast<uint32_t>(from));
  putLE32(out + 20, static_cast<uint32_t>(to));
  putLE32(out + 24, static_cast<uint32_t>(state));
}

CommHeader CommHeader::decode(const unsigned char in[kCommHeaderSize]) noexcept {
  CommHeader h;
  h.length = getLE32(in);
  h.code = static_cast<int32_t>(getLE32(in + 4));
  h.node = static_cast<int32_t>(getLE32(in + 8));
  h.error = static_cast<int32_t>(getLE32(in + 12));
  h.from = static_cast<int32_t>(getLE32(in + 16));
  h.to = static_cast<int32_t>(getLE32(in + 20));
  h.state = static_cast<int32_t>(getLE32(in + 24));
  return h;
}

// ---- blocks -------------------------------------------------------------------------------

namespace {

// An anonymous private mapping; a failure is reported as std::bad_alloc, the same as a failed new.
unsigned char* mapArea(uint32_t capacity) {
  void* a = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (a == MAP_FAILED) throw std::bad_alloc();
  return static_cast<unsigned char*>(a);
}

}  // namespace

// A zero capacity is never mapped and takes the new[] path instead.
CommBlock::CommBlock(uint32_t capacity, bool mapped)
    : _capacity(capacity),
      _mapped(mapped && capacity > 0),
      _data(_mapped ? mapArea(capacity) : new unsigned char[capacity]) {}

// The area is released in the same way it was obtained.
CommBlock::~CommBlock() {
  if (_mapped)
    ::munmap(_data, _capacity);
  else
    delete[] _data;
}

CommBlockList::~CommBlockList() = default;

// ---- CommPacket: construction -------------------------------------------------------------

CommPacket::CommPacket(long code, unsigned long blockSize)
    : _blockSize(normalBlockSize(blockSize)), _currentBlockIter(_blocks) {
  _header.code = static_cast<int32_t>(code);
  // The first block is created here so that _end is never null when add() runs.
  newBlock();
  reset();
}

CommPacket::CommPacket(const CommHeader& header)
    : _header(header), _blockSize(normalBlockSize(header.length)), _currentBlockIter(_blocks) {
  // The length restarts at 0 and counts the bytes actually stored. The block is sized from the
  // announced length, so a payload of up to kCommMaxPayload fits in one block.
  _header.length = 0;
  newBlock();
  reset();
}

CommPacket::CommPacket(CommPacket& other) : _blockSize(other._blockSize), _currentBlockIter(_blocks) {
  _header = other._header;
  _header.length = 0;
  _header.error = 0;
  newBlock();
  CommBlockListIter it(other._blocks);
  // The payload is rebuilt through add(), so the length is recounted and block boundaries follow
  // this packet's own block size. The separate iterator leaves the source's cursor where it was.
  for (CommBlock* b = it.first(); b; b = it.next()) add(static_cast<long>(b->used()), b->data());
  reset();
}

CommPacket::~CommPacket() { deleteBlocks(); }

void CommPacket::swapChannels() noexcept { std::swap(_header.from, _header.to); }

void CommPacket::clear() {
  deleteBlocks();
  _tooLarge = false;
  _header.length = 0;
  _blockSize = normalBlockSize(_blockSize);
  newBlock();
  reset();
}

void CommPacket::newBlock() { _end = _blocks.addAsLast(new CommBlock(_blockSize)); }

CommBlock* CommPacket::appendBlock(uint32_t capacity, bool mapped) {
  return _end = _blocks.addAsLast(new CommBlock(capacity, mapped));
}

// The list does not own its blocks, so each is deleted first. _currentBlock is cleared so reads
// copy nothing until reset().
void CommPacket::deleteBlocks() noexcept {
  CommBlockListIter it(_blocks);
  for (CommBlock* b = it.first(); b; b = it.next()) delete b;
  _blocks.empty();
  _end = nullptr;
  _currentBlock = nullptr;
}

// The header length and the last block's used count always grow together.
void CommPacket::bumpTotal(long n) noexcept {
  _header.length += static_cast<uint32_t>(n);
  _end->bump(static_cast<uint32_t>(n));
}

// ---- CommPacket: writing ------------------------------------------------------------------

void* CommPacket::add(long n, const void* bytes) {
  if (n < 0) return nullptr;
  // The limit test is written as a subtraction so that length + n cannot overflow. With 10 bytes
  // left before 64 MiB, adding 16 is refused and nothing is appended.
  if (static_cast<unsigned long>(n) > kCommMaxPayload - _header.length) {
    _tooLarge = true;  // no receiver would take it; the send fails
    return nullptr;
  }
  // A full last block is replaced first, so for n 0 the result points to where the next byte will
  // go.
  if (_end->remaining() == 0) newBlock();
  // A result is given only when all n bytes fit in the current block. A 4096-byte block with 4090
  // used, given 8 bytes, yields null: 6 bytes land there and 2 in a new block.
  void* where = _end->remaining() >= static_cast<unsigned long>(n) ? _end->end() : nullptr;
  const unsigned char* src = static_cast<const unsigned char*>(bytes);
  while (n > 0) {
    if (_end->remaining() == 0) newBlock();
    long k = std::min<long>(n, _end->remaining());
    std::memcpy(_end->end(), src, static_cast<size_t>(k));
    bumpTotal(k);
    src += k;
    n -= k;
  }
  return where;
}

// The cast keeps the two's-complement bits, so -1 is stored as FF FF.
void* CommPacket::add(short v) { return add(static_cast<unsigned short>(v)); }

void* CommPacket::add(unsigned short v) {
  unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
  return add(2L, b);
}

void* CommPacket::add(long v) { return add(static_cast<unsigned long>(v)); }

// Only the low 32 bits travel; larger longs are truncated.
void* CommPacket::add(unsigned long v) {
  unsigned char b[4];
  putLE32(b, static_cast<uint32_t>(v));
  return add(4L, b);
}

void* CommPacket::add(const IString& s) {
  // A string longer than a length word can say cannot be sent; the packet limit is far
  // below that, so such a packet is refused when it is sent.
  void* where = add(static_cast<unsigned long>(s.length()));
  add(static_cast<long>(s.length()), s.data());
  return where;
}

// ---- CommPacket: reading ------------------------------------------------------------------

void CommPacket::reset() noexcept {
  _currentBlock = _currentBlockIter.first();
  _currentOffset = 0;
  _consumed = 0;
  _pastEnd = false;
}

// Empty or exhausted blocks are skipped and a field may span a block boundary. With 4094 of 4096
// used, reading 4 takes 2 bytes here and 2 from the next block; a null buffer only advances.
long CommPacket::take(long n, void* buffer) noexcept {
  if (n <= 0) return 0;
  unsigned char* dst = static_cast<unsigned char*>(buffer);
  long done = 0;
  while (done < n && _currentBlock) {
    if (_currentOffset >= _currentBlock->used()) {
      _currentBlock = _currentBlockIter.next();
      _currentOffset = 0;
      continue;
    }
    long k = std::min<long>(n - done, _currentBlock->used() - _currentOffset);
    if (dst) std::memcpy(dst + done, _currentBlock->data() + _currentOffset, static_cast<size_t>(k));
    _currentOffset += static_cast<uint32_t>(k);
    done += k;
  }
  // Running out leaves the cursor past the last block, where later reads copy nothing.
  if (done < n) _pastEnd = true;
  // Only the bytes actually taken count, so unread() stays exact after a short read.
  _consumed += static_cast<uint32_t>(done);
  return done;
}

void CommPacket::nextBlock(long n, void* buffer) noexcept { take(n, buffer); }

void CommPacket::skipBlock(long n) noexcept { take(n, nullptr); }

short CommPacket::next16() noexcept { return static_cast<short>(nextu16()); }

unsigned short CommPacket::nextu16() noexcept {
  // Zero-filled so that missing bytes read as 0: with one byte left, it becomes the low byte and
  // the high byte is 0.
  unsigned char b[2] = {0, 0};
  take(2, b);
  return static_cast<unsigned short>(b[0] | b[1] << 8);
}

// Converting through int32_t sign-extends, so FF FF FF FF reads as -1.
long CommPacket::next32() noexcept { return static_cast<int32_t>(nextu32()); }

unsigned long CommPacket::nextu32() noexcept {
  unsigned char b[4] = {0, 0, 0, 0};
  take(4, b);
  return getLE32(b);
}

IString CommPacket::nextString() {
  unsigned long n = nextu32();
  if (_pastEnd) return IString();
  // Never allocate more than the payload holds, whatever the length word says.
  unsigned long left = _header.length - _consumed;
  std::string s(std::min(n, left), '\0');
  take(static_cast<long>(s.size()), s.data());
  if (n > left) _pastEnd = true;
  return IString(std::move(s));
}
