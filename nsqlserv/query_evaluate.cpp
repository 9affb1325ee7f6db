// query_evaluate.cpp: query evaluation: the engine query text from a query object's
// features, its evaluation, the search request, the cached evaluation and its list and
// row forms, and the diagnostic line of the last query text.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "kept_query.h"
#include "kmxpath.h"
#include "kmxvexo.h"
#include "query_object.h"
#include "vexo_engine.h"

using kmx::srv::VexoEngineLock;
using kmx::srv::VexoEngineSharedLock;
namespace q = kmx::qry;

namespace {

// Writes the query text as one line to <top>/trace/vexoqry.out, truncated each time and
// opened without following a link, so that nothing planted there is overwritten. What was
// written last is remembered: the same kept text again finds the line already there (the
// file as this process left it: same file, size and times) and writes nothing, so that a
// search by a large example does not rewrite its text at every evaluation.
void writeDiagnosticLine(std::string_view text, const std::shared_ptr<const std::string>& kept = nullptr) {
  const char* top = _bestGetMMTop();
  if (!top || !*top) return;
  const std::string path = std::string(top) + "/trace/vexoqry.out";
  struct Written {
    std::mutex lock;
    std::weak_ptr<const std::string> text;
    struct stat file {};
  };
  static Written* last = new Written;  // never destroyed: searches may run at exit
  auto same = [](const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
  };
  std::lock_guard<std::mutex> guard(last->lock);
  struct stat now {};
  if (kept && last->text.lock() == kept && ::lstat(path.c_str(), &now) == 0 && S_ISREG(now.st_mode) &&
      same(now, last->file)) {
    return;
  }
  last->text.reset();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const size_t nul = text.find('\0');
  if (nul != std::string_view::npos) text = text.substr(0, nul);
  bool whole = true;
  for (std::string_view rest = text; whole && !rest.empty();) {
    const ssize_t w = ::write(fd, rest.data(), rest.size());
    whole = w > 0;
    if (whole) rest.remove_prefix(static_cast<size_t>(w));
  }
  whole = whole && ::write(fd, "\n", 1) == 1;
  if (whole && kept && ::fstat(fd, &last->file) == 0) last->text = kept;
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

// The count and catalog name at the head of an engine query text: "query N catalog ...", words
// as a stream reads them (the number's digits may run into the name), read where they stand.
bool queryHead(std::string_view text, unsigned long& count, std::string& catalog) {
  size_t at = 0;
  auto blanks = [&] {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
  };
  auto word = [&] {
    blanks();
    const size_t start = at;
    while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    return text.substr(start, at - start);
  };
  if (word() != "query") return false;
  blanks();
  const bool negative = at < text.size() && text[at] == '-';
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
  const size_t digits = at;
  unsigned long long n = 0;
  for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
    const unsigned d = static_cast<unsigned>(text[at] - '0');
    if (n > (static_cast<unsigned long long>(INT64_MAX) - d) / 10) return false;  // past the range
    n = n * 10 + d;
  }
  if (at == digits || (negative && n != 0)) return false;
  const std::string_view name = word();
  if (name.empty()) return false;
  catalog.assign(name);
  count = static_cast<unsigned long>(n);
  return true;
}

}  // namespace

long ZviQueryObject::keptQueryString(const IString& catalogName, long count,
                                     std::shared_ptr<const std::string>& text, uint64_t& textId) {
  text.reset();
  textId = 0;
  const size_t n = _features.size();
  std::vector<const char*> names;
  std::vector<ZvParameterClass*> parms;
  std::vector<ZvGenericDataClass*> data;
  // What the text is built from: the count, the catalog, each feature's name, data and weight.
  std::string source = std::to_string(count) + ' ' + catalogName.str();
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
    const double weight = f->getWeight();
    source += '\0';
    source += key.str();
    source += ' ' + std::to_string(f->dataGeneration()) + ' ';
    source.append(reinterpret_cast<const char*>(&weight), sizeof weight);
  }
  if (_keptText && _keptSource == source) {
    text = _keptText;
    textId = _keptTextId;
    return 0;
  }
  ZvDatumClass out;
  {
    VexoEngineSharedLock engine;
    const int rc = ZvBuildQueryString(static_cast<int32_t>(count), catalogName.c_str(), nullptr, nullptr,
                                      static_cast<int32_t>(n), names.data(), parms.data(), data.data(), out);
    if (rc != 0) {
      setErrorString(IString(static_cast<long>(rc)));
      return setError(q::kRcBuildQuery);
    }
  }
  if (_keptTextId != 0) {
    // Kept features it lets go are destroyed here, under the engine lock held shared as an
    // evaluation's own features are: a search with new data does not wait for the
    // evaluations of other clients in flight.
    VexoEngineSharedLock engine;
    kmx::vexo::forgetKeptText(_keptTextId);
  }
  _keptText = std::make_shared<const std::string>(reinterpret_cast<const char*>(out.bytes), out.size);
  _keptSource = std::move(source);
  _keptTextId = kmx::vexo::newKeptTextId();
  text = _keptText;
  textId = _keptTextId;
  return 0;
}

