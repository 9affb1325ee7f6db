// query_evaluate.cpp: query evaluation: the engine query text from a query object's
// features, its evaluation, the search request, the cached evaluation and its list and
// row forms, and the diagnostic line of the last query text.
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <sstream>
#include <vector>

#include "kmxpath.h"
#include "kmxvexo.h"
#include "query_object.h"
#include "vexo_engine.h"

using kmx::srv::VexoEngineLock;
using kmx::srv::VexoEngineSharedLock;
namespace q = kmx::qry;

namespace {

// Writes the query text as one line to <top>/trace/vexoqry.out, truncated each time and
// opened without following a link, so that nothing planted there is overwritten.
void writeDiagnosticLine(const IString& text) {
  const char* top = _bestGetMMTop();
  if (!top || !*top) return;
  const std::string path = std::string(top) + "/trace/vexoqry.out";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = text.str();
  const size_t nul = line.find('\0');
  if (nul != std::string::npos) line.resize(nul);
  line += '\n';
  ssize_t w = ::write(fd, line.data(), line.size());
  (void)w;
  ::close(fd);
}

// Walks a result list under the engine lock (shared): rows (at most limit) in rank order; bad rows
// give their code in *failed and are skipped.
std::vector<q::ResultRow> listRows(ZvKeyDatabaseClass* list, unsigned long limit, long* failed) {
  std::vector<q::ResultRow> rows;
  if (!list) return rows;
  std::unique_ptr<ZvDbIteratorClass> it(list->CreateIterator());
  if (!it) {
    if (failed) *failed = -1;
    return rows;
  }
  while (rows.size() < limit && it->More()) {
    ZvDatumClass key, data;
    const int r = it->Next(key, data, NextKey);
    if (r != 0) {
      if (failed) *failed = r;
      if (!it->More()) break;
      continue;
    }
    rows.push_back(
        {q::keyText(key.bytes, key.size), ZviQueryObject::normalizeDistance(list->GetDistance(data))});
  }
  return rows;
}

// The catalog directory of the engine connection.
std::string catalogDirectory(ZvConnectClass* connection) {
  const char* d = connection ? connection->GetDSName() : nullptr;
  return d ? std::string(d) : std::string();
}

// The count and catalog name at the head of an engine query text: "query N catalog ...".
bool queryHead(const std::string& text, unsigned long& count, std::string& catalog) {
  std::istringstream in(text);
  std::string word;
  long long n = -1;
  if (!(in >> word >> n >> catalog) || word != "query" || n < 0) return false;
  count = static_cast<unsigned long>(n);
  return true;
}

}  // namespace

long ZviQueryObject::queryString(const IString& catalogName, long count, IString& queryText) {
  queryText = IString();
  const size_t n = _features.size();
  std::vector<const char*> names;
  std::vector<ZvParameterClass*> parms;
  std::vector<ZvGenericDataClass*> data;
  try {
    names.reserve(n);
    parms.reserve(n);
    data.reserve(n);
  } catch (const std::bad_alloc&) {
    return setError(q::kRcMemory);
  }
  for (auto& [key, f] : _features) {
    if (!f->getData()) {
      setErrorString(key);
      return setError(q::kRcFeatureNotSet);
    }
    names.push_back(key.c_str());
    parms.push_back(f->getParms());
    data.push_back(f->getData());
  }
  VexoEngineSharedLock engine;
  ZvDatumClass out;
  const int rc = ZvBuildQueryString(static_cast<int32_t>(count), catalogName.c_str(), nullptr, nullptr,
                                    static_cast<int32_t>(n), names.data(), parms.data(), data.data(), out);
  if (rc != 0) {
    setErrorString(IString(static_cast<long>(rc)));
    return setError(q::kRcBuildQuery);
  }
  queryText = IString(reinterpret_cast<const char*>(out.bytes), out.size);
  return 0;
}

