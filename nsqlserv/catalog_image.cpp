// catalog_image.cpp: cataloguing images: the image's metadata, its content as a file, the
// engine record, and the requests that catalogue or uncatalogue one image, the images
// waiting in a column's queue, and every image of a column again.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "catalog_batch.h"
#include "catalog_int.h"
#include "catalog_server.h"
#include "kmxbrpc.h"
#include "kmxhandle.h"
#include "kmxvexo.h"
#include "server_trace.h"
#include "use_sql_transaction.h"

using namespace kmx::srv;
using kmx::srv::catalog::EngineSection;
using kmx::srv::catalog::kCatalogGone;
using kmx::srv::catalog::kEngineKeyHeld;
using kmx::srv::catalog::runWith;
using kmx::srv::catalog::stripTrailing;

namespace {

const char kNoFeatures[] = "No Features to catalog";
const char kNoImages[] = "No Images to catalog";
constexpr long kRcHandleNotValid = 70;  // KMX0070E: the text is not a media handle
// The engine's answer to an incremental update of a key that no feature class holds.
constexpr long kEngineKeyMissing = 6;
const char kErrorsDetected[] = "Images cataloged errors detected";
// An image whose file could not be had (its metadata or content unreadable, no file): a failure
// of the image on every road, whatever the sign of the code that said so. The engine's own
// positive answers to a re-analysis are not failures.
constexpr long kImageNotRead = -1;
const char kFormatQuery[] = "select format from %s where IDENTITY = ?";
const char kFileQuery[] = "select FILENAME from %s where IDENTITY = ?";
const char kContentQuery[] = "select content from %s where IDENTITY = ?";
const char kQueueRows[] = "select IMAGE_ID from TAVOSYS.VEXOADD  WHERE COLUMN_NAME = ? and TABLE_NAME = ?";
const char kQueueDelete[] =
    "delete from TAVOSYS.VEXOADD  WHERE COLUMN_NAME = ? and TABLE_NAME = ? and IMAGE_ID = ?";
const char kQueueDeleteNull[] =
    "delete from TAVOSYS.VEXOADD  WHERE COLUMN_NAME = ? and TABLE_NAME = ? and IMAGE_ID is null";

std::string withTable(const char* fmt, const std::string& table) {
  std::string out(fmt);
  out.replace(out.find("%s"), 2, table);
  return out;
}

// A format name fit to be a file name extension.
bool plainExtension(const std::string& s) {
  if (s.empty() || s.size() > 48) return false;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

}  // namespace

short CatalogServer::setExtenderInfo(const IString& handle) {
  unsigned char server[9] = {0}, base[28] = {0}, attr[28] = {0}, user[28] = {0}, column[19] = {0},
                extender[9] = {0}, identity[34] = {0};
  const auto* h = reinterpret_cast<const unsigned char*>(handle.c_str());
  const int16_t decoded =
      handle.indexOf('\0') == std::string::npos
          ? _bestDecodeHandle(h, server, base, attr, user, column, nullptr, extender, identity)
          : static_cast<int16_t>(KMX_RC_BAD_HANDLE);
  baseTableName = IString(reinterpret_cast<char*>(base));
  attrTableName = IString(reinterpret_cast<char*>(attr));
  extenderName = IString(reinterpret_cast<char*>(extender));
  tableNameNameName = IString(reinterpret_cast<char*>(user));
  userColumnName = IString(reinterpret_cast<char*>(column));
  IDENTITY = IString(reinterpret_cast<char*>(identity));
  imageFormat = IString();
  theFileName = IString();
  // The metadata table names go into the statements' texts: they must be names.
  if (decoded != 0 || !isVexoTableName(baseTableName.view()) || !isVexoTableName(attrTableName.view())) {
    setReturnValues(175, handle);
    return 100;
  }
  {
    ZVSqlStatement st(theDatabase);
    char format[49] = {0};
    int32_t length = 49;
    short r = runWith(st, withTable(kFormatQuery, attrTableName.str()), {IDENTITY.str()});
    if (r == SQL_SUCCESS) r = st.bindColumn(1, format, &length);
    if (r == SQL_SUCCESS) r = st.fetch();
    if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) {
      setReturnValues(172, st);
      return r;
    }
    imageFormat = IString(stripTrailing(length < 0 ? std::string() : std::string(format)));
    st.freeStatement();
  }
  ZVSqlStatement st(theDatabase);
  std::unique_ptr<char[]> file(new char[2001]());
  int32_t length = 2000;
  short r = runWith(st, withTable(kFileQuery, baseTableName.str()), {IDENTITY.str()});
  if (r == SQL_SUCCESS) r = st.bindColumn(1, file.get(), &length);
  if (r == SQL_SUCCESS) r = st.fetch();
  if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) {
    setReturnValues(172, st);
    return r;
  }
  theFileName = length < 0 ? IString() : IString(stripTrailing(file.get()));
  st.freeStatement();
  return 0;
}

