// kmxstart.cpp: starts the supervisor kmxssd on every node of the current RQL instance, or on
// the one selected node, through the all-partitions command rql_all.
//
//   kmxstart [NODENUM n] [arguments passed on to kmxssd]
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kmxihelp.h"
#include "kmxmsg.h"

namespace {

constexpr int kUsage = 1, kNoNodeFile = 3, kNoSuchNode = 4, kNodeFailed = 5;

}  // namespace

int main(int argc, char** argv) {
  bool selected = false;
  std::string node, extra;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "NODENUM") == 0 || std::strcmp(argv[i], "nodenum") == 0) {
      if (i + 1 >= argc) {
        kmx_message(stdout, 451, KMX0451I_msg);
        return kUsage;
      }
      selected = true;
      node = argv[++i];
    } else {
      extra += std::string(argv[i]) + " ";
    }
  }
  std::string instance, nodeFile;
  kmx_node_lookup(&instance, &nodeFile);
  // The instance name goes into every node's command: another is refused before anything runs.
  if (!instance.empty() && !kmx_valid_instance(instance)) {
    kmx_message(stdout, 451, KMX0451I_msg);
    return kUsage;
  }
  if (nodeFile.empty()) {
    kmx_message(stderr, 424, KMX0424E_msg);
    return kNoNodeFile;
  }
  std::vector<std::string> lines;
  if (!kmx_read_lines(nodeFile, kNodeLineMax, &lines)) {
    kmx_message(stderr, 421, KMX0421E_msg, "rqlnodes.cfg", std::to_string(errno).c_str());
    return kNoNodeFile;
  }
  const std::string owner = lines.empty() ? std::string() : kmx_owner_of(kmx_words(lines[0]));
  bool matched = false, failed = false;
  for (const std::string& line : lines) {
    const std::vector<std::string> w = kmx_words(line);
    if (w.empty()) continue;
    if (selected && w[0] != node) continue;
    matched = true;
    if (!kmx_is_node_number(w[0])) {
      std::fprintf(stderr, "kmxstart: '%s' in rqlnodes.cfg is no node number\n", w[0].c_str());
      failed = true;
      continue;
    }
    const std::string text = "kmxssd -1 " + w[0] + " " + instance + " " + owner + " " + extra;
    const int rc = kmx_run_on_node(w[0], text);
    if (rc != 0) {
      std::fprintf(stderr, "system failed (2), rc = %d\n", rc);
      failed = true;
    }
  }
  if (selected && !matched) {
    kmx_message(stderr, 452, KMX0452E_msg, node.c_str());
    return kNoSuchNode;
  }
  return failed ? kNodeFailed : 0;
}
