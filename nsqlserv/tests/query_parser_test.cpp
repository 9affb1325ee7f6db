// Tests of the query-string tokenizer and parser: each case a string and either the calls
// the query object receives or the error code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "query_parser.h"

namespace {

// Records the calls as text; optionally fails one kind of call with a code.
class RecordingTarget : public VexoQueryTarget {
 public:
  // Every call in arrival order, including one that then fails, since each method records the call
  // before it checks failOn.
  std::vector<std::string> calls;
  // Names of features whose add succeeded; reset empties it, so after a parse it shows what the
  // query object still holds.
  std::vector<std::string> features;
  std::string failOn;
  long failCode = 0;

  // Returns failCode only when the call kind matches failOn, otherwise 0, so one kind of call can
  // be made to fail while the rest succeed.
  long fail(const std::string& what) { return what == failOn ? failCode : 0; }
  long addFeature(const IString& name) override {
    calls.push_back("add " + name.str());
    if (long rc = fail("add")) return rc;
    features.push_back(name.str());
    return 0;
  }
  void reset() override {
    calls.push_back("reset");
    features.clear();
  }
  long setFeatureColor(const IString& n, const IString& c) override {
    calls.push_back("color " + n.str() + " [" + c.str() + "]");
    return fail("color");
  }
  long setFeatureHistogram(const IString& n, const IString& h) override {
    calls.push_back("histogram " + n.str() + " [" + h.str() + "]");
    return fail("histogram");
  }
  long setFeatureFile(const IString& n, const IString& f, int client) override {
    // The client flag is printed as a number: the parse cases expect 0 after server and 1 after
    // client.
    calls.push_back("file " + n.str() + " [" + f.str() + "] " + std::to_string(client));
    return fail("file");
  }
  long setFeatureHandle(const IString& n, const IString& h) override {
    calls.push_back("handle " + n.str() + " [" + h.str() + "]");
    return fail("handle");
  }
  long setFeatureWeight(const IString& n, double w) override {
    // Goes through doubleText, so a weight of 2 reads "2" and 2.5 reads "2.5" in the expected
    // calls.
    calls.push_back("weight " + n.str() + " " + kmx::qry::doubleText(w).str());
    return fail("weight");
  }
};

struct TokenCase {
  const char* text;
  // Expected (type, text) pairs in order; an empty list means the text holds no token.
  std::vector<std::pair<jTokenType, std::string>> tokens;
};

// Per these cases a token is numeric only when it starts with a digit ("-5" and ".5" are symbols),
// quotes are stripped and make a symbol even of "=", one kind of quote may sit inside the other,
// and an unclosed quote yields a lone "'" symbol followed by the rest.
TEST(VexoTokenizer, SplitsTextIntoTokens) {
  const TokenCase cases[] = {
      {"", {}},
      {"   \t\n", {}},
      {"color=<255, 0,0>",
       {{tokSymbol, "color"},
        {tokCharacter, "="},
        {tokCharacter, "<"},
        {tokNumeric, "255"},
        {tokCharacter, ","},
        {tokNumeric, "0"},
        {tokCharacter, ","},
        {tokNumeric, "0"},
        {tokCharacter, ">"}}},
      {"12.5.3 -5 .5 a1_b",
       {{tokNumeric, "12.5.3"}, {tokSymbol, "-5"}, {tokSymbol, ".5"}, {tokSymbol, "a1_b"}}},
      {"C:\\img\\a.jpg", {{tokSymbol, "C:\\img\\a.jpg"}}},
      {"'a b' \"\" 'x", {{tokSymbol, "a b"}, {tokSymbol, ""}, {tokSymbol, "'"}, {tokSymbol, "x"}}},
      {"\"it's\"", {{tokSymbol, "it's"}}},
      {"'='", {{tokSymbol, "="}}},
      {"#(", {{tokCharacter, "#"}, {tokCharacter, "("}}},
  };
  for (const auto& c : cases) {
    VexoTokenizer t(c.text);
    std::vector<std::pair<jTokenType, std::string>> got;
    // isEnd is checked before each read, so the empty and blank cases read no token at all.
    while (!t.isEnd()) {
      got.emplace_back(t.type(), t.token().str());
      t.nextToken();
    }
    EXPECT_EQ(got, c.tokens) << c.text;
    t.nextToken();  // the end is final
    EXPECT_TRUE(t.isEnd());
  }
}

// match advances and returns 1 only when both the kind and the text, ignoring case, agree; on 0
// the position stays, which is why the same token is tried again on the next line.
TEST(VexoTokenizer, MatchIgnoresCaseButNotKind) {
  VexoTokenizer t("COLOR '=' =");
  EXPECT_EQ(t.match(tokCharacter, "color"), 0);
  EXPECT_EQ(t.match(tokSymbol, "Color"), 1);
  EXPECT_EQ(t.match(tokCharacter, "="), 0);  // a quoted equal sign is a symbol
  EXPECT_EQ(t.match(tokSymbol, "="), 1);
  EXPECT_EQ(t.match(tokCharacter, "="), 1);
  EXPECT_TRUE(t.isEnd());
}

struct ParseCase {
  const char* text;
  long code;                       // 0: success
  std::vector<std::string> calls;  // after the first reset (success only)
};

// Traced examples: weight=1.5.2 records 1.5 because only the leading number is taken, a weight may
// follow with or without an equal sign, histogram groups are flattened into one blank-separated
// list, and a quoted 'color' keyword still selects the colour value.
TEST(VexoStringParser, ParsesOrRefusesEachString) {
  const ParseCase cases[] = {
      {"averagecolor color=<255, 0, 0>", 0, {"add averagecolor", "color averagecolor [255 0 0]"}},
      {"average COLOR = < 1,2,3 > WEIGHT = 2 AND texture Color=<4,5,6> weight 2.5",
       0,
       {"add average", "color average [1 2 3]", "weight average 2", "add texture", "color texture [4 5 6]",
        "weight texture 2.5"}},
      {"histogram histogram=<(40,255,0,0),(60,0,0,255)> weight=1.5.2",
       0,
       {"add histogram", "histogram histogram [40 255 0 0 60 0 0 255]", "weight histogram 1.5"}},
      {"h file=<server,C:\\img\\a.jpg>", 0, {"add h", "file h [C:\\img\\a.jpg] 0"}},
      {"h file=<client,'/a b/c.bmp'>", 0, {"add h", "file h [/a b/c.bmp] 1"}},
      {"h handle=<'IDX 1:2'>", 0, {"add h", "handle h [IDX 1:2]"}},
      {"h 'color'=<1,2,3>", 0, {"add h", "color h [1 2 3]"}},
      {"", 366, {}},
      {"and", 367, {}},  // "and" alone is a feature name without value
      {"a color=<1,2,3> and", 366, {}},
      {"averagecolor", 367, {}},
      {"a texture=<1,2,3>", 367, {}},
      {"a color=<1 2,3>", 368, {}},
      {"a color=<1,2>", 368, {}},
      {"a file=<server C:x>", 368, {}},
      {"a file=<server,5>", 370, {}},
      {"a handle=<5>", 370, {}},
      {"a file=<local,x>", 371, {}},
      {"a histogram=<40,1,2,3>", 372, {}},
      {"a histogram=<(40,1,2,3>", 373, {}},
      {"a histogram=<(x,1,2,3)>", 374, {}},
      {"a color=<x,2,3>", 375, {}},
      {"color <", 367, {}},
      {"a color <1,2,3>", 376, {}},
      {"a color '=' <1,2,3>", 376, {}},
      {"a color=1,2,3", 377, {}},
      {"a color=<1,2,3", 378, {}},
      {"a color=<1,2,3> b color=<1,2,3>", 379, {}},
      {"a color=<1,2,3> weight -1", 380, {}},
      {"a color=<1,2,3> weight", 380, {}},
  };
  for (const auto& c : cases) {
    RecordingTarget target;
    VexoStringParser parser(&target);
    const long rc = parser.setQuery(c.text);
    EXPECT_EQ(rc, c.code) << c.text;
    // ASSERT rather than EXPECT because front() and back() below need a call; every parse starts
    // by resetting the query object.
    ASSERT_FALSE(target.calls.empty());
    EXPECT_EQ(target.calls.front(), "reset") << c.text;
    if (c.code == 0) {
      std::vector<std::string> after(target.calls.begin() + 1, target.calls.end());
      EXPECT_EQ(after, c.calls) << c.text;
      EXPECT_EQ(parser.lastError(), nullptr);
    } else {
      EXPECT_EQ(target.calls.back(), "reset") << c.text;  // no feature of a failed string remains
      EXPECT_TRUE(target.features.empty()) << c.text;
      ASSERT_NE(parser.lastError(), nullptr);
      EXPECT_EQ(parser.lastError()->returnCode, c.code);
    }
  }
}

TEST(VexoStringParser, SyntaxErrorInsideAValueSetsNoData) {
  RecordingTarget target;
  VexoStringParser parser(&target);
  // The value is refused before any colour is set: no call names feature a with a colour, so a
  // half-read value never reaches the query object.
  EXPECT_EQ(parser.setQuery("a color=<1,2,3"), 378);
  for (const auto& call : target.calls) EXPECT_EQ(call.find("color a"), std::string::npos) << call;
}

TEST(VexoStringParser, QueryObjectCodesEndTheParseWithThatCode) {
  const struct {
    const char* failOn;
    const char* text;
    const char* errorText;
  } cases[] = {
      {"add", "x color=<1,2,3>", "x"},
      {"color", "x color=<1,2,3>", "Invalid color"},
      {"histogram", "x histogram=<(1,2,3,4)>", "Invalid histograms"},
      {"file", "x file=<client,f>", "Invalid or missing file"},
      {"handle", "x handle=<h>", "Invalid or missing handle"},
      {"weight", "x color=<1,2,3> weight 1", "Invalid feature weight"},
  };
  for (const auto& c : cases) {
    RecordingTarget target;
    target.failOn = c.failOn;
    // 201 lies outside the parser's own codes in the table above, so the returned code can only
    // come from the query object.
    target.failCode = 201;
    VexoStringParser parser(&target);
    EXPECT_EQ(parser.setQuery(c.text), 201) << c.text;
    ASSERT_NE(parser.lastError(), nullptr);
    // For a failed add the error text is the feature name itself; for the other kinds it names the
    // value that was refused.
    EXPECT_EQ(parser.lastError()->text, c.errorText);
    // Even when the add succeeded and a later call failed, no feature remains, since only reset
    // empties features.
    EXPECT_TRUE(target.features.empty());
  }
}

// doubleText shows at most fifteen significant digits, drops trailing zeros and switches to
// exponent form for large values; the float 0.1 shows its widening error.
TEST(QueryText, DoublesAndLeadingNumbers) {
  EXPECT_EQ(kmx::qry::doubleText(0.5), "0.5");
  EXPECT_EQ(kmx::qry::doubleText(static_cast<float>(0.1)), "0.100000001490116");
  EXPECT_EQ(kmx::qry::doubleText(-1.0), "-1");
  EXPECT_EQ(kmx::qry::doubleText(1e20), "1e+20");
  const struct {
    const char* text;
    double value;
  } cases[] = {{"2.5x", 2.5}, {"x", 0},    {"", 0},      {" 3", 3}, {"-1.25", -1.25}, {"1.5.2", 1.5},
               {"inf", 0},    {"0x10", 0}, {"1e2", 100}, {"1e", 1}, {".5", 0.5},      {".", 0}};
  // leadingDouble skips leading blanks and reads the longest decimal prefix, exponent included
  // only when complete: "1e2" gives 100 but "1e" gives 1; "inf", hex and text without a leading
  // number give 0.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(kmx::qry::leadingDouble(c.text), c.value) << c.text;
}

}  // namespace
