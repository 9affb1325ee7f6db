// kmxmsg_test.cpp: the message catalogue (texts byte for byte, the table, the generator's
// checks) and message formatting by _bestGetMessage.
#include "kmxmsg.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string message(unsigned long id, const char* text, std::vector<const char*> in = {}) {
  in.resize(9, nullptr);
  return _bestGetMessage(id, text, "kmxmsg.dll", in[0], in[1], in[2], in[3], in[4], in[5], in[6], in[7],
                         in[8]);
}

// ---- the catalogue ----

struct Quoted {
  int number;
  const char* const* variable;
  const char* text;
};

// Texts typed from the catalogue listing: inner double quotes, two blanks after a full stop,
// texts without a final line feed (one ending in a blank), the first and the last.
const Quoted kQuoted[] = {
    {1, &KMX0001E_msg, "KMX0001E: The RQL Extender server was not connected.  Reason: \"%s\"\n"},
    {4, &KMX0004I_msg,
     "KMX0004I: This program can be run only by the instance owner: \"%s\".  Please contact your database "
     "administrator.\n"},
    {17, &KMX0017E_msg,
     "KMX0017E: User table \"%s.%s\" is already enabled for the \"%s\" RQL extender.  But at least one of "
     "the "
     "associated metadata tables \"%s\" or \"%s\" doesn\"t exist.\n"},
    {60, &KMX0060E_msg, "KMX0060E: The correct syntax for \"%s\" is:\n"},
    {127, &KMX0127I_msg, "KMX0127I: Database server "},
    {183, &KMX0183I_msg, "KMX0183I: %s { ON filename | OFF | INFO | FORMAT [ inputfile [ outputfile ]]}"},
    {265, &KMX0265I_msg, "KMX0265I: Error:  %s."},
    {291, &KMX0291E_msg, "KMX0291E: \"%s\"\n"},
    {515, &KMX0515I_msg,
     "KMX0515I: The RQL instance was NOT dropped.  The RQL instance can be dropped by invoking "
     "%s/instance/rqlidrop"},
    {535, &KMX0535E_msg, "KMX0535E: The specific file cannot be accessed\n"},
};

TEST(Catalogue, SampleTextsMatchByteForByte) {
  for (const Quoted& q : kQuoted) {
    EXPECT_STREQ(*q.variable, q.text) << "message " << q.number;
    EXPECT_EQ(KMXMSGLIST[q.number], *q.variable) << "message " << q.number;
  }
}

TEST(Catalogue, TableHoldsEveryTextByNumberWithItsIdentifier) {
  EXPECT_EQ(KMXMSGLIST[0], nullptr);
  std::map<char, int> severities;
  int lineFeeds = 0;
  for (int n = 1; n <= KMX_MESSAGE_COUNT; ++n) {
    const char* t = KMXMSGLIST[n];
    ASSERT_NE(t, nullptr) << n;
    char id[8];
    std::snprintf(id, sizeof id, "KMX%04d", n);
    ASSERT_EQ(std::strncmp(t, id, 7), 0) << t;
    ASSERT_TRUE(t[7] == 'E' || t[7] == 'I' || t[7] == 'W') << t;
    ASSERT_EQ(std::strncmp(t + 8, ": ", 2), 0) << t;
    ++severities[t[7]];
    const size_t len = std::strlen(t);
    if (t[len - 1] == '\n') ++lineFeeds;
    EXPECT_EQ(std::strchr(t, '\n'), len && t[len - 1] == '\n' ? t + len - 1 : nullptr)
        << "inner line feed: " << t;
  }
  EXPECT_EQ(severities['E'], 352);
  EXPECT_EQ(severities['I'], 157);
  EXPECT_EQ(severities['W'], 26);
  EXPECT_EQ(lineFeeds, 466);
}

// The data file read independently of the generator: every line's text, with a final \n
// made a line feed, must be exactly the compiled-in text of its number.
TEST(Catalogue, CompiledTextsAreTheDataFileTexts) {
  std::ifstream in(KMX_MSGS_TXT, std::ios::binary);
  ASSERT_TRUE(in) << KMX_MSGS_TXT;
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    ++n;
    ASSERT_LE(n, KMX_MESSAGE_COUNT);
    std::string text = line.substr(1, line.size() - 2);
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\\n") == 0)
      text.replace(text.size() - 2, 2, "\n");
    EXPECT_EQ(text, KMXMSGLIST[n]) << "message " << n;
  }
  EXPECT_EQ(n, KMX_MESSAGE_COUNT);
}

