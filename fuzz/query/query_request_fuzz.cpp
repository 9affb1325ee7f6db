// query_request_fuzz.cpp: fuzz target of the decoding of the query requests (codes 36 to
// 55). The first input byte picks the request code, the rest is the payload, received
// through a connection as the request server receives it. Checked besides the sanitizers:
// a decoded request took no string longer than the payload, a request whose fields run
// past the payload is refused, and one that decodes from a packet written from its own
// fields decodes to the same fields.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "byte_connection.h"
#include "connection.h"
#include "packet.h"
#include "query_requests.h"

namespace {

#define KMX_FUZZ_CHECK(cond)                                            \
  do {                                                                  \
    if (!(cond)) {                                                      \
      std::fprintf(stderr, "query_request: check failed: %s\n", #cond); \
      std::abort();                                                     \
    }                                                                   \
  } while (0)

std::unique_ptr<CommPacket> receivedPacket(long code, const uint8_t* data, size_t size) {
  CommHeader h;
  h.length = static_cast<uint32_t>(size);
  h.code = static_cast<int32_t>(code);
  std::unique_ptr<uint8_t[]> wire(new uint8_t[kCommHeaderSize + size]);
  h.encode(wire.get());
  if (size > 0) std::memcpy(wire.get() + kCommHeaderSize, data, size);
  kmxfuzz::ByteConnection c(wire.get(), kCommHeaderSize + size);
  std::unique_ptr<CommPacket> p(c.receive());
  KMX_FUZZ_CHECK(p != nullptr);
  return p;
}

// The packet a client sends for these fields.
void writeFields(const kmx::qry::QueryRequestShape& shape, const kmx::qry::QueryRequest& q, CommPacket& out) {
  for (const char* f = shape.fields; *f; ++f) {
    switch (*f) {
      case 'h':
        out.add(static_cast<long>(q.handle));
        break;
      case 'i':
        out.add(q.number);
        break;
      case 'n':
        out.add(q.name);
        break;
      case 's':
        out.add(q.second);
        break;
      case 't':
        out.add(q.table);
        break;
      case 'c':
        out.add(q.column);
        break;
      case 'u':
        if (q.withUser) out.add(q.user);
        break;
      default:
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const long code = ZVQUERYADDFEATURE + data[0] % (ZVSCORE - ZVQUERYADDFEATURE + 1);
  auto p = receivedPacket(code, data + 1, size - 1);
  kmx::qry::QueryRequest q;
  const bool ok = kmx::qry::decodeQueryRequest(*p, q);
  const kmx::qry::QueryRequestShape* shape = kmx::qry::queryRequestShape(code);
  if (!shape) {
    KMX_FUZZ_CHECK(!ok);
    return 0;
  }
  if (!ok) return 0;
  KMX_FUZZ_CHECK(!p->readPastEnd());
  const size_t strings = q.name.size() + q.second.size() + q.table.size() + q.column.size() + q.user.size();
  KMX_FUZZ_CHECK(strings <= size);
  CommPacket again(code, kCommBlockSize);
  writeFields(*shape, q, again);
  again.reset();
  kmx::qry::QueryRequest q2;
  KMX_FUZZ_CHECK(kmx::qry::decodeQueryRequest(again, q2));
  KMX_FUZZ_CHECK(q2.handle == q.handle && q2.number == q.number && q2.name == q.name &&
                 q2.second == q.second && q2.table == q.table && q2.column == q.column &&
                 q2.withUser == q.withUser && q2.user == q.user);
  return 0;
}
