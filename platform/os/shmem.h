// shmem.h: named shared memory sections private to one account, and waits on a word in them.
//
// A section is a POSIX shared-memory object ("/name", no other slash) mapped read-write in
// full. The creator makes it exclusively (a name that exists is never taken over) with mode
// 0600; an opener keeps it only when fstat on the descriptor shows this process's account,
// mode 0600 and the expected size, so a section someone else made or can read is never
// mapped. Closing the descriptor keeps the mapping (it lives until unmapped or the process
// ends); the name lives until removeSection, whoever made it.
//
// waitWord/wakeWord are a futex on a 32-bit word inside a shared mapping: a waiter sleeps
// until the word no longer holds the value it saw, another process wakes it, or the time
// is up. Spurious returns are allowed; callers re-check their condition.
#ifndef KMX_OS_SHMEM_H
#define KMX_OS_SHMEM_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fd.h"
#include "kmxapi.h"

namespace kmx::os {

// Why a section could not be made or opened.
enum class SectionError {
  none,
  missing,       // no object of that name (open)
  exists,        // an object of that name exists already (create)
  foreignOwner,  // the object belongs to another account
  openToOthers,  // its mode grants group or others any access
  wrongSize,     // its size is not the one asked for
  badName,       // not "/" followed by 1 to 250 characters without "/"
  system         // any other failure; errno tells which
};

// A text saying what an error means, for the line shown to the user.
KMX_API const char* sectionErrorText(SectionError e) noexcept;

class KMX_API SharedSection {
 public:
  SharedSection() noexcept = default;
  ~SharedSection();
  SharedSection(SharedSection&& o) noexcept;
  SharedSection& operator=(SharedSection&& o) noexcept;
  SharedSection(const SharedSection&) = delete;
  SharedSection& operator=(const SharedSection&) = delete;

  // Creates name exclusively with mode 0600 and size bytes (zero-filled) and maps it.
  static SharedSection create(const std::string& name, size_t size, SectionError* err) noexcept;
  // Opens name and maps it when it is this account's, mode 0600 and exactly size bytes.
  static SharedSection open(const std::string& name, size_t size, SectionError* err) noexcept;

  bool mapped() const noexcept { return base_ != nullptr; }
  unsigned char* data() const noexcept { return base_; }
  size_t size() const noexcept { return size_; }
  // Closes the descriptor; the mapping stays.
  void closeHandle() noexcept { fd_.reset(); }
  bool hasHandle() const noexcept { return fd_.valid(); }
  // Unmaps and closes.
  void reset() noexcept;

 private:
  // Maps all size bytes of fd read-write and keeps fd; false (err set) when it cannot.
  bool mapAll(Fd fd, size_t size, SectionError* err) noexcept;

  Fd fd_;
  unsigned char* base_ = nullptr;
  size_t size_ = 0;
};

// Removes the name of a section (the object lives on while it is mapped). True when it was
// removed or did not exist.
KMX_API bool removeSection(const std::string& name) noexcept;

// Sleeps while *word holds expected, at most timeout; returns at once when it differs.
KMX_API void waitWord(const std::atomic<uint32_t>* word, uint32_t expected,
                      std::chrono::milliseconds timeout) noexcept;
// Wakes every process waiting on word.
KMX_API void wakeWord(const std::atomic<uint32_t>* word) noexcept;

}  // namespace kmx::os

#endif
