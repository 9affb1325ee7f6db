// packet.h: the request packet of every exchange between the system's programs: the
// 28-byte header CommHeader, the payload storage CommBlock / CommBlockList, the packet
// class CommPacket with its typed fields, and the request codes callCode.
//
// Wire image: seven little-endian 32-bit header words (length, code, node, error, from,
// to, state), then `length` payload bytes of typed fields with no tags, alignment or
// padding. 16- and 32-bit integers are little-endian; a string is an unsigned 32-bit
// length followed by its bytes without a terminator; a byte run is the bytes alone.
#ifndef KMX_COMM_PACKET_H
#define KMX_COMM_PACKET_H

#include <cstddef>
#include <cstdint>

#include "istring.h"
#include "kmxapi.h"
#include "kmxlist.h"

// Largest payload a receiver accepts (64 MiB). A header announcing more is treated as a
// broken peer: the connection is closed instead of allocating what it asks for. Senders
// refuse to send larger packets, so both ends agree on the limit.
constexpr uint32_t kCommMaxPayload = 64u * 1024u * 1024u;

// Smallest (and the usual) payload block size.
constexpr uint32_t kCommBlockSize = 4096;

// Size of the header on the wire.
constexpr size_t kCommHeaderSize = 28;

// Request codes of the SQL request protocol (the code word of a packet). The supervisor
// and trace pipes define codes of their own.
enum callCode {
  STOP_DATABASE = 0,
  DISABLE_DATABASE = 1,
  ENABLE_DATABASE = 2,
  ALLOCATE_STATEMENT = 3,
  CONNECT = 4,
  PREPARE = 5,
  EXECUTE_DIRECT = 6,
  EXECUTE = 7,
  BIND_COLUMN = 8,
  BIND_FILE_TO_COLUMN = 9,
  BIND_PARAMETER = 10,
  BIND_FILE_TO_PARAMETER = 11,
  D_ERROR = 12,
  STATMENT_HANDLE = 13,  // published: misspelled, callers use the name
  FETCH = 14,
  DISCONNECT = 15,
  RETURN_CODE = 16,
  FREE_STATEMENT = 17,
  GET_LENGTH = 18,
  TRANSACT = 19,
  TIMESTAMP = 20,
  GET_SUBSTRING = 21,
  STATUS = 22,
  ZVADDFEATURE = 23,
  ZVCREATECATALOG = 24,
  ZVDELETECATALOG = 25,
  ZVSETCOLATTRS = 26,
  ZVREMOVEFEATURE = 27,
  ZVCATALOGIMAGE = 28,
  ZVUNCATALOGIMAGE = 29,
  ZVCATALOGCOLUMN = 30,
  ZVREANALYZECATALOG = 31,
  ZVCREATESAMPLER = 32,
  ZVDELETESAMPLER = 33,
  ZVADDSAMPLE = 34,
  ZVREMOVESAMPLE = 35,
  ZVQUERYADDFEATURE = 36,
  ZVQUERYCREATE = 37,
  ZVQUERYDELETE = 38,
  ZVQUERYGETFEATURECOUNT = 39,
  ZVQUERYGETFEATUREWEIGHT = 40,
  ZVQUERYLISTFEATURES = 41,
  ZVQUERYNAMECREATE = 42,
  ZVQUERYNAMEDELETE = 43,
  ZVQUERYNAMESEARCH = 44,
  ZVQUERYSTRINGSEARCH = 45,
  ZVQUERYREMOVEFEATURE = 46,
  ZVQUERYSEARCH = 47,
  ZVQUERYSETFEATUREDATA = 48,
  ZVQUERYSETFEATUREWEIGHT = 49,
  ZVSCOREFROMNAME = 50,
  ZVRANK = 51,
  ZVSCORETABLEFROMNAME = 52,
  ZVSCOREFROMSTRING = 53,
  ZVSCORETABLEFROMSTRING = 54,
  ZVSCORE = 55,
  TRACEENTRY = 56,
  TRACEDATA = 57,
  TRACEEXIT = 58,
  PARITIONHASH = 59,  // published: misspelled, callers use the name
  SHUTDOWN = 60,
  START_DATABASE = 61,
  GETPK = 62,
  TRACE_ON = 63,
  TRACE_OFF = 64,
  ZVQUERYNAMECREATE501 = 65,
  GET_CONNECT_OPTION = 66,
  GET_INFO = 67,
  SET_CONNECT_OPTION = 68,
  SET_STATEMENT_OPTION = 69,
  SET_PARAMETER = 70,
  REDIRECT_SQL = 71,
  TRACE_SET = 72
};