long ZviQueryObject::makeQueryString(const IString& catalogName, IString& queryText) {
  // The same steps, reported on the object channel.
  USESqlTransaction* trans = _trans;
  const short savedCode = trans ? trans->returnCode() : 0;
  const IString savedText = trans ? trans->getVexoMessageParms() : IString();
  const long rc = queryString(catalogName, 2147483647, queryText);
  if (rc != 0 && trans) {
    const long code = trans->returnCode();
    const IString text = trans->getVexoMessageParms();
    trans->returnCode(savedCode);
    trans->setVexoMessageParms(savedText);
    if (code == q::kRcFeatureNotSet) return setObjectError(q::kRcStringFeatureNotSet, text);
    if (code == q::kRcBuildQuery) return setObjectError(q::kRcCouldNotBuild, text);
    return setObjectError(code, text);
  }
  return rc == 0 ? returnCode() : setObjectError(q::kRcCouldNotBuild);
}

long ZviQueryObject::evaluateAll(const IString& queryText, Evaluation& out) {
  out = Evaluation();
  if (!_vexoConnection && vexoConnect() != 0) return -1;
  const std::string text = queryText.str();
  std::string catalog;
  unsigned long limit = 0;
  const bool head = queryHead(text, limit, catalog);
  out.limit = limit;
  // The directories that hold the catalog; the object's own when none does (a text without
  // a catalog, or a catalog nowhere: its evaluation reports that).
  std::vector<std::string> directories;
  if (head && !_vexoDatabase.empty() && catalog.find('/') == std::string::npos) {
    for (const auto& [node, dir] : kmx::srv::vexoCatalogDirectories(_vexoDatabase)) {
      struct stat st;
      if (::stat((dir + "/FeatIdx." + catalog).c_str(), &st) == 0) directories.push_back(dir);
    }
  }
  if (directories.empty()) directories.push_back(catalogDirectory(_vexoConnection));
  std::vector<ZvConnectClass*> connections;
  {
    // Connections are made under the engine lock held exclusively, before any evaluation
    // holds it shared.
    VexoEngineLock engine;
    for (const std::string& d : directories) {
      ZvConnectClass* c =
          d == catalogDirectory(_vexoConnection) ? _vexoConnection : kmx::srv::vexoEngineConnection(d);
      if (!c) return setError(q::kRcMemory);
      connections.push_back(c);
    }
  }
  for (size_t i = 0; i < directories.size(); ++i) {
    VexoEngineSharedLock engine;
    kmx::srv::VexoCatalogFileLock files(directories[i], false);
    std::unique_ptr<ZvQueryServerClass> server(new (std::nothrow) ZvQueryServerClass(*connections[i]));
    if (!server) return setError(q::kRcMemory);
    std::string copy = text;
    ZvKeyDatabaseClass* list = server->Evaluate(copy.c_str());
    if (!list) {
      // No list: nothing matched, or the evaluation failed (a catalog file missing or
      // damaged), which its return code tells.
      const long engineRc = server->GetReturnCode();
      if (engineRc != 0) {
        out = Evaluation();
        setErrorString(IString(engineRc));
        setError(q::kRcExecuteQuery);
        return engineRc;
      }
    }
    out.servers.push_back(std::move(server));
    out.lists.push_back(list);
  }
  return 0;
}

std::vector<q::ResultRow> ZviQueryObject::mergedRows(const Evaluation& e, unsigned long limit, long* failed) {
  if (e.lists.size() == 1) return listRows(e.lists[0], limit, failed);
  // Each directory's list holds its best; the best of all are the best of their union,
  // ordered as one list orders its keys: by distance, then by key.
  std::vector<q::ResultRow> rows;
  for (ZvKeyDatabaseClass* list : e.lists) {
    std::vector<q::ResultRow> part = listRows(list, static_cast<unsigned long>(-1), failed);
    rows.insert(rows.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const q::ResultRow& a, const q::ResultRow& b) {
    if (a.distance != b.distance) return a.distance < b.distance;
    return std::strcmp(a.key.c_str(), b.key.c_str()) < 0;
  });
  const unsigned long keep = std::min(limit, e.limit);
  if (rows.size() > keep) rows.resize(keep);
  return rows;
}

long ZviQueryObject::evaluateIntoList(const IString& queryText, long& count, IString& hits,
                                      IString& distances) {
  count = 0;
  hits = IString();
  distances = IString();
  if (!_vexoConnection && vexoConnect() != 0) return -1;
  writeDiagnosticLine(queryText);
  Evaluation e;
  if (evaluateAll(queryText, e) != 0) return -1;
  long failed = 0;
  std::vector<q::ResultRow> rows;
  {
    // Engine objects go under the engine lock.
    VexoEngineSharedLock engine;
    rows = mergedRows(e, static_cast<unsigned long>(-1), &failed);
    e = Evaluation();
  }
  for (const auto& r : rows) q::appendListRow(hits, distances, r.key, r.distance);
  count = static_cast<long>(rows.size());
  if (failed != 0) {
    setErrorString(IString(failed));
    return setError(q::kRcExecuteQuery);
  }
  return 0;
}

