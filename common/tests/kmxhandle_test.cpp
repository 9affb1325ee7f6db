// kmxhandle_test.cpp: a media handle's text blank-padded to its 198 characters.
#include "kmxhandle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(PaddedHandle, ShortTextsArePaddedOthersStandAsTheyAre) {
  const std::string whole = std::string(188, 'H') + "5" + std::string(9, ' ');
  const std::string cut = whole.substr(0, whole.find_last_not_of(' ') + 1);
  const std::string nul = std::string("AB\0CD", 5);
  const struct {
    const char* name;
    std::string text, padded;
  } cases[] = {
      {"cut at its trailing blanks", cut, whole},
      {"whole", whole, whole},
      {"longer than a handle", whole + "XY", whole + "XY"},
      {"empty", "", std::string(198, ' ')},
      {"holding a NUL", nul, nul},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(kmx::paddedHandle(k.text), k.padded);
  }
  // The buffer form takes at most 198 characters and always ends with a NUL.
  char out[kmx::kMediaHandleLength + 1];
  std::memset(out, 'x', sizeof out);
  kmx::padHandle((whole + "XY").c_str(), whole.size() + 2, out);
  EXPECT_EQ(std::string(out), whole);
  kmx::padHandle(nullptr, 5, out);
  EXPECT_EQ(std::string(out), std::string(198, ' '));
}

}  // namespace