IString CatalogServer::getFileType(const IString&) const { return imageFormat; }

long CatalogServer::numberOfFeatures() {
  if (!theVexoCatalog) return -1;
  EngineSection engine(theDatabaseName, false);
  ZvDatumClass d;
  if (theVexoCatalog->ListFeatureClasses(d) != 0) return -1;
  uint32_t size = 0;
  char* text = nullptr;
  d.Get(size, text);
  return static_cast<long>(
      kmx::srv::catalog::words(text ? std::string(text, ::strnlen(text, size)) : "").size());
}

long CatalogServer::imageFile(const IString& handle, std::string& local, bool& temporary) {
  // A text that does not decode as a media handle names no image: said so, nothing opened.
  // Metadata that cannot be read (a lost connection, rows gone) ends here too, its reply kept.
  const short info = setExtenderInfo(handle);
  if (info == 100 && extenderName.empty()) {
    setReturnValues(kRcHandleNotValid, IString());
    return EINVAL;
  }
  if (info != 0) return info;
  local.clear();
  temporary = false;
  if (!theFileName.empty()) {
    // Content in a server file: read in place, never removed. Resolved as the export resolves
    // it: a file along the import list, else a file the system wrote (a conversion's target, a
    // locator's store file), whose full path lies inside a directory of the store list.
    unsigned char* real = nullptr;
    char state[6] = {0};
    char message[71] = {0};
    const auto* name = reinterpret_cast<const unsigned char*>(theFileName.c_str());
    int16_t r = _bestResolveImportFile(reinterpret_cast<const unsigned char*>("RQLIMAGE"), name, &real, state,
                                       message);
    for (const char* storeList : {"RQLIMAGESTORE", "RQLMMSTORE"}) {
      if (r == 0 && real) break;
      std::free(real);
      real = nullptr;
      if (_bestSearchPath(reinterpret_cast<const unsigned char*>(storeList), name, &real) == 0 && real) r = 0;
    }
    if (r != 0 || !real) {
      std::free(real);
      setReturnValues(172, IString(message));
      return r != 0 ? r : -1;
    }
    local = reinterpret_cast<char*>(real);
    std::free(real);
    theRealFileName = IString(local);
  } else {
    // Content in the database: fetched into a temporary file named after its format. The
    // name is claimed by an exclusive create, so that no other file is ever written.
    if (!plainExtension(getFileType(handle).str())) return proceesVexoError(EINVAL);
    int fd = -1;
    for (int attempt = 0; attempt < 10 && fd < 0; ++attempt) {
      unsigned char* temp = nullptr;
      char state[6] = {0};
      char message[71] = {0};
      const int16_t r =
          _bestResolveTempFile(reinterpret_cast<const unsigned char*>("RQLIMAGE"), &temp, state, message);
      if (r != 0 || !temp) {
        std::free(temp);
        setReturnValues(172, IString(message));
        return r != 0 ? r : -1;
      }
      std::string name = reinterpret_cast<char*>(temp);
      std::free(temp);
      const size_t slash = name.find_last_of('/');
      const size_t dot = name.find('.', slash == std::string::npos ? 0 : slash + 1);
      if (dot != std::string::npos) name.resize(dot);
      local = name + "." + getFileType(handle).str();
      fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0 && errno != EEXIST) return proceesVexoError(errno);
    }
    if (fd < 0) return proceesVexoError(EEXIST);
    ::close(fd);
    temporary = true;
    ZVSqlStatement st(theDatabase);
    short r = runWith(st, withTable(kContentQuery, baseTableName.str()), {IDENTITY.str()});
    if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) {
      setReturnValues(172, st);
      ::unlink(local.c_str());
      return r;
    }
    r = st.bindFileToColumn(1, IString(local));
    if (r == SQL_SUCCESS) r = st.fetch();
    if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) {
      setReturnValues(172, st);
      ::unlink(local.c_str());
      return r;
    }
    st.freeStatement();
  }
  return 0;
}

