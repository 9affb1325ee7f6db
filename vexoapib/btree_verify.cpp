// btree_verify.cpp: the check of a table file by the btree library's own verification.
//
// Kept apart from btree.cpp: this file needs the library's native interface (db.h), whose
// DB is another structure than the DB of the 1.85 interface the engine otherwise uses.
#include <db.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <mutex>
#include <string>

#include "btree_verify_int.h"
#include "kmxapi.h"

// Under the address sanitizer the leak checker is told to pass over what the library
// allocates while verifying (see verifyFile).
#if defined(__SANITIZE_ADDRESS__)
#define KMX_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KMX_LEAK_CHECKED 1
#endif
#endif
#ifdef KMX_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

// The engine's error record (kmxvexo.h, which brings the 1.85 interface's DB).
KMX_API int SetErrorMSGNumber(int32_t number);
KMX_API int SetErrorMSGSeverity(int32_t severity);
KMX_API int SetErrorMSG(const char* text);

namespace kmx::vexo {
namespace {

constexpr int32_t kDbFuncError = 10015;  // QERR_DB_FUNC
constexpr int32_t kFatal = 1;            // QERR_FATAL
constexpr int64_t kSettleSeconds = 2;

// A file as it stands: a change by any writer changes one of these.
struct Identity {
  dev_t dev;
  ino_t ino;
  off_t size;
  int64_t mtimeSec, mtimeNsec, ctimeSec, ctimeNsec;
  bool operator==(const Identity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtimeSec == o.mtimeSec &&
           mtimeNsec == o.mtimeNsec && ctimeSec == o.ctimeSec && ctimeNsec == o.ctimeNsec;
  }
};

Identity identityOf(const struct stat& st) {
  return Identity{st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
                  st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

struct Verdict {
  Identity id;
  bool sound;
  std::string reason;  // of a damaged file
};

struct State {
  std::mutex lock;
  std::map<std::string, Verdict> verdicts;  // by path: the last verification's result
  std::map<std::string, int> writers;       // by path: handles of this process writing it
};

State& state() {
  static State* s = new State();  // never destroyed: table handles may close during exit
  return *s;
}

// The library's first complaint during this thread's verification.
thread_local std::string* tComplaint = nullptr;

void collect(const DB_ENV*, const char*, const char* message) {
  if (tComplaint != nullptr && tComplaint->empty() && message != nullptr) *tComplaint = message;
}

// Page types of a btree file (the library's db_page.h): the metadata page first, then
// internal, leaf, overflow and duplicate pages, and free (invalid) ones.
constexpr unsigned char kBtreeMetaPage = 9;
constexpr unsigned char kBtreePageTypes[] = {0, 3, 5, 7, 12};
constexpr uint32_t kBtreeMagic = 0x053162;
constexpr size_t kPageHeaderBytes = 26;  // the type at 25

// Whether every page of the file at path is of a btree's types. The library's verification
// checks each page by the type the page claims, and its checks of other access methods'
// pages (a heap page in a btree file) were seen to free a block twice: a table file holds
// btree pages only, so a page of another type is damage found before the library looks.
// Sets complaint for a page of another type.
bool btreePagesOnly(const char* path, std::string& complaint) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return true;  // left to the library
  unsigned char head[kPageHeaderBytes];
  struct stat st {};
  bool only = true;
  if (::fstat(fd, &st) == 0 && ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head)) {
    uint32_t magic, pageSize;
    std::memcpy(&magic, head + 12, sizeof magic);
    std::memcpy(&pageSize, head + 20, sizeof pageSize);
    if (magic != kBtreeMagic) pageSize = __builtin_bswap32(pageSize);
    // The sizes were checked with the metadata page before: a power of two of 512 and up.
    const uint64_t pages = pageSize >= 512 ? static_cast<uint64_t>(st.st_size) / pageSize : 0;
    only = pages == 0 || head[25] == kBtreeMetaPage;
    for (uint64_t page = 1; only && page < pages; ++page) {
      if (::pread(fd, head, sizeof head, static_cast<off_t>(page * pageSize)) !=
          static_cast<ssize_t>(sizeof head))
        break;
      only = std::find(std::begin(kBtreePageTypes), std::end(kBtreePageTypes), head[25]) !=
             std::end(kBtreePageTypes);
      if (!only)
        complaint =
            "page " + std::to_string(page) + " is of type " + std::to_string(head[25]) + ", not a btree page";
    }
  }
  ::close(fd);
  return only;
}

// The library's verification of the file at path: 0 when sound, else its code, with its
// first complaint in complaint. The handle is used for the verification alone: the library
// frees it whatever the result.
int verifyFile(const char* path, std::string& complaint) {
#ifdef KMX_LEAK_CHECKED
  // The library loses a work area (16 KiB) when it verifies a btree page whose entry count
  // is damaged; it does so once per damaged file version, as verdicts are kept. That block
  // is the library's, not the engine's: the leak checker passes over this thread's
  // allocations for the verification alone.
  struct LeaksIgnored {
    LeaksIgnored() { __lsan_disable(); }
    ~LeaksIgnored() { __lsan_enable(); }
  } ignored;
#endif
  DB* db = nullptr;
  int rc = db_create(&db, nullptr, 0);
  if (rc != 0) return rc;
  db->set_errcall(db, collect);
  tComplaint = &complaint;
  rc = db->verify(db, path, nullptr, nullptr, 0);
  tComplaint = nullptr;
  return rc;
}

// The text naming a damaged file and the library's complaint.
std::string damagedText(const char* path, int rc, const std::string& complaint) {
  char text[1024];
  std::snprintf(text, sizeof text, "ZvDbOpen: table file %s is damaged and is not opened: %s (rc=%d).", path,
                complaint.empty() ? db_strerror(rc) : complaint.c_str(), rc);
  return text;
}

void recordDamaged(const std::string& reason) {
  SetErrorMSGNumber(kDbFuncError);
  SetErrorMSGSeverity(kFatal);
  SetErrorMSG(reason.c_str());
}

}  // namespace

bool tableFileSound(const char* path) {
  struct stat st {};
  if (path == nullptr || ::lstat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return true;
  const Identity id = identityOf(st);
  State& s = state();
  {
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.writers.count(path) != 0) return true;
    const auto known = s.verdicts.find(path);
    if (known != s.verdicts.end() && known->second.id == id) {
      if (!known->second.sound) recordDamaged(known->second.reason);
      return known->second.sound;
    }
  }
  // Verified outside the lock: another table's open need not wait for a large file. Two
  // threads opening one changed file may both verify it.
  // A verdict is kept only for a file whose times are older than this verification by more
  // than the file system's clock may blur: two writes within one tick of that clock leave
  // the same times, and a file of the same size would pass for the one verified.
  const bool settled = std::time(nullptr) - std::max<int64_t>(id.mtimeSec, id.ctimeSec) > kSettleSeconds;
  std::string complaint;
  const int rc = btreePagesOnly(path, complaint) ? verifyFile(path, complaint) : DB_VERIFY_BAD;
  std::string reason;
  if (rc != 0) {
    // Said once a file version on standard error (a server's log), and at every refused
    // open in the engine's error record.
    reason = damagedText(path, rc, complaint);
    std::fprintf(stderr, "%s\n", reason.c_str());
    recordDamaged(reason);
  }
  std::lock_guard<std::mutex> hold(s.lock);
  if (settled)
    s.verdicts[path] = Verdict{id, rc == 0, reason};
  else
    s.verdicts.erase(path);
  return rc == 0;
}

void tableFileWriting(const char* path, bool writing, bool closed) {
  if (path == nullptr) return;
  State& s = state();
  std::lock_guard<std::mutex> hold(s.lock);
  if (writing) {
    ++s.writers[path];
    return;
  }
  const auto w = s.writers.find(path);
  if (w != s.writers.end() && --w->second <= 0) s.writers.erase(w);
  struct stat st {};
  if (closed && ::lstat(path, &st) == 0 && S_ISREG(st.st_mode)) {
    s.verdicts[path] = Verdict{identityOf(st), true, std::string()};
  } else {
    s.verdicts.erase(path);
  }
}

}  // namespace kmx::vexo
