// generic_data.cpp: the abstract data object of a feature (memory, picker, example and
// sample data) and its query-string form "< L t ...".
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "kmxvexo.h"

namespace {

// Frees the field's old text, then keeps what ZvStrDup returns for text, or null when text is
// null; the destructor frees the field with delete[].
void replaceText(char*& field, const char* text) {
  delete[] field;
  field = text != nullptr ? ZvStrDup(text, 0) : nullptr;
}

// The field becomes a zero-terminated copy of text.
void replaceText(char*& field, std::string_view text) {
  delete[] field;
  field = new char[text.size() + 1];
  std::memcpy(field, text.data(), text.size());
  field[text.size()] = '\0';
}

// Lets a null name or description enter the query form as an empty word instead of being read
// through a null pointer.
const char* orEmpty(const char* t) { return t != nullptr ? t : ""; }

// Writes the form with L (right-aligned in nine characters) at offset 2; terminator counted
// or not.
void setForm(ZvDatumClass& out, std::string form, bool countTerminator) {
  // L is the form's length, plus one when the terminator is counted: a 40-character form gives "
  // 41" with the terminator and "       40" without, written over the nine blanks after "< ".
  const size_t n = form.size() + (countTerminator ? 1 : 0);
  char count[16];
  std::snprintf(count, sizeof count, "%9lu", static_cast<unsigned long>(n));
  form.replace(2, 9, count, 9);
  auto* text = new char[form.size() + 1];
  std::memcpy(text, form.c_str(), form.size() + 1);
  // The datum takes the new array (newArrayStorage), and its size is L, so it includes the zero
  // byte only when countTerminator is set.
  out.Set(static_cast<uint32_t>(n), text, newArrayStorage);
}

}  // namespace

ZvGenericDataClass::ZvGenericDataClass()
    : type(unknown),
      catalogName(nullptr),
      keyName(nullptr),
      samplerName(nullptr),
      isQuery(False),
      textDescription(nullptr),
      isSubPartData(0) {}

// Every text field is either null or set by replaceText, so delete[] is used for each.
ZvGenericDataClass::~ZvGenericDataClass() {
  delete[] catalogName;
  delete[] keyName;
  delete[] samplerName;
  delete[] textDescription;
}

ZvInterfaceType ZvGenericDataClass::IType() const { return GenericDataInterfaceType; }
const char* ZvGenericDataClass::Type() const { return "ZvGenericDataClass"; }
int ZvGenericDataClass::Checktype(const char* name) const { return ZvBaseClass::Checktype(name); }

dataSource ZvGenericDataClass::GetType() const { return type; }
void ZvGenericDataClass::SetType(dataSource t) { type = t; }
const char* ZvGenericDataClass::GetKey() const { return keyName; }
void ZvGenericDataClass::SetKey(const char* name) { replaceText(keyName, name); }
const char* ZvGenericDataClass::GetCatalog() const { return catalogName; }
void ZvGenericDataClass::SetCatalog(const char* name) { replaceText(catalogName, name); }
const char* ZvGenericDataClass::GetSampler() const { return samplerName; }
void ZvGenericDataClass::SetSampler(const char* name) { replaceText(samplerName, name); }
Boolean ZvGenericDataClass::GetIsQuery() const { return isQuery; }
void ZvGenericDataClass::SetIsQuery(Boolean flag) { isQuery = flag; }
const char* ZvGenericDataClass::GetTextDescription() const { return textDescription; }
void ZvGenericDataClass::SetTextDescription(const char* text) { replaceText(textDescription, text); }
int32_t ZvGenericDataClass::isSubPartDefinition() const { return isSubPartData; }
ZvDatumClass& ZvGenericDataClass::GetDerivedClassData() { return derivedClassData; }
ZvDatumClass& ZvGenericDataClass::GetData() { return exampleOrSampleFromDatabase; }

