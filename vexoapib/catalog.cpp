// catalog.cpp: feature catalogs: the file and record layout (table names, global feature
// information, sub-part lists and definitions, samplers, hex text) and the catalog
// operations over the btree tables of the connection's directory.
//
// No table stays open between operations: each operation opens what it needs and closes
// it before it returns, except a batch (catalog_batch.h), which keeps its tables open from
// Begin to Finish. Nothing locks a catalog: one writer at a time per catalog.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "catalog_batch.h"
#include "fd.h"
#include "feature_memory_int.h"
#include "kmxvexo.h"

namespace {

// Limits checked by splitList: a list with a 65th word, or with a word of 1024 bytes or more, is
// refused whole rather than cut short.
constexpr size_t kMaxListWords = 64;           // words of a feature list
constexpr size_t kMaxWordBytes = 1023;         // bytes of one class name in a feature list
constexpr size_t kMaxSamplerName = 15;         // the sampler table name is then at most 19
// The number of bytes an older global information block falls short of the current one;
// globalInfoFrom converts a stored block only when it is short by exactly this much, and refuses
// any other size.
constexpr uint32_t kTwoCounterShortfall = 55;  // the older layout: two counters, 22 bytes

// A key datum over text with its zero byte; the datum does not own it.
ZvDatumClass keyDatum(const char* text) {
  // The size counts the zero byte, so "img7" gives a 5-byte key, matching keys stored the same
  // way; the text must outlive every use of the datum, as the strings behind
  // keyDatum(name.c_str()) calls below do for the length of the call.
  ZvDatumClass d;
  d.Set(static_cast<uint32_t>(std::strlen(text) + 1), text, leaveAlone);
  return d;
}

// The text of a stored value: up to its zero byte or its size, never past it.
std::string storedText(const ZvDatumClass& value) {
  // A value with no zero byte inside its size, such as the 4 bytes "abcd", gives all 4 characters;
  // one holding "ab", a zero byte, then "cd" gives "ab".
  if (value.bytes == nullptr) return std::string();
  const char* t = reinterpret_cast<const char*>(value.bytes);
  return std::string(t, strnlen(t, value.size));
}

// A deep copy of size bytes into the datum (owned).
void copyInto(ZvDatumClass& out, const void* bytes, uint32_t size) {
  // A size of 0 still gets a one-byte array, so the datum's bytes are not null after a copy; the
  // datum frees the array as newArrayStorage.
  auto* copy = new unsigned char[size > 0 ? size : 1];
  if (size > 0) std::memcpy(copy, bytes, size);
  out.Set(size, copy, newArrayStorage);
}

void setText(ZvDatumClass& out, const std::string& text) {
  // The stored size includes the terminating zero byte: "a b " becomes 5 bytes.
  copyInto(out, text.c_str(), static_cast<uint32_t>(text.size() + 1));
}

// A catalog or sampler name must stay inside the data source directory.
bool plainName(const char* name) {
  // With no '/', a name joined under the connection's directory, or built into a table name by
  // makeName, stays a single file name inside that directory.
  return name != nullptr && name[0] != '\0' && std::strchr(name, '/') == nullptr;
}

bool validSamplerName(const char* name) {
  // At most 15 bytes keeps the sampler table name, the name plus ".sam", within 19; any other name
  // is recorded as a sampler open failure before false is returned.
  if (plainName(name) && std::strlen(name) <= kMaxSamplerName) return true;
  ZvError(QERR_SAMP_OPEN_FAIL, QERR_FATAL, name != nullptr ? name : "", -1);
  return false;
}

// Splits a feature list into its words; false for more than 64 words or a longer word.
bool splitList(const char* list, std::vector<std::string>& words) {
  // Words are separated by any run of white space: "  a  bb " gives "a" and "bb". The vector is
  // cleared first, so a refused list leaves only the words read before the refusal.
  words.clear();
  const char* p = list != nullptr ? list : "";
  while (*p != '\0') {
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
    const char* start = p;
    while (*p != '\0' && !std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (p == start) break;
    // The count is checked before the word is kept: the 65th word finds 64 already kept and
    // refuses the list.
    if (static_cast<size_t>(p - start) > kMaxWordBytes || words.size() == kMaxListWords) return false;
    words.emplace_back(start, static_cast<size_t>(p - start));
  }
  return true;
}

// Splits a sub-part list text "count key key ..." into the count and the keys.
void splitSubPartList(const std::string& text, unsigned long& count, std::vector<std::string>& keys) {
  // The count is the leading number, and splitList's first word is that same number, which is
  // skipped: "2 s1 s10" gives 2 with the keys s1 and s10.
  count = std::strtoul(text.c_str(), nullptr, 10);
  std::vector<std::string> words;
  splitList(text.c_str(), words);
  keys.clear();
  for (size_t i = 1; i < words.size(); ++i) keys.push_back(words[i]);
}

std::string joinKeys(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) {
    if (!out.empty()) out += ' ';
    out += k;
  }
  return out;
}

bool fileExists(const std::string& path) {
  // Used to tell that a table or index file is absent before opening it, since an open in a write
  // mode would create it.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Counter i (0..6) of a global information block; 0 when it is not there.
uint32_t counterOf(const ZvDatumClass& info, int index) {
  // Counters are decimal texts read one after another by strtoul, which skips the blanks between
  // them: for "0000000012 0000000003", index 1 reads 12, then 3, and answers 3. A text that runs
  // out before the index is reached answers 0.
  if (info.bytes == nullptr || info.size == 0) return 0;
  const std::string text = storedText(info);
  const char* p = text.c_str();
  unsigned long v = 0;
  for (int i = 0; i <= index; ++i) {
    char* end = nullptr;
    v = std::strtoul(p, &end, 10);
    if (end == p) return 0;
    p = end;
  }
  return static_cast<uint32_t>(v);
}

// Gives an empty global information datum a zero block of the class's size.
void ensureBlock(ZvDatumClass& info, uint32_t size) {
  // A block of at least size bytes is left as it is; an empty or smaller one is replaced by size
  // zero bytes, its old contents dropped.
  if (info.size >= size && info.bytes != nullptr) return;
  info.Set(size, new unsigned char[size](), newArrayStorage);
}

}  // namespace

// ---- Names and records ----

int FeatureCatalogName(const char* cat, ZvStringClass& name) {
  // The feature index of catalog "main" is "FeatIdx.main"; a null catalog gives "FeatIdx.".
  name = "FeatIdx.";
  name += cat != nullptr ? cat : "";
  return 0;
}

int SubPartCatalogName(const char* cat, ZvStringClass& name) {
  name = "SubPIdx.";
  name += cat != nullptr ? cat : "";
  return 0;
}

// One sampler index per directory, shared by every catalog of the connection, whatever the catalog
// name.
int SamplerIndexName(ZvStringClass& name) {
  name = "SampIdx";
  return 0;
}

// A leading "Zv" is dropped from the class name, which is cut so that it and the suffix fill 8
// characters. "ZvTexture" with "F" and extension "main" gives "TextureF.main"; with "FX", 6
// characters are kept: "TextuFX.main". A suffix of 8 or more keeps 6. Without a class, the name is
// the suffix and the extension: "birds" and "sam" give "birds.sam".
int makeName(const char* className, const char* suffix, const char* extension, ZvStringClass& name) {
  if (suffix == nullptr) suffix = "";
  std::string out;
  if (className != nullptr) {
    const char* base = std::strncmp(className, "Zv", 2) == 0 ? className + 2 : className;
    long keep = 8 - static_cast<long>(std::strlen(suffix));
    if (keep <= 0) keep = 6;
    out.assign(base, std::min(std::strlen(base), static_cast<size_t>(keep)));
  } else if (std::strlen(suffix) > kMaxSamplerName) {
    return -1;
  }
  out += suffix;
  out += '.';
  out += extension != nullptr ? extension : "";
  name = out.c_str();
  return 0;
}

// A character that is not a hex digit counts as 0, so decodeHex reads the pair "ag" as the byte
// 0xA0.
int hexToInt(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

namespace {

// Decodes hex pairs into at most space bytes; the number stored. A lone last digit gives
// one byte (its high nibble); the terminator, or end when it is given, is never passed.
uint32_t decodeHex(const char* text, const char* end, unsigned char* buffer, uint32_t space, bool& full) {
  // Worked example: "a1f" with room for 2 bytes gives 0xA1, then 0xF0 from the lone 'f' as the
  // high nibble, stored 2. Decoding stops at the first character of a pair that is not a hex
  // digit.
  uint32_t stored = 0;
  full = false;
  const char* p = text;
  // The end pointer is read as a zero byte, so the string_view overload stops at the view's end
  // just as the other stops at the terminator.
  auto at = [end](const char* c) { return c == end ? '\0' : *c; };
  while (std::isxdigit(static_cast<unsigned char>(at(p)))) {
    // A digit remains but the buffer has no room: decoding stops with what fits and reports full.
    if (stored == space) {
      full = true;
      return stored;
    }
    const int high = hexToInt(*p);
    const int low = at(p + 1) != '\0' ? hexToInt(p[1]) : 0;
    buffer[stored++] = static_cast<unsigned char>((high << 4) | low);
    if (at(p + 1) == '\0') break;
    p += 2;
    if (stored == space) {
      full = true;
      return stored;
    }
  }
  return stored;
}

}  // namespace

int DecodeBuffer(const char* text, unsigned char* buffer, uint32_t space) {
  // Answers -1 when decoding stopped with the buffer full, else 0; a null text decodes nothing and
  // answers 0.
  if (text == nullptr) return 0;
  bool full = false;
  decodeHex(text, nullptr, buffer, space, full);
  return full ? -1 : 0;
}

// Decodes the view's characters only, whether or not a zero byte follows them.
int DecodeBuffer(std::string_view text, unsigned char* buffer, uint32_t space) {
  bool full = false;
  decodeHex(text.data(), text.data() + text.size(), buffer, space, full);
  return full ? -1 : 0;
}

int GetSamplerFeatureName(const char* samplerName, ZvDatabaseClass& table, ZvStringClass& className) {
  // The lookup goes through the table object it is given, the catalog's own: openTable refuses an
  // object already open, so the caller must not hold it open. A failed open or lookup is recorded
  // in the engine's error record.
  ZvStringClass index;
  SamplerIndexName(index);
  int rc = table.Open(index);
  if (rc != 0) {
    ZvError(QERR_SAMP_OPEN_FAIL, QERR_FATAL, samplerName, rc);
    return rc;
  }
  ZvDatumClass value;
  rc = table.Retrieve(keyDatum(samplerName), value);
  if (rc == 0) {
    // The stored value is the class name with its zero byte, as CreateSampler writes it.
    className = storedText(value).c_str();
  } else {
    ZvError(QERR_SAMP_RETRIEVE_FAIL, QERR_FATAL, samplerName, rc);
  }
  // With btree tables, Retrieve leaves value pointing into the library's memory under leaveAlone;
  // clearing it before Close keeps no pointer past the handle.
  value.Set(0, nullptr, leaveAlone);
  table.Close();
  return rc;
}

const char* ZvUpdateTypeName(UpdateType update) {
  // Names the update kind in error messages; a value outside the four gives an empty text.
  switch (update) {
    case insertRecord:
      return "Insert";
    case incrementRecord:
      return "Incremental Update";
    case updateRecord:
      return "Update";
    case forceUpdateRecord:
      return "Force Update";
  }
  return "";
}

// ---- Catalog ----

ZvCatalogClass::ZvCatalogClass(ZvConnectClass& connectionArg)
    : catalogName(static_cast<uint32_t>(64), 1),
      dbClassName(static_cast<uint32_t>(64), 1),
      db(connectionArg.CreateDatabaseClass()),
      connection(connectionArg) {}

// The catalog owns the table object its connection made for it; every operation opens and closes
// tables through it.
ZvCatalogClass::~ZvCatalogClass() { delete db; }

ZvInterfaceType ZvCatalogClass::IType() const { return CatalogInterfaceType; }
const char* ZvCatalogClass::Type() const { return "ZvCatalogClass"; }
int ZvCatalogClass::Checktype(const char* name) const { return ZvBaseClass::Checktype(name); }

namespace {

// A string with no text reads as "", so names built from it never hold a null pointer.
const char* nameOf(const ZvStringClass& s) {
  const char* t = s;
  return t != nullptr ? t : "";
}

// The pending file of the catalog's batch or change, in the catalog's directory.
std::string pendingPathOf(ZvCatalogClass& catalog) {
  // One pending file per catalog, shared by batches and ChangeJournal:
  // "<directory>/Pending.<catalog>", or under "." when the connection has no directory name.
  const char* ds = catalog.connection.GetDSName();
  return std::string(ds != nullptr ? ds : ".") + "/Pending." + nameOf(catalog.catalogName);
}

// One record of the pending file: its kind ('I' global information of a class, 'K' a key,
// 'R' a record to put back), the class name, key, or class name and key with a zero byte
// between them, and the bytes, each with its length.
std::string pendingRecord(char kind, const std::string& name, const void* bytes, uint32_t size) {
  // Lengths are 4 bytes in native byte order, as Recover reads them back with memcpy. A 'K' record
  // for key "img7" with no bytes is 1 + 4 + 4 + 4 = 13 bytes: the kind, the length 4, "img7", the
  // length 0.
  std::string out(1, kind);
  auto length = [&out](uint32_t n) { out.append(reinterpret_cast<const char*>(&n), sizeof n); };
  length(static_cast<uint32_t>(name.size()));
  out += name;
  length(size);
  if (size > 0) out.append(static_cast<const char*>(bytes), size);
  return out;
}

// The journal of one change of an image's records (AddRecord, DeleteRecord): the catalog's
// pending file in a batch's form, on the disk before the change writes anything and removed
// once it has written everything. A change cut off (its process killed) leaves it, and the next
// writer puts what it records in place (ZvCatalogBatchClass::Recover): the key out of the
// recorded classes' tables, the recorded records back, the recorded global information. An
// add records the state before it (it is undone), a delete the state after it (it is finished):
// either way no class holds half an image and no counter disagrees with its table.
class ChangeJournal {
 public:
  // Records gather in memory in call order; nothing reaches the disk until write.
  explicit ChangeJournal(ZvCatalogClass& catalog) : path_(pendingPathOf(catalog)) {}
  void info(const std::string& className, const ZvDatumClass& block) {
    text_ += pendingRecord('I', className, block.bytes, block.size);
  }
  void key(const char* key) { text_ += pendingRecord('K', key, nullptr, 0); }
  void record(const std::string& className, const char* key, const ZvDatumClass& bytes) {
    text_ += pendingRecord('R', className + '\0' + key, bytes.bytes, bytes.size);
  }
  // Writes the file whole under another name and renames it into place, so that the next
  // writer finds it whole or not at all (a delete's half list would finish half the delete):
  // 0, else -1 with no file left.
  int write() {
    // A draft left by a failed write is unlinked here; DropCatalog removes one left behind by a
    // killed process.
    const std::string draft = path_ + ".new";
    const int fd = ::open(draft.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The bytes are forced to the disk before the rename, so the pending name never points at a
    // file whose contents have not yet been written.
    bool written = fd >= 0 && kmx::os::writeAll(fd, text_.data(), text_.size()) && ::fdatasync(fd) == 0;
    if (fd >= 0) ::close(fd);
    written = written && ::rename(draft.c_str(), path_.c_str()) == 0;
    if (!written) ::unlink(draft.c_str());
    return written ? 0 : -1;
  }
  // The change is written whole: 0 when the file is gone.
  int done() { return ::unlink(path_.c_str()) == 0 ? 0 : -1; }

 private:
  std::string path_;
  std::string text_;
};

// The class is created only to ask whether it is a sub-part feature, which chooses the suffix; an
// unknown class name answers -1. The catalog name is the extension, so each catalog's tables have
// their own names.
int buildTableName(ZvCatalogClass& catalog, const char* className, const char* objectSuffix,
                   const char* subPartSuffix, ZvStringClass& name) {
  std::unique_ptr<ZvFeatureClass> feature(ZvCreateFeatureClass(className));
  if (feature == nullptr) return -1;
  return makeName(className, feature->IsSubPartFeature() ? subPartSuffix : objectSuffix,
                  nameOf(catalog.catalogName), name);
}

}  // namespace

// Object classes get the suffixes F, FX and FD, sub-part classes P, PX and PD.
int ZvCatalogClass::GetFeatureTableName(const char* className, ZvStringClass& name) {
  return buildTableName(*this, className, "F", "P", name);
}
int ZvCatalogClass::GetFeatureIndexTableName(const char* className, ZvStringClass& name) {
  return buildTableName(*this, className, "FX", "PX", name);
}
int ZvCatalogClass::GetFeatureDistTableName(const char* className, ZvStringClass& name) {
  return buildTableName(*this, className, "FD", "PD", name);
}
int ZvCatalogClass::GetSamplerTableName(const char* samplerName, ZvStringClass& name) {
  // A sampler's table is "<sampler>.sam", whichever catalog asks.
  if (!validSamplerName(samplerName)) return -1;
  return makeName(nullptr, samplerName, "sam", name);
}

// Opens no file: it checks that the catalog has a table object and that the name is plain, then
// stores the name from which every later table and index name is built.
int ZvCatalogClass::OpenCatalog(const char* name) {
  if (db == nullptr) {
    ZvError(QERR_CAT_OPEN_NULL, QERR_FATAL);
    return -1;
  }
  if (!plainName(name)) {
    ZvError(QERR_CAT_OPEN_FAIL, QERR_FATAL, name != nullptr ? name : "", -1);
    return -1;
  }
  catalogName = name;
  return 0;
}

int ZvCatalogClass::CloseCatalog() {
  // Only clears the name; no table is open between operations.
  if (db == nullptr) return -1;
  catalogName = "";
  return 0;
}

const char* ZvCatalogClass::GetDatabaseClassName() const { return db != nullptr ? db->Type() : nullptr; }

// Opening the feature index in the connection's mode creates it when that mode begins with 'w'
// (O_CREAT); in a read mode a missing index fails the create. Only the feature index is made here:
// the sub-part index is made by its first write.
int ZvCatalogClass::CreateCatalog(const char* name) {
  int rc = OpenCatalog(name);
  if (rc != 0) return rc;
  ZvStringClass index;
  FeatureCatalogName(name, index);
  rc = db->Open(index);
  if (rc != 0) {
    ZvError(QERR_CAT_OPEN_FAIL, QERR_FATAL, name, rc);
    return -1;
  }
  return db->Close();
}

// Feature tables go first, since finding them needs the feature index; then the sub-part index,
// and the feature index last.
int ZvCatalogClass::DropCatalog(const char* name) {
  int rc = OpenCatalog(name);
  if (rc != 0) return rc;
  // A cut-off batch's pending file goes with the catalog: it must not reach a new one.
  ::unlink(pendingPathOf(*this).c_str());
  ::unlink((pendingPathOf(*this) + ".new").c_str());
  ZvDatumClass list;
  // A listing that fails leaves list without bytes, which storedText reads as "", so no feature
  // table is removed.
  ListFeatureClasses(list);
  std::vector<std::string> words;
  splitList(storedText(list).c_str(), words);
  for (const auto& w : words) {
    ZvStringClass table;
    if (GetFeatureTableName(w.c_str(), table) != 0) continue;
    // Each table is opened in the connection's mode before removal, because CloseAndRemove removes
    // only the file of an open table; in a write mode a table that never existed is created here
    // only to be removed.
    rc = db->Open(table);
    if (rc != 0) {
      db->Close();
      ZvError(QERR_FEAT_OPEN_FAIL, QERR_FATAL, nameOf(table), rc);
      return rc;
    }
    rc = db->CloseAndRemove();
    if (rc != 0) {
      ZvError(QERR_FEAT_REMOVE_FAIL, QERR_FATAL, nameOf(table), rc);
      return rc;
    }
  }
  // Opened before removal like the tables above; an index that is absent and cannot be created
  // stops the drop with an error.
  ZvStringClass indexes[2];
  SubPartCatalogName(name, indexes[0]);
  FeatureCatalogName(name, indexes[1]);
  for (auto& index : indexes) {
    rc = db->Open(index);
    if (rc != 0) {
      db->Close();
      ZvError(QERR_IDX_OPEN_FAIL, QERR_FATAL, nameOf(index), rc);
      return rc;
    }
    rc = db->CloseAndRemove();
    if (rc != 0) {
      ZvError(QERR_IDX_REMOVE_FAIL, QERR_FATAL, nameOf(index), rc);
      return rc;
    }
  }
  return 0;
}

int ZvCatalogClass::AddFeatureClass(const char* className) {
  // The index record of a new class is a zero block of the class's global information size. Insert
  // does not overwrite, so a class already in the catalog answers 1 and keeps its counters.
  std::unique_ptr<ZvFeatureClass> feature(ZvCreateFeatureClass(className));
  if (feature == nullptr) return -1;
  ZvStringClass index;
  FeatureCatalogName(nameOf(catalogName), index);
  int rc = db->Open(index);
  if (rc != 0) {
    ZvError(QERR_CAT_OPEN_FAIL, QERR_FATAL, nameOf(catalogName), rc);
    return rc;
  }
  const uint32_t n = feature->SizeofGlobalFeatureInfo();
  std::vector<unsigned char> zeros(n, 0);
  ZvDatumClass value;
  value.Set(n, zeros.data(), leaveAlone);
  rc = db->Insert(keyDatum(className), value);
  if (rc != 0) ZvError(QERR_CAT_INSERT_FAIL, QERR_FATAL, nameOf(catalogName), className, rc);
  db->Close();
  return rc;
}

int ZvCatalogClass::DeleteFeatureClass(const char* className) {
  // The index record is deleted first; the table is then opened and removed whatever that delete
  // gave, and the answer is the removal's. An open that fails leaves the object closed, and
  // CloseAndRemove then answers -1.
  if (className == nullptr) return -1;
  ZvStringClass index;
  FeatureCatalogName(nameOf(catalogName), index);
  int rc = db->Open(index);
  if (rc != 0) {
    ZvError(QERR_CAT_OPEN_FAIL, QERR_FATAL, nameOf(catalogName), rc);
    return rc;
  }
  rc = db->Delete(keyDatum(className));
  if (rc != 0) ZvError(QERR_FEAT_DELETE_FAIL, QERR_FATAL, className, nameOf(catalogName), rc);
  db->Close();
  ZvStringClass table;
  if (GetFeatureTableName(className, table) != 0) return -1;
  db->Open(table);
  rc = db->CloseAndRemove();
  if (rc != 0) ZvError(QERR_FEAT_REMOVE_FAIL, QERR_FATAL, nameOf(table), rc);
  return rc;
}

// Gives every class name followed by one blank, such as "ColorHist Texture ", stored with its zero
// byte; an empty index gives "".
int ZvCatalogClass::ListFeatureClasses(ZvDatumClass& list) {
  ZvStringClass index;
  FeatureCatalogName(nameOf(catalogName), index);
  // Read only: a listing makes no index. A catalog dropped under an opened catalog object is
  // then no catalog to its readers and writers, which list its classes first, instead of an
  // empty one made again.
  int rc = db->Open(index, "r");
  if (rc != 0) {
    ZvError(QERR_CAT_OPEN_FAIL, QERR_FATAL, nameOf(catalogName), rc);
    return rc;
  }
  std::string text;
  // The iterator opens its own read-only handle on the index file and fetches one record ahead, so
  // the first NextKey gives the first record.
  std::unique_ptr<ZvDbIteratorClass> it(db->CreateIterator());
  while (it != nullptr && it->More()) {
    ZvDatumClass key;
    ZvDatumClass value;
    if (it->Next(key, value, NextKey) != 0) break;
    text += storedText(key);
    text += ' ';
  }
  // The iterator's handle is closed before the table object's own Close.
  it.reset();
  setText(list, text);
  return db->Close();
}

// ---- Global feature information ----

namespace {

// The global information block of className from its catalog index record (rc: the lookup's
// result, value: the record), as GetGlobalFeatureInfo answers it.
int globalInfoFrom(ZvFeatureClass& feature, const char* className, int rc, const ZvDatumClass& value,
                   ZvDatumClass& info) {
  // A found record with no bytes is answered like a missing one below: info empty. Otherwise info
  // always gets a block of the class's current size, n bytes.
  if (rc == 0 && value.size > 0 && value.bytes != nullptr) {
    const uint32_t n = feature.SizeofGlobalFeatureInfo();
    const uint32_t s = value.size;
    auto* block = new unsigned char[n]();
    if (value.bytes[0] == '\0') {
      // an empty text reads as zero bytes of the current size
    } else if (s == n) {
      std::memcpy(block, value.bytes, n);
    } else if (s + kTwoCounterShortfall == n) {
      // The older layout with two counters: five zero counters go in after them.
      const uint32_t m = s + kZvDefaultGlobalInfoSize - n;  // 22
      std::string text(reinterpret_cast<const char*>(value.bytes), m - 1);
      text += " 0000000000 0000000000 0000000000 0000000000 0000000000";
      const char* rest = reinterpret_cast<const char*>(value.bytes) + (m - 1);
      text.append(rest, strnlen(rest, s - (m - 1)));
      std::memcpy(block, text.data(), std::min<size_t>(text.size(), n));
    } else {
      // Any other size cannot be converted: refuse rather than reset the counters.
      delete[] block;
      ZvError(QERR_GINFO_FAIL, QERR_FATAL, className);
      return -1;
    }
    info.Set(n, block, newArrayStorage);
    return 0;
  }
  info.Set(0, nullptr, leaveAlone);
  // Not found (1) becomes -1 and a library error (-1) becomes 1; a found record with no bytes
  // answers 0 with an empty info.
  return rc == 0 ? 0 : (rc == 1 ? -1 : -rc);
}

}  // namespace

// Read-only, so a missing feature index is an error, not a new empty one; a failed open answers
// the negated code.
int ZvCatalogClass::GetGlobalFeatureInfo(const char* className, ZvDatumClass& info) {
  std::unique_ptr<ZvFeatureClass> feature(ZvCreateFeatureClass(className));
  if (feature == nullptr) return -1;
  ZvStringClass index;
  FeatureCatalogName(nameOf(catalogName), index);
  int rc = db->Open(index, "r");
  if (rc != 0) {
    ZvError(QERR_CAT_OPEN_FAIL, QERR_FATAL, nameOf(catalogName), rc);
    return -rc;
  }
  ZvDatumClass value;
  rc = db->Retrieve(keyDatum(className), value);
  const int result = globalInfoFrom(*feature, className, rc, value, info);
  value.Set(0, nullptr, leaveAlone);
  db->Close();
  return result;
}

namespace kmx::vexo {

// A kept snapshot of the feature index is searched in memory when there is one, answering just as
// GetGlobalFeatureInfo would; a key not in the snapshot counts as not found and answers -1.
// Without a snapshot the index file is read.
int readGlobalFeatureInfo(ZvCatalogClass& catalog, const char* className, ZvDatumClass& info) {
  const char* ds = catalog.connection.GetDSName();
  ZvStringClass index;
  FeatureCatalogName(nameOf(catalog.catalogName), index);
  const std::string name = nameOf(index);
  std::shared_ptr<const FeatureSnapshot> snapshot;
  if (ds != nullptr && name.find('/') == std::string::npos)
    snapshot = featureSnapshot((std::string(ds) + "/" + name).c_str());
  if (snapshot == nullptr) return catalog.GetGlobalFeatureInfo(className, info);
  std::unique_ptr<ZvFeatureClass> feature(ZvCreateFeatureClass(className));
  if (feature == nullptr) return -1;
  const size_t at = snapshot->find(keyDatum(className));
  ZvDatumClass value;
  if (at != FeatureSnapshot::npos) snapshot->record(at, value);
  const int result = globalInfoFrom(*feature, className, at != FeatureSnapshot::npos ? 0 : 1, value, info);
  value.Set(0, nullptr, leaveAlone);
  return result;
}

}  // namespace kmx::vexo

// An empty info is replaced in the caller's own datum by a zero block. Update with insert 1 writes
// the block whether or not the class has a record. A failed open answers its code without an error
// record.
int ZvCatalogClass::PutGlobalFeatureInfo(const char* className, ZvDatumClass& info) {
  std::unique_ptr<ZvFeatureClass> feature(ZvCreateFeatureClass(className));
  if (feature == nullptr) return -1;
  if (info.size == 0 || info.bytes == nullptr) ensureBlock(info, feature->SizeofGlobalFeatureInfo());
  ZvStringClass index;
  FeatureCatalogName(nameOf(catalogName), index);
  int rc = db->Open(index);
  if (rc != 0) return rc;
  rc = db->Update(keyDatum(className), info, 1);
  db->Close();
  return rc;
}

// Counter 0 is the record count, 1 the index record count, 2 the changes since the index was
// built, 3 those since the distance table was built; any failure to read the block answers 0.
uint32_t ZvCatalogClass::NumberOfRecords(const char* className) {
  ZvDatumClass info;
  return GetGlobalFeatureInfo(className, info) == 0 ? counterOf(info, 0) : 0;
}
uint32_t ZvCatalogClass::NumberOfIndexRecords(const char* className) {
  ZvDatumClass info;
  return GetGlobalFeatureInfo(className, info) == 0 ? counterOf(info, 1) : 0;
}
uint32_t ZvCatalogClass::DeltaSinceIndexBuild(const char* className) {
  ZvDatumClass info;
  return GetGlobalFeatureInfo(className, info) == 0 ? counterOf(info, 2) : 0;
}
uint32_t ZvCatalogClass::DeltaSinceDistTableBuild(const char* className) {
  ZvDatumClass info;
  return GetGlobalFeatureInfo(className, info) == 0 ? counterOf(info, 3) : 0;
}

// ---- Records ----

namespace {

// none: the class is left alone; insert: the key is new to its table; update: its stored record is
// replaced.
enum class Mark { none, insert, update };

// position is the word's index in the whole list, skipped words included, and picks the class's
// entry in the caller's parameters array; info is the class's global information block, kept up to
// date in memory.
struct WordState {
  std::string name;
  size_t position = 0;
  std::unique_ptr<ZvFeatureClass> feature;
  std::unique_ptr<ZvDatabaseClass> table;
  bool open = false;
  Mark mark = Mark::none;
  ZvDatumClass info;
  ZvDatumClass oldBytes;
  ZvDatumClass newBytes;
};

// Closes only the tables still open; a table object is dropped with its WordState.
void closeAll(std::vector<WordState>& words) {
  for (auto& w : words) {
    if (w.open) w.table->Close();
    w.open = false;
  }
}

}  // namespace

// Three phases: check every applicable class and mark it, compute every new feature, then journal
// and write. Per class the update kind decides: insertRecord refuses a key already held (4),
// updateRecord refuses one missing (5), incrementRecord adds only where missing, forceUpdateRecord
// inserts or replaces. Refusals answer their code with nothing written.
int ZvCatalogClass::AddRecord(const char* key, const ZvGenericDataClass& data, ZvParameterClass* parameters,
                              UpdateType update, const char* featureList) {
  if (key == nullptr) return -1;
  // What a cut-off batch left goes first (nothing to do without its pending file).
  if (ZvCatalogBatchClass::Recover(*this) != 0) return -1;
  ZvDatumClass ownList;
  if (featureList == nullptr) {
    const int rc = ListFeatureClasses(ownList);
    if (rc != 0) return rc;
    // The listing's bytes stay owned by ownList, which lives until the call returns.
    featureList = reinterpret_cast<const char*>(ownList.bytes);
  }
  std::vector<std::string> names;
  if (!splitList(featureList, names)) return -1;
  const ZvDatumClass k = keyDatum(key);
  // Only classes of the data's own kind take it: sub-part definitions go to sub-part classes,
  // other data to object classes.
  const bool subPartData = data.isSubPartDefinition() != 0;

  std::vector<WordState> words;
  words.reserve(names.size());
  int refusal = 0;
  std::string failure;
  size_t applicable = 0;
  size_t marked = 0;
  // Check phase: a refusal stops at once and nothing is written.
  for (size_t i = 0; i < names.size() && refusal == 0; ++i) {
    std::unique_ptr<ZvFeatureClass> feature(ZvCreateFeatureClass(names[i].c_str()));
    // A class that cannot be created, or of the other kind, is skipped and does not count as
    // applicable.
    if (feature == nullptr || (feature->IsSubPartFeature() != False) != subPartData) continue;
    words.emplace_back();
    WordState& w = words.back();
    w.name = names[i];
    w.position = i;
    w.feature = std::move(feature);
    ++applicable;
    if (GetGlobalFeatureInfo(w.name.c_str(), w.info) != 0) {
      refusal = 2;
    } else {
      ensureBlock(w.info, w.feature->SizeofGlobalFeatureInfo());
      ZvStringClass tableName;
      w.table.reset(connection.CreateDatabaseClass());
      if (w.table == nullptr || GetFeatureTableName(w.name.c_str(), tableName) != 0 ||
          w.table->Open(tableName) != 0) {
        refusal = 3;
      } else {
        w.open = true;
        ZvDatumClass found;
        const int rc = w.table->Retrieve(k, found);
        if (rc == 0) {
          if (update == insertRecord) {
            refusal = 4;
          } else if (update == incrementRecord) {
            w.table->Close();
            w.open = false;
          } else {
            w.mark = Mark::update;
            w.oldBytes = found;
            ++marked;
          }
        } else if (rc == 1) {
          if (update == updateRecord) {
            refusal = 5;
          } else {
            w.mark = Mark::insert;
            ++marked;
          }
        } else {
          refusal = 3;  // the table cannot be searched
        }
        found.Set(0, nullptr, leaveAlone);
      }
    }
    if (refusal != 0) failure = w.name;
  }
  // Nothing to write, such as no applicable class at all: success without a pending file.
  if (refusal == 0 && marked == 0) {
    closeAll(words);
    return 0;
  }
  // An incremental add must find the key in at least one applicable class: when every class would
  // take it as new, it is refused with 6.
  if (refusal == 0 && update == incrementRecord && marked == applicable) {
    refusal = 6;
    failure = "ALL features ";
  }
  // Compute phase: every new feature is ready before anything is written.
  for (auto& w : words) {
    if (refusal != 0) break;
    if (w.mark == Mark::none) continue;
    // parameters, when given, has an entry for each word of the list, indexed by its position;
    // otherwise each class uses its defaults.
    ZvParameterClass* p = parameters != nullptr ? &parameters[w.position] : w.feature->GetDefaultParameters();
    if (w.feature->ComputeFeature(&data, p) != 0 || w.feature->ToByteString(w.newBytes) != 0) {
      refusal = 7;
      failure = w.feature->Type();
    }
  }
  if (refusal != 0) {
    closeAll(words);
    ZvError(QERR_ADDRECORD_PRECHECK_FAIL, QERR_FATAL, key, failure.c_str(), refusal);
    return refusal;
  }
  // Write phase, recorded first: a process cut off in it leaves the image as it was before the
  // call. A store that fails leaves what the others stored, each with its global information.
  ChangeJournal journal(*this);
  bool inserts = false;
  for (const auto& w : words) {
    if (w.mark == Mark::none) continue;
    journal.info(w.name, w.info);
    if (w.mark == Mark::update)
      journal.record(w.name, key, w.oldBytes);
    else
      inserts = true;
  }
  // The key is recorded only when some class inserts it; a change that only replaces records is
  // undone by the records alone.
  if (inserts) journal.key(key);
  if (journal.write() != 0) {
    closeAll(words);
    ZvError(QERR_ADDRECORD_FAIL, QERR_FATAL, ZvUpdateTypeName(update), key, "the pending file", -1);
    return -1;
  }
  std::string failing;
  for (auto& w : words) {
    if (w.mark == Mark::none) continue;
    int rc;
    if (w.mark == Mark::insert) {
      rc = w.table->Insert(k, w.newBytes);
    } else {
      std::unique_ptr<ZvFeatureClass> old(ZvCreateFeatureClass(w.name.c_str()));
      // With insert 0, Update answers 1 when the key has left the table since the check; on
      // success the old record's share is taken out of the block before the new one's is added
      // below.
      rc = w.table->Update(k, w.newBytes, 0);
      if (rc == 0 && old != nullptr && old->FromByteString(w.oldBytes) == 0) {
        old->UpdateGlobalFeatureInfo(w.info, Delete);
      }
    }
    // The table is closed before its block is written, and a failed close counts as a failed store
    // for that class.
    const int closeRc = w.table->Close();
    w.open = false;
    if (rc == 0) rc = closeRc;
    if (rc == 0) {
      w.feature->UpdateGlobalFeatureInfo(w.info, Insert);
      PutGlobalFeatureInfo(w.feature->Type(), w.info);
    } else {
      if (!failing.empty()) failing += ", ";
      failing += w.feature->Type();
    }
  }
  closeAll(words);
  // Removed also after a failed store: what was stored stays, as without a cut.
  if (journal.done() != 0 && failing.empty()) failing = "the pending file";
  if (!failing.empty()) {
    ZvError(QERR_ADDRECORD_FAIL, QERR_FATAL, ZvUpdateTypeName(update), key, failing.c_str(), -1);
    return -1;
  }
  return 0;
}

// Removes key from every object class that holds it, with its sub-parts. Answers 0 when at least
// one class held it, the number of classes without it when none did (0 when no class applied), or
// the failing code.
int ZvCatalogClass::DeleteRecord(const char* key, const char* featureList) {
  if (key == nullptr) return -1;
  if (ZvCatalogBatchClass::Recover(*this) != 0) return -1;
  ZvDatumClass ownList;
  if (featureList == nullptr) {
    const int rc = ListFeatureClasses(ownList);
    if (rc != 0) return rc;
    featureList = reinterpret_cast<const char*>(ownList.bytes);
  }
  std::vector<std::string> names;
  if (!splitList(featureList, names)) return -1;
  const ZvDatumClass k = keyDatum(key);
  int processed = 0;
  int absent = 0;
  int walkRc = 0;
  // First what the delete leaves: each class that holds the key, with its global information
  // once the record is out. Nothing is written yet.
  struct Held {
    std::string name;
    ZvDatumClass info;
  };
  std::vector<Held> held;
  for (const auto& name : names) {
    std::unique_ptr<ZvFeatureClass> feature(ZvCreateFeatureClass(name.c_str()));
    // A class whose block cannot be read is skipped and not counted.
    if (feature == nullptr || feature->IsSubPartFeature() != False) continue;
    ZvDatumClass info;
    if (GetGlobalFeatureInfo(name.c_str(), info) != 0) continue;
    ensureBlock(info, feature->SizeofGlobalFeatureInfo());
    ++processed;
    ZvStringClass table;
    GetFeatureTableName(name.c_str(), table);
    const char* ds = connection.GetDSName();
    // Checked before opening, so a class without a table counts as absent instead of having its
    // table created.
    if (ds != nullptr && !fileExists(std::string(ds) + "/" + nameOf(table))) {
      ++absent;  // a class that never held a record has no table yet
      continue;
    }
    walkRc = db->Open(table, "r");
    if (walkRc != 0) break;
    ZvDatumClass found;
    if (db->Retrieve(k, found) == 0) {
      // The block is computed now as it will stand once the record is gone; only classes that hold
      // the key are written below.
      if (feature->FromByteString(found) == 0) feature->UpdateGlobalFeatureInfo(info, Delete);
      found.Set(0, nullptr, leaveAlone);
      held.push_back(Held{name, info});
    } else {
      ++absent;
    }
    db->Close();
  }
  // Then the delete, recorded first as finished: a process cut off in it leaves the pending
  // file, and the next writer takes the key out of the rest of the tables and puts the blocks
  // it records. A delete that cannot finish now leaves the file for the next writer too.
  if (walkRc == 0 && !held.empty()) {
    ChangeJournal journal(*this);
    for (const Held& h : held) journal.info(h.name, h.info);
    journal.key(key);
    walkRc = journal.write();
    bool whole = walkRc == 0;
    for (size_t i = 0; i < held.size() && walkRc == 0; ++i) {
      ZvStringClass table;
      GetFeatureTableName(held[i].name.c_str(), table);
      walkRc = db->Open(table);
      if (walkRc != 0) break;
      // Delete answering 1, the key gone meanwhile, still counts as done; only an error leaves the
      // pending file for the next writer.
      if (db->Delete(k) < 0) whole = false;
      walkRc = db->Close();
      if (walkRc == 0 && PutGlobalFeatureInfo(held[i].name.c_str(), held[i].info) != 0) whole = false;
    }
    if (walkRc == 0 && whole) journal.done();
  }
  int result = walkRc;
  // Worked example: three classes processed, none holding the key, gives 3; one of them holding it
  // gives 0.
  if (walkRc == 0 && absent == processed) result = absent;
  uint32_t count = 0;
  ZvDatumClass keys;
  // Sub-parts of the key are deleted even when the key was in no class.
  if (GetSubPartKeys(key, count, keys) == 0) {
    std::vector<std::string> subParts;
    splitList(storedText(keys).c_str(), subParts);
    for (const auto& s : subParts) DeleteSubPartRecord(s.c_str());
  }
  return result;
}

// Removes the sub-part's records from every sub-part class and their blocks, then its definition
// record from the sub-part index, then its key from its parent's list.
int ZvCatalogClass::DeleteSubPartRecord(const char* subPartKey) {
  if (subPartKey == nullptr) return -1;
  const ZvDatumClass s = keyDatum(subPartKey);
  ZvDatumClass list;
  if (ListFeatureClasses(list) == 0) {
    std::vector<std::string> names;
    splitList(storedText(list).c_str(), names);
    for (const auto& name : names) {
      std::unique_ptr<ZvFeatureClass> feature(ZvCreateFeatureClass(name.c_str()));
      if (feature == nullptr || feature->IsSubPartFeature() == False) continue;
      ZvDatumClass info;
      // A block that cannot be read is not written back (it would reset the counters).
      const bool haveInfo = GetGlobalFeatureInfo(name.c_str(), info) == 0;
      ensureBlock(info, feature->SizeofGlobalFeatureInfo());
      ZvStringClass table;
      GetFeatureTableName(name.c_str(), table);
      if (db->Open(table) == 0) {
        ZvDatumClass found;
        if (db->Retrieve(s, found) == 0) {
          if (feature->FromByteString(found) == 0) feature->UpdateGlobalFeatureInfo(info, Delete);
          found.Set(0, nullptr, leaveAlone);
          db->Delete(s);
        }
        db->Close();
      }
      if (haveInfo) PutGlobalFeatureInfo(name.c_str(), info);
    }
  }
  ZvDatumClass parent;
  // Read before the definition record is deleted below, since the parent key is that record's
  // first word.
  const int parentRc = GetParentKey(subPartKey, parent);
  ZvStringClass index;
  SubPartCatalogName(nameOf(catalogName), index);
  int rc = db->Open(index);
  if (rc != 0) {
    ZvError(QERR_SUBCAT_OPEN_FAIL, QERR_FATAL, nameOf(catalogName), rc);
    return rc;
  }
  db->Delete(s);
  if (parentRc != 0) {
    db->Close();
    return parentRc;
  }
  const std::string parentKey = storedText(parent);
  const ZvDatumClass p = keyDatum(parentKey.c_str());
  ZvDatumClass found;
  rc = db->Retrieve(p, found);
  if (rc != 0) {
    db->Close();
    return rc;
  }
  // Worked example: the parent's list "2 s1 s10" without s1 becomes "1 s10"; a list left with no
  // key is deleted.
  unsigned long count = 0;
  std::vector<std::string> keys;
  splitSubPartList(storedText(found), count, keys);
  found.Set(0, nullptr, leaveAlone);
  // Whole words only: s1 is not found inside s10.
  size_t at = 0;
  while (at < keys.size() && keys[at] != subPartKey) ++at;
  if (at == keys.size()) {
    db->Close();
    return 0;
  }
  keys.erase(keys.begin() + static_cast<long>(at));
  if (keys.empty()) {
    rc = db->Delete(p);
  } else {
    const std::string text = std::to_string(static_cast<long>(count) - 1) + " " + joinKeys(keys);
    ZvDatumClass value;
    value.Set(static_cast<uint32_t>(text.size() + 1), text.c_str(), leaveAlone);
    rc = db->Update(p, value, 1);
  }
  db->Close();
  return rc;
}

// The table is chosen by the feature's own type; read-only, so a class without a table is an error
// rather than a new empty table.
int ZvCatalogClass::GetFeature(const char* key, ZvFeatureClass& feature) {
  if (key == nullptr) return -1;
  ZvStringClass table;
  if (GetFeatureTableName(feature.Type(), table) != 0) return -1;
  int rc = db->Open(table, "r");
  if (rc != 0) {
    db->Close();
    ZvError(QERR_FEAT_OPEN_FAIL, QERR_FATAL, nameOf(table), rc);
    return rc;
  }
  ZvDatumClass value;
  rc = db->Retrieve(keyDatum(key), value);
  if (rc != 0) {
    db->Close();
    ZvError(QERR_FEAT_RETRIEVE_FAIL, QERR_FATAL, nameOf(table), key, rc);
    return rc;
  }
  // A stored value that the feature cannot read is a failure, not a loaded feature.
  const int readRc = feature.FromByteString(value);
  value.Set(0, nullptr, leaveAlone);
  const int closeRc = db->Close();
  return readRc != 0 ? readRc : closeRc;
}

// The record is copied deep into record, which owns it after the table is closed.
int ZvCatalogClass::GetRecord(const char* key, const char* className, ZvDatumClass& record) {
  if (key == nullptr) return -1;
  ZvStringClass table;
  if (GetFeatureTableName(className, table) != 0) return -1;
  int rc = db->Open(table, "r");
  if (rc != 0) {
    db->Close();
    ZvError(QERR_FEAT_OPEN_FAIL, QERR_FATAL, nameOf(table), rc);
    return rc;
  }
  ZvDatumClass value;
  rc = db->Retrieve(keyDatum(key), value);
  if (rc != 0) {
    db->Close();
    ZvError(QERR_FEAT_RETRIEVE_FAIL, QERR_FATAL, nameOf(table), key, rc);
    return rc;
  }
  copyInto(record, value.bytes, value.size);
  value.Set(0, nullptr, leaveAlone);
  db->Close();
  return rc;
}

// Answers 1 when any object class's table holds key, else 0, also when the listing fails; tables
// that do not open are passed over.
int ZvCatalogClass::ParentKnown(const char* key) {
  if (key == nullptr) return 0;
  ZvDatumClass list;
  if (ListFeatureClasses(list) != 0) return 0;
  std::vector<std::string> names;
  splitList(storedText(list).c_str(), names);
  for (const auto& name : names) {
    std::unique_ptr<ZvFeatureClass> feature(ZvCreateFeatureClass(name.c_str()));
    if (feature == nullptr || feature->IsSubPartFeature() != False) continue;
    ZvStringClass table;
    GetFeatureTableName(name.c_str(), table);
    if (db->Open(table, "r") != 0) {
      db->Close();
      continue;
    }
    ZvDatumClass found;
    const int rc = db->Retrieve(keyDatum(key), found);
    found.Set(0, nullptr, leaveAlone);
    db->Close();
    if (rc == 0) return 1;
  }
  return 0;
}

// ---- Sub-parts ----

int ZvCatalogClass::DefineSubPart(const char* parentKey, const char* subPartKey,
                                  const ZvGenericDataClass& data) {
  // The parent's record in the sub-part index lists its sub-parts: a first sub-part makes "1 s1",
  // a second makes "2 s1 s2", and one already listed leaves the list as it is.
  if (parentKey == nullptr || subPartKey == nullptr) return -1;
  ZvStringClass index;
  SubPartCatalogName(nameOf(catalogName), index);
  int rc = db->Open(index);
  if (rc != 0) return rc;
  const ZvDatumClass p = keyDatum(parentKey);
  ZvDatumClass found;
  std::string listText;
  if (db->Retrieve(p, found) == 0) {
    unsigned long count = 0;
    std::vector<std::string> keys;
    splitSubPartList(storedText(found), count, keys);
    bool present = false;
    for (const auto& key : keys) present = present || key == subPartKey;
    if (!present) {
      keys.emplace_back(subPartKey);
      listText = std::to_string(count + 1) + " " + joinKeys(keys);
    }
  } else {
    listText = std::string("1 ") + subPartKey;
  }
  found.Set(0, nullptr, leaveAlone);
  if (!listText.empty()) {
    ZvDatumClass value;
    value.Set(static_cast<uint32_t>(listText.size() + 1), listText.c_str(), leaveAlone);
    rc = db->Update(p, value, 1);
  }
  // The definition record, under the sub-part key, is the parent key, a blank and the encoded
  // definition as hex text, as GetSubPartDefinition decodes it; a definition that does not encode
  // leaves only "parent ".
  ZvStringClass definition(parentKey);
  definition += " ";
  ZvDatumClass bytes;
  if (data.EncodeSubPartDef(bytes) == 0) definition.EncodeAndConcat(bytes.bytes, bytes.size);
  ZvDatumClass value;
  value.Set(definition.GetSize(), static_cast<char*>(definition), leaveAlone);
  rc = db->Update(keyDatum(subPartKey), value, 1);
  db->Close();
  return rc;
}

int ZvCatalogClass::GetSubPartDefinition(const char* subPartKey, ZvGenericDataClass& data) {
  if (subPartKey == nullptr) return -1;
  ZvStringClass index;
  SubPartCatalogName(nameOf(catalogName), index);
  int rc = db->Open(index, "r");
  if (rc != 0) return rc;
  ZvDatumClass key;
  // This key has no zero byte; with btree tables the lookup (ZvDbFind) finds the stored key on its
  // second try, with the byte appended.
  key.Set(static_cast<uint32_t>(std::strlen(subPartKey)), subPartKey, leaveAlone);
  ZvDatumClass found;
  rc = db->Retrieve(key, found);
  if (rc != 0) {
    db->Close();
    return rc;
  }
  const std::string record = storedText(found);
  found.Set(0, nullptr, leaveAlone);
  const size_t blank = record.find(' ');
  const std::string parent = record.substr(0, blank);
  const std::string hex = blank == std::string::npos ? std::string() : record.substr(blank + 1);
  // Room for every pair and a lone last digit: 5 hex digits give 3 bytes.
  const uint32_t space = static_cast<uint32_t>((hex.size() + 1) / 2);
  std::vector<unsigned char> bytes(space > 0 ? space : 1);
  bool full = false;
  const uint32_t stored = decodeHex(hex.c_str(), nullptr, bytes.data(), space, full);
  ZvDatumClass definition;
  definition.Set(stored, stored > 0 ? bytes.data() : nullptr, leaveAlone);
  rc = data.DecodeSubPartDef(definition);
  const std::string description = "ParentKey: " + parent + " SubPartKey: " + subPartKey;
  data.SetTextDescription(description.c_str());
  db->Close();
  return rc;
}

// From "3 a b c" the answer is count 3 and keys "a b c".
int ZvCatalogClass::GetSubPartKeys(const char* parentKey, uint32_t& count, ZvDatumClass& keys) {
  if (parentKey == nullptr) return -1;
  ZvStringClass index;
  SubPartCatalogName(nameOf(catalogName), index);
  const char* ds = connection.GetDSName();
  // No sub-part index yet answers 1, not found, without an open that in a write mode would create
  // it.
  if (ds == nullptr || !fileExists(std::string(ds) + "/" + nameOf(index))) return 1;
  int rc = db->Open(index, "r");
  if (rc != 0) {
    db->Close();
    return rc;
  }
  ZvDatumClass found;
  rc = db->Retrieve(keyDatum(parentKey), found);
  if (rc == 0) {
    const std::string text = storedText(found);
    count = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
    size_t i = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    while (i < text.size() && text[i] == ' ') ++i;
    setText(keys, text.substr(i));
  }
  found.Set(0, nullptr, leaveAlone);
  db->Close();
  return rc;
}

// The parent key is the definition record's first word, copied into parentKey with its zero byte.
int ZvCatalogClass::GetParentKey(const char* subPartKey, ZvDatumClass& parentKey) {
  if (subPartKey == nullptr) return -1;
  ZvStringClass index;
  SubPartCatalogName(nameOf(catalogName), index);
  const char* ds = connection.GetDSName();
  if (ds == nullptr || !fileExists(std::string(ds) + "/" + nameOf(index))) return 1;
  int rc = db->Open(index, "r");
  if (rc != 0) {
    db->Close();
    return rc;
  }
  ZvDatumClass found;
  rc = db->Retrieve(keyDatum(subPartKey), found);
  if (rc == 0) {
    const std::string text = storedText(found);
    setText(parentKey, text.substr(0, text.find(' ')));
  }
  found.Set(0, nullptr, leaveAlone);
  db->Close();
  return rc;
}

// ---- Samplers ----

int ZvCatalogClass::CreateSampler(const char* samplerName, const char* className) {
  // The sampler index maps the sampler's name to its class. Insert does not overwrite, so a
  // sampler already named keeps its class; opening its table then creates the table file in a
  // write mode.
  if (className == nullptr || className[0] == '\0') return -1;
  ZvStringClass table;
  if (GetSamplerTableName(samplerName, table) != 0) return -1;
  ZvStringClass index;
  SamplerIndexName(index);
  int rc = db->Open(index);
  if (rc != 0) return rc;
  ZvDatumClass value;
  value.Set(static_cast<uint32_t>(std::strlen(className) + 1), className, leaveAlone);
  db->Insert(keyDatum(samplerName), value);
  db->Close();
  rc = db->Open(table);
  if (rc != 0) return rc;
  return db->Close();
}

// The index record is deleted whatever it held, then the sampler's table is opened and removed;
// the answer is the removal's.
int ZvCatalogClass::DropSampler(const char* samplerName) {
  ZvStringClass table;
  if (GetSamplerTableName(samplerName, table) != 0) return -1;
  ZvStringClass index;
  SamplerIndexName(index);
  int rc = db->Open(index);
  if (rc != 0) {
    db->Close();
    return rc;
  }
  db->Delete(keyDatum(samplerName));
  db->Close();
  db->Open(table);
  return db->CloseAndRemove();
}

// Gives "name:class " for each sampler, such as "birds:ColorHist ".
int ZvCatalogClass::ListSamplers(ZvDatumClass& list) {
  ZvStringClass index;
  SamplerIndexName(index);
  int rc = db->Open(index);
  if (rc != 0) {
    db->Close();
    return rc;
  }
  std::string text;
  std::unique_ptr<ZvDbIteratorClass> it(db->CreateIterator());
  while (it != nullptr && it->More()) {
    ZvDatumClass key;
    ZvDatumClass value;
    if (it->Next(key, value, NextKey) != 0) break;
    text += storedText(key) + ":" + storedText(value) + " ";
  }
  it.reset();
  setText(list, text);
  return db->Close();
}

// The feature class is the sampler's, from the sampler index. With update nonzero, Update with
// insert 0 replaces only an existing sample and answers 1 for a new key; otherwise Insert refuses
// an existing one.
int ZvCatalogClass::AddSample(const char* key, const char* samplerName, const ZvGenericDataClass& data,
                              ZvParameterClass* parameters, int update) {
  ZvStringClass table;
  if (key == nullptr || GetSamplerTableName(samplerName, table) != 0) return -1;
  ZvStringClass className;
  if (GetSamplerFeatureName(samplerName, *db, className) != 0) return -1;
  std::unique_ptr<ZvFeatureClass> feature(ZvCreateFeatureClass(className));
  if (feature == nullptr) return -1;
  int rc =
      feature->ComputeFeature(&data, parameters != nullptr ? parameters : feature->GetDefaultParameters());
  if (rc != 0) return rc;
  ZvDatumClass bytes;
  rc = feature->ToByteString(bytes);
  if (rc != 0) return rc;
  rc = db->Open(table);
  if (rc != 0) return rc;
  const ZvDatumClass k = keyDatum(key);
  rc = update != 0 ? db->Update(k, bytes, 0) : db->Insert(k, bytes);
  const int closeRc = db->Close();
  return rc != 0 ? rc : closeRc;
}

int ZvCatalogClass::DeleteSample(const char* key, const char* samplerName) {
  ZvStringClass table;
  if (key == nullptr || GetSamplerTableName(samplerName, table) != 0) return -1;
  int rc = db->Open(table);
  if (rc != 0) return rc;
  rc = db->Delete(keyDatum(key));
  db->Close();
  return rc;
}

// The feature passed in must be of the sampler's class, or the answer is -1 before any sample is
// read.
int ZvCatalogClass::GetSampleFeature(const char* key, const char* samplerName, ZvFeatureClass& feature) {
  ZvStringClass className;
  if (!validSamplerName(samplerName) || GetSamplerFeatureName(samplerName, *db, className) != 0) return -1;
  if (std::strcmp(feature.Type(), nameOf(className)) != 0) return -1;
  ZvDatumClass record;
  const int rc = GetSampleRecord(key, samplerName, record);
  if (rc != 0) return rc;
  return feature.FromByteString(record);
}

// The record is copied deep into record, which owns it after the table is closed.
int ZvCatalogClass::GetSampleRecord(const char* key, const char* samplerName, ZvDatumClass& record) {
  ZvStringClass table;
  if (key == nullptr || GetSamplerTableName(samplerName, table) != 0) return -1;
  int rc = db->Open(table);
  if (rc != 0) return rc;
  ZvDatumClass found;
  rc = db->Retrieve(keyDatum(key), found);
  if (rc == 0) copyInto(record, found.bytes, found.size);
  found.Set(0, nullptr, leaveAlone);
  db->Close();
  return rc;
}

uint32_t ZvCatalogClass::NumberOfSamples(const char*) { return 0; }

// The caller owns the new catalog, which keeps a reference to this connection.
ZvCatalogClass* ZvDbmConnectClass::CreateCatalogClass() { return new ZvCatalogClass(*this); }

// ---- Batches ----

struct ZvCatalogBatchClass::Table {
  // info is the class's global information block kept in memory for the whole batch; changed marks
  // those that Finish must write back to the feature index.
  std::string name;
  std::unique_ptr<ZvDatabaseClass> table;
  ZvDatumClass info;
  bool changed = false;
};

ZvCatalogBatchClass::ZvCatalogBatchClass(ZvCatalogClass& catalog) : catalog_(catalog) {}

// A batch dropped while open is finished, so its records and blocks are kept.
ZvCatalogBatchClass::~ZvCatalogBatchClass() {
  if (open_) Finish();
  closeAll();
}

// Closes without writing any block and leaves the pending file on the disk, so the next writer's
// Recover undoes what the batch stored.
void ZvCatalogBatchClass::closeAll() {
  for (auto& t : tables_)
    if (t->table != nullptr) t->table->Close();
  tables_.clear();
  if (index_ != nullptr) index_->Close();
  index_.reset();
  if (pending_ >= 0) ::close(pending_);
  pending_ = -1;
  open_ = false;
}

// Answers 0 when there is no pending file or when everything it records was put in place and the
// file removed; any failure leaves the file and answers -1, which makes AddRecord, DeleteRecord
// and Begin refuse.
int ZvCatalogBatchClass::Recover(ZvCatalogClass& catalog) {
  const std::string path = pendingPathOf(catalog);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  // A record cut off at the end was being written: nothing of its key was stored yet.
  std::vector<std::pair<std::string, std::string>> infos;
  std::vector<std::string> keys;
  std::vector<std::pair<std::string, std::string>> records;  // class and key, the record
  size_t at = 0;
  // Reads a length and checks that that many bytes follow; a record cut short stops the parse, and
  // what came before it is applied.
  auto length = [&](uint32_t& n) {
    if (bytes.size() - at < sizeof n) return false;
    std::memcpy(&n, bytes.data() + at, sizeof n);
    at += sizeof n;
    return bytes.size() - at >= n;
  };
  // Records of an unknown kind are read past and ignored.
  while (at < bytes.size()) {
    const char kind = bytes[at++];
    uint32_t n = 0;
    if (!length(n)) break;
    std::string name = bytes.substr(at, n);
    at += n;
    if (!length(n)) break;
    std::string value = bytes.substr(at, n);
    at += n;
    if (kind == 'I')
      infos.emplace_back(std::move(name), std::move(value));
    else if (kind == 'K')
      keys.push_back(std::move(name));
    else if (kind == 'R')
      records.emplace_back(std::move(name), std::move(value));
  }
  int rc = 0;
  std::unique_ptr<ZvDatabaseClass> table(catalog.connection.CreateDatabaseClass());
  if (table == nullptr) return -1;
  // Each recorded key leaves each recorded class's table; a key missing from a table is no
  // failure.
  for (const auto& [className, block] : infos) {
    ZvStringClass tableName;
    if (catalog.GetFeatureTableName(className.c_str(), tableName) != 0 || table->Open(tableName) != 0) {
      rc = -1;
      continue;
    }
    for (const std::string& key : keys) table->Delete(keyDatum(key.c_str()));
    if (table->Close() != 0) rc = -1;
  }
  // The records a cut change replaced or a cut batch found in some tables go back.
  for (const auto& [where, record] : records) {
    // An 'R' name is the class name, a zero byte and the key, as ChangeJournal::record and Add
    // write it.
    const size_t zero = where.find('\0');
    ZvStringClass tableName;
    if (zero == std::string::npos ||
        catalog.GetFeatureTableName(where.substr(0, zero).c_str(), tableName) != 0 ||
        table->Open(tableName) != 0) {
      rc = -1;
      continue;
    }
    ZvDatumClass value;
    value.Set(static_cast<uint32_t>(record.size()), record.data(), leaveAlone);
    if (table->Update(keyDatum(where.c_str() + zero + 1), value, 1) != 0) rc = -1;
    value.Set(0, nullptr, leaveAlone);
    if (table->Close() != 0) rc = -1;
  }
  ZvStringClass index;
  FeatureCatalogName(nameOf(catalog.catalogName), index);
  // The recorded blocks go last, once the tables agree with them.
  if (!infos.empty() && table->Open(index) == 0) {
    for (const auto& [className, block] : infos) {
      ZvDatumClass value;
      value.Set(static_cast<uint32_t>(block.size()), block.data(), leaveAlone);
      if (table->Update(keyDatum(className.c_str()), value, 1) != 0) rc = -1;
      value.Set(0, nullptr, leaveAlone);
    }
    if (table->Close() != 0) rc = -1;
  } else if (!infos.empty()) {
    rc = -1;
  }
  if (rc == 0 && ::unlink(path.c_str()) != 0) rc = -1;
  return rc;
}

// Appends one record at the end of the open pending file; a failed write answers -1.
int ZvCatalogBatchClass::appendPending(char kind, const std::string& name, const void* bytes, uint32_t size) {
  const std::string record = pendingRecord(kind, name, bytes, size);
  return kmx::os::writeAll(pending_, record.data(), record.size()) ? 0 : -1;
}

// Opens every object class's table and the feature index for the whole batch, in the connection's
// mode. Answers 2 for a block that cannot be read, 3 for a table that does not open, and -1 for a
// catalog with no object class or a pending file that cannot be written.
int ZvCatalogBatchClass::Begin() {
  if (open_) return -1;
  added_ = 0;
  if (Recover(catalog_) != 0) return -1;
  ZvDatumClass list;
  int rc = catalog_.ListFeatureClasses(list);
  if (rc != 0) return rc;
  std::vector<std::string> names;
  if (!splitList(storedText(list).c_str(), names)) return -1;
  for (const std::string& name : names) {
    std::unique_ptr<ZvFeatureClass> feature(ZvCreateFeatureClass(name.c_str()));
    if (feature == nullptr || feature->IsSubPartFeature() != False) continue;
    auto t = std::make_unique<Table>();
    t->name = name;
    if (catalog_.GetGlobalFeatureInfo(name.c_str(), t->info) != 0) {
      closeAll();
      return 2;
    }
    ensureBlock(t->info, feature->SizeofGlobalFeatureInfo());
    ZvStringClass tableName;
    t->table.reset(catalog_.connection.CreateDatabaseClass());
    if (t->table == nullptr || catalog_.GetFeatureTableName(name.c_str(), tableName) != 0 ||
        t->table->Open(tableName) != 0) {
      t->table.reset();
      closeAll();
      return 3;
    }
    tables_.push_back(std::move(t));
  }
  ZvStringClass index;
  FeatureCatalogName(nameOf(catalog_.catalogName), index);
  index_.reset(catalog_.connection.CreateDatabaseClass());
  if (tables_.empty() || index_ == nullptr || index_->Open(index) != 0) {
    // An index object that never opened is dropped so closeAll does not close it.
    if (index_ != nullptr && index_->GetContainerName() == nullptr) index_.reset();
    closeAll();
    return tables_.empty() ? -1 : 3;
  }
  // The global information the batch starts from, on the disk before any record is.
  pendingPath_ = pendingPathOf(catalog_);
  // The file is truncated: any earlier pending file was already put in place by Recover above.
  pending_ = ::open(pendingPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool written = pending_ >= 0;
  for (auto& t : tables_) written = written && appendPending('I', t->name, t->info.bytes, t->info.size) == 0;
  if (!written || ::fdatasync(pending_) != 0) {
    closeAll();
    if (!pendingPath_.empty()) ::unlink(pendingPath_.c_str());
    return -1;
  }
  open_ = true;
  return 0;
}

// Adds key to each table that lacks it, computing the feature with default parameters; tables that
// already hold it are left alone, and a key every table holds answers 0 with nothing written.
int ZvCatalogBatchClass::Add(const char* key, const ZvGenericDataClass& data) {
  if (!open_ || key == nullptr || data.isSubPartDefinition() != 0) return -1;
  const ZvDatumClass k = keyDatum(key);
  struct New {
    Table* table;
    std::unique_ptr<ZvFeatureClass> feature;
    ZvDatumClass bytes;
  };
  std::vector<New> missing;
  std::string kept;  // the records of the tables that hold the key, put back when the batch is undone
  for (auto& t : tables_) {
    ZvDatumClass found;
    const int rc = t->table->Retrieve(k, found);
    // Records of tables that already hold the key are saved: Recover deletes the key from every
    // table, then puts these back.
    if (rc == 0) kept += pendingRecord('R', t->name + '\0' + key, found.bytes, found.size);
    found.Set(0, nullptr, leaveAlone);
    if (rc == 1) {
      missing.push_back(New{t.get(), nullptr, ZvDatumClass()});
    } else if (rc != 0) {
      ZvError(QERR_ADDRECORD_PRECHECK_FAIL, QERR_FATAL, key, t->name.c_str(), 3);
      return 3;  // the table cannot be searched
    }
  }
  if (missing.empty()) return 0;
  // Every new feature is ready before anything is written.
  for (New& m : missing) {
    m.feature.reset(ZvCreateFeatureClass(m.table->name.c_str()));
    if (m.feature == nullptr || m.feature->ComputeFeature(&data, m.feature->GetDefaultParameters()) != 0 ||
        m.feature->ToByteString(m.bytes) != 0) {
      ZvError(QERR_ADDRECORD_PRECHECK_FAIL, QERR_FATAL, key, m.table->name.c_str(), 7);
      return 7;
    }
  }
  // The saved records and the key reach the pending file before any insert, so a cut between them
  // leaves nothing the file does not undo.
  if (!kept.empty() && !kmx::os::writeAll(pending_, kept.data(), kept.size())) return -1;
  if (appendPending('K', key, nullptr, 0) != 0) return -1;
  std::string failing;
  for (New& m : missing) {
    if (m.table->table->Insert(k, m.bytes) == 0) {
      m.feature->UpdateGlobalFeatureInfo(m.table->info, Insert);
      m.table->changed = true;
    } else {
      if (!failing.empty()) failing += ", ";
      failing += m.feature->Type();
    }
  }
  // Counted even when some inserts failed, since the others stored the key.
  ++added_;
  if (!failing.empty()) {
    ZvError(QERR_ADDRECORD_FAIL, QERR_FATAL, ZvUpdateTypeName(insertRecord), key, failing.c_str(), -1);
    return -1;
  }
  return 0;
}

// The tables are closed first, each close syncing its file, then the changed blocks are written; a
// table that did not close sets the result to -1 and the pending file stays.
int ZvCatalogBatchClass::Finish() {
  if (!open_) return 0;
  int rc = 0;
  for (auto& t : tables_)
    if (t->table->Close() != 0) rc = -1;
  for (auto& t : tables_)
    if (t->changed && index_->Update(keyDatum(t->name.c_str()), t->info, 1) != 0) rc = -1;
  if (index_->Close() != 0) rc = -1;
  tables_.clear();
  index_.reset();
  ::close(pending_);
  pending_ = -1;
  open_ = false;
  // A batch whose tables did not all reach the disk is undone by the next writer.
  if (rc == 0 && ::unlink(pendingPath_.c_str()) != 0) rc = -1;
  return rc;
}
