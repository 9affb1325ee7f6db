// query_client.h: VexoQueryClient, the query object the request server creates for every
// ZVQUERYCREATE: a ZviQueryObject that can also be filled from a query string, and that
// answers the three query-string requests (search, score table, score of one image).
//
// Cache: an evaluation is kept with the query string and column it answers (and the
// count); a later request for the same string, column and count answers from it, any
// other request evaluates anew and replaces it. A failed evaluation caches nothing.
#ifndef KMX_NSQLSERV_QUERY_CLIENT_H
#define KMX_NSQLSERV_QUERY_CLIENT_H

#include "query_object.h"
#include "query_parser.h"

class KMX_API VexoQueryClient : public ZviQueryObject, public VexoQueryTarget {
 public:
  explicit VexoQueryClient(USESqlTransaction* trans);
  ~VexoQueryClient() override;

  // Each returns 0, or -1 after setting its code in the executor.
  long ZvQueryStringSearch(USESqlTransaction* trans, const IString& query, const IString& table,
                           const IString& column, long maximum, long& count, IString& hits,
                           IString& distances);
  long ZvScoreTableFromString(USESqlTransaction* trans, const IString& query, const IString& table,
                              const IString& column, long maximum);
  long ZvScoreFromString(USESqlTransaction* trans, const IString& query, const IString& imageHandle,
                         double& score);
  // Stores a query string as the named query name: the string is parsed into this object
  // (382 when it does not parse, and nothing is stored), then stored as ZvQueryNameCreate
  // stores the object's query (170 for a name in use, 172 for an SQL error), with its creator.
  long ZvQueryNameCreate501(USESqlTransaction* trans, const IString& query, const IString& name,
                            const IString& description, const IString& creator = IString());

  // The parser's calls.
  long addFeature(const IString& name) override;
  void reset() override;
  long setFeatureColor(const IString& name, const IString& colour) override;
  long setFeatureHistogram(const IString& name, const IString& histogram) override;
  // A server file (client 0) as the import path resolves it, read within an import's size
  // cap; a client file (client 1) is refused unopened with 371, whatever its name.
  long setFeatureFile(const IString& name, const IString& fileName, int client) override;
  long setFeatureHandle(const IString& name, const IString& handle) override;
  long setFeatureWeight(const IString& name, double weight) override;

 private:
  // Parse, look the catalog up and evaluate with the count (2147483647 for every image)
  // unless the cache answers this key already. 0 or -1 with the code set.
  long evaluateString(const IString& query, const IString& table, const IString& column, long count);

  VexoStringParser _parser;
};

#endif
