// alloc_count_test.cpp: the counting operator new and delete behind AllocationCount, and a
// check that they count.
//
// The program's own operator new and delete take the place of the standard ones for the
// whole test program (also inside the libraries it loads); they allocate with malloc and
// count only on a thread where an AllocationCount exists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "alloc_count.h"

namespace {

thread_local long* activeCount = nullptr;

void* allocate(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  if (activeCount) ++*activeCount;
  return p;
}

void release(void* p) noexcept {
  if (!p) return;
  if (activeCount) --*activeCount;
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// The nothrow forms too: a library's new (std::nothrow) must be released by the delete above,
// and a sanitizer's own nothrow new freed here would be a mismatch.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return operator new(size, std::nothrow);
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace kmxtest {

AllocationCount::AllocationCount() noexcept : outer_(activeCount) { activeCount = &live_; }

AllocationCount::~AllocationCount() { activeCount = outer_; }

}  // namespace kmxtest

namespace {

TEST(AllocationCount, CountsWhatIsLeftAllocated) {
  kmxtest::AllocationCount count;
  int* one = new int(1);
  auto* many = new char[100];
  EXPECT_EQ(count.live(), 2);
  delete one;
  EXPECT_EQ(count.live(), 1);
  delete[] many;
  EXPECT_EQ(count.live(), 0);
}

}  // namespace
