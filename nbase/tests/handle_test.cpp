// handle_test.cpp: media handle decoding, table-name splitting and table-space
// lists.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "kmxbrpc.h"

namespace {

// Casts text to the unsigned-char pointers the library takes; `c` casts back so results can be
// compared as std::string.
const unsigned char* u(const char* s) { return reinterpret_cast<const unsigned char*>(s); }
const char* c(const unsigned char* s) { return reinterpret_cast<const char*>(s); }

// The fields of a media handle that the decoder reads, as they are stored (each padded
// with blanks to its width by makeHandle).
struct HandleFields {
  std::string identityHead = "5F3A1B2C3D4E5F";  // creation time and uniquifier, 14 characters
  std::string column = "PICTURE";
  char kind = 'I';
  std::string database = "SAMPLE";
  std::string metaSchema = "MMDBSYS";
  std::string extender = "RQLIMAGE";
  std::string suffix = "B000000012";
  std::string userSchema = "JONES";
  std::string userTable = "EMPLOYEE";
};

// Every separator of the handle layout, including those the decoder does not test.
constexpr size_t kAllSeparators[] = {33, 52, 65, 74, 83, 94, 103, 122, 143, 177, 182, 187};

// ASSERT_LE returns only from `place`, so an over-long value fails the test while makeHandle goes
// on. Only value.size() characters are replaced, so the rest of the field keeps its blanks:
// "SAMPLE" at 34 fills 34..39 and leaves 40..51 blank.
void place(std::string& h, size_t offset, size_t width, const std::string& value) {
  ASSERT_LE(value.size(), width);
  h.replace(offset, value.size(), value);
}

// A blank-filled 198-character handle with every separator and the given fields.
std::string makeHandle(const HandleFields& f) {
  // Separators go in first, and no field reaches one. Each field ends just before the next
  // separator: 0+14 and 14+18 lead to the kind at 32 and ':' at 33, 34+18=52, 66+8=74, 75+8=83,
  // 84+10=94, 95+8=103, 104+18=122 and 123+20=143. Columns 53..64 and the tail after 143 stay
  // blank apart from 177, 182 and 187.
  std::string h(KMX_HANDLE_LENGTH, ' ');
  for (size_t at : kAllSeparators) h[at] = ':';
  place(h, 0, 14, f.identityHead);
  place(h, 14, 18, f.column);
  h[32] = f.kind;
  place(h, 34, 18, f.database);
  place(h, 66, 8, f.metaSchema);
  place(h, 75, 8, f.extender);
  place(h, 84, 10, f.suffix);
  place(h, 95, 8, f.userSchema);
  place(h, 104, 18, f.userTable);
  // The word at 123 is fixed for every handle; the bad-character cases expect a digit put into it
  // at 125 to be refused.
  place(h, 123, 20, "ORIGIN");
  return h;
}

// A caller's buffer of exactly `size` bytes inside guard bytes, to catch any write past it.
class Guarded {
 public:
  // The buffer holds size+32 bytes of fill, and get() points 16 bytes in. The library writes only
  // between the two guards, and intact() checks both guards.
  explicit Guarded(size_t size) : size_(size), bytes_(size + 2 * kGuard, kFill) {}
  unsigned char* get() { return bytes_.data() + kGuard; }
  // Reads up to the first NUL, so it is called only after the library reported success and wrote a
  // terminated string.
  std::string str() { return std::string(c(get())); }
  bool intact() const {
    for (size_t i = 0; i < kGuard; ++i)
      if (bytes_[i] != kFill || bytes_[kGuard + size_ + i] != kFill) return false;
    return true;
  }
  // True when nothing at all was written.
  bool untouched() const {
    for (unsigned char b : bytes_)
      if (b != kFill) return false;
    return true;
  }

