// Tests of the message help table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "clp_test_util.h"
#include "clpmsg.h"
#include "kmxmsg.h"
#include "msghelp.h"

using namespace kmx::clp;
using clptest::CaptureStdout;

namespace {
// Runs the help display for one id text and returns everything it printed to standard output. The
// copy gives displayCmd the writable char pointer it takes, so the caller's string is left alone.
std::string help(const std::string& text) {
  std::string t = text;
  CaptureStdout cap;
  displayCmd(&t[0]);
  return cap.stop();
}
}  // namespace

TEST(MessageHelp, Lookups) {
  // Message 7 is built straight from the catalogue with its three named inserts and a line end,
  // because the help output for it must match that text exactly.
  std::string m7 =
      std::string(_bestGetMessage(7, nullptr, "kmxmsg.dll", "[tabschema]", "[tabname]", "[extender_name]",
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) +
      "\n";
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {"kmx7", m7},
      {"KMX0067E", Msg(67) + "\n"},
      {"kmx67", Msg(67) + "\n"},
      {"KMX0225I", "msg id = 225 ?????\n"},
      {"KMX", "msg id = 0 ?????\n"},
      {"KMX9999", "msg id = 9999 ?????\n"},
      {"CONNECT", ""},
      {"KMX0470I", Msg(470, {"[subsytem_name]"}) + "\n"},
      {"KMX0195I",
       Msg(195, {"[pid]", "[tid]", "[type]", "[component]", "[function]", "[trace_point]", "[number]"}) +
           "\n"},
      {"KMX0507E", Msg(507) + "\n"},  // its one insert has no name
      {"KMX0205E", Msg(205) + "\n"},  // a name for an insert the text does not have
      // Each insert is named by what its message's text says it is.
      {"KMX0034I", Msg(34, {"[database_name]"}) + "\n"},
      {"KMX0054E", Msg(54, {"[database_name]"}) + "\n"},
      {"KMX0071E", Msg(71, {"[database_name]"}) + "\n"},
      {"KMX0092E", Msg(92, {"[column_name]", "[extender_name]"}) + "\n"},
      {"KMX0179E", Msg(179, {"[handle]"}) + "\n"},
      {"KMX0399E", Msg(399, {"[extender_name]", "[rc]", "[error_msg]"}) + "\n"},
      {"KMX0529E", Msg(529, {"[_group_]", "[_userid_]"}) + "\n"},
      {"KMX0531E", Msg(531, {"[_os_]", "[_ver_]"}) + "\n"},
      {"KMX0533E", Msg(533, {"[_api_]"}) + "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(help(c.text), c.want) << c.text;
  EXPECT_NE(help("kmx7").find("\"[tabschema].[tabname]\""), std::string::npos);
}

TEST(MessageHelp, EveryEntryFormats) {
  // 535 ids minus the 11 listed without an entry gives 524, the count checked again after the
  // loop.
  EXPECT_EQ(helpEntryCount(), 524);
  const int noEntry[] = {225, 226, 227, 228, 229, 230, 233, 234, 238, 274, 291};
  int withEntry = 0;
  for (int n = 1; n <= 535; ++n) {
    std::string out = help("KMX" + std::to_string(n));
    bool missing = std::find(std::begin(noEntry), std::end(noEntry), n) != std::end(noEntry);
    if (missing) {
      EXPECT_EQ(out, "msg id = " + std::to_string(n) + " ?????\n");
      continue;
    }
    ++withEntry;
    char id[8];
    // For 7 this gives "KMX0007": seven characters plus the NUL fill id[8]. The output must start
    // with that padded id.
    std::snprintf(id, sizeof id, "KMX%04d", n);
    EXPECT_EQ(out.compare(0, 7, id), 0) << n << ": " << out;
    EXPECT_EQ(out.find("%s"), std::string::npos) << n;
    // Message 507 is exempt from the "(null)" check; its one insert has no name (see the Lookups
    // case).
    if (n != 507) {
      EXPECT_EQ(out.find("(null)"), std::string::npos) << n << ": " << out;
    }
    EXPECT_EQ(out.back(), '\n');
  }
  EXPECT_EQ(withEntry, 524);
}
