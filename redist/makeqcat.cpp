// makeqcat.cpp: a catalog made on a node that has none yet, and the catalog's global feature
// information (per-class counters and statistics in its index file) kept in step with the
// records the add and delete steps insert and remove.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kmxpath.h"
#include "kmxrdnod.h"
#include "kmxvexo.h"
#include "redist_int.h"

using kmx::redist::logf;

namespace kmx::redist {

namespace {

// Reads the class's information, updates it with kind (through the record's own values when
// record is given, so that the statistics of a class that keeps them stay right) and writes
// it back. 0 or the failing result.
int16_t updateClass(ZvCatalogClass& catalog, const std::string& className, const std::string* record,
                    GlobalFeatureInfoEnum kind, FILE* fp) {
  logf(fp, "%s: featureClasseName=%s.\n", catalog.Type(), className.c_str());
  std::unique_ptr<ZvFeatureClass> feature(ZvCreateFeatureClass(className.c_str()));
  if (!feature) return 0;  // not a feature class: nothing to write
  ZvDatumClass info;
  if (catalog.GetGlobalFeatureInfo(className.c_str(), info) != 0) {
    logf(fp, "%s: no global information for %s.\n", catalog.Type(), className.c_str());
    return -1;
  }
  const uint32_t n = feature->SizeofGlobalFeatureInfo();
  if (info.size < n || info.bytes == nullptr) info.Set(n, new unsigned char[n](), newArrayStorage);
  if (record) {
    ZvDatumClass r;
    r.Set(static_cast<uint32_t>(record->size()), record->data(), leaveAlone);
    const int frc = feature->FromByteString(r);
    r.Set(0, nullptr, leaveAlone);
    if (frc != 0) {
      logf(fp, "%s: record of %s does not read, rc=%d.\n", catalog.Type(), className.c_str(), frc);
      return -1;
    }
  }
  if (feature->UpdateGlobalFeatureInfo(info, kind) != 0) return -1;
  const int rc = catalog.PutGlobalFeatureInfo(feature->Type(), info);
  logf(fp, "%s: PutGlobalFeatureInfo rc=%d.\n", catalog.Type(), rc);
  return static_cast<int16_t>(rc);
}

}  // namespace

// The process-wide engine connection and a catalog object on it, the catalog opened and its
// class list read.
struct CatalogCounter::Engine {
  ZvConnectClass* connection = nullptr;
  std::unique_ptr<ZvCatalogClass> catalog;
  std::vector<std::string> classes;
  ~Engine() {
    catalog.reset();
    if (connection) ZvDestroyConnection(connection);
  }
};

CatalogCounter::CatalogCounter(std::string catalogName, std::string directory, FILE* fp)
    : _catalogName(std::move(catalogName)), _directory(std::move(directory)), _fp(fp) {}

CatalogCounter::~CatalogCounter() = default;

int16_t CatalogCounter::count(const std::vector<std::string>& classes,
                              const std::vector<const std::string*>& records, bool insert) {
  const char* catalogName = _catalogName.c_str();
  if (!_engine) {
    auto e = std::make_unique<Engine>();
    e->connection = ZvGetConnection("w", _directory.c_str(), nullptr);
    if (e->connection) e->catalog.reset(e->connection->CreateCatalogClass());
    if (!e->catalog) return -1;
    const int orc = e->catalog->OpenCatalog(catalogName);
    logf(_fp, "%s: OpenCatalog rc=%d.\n", catalogName, orc);
    if (orc != 0) return static_cast<int16_t>(orc);
    ZvDatumClass list;
    const int lrc = e->catalog->ListFeatureClasses(list);
    logf(_fp, "%s: ListFeatureClasses rc=%d.\n", catalogName, lrc);
    if (lrc != 0) return static_cast<int16_t>(lrc);
    uint32_t size = 0;
    char* text = nullptr;
    list.Get(size, text);
    std::string words = text ? std::string(text, ::strnlen(text, size)) : std::string();
    size_t i = 0;
    while (i < words.size()) {
      const size_t end = std::min(words.find(' ', i), words.size());
      if (end > i) e->classes.push_back(words.substr(i, end - i));
      i = end + 1;
    }
    _engine = std::move(e);
  }
  const std::vector<std::string>& names = classes.empty() ? _engine->classes : classes;
  int16_t rc = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    rc = updateClass(*_engine->catalog, names[i], i < records.size() ? records[i] : nullptr,
                     insert ? Insert : Delete, _fp);
    if (rc != 0) break;
  }
  logf(_fp, "%s: LEAVING!.\n", catalogName);
  return rc;
}

