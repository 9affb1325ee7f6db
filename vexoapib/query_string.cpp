// query_string.cpp: the engine query string, its writer ZvBuildQueryString and its reader
// ZvQueryServerClass::Create.
//
// The text is a sequence of words separated by white space. Structural words ("query",
// "[", "]", "&", "p", "(", ")", "{", "}") are recognised by their first character; a key
// list, a parameter form and a data form each begin with a word starting with "<" and run
// to the first ">" after it. The reader works on the text where it stands (CreateInPlace: the
// caller's own, which it changes while it reads and puts back) or on a copy of it (Create); what
// it keeps refers into neither once it returns, so that a long text is held once, by its caller.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "feature_memory_int.h"
#include "kmxvexo.h"
#include "query_memo_int.h"

namespace {

// Appends the text of a datum made by a ToQueryString (up to its zero byte or its size).
void appendForm(std::string& text, const ZvDatumClass& form) {
  if (form.bytes == nullptr) return;
  const char* b = reinterpret_cast<const char*>(form.bytes);
  text.append(b, strnlen(b, form.size));
}

}  // namespace

int ZvBuildQueryString(int32_t numberOfResults, const char* catalogName, ZvKeyDatabaseClass* restrictionList,
                       ZvKeyDatabaseClass* partOfRestrictionList, int32_t numberOfFeatures,
                       const char* const* featureClassnames, ZvParameterClass* const* parms,
                       ZvGenericDataClass* const* data, ZvDatumClass& queryString) {
  if (numberOfFeatures < 0 || (numberOfFeatures > 0 && (featureClassnames == nullptr || data == nullptr))) {
    return -1;
  }
  std::string text = "query " + std::to_string(numberOfResults) + " " + (catalogName ? catalogName : "");
  if (restrictionList != nullptr) {
    ZvDatumClass form;
    const int rc = restrictionList->ToQueryString(form);
    if (rc != 0) return rc;
    text += "\n [ ";
    appendForm(text, form);
    text += " ]";
  }
  if (partOfRestrictionList != nullptr) {
    ZvDatumClass form;
    const int rc = partOfRestrictionList->ToQueryString(form);
    if (rc != 0) return rc;
    text += restrictionList != nullptr ? " & p (  [ " : " p (  [ ";
    appendForm(text, form);
    text += " ] )";
  }
  text += "\n{\n";

  // Every class must be known before anything is written.
  std::vector<std::unique_ptr<ZvFeatureClass>> features;
  for (int32_t i = 0; i < numberOfFeatures; ++i) {
    features.emplace_back(ZvCreateFeatureClass(featureClassnames[i]));
    if (features.back() == nullptr || data[i] == nullptr) return 1;
  }

  // One feature entry: " [ class P D ]" and a line end, after its separator.
  auto writeEntry = [&](int32_t i, bool first) -> int {
    ZvDatumClass parameterForm;
    const ZvParameterClass* p =
        parms != nullptr && parms[i] != nullptr ? parms[i] : features[i]->GetDefaultParameters();
    int rc = p != nullptr ? p->ToQueryString(parameterForm) : 1;
    if (rc != 0) return rc;
    ZvDatumClass dataForm;
    rc = data[i]->ToQueryString(dataForm);
    if (rc != 0) return rc;
    text += first ? " " : "&";
    text += " [ ";
    text += featureClassnames[i];
    text += ' ';
    appendForm(text, parameterForm);
    text += ' ';
    appendForm(text, dataForm);
    text += " ]\n";
    return 0;
  };
  bool first = true;
  bool anySubPart = false;
  for (int32_t i = 0; i < numberOfFeatures; ++i) {
    if (features[i]->IsSubPartFeature() != False) {
      anySubPart = true;
      continue;
    }
    const int rc = writeEntry(i, first);
    if (rc != 0) return rc;
    first = false;
  }
  if (anySubPart) {
    text += " p (";
    first = true;
    for (int32_t i = 0; i < numberOfFeatures; ++i) {
      if (features[i]->IsSubPartFeature() == False) continue;
      const int rc = writeEntry(i, first);
      if (rc != 0) return rc;
      first = false;
    }
    text += " )\n";
  }
  text += "}\n";

  auto* out = new char[text.size() + 1];
  std::memcpy(out, text.c_str(), text.size() + 1);
  queryString.Set(static_cast<uint32_t>(text.size() + 1), out, newArrayStorage);
  return 0;
}

// ---- The reader ----------------------------------------------------------------------

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A cursor over the private copy: cur is the first character of the current word.
struct Words {
  char* cur;
  void skipBlanks() {
    while (*cur != '\0' && isBlank(*cur)) ++cur;
  }
  // Passes over the current word and the white space after it.
  void next() {
    while (*cur != '\0' && !isBlank(*cur)) ++cur;
    skipBlanks();
  }
  bool startsWith(char c) const { return *cur == c; }
  // The current word as a string (up to the next white space).
  std::string word() const {
    const char* e = cur;
    while (*e != '\0' && !isBlank(*e)) ++e;
    return std::string(static_cast<const char*>(cur), e);
  }
};

