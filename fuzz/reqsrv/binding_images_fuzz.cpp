// binding_images_fuzz.cpp: fuzz target of the column and parameter images. The input is
// the payload of one packet; it is received through a connection exactly as the request
// server receives a request, and every image reader runs on its own copy of it: a server
// column (value and file part), a server parameter binding, a parameter value and a
// parameter file name (on a fresh binding and on one built from the payload), a client
// column over fixed caller buffers, and the request shapes that read several images in a
// row (bind, then the parameters of an execute, then the columns of a fetch).
//
// Besides the sanitizers, each reader is checked: what a binding holds and allocates is
// bounded by the payload that announced it (a value buffer of a parameter by the largest
// payload plus 100 bytes, a file-name buffer by its 16-bit maximum), kept lengths stay
// within their buffers, and an image read without running past the payload reads back
// the same after being written again.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "byte_connection.h"
#include "connection.h"
#include "packet.h"
#include "sql_binding.h"

namespace {

// Stops the run with the broken property: a crash for the fuzzer, a failure for CTest.
#define KMX_FUZZ_CHECK(cond)                                             \
  do {                                                                   \
    if (!(cond)) {                                                       \
      std::fprintf(stderr, "binding_images: check failed: %s\n", #cond); \
      std::abort();                                                      \
    }                                                                    \
  } while (0)

// The packet a peer sending this payload makes the server receive: a header announcing
// the payload, then the payload, read through a connection.
std::unique_ptr<CommPacket> receivedPacket(const uint8_t* data, size_t size) {
  CommHeader h;
  h.length = static_cast<uint32_t>(size);
  h.code = EXECUTE;
  std::unique_ptr<uint8_t[]> wire(new uint8_t[kCommHeaderSize + size]);
  h.encode(wire.get());
  if (size > 0) std::memcpy(wire.get() + kCommHeaderSize, data, size);
  kmxfuzz::ByteConnection c(wire.get(), kCommHeaderSize + size);
  std::unique_ptr<CommPacket> p(c.receive());
  KMX_FUZZ_CHECK(p != nullptr);
  KMX_FUZZ_CHECK(p->length() == static_cast<long>(size));
  return p;
}

// A fresh copy of the received packet, its cursor at the start.
std::unique_ptr<CommPacket> copyOf(CommPacket& p) {
  auto out = std::make_unique<CommPacket>(p);
  out->reset();
  return out;
}

// The largest file-name buffer: the maximum travels as a 16-bit count, plus the NUL.
constexpr long kMaxNameBuffer = 32767 + 1;
constexpr long kMaxValueBuffer = static_cast<long>(kCommMaxPayload) + 100;

// A server column as the reader left it: sizes bounded by the payload that carried them.
void checkServerColumn(const Column& c, const CommPacket& p) {
  KMX_FUZZ_CHECK(c.theSize >= 0 && c.theSize <= p.length());
  KMX_FUZZ_CHECK(c.theVariable != nullptr && c.returnedSize != nullptr);
  if (c.allocated != 1) return;
  KMX_FUZZ_CHECK(c.MaxFileNameLength >= 0 && c.MaxFileNameLength + 1L <= kMaxNameBuffer);
  const int16_t kept = *c.FileNameLength;
  KMX_FUZZ_CHECK(kept >= 0 && kept <= c.MaxFileNameLength);
  KMX_FUZZ_CHECK(c.FileName[kept] == '\0');
}

// Writes the column again and reads the image back into a new server column: a column
// read without running past the payload must come back the same.
void checkColumnRoundTrip(const Column& c) {
  CommPacket out(0, kCommBlockSize);
  c.load(&out);
  auto in = copyOf(out);
  Column back(in.get());
  KMX_FUZZ_CHECK(!in->readPastEnd());
  KMX_FUZZ_CHECK(back.columnNumber == c.columnNumber && back.theType == c.theType);
  KMX_FUZZ_CHECK(back.theSize == c.theSize && *back.returnedSize == *c.returnedSize);
  KMX_FUZZ_CHECK(std::memcmp(back.theVariable, c.theVariable, static_cast<size_t>(c.theSize)) == 0);
  KMX_FUZZ_CHECK(back.boundToFile == c.boundToFile);
  if (c.allocated != 1) return;
  KMX_FUZZ_CHECK(back.MaxFileNameLength == c.MaxFileNameLength);
  KMX_FUZZ_CHECK(*back.FileNameLength == *c.FileNameLength);
  KMX_FUZZ_CHECK(std::memcmp(back.FileName, c.FileName, static_cast<size_t>(*c.FileNameLength)) == 0);
  KMX_FUZZ_CHECK(*back.FileOptions == *c.FileOptions && *back.StringLength == *c.StringLength);
  KMX_FUZZ_CHECK(*back.IndicatorValue == *c.IndicatorValue);
}

// A server parameter: its value buffer bounded, and its length word what the image said.
void checkServerParameter(const Parameter& par) {
  KMX_FUZZ_CHECK(par.capacity() >= 100 && par.capacity() <= kMaxValueBuffer);
  KMX_FUZZ_CHECK(par.theParameter != nullptr);
  KMX_FUZZ_CHECK(static_cast<const char*>(par.theParameter)[par.capacity()] == '\0');
}

// After a value image: a kept length never exceeds the buffer, which stays terminated.
void checkValue(const Parameter& par) {
  checkServerParameter(par);
  KMX_FUZZ_CHECK(*par.pcbValue <= par.capacity());
  if (*par.pcbValue >= 0) KMX_FUZZ_CHECK(static_cast<const char*>(par.theParameter)[*par.pcbValue] == '\0');
}

// After a file image: the kept name lies within the buffer the binding made.
void checkFileName(const Parameter& par) {
  KMX_FUZZ_CHECK(par.allocatedForFile == 1);
  KMX_FUZZ_CHECK(par.MaxFileNameLength >= 0 && par.MaxFileNameLength + 1L <= kMaxNameBuffer);
  const int16_t kept = *par.FileNameLength;
  KMX_FUZZ_CHECK(kept >= 0 && kept <= par.MaxFileNameLength);
  KMX_FUZZ_CHECK(par.FileName[kept] == '\0');
}

// A server parameter as made from a binding image with these declared sizes.
std::unique_ptr<Parameter> boundParameter(short marker, long precision, short maxName) {
  CommPacket img(0, kCommBlockSize);
  Parameter client(marker, 1, 12, precision, 0, nullptr, nullptr);
  client.MaxFileNameLength = maxName;
  client.load(&img);
  auto in = copyOf(img);
  return std::make_unique<Parameter>(in.get());
}

void columnImage(CommPacket& received) {
  auto p = copyOf(received);
  Column c(p.get());
  checkServerColumn(c, *p);
  if (!p->readPastEnd()) checkColumnRoundTrip(c);
}

void parameterImage(CommPacket& received) {
  auto p = copyOf(received);
  Parameter par(p.get());
  checkServerParameter(par);
  KMX_FUZZ_CHECK(*par.pcbValue == par.theSize);
  if (p->readPastEnd()) return;
  CommPacket out(0, kCommBlockSize);
  par.load(&out);
  KMX_FUZZ_CHECK(out.length() == 18);
}

// Value and file images on a binding with a small buffer (so values are cut) and on one
// whose binding image comes first in the same payload.
void valueAndFileImages(CommPacket& received) {
  {
    auto p = copyOf(received);
    auto par = boundParameter(1, 8, 16);
    par->storeVariable(p.get());
    checkValue(*par);
  }
  {
    auto p = copyOf(received);
    auto par = boundParameter(2, 0, 16);
    par->storeFileName(p.get());
    checkFileName(*par);
    par->storeFileName(p.get());  // a second name into the same buffers
    checkFileName(*par);
  }
  {
    auto p = copyOf(received);
    Parameter par(p.get());
    par.storeVariable(p.get());
    checkValue(par);
    par.storeFileName(p.get());
    checkFileName(par);
  }
}

// A client column over fixed caller buffers reading a reply image: nothing is written
// beyond those buffers (the sanitizers watch them).
void clientColumn(CommPacket& received) {
  auto p = copyOf(received);
  auto value = std::make_unique<unsigned char[]>(16);
  auto name = std::make_unique<unsigned char[]>(32);
  int32_t length = 0, stringLength = 0, indicator = 0;
  int16_t nameLength = 0;
  uint32_t options = 0;
  Column c(1, 1, value.get(), 16, &length);
  c.bindToFile(name.get(), &nameLength, &options, 32, &stringLength, &indicator);
  c.store(p.get());
  KMX_FUZZ_CHECK(nameLength >= 0 && nameLength <= 32);
}

// The request shapes: a parameter binding image and a column binding image, then the
// parameters of an execute (i32 count, then for each bound parameter i16 file flag and
// its file or value image), then the columns of a fetch (i32 count, then i32 number and
// column image each). Values go into the bindings made at the start.
void requestShapes(CommPacket& received) {
  auto p = copyOf(received);
  Parameter par(p.get());
  Column col(p.get());
  checkServerParameter(par);
  checkServerColumn(col, *p);
  if (p->next32() != 0) {
    const short flag = p->next16();
    par.boundToFile(flag);
    if (flag) {
      par.storeFileName(p.get());
      checkFileName(par);
    } else {
      par.storeVariable(p.get());
      checkValue(par);
    }
  }
  const long count = p->next32();
  for (long i = 0; i < count && !p->readPastEnd(); ++i) {
    if (p->next32() == col.columnNumber) {
      col.store(p.get());
      checkServerColumn(col, *p);
    } else {
      Column skipped(p.get());
      checkServerColumn(skipped, *p);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;  // a payload above 1 MiB tells nothing new
  auto received = receivedPacket(data, size);
  columnImage(*received);
  parameterImage(*received);
  valueAndFileImages(*received);
  clientColumn(*received);
  requestShapes(*received);
  return 0;
}
