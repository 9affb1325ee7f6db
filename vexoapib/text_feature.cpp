// text_feature.cpp: the text feature. Its value is an image's description text; a query's
// words are matched against it ("+" joins words that must all occur anywhere, blanks and
// commas join alternatives that count when they start a word). A text-only query is
// answered in one pass over the feature table (FilterResult).
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "kmxvexo.h"

namespace {

// The text a datum holds: its bytes up to the first zero byte, never past its byte count.
std::string_view textOf(const ZvDatumClass& d) {
  // An unset or empty datum gives an empty view, and strnlen stops at size bytes even when the
  // stored text has no terminating zero.
  if (d.bytes == nullptr || d.size == 0) return {};
  const auto* p = reinterpret_cast<const char*>(d.bytes);
  return std::string_view(p, strnlen(p, d.size));
}

// The blank-delimited words of a text.
std::vector<std::string_view> wordsOf(std::string_view text) {
  // Runs of blanks produce no empty words, so "  red  car " gives {"red", "car"}. The views point
  // into text, which must outlive the returned vector.
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

void setText(ZvDatumClass& d, std::string_view text) {
  // One extra byte holds a terminating zero, and the count given to Set includes it, so "cat" is
  // stored as 4 bytes; textOf relies on that zero to find the end.
  auto* bytes = new unsigned char[text.size() + 1];
  std::memcpy(bytes, text.data(), text.size());
  bytes[text.size()] = '\0';
  d.Set(static_cast<uint32_t>(text.size() + 1), bytes, newArrayStorage);
}

}  // namespace

ZvParameterClass ZvTextFeatureClass::defaultParameters;

// AndQuery starts False, so a feature that was never computed as a query takes the
// alternative-word branch of Distance.
ZvTextFeatureClass::ZvTextFeatureClass() : AndQuery(False) {}
ZvTextFeatureClass::~ZvTextFeatureClass() = default;

ZvInterfaceType ZvTextFeatureClass::IType() const { return FeatureInterfaceType; }
const char* ZvTextFeatureClass::Type() const { return "ZvTextFeatureClass"; }

int ZvTextFeatureClass::ToByteString(ZvDatumClass& out) {
  // The serialized form is the stored text datum itself; ToAsciiString produces the same thing.
  out = text;
  return 0;
}

int ZvTextFeatureClass::FromByteString(const ZvDatumClass& in) {
  text = in;
  return 0;
}

int ZvTextFeatureClass::ComputeFeature(const ZvGenericDataClass* data, const ZvParameterClass*) {
  if (data == nullptr) return -1;
  int result;
  // Memory and picker data supply their description text. Example and sample data carry a feature
  // that was already serialized, and it is read back through FromByteString.
  switch (data->GetType()) {
    case memory:
    case picker: {
      const char* description = data->GetTextDescription();
      // A null description is stored as an empty text, which is a single zero byte.
      setText(text, description != nullptr ? std::string_view(description) : std::string_view());
      result = 0;
      break;
    }
    case example:
    case sample:
      result = FromByteString(const_cast<ZvGenericDataClass*>(data)->GetData());
      break;
    default:
      return -1;
  }
  // Only query data fills queryText, so Distance must be called on the query's feature with the
  // catalogued feature passed as other.
  if (data->GetIsQuery() && result == 0) {
    std::string copy(textOf(text));
    // A single '+' anywhere switches the whole query to all-words mode. For example, "red+car,
    // blue" becomes the words red, car and blue, and all three must occur.
    AndQuery = copy.find('+') != std::string::npos ? True : False;
    // Turning both separators into blanks lets wordsOf split on blanks alone.
    for (char& c : copy)
      if (c == '+' || c == ',') c = ' ';
    setText(queryText, copy);
  }
  return result;
}

float ZvTextFeatureClass::Distance(const ZvFeatureClass* other, const ZvParameterClass*, float) {
  // A missing or non-text other feature yields -1. Negative values mean no match, and FilterResult
  // drops them.
  if (other == nullptr || !other->Checktype("ZvTextFeatureClass")) return -1.0f;
  const std::string_view catalogued = textOf(static_cast<const ZvTextFeatureClass*>(other)->text);
  const std::vector<std::string_view> words = wordsOf(textOf(queryText));
  // In all-words mode each word only has to occur as a substring, even inside a longer word. The
  // result is 0 or -1, and an empty word list gives 0.
  if (AndQuery != False) {
    for (std::string_view word : words)
      if (catalogued.find(word) == std::string_view::npos) return -1.0f;
    return 0.0f;
  }
  size_t matched = 0;
  for (std::string_view word : words) {
    const size_t at = catalogued.find(word);
    if (at == std::string_view::npos) continue;
    // Only a word's first occurrence is checked. For "car" against "scarlet car", the first find
    // is at 1, after 's', so the word is not counted even though a later "car" starts a word.
    if (at == 0 || catalogued[at - 1] == ' ' || catalogued[at - 1] == ',') ++matched;
  }
  if (words.empty() || matched == 0) return -1.0f;
  // The distance is the fraction of words left unmatched. For example, 2 of 3 words matched gives
  // about 0.333, and all words matched gives 0.
  return static_cast<float>(1.0 - static_cast<double>(matched) / static_cast<double>(words.size()));
}

float ZvTextFeatureClass::ExecutionCostForDistanceFunction(const ZvFeatureClass*, const ZvParameterClass*,
                                                           float) {
  return -1.0f;
}
float ZvTextFeatureClass::ExecutionCostForFilterFunction(ZvDatabaseClass&, const ZvDatumClass*, uint32_t,
                                                         const char*, const ZvParameterClass*) {
  return -1.0f;
}

int ZvTextFeatureClass::FilterResult(ZvDatabaseClass& table, const ZvDatumClass* candidates, uint32_t,
                                     const char*, const ZvParameterClass*, ZvKeyDatabaseClass& result) {
  // A non-empty candidate datum is parsed as a key list, and each record is fetched from table.
  // Otherwise the whole table is scanned and its values are used directly.
  const bool fromCandidates = candidates != nullptr && candidates->bytes != nullptr && candidates->size > 0;
  std::unique_ptr<ZvKeyDatabaseClass> list;
  std::unique_ptr<ZvDbIteratorClass> it;
  if (fromCandidates) {
    list.reset(table.connection.CreateKeyDatabaseClass());
    // If the list cannot be created or parsed, the function returns -1 with result untouched.
    if (list == nullptr || list->FromKeyString(*candidates) != 0) return -1;
    it.reset(list->CreateIterator());
  } else {
    it.reset(table.CreateIterator());
  }
  if (it == nullptr) return -1;
  // One scratch feature is reused for every record, since FromByteString replaces its text each
  // time.
  ZvTextFeatureClass scratch;
  while (it->More()) {
    ZvDatumClass key;
    ZvDatumClass value;
    // A nonzero return from Next ends the scan. Entries already inserted stay in result, and the
    // call still returns 0.
    if (it->Next(key, value, NextKey) != 0) break;
    if (fromCandidates) {
      ZvDatumClass record;
      // Candidate keys that are absent from table are skipped.
      if (table.Retrieve(key, record) != 0) continue;
      scratch.FromByteString(record);
    } else {
      scratch.FromByteString(value);
    }
    const float d = Distance(&scratch, nullptr, -1.0f);
    // Written as !(d >= 0), the test also rejects NaN, so only non-negative distances are
    // inserted.
    if (!(d >= 0.0f)) continue;
    ZvDatumClass distance;
    result.SetDistance(distance, d);
    result.Insert(key, distance);
  }
  // The result is marked ranked even when no record matched.
  result.SetRanked(True);
  return 0;
}

const char* ZvTextFeatureClass::GenericDataClassname() const { return "ZvGenericImageDataClass"; }
const char* ZvTextFeatureClass::ParameterClassname() const { return "ZvParameterClass"; }
ZvParameterClass* ZvTextFeatureClass::GetDefaultParameters() { return &defaultParameters; }

int ZvTextFeatureClass::ToAsciiString(ZvDatumClass& out) {
  out = text;
  return 0;
}

// The nothrow form yields null instead of throwing when allocation fails.
ZvFeatureClass* NewZvTextFeatureClass() { return new (std::nothrow) ZvTextFeatureClass(); }
