// query_object.h: the server-side image query objects: the feature ZviQueryFeature, the
// statement holder ZviStatement, the query object ZviQueryObject (features, search,
// named queries, cached evaluation) and the process-wide table from query handle to
// object.
//
// Connections: an object runs its SQL on the connection of the executor serving the
// current request (bind), never on the one of the client that created it: that client
// may have disconnected and its pooled connection may serve another client now.
//
// Lifetime: the table holds a shared reference; a request holds one while it runs, under
// the object's own mutex, so one request at a time uses an object and a delete from
// another connection takes effect when the running request ends.
//
// Engine: every call into the image query engine runs under the engine lock; SQL and the
// export of handle images do not.
#ifndef KMX_NSQLSERV_QUERY_OBJECT_H
#define KMX_NSQLSERV_QUERY_OBJECT_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "istring.h"
#include "kmxapi.h"
#include "query_results.h"
#include "query_text_gate.h"
#include "rqlcli.h"
#include "use_sql_transaction.h"

class ZvFeatureClass;
class ZvParameterClass;
class ZvGenericDataClass;
class ZvGenericImageDataClass;
class ZvQueryServerClass;
class ZvKeyDatabaseClass;
class ZvConnectClass;
class ZviQueryObject;

// One term of a query: an engine feature class, its parameters (weight) and example data.
class KMX_API ZviQueryFeature {
 public:
  // Resolves the name by the alias table; reports 146 (unknown class) or 150 through the
  // parent's executor, or its object channel when objectChannel.
  ZviQueryFeature(ZviQueryObject* parent, const IString& name, bool objectChannel = false);
  ~ZviQueryFeature();
  ZviQueryFeature(const ZviQueryFeature&) = delete;
  ZviQueryFeature& operator=(const ZviQueryFeature&) = delete;

  // The engine's class name for a feature name (alias table, case kept without match).
  static IString fullName(const IString& name);
  const IString& name() const noexcept { return _className; }
  double getWeight() const;
  void setWeight(double w);
  ZvParameterClass* getParms() const noexcept { return _parameters; }
  ZvGenericDataClass* getData() const noexcept { return _data; }
  // Takes the new data; the previous data (and a handle image's temporary file) goes.
  void setData(ZvGenericDataClass* data);
  static const IString& key(const ZviQueryFeature& f) noexcept { return f._className; }
  bool constructed() const noexcept { return _featureClass && _parameters; }
  // Changes with every setData (a number no other data of the process had).
  uint64_t dataGeneration() const noexcept { return _generation; }

 private:
  ZviQueryObject* _parent;
  IString _className;
  ZvFeatureClass* _featureClass = nullptr;
  ZvParameterClass* _parameters = nullptr;
  ZvGenericDataClass* _data = nullptr;
  uint64_t _generation = 0;
};

// A statement that lives for one operation.
class KMX_API ZviStatement {
 public:
  explicit ZviStatement(SQLHDBC hdbc) noexcept : _hdbc(hdbc) {}
  ~ZviStatement() { deallocate(); }
  ZviStatement(const ZviStatement&) = delete;
  ZviStatement& operator=(const ZviStatement&) = delete;
  SQLRETURN allocate() noexcept;
  SQLRETURN deallocate() noexcept;
  operator SQLHSTMT() const noexcept { return _stmt; }  // NOLINT: the statement handle

 private:
  SQLHDBC _hdbc;
  SQLHSTMT _stmt = SQL_NULL_HSTMT;
};

// A named query's text as a request holds it: its bytes (read, changed and evaluated in place)
// and its share of the texts held at once, given back after the bytes go.
struct NamedQueryText {
  kmx::qry::TextGate::Pass pass;
  std::string bytes;
};

class KMX_API ZviQueryObject : public BaseServer {
 public:
  explicit ZviQueryObject(USESqlTransaction* creator);
  virtual ~ZviQueryObject();
  ZviQueryObject(const ZviQueryObject&) = delete;
  ZviQueryObject& operator=(const ZviQueryObject&) = delete;

  // Takes the executor of the current request: its codes and its connection. Null ends it.
  void bind(USESqlTransaction* trans);
  USESqlTransaction* executor() const noexcept { return _trans; }
  // One request at a time.
  std::mutex& useLock() noexcept { return _use; }

