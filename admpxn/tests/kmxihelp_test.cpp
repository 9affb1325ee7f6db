// kmxihelp_test.cpp: the instance tools' helpers on a registry and files of a temporary directory:
// the database manager's profile and node file, the services file, removing an extender profile
// on the node file's hosts, values, names.
#include "kmxihelp.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "kmxmsg.h"
#include "machine.h"
#include "registry.h"

namespace {

using kmx::os::RegResult;

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class HelperTest : public ::testing::Test {
 protected:
  // Each test gets its own directory from mkdtemp, and RQLREGISTRY is set to a path inside it,
  // overwriting any value already there, before the test makes any registry call. The registry the
  // tests write therefore lives under that directory and goes with it in TearDown.
  void SetUp() override {
    char tmpl[] = "/tmp/kmxihelp.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("RQLREGISTRY", (dir_ + "/reg").c_str(), 1);
  }
  // The whole directory goes at once, registry included. The single quotes are enough here because
  // mkdtemp only replaces the six X's of a template that has no quote in it.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // An RQL profile for instance whose directory holds a node file with text (none: null).
  void makeInstance(const std::string& instance, const char* nodeText) {
    const std::string key = std::string(kRqlProfilesKey) + "\\" + instance;
    // The profile value is the directory followed by one NUL, as a stored text value keeps its
    // terminator; the cases below expect the directory back without it.
    ASSERT_EQ(kmx::os::regSetValue(nullptr, key, kRqlInstProf, dir_ + std::string(1, '\0')), RegResult::ok);
    // A null text leaves no instance directory at all, which the NOFILE case uses to get code 7.
    if (!nodeText) return;
    ASSERT_EQ(mkdir((dir_ + "/" + instance).c_str(), 0755), 0);
    writeFile(dir_ + "/" + instance + "/rqlnodes.cfg", nodeText);
  }

  std::string dir_;
};

// The owner is the third word when the first line has four words or more, and the second word when
// it has three. A line of fewer words, or an empty file, gives 8 and leaves the owner untouched,
// while the profile and node path are still set.
TEST_F(HelperTest, InstanceInfoTakesTheOwnerByTheNumberOfWords) {
  struct Case {
    const char* nodeText;
    int rc;
    const char* owner;
  } cases[] = {
      {"0 host.example.org NODEPC 0\n1 other x 1\n", 0, "NODEPC"},
      {"0 host.example.org NODEPC 0 extra\n", 0, "NODEPC"},
      {"0 host.example.org 0\n", 0, "host.example.org"},
      {"0 lastline 0", 0, "lastline"},  // no line end
      {"0 host\n", 8, "untouched"},
      {"", 8, "untouched"},
  };
  // The counter gives each case its own instance, so the profiles of earlier cases never
  // interfere.
  int n = 0;
  for (const auto& c : cases) {
    const std::string inst = "INST" + std::to_string(n++);
    makeInstance(inst, c.nodeText);
    std::string prof = "untouched", node = "untouched", owner = "untouched";
    EXPECT_EQ(kmx_rqlinstinfo(inst, &prof, &node, &owner), c.rc) << c.nodeText;
    EXPECT_EQ(owner, c.owner) << c.nodeText;
    EXPECT_EQ(prof, dir_);
    EXPECT_EQ(node, dir_ + "/" + inst + "/rqlnodes.cfg");
  }
}

// Code 5 means no profile key and code 6 a key without the value; both leave all three outputs as
// they were. Code 7, a missing node file, has already set the node path but not the owner.
TEST_F(HelperTest, InstanceInfoFailuresLeaveOutputsAsTheySay) {
  std::string prof = "p", node = "n", owner = "o";
  EXPECT_EQ(kmx_rqlinstinfo("NOPROFILE", &prof, &node, &owner), 5);
  EXPECT_EQ(prof + node + owner, "pno");

  ASSERT_EQ(kmx::os::regCreateKey(nullptr, std::string(kRqlProfilesKey) + "\\NOVALUE"), RegResult::ok);
  EXPECT_EQ(kmx_rqlinstinfo("NOVALUE", &prof, &node, &owner), 6);
  EXPECT_EQ(prof + node + owner, "pno");

  makeInstance("NOFILE", nullptr);
  EXPECT_EQ(kmx_rqlinstinfo("NOFILE", &prof, &node, &owner), 7);
  EXPECT_EQ(node, dir_ + "/NOFILE/rqlnodes.cfg");  // set before the file is opened
  EXPECT_EQ(owner, "o");

  // The profile key is matched without regard to case and its spelling names the directory.
  makeInstance("Shop", "0 h 0\n");
  EXPECT_EQ(kmx_rqlinstinfo("SHOP", &prof, &node, &owner), 0);
  EXPECT_EQ(node, dir_ + "/Shop/rqlnodes.cfg");
  EXPECT_EQ(kmx_instance_key("sHOP"), "Shop");
  EXPECT_EQ(kmx_instance_key("OTHER"), "OTHER");
}

// With def asked for, 6 reports the missing default value; with def null, 7 reports the missing
// path. Once the path is stored with its NUL, it comes back without it, and def stays untouched
// because it was not asked for.
TEST_F(HelperTest, RqlInfoReportsWhichValueIsMissing) {
  std::string path = "untouched", def = "untouched";
  EXPECT_EQ(kmx_rqlinfo(&path, &def), 5);
  ASSERT_EQ(kmx::os::regCreateKey(nullptr, kRqlGlobalKey), RegResult::ok);
  EXPECT_EQ(kmx_rqlinfo(&path, &def), 6);
  EXPECT_EQ(kmx_rqlinfo(&path, nullptr), 7);
  ASSERT_EQ(kmx::os::regSetValue(nullptr, kRqlGlobalKey, kRqlPath, std::string("/opt/rql\0", 9)),
            RegResult::ok);
  EXPECT_EQ(kmx_rqlinfo(&path, nullptr), 0);
  EXPECT_EQ(path, "/opt/rql");
  EXPECT_EQ(def, "untouched");
}

TEST_F(HelperTest, ValuesAreTextWithTheirNulAndFailedReadsChangeNothing) {
  KmxKey parent{"", "SOFTWARE\\KTX\\RQL Extenders"}, key;
  ASSERT_EQ(kmx_create_key(parent, "PROFILES\\A", &key), 0);
  EXPECT_EQ(key.path, "SOFTWARE\\KTX\\RQL Extenders\\PROFILES\\A");
  ASSERT_EQ(kmx_set_key_value_sz(key, "RQLMMTEMP", "/tmp/x"), 0);
  kmx::os::RegValue raw;
  ASSERT_EQ(kmx::os::regGetValue(nullptr, key.path, "RQLMMTEMP", &raw), RegResult::ok);
  EXPECT_EQ(raw.data, std::string("/tmp/x\0", 7));
  std::string v = "before";
  EXPECT_EQ(kmx_get_key_value_sz(key, "MISSING", &v), 2);
  EXPECT_EQ(v, "before");
  ASSERT_EQ(kmx::os::regSetValue(nullptr, key.path, "LONG", std::string(400, 'x')), RegResult::ok);
  EXPECT_EQ(kmx_get_key_value_sz(key, "LONG", &v), 0);
  // A 400-character value comes back cut to kValueBufSize - 1 characters, and the call still
  // returns 0.
  EXPECT_EQ(v.size(), kValueBufSize - 1);
  KmxKey none;
  EXPECT_EQ(kmx_open_key("SOFTWARE\\KTX\\NOPE", &none), 2);
  EXPECT_EQ(kmx_open_remote_key("no-such-machine-anywhere", key.path, &none), 53);
  EXPECT_EQ(kmx_open_remote_key(kmx::os::computerName(), key.path, &none), 0);
}

TEST_F(HelperTest, PortsAreFoundInTheServicesFile) {
  const std::string services = dir_ + "/services";
  writeFile(services,
            "# Network services 5003/tcp\n"
            "ftp\t\t21/tcp\n"
            "lonely\n"
            "\n"
            "ssh 22/udp  # comment 5001\n"
            "last 5005/tcp");  // no line end
  // Text after # is ignored, so 5003 and 5001 are never seen, and the line without a port counts
  // for nothing. 1 means a hit in the first range and 2 a hit in the second; the first range is
  // checked first, as the 21 and 5005 row shows. The last two rows, whose bounds lie outside 1 to
  // 65535, report 0 although the file's ports fall inside them.
  struct Case {
    int rs, re, ts, te, result;
  } cases[] = {
      {5000, 5010, -1, -1, 1}, {-1, -1, 5000, 5010, 2},   {4000, 4010, 5000, 5010, 2},
      {21, 21, 5005, 5005, 1}, {1, 20, -1, -1, 0},        {23, 5004, -1, -1, 0},
      {-1, 100000, -1, -1, 0}, {0, 100000, 0, 100000, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kmx_valid_ports(c.rs, c.re, c.ts, c.te, services.c_str()), c.result)
        << c.rs << "," << c.re << " " << c.ts << "," << c.te;
  // A file that cannot be opened or read gives -1 rather than 0, so it is never mistaken for free
  // ports.
  EXPECT_EQ(kmx_valid_ports(1, 65535, -1, -1, (dir_ + "/missing").c_str()), -1);
  EXPECT_EQ(kmx_valid_ports(1, 65535, -1, -1, dir_.c_str()), -1);  // a directory cannot be read
}

TEST_F(HelperTest, DeleteRegistryVisitsEachHostOnce) {
  const std::string host = hostName();
  auto profile = [](const char* inst) { return kmx_profile_key(inst); };
  auto present = [](const std::string& key) {
    std::vector<std::string> n;
    return kmx::os::regListSubkeys(nullptr, key, &n) == RegResult::ok;
  };
  // Two logical nodes of this host, written once by its full name and once in upper case.
  std::string upper = host;
  kmx_upper(upper);
  // Both lines name this machine, once as its name and once in upper case; 0 together with the
  // profile being gone shows that both spellings are taken as one host.
  writeFile(dir_ + "/two.cfg", "0 " + host + " 0\n1 " + upper + " 1\n");
  ASSERT_EQ(kmx::os::regSetValue(nullptr, profile("TWO"), "X", "1"), RegResult::ok);
  EXPECT_EQ(delete_registry(dir_ + "/two.cfg", "TWO"), 0);
  EXPECT_FALSE(present(profile("TWO")));
  // A profile already gone counts as deleted.
  EXPECT_EQ(delete_registry(dir_ + "/two.cfg", "TWO"), 0);
  // A host that cannot be reached fails, the others are still deleted.
  writeFile(dir_ + "/far.cfg", "0 " + host + " 0\n1 no-such-machine-anywhere 0\n");
  ASSERT_EQ(kmx::os::regSetValue(nullptr, profile("FAR"), "X", "1"), RegResult::ok);
  // The unreachable host makes the result 1, yet this machine's profile is deleted all the same.
  EXPECT_EQ(delete_registry(dir_ + "/far.cfg", "FAR"), 1);
  EXPECT_FALSE(present(profile("FAR")));
  // Without a node file this machine's profile goes.
  ASSERT_EQ(kmx::os::regSetValue(nullptr, profile("ORPHAN"), "X", "1"), RegResult::ok);
  EXPECT_EQ(delete_registry(dir_ + "/missing.cfg", "ORPHAN"), 0);
  EXPECT_FALSE(present(profile("ORPHAN")));
}

TEST(HelperNames, InstanceNamesAreLettersDigitsAndUnderscores) {
  // A name starts with a letter, goes on with letters, digits or underscores, and runs from 1 to
  // 28 characters; the 29-character case fails.
  for (const char* ok : {"A", "SHOP", "shop_1", "a234567890123456789012345678"})
    EXPECT_TRUE(kmx_valid_instance(ok)) << ok;
  for (const char* bad :
       {"", "../x", "a b", "SHOP;id", "1ABC", "_A", "a2345678901234567890123456789", "A/B", "A\\B"})
    EXPECT_FALSE(kmx_valid_instance(bad)) << bad;
}

TEST(HelperNames, LinesAreReadWithTheirLimitAndTheLastWithoutLineEnd) {
  char tmpl[] = "/tmp/kmxilines.XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  writeFile(tmpl, "one two\n" + std::string(20, 'x') + "\n\nlast");
  std::vector<std::string> lines;
  // Lines longer than the limit of 10 are cut to 10 characters, the empty line is kept, and the
  // last line is read even without a line end.
  ASSERT_TRUE(kmx_read_lines(tmpl, 10, &lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"one two", std::string(10, 'x'), "", "last"}));
  // Words are split on spaces, tabs and the carriage return.
  EXPECT_EQ(kmx_words(" a \t b  c\r"), (std::vector<std::string>{"a", "b", "c"}));
  unlink(tmpl);
  // Once the file is unlinked, reading it returns false.
  EXPECT_FALSE(kmx_read_lines(tmpl, 10, &lines));
}

TEST(HelperNames, MessagesKeepTheirCatalogueText) {
  EXPECT_EQ(kmx_message_body(446, KMX0446I_msg), " [-q:datapath (ZEP)]");
  EXPECT_EQ(kmx_message_body(438, KMX0438I_msg), " Installed instances");
  EXPECT_EQ(kmx_format("%s=%d", "A", 7), "A=7");
}

}  // namespace
