// sci_server_test.cpp: the server half of the call interface on descriptors built here: setup
// and finish with their indicators, the three slot setters at their length limits, the
// collected message (0xFF joins, the 4096-character cut), and the descriptor check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kmxscis.h"

namespace {

// A descriptor of the convention: code, message, then the given entries.
class Area {
 public:
  // One entry as the test builds it: its type code, sqllen, starting indicator and the bytes
  // placed at the start of its data.
  struct Entry {
    int16_t type;
    int16_t len;
    int16_t ind;
    std::string value;
  };
  // Puts the code and message entries first, both with indicator -1, so slot k of the given list
  // lands at entry k + 2; messageLen and codeLen let a test shrink those two entries.
  explicit Area(std::vector<Entry> args, int messageLen = 2049, int16_t codeLen = 4) {
    args.insert(args.begin(),
                {Entry{497, codeLen, -1, {}}, Entry{461, static_cast<int16_t>(messageLen), -1, {}}});
    raw_.resize(sqldaSize(static_cast<int>(args.size()), 0));
    da_ = reinterpret_cast<sqlda*>(raw_.data());
    sqldaInit(da_, static_cast<int>(args.size()), 0);
    da_->sqld = static_cast<int16_t>(args.size());
    // Both vectors are sized before the loop takes pointers into their elements, so those pointers
    // stay valid for the Area's life.
    data_.resize(args.size());
    ind_.resize(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      // Each buffer is sqllen + 3 bytes of 0x5a, then the value and its NUL as far as they fit; a
      // longer value loses its NUL.
      data_[i].assign(static_cast<size_t>(args[i].len) + 3, '\x5a');  // spare bytes show an overrun
      std::memcpy(data_[i].data(), args[i].value.c_str(),
                  std::min(args[i].value.size() + 1, data_[i].size()));
      ind_[i] = args[i].ind;
      da_->sqlvar[i] = sqlvar{args[i].type, args[i].len, data_[i].data(), &ind_[i], {}};
    }
  }
  sqlda* da() { return da_; }
  // Slot k reads entry k + 2, as the library's setters do, so slots -2 and -1 reach the code and
  // message entries.
  int16_t ind(int slot) const { return ind_[static_cast<size_t>(slot + 2)]; }
  const std::string& bytes(int slot) const { return data_[static_cast<size_t>(slot + 2)]; }
  int32_t code() const {
    int32_t v;
    std::memcpy(&v, data_[0].data(), sizeof v);
    return v;
  }