  // ---- request operations (codes to the executor) ----
  long ZvQueryAddFeature(const IString& name);
  long ZvQueryRemoveFeature(const IString& name);
  long ZvQueryGetFeatureCount(long& count);
  long ZvQueryGetFeatureWeight(const IString& name, double& weight);
  long ZvQueryListFeatures(IString& list);
  long ZvQuerySetFeatureData(const IString& name, long type, const IString& data);
  long ZvQuerySetFeatureWeight(const IString& name, const IString& weight);
  long ZvQuerySearch(const IString& table, const IString& column, long& count, IString& hits,
                     IString& distances);
  // Named queries. creator: the authorization id of the user the request acts for, recorded
  // with a stored query (empty: none recorded). A delete with a creator removes only a query
  // that creator stored, and answers 98 (DELETE on TAVOSYS.VEXOQUERIES) for another's; without
  // one, any (the user holds DELETE on the table, or the request names no user). A text longer
  // than kmx::kMaxNamedQueryBytes is neither stored nor read back (474).
  long ZvQueryNameCreate(const IString& name, const IString& description, const IString& creator = IString());
  long ZvQueryNameDelete(const IString& name, const IString& creator = IString());
  long ZvQueryNameSearch(const IString& name, const IString& table, const IString& column, long& count,
                         IString& hits, IString& distances);
  long ZvRank(const IString& name, const IString& imageHandle, long& rank);
  long ZvScoreTableFromName(const IString& name, const IString& table, const IString& column, long maximum);
  long ZvScore(const IString& name, const IString& imageHandle, double& score);

  // ---- query-string path (object channel) ----
  long addFeature(const IString& name);
  void reset();
  long setFeatureColor(const IString& name, const IString& colour);
  long setFeatureHistogram(const IString& name, const IString& histogram);
  long setFeatureFile(const IString& name, const IString& fileName);
  long setFeatureHandle(const IString& name, const IString& handle);
  long setFeatureWeight(const IString& name, const IString& weightText);
  long setFeatureBlock(const IString& name, const IString& type, const unsigned char* bytes, long length);

  // ---- shared steps ----
  IString getDatabaseInfo(unsigned short infoType);
  ZviQueryFeature* firstFeature();
  ZviQueryFeature* nextFeature();
  ZviQueryFeature* findFeature(const IString& name);
  long featureCount() const noexcept { return static_cast<long>(_features.size()); }
  long vexoConnect();
  long vexoDisconnect() { return 0; }
  // Runs a one-column query with the values as parameters; 0, 100 without a row, or the
  // failing call's result after reporting 172.
  long getString(const IString& statement, const std::vector<IString>& values, IString& response);
  // The catalog of a catalogued column: 0, 100 when it has none (also for names that are
  // no ordinary identifiers), else an SQL failure.
  long getCatalogName(const IString& table, const IString& column, IString& catalogName);
  long queryString(const IString& catalogName, long count, IString& queryText);
  // The query text of the features as queryString builds it, kept while the catalog name,
  // the count and every feature's data and weight stay the same, under the engine's number
  // for it (kept_query.h): searches with the same example neither write nor read its bytes
  // again. 0 or the code reported.
  long keptQueryString(const IString& catalogName, long count, std::shared_ptr<const std::string>& text,
                       uint64_t& textId);
  long execute(const IString& catalogName, long& count, IString& hits, IString& distances);
  long execute(const IString& table, const IString& column, long& count, IString& hits, IString& distances);
  long execute(const IString& catalogName);
  // The cached results.
  long ZvLoadResultsIntoStrings(unsigned long limit, IString& hits, IString& distances);
  std::vector<kmx::qry::ResultRow> cachedRows(unsigned long limit);
  void ZvLoadResultsIntoCommBuffer(CommPacket& packet, unsigned long limit);
  static float normalizeDistance(float d) noexcept { return d; }

  // ---- errors ----
  long setError(long code);
  void setErrorString(const IString& text);
  void addErrorString(const IString& text);
  long setSqlError(SQLHSTMT stmt, long expectedNative);
  // Object channel.
  long setObjectError(long code, const IString& text = IString());

  // ---- example images ----
  long colorToImageClass(const IString& colour, ZvGenericImageDataClass& image);
  long histToImageClass(const IString& histogram, ZvGenericImageDataClass& image);

  SQLHDBC connectionHandle() const noexcept { return _hdbc; }

 protected:
  // Evaluates text (read where it stands, and as it was afterwards) with a new evaluator; on
  // success it and its list become the cache under the given key. 0, or the engine's nonzero
  // code when it gave no list and failed.
  long evaluateAndCache(std::string& queryText, const IString& cacheKey);
  bool cacheHolds(const IString& cacheKey) const noexcept { return _searched && _cacheKey == cacheKey; }
  // Evaluates a kept text without caching and answers in list form (count: rows delivered).
  long evaluateIntoList(const std::shared_ptr<const std::string>& queryText, uint64_t textId, long& count,
                        IString& hits, IString& distances);
  // The same of a text of the request's own, read where it stands.
  long evaluateIntoList(std::string& queryText, long& count, IString& hits, IString& distances);
  // The cached list's distance of an image (-1 when absent or below 0) and its rank from 1
  // (2147483647 when absent).
  double cachedScore(const IString& imageHandle);
  long cachedRank(const IString& imageHandle);
  void dropCache();
  // Named-query steps.
  long storeQueryObject(const IString& name, const IString& description, const IString& creator);
  long insertQuery(const IString& name, const IString& description, const IString& text);
  // The creator of the query just inserted, in the same unit of work. 0, or -1 reported.
  long recordCreator(const IString& name, const IString& creator);
  // The column CREATOR, which a table made before it lacks. 0, or -1 reported.
  long addCreatorColumn();
  // The check of every row written into the table (its trigger and function, query_named.cpp),
  // in the current unit of work. 0, or -1 reported.
  long addRowCheck();
  // Adds the check (and CREATOR) to a table made before it, committed at once; nothing when the
  // table has it or does not exist. 0, or -1 reported (the unit of work rolled back).
  long ensureRowCheck();
  long createQueryTable();
  long removeQueryObject(const IString& name, const IString& creator);
  long deleteQuery(const IString& name, const IString& creator);
  // The stored text of a named query, held with its share of the texts held at once (taken once
  // its length is known, before its bytes are read). Empty for a NULL or empty text.
  long fetchQueryString(const IString& name, NamedQueryText& text);
  // The same with the catalog and count put in their places.
  long getQueryString(const IString& name, const IString& imageHandle, long count, NamedQueryText& text);
  long getQueryString(const IString& name, const IString& table, const IString& column, long count,
                      NamedQueryText& text);
  long commit();
  long noConnection();

