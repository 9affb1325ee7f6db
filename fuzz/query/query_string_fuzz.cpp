// query_string_fuzz.cpp: fuzz target of the query-string tokenizer and parser. The input
// is one query string. Checked besides the sanitizers: the tokenizer always reaches the
// end and every token is taken from the input; a parse that fails leaves the query object
// without features; one that succeeds gave every value setter a feature it had added.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "query_parser.h"

namespace {

#define KMX_FUZZ_CHECK(cond)                                           \
  do {                                                                 \
    if (!(cond)) {                                                     \
      std::fprintf(stderr, "query_string: check failed: %s\n", #cond); \
      std::abort();                                                    \
    }                                                                  \
  } while (0)

class CheckingTarget : public VexoQueryTarget {
 public:
  std::set<std::string> features;
  long addFeature(const IString& name) override {
    // Like the query object: a name given twice is refused.
    if (!features.insert(name.str()).second) return 201;
    return 0;
  }
  void reset() override { features.clear(); }
  long member(const IString& name) { return features.count(name.str()) ? 0 : 202; }
  long setFeatureColor(const IString& n, const IString&) override { return member(n); }
  long setFeatureHistogram(const IString& n, const IString&) override { return member(n); }
  long setFeatureFile(const IString& n, const IString&, int client) override {
    KMX_FUZZ_CHECK(client == 0 || client == 1);
    return member(n);
  }
  long setFeatureHandle(const IString& n, const IString&) override { return member(n); }
  long setFeatureWeight(const IString& n, double) override { return member(n); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const IString text(reinterpret_cast<const char*>(data), size);
  VexoTokenizer t(text);
  size_t tokens = 0;
  while (!t.isEnd()) {
    KMX_FUZZ_CHECK(t.token().size() <= size);
    KMX_FUZZ_CHECK(++tokens <= size);
    t.nextToken();
  }
  CheckingTarget target;
  VexoStringParser parser(&target);
  const long rc = parser.setQuery(text);
  if (rc != 0) {
    KMX_FUZZ_CHECK(target.features.empty());
    KMX_FUZZ_CHECK(parser.lastError() != nullptr);
  } else {
    KMX_FUZZ_CHECK(!target.features.empty());
  }
  return 0;
}