// ---- the generator's checks ----

struct BadCatalogue {
  const char* name;
  int replaced;         // number of the line to replace (1-based message number)
  const char* newLine;  // its replacement; null removes the line
};

class GeneratorRejects : public ::testing::TestWithParam<BadCatalogue> {};

// Runs gen_msgtab over the data file with one line changed; the exit status.
int runGenerator(int replaced, const char* newLine, const std::string& dir) {
  std::ifstream in(KMX_MSGS_TXT, std::ios::binary);
  std::ofstream out(dir + "/kmxmsgs.txt", std::ios::binary);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] != '#' && ++n == replaced) {
      if (newLine) out << newLine << "\n";
      continue;
    }
    out << line << "\n";
  }
  out.close();
  const std::string cmd = std::string("'") + GEN_MSGTAB + "' '" + dir + "/kmxmsgs.txt' '" + dir + "/m.h' '" +
                          dir + "/m.cpp' 2>/dev/null";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string tempDir() {
  char tmpl[] = "/tmp/kmxmsgtest.XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d ? d : "/tmp";
}

TEST(Generator, AcceptsTheCatalogueAsItIs) {
  const std::string dir = tempDir();
  EXPECT_EQ(runGenerator(0, nullptr, dir), 0);
  std::ifstream h(dir + "/m.h");
  std::string first, second;
  std::getline(h, first);
  std::getline(h, second);
  EXPECT_EQ(second, "// generated by gen_msgtab from common/kmxmsgs.txt; do not edit");
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST_P(GeneratorRejects, WithAnError) {
  const std::string dir = tempDir();
  EXPECT_EQ(runGenerator(GetParam().replaced, GetParam().newLine, dir), 1);
  EXPECT_NE(access((dir + "/m.cpp").c_str(), F_OK), 0) << "nothing is written for a faulty catalogue";
  std::system(("rm -rf '" + dir + "'").c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, GeneratorRejects,
    ::testing::Values(BadCatalogue{"MissingText", 9, nullptr},
                      BadCatalogue{"WrongNumber", 9, "\"KMX0010E: x\\n\""},
                      BadCatalogue{"NoQuotes", 9, "KMX0009E: Memory allocation error."},
                      BadCatalogue{"OtherPlaceholder", 9, "\"KMX0009E: %d bytes\\n\""},
                      BadCatalogue{"InnerBackslash", 9, "\"KMX0009E: a\\tb\\n\""},
                      BadCatalogue{"BadSeverity", 9, "\"KMX0009X: Memory allocation error.\\n\""},
                      BadCatalogue{"NoSeparator", 9, "\"KMX0009E Memory allocation error.\\n\""},
                      BadCatalogue{"EightPlaceholders", 9, "\"KMX0009E: %s%s%s%s%s%s%s%s\\n\""}),
    [](const ::testing::TestParamInfo<BadCatalogue>& i) { return std::string(i.param.name); });

// ---- formatting ----

struct FormatCase {
  const char* name;
  unsigned long id;
  const char* text;  // null: the catalogue's text
  std::vector<const char*> inserts;
  const char* expected;
};

class GetMessage : public ::testing::TestWithParam<FormatCase> {};

TEST_P(GetMessage, Formats) {
  const FormatCase& c = GetParam();
  EXPECT_EQ(message(c.id, c.text, c.inserts), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GetMessage,
    ::testing::Values(
        FormatCase{"NoInserts", 9, nullptr, {}, "KMX0009E: Memory allocation error.\n"},
        FormatCase{"OwnVariable",
                   9,
                   "KMX0009E: Memory allocation error.\n",
                   {},
                   "KMX0009E: Memory allocation error.\n"},
        FormatCase{"Message182",
                   182,
                   nullptr,
                   {"4711", "2", "3", "-1"},
                   "KMX0182I: pid 4711; component 2; function 3; error code -1;\n"},
        FormatCase{
            "Message507", 507, nullptr, {"-1"}, "KMX0507E: Usage: kmxssd -1 [-d] [-s] node [args ...]\n"},
        FormatCase{"NineInserts",
                   1,
                   "KMX0001E: %s|%s|%s|%s|%s|%s|%s|%s|%s.",
                   {"1", "2", "3", "4", "5", "6", "7", "8", "9"},
                   "KMX0001E: 1|2|3|4|5|6|7|8|9."},
        FormatCase{"FewerInsertsThanPlaceholders",
                   7,
                   nullptr,
                   {"SCH", "TAB"},
                   "KMX0007E: User table \"SCH.TAB\" is not enabled for extender \"(null)\".\n"},
        FormatCase{"TenthPlaceholderHasNoInsert",
                   1,
                   "KMX0001E: %s%s%s%s%s%s%s%s%s%s",
                   {"a", "b", "c", "d", "e", "f", "g", "h", "i"},
                   "KMX0001E: abcdefghi(null)"},
        FormatCase{"ExtraInsertsUnused", 9, nullptr, {"x", "y"}, "KMX0009E: Memory allocation error.\n"},
        FormatCase{"MessageZero", 0, "KMX0009E: Memory allocation error.\n", {"x"}, ""},
        FormatCase{"UnknownNumber", 536, nullptr, {"x"}, ""},
        FormatCase{"FarUnknownNumber", 4000000000UL, nullptr, {}, ""},
        FormatCase{"UnknownNumberWithText", 600, "KMX0600W: %s left\n", {"3"}, "KMX0600W: 3 left\n"},
        FormatCase{
            "TextWithoutKmx0GetsItsOwnPrefix", 5, "Disk %s is full", {"C"}, "Disk %s isDisk C is full"},
        FormatCase{"ShortTextWithoutKmx0", 5, "Oops", {}, "OopsOops"},
        FormatCase{"DoublePercent", 1, "KMX0001E: 100%% of %s", {"disk"}, "KMX0001E: 100% of disk"},
        FormatCase{"OtherConversionsStayAsTheyAre", 1, "KMX0001E: %d %x %n %", {"x"}, "KMX0001E: %d %x %n %"},
        FormatCase{"InsertIsNeverAFormat", 291, nullptr, {"%s%n%d%%"}, "KMX0291E: \"%s%n%d%%\"\n"},
        FormatCase{"EmptyText", 5, "", {}, ""}),
    [](const ::testing::TestParamInfo<FormatCase>& i) { return std::string(i.param.name); });

TEST(GetMessageIdentifier, EveryMessageStartsWithItsTenCharacterIdentifier) {
  for (unsigned long n = 1; n <= KMX_MESSAGE_COUNT; ++n) {
    const std::string r = message(n, nullptr);
    ASSERT_GE(r.size(), 10u) << n;
    EXPECT_EQ(r.compare(0, 10, KMXMSGLIST[n], 10), 0) << r;
  }
  // Printing from the eleventh character on leaves the identifier out.
  EXPECT_STREQ(_bestGetMessage(9, nullptr, "kmxmsg.dll", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr) +
                   10,
               "Memory allocation error.\n");
}

TEST(GetMessageLength, LongResultIsCutAtOneThousandCharacters) {
  const std::string big(5000, 'x');
  std::string r = message(291, nullptr, {big.c_str()});
  EXPECT_EQ(r.size(), 1000u);
  EXPECT_EQ(r.substr(0, 11), "KMX0291E: \"");
  EXPECT_EQ(r.back(), 'x');

  // The prefix put in front of a caller's text does not push it past the limit either.
  const std::string longText(1200, 'y');
  r = message(5, longText.c_str());
  EXPECT_EQ(r.size(), 1000u);
  EXPECT_EQ(r, std::string(1000, 'y'));

  // Exactly 1000 characters fit whole.
  const std::string fits = "KMX0001E: " + std::string(990, 'z');
  EXPECT_EQ(message(1, fits.c_str()), fits);
}

TEST(GetMessageThreads, EachThreadHasItsOwnBuffer) {
  constexpr int kThreads = 8;
  std::vector<const char*> buffers(kThreads);
  std::atomic<int> ready{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string mine = std::to_string(t * 1000);
      const std::string expected = "KMX0182I: pid " + mine + "; component 2; function 3; error code -1;\n";
      const char* first = _bestGetMessage(182, nullptr, "kmxmsg.dll", mine.c_str(), "2", "3", "-1", nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
      buffers[t] = first;
      ++ready;
      for (int i = 0; i < 2000; ++i) {
        const char* r = _bestGetMessage(182, KMX0182I_msg, "kmxmsg.dll", mine.c_str(), "2", "3", "-1",
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
        if (r != first || expected != r) ++failures;
      }
      // Let every other thread finish a call after this thread's last one.
      while (ready.load() < kThreads) std::this_thread::yield();
      if (expected != first) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (int a = 0; a < kThreads; ++a)
    for (int b = a + 1; b < kThreads; ++b) EXPECT_NE(buffers[a], buffers[b]);
}

}  // namespace