long ZviQueryObject::queryString(const IString& catalogName, long count, IString& queryText) {
  queryText = IString();
  std::shared_ptr<const std::string> text;
  uint64_t id = 0;
  if (long rc = keptQueryString(catalogName, count, text, id)) return rc;
  queryText = IString(text->data(), text->size());
  return 0;
}

namespace {
// The object-channel codes of a failed text build (the executor's code and text are put back).
template <typename Build>
long onObjectChannel(ZviQueryObject& object, USESqlTransaction* trans, Build build) {
  const short savedCode = trans ? trans->returnCode() : 0;
  const IString savedText = trans ? trans->getVexoMessageParms() : IString();
  const long rc = build();
  if (rc != 0 && trans) {
    const long code = trans->returnCode();
    const IString text = trans->getVexoMessageParms();
    trans->returnCode(savedCode);
    trans->setVexoMessageParms(savedText);
    if (code == q::kRcFeatureNotSet) return object.setObjectError(q::kRcStringFeatureNotSet, text);
    if (code == q::kRcBuildQuery) return object.setObjectError(q::kRcCouldNotBuild, text);
    return object.setObjectError(code, text);
  }
  return rc == 0 ? object.returnCode() : object.setObjectError(q::kRcCouldNotBuild);
}
}  // namespace

