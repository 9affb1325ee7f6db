// query_client.cpp: the query-string client.
#include "query_client.h"

#include <cstdlib>

#include "kmxbrpc.h"
#include "kmxvexo.h"
#include "vexo_engine.h"

namespace q = kmx::qry;

// The parser is handed this object, so parsing a query string calls back into the feature setters
// below, which forward to ZviQueryObject.
VexoQueryClient::VexoQueryClient(USESqlTransaction* trans) : ZviQueryObject(trans), _parser(this) {}

VexoQueryClient::~VexoQueryClient() = default;

// ---- the parser's calls -----------------------------------------------------------------------

long VexoQueryClient::addFeature(const IString& name) { return ZviQueryObject::addFeature(name); }

void VexoQueryClient::reset() { ZviQueryObject::reset(); }

long VexoQueryClient::setFeatureColor(const IString& name, const IString& colour) {
  return ZviQueryObject::setFeatureColor(name, colour);
}

long VexoQueryClient::setFeatureHistogram(const IString& name, const IString& histogram) {
  return ZviQueryObject::setFeatureHistogram(name, histogram);
}

long VexoQueryClient::setFeatureHandle(const IString& name, const IString& handle) {
  return ZviQueryObject::setFeatureHandle(name, handle);
}

long VexoQueryClient::setFeatureWeight(const IString& name, double weight) {
  // The weight reaches the base object as text made by q::doubleText, not as a double.
  return ZviQueryObject::setFeatureWeight(name, q::doubleText(weight));
}

long VexoQueryClient::setFeatureFile(const IString& name, const IString& fileName, int client) {
  // A client file is the client's: the client API sends an example's bytes (as an uploaded
  // image's handle), never its name. A name that reaches the server is refused unopened and
  // alike for every path, so that no query string makes the server read a file of its own
  // or tells which of them its account may open.
  if (client == 1) return q::kRcExpectedLocation;
  // Only the first 1024 characters of the name are resolved; a longer name is looked up by that
  // prefix.
  const IString cut = fileName.subString(0, 1024);
  unsigned char* full = nullptr;
  // A nonzero result or a null path both give kRcCannotOpen, so the base object never sees an
  // unresolved name.
  if (_bestResolveImportFile(reinterpret_cast<const unsigned char*>("RQLIMAGE"),
                             reinterpret_cast<const unsigned char*>(cut.c_str()), &full, nullptr,
                             nullptr) != 0 ||
      !full)
    return q::kRcCannotOpen;
  // The resolved path is copied into an IString before the buffer the call allocated is freed.
  const IString resolved(reinterpret_cast<char*>(full));
  std::free(full);
  return ZviQueryObject::setFeatureFile(name, resolved);
}

// ---- requests ---------------------------------------------------------------------------------

long VexoQueryClient::evaluateString(const IString& query, const IString& table, const IString& column,
                                     long count) {
  // Table and column are upper-cased in the key, so differently cased spellings share one cache
  // entry; query "x", table "s.t", column "c" and count 10 give "string\nx\nS.T\nC\n10".
  const IString key = IString("string\n") + query + "\n" + IString::upperCase(table) + "\n" +
                      IString::upperCase(column) + "\n" + IString(count);
  // A cache hit returns at once, with no parsing, catalog lookup or reset of the return values.
  if (cacheHolds(key)) return 0;
  setReturnValues(0, IString());
  if (_parser.setQuery(query) != 0) {
    setErrorString(IString());
    return setError(q::kRcCouldNotBuild);
  }
  IString catalog;
  const long found = getCatalogName(table, column, catalog);
  // Both no row and a row with an empty catalog name count as no catalog.
  if (found == SQL_NO_DATA_FOUND || (found == 0 && catalog.empty())) {
    setErrorString(IString());
    return setError(q::kRcNoCatalog);
  }
  if (found != 0) return -1;  // 172 reported
  IString built;
  if (queryString(catalog, count, built) != 0) {
    setErrorString(IString());
    return setError(q::kRcCouldNotExecute);
  }
  // The text is moved out and built is emptied, so only one copy of a possibly long query is held
  // during evaluation.
  std::string text = built.str();
  built = IString();
  if (evaluateAndCache(text, key) != 0) {
    // A catalog its files cannot be found for keeps its own code: there is no catalog to search.
    if (executor() && executor()->returnCode() == q::kRcNoCatalog) return -1;
    setErrorString(IString());
    return setError(q::kRcCouldNotExecute);
  }
  return 0;
}

long VexoQueryClient::ZvQueryStringSearch(USESqlTransaction* trans, const IString& query,
                                          const IString& table, const IString& column, long maximum,
                                          long& count, IString& hits, IString& distances) {
  // The caller's transaction is bound first, and the outputs are cleared so that a failure leaves
  // a count of 0 and empty strings.
  bind(trans);
  count = 0;
  hits = IString();
  distances = IString();
  if (evaluateString(query, table, column, maximum) != 0) return -1;
  // A negative maximum becomes 0 before the unsigned cast; without this, -1 would turn into a huge
  // limit.
  count = ZvLoadResultsIntoStrings(static_cast<unsigned long>(maximum < 0 ? 0 : maximum), hits, distances);
  return 0;
}

long VexoQueryClient::ZvScoreTableFromString(USESqlTransaction* trans, const IString& query,
                                             const IString& table, const IString& column, long maximum) {
  bind(trans);
  return evaluateString(query, table, column, maximum);
}

long VexoQueryClient::ZvScoreFromString(USESqlTransaction* trans, const IString& query,
                                        const IString& imageHandle, double& score) {
  bind(trans);
  score = -1.0;
  // These zero-filled buffers receive the handle's user and column parts, which then serve as the
  // table and column of evaluateString.
  unsigned char user[28] = {0}, column[19] = {0};
  const std::string h = imageHandle.str();
  // A handle with an embedded NUL is refused, since c_str() would hand the decoder only the part
  // before it.
  if (h.find('\0') != std::string::npos ||
      _bestDecodeHandle(reinterpret_cast<const unsigned char*>(h.c_str()), nullptr, nullptr, nullptr, user,
                        column, nullptr, nullptr, nullptr) != 0) {
    score = 0;
    return setError(q::kRcHandleNotValid);
  }
  // The largest count is used so that the evaluation does not stop before the handle's score can
  // be looked up.
  if (evaluateString(query, reinterpret_cast<char*>(user), reinterpret_cast<char*>(column), 2147483647) !=
      0) {
    score = 0;
    return -1;
  }
  score = cachedScore(imageHandle);
  return 0;
}

long VexoQueryClient::ZvQueryNameCreate501(USESqlTransaction* trans, const IString& query,
                                           const IString& name, const IString& description,
                                           const IString& creator) {
  bind(trans);
  setReturnValues(0, IString());
  // Only the parse is checked here; the name is created from the parsed query without a catalog
  // lookup or any caching.
  if (_parser.setQuery(query) != 0) {
    setErrorString(IString());
    return setError(q::kRcCouldNotBuild);
  }
  return ZvQueryNameCreate(name, description, creator);
}
