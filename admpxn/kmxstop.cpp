// kmxstop.cpp: asks the supervisor kmxssd of every node of the current RQL instance to shut
// down, through the all-partitions command rql_all, and waits until each one stopped no longer
// answers on its pipes, so that the next step (kmxidrop) finds none. It takes no argument: -h,
// -? and --help print the usage and end with 0, any other word gets the usage and 1, and nothing
// is stopped.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "istring.h"
#include "kmxenv.h"
#include "kmxihelp.h"
#include "kmxmsg.h"

namespace {

constexpr int kUsage = 1, kNoNodeFile = 3, kNodeFailed = 5;
// kmxssd's answer when no supervisor runs on the node: nothing to stop, no failure.
constexpr int kNoSupervisor = 4;
// kmxssd's answer when a supervisor runs there but this account may not reach it (kmxssd
// has said so, naming the permission): it runs on, a failure.
constexpr int kNoAccess = 11;
// How long the stopped supervisors get, all together, to leave their pipes: a supervisor
// answers the shutdown and then stops its request servers' keepers and closes its pipes.
constexpr std::chrono::seconds kGoneBound(60);

// Whether the supervisor of node still answers on its node pipe, or (node 0) the control pipe.
bool answers(const std::string& node) {
  const std::string pipe = kmx_format("NODE%04d/SSDSERV", std::atoi(node.c_str()));
  return Connection::exists(IString(pipe.c_str())) ||
         (std::atoi(node.c_str()) == 0 && Connection::exists(IString("SSDSERV")));
}

// Waits until none of the stopped nodes' supervisors answers; false, after naming each that
// still does past the bound.
bool waitUntilGone(const std::vector<std::string>& stopped) {
  const auto end = std::chrono::steady_clock::now() + kGoneBound;
  bool all = true;
  for (const std::string& node : stopped) {
    while (answers(node)) {
      if (std::chrono::steady_clock::now() >= end) {
        std::fprintf(stderr, "kmxstop: the supervisor of node %s still answers on its pipe\n", node.c_str());
        all = false;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return all;
}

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
  // The pipes waited for below are the instance's.
  _bestSetInstanceName(instance.c_str());
  bool failed = false;
  std::vector<std::string> stopped;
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
    } else {
      stopped.push_back(w[0]);
    }
  }
  if (!waitUntilGone(stopped)) failed = true;
  return failed ? kNodeFailed : 0;
}