template <typename Evaluate>
long ZviQueryObject::evaluateEach(std::string_view text, Evaluation& out, Evaluate evaluate) {
  out = Evaluation();
  if (!_vexoConnection && vexoConnect() != 0) return -1;
  std::string catalog;
  unsigned long limit = 0;
  const bool head = queryHead(text, limit, catalog);
  out.limit = limit;
  // The directories that hold the catalog (its index file); the object's own for a text
  // without a catalog, whose evaluation reports what is missing.
  std::vector<std::string> directories;
  const bool named = head && !_vexoDatabase.empty() && catalog.find('/') == std::string::npos;
  if (named) {
    for (const auto& [node, dir] : kmx::srv::vexoCatalogDirectories(_vexoDatabase)) {
      struct stat st;
      if (::stat((dir + "/FeatIdx." + catalog).c_str(), &st) == 0) directories.push_back(dir);
    }
    // A catalog that no catalog directory of the database holds cannot be reached: that is no
    // catalog for the column (205, SQLSTATE 38706 in SQL), said before the engine is asked to
    // open files that are not there.
    if (directories.empty()) {
      setErrorString(IString());
      return setError(q::kRcNoCatalog);
    }
  }
  if (directories.empty()) directories.push_back(catalogDirectory(_vexoConnection));
  std::vector<ZvConnectClass*> connections;
  const std::string own = catalogDirectory(_vexoConnection);
  for (const std::string& d : directories) {
    ZvConnectClass* c = d == own ? _vexoConnection : kmx::srv::keptVexoEngineConnection(d);
    if (!c) {
      // A directory's first search makes its connection under the engine lock held
      // exclusively, before any evaluation of this search holds it shared; later searches
      // take the kept one without waiting for the evaluations in flight.
      VexoEngineLock engine;
      c = kmx::srv::vexoEngineConnection(d);
    }
    if (!c) return setError(q::kRcMemory);
    connections.push_back(c);
  }
  for (size_t i = 0; i < directories.size(); ++i) {
    VexoEngineSharedLock engine;
    kmx::srv::VexoCatalogFileLock files(directories[i], false);
    std::unique_ptr<ZvQueryServerClass> server(new (std::nothrow) ZvQueryServerClass(*connections[i]));
    if (!server) return setError(q::kRcMemory);
    ZvKeyDatabaseClass* list = evaluate(*server, directories.size() > 1);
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

long ZviQueryObject::evaluateAll(const std::string& text, uint64_t textId, Evaluation& out) {
  return evaluateEach(text, out, [&](ZvQueryServerClass& server, bool several) {
    // A kept text's example features were computed for one catalog: they serve a search of
    // one directory; several node catalogs each compute their own.
    return several ? server.Evaluate(text.c_str())
                   : kmx::vexo::evaluateKeptText(server, text.c_str(), textId);
  });
}

long ZviQueryObject::evaluateAll(std::string& ownText, Evaluation& out) {
  // The engine reads up to the first zero byte; the string ends with one.
  return evaluateEach(
      ownText, out, [&](ZvQueryServerClass& server, bool) { return server.EvaluateInPlace(ownText.data()); });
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

long ZviQueryObject::evaluateIntoList(const std::shared_ptr<const std::string>& queryText, uint64_t textId,
                                      long& count, IString& hits, IString& distances) {
  count = 0;
  hits = IString();
  distances = IString();
  if (!_vexoConnection && vexoConnect() != 0) return -1;
  writeDiagnosticLine(*queryText, textId != 0 ? queryText : nullptr);
  Evaluation e;
  if (evaluateAll(*queryText, textId, e) != 0) return -1;
  return listForm(e, count, hits, distances);
}

long ZviQueryObject::listForm(Evaluation& e, long& count, IString& hits, IString& distances) {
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

long ZviQueryObject::evaluateIntoList(std::string& queryText, long& count, IString& hits,
                                      IString& distances) {
  count = 0;
  hits = IString();
  distances = IString();
  if (!_vexoConnection && vexoConnect() != 0) return -1;
  writeDiagnosticLine(queryText);
  Evaluation e;
  if (evaluateAll(queryText, e) != 0) return -1;
  return listForm(e, count, hits, distances);
}

long ZviQueryObject::execute(const IString& catalogName, long& count, IString& hits, IString& distances) {
  std::shared_ptr<const std::string> text;
  uint64_t textId = 0;
  const long requested = count;
  count = 0;
  hits = IString();
  if (long rc = keptQueryString(catalogName, requested, text, textId)) return rc;
  return evaluateIntoList(text, textId, count, hits, distances);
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
  std::shared_ptr<const std::string> text;
  uint64_t textId = 0;
  if (onObjectChannel(*this, _trans,
                      [&] { return keptQueryString(catalogName, 2147483647, text, textId); }) != 0)
    return returnCode();
  // A new evaluation of an object that holds one (its cache), in its place.
  if (_cached.servers.empty()) return setObjectError(q::kRcMemory);
  Evaluation e;
  // The evaluation it replaces goes under the engine lock held shared, as every evaluation's
  // engine objects do.
  if (evaluateAll(*text, textId, e) != 0) {
    VexoEngineSharedLock engine;
    _cached = Evaluation();
    return setObjectError(q::kRcCouldNotExecute);
  }
  VexoEngineSharedLock engine;
  _cached = std::move(e);
  return returnCode();
}

long ZviQueryObject::evaluateAndCache(std::string& queryText, const IString& cacheKey) {
  dropCache();
  if (!_vexoConnection && vexoConnect() != 0) return -1;
  writeDiagnosticLine(queryText);
  Evaluation e;
  // A failed evaluation caches nothing: the next request tries again.
  if (const long rc = evaluateAll(queryText, e)) return rc;
  VexoEngineSharedLock engine;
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
  if (!_cached.scores && !_cached.scoresUnreadable) {
    auto index = std::make_unique<q::ScoreIndex>();
    if (index->build(_cached.lists))
      _cached.scores = std::move(index);
    else
      _cached.scoresUnreadable = true;
  }
  if (_cached.scores) {
    float d = 0;
    if (_cached.scores->find(imageHandle.view(), d)) score = normalizeDistance(d);
    return score < 0 ? -1.0 : score;
  }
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
  // The merged rows are ranked once per kept evaluation, which drops the index with it.
  if (!_cached.ranks) {
    auto index = std::make_unique<q::RankIndex>();
    index->build(mergedRows(_cached, static_cast<unsigned long>(-1), nullptr));
    _cached.ranks = std::move(index);
  }
  return _cached.ranks->find(imageHandle.view());
}