long CatalogServer::catalogImage(const IString& handle, ZvParameterClass* parameters, long mode) {
  std::string local;
  bool temporary = false;
  if (imageFile(handle, local, temporary) != 0) return kImageNotRead;
  int r;
  {
    // Into the catalog of the node the handle names.
    std::string directory;
    ZvCatalogClass* c = nodeCatalog(vexoHandleNode(handle.view()), directory);
    EngineSection engine(directory, true);
    ZvGenericImageDataClass image;
    r = image.ReadImageDataFromFile(local.c_str(), nullptr, 0);
    if (temporary) ::unlink(local.c_str());
    if (r == 0 && c && !catalogHeldIn(directory)) {
      r = static_cast<int>(kCatalogGone);
    } else if (r == 0 && c) {
      const UpdateType update = mode == 2 ? incrementRecord : insertRecord;
      r = c->AddRecord(handle.c_str(), image, parameters, update, nullptr);
    } else if (r == 0) {
      r = -1;
    }
  }
  if (r == kCatalogGone) {
    setReturnValues(177, theCatalogName);
    return r;
  }
  if (r != 0) {
    proceesVexoError(r);
    return r;
  }
  return 0;
}

void CatalogServer::catalogImages(const std::vector<std::string>& handles, std::vector<long>& codes) {
  // Images per batch: the engine lock is held for a batch, so searches wait at most that long.
  constexpr size_t kBatchImages = 16;
  codes.assign(handles.size(), 0);
  // Each node's images go into the catalog of its own directory, in batches of that catalog.
  std::map<long, std::vector<size_t>> byNode;
  for (size_t i = 0; i < handles.size(); ++i) byNode[vexoHandleNode(handles[i])].push_back(i);
  // Once a batch finds the catalog deleted, no later one fetches its files.
  bool gone = false;
  for (const auto& [node, indices] : byNode) {
    for (size_t from = 0; from < indices.size(); from += kBatchImages) {
      const size_t to = std::min(indices.size(), from + kBatchImages);
      if (gone) {
        for (size_t k = from; k < to; ++k) codes[indices[k]] = kCatalogGone;
        continue;
      }
      // The files first: no SQL runs under the engine lock.
      std::vector<std::string> files(to - from);
      std::vector<char> temporary(to - from, 0);
      for (size_t k = from; k < to; ++k) {
        bool t = false;
        codes[indices[k]] =
            imageFile(IString(handles[indices[k]]), files[k - from], t) != 0 ? kImageNotRead : 0;
        temporary[k - from] = t;
      }
      std::string directory;
      ZvCatalogClass* catalog = nodeCatalog(node, directory);
      EngineSection engine(directory, true);
      if (catalog != nullptr && !catalogHeldIn(directory)) {
        for (size_t k = from; k < to; ++k) {
          if (temporary[k - from]) ::unlink(files[k - from].c_str());
          codes[indices[k]] = kCatalogGone;
        }
        gone = true;
        continue;
      }
      std::unique_ptr<ZvCatalogBatchClass> batch;
      if (catalog != nullptr) batch = std::make_unique<ZvCatalogBatchClass>(*catalog);
      // A catalog that a batch cannot open is written image by image, as AddRecord answers.
      const bool batched = batch != nullptr && batch->Begin() == 0;
      for (size_t k = from; k < to; ++k) {
        const size_t i = indices[k];
        if (codes[i] != 0) {
          if (temporary[k - from]) ::unlink(files[k - from].c_str());
          continue;
        }
        ZvGenericImageDataClass image;
        int r = image.ReadImageDataFromFile(files[k - from].c_str(), nullptr, 0);
        if (temporary[k - from]) ::unlink(files[k - from].c_str());
        if (r == 0 && batched)
          r = batch->Add(handles[i].c_str(), image);
        else if (r == 0 && catalog != nullptr)
          r = catalog->AddRecord(handles[i].c_str(), image, nullptr, insertRecord, nullptr);
        else if (r == 0)
          r = -1;
        codes[i] = r;
      }
      // A batch that cannot finish is undone by the catalog's next writer: none of it holds.
      if (batched && batch->Finish() != 0)
        for (size_t k = from; k < to; ++k)
          if (codes[indices[k]] == 0) codes[indices[k]] = -1;
    }
  }
  // An image the engine holds already is given its missing features by the caller.
  // An image whose file could not be had was reported when that failed.
  for (const long c : codes)
    if (c == kCatalogGone)
      setReturnValues(177, theCatalogName);
    else if (c != 0 && c != kEngineKeyHeld && c != kImageNotRead)
      proceesVexoError(c);
}