// The type value itself is written as the form's one-character type word. A form is "<", L, the
// type, then either the catalog, key and sampler words, or the description's length, the
// description and the derived bytes, then " >".
int ZvGenericDataClass::ToQueryString(ZvDatumClass& out) {
  const std::string placeholder = "<          ";  // "<", blank, nine places for L
  switch (type) {
    case example:
    case sample: {
      // An example leaves the sampler word empty, so two blanks stand before ">"; the reader
      // accepts an empty third word or ">" for an example.
      std::string form = placeholder + " " + static_cast<char>(type) + " " + orEmpty(catalogName) + " " +
                         orEmpty(keyName) + " " + (type == sample ? orEmpty(samplerName) : "") + " >";
      setForm(out, form, false);
      return 0;
    }
    case memory:
    case picker: {
      const std::string description = orEmpty(textDescription);
      // The description's length in decimal lets the reader find where the description ends even
      // when it holds blanks or digits.
      std::string form = placeholder + " " + static_cast<char>(type) + " " +
                         std::to_string(description.size()) + " " + description;
      if (derivedClassData.bytes != nullptr) {
        form.append(reinterpret_cast<const char*>(derivedClassData.bytes), derivedClassData.size);
      }
      form += " >";
      // Only the memory and picker forms count the terminator in L.
      setForm(out, form, true);
      return 0;
    }
    default:
      return -1;
  }
}

int ZvGenericDataClass::FromQueryString(const ZvDatumClass& in, const char* featureClassname) {
  if (in.bytes == nullptr || in.size == 0) return -1;
  const char* base = reinterpret_cast<const char*>(in.bytes);
  // The text ends at the first zero byte or at in.size, whichever comes first.
  const size_t n = strnlen(base, in.size);
  // Read where it stands: the form of an example image is most of a long query text.
  const std::string_view text(base, n);
  // "< %lu %c"
  size_t i = 0;
  auto skipBlanks = [&] {
    while (i < n && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  };
  skipBlanks();
  if (i >= n || text[i] != '<') return -1;
  ++i;
  skipBlanks();
  // At least one digit of L is required, but its value is not used.
  const size_t digits = i;
  while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i == digits) return -1;
  skipBlanks();
  if (i >= n) return -1;
  // Any byte is taken as the type here; the switch turns away every value it does not name.
  type = static_cast<dataSource>(static_cast<unsigned char>(text[i]));
  ++i;
  switch (type) {
    case example:
    case sample: {
      std::string words[3];
      for (auto& w : words) {
        skipBlanks();
        const size_t start = i;
        while (i < n && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        w.assign(text.substr(start, i - start));
      }
      if (words[0].empty() || words[1].empty() || (type == sample && (words[2].empty() || words[2] == ">"))) {
        return -1;
      }
      // The catalog is opened through a read connection and deleted by the unique_ptr on every
      // return.
      ZvConnectClass* connection = ZvGetConnection("r", nullptr, nullptr);
      if (connection == nullptr) return -1;
      std::unique_ptr<ZvCatalogClass> catalog(connection->CreateCatalogClass());
      if (catalog == nullptr) return -1;
      int rc = catalog->OpenCatalog(words[0].c_str());
      if (rc == 0) {
        rc = type == sample
                 ? catalog->GetSampleRecord(words[1].c_str(), words[2].c_str(), exampleOrSampleFromDatabase)
                 : catalog->GetRecord(words[1].c_str(), featureClassname, exampleOrSampleFromDatabase);
      }
      // The key is kept even when the catalog could not be opened or the record was not found; rc
      // tells the caller.
      SetKey(words[1].c_str());
      return rc;
    }
    case memory:
    case picker: {
      // Exactly one blank stands after the type and after the description length (the
      // writer puts them there), so a description that begins with a blank keeps it.
      if (i >= n || text[i] != ' ') return -1;
      ++i;
      const size_t numberStart = i;
      size_t t = 0;
      while (i < n && std::isdigit(static_cast<unsigned char>(text[i]))) {
        t = t * 10 + static_cast<size_t>(text[i] - '0');
        // Since t never exceeds the text's length, the running value cannot overflow however many
        // digits follow.
        if (t > n) return -1;
        ++i;
      }
      if (i == numberStart || i >= n || text[i] != ' ') return -1;
      ++i;
      if (t > n - i) return -1;
      // A length of 0 leaves any earlier description in place.
      if (t > 0) replaceText(textDescription, text.substr(i, t));
      // The derived text begins one character before the derived bytes.
      const size_t derivedStart = i + t - 1;
      // The derived data refers to in's bytes without owning them (leaveAlone) and runs to the
      // text's end, " >" included.
      derivedClassData.Set(static_cast<uint32_t>(n - derivedStart), base + derivedStart, leaveAlone);
      return 0;
    }
    default:
      return -1;
  }
}
