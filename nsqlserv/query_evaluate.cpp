// query_evaluate.cpp: query evaluation: the engine query text from a query object's
// features, its evaluation, the search request, the cached evaluation and its list and
// row forms, and the diagnostic line of the last query text.
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <vector>

#include "kmxpath.h"
#include "kmxvexo.h"
#include "query_object.h"
#include "vexo_engine.h"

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

// The catalog directory of the engine connection, whose files an evaluation reads under a
// shared lock against the other processes that change them.
std::string catalogDirectory(ZvConnectClass* connection) {
  const char* d = connection ? connection->GetDSName() : nullptr;
  return d ? std::string(d) : std::string();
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

long ZviQueryObject::evaluateIntoList(const IString& queryText, long& count, IString& hits,
                                      IString& distances) {
  count = 0;
  hits = IString();
  distances = IString();
  if (!_vexoConnection && vexoConnect() != 0) return -1;
  writeDiagnosticLine(queryText);
  VexoEngineSharedLock engine;
  kmx::srv::VexoCatalogFileLock files(catalogDirectory(_vexoConnection), false);
  std::unique_ptr<ZvQueryServerClass> server(new (std::nothrow) ZvQueryServerClass());
  if (!server) return setError(q::kRcMemory);
  std::string text = queryText.str();
  ZvKeyDatabaseClass* list = server->Evaluate(text.c_str());
  if (!list) {
    // No list: nothing matched, or the evaluation failed (a catalog file missing or
    // damaged), which its return code tells.
    const long engineRc = server->GetReturnCode();
    if (engineRc == 0) return 0;
    setErrorString(IString(engineRc));
    return setError(q::kRcExecuteQuery);
  }
  long failed = 0;
  const std::vector<q::ResultRow> rows = listRows(list, static_cast<unsigned long>(-1), &failed);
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
  VexoEngineSharedLock engine;
  kmx::srv::VexoCatalogFileLock files(catalogDirectory(_vexoConnection), false);
  if (!_searchServer) return setObjectError(q::kRcMemory);
  std::string t = text.str();
  _results = _searchServer->Evaluate(t.c_str());
  if (!_results && _searchServer->GetReturnCode() != 0) return setObjectError(q::kRcCouldNotExecute);
  return returnCode();
}

long ZviQueryObject::evaluateAndCache(const IString& queryText, const IString& cacheKey) {
  dropCache();
  if (!_vexoConnection && vexoConnect() != 0) return -1;
  writeDiagnosticLine(queryText);
  VexoEngineSharedLock engine;
  kmx::srv::VexoCatalogFileLock files(catalogDirectory(_vexoConnection), false);
  std::unique_ptr<ZvQueryServerClass> server(new (std::nothrow) ZvQueryServerClass());
  if (!server) return setError(q::kRcMemory);
  std::string text = queryText.str();
  ZvKeyDatabaseClass* list = server->Evaluate(text.c_str());
  if (!list) {
    const long engineRc = server->GetReturnCode();
    if (engineRc != 0) {
      // A failed evaluation caches nothing: the next request tries again.
      setErrorString(IString(engineRc));
      setError(q::kRcExecuteQuery);
      return engineRc;
    }
  }
  _searchServer = std::move(server);
  _results = list;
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
  const std::vector<q::ResultRow> rows = listRows(_results, limit, nullptr);
  for (const auto& r : rows) q::appendListRow(hits, distances, r.key, r.distance);
  return static_cast<long>(rows.size());
}

std::vector<q::ResultRow> ZviQueryObject::cachedRows(unsigned long limit) {
  VexoEngineSharedLock engine;
  return listRows(_results, limit, nullptr);
}

void ZviQueryObject::ZvLoadResultsIntoCommBuffer(CommPacket& packet, unsigned long limit) {
  q::appendRowForm(packet, cachedRows(limit));
}

double ZviQueryObject::cachedScore(const IString& imageHandle) {
  double score = -1.0;
  VexoEngineSharedLock engine;
  if (_results) {
    ZvDatumClass key, data;
    std::string k = imageHandle.str();
    key.Set(static_cast<uint32_t>(k.size()), k.data(), leaveAlone);
    if (_results->Retrieve(key, data) == 0)
      score = normalizeDistance(_results->GetDistance(data));
    else
      score = -2.0;
  }
  return score < 0 ? -1.0 : score;
}

long ZviQueryObject::cachedRank(const IString& imageHandle) {
  VexoEngineSharedLock engine;
  const std::vector<q::ResultRow> rows = listRows(_results, static_cast<unsigned long>(-1), nullptr);
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].key == imageHandle) return static_cast<long>(i + 1);
  return 2147483647;
}
