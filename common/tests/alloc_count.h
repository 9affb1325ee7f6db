// alloc_count.h: AllocationCount, which counts the operator new allocations the calling
// thread makes and frees while it exists, so that a test sees what was left allocated
// without a sanitizer. The counting operator new and delete are in alloc_count_test.cpp.
#ifndef COMMON_TESTS_ALLOC_COUNT_H
#define COMMON_TESTS_ALLOC_COUNT_H

namespace kmxtest {

class AllocationCount {
 public:
  AllocationCount() noexcept;
  ~AllocationCount();
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;

  // Allocations made minus allocations freed on this thread since construction.
  long live() const noexcept { return live_; }

 private:
  long live_ = 0;
  long* outer_;  // the count that was active before this one
};

}  // namespace kmxtest

#endif
