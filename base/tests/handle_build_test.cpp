// handle_build_test.cpp: the handles kmxbudf writes and reads: the new handle of an import,
// decoding before and after the column trigger completed it, the derived handles of a
// change, the identity reader with its partition tail, the uniquifier of imports and copies and
// its renewal, the DBINFO extract and the partition tail of PartitionHash.
#include <gtest/gtest.h>

#include <cstring>
#include <cstdlib>
#include <set>
#include <string>

#include "kmxbudf.h"
#include "sqlsuba.h"

// The database server's run-time calls, which kmxbudf resolves against the server's module.
// These tests call nothing that reaches them but the database name.
extern "C" {
KMX_API int32_t sqludf_length(const sqludf_locator*, int64_t*) { return SQLUDF_RC_NOT_IN_CALL; }
KMX_API int32_t sqludf_substr(const sqludf_locator*, int64_t, int64_t, unsigned char*, int64_t*) {
  return SQLUDF_RC_NOT_IN_CALL;
}
KMX_API int32_t sqludf_create_locator(int32_t, sqludf_locator**) { return SQLUDF_RC_NOT_IN_CALL; }
KMX_API int32_t sqludf_append(sqludf_locator*, const unsigned char*, int64_t, int64_t*) {
  return SQLUDF_RC_NOT_IN_CALL;
}
KMX_API int32_t sqludf_dbname(char* buffer, int32_t size) {
  std::snprintf(buffer, static_cast<size_t>(size), "%s", "SAMPLE");
  return SQLUDF_RC_OK;
}
}

namespace {
// The module's uniquifier as a test sets it up: its answer, and the count it hands out, each
// through an odd multiplier (a bijection of 24 bits, as the module's keyed permutation is), so
// that neighbours lie far apart. Outside a test that sets it, the library runs outside a server.
struct ModuleUniquifier {
  int32_t answer = SQLUDF_RC_NOT_IN_CALL;
  uint32_t count = 0;
  uint32_t last = 0;
} module;
}  // namespace

extern "C" KMX_API int32_t sqludf_identity_uniquifier(uint32_t* uniquifier) {
  if (module.answer != SQLUDF_RC_OK) return module.answer;
  module.last = (module.count++ * 0x9E3779B1u) & 0xFFFFFFu;
  *uniquifier = module.last;
  return SQLUDF_RC_OK;
}