 private:
  // 0x7f is neither NUL nor blank, so untouched fill never looks like an empty or blank-padded
  // output.
  static constexpr size_t kGuard = 16;
  static constexpr unsigned char kFill = 0x7f;
  size_t size_;
  std::vector<unsigned char> bytes_;
};

struct Decoded {
  int16_t rc;
  std::string server, base, attr, user, column, schema, extender, identity;
};

// Decodes h into buffers of the documented sizes and checks that none was overrun.
Decoded decode(const std::string& h) {
  // Each size is the longest expected output plus its NUL. For example, base 28 = "METASCHM" 8 +
  // "." 1 + "RQLVIDEO" 8 + "B123456789" 10 + NUL, and identity 34 = 33 + NUL.
  Guarded server(9), base(28), attr(28), user(28), column(19), schema(9), extender(9), identity(34);
  Decoded d;
  d.rc = _bestDecodeHandle(u(h.c_str()), server.get(), base.get(), attr.get(), user.get(), column.get(),
                           schema.get(), extender.get(), identity.get());
  // Every buffer is checked for overrun. On a refused handle all of them must still be pure fill,
  // so a decoder that writes some outputs before finding the fault fails here.
  for (Guarded* g : {&server, &base, &attr, &user, &column, &schema, &extender, &identity}) {
    EXPECT_TRUE(g->intact()) << "a buffer was overrun";
    if (d.rc != 0) {
      EXPECT_TRUE(g->untouched()) << "a rejected handle wrote an output";
    }
  }
  // On failure the strings stay empty: the buffers hold no NUL, so str() would read past them.
  if (d.rc == 0) {
    d.server = server.str();
    d.base = base.str();
    d.attr = attr.str();
    d.user = user.str();
    d.column = column.str();
    d.schema = schema.str();
    d.extender = extender.str();
    d.identity = identity.str();
  }
  return d;
}

// ---- valid handles -------------------------------------------------------------------------

struct ValidCase {
  const char* name;
  HandleFields fields;
  Decoded expected;  // rc and identity are checked separately
};
// Failures name the case instead of dumping its bytes.
void PrintTo(const ValidCase& c, std::ostream* os) { *os << c.name; }

class DecodeValid : public ::testing::TestWithParam<ValidCase> {};

// Every output field is compared with the case's expectation. The identity is taken from the built
// handle itself instead.
TEST_P(DecodeValid, FillsEveryOutput) {
  const ValidCase& tc = GetParam();
  std::string h = makeHandle(tc.fields);
  Decoded d = decode(h);
  ASSERT_EQ(d.rc, 0);
  EXPECT_EQ(d.server, tc.expected.server);
  EXPECT_EQ(d.base, tc.expected.base);
  EXPECT_EQ(d.attr, tc.expected.attr);
  EXPECT_EQ(d.user, tc.expected.user);
  EXPECT_EQ(d.column, tc.expected.column);
  EXPECT_EQ(d.schema, tc.expected.schema);
  EXPECT_EQ(d.extender, tc.expected.extender);
  // The identity is the first 33 characters, blanks and all.
  EXPECT_EQ(d.identity, h.substr(0, 33));
  EXPECT_EQ(d.identity.size(), 33u);
}

// Fills every field to its full width, so an output buffer one byte short would show up as a
// damaged guard.
HandleFields fullWidth() {
  HandleFields f;
  f.column = "ABCDEFGHIJKLMNOPQR";
  f.database = "DATABASE";
  f.metaSchema = "METASCHM";
  f.extender = "RQLVIDEO";
  f.suffix = "B123456789";
  f.userSchema = "USERSCHM";
  f.userTable = "TABLENAME123456789";
  return f;
}

// The blank suffix shows how the attribute table is named: with suffix "B000000012" it is
// "...RQLIMAGEA000000012", the B replaced by A. With a blank suffix the base ends at "RQLIMAGE"
// and the attribute table gets only "A".
HandleFields withBlanks() {
  HandleFields f;
  f.database = "MY DB";  // a field ends at its first blank
  f.userTable = "T";
  f.suffix = "";  // a blank suffix still gives the attribute table its letter
  f.column = "";
  return f;
}

// The third argument names each instantiation after its case. Identity is "" in every expectation
// because it is checked against the handle.
INSTANTIATE_TEST_SUITE_P(
    Handles, DecodeValid,
    ::testing::Values(ValidCase{"blank_filled",
                                HandleFields{},
                                {0, "SAMPLE", "MMDBSYS.RQLIMAGEB000000012", "MMDBSYS.RQLIMAGEA000000012",
                                 "JONES.EMPLOYEE", "PICTURE", "MMDBSYS", "RQLIMAGE", ""}},
                      ValidCase{
                          "full_width",
                          fullWidth(),
                          {0, "DATABASE", "METASCHM.RQLVIDEOB123456789", "METASCHM.RQLVIDEOA123456789",
                           "USERSCHM.TABLENAME123456789", "ABCDEFGHIJKLMNOPQR", "METASCHM", "RQLVIDEO", ""}},
                      ValidCase{"inner_and_empty_blanks",
                                withBlanks(),
                                {0, "MY", "MMDBSYS.RQLIMAGE", "MMDBSYS.RQLIMAGEA", "JONES.T", "", "MMDBSYS",
                                 "RQLIMAGE", ""}}),
    [](const ::testing::TestParamInfo<ValidCase>& i) { return std::string(i.param.name); });

// Blanking the separators at 182 and 187 still gives rc 0, and null outputs are left alone. The
// call with every output null still validates the handle and returns 0.
TEST(DecodeHandle, NullOutputsAreSkippedAndFurtherSeparatorsAreNotTested) {
  std::string h = makeHandle(HandleFields{});
  h[182] = h[187] = ' ';
  Guarded server(9);
  EXPECT_EQ(_bestDecodeHandle(u(h.c_str()), server.get(), nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr),
            0);
  EXPECT_EQ(server.str(), "SAMPLE");
  EXPECT_EQ(
      _bestDecodeHandle(u(h.c_str()), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
      0);
}

// ---- invalid handles -----------------------------------------------------------------------

TEST(DecodeHandle, EachMissingSeparatorIsRefused) {
  // These are kAllSeparators without the last three, and each missing one must be refused by both
  // entry points. identity.untouched() shows the identity call writes nothing when it refuses.
  for (size_t at : {33, 52, 65, 74, 83, 94, 103, 122, 143}) {
    SCOPED_TRACE(at);
    std::string h = makeHandle(HandleFields{});
    h[at] = ' ';
    EXPECT_EQ(decode(h).rc, KMX_RC_BAD_HANDLE);
    Guarded identity(34);
    EXPECT_EQ(_bestGetIdentityFromHandle(u(h.c_str()), identity.get()), KMX_RC_BAD_HANDLE);
    EXPECT_TRUE(identity.untouched());
  }
}

// Null handles are refused by both calls, including when every output is null too.
TEST(DecodeHandle, NullAndShortHandlesAreRefusedWithoutReadingPastTheirEnd) {
  EXPECT_EQ(
      _bestDecodeHandle(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
      KMX_RC_BAD_HANDLE);
  EXPECT_EQ(_bestGetIdentityFromHandle(nullptr, nullptr), KMX_RC_BAD_HANDLE);
  // Handles cut before the last tested separator, each in a heap block of exactly its
  // length, so that reading past the NUL would leave the block.
  std::string full = makeHandle(HandleFields{});
  // Each length stops before the separator at 143 is present; 143 covers only offsets 0..142.
  for (size_t len : {0, 1, 33, 34, 122, 143}) {
    SCOPED_TRACE(len);
    // Holds exactly len bytes plus the NUL. Only the identity call reads this block directly,
    // since decode() copies the text into a std::string first.
    std::vector<unsigned char> shortHandle(full.begin(), full.begin() + len);
    shortHandle.push_back('\0');
    EXPECT_EQ(decode(std::string(c(shortHandle.data()))).rc, KMX_RC_BAD_HANDLE);
    EXPECT_EQ(_bestGetIdentityFromHandle(shortHandle.data(), nullptr), KMX_RC_BAD_HANDLE);
  }
  // Ending right after the last tested separator is enough.
  EXPECT_EQ(decode(full.substr(0, 144)).rc, 0);
}

TEST(GetIdentityFromHandle, CopiesTheFirst33Characters) {
  std::string h = makeHandle(HandleFields{});
  Guarded identity(34);
  ASSERT_EQ(_bestGetIdentityFromHandle(u(h.c_str()), identity.get()), 0);
  EXPECT_TRUE(identity.intact());
  // Expected: the 14-character head, "PICTURE" blank-padded to 18, and 'I', giving 14+18+1 = 33
  // characters.
  EXPECT_EQ(identity.str(), "5F3A1B2C3D4E5FPICTURE           I");
}

// ---- table names ---------------------------------------------------------------------------

struct TableNameCase {
  // A null input stands for a null table name.
  const char* input;  // null: a null table name
  int32_t rc;
  const char* schema;
  const char* name;
};

class DecodeTableName : public ::testing::TestWithParam<TableNameCase> {};

// Sizes 9 and 19 allow an 8-character schema and an 18-character name, each with its NUL. The
// guards are checked before rc, and on refusal the outputs are not read.
TEST_P(DecodeTableName, SplitsPadsCutsAndUpperCases) {
  const TableNameCase& tc = GetParam();
  Guarded schema(9), name(19);
  int32_t rc = _bestDecodeTableName(tc.input ? u(tc.input) : nullptr, schema.get(), name.get());
  EXPECT_TRUE(schema.intact());
  EXPECT_TRUE(name.intact());
  ASSERT_EQ(rc, tc.rc);
  if (rc != 0) return;
  EXPECT_EQ(schema.str(), tc.schema);
  EXPECT_EQ(name.str(), tc.name);
}

// Read together, the cases show the rules. Only the first full stop splits ("a.b.c" gives "A" and
// "B.C"). The schema is upper-cased and blank-padded to 8, and nine characters are refused. The
// name is cut to 18. No full stop gives an empty schema, and an empty part before it gives 8
// blanks.
INSTANTIATE_TEST_SUITE_P(
    Names, DecodeTableName,
    ::testing::Values(TableNameCase{"myschema.mytab", 0, "MYSCHEMA", "MYTAB"},
                      TableNameCase{"me.t", 0, "ME      ", "T"},
                      TableNameCase{"ninechars.t", KMX_RC_BAD_TABLE_NAME, "", ""},
                      TableNameCase{nullptr, KMX_RC_BAD_TABLE_NAME, "", ""},
                      TableNameCase{"plain", 0, "", "PLAIN"}, TableNameCase{".t", 0, "        ", "T"},
                      TableNameCase{"a.b.c", 0, "A       ", "B.C"},
                      TableNameCase{"s.abcdefghijklmnopqrstuvwxyz", 0, "S       ", "ABCDEFGHIJKLMNOPQR"},
                      // Without a full stop the name is cut too; a longer one would overrun.
                      TableNameCase{"abcdefghijklmnopqrstuvwxyz0123456789", 0, "", "ABCDEFGHIJKLMNOPQR"}));

// A null schema or name output is skipped while the other is still filled.
TEST(DecodeTableName, EitherOutputMayBeNull) {
  Guarded name(19);
  EXPECT_EQ(_bestDecodeTableName(u("sch.tab"), nullptr, name.get()), 0);
  EXPECT_EQ(name.str(), "TAB");
  Guarded schema(9);
  EXPECT_EQ(_bestDecodeTableName(u("sch.tab"), schema.get(), nullptr), 0);
  EXPECT_EQ(schema.str(), "SCH     ");
}

struct CreatorCase {
  const char* input;
  const char* creator;
  const char* name;
};

class CreatorName : public ::testing::TestWithParam<CreatorCase> {};

// GetCreatorName returns no code, so every case, null included, is judged by its outputs alone.
TEST_P(CreatorName, SplitsWithoutChecks) {
  const CreatorCase& tc = GetParam();
  Guarded creator(9), name(19);
  GetCreatorName(tc.input ? u(tc.input) : nullptr, creator.get(), name.get());
  EXPECT_TRUE(creator.intact());
  EXPECT_TRUE(name.intact());
  EXPECT_EQ(creator.str(), tc.creator);
  EXPECT_EQ(name.str(), tc.name);
}

// Unlike _bestDecodeTableName, a long creator is cut to 8 ("averylongschema" gives "AVERYLON")
// instead of being refused. In the last case 26 + 23 letters come before the full stop, so no
// split happens.
INSTANTIATE_TEST_SUITE_P(
    Names, CreatorName,
    ::testing::Values(CreatorCase{"jones.employee", "JONES   ", "EMPLOYEE"},
                      CreatorCase{"averylongschema.tab", "AVERYLON", "TAB"},
                      CreatorCase{"nodot", "", "NODOT"}, CreatorCase{nullptr, "", ""},
                      CreatorCase{"s.abcdefghijklmnopqrstuvwxyz", "S       ", "ABCDEFGHIJKLMNOPQR"},
                      // Only the first 49 characters count: the full stop at 50 is not seen.
                      CreatorCase{"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvw.x", "",
                                  "ABCDEFGHIJKLMNOPQR"}));

// ---- table-space lists ------------------------------------------------------------

struct TableSpaceCase {
  const char* list;
  long size;
  const char* meta;
  const char* idx;
  const char* lng;
};

class TableSpaces : public ::testing::TestWithParam<TableSpaceCase> {};

// tc.size is both the buffer size given to the library and the Guarded size, so output plus NUL
// must fit in it.
TEST_P(TableSpaces, SplitsAtTheFirstTwoCommas) {
  const TableSpaceCase& tc = GetParam();
  size_t size = static_cast<size_t>(tc.size);
  Guarded meta(size), idx(size), lng(size);
  GetTableSpaces(tc.list ? u(tc.list) : nullptr, meta.get(), idx.get(), lng.get(), tc.size);
  EXPECT_TRUE(meta.intact());
  EXPECT_TRUE(idx.intact());
  EXPECT_TRUE(lng.intact());
  EXPECT_EQ(meta.str(), tc.meta);
  EXPECT_EQ(idx.str(), tc.idx);
  EXPECT_EQ(lng.str(), tc.lng);
}

// Blanks around parts are trimmed, and an empty or missing part becomes USERSPACE1. Everything
// after the second comma is the third part ("c,d"). A size of 5 cuts "longername" to "long" and a
// size of 4 cuts the default to "USE", each leaving room for the NUL.
INSTANTIATE_TEST_SUITE_P(Lists, TableSpaces,
                         ::testing::Values(TableSpaceCase{" ts1 , , ts3 ", 19, "ts1", "USERSPACE1", "ts3"},
                                           TableSpaceCase{nullptr, 19, "USERSPACE1", "USERSPACE1",
                                                          "USERSPACE1"},
                                           TableSpaceCase{"", 19, "USERSPACE1", "USERSPACE1", "USERSPACE1"},
                                           TableSpaceCase{"meta", 19, "meta", "USERSPACE1", "USERSPACE1"},
                                           TableSpaceCase{"a,b", 19, "a", "b", "USERSPACE1"},
                                           TableSpaceCase{"a,b,c,d", 19, "a", "b", "c,d"},
                                           TableSpaceCase{",,", 19, "USERSPACE1", "USERSPACE1", "USERSPACE1"},
                                           TableSpaceCase{"longername,b,c", 5, "long", "b", "c"},
                                           TableSpaceCase{"a,b,c", 4, "a", "b", "c"},
                                           TableSpaceCase{nullptr, 4, "USE", "USE", "USE"}));

// "a," takes offsets 0..1 and the b's 2..127, so the comma sits at 128. The third part would begin
// past the 128 kept characters, and its null output is skipped anyway.
TEST(TableSpaces, KeepsAtMost128CharactersAndSkipsNullOutputs) {
  std::string list = "a," + std::string(126, 'b') + ",c";  // the third part starts at 129
  Guarded meta(200), idx(200);
  GetTableSpaces(u(list.c_str()), meta.get(), idx.get(), nullptr, 200);
  EXPECT_EQ(meta.str(), "a");
  EXPECT_EQ(idx.str(), std::string(126, 'b'));

  Guarded untouched(8);
  // With size 0 nothing is written, not even a NUL into the first output.
  GetTableSpaces(u("a,b,c"), untouched.get(), nullptr, nullptr, 0);
  EXPECT_TRUE(untouched.untouched());
}

}  // namespace

namespace {

// A character that does not belong to its field makes the handle not valid: handles are
// user input, and their fields reach statement texts and table names.
struct BadCharCase {
  // The name is used only in failure messages and test names.
  const char* name;
  size_t offset;
  char value;
};
void PrintTo(const BadCharCase& c, std::ostream* os) { *os << c.name; }

class DecodeBadCharacter : public ::testing::TestWithParam<BadCharCase> {};

// Only the server and base outputs are passed. Both must be pure fill after the refusal, showing
// that characters are checked before anything is written.
TEST_P(DecodeBadCharacter, IsRefusedWithNothingWritten) {
  std::string h = makeHandle(HandleFields{});
  h[GetParam().offset] = GetParam().value;
  Guarded server(9), base(28);
  EXPECT_EQ(_bestDecodeHandle(u(h.c_str()), server.get(), base.get(), nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr),
            KMX_RC_BAD_HANDLE);
  EXPECT_TRUE(server.untouched());
  EXPECT_TRUE(base.untouched());
}

// The unchanged default suffix begins with 'B', so 'A' at 84 is refused. The 'a' at 9 tests that
// lower case is refused inside the head, and 177 and 190 show the tail after 143 is checked too.
INSTANTIATE_TEST_SUITE_P(
    Handles, DecodeBadCharacter,
    ::testing::Values(BadCharCase{"quote_in_time", 3, '\''}, BadCharCase{"lower_hex_in_uniquifier", 9, 'a'},
                      BadCharCase{"quote_in_column", 20, '\''}, BadCharCase{"unknown_kind_letter", 32, 'X'},
                      BadCharCase{"semicolon_in_database", 40, ';'}, BadCharCase{"dot_in_schema", 68, '.'},
                      BadCharCase{"blank_after_suffix_letter_ok_but_not_a_quote", 86, '\''},
                      BadCharCase{"suffix_letter_other_than_b", 84, 'A'},
                      BadCharCase{"dash_in_table", 110, '-'}, BadCharCase{"digit_in_origin_word", 125, '1'},
                      BadCharCase{"letter_in_tail", 190, 'x'}, BadCharCase{"letter_at_177", 177, 'x'}),
    [](const ::testing::TestParamInfo<BadCharCase>& i) { return std::string(i.param.name); });

// One extra character, 199 in all, is refused, while the 144-character handle above is accepted.
TEST(DecodeHandle, LongerThanAHandleIsRefused) {
  std::string h = makeHandle(HandleFields{}) + "0";
  EXPECT_EQ(
      _bestDecodeHandle(u(h.c_str()), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
      KMX_RC_BAD_HANDLE);
}

}  // namespace