void CatalogServer::catalogImage(CommPacket* p) {
  // Recorded under the handle's 198 characters, the key the column's value has: one sent without
  // its trailing blanks is the same image (kmxhandle.h).
  const IString handle(kmx::paddedHandle(p->nextString().view()));
  if (p->readPastEnd()) {
    setReturnValues(kRcMalformedRequest, IString());
    return;
  }
  const long n = numberOfFeatures();
  if (n < 0) {
    setReturnValues(177, IString(theCatalogName));
    return;
  }
  if (n == 0) {
    setReturnValues(0, IString(kNoFeatures));
    return;
  }
  if (catalogImage(handle, nullptr, 0) != 0) return;
  setReturnValues(0, IString());
  commit();
}

void CatalogServer::unCatalogImage(CommPacket* p) {
  const IString handle(kmx::paddedHandle(p->nextString().view()));
  if (p->readPastEnd()) {
    setReturnValues(kRcMalformedRequest, IString());
    return;
  }
  int r;
  bool held = false;
  {
    // From the catalog of the node the handle names.
    std::string directory;
    ZvCatalogClass* catalog = nodeCatalog(vexoHandleNode(handle.view()), directory);
    EngineSection engine(directory, true);
    // The engine answers a key that no feature table holds with the number of tables it
    // searched: whether the key is held is asked first.
    if (catalog && !catalogHeldIn(directory))
      r = static_cast<int>(kCatalogGone);
    else
      r = catalog ? kmx::srv::catalog::recordsHeld(*catalog, handle.c_str(), held) : -1;
    if (r == 0 && held) r = catalog->DeleteRecord(handle.c_str(), nullptr);
  }
  if (r == kCatalogGone)
    setReturnValues(177, theCatalogName);
  else if (r == 0 && !held)
    setReturnValues(175, handle);
  else if (r == -1)
    setReturnValues(174, handle);
  else if (r != 0)
    proceesVexoError(r);
  else
    setReturnValues(0, IString());
}

