// btree_verify.cpp: the check of a table file by the btree library's own verification.
//
// Kept apart from btree.cpp: this file needs the library's native interface (db.h), whose
// DB is another structure than the DB of the 1.85 interface the engine otherwise uses.
#include <db.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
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
  std::string complaint;
  const int rc = verifyFile(path, complaint);
  std::string reason;
  if (rc != 0) {
    // Said once a file version on standard error (a server's log), and at every refused
    // open in the engine's error record.
    reason = damagedText(path, rc, complaint);
    std::fprintf(stderr, "%s\n", reason.c_str());
    recordDamaged(reason);
  }
  std::lock_guard<std::mutex> hold(s.lock);
  s.verdicts[path] = Verdict{id, rc == 0, reason};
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