int16_t countRecords(const char* catalogName, const char* directory, const std::vector<std::string>& classes,
                     const std::vector<const std::string*>& records, bool insert, FILE* fp) {
  return CatalogCounter(catalogName ? catalogName : "", directory ? directory : "", fp)
      .count(classes, records, insert);
}

}  // namespace kmx::redist

MakeQCat::MakeQCat() = default;

MakeQCat::~MakeQCat() {
  // The catalog object and the connection are released by MkZvCatR itself.
  delete theVexoCatalog;
  theVexoCatalog = nullptr;
  if (theConnection) ZvDestroyConnection(theConnection);
  theConnection = nullptr;
}

long MakeQCat::MkZvCatR(const char* dbpath, const char* catalogName, int color, int histo, int draw,
                        int text) {
  bool noPath = false;
  FILE* fp = kmx::redist::openStepLog("mkzvcatr.log", false, &noPath);
  logf(fp, "\n MkZvCatR entered.\n");
  auto done = [&](long rc) {
    delete theVexoCatalog;
    theVexoCatalog = nullptr;
    if (theConnection) ZvDestroyConnection(theConnection);
    theConnection = nullptr;
    if (fp) std::fclose(fp);
    return rc;
  };
  // A catalog the node has already is kept as it is: creating it again would not fail, and
  // adding its classes again must not touch their records or counters.
  struct stat st;
  const std::string index =
      std::string(dbpath ? dbpath : "") + "/FeatIdx." + (catalogName ? catalogName : "");
  const int err = ::lstat(index.c_str(), &st) == 0 ? 0 : errno;
  if (err == 0) {
    logf(fp, "%s: catalog exists, kept\n", catalogName);
    return done(1);
  }
  // Only a catalog index that does not exist is made; one that cannot be looked at is no
  // catalog to make anew (the step's opens then say why).
  if (err != ENOENT) {
    logf(fp, "%s: the catalog index \"%s\" cannot be looked at: %s\n", catalogName, index.c_str(),
         std::strerror(err));
    return done(-1);
  }
  theConnection = ZvGetConnection("w", dbpath, "ZvDbmConnectClass");
  if (theConnection) theVexoCatalog = theConnection->CreateCatalogClass();
  if (!theVexoCatalog) return done(-1);
  logf(fp, "%s: OpenCatalog rc=%d\n", catalogName, theVexoCatalog->OpenCatalog(catalogName));
  const int crc = theVexoCatalog->CreateCatalog(catalogName);
  logf(fp, "%s: OpenCatalog rc=%d\n", catalogName, crc);
  if (crc != 0) return done(crc);
  const std::array<std::pair<int, const char*>, 4> classes = {{{color, "ZvColorFeatureClass"},
                                                               {histo, "ZvColorHistogramFeatureClass"},
                                                               {draw, "ZvDrawFeatureClass"},
                                                               {text, "ZvTextureFeatureClass"}}};
  for (const auto& c : classes) {
    if (!c.first) continue;
    const int arc = theVexoCatalog->AddFeatureClass(c.second);
    logf(fp, "%s: AddFeature rc=%d\n", catalogName, arc);
    if (arc != 0) return done(-1);
  }
  return done(0);
}

int16_t AddRec(const char* catalogName, const char* databaseName, const char* featureClassName, FILE* fp) {
  logf(fp, "\n ModRecA entered.\n");
  return kmx::redist::countRecords(catalogName, databaseName, {featureClassName ? featureClassName : ""}, {},
                                   true, fp);
}

int16_t DelRec(const char* catalogName, const char* databaseName, FILE* fp) {
  logf(fp, "\n ModRecD entered.\n");
  // No class named: every class of the catalog's list.
  return kmx::redist::countRecords(catalogName, databaseName, {}, {}, false, fp);
}
