// Tests of the shared sections and the word waits.
#include "shmem.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

using namespace kmx::os;

namespace {
// The name starts with a slash, has no other slash, and includes the process id and a tag, so
// separate processes and separate tests in one process each get their own section.
std::string testName(const char* tag) { return "/kmxtest." + std::to_string(::getpid()) + "." + tag; }
}  // namespace

TEST(SharedSection, CreateOpenAndRefusals) {
  std::string name = testName("a");
  // Removes any section left behind by an earlier run with the same name, so that create below
  // does not fail with exists.
  removeSection(name);
  SectionError err;
  SharedSection made = SharedSection::create(name, 4096, &err);
  ASSERT_TRUE(made.mapped());
  made.data()[10] = 42;
  made.closeHandle();
  EXPECT_EQ(made.data()[10], 42);  // the mapping outlives the descriptor

  // Creating a name that already exists fails with exists instead of opening the existing section.
  SharedSection again = SharedSection::create(name, 4096, &err);
  EXPECT_FALSE(again.mapped());
  EXPECT_EQ(err, SectionError::exists);

  SharedSection seen = SharedSection::open(name, 4096, &err);
  ASSERT_TRUE(seen.mapped());
  EXPECT_EQ(seen.data()[10], 42);

  // Each case gives a name, a size and the error that open must report. Opening the 4096-byte
  // section as 8192 is wrongSize, an unknown name is missing, and a name without a leading slash
  // or with a second slash is badName.
  struct Case {
    std::string name;
    size_t size;
    SectionError want;
  } cases[] = {{name, 8192, SectionError::wrongSize},
               {testName("none"), 4096, SectionError::missing},
               {"noslash", 4096, SectionError::badName},
               {"/a/b", 4096, SectionError::badName}};
  for (const auto& c : cases) {
    EXPECT_FALSE(SharedSection::open(c.name, c.size, &err).mapped()) << c.name;
    EXPECT_EQ(err, c.want) << c.name;
  }
  ASSERT_TRUE(removeSection(name));
  // removeSection reports success for a section that no longer exists.
  EXPECT_TRUE(removeSection(name));  // gone already
}

TEST(SharedSection, OpenToOthersIsRefused) {
  std::string name = testName("b");
  removeSection(name);
  // The section is created directly and given group read-write (0660). open must refuse it with
  // openToOthers rather than map it.
  int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fchmod(fd, 0660), 0);
  ASSERT_EQ(::ftruncate(fd, 4096), 0);
  ::close(fd);
  SectionError err;
  EXPECT_FALSE(SharedSection::open(name, 4096, &err).mapped());
  EXPECT_EQ(err, SectionError::openToOthers);
  removeSection(name);
}

TEST(SharedSection, WaitEndsWhenTheWordChanges) {
  std::string name = testName("c");
  removeSection(name);
  SectionError err;
  SharedSection s = SharedSection::create(name, 4096, &err);
  ASSERT_TRUE(s.mapped());
  // The first four bytes of the mapped section are the word that the two threads wait and wake on.
  auto* word = reinterpret_cast<std::atomic<uint32_t>*>(s.data());
  word->store(1);
  // The thread stores 2 before waking, so the waiter either sees 2 at once or is woken. The loop
  // around waitWord checks the word again, so a return with no change just waits again.
  std::thread t([&] {
    word->store(2, std::memory_order_release);
    wakeWord(word);
  });
  // Returns once the word is 2, long before the limit.
  while (word->load() == 1) waitWord(word, 1, std::chrono::seconds(30));
  t.join();
  EXPECT_EQ(word->load(), 2u);
  waitWord(word, 1, std::chrono::seconds(30));  // differs: returns at once
  removeSection(name);
}
