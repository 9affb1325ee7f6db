// parameters.cpp: feature parameters (weight, filter flag, named settings) and their
// command-line and query-string forms.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "kmxvexo.h"

namespace {

constexpr uint32_t kInitialSize = 16;
constexpr size_t kMaxWord = 255;  // a name or value is read as one word of at most this

char** newTextArray(uint32_t n) {
  auto** a = new char*[n];
  for (uint32_t i = 0; i < n; ++i) a[i] = nullptr;
  return a;
}

}  // namespace

// Starts with weight 1, filter off, no entries and 16 empty slots; weights are zero-filled, so an
// entry added later has weight 0 until SetWeights names it.
ZvParameterClass::ZvParameterClass()
    : classWeight(1.0),
      count(0),
      maxcount(kInitialSize),
      featureCodes(newTextArray(kInitialSize)),
      featureCodeNames(newTextArray(kInitialSize)),
      weights(new double[kInitialSize]()),
      doFilter(False) {}

// Only the first count slots hold strings; slots past count are still null, so only the arrays
// themselves are freed.
ZvParameterClass::~ZvParameterClass() {
  for (uint32_t i = 0; i < count; ++i) {
    delete[] featureCodes[i];
    delete[] featureCodeNames[i];
  }
  delete[] featureCodes;
  delete[] featureCodeNames;
  delete[] weights;
}

ZvInterfaceType ZvParameterClass::IType() const { return ParameterInterfaceType; }
const char* ZvParameterClass::Type() const { return "ZvParameterClass"; }
int ZvParameterClass::Checktype(const char* name) const { return ZvBaseClass::Checktype(name); }

uint32_t ZvParameterClass::GetCount() const { return count; }
double ZvParameterClass::GetClassWeight() const { return classWeight; }
void ZvParameterClass::SetClassWeight(double weight) { classWeight = weight; }
Boolean ZvParameterClass::GetFilterFlag() const { return doFilter; }
// Any nonzero int is kept as given, and ToCommandLineString writes every nonzero flag as 1.
void ZvParameterClass::SetFilterFlag(int value) { doFilter = static_cast<Boolean>(value); }
char** ZvParameterClass::GetFeatureCodes() const { return featureCodes; }
char** ZvParameterClass::GetFeatureCodeNames() const { return featureCodeNames; }
double* ZvParameterClass::GetWeights() const { return weights; }

// Searches linearly by exact name and returns null for a null or unknown name; the returned text
// stays owned by this object and is replaced by a later SetFeatureCodes of the same name.
const char* ZvParameterClass::GetFeatureCodes(const char* name) const {
  if (name == nullptr) return nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    if (std::strcmp(featureCodeNames[i], name) == 0) return featureCodes[i];
  }
  return nullptr;
}

// An existing name keeps its position and weight and gets the new value; a new name is appended,
// after storage grows when full. A null value is stored as an empty string.
void ZvParameterClass::SetFeatureCodes(const char* name, const char* value) {
  if (name == nullptr) return;
  if (value == nullptr) value = "";
  for (uint32_t i = 0; i < count; ++i) {
    if (std::strcmp(featureCodeNames[i], name) == 0) {
      delete[] featureCodes[i];
      featureCodes[i] = ZvStrDup(value, 0);
      return;
    }
  }
  ReAllocateStorage(count);
  featureCodeNames[count] = ZvStrDup(name, 0);
  featureCodes[count] = ZvStrDup(value, 0);
  ++count;
}

// Sets the weight only of a name already added by SetFeatureCodes; an unknown name changes
// nothing.
void ZvParameterClass::SetWeights(const char* name, double value) {
  if (name == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) {
    if (std::strcmp(featureCodeNames[i], name) == 0) weights[i] = value;
  }
}

// Merges rather than replaces: entries of other are set or added by name, and entries of this that
// other lacks keep their values and weights.
ZvParameterClass& ZvParameterClass::operator=(const ZvParameterClass& other) {
  if (this == &other) return *this;
  classWeight = other.classWeight;
  doFilter = other.doFilter;
  for (uint32_t i = 0; i < other.count; ++i) {
    SetFeatureCodes(other.featureCodeNames[i], other.featureCodes[i]);
    SetWeights(other.featureCodeNames[i], other.weights[i]);
  }
  return *this;
}

// Grows only when index i has no slot (i >= maxcount), by 16 slots: with count 16 and maxcount 16
// the arrays become 32 long. Strings move by pointer, not by copy. Both paths return 0.
int ZvParameterClass::ReAllocateStorage(uint32_t i) {
  if (maxcount > i) return 0;
  const uint32_t grown = maxcount + kInitialSize;
  char** codes = newTextArray(grown);
  char** names = newTextArray(grown);
  auto* w = new double[grown]();
  for (uint32_t k = 0; k < maxcount; ++k) {
    codes[k] = featureCodes[k];
    names[k] = featureCodeNames[k];
    w[k] = weights[k];
  }
  delete[] featureCodes;
  delete[] featureCodeNames;
  delete[] weights;
  featureCodes = codes;
  featureCodeNames = names;
  weights = w;
  maxcount = grown;
  return 0;
}

