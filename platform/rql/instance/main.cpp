// main.cpp: the tool rql: instances, databases, users and SQL of the RQL database manager.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "node_cmd.h"
#include "tool.h"

namespace {

// The usage text: on standard output and 0 when asked for, else on standard error and 2.
int usage(bool asked = false) {
  std::fprintf(asked ? stdout : stderr,
               "usage: rql instance create NAME [--dir DIR] [--owner USER] [--cluster-from DATADIR]\n"
               "       rql instance start|stop|drop NAME\n"
               "       rql instance list\n"
               "       rql db create|drop DB\n"
               "       rql db list\n"
               "       rql sql DB \"STATEMENT\"\n"
               "       rql sql DB -f FILE\n"
               "       rql sql DB\n"
               "       rql user add NAME\n"
               "       rql node add N\n"
               "       rql node list\n"
               "       rql nodegroup redistribute NAME [--nodes LIST]\n");
  return asked ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The arguments without the program name, so a[0] is the command group and a[1] its subcommand
  // (for sql, the database).
  std::vector<std::string> a(argv + 1, argv + argc);
  // Help is recognised only as the sole argument, so "rql help x" falls through to the usage error
  // with status 2.
  if (a.size() == 1 && (a[0] == "help" || a[0] == "-h" || a[0] == "-?" || a[0] == "--help"))
    return usage(true);
  // Every other form needs a group and at least one more word, so "rql" alone or "rql db" ends
  // here.
  if (a.size() < 2) return usage();
  const std::string& group = a[0];
  const std::string& cmd = a[1];
  if (group == "instance") {
    // list takes no name, so it is tested before a name is required; "rql instance list x" goes on
    // and ends in usage at the start/stop/drop check.
    if (cmd == "list" && a.size() == 2) return kmx::rql::instanceList();
    if (a.size() < 3) return usage();
    const std::string& name = a[2];
    if (cmd == "create") {
      std::string dir, owner, clusterFrom;
      // Options come as flag-value pairs in any order; a repeated flag keeps its last value, and
      // an absent one is passed on as an empty string.
      for (size_t i = 3; i < a.size(); i += 2) {
        // A flag at the end without its value makes the whole command a usage error.
        if (i + 1 >= a.size()) return usage();
        if (a[i] == "--dir")
          dir = a[i + 1];
        else if (a[i] == "--owner")
          owner = a[i + 1];
        else if (a[i] == "--cluster-from")
          clusterFrom = a[i + 1];
        else
          return usage();
      }
      return kmx::rql::instanceCreate(name, dir, owner, clusterFrom);
    }
    // start, stop and drop take the name and nothing else.
    if (a.size() != 3) return usage();
    if (cmd == "start") return kmx::rql::instanceStart(name);
    if (cmd == "stop") return kmx::rql::instanceStop(name);
    if (cmd == "drop") return kmx::rql::instanceDrop(name);
    return usage();
  }
  if (group == "db") {
    if (cmd == "list" && a.size() == 2) return kmx::rql::dbList();
    if (a.size() != 3) return usage();
    if (cmd == "create") return kmx::rql::dbCreate(a[2]);
    if (cmd == "drop") return kmx::rql::dbDrop(a[2]);
    return usage();
  }
  if (group == "sql") {
    // Here the second word is the database, not a subcommand.
    const std::string& db = a[1];
    // With neither a statement nor a file the database goes to sqlPrompt.
    if (a.size() == 2) return kmx::rql::sqlPrompt(db);
    if (a.size() == 3) return kmx::rql::sqlArgument(db, a[2]);
    if (a.size() == 4 && a[2] == "-f") return kmx::rql::sqlFile(db, a[3]);
    return usage();
  }
  if (group == "user") {
    if (cmd == "add" && a.size() == 3) return kmx::rql::userAdd(a[2]);
    return usage();
  }
  if (group == "node") {
    if (cmd == "add" && a.size() == 3) return kmx::rql::nodeAdd(a[2]);
    if (cmd == "list" && a.size() == 2) return kmx::rql::nodeList();
    return usage();
  }
  if (group == "nodegroup") {
    // An empty node list tells nodegroupRedistribute to use the group's present nodes.
    if (cmd == "redistribute" && a.size() == 3) return kmx::rql::nodegroupRedistribute(a[2], "");
    if (cmd == "redistribute" && a.size() == 5 && a[3] == "--nodes")
      return kmx::rql::nodegroupRedistribute(a[2], a[4]);
    return usage();
  }
  // Any unknown group gets the usage text and status 2.
  return usage();
}