// The packet header, its words in host order; encode() and decode() give and take the
// wire image.
class KMX_API CommHeader {
 public:
  CommHeader() noexcept = default;

  // The byte-order steps before writing and after reading. The words travel little-endian,
  // which is the host order here, so both leave the words as they are.
  // published: kept, with their names, for callers that make the steps; the wire image
  // comes from encode() and decode().
  void toBig() noexcept {}
  void fromBig() noexcept {}

  // The 28-byte wire image of the header, and the header of a wire image.
  void encode(unsigned char out[kCommHeaderSize]) const noexcept;
  static CommHeader decode(const unsigned char in[kCommHeaderSize]) noexcept;

  uint32_t length = 0;  // payload bytes after the header
  int32_t code = 0;     // request or reply code
  int32_t node = -1;    // partition node the packet concerns
  int32_t error = 0;    // error word of a reply
  int32_t from = -1;    // sending channel of the channel multiplexer
  int32_t to = -1;      // receiving channel
  int32_t state = 0;    // protocol state word
};

// One storage block of a payload; owns its data area. A mapped block's area is mapped
// apart from the heap and unmapped by the destructor, so that its memory goes back to the
// system at once whatever the allocator keeps for itself.
class KMX_API CommBlock {
 public:
  explicit CommBlock(uint32_t capacity, bool mapped = false);
  ~CommBlock();
  CommBlock(const CommBlock&) = delete;
  CommBlock& operator=(const CommBlock&) = delete;

  uint32_t capacity() const noexcept { return _capacity; }
  uint32_t used() const noexcept { return _used; }
  uint32_t remaining() const noexcept { return _capacity - _used; }
  unsigned char* data() noexcept { return _data; }
  const unsigned char* data() const noexcept { return _data; }
  unsigned char* end() noexcept { return _data + _used; }
  void bump(uint32_t n) noexcept { _used += n; }

 private:
  uint32_t _capacity;
  uint32_t _used = 0;
  bool _mapped;
  unsigned char* _data;
};

// The blocks of one payload in order. The list does not own its blocks.
class KMX_API CommBlockList : public KmxList {
 public:
  ~CommBlockList() override;
  CommBlock* addAsLast(CommBlock* b) { return static_cast<CommBlock*>(KmxList::addAsLast(b)); }
  CommBlock* firstElement() const noexcept { return static_cast<CommBlock*>(KmxList::firstElement()); }
  CommBlock* lastElement() const noexcept { return static_cast<CommBlock*>(KmxList::lastElement()); }
};

class KMX_API CommBlockListIter : public KmxListIter {
 public:
  explicit CommBlockListIter(CommBlockList& list) noexcept : KmxListIter(list) {}
  CommBlock* first() noexcept { return static_cast<CommBlock*>(KmxListIter::first()); }
  CommBlock* next() noexcept { return static_cast<CommBlock*>(KmxListIter::next()); }
  CommBlock* element() const noexcept { return static_cast<CommBlock*>(KmxListIter::element()); }
};

// A packet: header plus payload blocks with a read cursor. Used by one thread at a time.
// The 32-bit operations take and give `long` and travel as 32 bits on the wire.
class KMX_API CommPacket {
 public:
  // A packet to send: default header with this code; blockSize below 4096 (also 0) is
  // raised to 4096. Starts with one empty block and the cursor at the start.
  CommPacket(long code, unsigned long blockSize);
  // A packet to receive into: the header's words with length 0, and one block large
  // enough for the announced payload (at least 4096 bytes, at most kCommMaxPayload).
  explicit CommPacket(const CommHeader& header);
  // A copy: same code, node, from, to, state and block size, error 0, the same payload;
  // its cursor at the start. The source's cursor does not move.
  CommPacket(CommPacket& other);
  CommPacket& operator=(const CommPacket&) = delete;
  virtual ~CommPacket();

