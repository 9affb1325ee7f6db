// catalog_probe.h: what the tests of image-query catalogs read of them: a catalog's records and
// counters, read in-process from its directory, and searches and catalog requests sent to the
// request server on the database's pipe.
#ifndef KMX_TESTS_INTEGRATION_CATALOG_PROBE_H
#define KMX_TESTS_INTEGRATION_CATALOG_PROBE_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "endpoint.h"
#include "kmxvexo.h"
#include "packet.h"

namespace kmx::rql::test {

// The catalog's records and counters, read in-process from the catalog directory.
class Engine {
 public:
  explicit Engine(const std::string& dir, const char* catalog = "Q1") {
    connection_ = ZvGetConnection("r", dir.c_str(), "ZvDbmConnectClass");
    if (connection_) catalog_.reset(connection_->CreateCatalogClass());
    if (catalog_) catalog_->OpenCatalog(catalog);
  }
  ~Engine() {
    catalog_.reset();
    if (connection_) ZvDestroyConnection(connection_);
  }
  bool holds(const std::string& key, const char* cls) {
    ZvDatumClass d;
    return catalog_ && catalog_->GetRecord(key.c_str(), cls, d) == 0;
  }
  uint32_t counted(const char* cls) { return catalog_ ? catalog_->NumberOfRecords(cls) : 0; }

 private:
  ZvConnectClass* connection_ = nullptr;
  std::unique_ptr<ZvCatalogClass> catalog_;
};

// One request to the request server on the database's pipe and its reply: code, message, then
// the rest of the packet.
struct Reply {
  long rc = -99;
  std::string message;
  std::unique_ptr<CommPacket> packet;
};

class SearchClient {
 public:
  // flag 0: a read-only connection (searches); 1: an updatable one (catalog requests).
  explicit SearchClient(const std::string& pipe, long flag = 0)
      : comm_(::Connection::newClient(IString(pipe.c_str()))) {
    EXPECT_EQ(comm_.connect(), 0);
    auto* p = new CommPacket(CONNECT, kCommBlockSize);
    p->add(flag);
    EXPECT_EQ(send(p).rc, 0);
  }
  // A catalog request of the column table PIC (BARS.PICS PIC unless named) with the texts after
  // table and column, and the create's flag when withFlag.
  Reply catalogRequest(long code, const std::vector<std::string>& more = {}, bool withFlag = false,
                       const std::string& table = "BARS.PICS") {
    auto* p = new CommPacket(code, kCommBlockSize);
    p->add(IString(table.c_str()));
    p->add(IString("PIC"));
    for (const std::string& m : more) p->add(IString(m.c_str()));
    if (withFlag) p->add(0L);
    return send(p);
  }
  // The keys of a search of the column for pure red by average colour, in rank order, and
  // their distances; at most count.
  std::vector<std::pair<std::string, double>> searchRed(const std::string& table, long count) {
    std::vector<std::pair<std::string, double>> out;
    Reply created = send(new CommPacket(ZVQUERYCREATE, kCommBlockSize));
    EXPECT_EQ(created.rc, 0) << created.message;
    if (!created.packet) return out;
    const long h = created.packet->next32();
    auto* add = new CommPacket(ZVQUERYADDFEATURE, kCommBlockSize);
    add->add(h);
    add->add(IString("averagecolor"));
    EXPECT_EQ(send(add).rc, 0);
    auto* data = new CommPacket(ZVQUERYSETFEATUREDATA, kCommBlockSize);
    data->add(h);
    data->add(IString("averagecolor"));
    data->add(4L);
    data->add(IString("255 0 0"));
    EXPECT_EQ(send(data).rc, 0);
    auto* search = new CommPacket(ZVQUERYSEARCH, kCommBlockSize);
    search->add(h);
    search->add(IString(table.c_str()));
    search->add(IString("PIC"));
    search->add(count);
    Reply r = send(search);
    EXPECT_EQ(r.rc, 0) << r.message;
    if (r.rc == 0 && r.packet) {
      const long n = r.packet->next32();
      const std::string hits = r.packet->nextString().str(), distances = r.packet->nextString().str();
      size_t k = 0, d = 0;
      for (long i = 0; i < n; ++i) {
        const size_t q = hits.find('?', k), b = distances.find(' ', d);
        if (q == std::string::npos || b == std::string::npos) break;
        out.emplace_back(hits.substr(k, q - k), std::strtod(distances.substr(d, b - d).c_str(), nullptr));
        k = q + 1;
        d = b + 1;
      }
      EXPECT_EQ(out.size(), static_cast<size_t>(n));
    }
    auto* del = new CommPacket(ZVQUERYDELETE, kCommBlockSize);
    del->add(h);
    EXPECT_EQ(send(del).rc, 0);
    return out;
  }

 private:
  Reply send(CommPacket* p) {
    EXPECT_EQ(comm_.send(p), 0);
    Reply r;
    r.packet.reset(comm_.receive());
    if (!r.packet) return r;
    r.rc = r.packet->next32();
    r.message = r.packet->nextString().str();
    return r;
  }
  CommClient comm_;
};

}  // namespace kmx::rql::test

#endif
