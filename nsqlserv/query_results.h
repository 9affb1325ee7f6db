// query_results.h: the small pure pieces of the image-query objects: the example images
// built from a colour text or a histogram text, and the two forms in which results reach
// clients (list form: every key followed by "?", every distance text by one blank; row
// form: a 32-bit row count, then key and distance text per row).
#ifndef KMX_NSQLSERV_QUERY_RESULTS_H
#define KMX_NSQLSERV_QUERY_RESULTS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "istring.h"
#include "kmxapi.h"

class CommPacket;
class ZvKeyDatabaseClass;

namespace kmx::qry {

// Message numbers of the catalogue used by the query objects.
constexpr long kRcHandleNotValid = 70;
constexpr long kRcNoAuthority = 98;  // inserts: the right, the table
constexpr long kRcQueryHandle = 145;
constexpr long kRcFeatureClass = 146;
constexpr long kRcFeatureMissing = 147;
constexpr long kRcFeatureMember = 148;
constexpr long kRcFeatureNotMember = 149;
constexpr long kRcMemory = 150;
constexpr long kRcHistogramOver100 = 158;
constexpr long kRcNotSupported = 163;
constexpr long kRcBuildQuery = 164;
constexpr long kRcExecuteQuery = 165;
constexpr long kRcStatementError = 166;
constexpr long kRcFeatureNotSet = 168;
constexpr long kRcNameInUse = 170;
constexpr long kRcNameNotStored = 171;
constexpr long kRcSqlError = 172;
constexpr long kRcImagesNotFound = 175;
constexpr long kRcCannotOpen = 177;
constexpr long kRcAccessDenied = 180;
constexpr long kRcFeatureExists = 201;
constexpr long kRcFeatureName = 202;
constexpr long kRcNoCatalog = 205;
constexpr long kRcFileNotValid = 369;
constexpr long kRcExpectedLocation = 371;
constexpr long kRcStringFeatureNotSet = 381;
constexpr long kRcCouldNotBuild = 382;
constexpr long kRcCouldNotExecute = 383;
constexpr long kRcTooLong = 474;  // insert: what is too long

// The buffers of an example palette image: one index byte and one mask byte per pixel, and
// a colour table of 256 red, then 256 green, then 256 blue values.
struct ExampleImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<unsigned char> index;
  std::vector<unsigned char> lut;
  std::vector<unsigned char> mask;
};

// "r g b": a 1x1 image of that colour (missing words and words that are no number: 0;
// each value kept as its low eight bits).
KMX_API void colourImage(const IString& text, ExampleImage& out);
// Up to 64 groups "p r g b": a 100x1 image, p pixels of index i per group i (a group of p
// <= 0 sets nothing but uses up its index); words after the 64th group and an incomplete
// last group are ignored. 0, or kRcHistogramOver100 when the percentages add up to more
// than 100 (nothing built then).
KMX_API long histogramImage(const IString& text, ExampleImage& out);

// 0 when the file at path may be read for a query; else kRcFileNotValid: it is no regular
// file or holds more than an import takes (kmx::kMaxContentBytes). A file that cannot be
// opened is left to the reader, which reports it as before. Opened without following a
// final link and without blocking; nothing of it is read.
KMX_API long queryFileRefusal(const std::string& path);

// Appends one result in list form.
KMX_API void appendListRow(IString& hits, IString& distances, const IString& key, float distance);
// The key text of a catalog key: its bytes less a final NUL.
KMX_API IString keyText(const void* bytes, uint32_t size);
// The distance stored in a result row's data (its first four bytes), -2 when shorter.
KMX_API float rowDistance(const void* bytes, uint32_t size);

// Rows in rank order, as the row form carries them.
struct ResultRow {
  IString key;
  float distance;
};
// Appends the row form: count, then key and distance text per row.
KMX_API void appendRowForm(CommPacket& p, const std::vector<ResultRow>& rows);

// The distances of an evaluation's result lists by key, for looking single images up:
// the lists are kept in rank order and a lookup walks one, so scoring every row of a table
// against a kept result looked each row up in time proportional to the table. Built once,
// it answers as the lists' own lookup does: the key is the handle's text up to its first
// zero byte, compared exactly; the first list that holds it, and within that list the
// entry nearest its head, gives the distance.
class KMX_API ScoreIndex {
 public:
  // Reads every list (nulls skipped) through its iterator; false, and nothing kept, when a
  // list cannot be read whole.
  bool build(const std::vector<ZvKeyDatabaseClass*>& lists);
  // The distance of the handle's key; false when no list holds it.
  bool find(std::string_view handle, float& distance) const;

 private:
  std::unordered_map<std::string, float> _distances;
};

// The ranks of an evaluation's merged rows by key, for ranking single images: ranking every
// row of a statement against a kept result merged the ranked rows again for each row, time
// quadratic in the rows. Built once from the rows, it answers as a walk of them does: a
// key's rank is its place from 1 among the rows, compared byte for byte over the whole
// key, the first place when a key shows more than once, and 2147483647 when no row holds it.
class KMX_API RankIndex {
 public:
  static constexpr long kAbsent = 2147483647;
  void build(const std::vector<ResultRow>& rows);
  long find(std::string_view key) const;

 private:
  std::unordered_map<std::string, long> _ranks;
};

}  // namespace kmx::qry

#endif
