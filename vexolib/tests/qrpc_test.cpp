// qrpc_test.cpp: the entries of kmxqrpc that need no database: the feature name check of the
// add and remove procedures, and the refusal of descriptors that do not fit.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "proc_vars.h"
#include "qrpc_int.h"
#include "sqlca.h"

extern "C" {
int32_t _ValidateFeatureName(sqlda*, sqlda*) noexcept;
int32_t zVADDFEATURE(void*, sqlda*, sqlda*, sqlca*) noexcept;
int32_t zVGETCATALOGINFO(void*, sqlda*, sqlda*, sqlca*) noexcept;
int32_t zVCREATESAMPLER(void*, sqlda*, sqlda*, sqlca*) noexcept;
int32_t zVADDSAMPLE(void*, sqlda*, sqlda*, sqlca*) noexcept;
int32_t zVLISTSAMPLEIDS(void*, sqlda*, sqlda*, sqlca*) noexcept;
int32_t zVGETSAMPLE(void*, sqlda*, sqlda*, sqlca*) noexcept;
}

namespace {

using kmx::nbase::test::ProcArea;

// Lowercases the characters at even positions and keeps the odd ones as given, so "DRAW" becomes
// "dRaW"; a name already in lower case comes back unchanged.
std::string mixed(std::string s) {
  for (size_t i = 0; i < s.size(); i += 2)
    s[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
  return s;
}

TEST(QrpcFeatureNames, EveryKnownNameInAnyCaseAndOnlyThose) {
  // Each name is tried as listed, fully lowercased and half lowercased by mixed, and every form
  // must be accepted with result 0.
  for (const char* n :
       {"AVERAGECOLOR", "AVERAGE", "ZVCOLORFEATURECLASS", "HISTOGRAM", "ZVCOLORHISTOGRAMFEATURECLASS", "DRAW",
        "ZVDRAWFEATURECLASS", "TEXTURE", "ZVTEXTUREFEATURECLASS"}) {
    std::string lower = n;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const std::string& v : {std::string(n), lower, mixed(n)}) {
      // Slot 0 is the integer handle, slot 1 the name in a 100-byte string, and slots 2 and 3 the
      // 60-byte message and 8-byte code strings; the same descriptor is passed as input and
      // output.
      ProcArea a({ProcArea::integer(), ProcArea::str(100, v), ProcArea::str(60), ProcArea::str(8)});
      EXPECT_EQ(_ValidateFeatureName(a.da(), a.da()), 0) << v;
    }
  }
  // Refused: the name as sent and "202"; compared on its first 49 characters only.
  const std::string fortyNine = "TEXTURE" + std::string(42, 'x');
  const struct {
    std::string name;
    int32_t result;
  } cases[] = {
      {"colour", 1}, {"", 1}, {"texture ", 1}, {fortyNine, 1}, {fortyNine + "y", 1},
  };
  for (const auto& k : cases) {
    ProcArea a({ProcArea::integer(), ProcArea::str(100, k.name), ProcArea::str(60), ProcArea::str(8)});
    EXPECT_EQ(_ValidateFeatureName(a.da(), a.da()), k.result) << k.name;
    // Every refused name here is at most 50 characters, under the 59 the message slot is expected
    // to hold, so the whole name is expected back in it.
    EXPECT_EQ(a.text(2), k.name.substr(0, 59));
    EXPECT_EQ(a.text(3), "202");
    EXPECT_EQ(a.ind(2), 0);
    EXPECT_EQ(a.ind(3), 0);
    // The handle and the name sent are not returned.
    EXPECT_EQ(a.ind(0), -128);
    EXPECT_EQ(a.ind(1), -128);
  }
  // 49 characters that name a class, then more: still accepted.
  const std::string padded = "ZVCOLORHISTOGRAMFEATURECLASS";
  EXPECT_TRUE(kmx::qrpc::validFeatureName(padded.c_str()));
  // The class name is 28 characters; with 30 'z' added the string is 58, and its first 49
  // characters are the name followed by 21 'z', which match no known name.
  EXPECT_FALSE(kmx::qrpc::validFeatureName((padded + std::string(30, 'z')).c_str()));
}

TEST(QrpcDescriptors, ThatDoNotFitAreRefusedBeforeAnything) {
  const struct {
    const char* what;
    std::vector<ProcArea::Var> vars;
  } cases[] = {
      {"too few", {ProcArea::integer(), ProcArea::str(8, "texture"), ProcArea::str(60)}},
      {"integer for a string",
       {ProcArea::integer(), ProcArea::integer(), ProcArea::str(60), ProcArea::str(8)}},
      {"string for the handle",
       {ProcArea::str(8, "1"), ProcArea::str(8, "texture"), ProcArea::str(60), ProcArea::str(8)}},
      {"1-byte code",
       {ProcArea::integer(), ProcArea::str(8, "texture"), ProcArea::str(60), ProcArea::str(1)}},
      {"no NUL", {ProcArea::integer(), ProcArea::str(3, "texture"), ProcArea::str(60), ProcArea::str(8)}},
  };
  for (const auto& k : cases) {
    ProcArea a(k.vars);
    // Slots 0 and 1 are marked present and every later slot null, so any write to an output would
    // show in the spare-byte check below.
    for (size_t i = 0; i < k.vars.size(); ++i) a.setInd(i, i < 2 ? 0 : -1);
    sqlca ca{};
    // Result 2 with SQLCODE -804 is the refusal expected for each of these descriptor shapes.
    EXPECT_EQ(zVADDFEATURE(nullptr, a.da(), a.da(), &ca), 2) << k.what;
    EXPECT_EQ(ca.sqlcode, -804) << k.what;
    for (size_t i = 2; i < k.vars.size(); ++i) EXPECT_TRUE(a.spareIntact(i)) << k.what;
  }
  ProcArea info({ProcArea::integer(), ProcArea::str(8), ProcArea::str(8), ProcArea::integer(),
                 ProcArea::str(8), ProcArea::str(8)});
  sqlca ca{};
  // The return value is not checked here; only the SQLCODE left in ca is.
  zVGETCATALOGINFO(nullptr, info.da(), info.da(), &ca);
  EXPECT_EQ(ca.sqlcode, -804) << "a string where the count is written";
}

// The sampler entries refuse a descriptor that does not fit before they connect anywhere: a
// large-object output needs a doubled descriptor, so a plain string there is refused too.
TEST(QrpcDescriptors, SamplerEntriesRefuseThoseThatDoNotFit) {
  using Entry = int32_t (*)(void*, sqlda*, sqlda*, sqlca*);
  // Shorthand for a string slot of n bytes, empty unless a value is given; an empty value marks
  // the slot as an output below.
  const auto s = [](int16_t n, const char* v = "") { return ProcArea::str(n, v); };
  const struct {
    const char* what;
    Entry entry;
    std::vector<ProcArea::Var> vars;
  } cases[] = {
      {"create: too few", zVCREATESAMPLER, {s(8, "S1"), s(8, "average"), s(60), s(8)}},
      {"create: 1-byte code", zVCREATESAMPLER, {s(8, "S1"), s(8, "average"), s(8), s(60), s(1)}},
      {"add: a string for the number", zVADDSAMPLE, {s(8, "S1"), s(8, "0"), s(8), s(8, "K"), s(60), s(8)}},
      {"add: a key without its NUL",
       zVADDSAMPLE,
       {s(8, "S1"), ProcArea::integer(), s(8), s(2, "KEY"), s(60), s(8)}},
      {"list ids: a string for the large object", zVLISTSAMPLEIDS, {s(8, "S1"), s(100), s(60), s(8)}},
      {"get: a string for the thumbnail",
       zVGETSAMPLE,
       {s(8, "S1"), ProcArea::integer(), ProcArea::integer(), s(60), s(100), s(60), s(8)}},
  };
  for (const auto& k : cases) {
    ProcArea a(k.vars);
    // Slots that carry a value get indicator 0 and empty ones -1, so the inputs look present and
    // the outputs null.
    for (size_t i = 0; i < k.vars.size(); ++i) a.setInd(i, k.vars[i].value.empty() ? -1 : 0);
    sqlca ca{};
    EXPECT_EQ(k.entry(nullptr, a.da(), a.da(), &ca), 2) << k.what;
    EXPECT_EQ(ca.sqlcode, -804) << k.what;
    // Nothing written: every output's spare byte untouched.
    for (size_t i = 0; i < k.vars.size(); ++i)
      EXPECT_TRUE(!k.vars[i].value.empty() || a.spareIntact(i)) << k.what << " " << i;
  }
}

}  // namespace