 private:
  std::vector<char> raw_;
  sqlda* da_;
  std::vector<std::string> data_;
  std::vector<int16_t> ind_;
};

TEST(SciServer, SetupAndFinishMarkTheIndicators) {
  // An input sent (0), an output never set (-1), an output set (-1, then 0).
  Area a({{497, 4, 0, {}}, {461, 10, -1, {}}, {461, 10, -1, {}}});
  sqlca ca{};
  ca.sqlcode = -7;
  _theSqlReturnCode = 99;
  sciSrvrDoSetErrStr("old");
  // Setup turns the sent input's indicator to -128 but leaves the -1 ones, and clears the code,
  // message and sqlcode set just before.
  sciSrvrSetup(&ca, a.da());
  EXPECT_EQ(ca.sqlcode, 0);
  EXPECT_EQ(_theSqlReturnCode, 0);
  EXPECT_STREQ(kmx::sci::returnString(), "");
  EXPECT_EQ(a.ind(0), sci_ServerNull);
  EXPECT_EQ(a.ind(1), sci_ClientNull);
  sciSrvrDoSetCstr(a.da(), 2, "out");
  *a.da()->sqlvar[4].sqlind = sci_NotNull;
  // A failure with an empty message: the code travels, the message slot carries nothing.
  _theSqlReturnCode = 145;
  // Finish writes 145 with indicator 0; the message is empty, so entry -1 stays -1 until the
  // closing loop turns it, and the untouched output at slot 1, to -128.
  sciSrvrFinish(&ca, a.da());
  EXPECT_EQ(a.code(), 145);
  EXPECT_EQ(a.ind(-2), sci_NotNull);
  EXPECT_EQ(a.ind(-1), sci_ServerNull);
  EXPECT_EQ(a.ind(0), sci_ServerNull);
  EXPECT_EQ(a.ind(1), sci_ServerNull);
  EXPECT_EQ(a.ind(2), sci_NotNull);
  EXPECT_STREQ(a.bytes(2).c_str(), "out");
  // A message is stored, cut to its slot.
  Area b({}, 5);
  sciSrvrSetup(&ca, b.da());
  sciSrvrDoAddErrStr("Vexo Server");
  // With sqllen 5 the message setter finds strnlen 5, cuts n to 4 and puts the NUL there, giving
  // Vexo.
  sciSrvrFinish(&ca, b.da());
  EXPECT_EQ(b.ind(-1), sci_NotNull);
  EXPECT_STREQ(b.bytes(-1).c_str(), "Vexo");
}

TEST(SciServer, SettersStayWithinTheirSlots) {
  const struct {
    char setter;  // 'c' Cstr, 'h' Char, 'v' Vchar
    int16_t len;
    const char* text;
    std::string stored;  // the slot's bytes after the call, then the spare byte
  } cases[] = {
      {'c', 5, "abcde", std::string("abcd\0\x5a", 6)},
      {'c', 5, "ab", std::string("ab\0", 3)},
      {'c', 1, "ab", std::string("\0\x5a", 2)},
      {'h', 5, "abc", "abc  \x5a"},
      {'h', 2, "abc", "ab\x5a"},
      {'v', 10, "abc", std::string("\x04\0abc\0", 6)},
      {'v', 2, "abc", std::string("\x02\0ab\x5a", 5)},
  };
  // Traced: Cstr with sqllen 1 copies one byte, then puts the NUL over it; Vchar with 10 stores
  // length 4 (text plus NUL); Vchar with 2 stores length 2 and no NUL, so the spare 0x5a follows
  // ab.
  for (const auto& k : cases) {
    Area a({{k.setter == 'v' ? int16_t{457} : int16_t{461}, k.len, -1, {}}});
    // Refills the slot and its spare bytes, since the constructor's empty value put a NUL at byte
    // 0.
    std::memset(a.da()->sqlvar[2].sqldata, 0x5a, static_cast<size_t>(k.len) + 3);
    if (k.setter == 'c') sciSrvrDoSetCstr(a.da(), 0, k.text);
    if (k.setter == 'h') sciSrvrDoSetChar(a.da(), 0, k.text, static_cast<int32_t>(std::strlen(k.text)));
    if (k.setter == 'v') sciSrvrDoSetVchar(a.da(), 0, k.text);
    EXPECT_EQ(a.bytes(0).substr(0, k.stored.size()), k.stored) << k.setter << " " << k.len << " " << k.text;
    EXPECT_EQ(a.ind(0), sci_ClientNull) << "setters leave the indicator alone";
  }
}

TEST(SciServer, MessageJoinsInsertsAndStopsAt4096) {
  sqlca ca{};
  Area a({});
  sciSrvrSetup(&ca, a.da());
  sciSrvrDoAddErrStr("a");
  sciSrvrDoAddErrStr("b");
  // The literal is split because \xff followed directly by b would be read as one longer hex
  // escape.
  EXPECT_STREQ(kmx::sci::returnString(),
               "a\xff"
               "b");
  const std::string big(5000, 'x');
  sciSrvrDoSetErrStr(big.c_str());
  EXPECT_EQ(std::strlen(kmx::sci::returnString()), 4096u);
  // Appending to a full message adds nothing; appending near the end is cut at 4096.
  sciSrvrDoAddErrStr("more");
  // The message is already 4096 long, so no separator is added and strnlen is given 0.
  EXPECT_EQ(std::strlen(kmx::sci::returnString()), 4096u);
  // With 4094 characters the separator goes to index 4094 and strnlen is given 4096 - 4095 = 1, so
  // one z is kept.
  sciSrvrDoSetErrStr(std::string(4094, 'y').c_str());
  sciSrvrDoAddErrStr("zzz");
  const std::string kept = kmx::sci::returnString();
  EXPECT_EQ(kept.size(), 4096u);
  EXPECT_EQ(kept.substr(4094), "\xffz");
}

TEST(SciServer, DescriptorCheckRefusesWhatDoesNotFit) {
  const struct {
    const char* what;
    std::vector<Area::Entry> entries;
    const char* letters;
    bool fits;
    int16_t codeLen = 4;
  } cases[] = {
      {"fits", {{497, 4, 0, {}}, {461, 8, 0, "abc"}, {480, 8, -1, {}}}, "isisd", true},
      {"too few entries", {{497, 4, 0, {}}}, "isisd", false},
      {"too many entries",
       {{497, 4, 0, {}}, {461, 8, 0, "a"}, {480, 8, -1, {}}, {497, 4, 0, {}}},
       "isisd",
       false},
      {"string where an integer is read",
       {{461, 4, 0, "1"}, {461, 8, 0, "a"}, {480, 8, -1, {}}},
       "isisd",
       false},
      {"integer where a string is read",
       {{497, 4, 0, {}}, {497, 4, 0, {}}, {480, 8, -1, {}}},
       "isisd",
       false},
      {"real where a double is read", {{497, 4, 0, {}}, {461, 8, 0, "a"}, {480, 4, -1, {}}}, "isisd", false},
      {"string without its NUL", {{497, 4, 0, {}}, {461, 3, 0, "abcdef"}, {480, 8, -1, {}}}, "isisd", false},
      {"an output string needs no NUL",
       {{497, 4, 0, {}}, {461, 3, -1, "abcdef"}, {480, 8, -1, {}}},
       "isisd",
       true},
      {"sqllen 0", {{497, 4, 0, {}}, {461, 0, -1, {}}, {480, 8, -1, {}}}, "isisd", false},
      {"2-byte code slot", {{497, 4, 0, {}}, {461, 8, 0, "a"}, {480, 8, -1, {}}}, "isisd", false, 2},
  };
  // The leading "is" letters cover the code and message entries Area puts first; the last case
  // shrinks the code entry to 2 bytes, which fails i.
  for (const auto& k : cases) {
    // Without its NUL, the 6-byte buffer holds abcdef, so memchr over sqllen 3 finds none;
    // indicator -1 skips that search.
    Area a(k.entries, 2049, k.codeLen);
    sqlca ca{};
    EXPECT_EQ(kmx::sci::descriptorFits(a.da(), k.letters, &ca), k.fits) << k.what;
    // A fitting descriptor leaves status untouched, so the zeroed sqlca still reads 0.
    EXPECT_EQ(ca.sqlcode, k.fits ? 0 : -804) << k.what;
    if (!k.fits) {
      EXPECT_EQ(std::string(ca.sqlstate, 5), "07002");
    }
  }
  // A null descriptor fails before any entry is read, and a null status is not written.
  EXPECT_FALSE(kmx::sci::descriptorFits(nullptr, "is", nullptr));
}

}  // namespace