namespace {

unsigned char* u(char* s) { return reinterpret_cast<unsigned char*>(s); }
const unsigned char* u(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

constexpr size_t kSeparators[] = {33, 52, 65, 74, 83, 94, 103, 122, 143, 177, 182, 187};

DATABASE_INFO sampleInfo(const char* column = "") {
  DATABASE_INFO info{};
  std::strcpy(info.rqlextServer, "SAMPLE");
  std::strcpy(info.tableSchema, "USER1");
  std::strcpy(info.tableName, "EMP");
  std::strcpy(info.columnName, column);
  std::strcpy(info.userid, "JONES");
  return info;
}

std::string importHandle(const DATABASE_INFO& info, std::string* identity = nullptr) {
  char handle[199];
  char ident[34] = {0};
  EXPECT_EQ(_bestBuildHandleForImport(&info, nullptr, u("TAVOSYS"), u("RQLIMAGE"), u(handle), u(ident)), 0);
  if (identity) *identity = std::string(ident, 33);
  return std::string(handle);
}

// What the column trigger does to an import handle: column, blank kind letter, suffix.
std::string settle(std::string h, const char* column, const char* suffix) {
  h.replace(14, std::strlen(column), column);
  h[32] = ' ';
  h.replace(84, std::strlen(suffix), suffix);
  h.replace(178, 20, "0   :0   :12        ");
  return h;
}

TEST(BuildHandleForImport, LaysOutEveryField) {
  std::string identity;
  const std::string h = importHandle(sampleInfo(), &identity);
  ASSERT_EQ(h.size(), 198u);
  for (size_t at : kSeparators) EXPECT_EQ(h[at], ':') << at;
  EXPECT_EQ(h[32], 'I');
  EXPECT_EQ(h[53], '0');
  EXPECT_EQ(h.substr(123, 10), "via Import");
  EXPECT_EQ(h.substr(84, 10), std::string(10, ' '));
  EXPECT_EQ(h.substr(133, 10), std::string(10, ' '));
  EXPECT_EQ(h.substr(144, 33), std::string(33, ' '));
  EXPECT_EQ(h.substr(178), "0   :0   :0         ");
  EXPECT_EQ(h.substr(34, 18), "SAMPLE            ");
  EXPECT_EQ(h.substr(95, 8), "USER1   ");
  EXPECT_EQ(h.substr(104, 18), "EMP               ");
  std::string expected = h.substr(0, 33);
  expected[32] = ' ';
  EXPECT_EQ(identity, expected);
}

// The identity of a copy (GenerateHandle) of source into a column whose handles look like templ.
std::string copyIdentity(const std::string& source, const std::string& templ) {
  char result[251] = {0}, state[6] = {0}, msg[71] = {0};
  sqludf_nullind ind = -2;
  const sqludf_call_type call = SQLUDF_NORMAL_CALL;
  _BESTGENERATEHANDLE(source.c_str(), templ.c_str(), result, nullptr, nullptr, &ind, state, "", "", msg,
                      nullptr, &call);
  EXPECT_EQ(ind, 0) << state << " " << msg;
  return std::string(result).substr(0, 33);
}

// Imports and copies started at the same moment get identities that say nothing of each other:
// another user, who sees the clock and the sessions, cannot tell the identity of an import whose
// rows are still staged. In the server, the uniquifier beside the seconds is the module's (the
// database's count through a keyed permutation): every one differs. Where the module gives none
// (outside the server, a read-only transaction) it is random, and meets another almost never (the
// import renews one that the staging key refuses). A count or a clock would give neighbours one
// apart; neither road does.
TEST(BuildHandleForImport, ImportsOfTheSameMomentGetUnrelatedIdentities) {
  struct Case {
    const char* name;
    int32_t answer;  // the module's answer
    bool copy;       // GenerateHandle instead of an import
  };
  const std::string source = settle(importHandle(sampleInfo()), "PIC", "B35A1C2F0");
  std::string templ = source;
  templ.replace(0, 33, std::string(33, ' '));
  for (const Case& c : {Case{"import, module", SQLUDF_RC_OK, false}, Case{"copy, module", SQLUDF_RC_OK, true},
                        Case{"import, outside a server", SQLUDF_RC_NOT_IN_CALL, false},
                        Case{"copy, read-only transaction", SQLUDF_RC_READ_ONLY, true}}) {
    SCOPED_TRACE(c.name);
    module.answer = c.answer;
    std::set<std::string> seen;
    long previous = -1;
    int near = 0, repeated = 0;
    for (int i = 0; i < 1000; ++i) {
      std::string identity;
      if (c.copy)
        identity = copyIdentity(source, templ);
      else
        importHandle(sampleInfo(), &identity);
      const std::string u = identity.substr(8, 6);
      ASSERT_EQ(u.find_first_not_of("0123456789ABCDEF "), std::string::npos) << identity;
      if (c.answer == SQLUDF_RC_OK) {
        char want[8];
        std::snprintf(want, sizeof want, "%-6X", static_cast<unsigned>(module.last));
        ASSERT_EQ(u, want) << identity;
      }
      if (!seen.insert(identity.substr(0, 14)).second) ++repeated;
      const long value = std::strtol(u.c_str(), nullptr, 16);
      if (previous >= 0 && std::labs(value - previous) < 256) ++near;
      previous = value;
    }
    if (c.answer == SQLUDF_RC_OK)
      EXPECT_EQ(repeated, 0);
    else
      EXPECT_LT(repeated, 3);
    EXPECT_LT(near, 3);
  }
  module.answer = SQLUDF_RC_NOT_IN_CALL;
}

TEST(BuildHandleForImport, StagingIdentityIgnoresTheDbinfoColumn) {
  std::string identity;
  const std::string h = importHandle(sampleInfo("PIC"), &identity);
  EXPECT_EQ(h.substr(14, 18), "PIC               ");
  EXPECT_EQ(identity, h.substr(0, 14) + std::string(19, ' '));
}

TEST(DecodeHandle, BeforeAndAfterTheColumnTrigger) {
  const std::string fresh = importHandle(sampleInfo());
  char base[64], attr[64], table[64], server[19];
  ASSERT_EQ(_bestDecodeHandle(u(fresh.c_str()), u(server), u(base), u(attr), u(table), nullptr, nullptr,
                              nullptr, nullptr),
            0);
  EXPECT_STREQ(base, "TAVOSYS.RQLIMAGE");
  EXPECT_STREQ(table, "USER1.EMP");
  EXPECT_STREQ(server, "SAMPLE");
  const std::string settled = settle(fresh, "PIC", "B35A1C2F0");
  ASSERT_EQ(_bestDecodeHandle(u(settled.c_str()), nullptr, u(base), u(attr), nullptr, nullptr, nullptr,
                              nullptr, nullptr),
            0);
  EXPECT_STREQ(base, "TAVOSYS.RQLIMAGEB35A1C2F0");
  EXPECT_STREQ(attr, "TAVOSYS.RQLIMAGEA35A1C2F0");
}

TEST(DecodeHandle, EighteenCharacterDatabaseName) {
  DATABASE_INFO info = sampleInfo();
  std::strcpy(info.rqlextServer, "ABCDEFGHIJKLMNOPQR");
  const std::string h = importHandle(info);
  char server[19];
  ASSERT_EQ(_bestDecodeHandle(u(h.c_str()), u(server), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr),
            0);
  EXPECT_STREQ(server, "ABCDEFGHIJKLMNOPQR");
}

TEST(DecodeHandle, WrongSeparatorAndShortHandles) {
  std::string h = settle(importHandle(sampleInfo()), "PIC", "B35A1C2F0");
  std::string wrong = h;
  wrong[94] = '-';
  EXPECT_EQ(_bestDecodeHandle(u(wrong.c_str()), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr),
            KMX_RC_BAD_HANDLE);
  const std::string cut = h.substr(0, 177);
  EXPECT_EQ(_bestDecodeHandle(u(cut.c_str()), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr),
            0);
  unsigned char identity[34];
  EXPECT_EQ(_bestGetIdentityFromHandle(u(cut.c_str()), identity, nullptr, nullptr, nullptr),
            KMX_RC_BAD_HANDLE);
}

TEST(GetIdentityFromHandle, ReadsThePartitionTail) {
  std::string h = settle(importHandle(sampleInfo()), "PIC", "B35A1C2F0");
  h.replace(178, 20, "5   :2   :1234567   ");
  unsigned char identity[34];
  long pk = 0, partition = 0, node = 0;
  ASSERT_EQ(_bestGetIdentityFromHandle(u(h.c_str()), identity, &pk, &partition, &node), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(identity)), h.substr(0, 33));
  EXPECT_EQ(pk, 1234567);
  EXPECT_EQ(partition, 5);
  EXPECT_EQ(node, 2);
  h[182] = ' ';
  EXPECT_EQ(_bestGetIdentityFromHandle(u(h.c_str()), identity, nullptr, nullptr, nullptr), KMX_RC_BAD_HANDLE);
}

// A handle without its trailing blanks (as a tool that prints values without them shows it)
// reads as the whole handle: the identity reader gives the padded handle's identity and tail,
// and each derived handle is the padded handle's, all 198 characters of it.
TEST(GetIdentityFromHandle, TrailingBlanksArePadding) {
  const std::string h = settle(importHandle(sampleInfo()), "PIC", "B35A1C2F0");
  const std::string cut = h.substr(0, h.find_last_not_of(' ') + 1);
  ASSERT_EQ(cut.size(), 190u);
  unsigned char whole[34], trimmed[34];
  long pk[2] = {0, 0}, partition[2] = {0, 0}, node[2] = {0, 0};
  ASSERT_EQ(_bestGetIdentityFromHandle(u(h.c_str()), whole, &pk[0], &partition[0], &node[0]), 0);
  ASSERT_EQ(_bestGetIdentityFromHandle(u(cut.c_str()), trimmed, &pk[1], &partition[1], &node[1]), 0);
  EXPECT_EQ(std::memcmp(whole, trimmed, sizeof whole), 0);
  EXPECT_EQ(pk[1], pk[0]);
  EXPECT_EQ(partition[1], partition[0]);
  EXPECT_EQ(node[1], node[0]);
  for (auto build : {_bestBuildHandleForComment, _bestBuildHandleForThumbnail, _bestBuildHandleForContent,
                     _bestBuildHandleForReplace, _bestBuildHandleForUpdate}) {
    char fromWhole[199], fromCut[199], identity[34];
    // The cut text ends in the buffer's NUL; anything after it must not be read.
    std::string held = cut;
    held.resize(250, 'x');
    held[cut.size()] = '\0';
    ASSERT_EQ(build(u(h.c_str()), u(fromWhole), u(identity)), 0);
    ASSERT_EQ(build(u(held.c_str()), u(fromCut), u(identity)), 0);
    std::string a(fromWhole), b(fromCut);
    ASSERT_EQ(b.size(), 198u) << b;
    a.replace(53, 12, 12, ' ');
    b.replace(53, 12, 12, ' ');
    EXPECT_EQ(b, a);
  }
  // A text that ends before the tail's separators is no handle there.
  EXPECT_EQ(_bestGetIdentityFromHandle(u(h.substr(0, 185).c_str()), whole, nullptr, nullptr, nullptr),
            KMX_RC_BAD_HANDLE);
}

// Each derived handle differs from its source only in the kind letter, the update stamp and
// the origin word.
struct DeriveCase {
  const char* name;
  int16_t (*build)(const unsigned char*, unsigned char*, unsigned char*) noexcept;
  char kind;
  const char* word;
};
void PrintTo(const DeriveCase& c, std::ostream* os) { *os << c.name; }

class Derive : public ::testing::TestWithParam<DeriveCase> {};

TEST_P(Derive, ChangesOnlyKindStampAndOrigin) {
  const std::string h = settle(importHandle(sampleInfo()), "PIC", "B35A1C2F0");
  char out[199];
  char identity[34];
  ASSERT_EQ(GetParam().build(u(h.c_str()), u(out), u(identity)), 0);
  const std::string d(out);
  ASSERT_EQ(d.size(), 198u);
  for (size_t i = 0; i < 198; ++i) {
    if (i == 32 || (i >= 53 && i <= 64) || (i >= 123 && i <= 132)) continue;
    EXPECT_EQ(d[i], h[i]) << i;
  }
  EXPECT_EQ(d[32], GetParam().kind);
  EXPECT_EQ(d.substr(123, 10), GetParam().word);
  std::string expected = h.substr(0, 33);
  expected[32] = GetParam().kind;
  EXPECT_EQ(std::string(identity), expected);
  const std::string stamp = d.substr(53, 12);
  EXPECT_NE(stamp.find_first_not_of(' '), std::string::npos);
  EXPECT_EQ(stamp.find_first_not_of("0123456789ABCDEF "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Builders, Derive,
    ::testing::Values(DeriveCase{"comment", _bestBuildHandleForComment, 'F', "Comment   "},
                      DeriveCase{"thumbnail", _bestBuildHandleForThumbnail, 'T', "Thumbnail "},
                      DeriveCase{"content", _bestBuildHandleForContent, 'R', "Replace   "},
                      DeriveCase{"replace", _bestBuildHandleForReplace, 'R', "Replace   "},
                      DeriveCase{"update", _bestBuildHandleForUpdate, 'U', "Update    "}),
    [](const ::testing::TestParamInfo<DeriveCase>& i) { return std::string(i.param.name); });

// The change triggers compare the stamp with the stored handle's: every change, however soon
// after the one before, must carry a different one.
TEST(Derive, EachChangeStampDiffersFromItsSource) {
  std::string h = settle(importHandle(sampleInfo()), "PIC", "B35A1C2F0");
  char out[199], identity[34];
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(_bestBuildHandleForReplace(u(h.c_str()), u(out), u(identity)), 0);
    ASSERT_NE(std::string(out).substr(53, 12), h.substr(53, 12)) << "change " << i;
    h = out;
  }
}

TEST(Derive, RefusesAHandleThatIsNotValid) {
  std::string h = settle(importHandle(sampleInfo()), "PIC", "B35A1C2F0");
  h[20] = '\'';
  char out[199], identity[34];
  EXPECT_EQ(_bestBuildHandleForComment(u(h.c_str()), u(out), u(identity)), KMX_RC_BAD_HANDLE);
}

TEST(FixRandom, RaisesTheUniquifierAndKeepsTheKindLetter) {
  struct Case {
    const char* before;
    const char* after;
  };
  for (const Case& c : {Case{"3E7   ", "3E8   "}, Case{"9     ", "A     "}, Case{"FFFFFF", "1000000"}}) {
    std::string h = importHandle(sampleInfo("PIC"));
    std::string identity = h.substr(0, 14) + std::string(19, ' ');
    h.replace(8, 6, c.before);
    identity.replace(8, 6, c.before);
    FixRandom(u(&identity[0]), u(&h[0]));
    const std::string want = std::string(c.after).substr(std::string(c.after).size() > 6 ? 1 : 0, 6);
    EXPECT_EQ(identity.substr(8, 6), want) << c.before;
    EXPECT_EQ(h.substr(8, 6), want) << c.before;
    EXPECT_EQ(h[32], 'I');
    EXPECT_EQ(h.substr(14, 3), "PIC");
  }
}

TEST(BuildDBINFO, CutsEachFieldAtItsWidthAndFirstBlank) {
  sqludf_dbinfo db{};
  auto set = [](uint16_t* len, char* field, const char* text) {
    *len = static_cast<uint16_t>(std::strlen(text));
    std::strcpy(field, text);
  };
  set(&db.dbnamelen, db.dbname, "ABCDEFGHIJKLMNOPQRST");
  set(&db.tbschemalen, db.tbschema, "ABC     ");
  set(&db.tbnamelen, db.tbname, "ITEMS");
  set(&db.colnamelen, db.colname, "PIC");
  set(&db.authidlen, db.authid, "LONGUSERNAME");
  DATABASE_INFO info;
  _bestBuildDBINFO(&db, &info);
  EXPECT_STREQ(info.rqlextServer, "ABCDEFGHIJKLMNOPQR");
  EXPECT_STREQ(info.tableSchema, "ABC");
  EXPECT_STREQ(info.tableName, "ITEMS");
  EXPECT_STREQ(info.columnName, "PIC");
  EXPECT_STREQ(info.userid, "LONGUSER");
}

TEST(PartitionHash, PartitionNodeAndAKeyOfThatPartition) {
  const int32_t partition = 5, node = 2;
  char tail[21];
  sqludf_nullind ind = -2;
  char state[6], msg[71];
  _BESTPARTITIONHASH(&partition, &node, tail, nullptr, nullptr, &ind, state, "", "", msg);
  ASSERT_EQ(ind, 0);
  EXPECT_STREQ(state, "00000");
  const std::string t(tail);
  ASSERT_EQ(t.size(), 20u);
  EXPECT_EQ(t.substr(0, 10), "5   :2   :");
  int32_t key = 0;
  ASSERT_EQ(sqluihsh(5, &key, nullptr), 0);
  std::string want = std::to_string(key);
  want.resize(10, ' ');
  EXPECT_EQ(t.substr(10), want);
  const int32_t bad = 5000;
  _BESTPARTITIONHASH(&bad, &node, tail, nullptr, nullptr, &ind, state, "", "", msg);
  EXPECT_EQ(ind, -1);
  EXPECT_STREQ(state, "38602");
  EXPECT_STREQ(msg, "Can't collocate with user data");
}

}  // namespace