int ZvParameterClass::ToCommandLineString(ZvDatumClass& out) const {
  char head[64];
  // Example: weight 2.5, filter on and pairs a=1, b=x give W=2.500000:F=1:Pa=1,b=x; with no pairs
  // the text ends in P.
  std::snprintf(head, sizeof head, "W=%f:F=%c:P", classWeight, doFilter ? '1' : '0');
  std::string text = head;
  for (uint32_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += featureCodeNames[i];
    text += '=';
    text += featureCodes[i];
  }
  auto* copy = new char[text.size() + 1];
  std::memcpy(copy, text.c_str(), text.size() + 1);
  // The size given excludes the terminating zero byte, which the copy still holds.
  out.Set(static_cast<uint32_t>(text.size()), copy, newArrayStorage);
  return 0;
}

// Sections are split at ':' and chosen by their first letter: F=int, W=number, P followed by
// name=value pairs split by ','. Tracing W=2:Pa=1,b=2 sets weight 2, then a=1 and b=2. Any other
// letter returns 1, with earlier sections already applied.
int ZvParameterClass::FromCommandLineString(const char* parmString) {
  if (parmString == nullptr) return 0;
  const char* p = parmString;
  while (*p != '\0') {
    switch (*p) {
      case 'F':
        if (p[1] == '=') doFilter = static_cast<Boolean>(std::atoi(p + 2));
        break;
      case 'W':
        if (p[1] == '=') classWeight = std::atof(p + 2);
        break;
      case 'P': {
        const char* q = p + 1;
        for (;;) {
          // A pair ends at ',' or ':', so neither can appear in a name or value; an empty pair, as
          // in a=1,,b=2, is skipped.
          const size_t pairLength = std::strcspn(q, ",:");
          if (pairLength > 0) {
            const char* eq = static_cast<const char*>(std::memchr(q, '=', pairLength));
            // A pair without "=" has no reading: refused like an unknown section.
            if (eq == nullptr) return 1;
            // Name and value are each cut to kMaxWord characters.
            const std::string name(q, std::min<size_t>(static_cast<size_t>(eq - q), kMaxWord));
            const std::string value(eq + 1,
                                    std::min<size_t>(pairLength - static_cast<size_t>(eq - q) - 1, kMaxWord));
            SetFeatureCodes(name.c_str(), value.c_str());
          }
          q += pairLength;
          if (*q != ',') break;
          ++q;
        }
        // p is left on the ':' or the end after the pairs, so the search below finds that colon
        // and moves past it.
        p = q;
        break;
      }
      default:
        return 1;
    }
    // After F or W, p still points at the letter; everything up to the next ':' is skipped.
    const char* colon = std::strchr(p, ':');
    if (colon == nullptr) return 0;
    p = colon + 1;
  }
  return 0;
}

int ZvParameterClass::ToQueryString(ZvDatumClass& out) const {
  ZvDatumClass line;
  const int rc = ToCommandLineString(line);
  if (rc != 0) return rc;
  const size_t n = line.size + 5;  // "< " + form + " >" + terminator
  auto* text = new char[n];
  std::snprintf(text, n, "< %.*s >", static_cast<int>(line.size), reinterpret_cast<const char*>(line.bytes));
  // Unlike ToCommandLineString, the size given here counts the terminating zero byte.
  out.Set(static_cast<uint32_t>(n), text, newArrayStorage);
  return 0;
}

namespace {

// The command-line form in a query-string form "< %s >": the first word after "<" (blanks
// skipped); none when the text does not begin with "<".
std::string_view commandLineWord(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  size_t i = 0;
  while (i < text.size() && blank(text[i])) ++i;
  // No '<' after leading blanks gives a view with null data, which the callers take as nothing to
  // read.
  if (i >= text.size() || text[i] != '<') return std::string_view();
  ++i;
  while (i < text.size() && blank(text[i])) ++i;
  const size_t start = i;
  while (i < text.size() && !blank(text[i])) ++i;
  // The word stops at the first blank, so a form holding a blank is cut there, and a '>' written
  // without a blank before it, as in <W=1:Pa=1>, becomes part of the last value.
  return text.substr(start, i - start);
}

}  // namespace

int ZvParameterClass::FromQueryString(const ZvDatumClass& in) {
  // Null bytes or size zero read nothing and return 0; strnlen keeps the view within size and
  // stops at an earlier zero byte.
  if (in.bytes == nullptr || in.size == 0) return 0;
  // Read where it stands: only its first word is copied.
  const std::string_view text(reinterpret_cast<const char*>(in.bytes),
                              strnlen(reinterpret_cast<const char*>(in.bytes), in.size));
  const std::string_view word = commandLineWord(text);
  // Text without '<' returns 0 and changes nothing; otherwise the result is
  // FromCommandLineString's.
  return word.data() == nullptr ? 0 : FromCommandLineString(std::string(word).c_str());
}

int ZvParameterClass::FromQueryString(const char* text) {
  if (text == nullptr) return 0;
  const std::string_view word = commandLineWord(text);
  return word.data() == nullptr ? 0 : FromCommandLineString(std::string(word).c_str());
}

// Returns -1 for a null name or a file that does not open; once the file is read it returns 0
// whatever the parse returned.
int ZvParameterClass::FromQueryStringInFile(const char* fileName) {
  if (fileName == nullptr) return -1;
  std::ifstream in(fileName, std::ios::binary);
  if (!in) return -1;
  std::ostringstream all;
  all << in.rdbuf();
  FromQueryString(all.str().c_str());
  return 0;
}