// A form that begins at w.cur ("<") and runs through the first ">": handed to reader as a
// zero-terminated datum (the character after ">" is put back afterwards); the cursor then
// stands at the word after it. -1 when the text has no ">".
template <typename Reader>
int readForm(Words& w, Reader reader) {
  if (!w.startsWith('<')) return -1;
  char* close = std::strchr(w.cur, '>');
  if (close == nullptr) return -1;
  char* after = close + 1;
  const char saved = *after;
  *after = '\0';
  ZvDatumClass form;
  form.Set(static_cast<uint32_t>(after - w.cur + 1), w.cur, leaveAlone);
  const int rc = reader(form);
  form.Set(0, nullptr, leaveAlone);
  *after = saved;
  w.cur = after;
  w.skipBlanks();
  return rc;
}

}  // namespace

int ZvQueryServerClass::Create(const char* query) {
  if (query == nullptr) return -1;
  std::string copy(query);  // let go when it returns
  return CreateInPlace(copy.data());
}

int ZvQueryServerClass::CreateInPlace(char* query) {
  if (connect == nullptr || catalog == nullptr || query == nullptr) return -1;
  // A query object that still holds an earlier query starts afresh, as Evaluate does.
  if (numberSceneFeatures > 0 || numberObjectFeatures > 0 || sceneRestrictionList != nullptr ||
      objectRestrictionList != nullptr) {
    Cleanup();
  }
  // Nothing made from the text refers into it once the reading ends: the data objects' derived
  // texts (needed by their own reading only) are let go.
  struct Reading {
    ZvQueryServerClass& q;
    ~Reading() {
      for (ZvGenericDataClass** data : {q.sceneGenericData, q.objectGenericData})
        for (int32_t i = 0; i < kMaxFeatures; ++i)
          if (data[i] != nullptr) data[i]->GetDerivedClassData().Set(0, nullptr, leaveAlone);
      q.queryText = nullptr;
    }
  } reading{*this};
  queryText = query;
  Words w{queryText};

  // 1. "query", the count, the catalog name.
  if (std::strncmp(w.cur, "query", 5) != 0) return -1;
  w.cur += 5;
  if (!isBlank(*w.cur)) return -1;
  w.skipBlanks();
  if (!std::isdigit(static_cast<unsigned char>(*w.cur))) return -1;
  errno = 0;
  const unsigned long long count = std::strtoull(w.cur, nullptr, 10);
  queryResultsRequested = errno == ERANGE || count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
  w.next();
  const std::string name = w.word();
  if (name.empty() || name.size() >= sizeof catalogName) return -1;
  std::memcpy(catalogName, name.c_str(), name.size() + 1);
  catalog->OpenCatalog(catalogName);
  w.next();

  // 2, 3. Optional candidate lists.
  auto readList = [&](ZvKeyDatabaseClass*& list) -> int {
    if (!w.startsWith('<')) return -1;
    delete list;
    list = connect->CreateKeyDatabaseClass();
    if (list == nullptr) return -1;
    return readForm(w, [&](const ZvDatumClass& form) { return list->FromQueryString(form); });
  };
  auto readSubPartList = [&]() -> int {
    // at "p": "(" "[" list "]" ")"
    w.next();
    if (!w.startsWith('(')) return -1;
    w.next();
    if (!w.startsWith('[')) return -1;
    w.next();
    const int rc = readList(objectRestrictionList);
    if (rc != 0) return rc;
    if (!w.startsWith(']')) return -1;
    w.next();
    if (!w.startsWith(')')) return -1;
    w.next();
    return 0;
  };
  if (w.startsWith('[')) {
    w.next();
    int rc = readList(sceneRestrictionList);
    if (rc != 0) return rc;
    if (!w.startsWith(']')) return -1;
    w.next();
    if (w.startsWith('&')) {
      w.next();
      if (!w.startsWith('p')) return -1;
      rc = readSubPartList();
      if (rc != 0) return rc;
    }
  } else if (w.startsWith('p')) {
    const int rc = readSubPartList();
    if (rc != 0) return rc;
  }

  // 4. The body.
  if (!w.startsWith('{')) return -1;
  w.next();

  // 6. One feature entry at the word after "[", into the scene or object arrays.
  auto readEntry = [&](bool subPart) -> int {
    ZvFeatureClass** features = subPart ? objectFeatures : sceneFeatures;
    ZvParameterClass** parameters = subPart ? objectParameters : sceneParameters;
    ZvGenericDataClass** dataObjects = subPart ? objectGenericData : sceneGenericData;
    int32_t& counted = subPart ? numberObjectFeatures : numberSceneFeatures;
    const std::string className = w.word();
    std::unique_ptr<ZvFeatureClass> feature(ZvCreateFeatureClass(className.c_str()));
    if (feature == nullptr) return -1;
    w.next();
    std::unique_ptr<ZvParameterClass> params(ZvCreateParameterClass(feature->ParameterClassname()));
    if (params == nullptr || !w.startsWith('<')) return -1;
    std::string parameterText;
    int rc = readForm(w, [&](const ZvDatumClass& form) {
      parameterText.assign(reinterpret_cast<const char*>(form.bytes), form.size);
      return params->FromQueryString(form);
    });
    ZvDatumClass info;
    const int infoRc = kmx::vexo::readGlobalFeatureInfo(*catalog, feature->Type(), info);
    if (rc != 0) return rc;
    if (infoRc != 0) return infoRc;
    feature->ParameterUpdateFromGlobalInfo(*params, info);
    if (!w.startsWith('<')) return -1;
    // A large data form (an example image), or any data form of a kept text, computed by an
    // earlier query with the same entry is taken from the memo instead of being read and
    // computed again.
    std::string memoKey;
    const char* close = std::strchr(w.cur, '>');
    if (close != nullptr && kmx::vexo::memoKeepsDataForm(static_cast<size_t>(close + 1 - w.cur)) &&
        kmx::vexo::memoKeepsClass(feature->Type())) {
      ZvDatumClass parameterForm;
      parameterForm.Set(static_cast<uint32_t>(parameterText.size()), parameterText.data(), leaveAlone);
      memoKey =
          kmx::vexo::memoKey(className, parameterForm, info, w.cur, static_cast<size_t>(close + 1 - w.cur),
                             static_cast<size_t>(w.cur - queryText));
      parameterForm.Set(0, nullptr, leaveAlone);
      ZvFeatureClass* keptFeature = nullptr;
      ZvParameterClass* keptParameters = nullptr;
      if (kmx::vexo::memoTake(memoKey, keptFeature, keptParameters)) {
        // The data object is not needed after the computation: none is kept.
        features[counted] = keptFeature;
        parameters[counted] = keptParameters;
        dataObjects[counted] = nullptr;
        ++counted;
        kmx::vexo::memoLend(this, std::move(memoKey), keptFeature);
        w.cur = const_cast<char*>(close) + 1;
        w.skipBlanks();
        return w.startsWith(']') ? 0 : -1;
      }
    }
    ZvGenericDataClass* data = ZvCreateGenericDataClass(feature->GenericDataClassname());
    if (data == nullptr) return -1;
    // From here the entry is counted, so that its objects are released with the rest.
    features[counted] = feature.release();
    parameters[counted] = params.release();
    dataObjects[counted] = data;
    ZvFeatureClass* f = features[counted];
    ZvParameterClass* p = parameters[counted];
    ++counted;
    rc = readForm(w, [&](const ZvDatumClass& form) { return data->FromQueryString(form, f->Type()); });
    if (rc != 0) return rc;
    data->SetIsQuery(True);
    f->ComputeFeature(data, p);
    if (!memoKey.empty()) kmx::vexo::memoLend(this, std::move(memoKey), f);
    if (!w.startsWith(']')) return -1;
    return 0;
  };

  // 5. The body loop.
  int rc = 0;
  bool continuingGroup = false;
  while (numberSceneFeatures < kMaxFeatures && numberObjectFeatures < kMaxFeatures) {
    if (w.startsWith('}')) break;
    if (continuingGroup || w.startsWith('p')) {
      if (!continuingGroup) {
        w.next();
        if (!w.startsWith('(')) {
          rc = -1;
          break;
        }
        w.next();
        if (!w.startsWith('[')) {
          rc = -1;
          break;
        }
      }
      continuingGroup = false;
      w.next();
      rc = readEntry(true);
      if (rc != 0) break;
      w.next();
      if (w.startsWith('&')) {
        w.next();
        if (!w.startsWith('[')) {
          rc = -1;
          break;
        }
        continuingGroup = true;
      } else if (w.startsWith(')')) {
        w.next();
      } else {
        rc = -1;
        break;
      }
    } else if (w.startsWith('[')) {
      w.next();
      rc = readEntry(false);
      if (rc != 0) break;
      w.next();
      if (w.startsWith('&')) w.next();
    } else {
      rc = -1;
      break;
    }
  }

  // 8. One feature table object per counted feature.
  for (int32_t i = 0; i < numberSceneFeatures; ++i) {
    if (dbSceneFeatures[i] == nullptr) dbSceneFeatures[i] = connect->CreateDatabaseClass();
    if (dbSceneFeatures[i] == nullptr) return -1;
  }
  for (int32_t i = 0; i < numberObjectFeatures; ++i) {
    if (dbObjectFeatures[i] == nullptr) dbObjectFeatures[i] = connect->CreateDatabaseClass();
    if (dbObjectFeatures[i] == nullptr) return -1;
  }
  return rc;
}
