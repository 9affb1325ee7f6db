// btree.cpp: the engine's storage layer over the btree access method of the Berkeley DB
// 1.85 interface: the seven functions over the library, the directory connection, the
// table of one btree file and the fetch-ahead iterator.
//
// Results are the library's (0 success, 1 not found / exists / no record left, -1 error)
// or -1 for misuse. A table file is checked by the library's own verification before it is
// opened (btree_verify_int.h); a damaged one is the only failure reported through the
// engine's error record here.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "btree_verify_int.h"
#include "feature_memory_int.h"
#include "kmxvexo.h"

namespace {

// Table files are readable and writable by their owner alone; so is the directory.
constexpr int kTableFileMode = 0600;
constexpr mode_t kDataSourceMode = 0700;

bool sameText(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

// A table name is a plain file name: not empty, not "." or "..", no '/'. Anything else
// would reach a file outside the data source directory.
bool plainTableName(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return std::strchr(name, '/') == nullptr;
}

DBT toDbt(const ZvDatumClass& datum) {
  DBT d;
  d.data = datum.bytes;
  d.size = datum.size;
  return d;
}

// A new array (mark newArrayStorage) holding the n bytes at p; none for no bytes.
unsigned char* copyBytes(const void* p, size_t n) {
  if (n == 0) return nullptr;
  auto* copy = new unsigned char[n];
  std::memcpy(copy, p, n);
  return copy;
}

// The fields of a btree file's metadata page (its first page) that the library trusts when it
// opens the file: it divides by some of them and sizes its pages by another.
constexpr size_t kMetaBytes = 92;           // through the root page number
constexpr uint32_t kBtreeMagic = 0x053162;  // at 12
constexpr uint32_t kOldestVersion = 8;      // at 16: the versions the library reads as they are
constexpr uint32_t kNewestVersion = 9;
constexpr uint32_t kMinPageSize = 512;  // at 20: a power of two in this range
constexpr uint32_t kMaxPageSize = 65536;
constexpr unsigned char kBtreeMetaType = 9;  // at 25 (with 0, no encryption, at 24)
constexpr uint32_t kMinMinKey = 2;           // at 76: keys per page, the divisor of the item size

uint32_t field(const unsigned char* page, size_t at, bool swapped) {
  uint32_t v;
  std::memcpy(&v, page + at, sizeof v);
  return swapped ? __builtin_bswap32(v) : v;
}

// Whether the file at filename, when it exists and is not empty, begins with a sound btree
// metadata page: the library itself would read a damaged one and may divide by zero (a key
// count per page of 0) or size its buffers by a page size it cannot use. A file that does not
// exist or is empty is left to the library, which creates or refuses it.
bool metadataSound(const char* filename) {
  const int fd = ::open(filename, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return true;
  struct stat st;
  unsigned char page[kMetaBytes];
  bool sound = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (sound && st.st_size > 0) {
    sound = st.st_size >= static_cast<off_t>(kMinPageSize) &&
            ::pread(fd, page, sizeof page, 0) == static_cast<ssize_t>(sizeof page);
    const bool swapped = sound && field(page, 12, false) != kBtreeMagic;
    sound = sound && field(page, 12, swapped) == kBtreeMagic;
    if (sound) {
      const uint32_t version = field(page, 16, swapped);
      const uint32_t pageSize = field(page, 20, swapped);
      const uint32_t lastPage = field(page, 32, swapped);
      const uint32_t root = field(page, 88, swapped);
      sound = version >= kOldestVersion && version <= kNewestVersion && pageSize >= kMinPageSize &&
              pageSize <= kMaxPageSize && (pageSize & (pageSize - 1)) == 0 && page[24] == 0 &&
              page[25] == kBtreeMetaType && field(page, 76, swapped) >= kMinMinKey && root >= 1 &&
              root <= lastPage && static_cast<uint64_t>(st.st_size) >= pageSize;
    }
  }
  ::close(fd);
  return sound;
}

// The handles of this process open for writing, with the path each writes: the file's
// verification is kept while they write and renewed by their close.
struct WritingHandles {
  std::mutex lock;
  std::map<const DbFileType*, std::string> paths;
};

WritingHandles& writingHandles() {
  static auto* w = new WritingHandles();  // never destroyed: handles may close during exit
  return *w;
}

void handleOpened(const DbFileType* handle, const char* filename, int flags) {
  WritingHandles& w = writingHandles();
  std::lock_guard<std::mutex> hold(w.lock);
  if ((flags & O_ACCMODE) == O_RDONLY) {
    w.paths.erase(handle);
    return;
  }
  w.paths[handle] = filename;
  kmx::vexo::tableFileWriting(filename, true, false);
}

// Closes handle and ends its writing; the file's verification is renewed only by a close
// after a successful sync (synced).
int closeHandle(DbFileType* handle, bool synced) {
  std::string path;
  {
    // Taken out before the close: once closed, the address may be another new handle's.
    WritingHandles& w = writingHandles();
    std::lock_guard<std::mutex> hold(w.lock);
    const auto found = w.paths.find(handle);
    if (found != w.paths.end()) {
      path = std::move(found->second);
      w.paths.erase(found);
    }
  }
  const int rc = handle->close(handle);
  if (!path.empty()) kmx::vexo::tableFileWriting(path.c_str(), false, synced && rc == 0);
  return rc;
}

}  // namespace

// ---- Functions over the btree library ----

int ZvDbInit() { return 0; }

int ZvDbOpen(const char* filename, int flags, DbFileType** handle) {
  *handle = nullptr;
  if (filename == nullptr || !metadataSound(filename) || !kmx::vexo::tableFileSound(filename)) return -1;
  *handle = dbopen(filename, flags, kTableFileMode, DB_BTREE, nullptr);
  if (*handle == nullptr) return -1;
  handleOpened(*handle, filename, flags);
  return 0;
}

int ZvDbNext(DbFileType* handle, unsigned int seqFlag, DbDataType* key, DbDataType* data) {
  return handle->seq(handle, key, data, seqFlag);
}

int ZvDbClose(DbFileType* handle) {
  if (handle->sync(handle, 0) != 0) return -1;
  return closeHandle(handle, true);
}

int ZvDbInsert(DbFileType* handle, DbDataType* key, DbDataType* data, unsigned int putFlag) {
  return handle->put(handle, key, data, putFlag);
}

// Catalog keys are texts stored with their terminating zero byte. A key given without it
// is looked up a second time with it, through a private copy: the caller's buffer may end
// exactly where the text ends.
int ZvDbFind(DbFileType* handle, DbDataType* key, unsigned int getFlag, DbDataType* data) {
  int rc = handle->get(handle, key, data, getFlag);
  if (rc == 0) return rc;
  const auto* bytes = static_cast<const unsigned char*>(key->data);
  if (key->size > 0 && bytes[key->size - 1] == '\0') return rc;
  std::vector<unsigned char> withZero(key->size + 1, 0);
  if (key->size > 0) std::memcpy(withZero.data(), bytes, key->size);
  DBT retry;
  retry.data = withZero.data();
  retry.size = withZero.size();
  return handle->get(handle, &retry, data, getFlag);
}

int ZvDbDelete(DbFileType* handle, DbDataType* key, unsigned int delFlag) {
  return handle->del(handle, key, delFlag);
}

// ---- Connections ----

ZvConnectClass::ZvConnectClass() : connectMode(nullptr), dsName(nullptr), isConnected(False) {}

ZvConnectClass::~ZvConnectClass() {
  delete[] connectMode;
  delete[] dsName;
}

Boolean ZvConnectClass::IsConnected() const { return isConnected; }
const char* ZvConnectClass::GetConnectMode() const { return connectMode; }
const char* ZvConnectClass::GetDSName() const { return dsName; }

ZvDbmConnectClass::ZvDbmConnectClass() = default;
ZvDbmConnectClass::~ZvDbmConnectClass() { Disconnect(); }

ZvInterfaceType ZvDbmConnectClass::IType() const { return ConnectInterfaceType; }
const char* ZvDbmConnectClass::Type() const { return "ZvDbmConnectClass"; }

int ZvDbmConnectClass::Connect(const char* dsNameArg, const char* mode) {
  if (isConnected) return sameText(dsNameArg, dsName) && sameText(mode, connectMode) ? 0 : -1;
  if (dsNameArg == nullptr || dsNameArg[0] == '\0') return -1;
  struct stat st;
  if (stat(dsNameArg, &st) != 0) {
    // One level is created; a directory made by someone else in between counts as made.
    if (mkdir(dsNameArg, kDataSourceMode) != 0) {
      const int err = errno;
      if (err != EEXIST) return err;
    }
  }
  dsName = ZvStrDup(dsNameArg, 0);
  connectMode = ZvStrDup(mode, 0);
  isConnected = True;
  return 0;
}

int ZvDbmConnectClass::Disconnect() {
  delete[] connectMode;
  delete[] dsName;
  connectMode = nullptr;
  dsName = nullptr;
  isConnected = False;
  return 0;
}

ZvDatabaseClass* ZvDbmConnectClass::CreateDatabaseClass() { return new ZvDbmDatabaseClass(*this); }

ZvDbmConnectClass* NewZvDbmConnectClass() { return new ZvDbmConnectClass(); }

// ---- Tables ----

ZvDatabaseClass::ZvDatabaseClass(ZvConnectClass& connectionArg) : connection(connectionArg) {}
ZvDatabaseClass::~ZvDatabaseClass() = default;

ZvDbmDatabaseClass::ZvDbmDatabaseClass(ZvConnectClass& connectionArg)
    : ZvDatabaseClass(connectionArg), containerName(nullptr), fptr(nullptr), isOpen(0) {}

ZvDbmDatabaseClass::~ZvDbmDatabaseClass() {
  Close();
  // A handle whose sync keeps failing is let go rather than kept past the object.
  if (isOpen && fptr != nullptr) {
    closeHandle(fptr, false);
  }
  delete[] containerName;
}

ZvInterfaceType ZvDbmDatabaseClass::IType() const { return DatabaseInterfaceType; }
const char* ZvDbmDatabaseClass::Type() const { return "ZvDbmDatabaseClass"; }

namespace {

// isOpen of a table opened read-only whose library handle is made by its first use: the
// file is the one a kept snapshot was loaded from whole, so opening it cannot fail, and a
// query that reads the table from the snapshot never opens the file.
constexpr unsigned char kOpenOnUse = 2;

// Opens data source + "/" + name with flags; on success the path becomes the container name.
int openTable(ZvDbmDatabaseClass& table, const char* name, int flags) {
  if (table.isOpen) return -1;
  const char* ds = table.connection.GetDSName();
  if (!table.connection.IsConnected() || ds == nullptr || !plainTableName(name)) return -1;
  char* path = ZvStrCat(ds, "/", name);
  if (flags == O_RDONLY && kmx::vexo::featureSnapshotKept(path)) {
    delete[] table.containerName;
    table.containerName = path;
    table.fptr = nullptr;
    table.isOpen = kOpenOnUse;
    return 0;
  }
  const int rc = ZvDbOpen(path, flags, &table.fptr);
  if (rc != 0) {
    delete[] path;
    table.fptr = nullptr;
    return rc;
  }
  delete[] table.containerName;
  table.containerName = path;
  table.isOpen = 1;
  return 0;
}

bool writeMode(const char* mode) { return mode != nullptr && mode[0] == 'w'; }

// The library handle of an open table, made now for a table opened on use; false when the
// table is not open or its file no longer opens.
bool handleReady(ZvDbmDatabaseClass& table) {
  if (table.isOpen != kOpenOnUse) return table.isOpen != 0;
  if (ZvDbOpen(table.containerName, O_RDONLY, &table.fptr) != 0) {
    table.fptr = nullptr;
    return false;
  }
  table.isOpen = 1;
  return true;
}

}  // namespace

int ZvDbmDatabaseClass::Open(const char* name) {
  return openTable(*this, name, writeMode(connection.GetConnectMode()) ? O_RDWR | O_CREAT : O_RDONLY);
}

int ZvDbmDatabaseClass::Open(const char* name, const char* mode) {
  if (mode != nullptr && mode[0] == 'r') return openTable(*this, name, O_RDONLY);
  if (!writeMode(connection.GetConnectMode())) return -1;
  return openTable(*this, name, O_RDWR | O_CREAT);
}

int ZvDbmDatabaseClass::Close() {
  if (!isOpen) return -1;
  const int rc = isOpen == kOpenOnUse ? 0 : ZvDbClose(fptr);
  if (rc == 0) {
    isOpen = 0;
    fptr = nullptr;
  }
  delete[] containerName;
  containerName = nullptr;
  return rc;
}

int ZvDbmDatabaseClass::CloseAndRemove() {
  const std::string path = containerName != nullptr ? containerName : "";
  const int rc = Close();
  if (rc != 0) return rc;
  kmx::vexo::featureTableChanged(path.c_str());
  return std::remove(path.c_str());
}

int ZvDbmDatabaseClass::Commit() {
  if (!handleReady(*this)) return -1;
  return fptr->sync(fptr, 0);
}

int ZvDbmDatabaseClass::Insert(const ZvDatumClass& key, const ZvDatumClass& value) {
  if (!handleReady(*this)) return -1;
  DBT k = toDbt(key);
  DBT v = toDbt(value);
  kmx::vexo::featureTableChanged(containerName);
  return ZvDbInsert(fptr, &k, &v, R_NOOVERWRITE);
}

int ZvDbmDatabaseClass::Update(const ZvDatumClass& key, const ZvDatumClass& value, int insert) {
  if (!handleReady(*this)) return -1;
  DBT k = toDbt(key);
  DBT v = toDbt(value);
  if (insert == 0) {
    DBT found;
    if (ZvDbFind(fptr, &k, 0, &found) == 1) return 1;
  }
  kmx::vexo::featureTableChanged(containerName);
  return ZvDbInsert(fptr, &k, &v, 0);
}

int ZvDbmDatabaseClass::Retrieve(const ZvDatumClass& key, ZvDatumClass& value) {
  if (!handleReady(*this)) return -1;
  DBT k = toDbt(key);
  DBT found;
  const int rc = ZvDbFind(fptr, &k, 0, &found);
  if (rc == 0) value.Set(static_cast<uint32_t>(found.size), found.data, leaveAlone);
  return rc;
}

int ZvDbmDatabaseClass::Delete(const ZvDatumClass& key) {
  if (!handleReady(*this)) return -1;
  DBT k = toDbt(key);
  kmx::vexo::featureTableChanged(containerName);
  return ZvDbDelete(fptr, &k, 0);
}

ZvDbIteratorClass* ZvDbmDatabaseClass::CreateIterator() {
  return isOpen ? new ZvDbmDbIteratorClass(*this) : nullptr;
}

const char* ZvDbmDatabaseClass::GetContainerName() const { return containerName; }

int ZvDbmDatabaseClass::IsEmpty() {
  ZvDbIteratorClass* it = CreateIterator();
  if (it == nullptr) return 0;
  const int answer = it->More() ? -1 : 0;
  delete it;
  return answer;
}

// ---- Iterators ----

ZvDbIteratorClass::ZvDbIteratorClass(const char* containerName)
    : connectFilename(ZvStrDup(containerName, 0)) {}

ZvDbIteratorClass::~ZvDbIteratorClass() { delete[] connectFilename; }

ZvDbmDbIteratorClass::ZvDbmDbIteratorClass(const ZvDbmDatabaseClass& table)
    : ZvDbIteratorClass(table.GetContainerName()), fptr(nullptr), more(0), lastRC(1) {
  lastDataItem = DBT{nullptr, 0};
  lastKeyItem = DBT{nullptr, 0};
  if (connectFilename == nullptr) return;
  // A table that does not open cannot be walked: an error, not an empty table.
  if (ZvDbOpen(connectFilename, O_RDONLY, &fptr) == 0)
    Reset();
  else
    lastRC = -1;
}

ZvDbmDbIteratorClass::~ZvDbmDbIteratorClass() {
  if (fptr != nullptr) fptr->close(fptr);
}

ZvInterfaceType ZvDbmDbIteratorClass::IType() const { return DatabaseIteratorInterfaceType; }
const char* ZvDbmDbIteratorClass::Type() const { return "ZvDbmDbIteratorClass"; }

int ZvDbmDbIteratorClass::More() { return more; }

int ZvDbmDbIteratorClass::Reset() {
  if (fptr == nullptr) return -1;
  lastRC = ZvDbNext(fptr, R_FIRST, &lastKeyItem, &lastDataItem);
  more = lastRC == 0 ? 1 : 0;
  return lastRC;
}

int ZvDbmDbIteratorClass::Next(ZvDatumClass& key, ZvDatumClass& value, nextEnum nextFlag) {
  // Without a file there is no record behind any flag; the datums stay as they are.
  if (fptr == nullptr) return -1;
  DBT k{nullptr, 0};
  DBT d{nullptr, 0};
  int rc;
  switch (nextFlag) {
    case FirstKey:
      rc = ZvDbNext(fptr, R_FIRST, &k, &d);
      break;
    case NextKey:
      k = lastKeyItem;
      d = lastDataItem;
      rc = lastRC;
      break;
    case ThisKey:
      k = toDbt(key);
      rc = ZvDbNext(fptr, R_CURSOR, &k, &d);
      break;
    default:
      return -1;
  }
  if (rc != 0) {
    // Nothing was fetched: the library's last pointers are not a record to copy.
    more = 0;
    lastRC = rc;
    return rc;
  }
  unsigned char* keyCopy = copyBytes(k.data, k.size);
  unsigned char* dataCopy = copyBytes(d.data, d.size);
  key.Set(static_cast<uint32_t>(k.size), keyCopy, newArrayStorage);
  value.Set(static_cast<uint32_t>(d.size), dataCopy, newArrayStorage);
  lastRC = ZvDbNext(fptr, R_NEXT, &lastKeyItem, &lastDataItem);
  more = lastRC == 0 ? 1 : 0;
  return rc;
}