  // Header words. The setters return the new value.
  long length() const noexcept { return static_cast<long>(_header.length); }
  long code() const noexcept { return _header.code; }
  long node() const noexcept { return _header.node; }
  long error() const noexcept { return _header.error; }
  long from() const noexcept { return _header.from; }
  long to() const noexcept { return _header.to; }
  long state() const noexcept { return _header.state; }
  long code(long v) noexcept { return _header.code = static_cast<int32_t>(v); }
  long node(long v) noexcept { return _header.node = static_cast<int32_t>(v); }
  long error(long v) noexcept { return _header.error = static_cast<int32_t>(v); }
  long from(long v) noexcept { return _header.from = static_cast<int32_t>(v); }
  long to(long v) noexcept { return _header.to = static_cast<int32_t>(v); }
  long state(long v) noexcept { return _header.state = static_cast<int32_t>(v); }
  const CommHeader& header() const noexcept { return _header; }

  // Exchanges from and to (turning a received packet into its reply).
  void swapChannels() noexcept;
  // Drops the payload (length 0), keeps the other header words, one new empty block,
  // cursor at the start.
  void clear();

  // Appends n raw bytes. Result: where the bytes now lie when they went into one block,
  // null when they were split over blocks or n is negative (nothing appended); for n 0
  // the address where the next byte will go. Bytes that would take the payload beyond
  // kCommMaxPayload are not appended: the result is null and the packet is marked
  // tooLarge(), which makes sending it fail.
  void* add(long n, const void* bytes);
  void* add(const void* bytes, long n) { return add(n, bytes); }
  // Typed fields: 2-byte and 4-byte integers, and a string (length word, then bytes).
  void* add(short v);
  void* add(unsigned short v);
  void* add(long v);
  void* add(unsigned long v);
  void* add(int v) { return add(static_cast<long>(v)); }
  void* add(unsigned int v) { return add(static_cast<unsigned long>(v)); }
  void* add(const IString& s);

  // Reading: each read takes the next field at the cursor and advances it. A read never
  // moves past the end of the payload: it copies what remains (integers read 0 for the
  // missing bytes) and sets readPastEnd().
  void reset() noexcept;
  void nextBlock(long n, void* buffer) noexcept;
  void nextBlock(void* buffer, long n) noexcept { nextBlock(n, buffer); }
  void skipBlock(long n) noexcept;
  short next16() noexcept;
  unsigned short nextu16() noexcept;
  long next32() noexcept;
  unsigned long nextu32() noexcept;
  // A string field, NUL bytes kept. A stated length beyond the rest of the payload gives
  // only the bytes that remain.
  IString nextString();
  // Whether some read since the last reset() wanted bytes beyond the payload.
  bool readPastEnd() const noexcept { return _pastEnd; }
  // Payload bytes after the cursor (an optional last field is there when this is not 0).
  long unread() const noexcept { return static_cast<long>(_header.length - _consumed); }

  // Whether an add was refused because the payload would exceed kCommMaxPayload.
  bool tooLarge() const noexcept { return _tooLarge; }

  // The payload blocks in order (for the connection that writes them).
  CommBlockList& blocks() noexcept { return _blocks; }
  unsigned long blockSize() const noexcept { return _blockSize; }

 private:
  friend class Connection;

  void newBlock();
  // Appends an empty block of that capacity (a received payload growing), mapped apart
  // from the heap when asked; the block.
  CommBlock* appendBlock(uint32_t capacity, bool mapped);
  void deleteBlocks() noexcept;
  void bumpTotal(long n) noexcept;
  // Copies (or, with a null buffer, skips) up to n bytes; the count taken.
  long take(long n, void* buffer) noexcept;

  CommHeader _header;
  uint32_t _blockSize;
  CommBlockList _blocks;
  CommBlock* _end = nullptr;
  CommBlock* _currentBlock = nullptr;
  CommBlockListIter _currentBlockIter;
  uint32_t _currentOffset = 0;
  uint32_t _consumed = 0;  // payload bytes the cursor has passed
  bool _pastEnd = false;
  bool _tooLarge = false;
};

#endif