  USESqlTransaction* _trans = nullptr;
  SQLHENV _henv = SQL_NULL_HENV;
  SQLHDBC _hdbc = SQL_NULL_HDBC;
  std::map<IString, std::unique_ptr<ZviQueryFeature>> _features;
  std::map<IString, std::unique_ptr<ZviQueryFeature>>::iterator _list;
  // The evaluations of one engine query text: one per catalog directory of the database
  // that holds the text's catalog (the images of each node are catalogued in its own), each
  // evaluator with its ranked list (null when nothing matched there). Their rows are merged
  // by distance, then key, as one list would rank them, and cut at the text's count when
  // there are several.
  // The index of the lists' distances is built by the first lookup of one image's score
  // and goes with the evaluation.
  struct Evaluation {
    std::vector<std::unique_ptr<ZvQueryServerClass>> servers;
    std::vector<ZvKeyDatabaseClass*> lists;
    unsigned long limit = 0;
    std::unique_ptr<kmx::qry::ScoreIndex> scores;
    bool scoresUnreadable = false;               // a list could not be read whole: lookups walk the lists
    std::unique_ptr<kmx::qry::RankIndex> ranks;  // made by the first rank asked
  };
  // Evaluates text in every directory that holds its catalog (the object's own directory
  // when none does). 0; the first nonzero engine code of a directory that gave no list
  // (its text set as the error string); or -1 without an engine connection. A kept text is
  // read through a copy under its number (textId); a text of the request's own where it stands.
  long evaluateAll(const std::string& text, uint64_t textId, Evaluation& out);
  long evaluateAll(std::string& ownText, Evaluation& out);
  // What both share: evaluate runs one directory's evaluator (several: more than one directory).
  template <typename Evaluate>
  long evaluateEach(std::string_view text, Evaluation& out, Evaluate evaluate);
  // The list form of an evaluation, which goes (under the engine lock) once its rows are read.
  long listForm(Evaluation& e, long& count, IString& hits, IString& distances);
  // The merged rows of an evaluation in rank order (at most limit); bad rows give their
  // code in *failed and are skipped. Called with the engine lock held shared.
  static std::vector<kmx::qry::ResultRow> mergedRows(const Evaluation& e, unsigned long limit, long* failed);

  int32_t _searched = 0;
  Evaluation _cached;
  ZvConnectClass* _vexoConnection = nullptr;
  std::string _vexoDatabase;  // the database name the catalog directories are named after
  IString _cacheKey;          // what the cached evaluation answers: query, catalog and count
  // The last query text built (keptQueryString): what it was built from, the text with its
  // final zero byte, and the engine's number for it (0: none).
  std::string _keptSource;
  std::shared_ptr<const std::string> _keptText;
  uint64_t _keptTextId = 0;
  std::mutex _use;

 public:
  // published: the named-query statements.
  static const char* const _selectQueryString;
  static const char* const _insertString;
  static const char* const _deleteString;
  static const char* const _createString;
  static const char* const _grantPublicString;
};

namespace kmx::qry {

// The process-wide table from query handle to query object.
class KMX_API QueryTable {
 public:
  static QueryTable& instance();
  // Registers the object under a new handle: counting from 1, skipping 0 and live ones.
  int32_t add(std::shared_ptr<ZviQueryObject> object);
  std::shared_ptr<ZviQueryObject> find(int32_t handle);
  // The entry goes; the object goes with its last running request. False when absent.
  bool remove(int32_t handle);
  size_t size();

 private:
  std::mutex _lock;
  std::map<int32_t, std::shared_ptr<ZviQueryObject>> _objects;
  int32_t _next = 1;
};

// The request server's answer to the query requests (codes 36 to 49 and 51 to 55).
KMX_API void queryRequest(USESqlTransaction& trans, CommPacket* p);

}  // namespace kmx::qry

#endif