long ZviQueryObject::execute(const IString& catalogName, long& count, IString& hits, IString& distances) {
  IString text;
  const long requested = count;
  count = 0;
  hits = IString();
  if (long rc = queryString(catalogName, requested, text)) return rc;
  return evaluateIntoList(text, count, hits, distances);
}

long ZviQueryObject::execute(const IString& table, const IString& column, long& count, IString& hits,
                             IString& distances) {
  IString catalog;
  const long rc = getCatalogName(table, column, catalog);
  if (rc == SQL_NO_DATA_FOUND || (rc == 0 && catalog.empty())) {
    count = 0;
    setErrorString(column);
    return setError(q::kRcNoCatalog);
  }
  if (rc != 0) {
    count = 0;
    return rc;
  }
  return execute(catalog, count, hits, distances);
}

long ZviQueryObject::execute(const IString& catalogName) {
  IString text;
  if (makeQueryString(catalogName, text) != 0) return returnCode();
  // A new evaluation of an object that holds one (its cache), in its place.
  if (_cached.servers.empty()) return setObjectError(q::kRcMemory);
  Evaluation e;
  if (evaluateAll(text, e) != 0) {
    VexoEngineLock engine;
    _cached = Evaluation();
    return setObjectError(q::kRcCouldNotExecute);
  }
  VexoEngineLock engine;
  _cached = std::move(e);
  return returnCode();
}

long ZviQueryObject::evaluateAndCache(const IString& queryText, const IString& cacheKey) {
  dropCache();
  if (!_vexoConnection && vexoConnect() != 0) return -1;
  writeDiagnosticLine(queryText);
  Evaluation e;
  // A failed evaluation caches nothing: the next request tries again.
  if (const long rc = evaluateAll(queryText, e)) return rc;
  VexoEngineLock engine;
  _cached = std::move(e);
  _searched = 1;
  _cacheKey = cacheKey;
  return 0;
}

long ZviQueryObject::ZvQuerySearch(const IString& table, const IString& column, long& count, IString& hits,
                                   IString& distances) {
  hits = IString();
  distances = IString();
  return execute(table, column, count, hits, distances);
}

long ZviQueryObject::ZvLoadResultsIntoStrings(unsigned long limit, IString& hits, IString& distances) {
  VexoEngineSharedLock engine;
  const std::vector<q::ResultRow> rows = mergedRows(_cached, limit, nullptr);
  for (const auto& r : rows) q::appendListRow(hits, distances, r.key, r.distance);
  return static_cast<long>(rows.size());
}

std::vector<q::ResultRow> ZviQueryObject::cachedRows(unsigned long limit) {
  VexoEngineSharedLock engine;
  return mergedRows(_cached, limit, nullptr);
}

void ZviQueryObject::ZvLoadResultsIntoCommBuffer(CommPacket& packet, unsigned long limit) {
  q::appendRowForm(packet, cachedRows(limit));
}

double ZviQueryObject::cachedScore(const IString& imageHandle) {
  double score = -1.0;
  VexoEngineSharedLock engine;
  // An image is in the list of its own node's directory only.
  for (ZvKeyDatabaseClass* list : _cached.lists) {
    if (!list) continue;
    ZvDatumClass key, data;
    std::string k = imageHandle.str();
    key.Set(static_cast<uint32_t>(k.size()), k.data(), leaveAlone);
    if (list->Retrieve(key, data) == 0) {
      score = normalizeDistance(list->GetDistance(data));
      break;
    }
    score = -2.0;
  }
  return score < 0 ? -1.0 : score;
}

long ZviQueryObject::cachedRank(const IString& imageHandle) {
  VexoEngineSharedLock engine;
  const std::vector<q::ResultRow> rows = mergedRows(_cached, static_cast<unsigned long>(-1), nullptr);
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].key == imageHandle) return static_cast<long>(i + 1);
  return 2147483647;
}