long CatalogServer::catalogQueue(const char* query, bool reanalyse) {
  // The images of the column: its queue (column request) or the column itself
  // (re-analysis), read first so that no cursor stays open while images are catalogued.
  ZVSqlStatement st(theDatabase);
  short r = reanalyse ? st.executeDirect(IString(query))
                      : runWith(st, query, {theColumnName.str(), theTableName.str()});
  if (r != SQL_SUCCESS && r != SQL_SUCCESS_WITH_INFO) {
    setReturnValues(172, st);
    rollBack();
    return -1;
  }
  char buffer[500] = {0};
  int32_t length = 499;
  r = st.bindColumn(1, buffer, &length);
  if (r != SQL_SUCCESS) {
    setReturnValues(172, st);
    rollBack();
    return -1;
  }
  std::vector<std::string> handles;
  bool nulls = false;
  while ((r = st.fetch()) != SQL_NO_DATA_FOUND && r != SQL_ERROR) {
    if (length < 0)
      nulls = true;  // no image in the row: nothing to catalogue
    else
      handles.emplace_back(buffer);
    std::memset(buffer, 0, sizeof buffer);
    length = 499;
  }
  const bool lastWasEnd = r == SQL_NO_DATA_FOUND;
  // A read cut short (the connection lost) would leave images out unseen: the request fails.
  IString sqlFailure;
  if (!lastWasEnd) sqlFailure = failureText(st);
  st.freeStatement();
  if (!lastWasEnd) {
    rollBack();
    setReturnValues(172, sqlFailure);
    return -1;
  }

  long images = 0, failures = 0;
  // The first statement of the request's own bookkeeping that failed (a read of the table, an
  // error row, a queue row, the commit): then the connection is lost or unusable, and nothing of
  // the outcome holds.
  bool bookkeepingFailed = false;
  auto check = [&](ZVSqlStatement& statement, short result) {
    if (bookkeepingFailed || result == SQL_SUCCESS || result == SQL_SUCCESS_WITH_INFO ||
        result == SQL_NO_DATA_FOUND)
      return;
    bookkeepingFailed = true;
    sqlFailure = failureText(statement);
  };
  // The catalog deleted while the request ran (a writer finds its files gone): the request
  // stops there, and nothing it wrote into the catalog's tables stays.
  bool gone = false;
  std::set<std::string> done;
  std::vector<std::string> catalogued, failed;
  // The images go in rounds: the engine's writes of a round, then one read of which of its
  // images rows still hold. A row deleted or given other content since the images were read
  // (its delete's queue row maybe drained already) leaves no record of its image behind; one
  // changed after the read queues its delete after it, and that delete follows the write.
  constexpr size_t kRoundImages = 64;
  for (size_t from = 0; from < handles.size() && !gone && !bookkeepingFailed; from += kRoundImages) {
    const std::vector<std::string> round(
        handles.begin() + static_cast<std::ptrdiff_t>(from),
        handles.begin() + static_cast<std::ptrdiff_t>(std::min(handles.size(), from + kRoundImages)));
    std::vector<long> codes(round.size(), 0);
    if (!reanalyse) catalogImages(round, codes);
    for (size_t k = 0; k < round.size() && !gone; ++k) {
      const std::string& h = round[k];
      long c = reanalyse ? catalogImage(IString(h), nullptr, 2) : codes[k];
      // An image the engine holds already (a run that ended before it emptied the queue, or the
      // image catalogued by its own request meanwhile) keeps its records and gets the features
      // it lacks: a queue row is done once the image is catalogued, not an error.
      if (!reanalyse && c == kEngineKeyHeld) c = catalogImage(IString(h), nullptr, 2);
      // Re-analysis of an image the catalog does not hold at all (a column never catalogued, an
      // image uncatalogued): it is catalogued, as every image of the column is to be.
      if (reanalyse && c == kEngineKeyMissing) c = catalogImage(IString(h), nullptr, 1);
      gone = c == kCatalogGone;
      codes[k] = c;
    }
    if (gone) break;
    std::set<std::string> stored;
    if (storedImages(round, stored, &sqlFailure) != 0) {
      bookkeepingFailed = true;
      break;
    }
    for (size_t k = 0; k < round.size(); ++k) {
      const std::string& h = round[k];
      long c = codes[k];
      ++images;
      if (!stored.count(h)) {
        // Whatever this or an earlier run cut off wrote for it goes.
        const int out = deleteImageRecords(IString(h));
        gone = gone || out == kCatalogGone;
        if (out != 0 && c == 0) c = out;
      }
      if (reanalyse ? c < 0 : c != 0) {
        if (reanalyse && c != kImageNotRead) proceesVexoError(c);
        ++failures;
        failed.push_back(h);
      } else {
        catalogued.push_back(h);
      }
    }
  }
  if (!gone && !bookkeepingFailed) {
    // The close: the catalog's row is held first, so that a delete of the catalog that begins
    // now waits and then removes what is written below; one that began already answers here.
    ZVSqlStatement hold(theDatabase);
    const int held = holdCatalog(hold);
    gone = held == 0;
    if (held < 0) check(hold, SQL_ERROR);
  }
  if (gone) {
    // Nothing of the request's bookkeeping stays: the delete takes the catalog's queues.
    rollBack();
    setReturnValues(177, theCatalogName);
    return -1;
  }
  for (const std::string& h : failed) {
    ZVSqlStatement error(theDatabase);
    check(error, kmx::srv::catalog::recordFailedImage(error, theColumnName.str(), theTableName.str(), h));
  }
  if (!reanalyse) {
    // The rows read go, failed images included (they stay listed in VEXOERROR); rows the
    // triggers queued meanwhile wait for the next request.
    for (const std::string& h : handles) {
      if (!done.insert(h).second) continue;
      ZVSqlStatement del(theDatabase);
      check(del, runWith(del, kQueueDelete, {theColumnName.str(), theTableName.str(), h}));
    }
    if (nulls) {
      ZVSqlStatement del(theDatabase);
      check(del, runWith(del, kQueueDeleteNull, {theColumnName.str(), theTableName.str()}));
    }
  } else {
    // Every image of the column was looked at: those catalogued wait in the column's queue no
    // longer (a queued image is catalogued on the node its handle names, wherever it is then).
    for (const std::string& h : catalogued) {
      if (!done.insert(h).second) continue;
      ZVSqlStatement del(theDatabase);
      check(del, runWith(del, kQueueDelete, {theColumnName.str(), theTableName.str(), h}));
    }
  }
  if (!bookkeepingFailed) {
    IString commitFailure;
    if (!commit(&commitFailure)) {
      bookkeepingFailed = true;
      sqlFailure = commitFailure;
    }
  }
  if (bookkeepingFailed) {
    // The connection went while the images were catalogued: what the engine wrote stays (a
    // request sent again completes it), and the reply says that the request did not finish.
    rollBack();
    const std::string text = sqlFailure.str() + " (the request ended after " +
                             std::to_string(images - failures) + " of " + std::to_string(handles.size()) +
                             " images; run it again)";
    setReturnValues(172, IString(text));
    return -1;
  }
  if (images > 0 && failures == 0)
    setReturnValues(0, IString());
  else if (images == 0)
    setReturnValues(0, IString(reanalyse ? "" : kNoImages));
  else
    setReturnValues(175,
                    IString(std::string(kErrorsDetected) + ": " + std::to_string(failures) + " of " +
                            std::to_string(images) + " images not cataloged, listed in TAVOSYS.VEXOERROR"));
  return 0;
}

void CatalogServer::catalogColumn(CommPacket*) {
  const long n = numberOfFeatures();
  if (n < 0) {
    setReturnValues(177, IString(theCatalogName));
    return;
  }
  if (n == 0) {
    setReturnValues(0, IString(kNoFeatures));
    return;
  }
  catalogQueue(kQueueRows, false);
}

void CatalogServer::reAnalyzeCatalog(CommPacket* p) {
  p->nextString();  // the feature name: every feature class of the catalog is recomputed
  if (p->readPastEnd()) {
    setReturnValues(kRcMalformedRequest, IString());
    return;
  }
  const long n = numberOfFeatures();
  if (n < 0) {
    setReturnValues(177, IString(theCatalogName));
    return;
  }
  if (n == 0) {
    setReturnValues(0, IString());
    return;
  }
  const std::string query = "select " + theColumnName.str() + " from " + theTableName.str();
  catalogQueue(query.c_str(), true);
}
