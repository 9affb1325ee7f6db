// nodefile_test.cpp: reading the node file and the environment file of an instance.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nodefile.h"

namespace {

using kmx::rql::NodeLine;

TEST(NodeFile, LinesOfThreeAndFourWords) {
  std::vector<NodeLine> nodes;
  std::string err;
  // Blank lines are skipped, a trailing carriage return is dropped, and runs of blanks or tabs
  // separate words, so this text yields exactly three nodes.
  ASSERT_TRUE(kmx::rql::parseNodeFile("0 alpha 0\n\n1 alpha ALPHA 1\r\n  2\tbeta  BETA 0", &nodes, &err))
      << err;
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].number, 0);
  EXPECT_EQ(nodes[0].host, "alpha");
  EXPECT_EQ(nodes[0].computer, "alpha");  // no computer name: the host name stands for it
  EXPECT_EQ(nodes[0].port, 0);
  EXPECT_EQ(nodes[1].computer, "ALPHA");
  EXPECT_EQ(nodes[1].port, 1);
  EXPECT_EQ(nodes[2].number, 2);
  EXPECT_EQ(nodes[2].host, "beta");
  // Only the four-word form is checked on the way back: number, host, computer and port joined by
  // single blanks.
  EXPECT_EQ(kmx::rql::nodeLineText(nodes[1]), "1 alpha ALPHA 1");
}

TEST(NodeFile, RefusesMalformedLines) {
  const std::vector<std::string> bad = {
      "0 alpha",              // too few words
      "0 alpha A 0 extra",    // too many
      "x alpha 0",            // number not decimal
      "1000 alpha 0",         // number beyond three digits
      "-1 alpha 0",           // negative
      "0 alpha A p",          // port not decimal
      "0 alpha 0\n0 beta 0",  // a number listed twice
  };
  // Each text must be refused with a non-empty error; the duplicate case shows the check spans
  // lines, not just one line.
  for (const auto& text : bad) {
    std::vector<NodeLine> nodes;
    std::string err;
    EXPECT_FALSE(kmx::rql::parseNodeFile(text, &nodes, &err)) << text;
    EXPECT_FALSE(err.empty()) << text;
  }
}

TEST(EnvFile, SplitsAtTheFirstEqualsSign) {
  auto env = kmx::rql::parseEnvFile(
      "RQLINSTANCE=INST1\nno equals sign\n=nameless\nRQLMMINSTOWNER=HOST=X\r\nEMPTY=\n");
  // Of five lines, "no equals sign" and "=nameless" yield no entry, and the CRLF line loses its
  // carriage return.
  ASSERT_EQ(env.size(), 3u);
  EXPECT_EQ(env[0], std::make_pair(std::string("RQLINSTANCE"), std::string("INST1")));
  EXPECT_EQ(env[1], std::make_pair(std::string("RQLMMINSTOWNER"), std::string("HOST=X")));
  EXPECT_EQ(env[2], std::make_pair(std::string("EMPTY"), std::string("")));
}

TEST(EnvFile, KeepsAtMostAThousandEntriesOf998Characters) {
  std::string text;
  // 1005 entries: the first 1000 are kept and tooMany is set.
  for (int i = 0; i < 1005; ++i) text += "V" + std::to_string(i) + "=x\n";
  bool tooMany = false;
  EXPECT_EQ(kmx::rql::parseEnvFile(text, &tooMany).size(), 1000u);
  EXPECT_TRUE(tooMany);
  std::string full;
  // Exactly 1000 entries do not set tooMany, and the interleaved lines without '=' count toward
  // nothing.
  for (int i = 0; i < 1000; ++i) full += "V" + std::to_string(i) + "=x\nno entry\n";
  EXPECT_EQ(kmx::rql::parseEnvFile(full, &tooMany).size(), 1000u);
  EXPECT_FALSE(tooMany);
  auto env = kmx::rql::parseEnvFile("LONG=" + std::string(2000, 'a') + "\n");
  ASSERT_EQ(env.size(), 1u);
  // The line is cut at 998 characters; "LONG=" takes 5, leaving a 993-character value.
  EXPECT_EQ(env[0].second.size(), 998u - 5u);
}

}  // namespace
