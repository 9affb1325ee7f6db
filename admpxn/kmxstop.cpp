// kmxstop.cpp: asks the supervisor kmxssd of every node of the current RQL instance to shut
// down, through the all-partitions command rql_all. It takes no argument: -h, -? and --help
// print the usage and end with 0, any other word gets the usage and 1, and nothing is stopped.
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "kmxihelp.h"
#include "kmxmsg.h"

namespace {

constexpr int kUsage = 1, kNoNodeFile = 3, kNodeFailed = 5;
// kmxssd's answer when no supervisor runs on the node: nothing to stop, no failure.
constexpr int kNoSupervisor = 4;
// kmxssd's answer when a supervisor runs there but this account may not reach it (kmxssd
// has said so, naming the permission): it runs on, a failure.
constexpr int kNoAccess = 11;

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const bool help = argc == 2 && kmx_help_word(argv[1]);
    if (!help)
      std::fprintf(stderr, "kmxstop: '%s' is no argument of kmxstop; nothing was stopped\n", argv[1]);
    std::fputs("Usage: kmxstop\n", stdout);
    return help ? 0 : kUsage;
  }
  std::string instance, nodeFile;
  kmx_node_lookup(&instance, &nodeFile);
  std::vector<std::string> lines;
  // An instance name that is no name has no node file to read.
  if (!kmx_valid_instance(instance) || nodeFile.empty() || !kmx_read_lines(nodeFile, kNodeLineMax, &lines)) {
    const int err = nodeFile.empty() || !kmx_valid_instance(instance) ? ENOENT : errno;
    kmx_message(stderr, 421, KMX0421E_msg, "rqlnodes.cfg", std::to_string(err).c_str());
    return kNoNodeFile;
  }
  const std::string owner = lines.empty() ? std::string() : kmx_owner_of(kmx_words(lines[0]));
  bool failed = false;
  for (const std::string& line : lines) {
    const std::vector<std::string> w = kmx_words(line);
    if (w.empty()) continue;
    if (!kmx_is_node_number(w[0])) {
      std::fprintf(stderr, "kmxstop: '%s' in rqlnodes.cfg is no node number\n", w[0].c_str());
      failed = true;
      continue;
    }
    const int rc = kmx_run_on_node(w[0], "kmxssd -1 -s " + w[0] + " " + instance + " " + owner);
    if (rc == kNoSupervisor) continue;  // nothing to stop on this node
    if (rc == kNoAccess) {
      std::fprintf(stderr,
                   "kmxstop: the supervisor of node %s was not stopped: this account may not reach it "
                   "(run kmxstop as the instance's administrator)\n",
                   w[0].c_str());
      failed = true;
    } else if (rc != 0) {
      std::fprintf(stderr, "system failed (2), rc = %d\n", rc);
      failed = true;
    }
  }
  return failed ? kNodeFailed : 0;
}
