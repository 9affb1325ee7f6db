// node_cmd.cpp: rql node add|list (the instance's node file) and rql nodegroup redistribute
// (the partition map of a node group in the instance's databases).
#include "node_cmd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <vector>

#include "kmxapi.h"
#include "machine.h"
#include "nodefile.h"
#include "owner_file.h"
#include "profile.h"
#include "tool.h"

namespace kmx::rql {
namespace {

// Accepts one to three decimal digits only, so the value lies in 0..999 and std::stoi cannot
// overflow; leading zeros pass ("007" gives 7), while signs, blanks and the empty string are
// refused.
bool nodeNumber(const std::string& s, int* out) {
  if (s.empty() || s.size() > 3 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  *out = std::stoi(s);
  return true;
}

// "0,1,2" (blanks allowed around the numbers) into node numbers; false when it is not such a list.
bool parseNodeList(const std::string& text, std::vector<int>* out) {
  out->clear();
  size_t pos = 0;
  // The loop also runs for the text after the last comma (pos equal to the size), so an empty
  // text, a trailing comma or ",," yields an empty item and false. For "0, 2": items "0" and " 2"
  // give 0 and 2, then pos becomes 5, past the size 4, and the loop stops.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(pos, comma - pos);
    // Only blanks are trimmed; a tab in an item makes nodeNumber refuse it.
    size_t b = item.find_first_not_of(' '), e = item.find_last_not_of(' ');
    int n;
    if (b == std::string::npos || !nodeNumber(item.substr(b, e - b + 1), &n)) return false;
    out->push_back(n);
    pos = comma + 1;
  }
  return !out->empty();
}

}  // namespace

int nodeAdd(const std::string& number) {
  int n;
  // Status 2 marks a usage error, unlike the status 1 of the failures below.
  if (!nodeNumber(number, &n)) {
    fail("\"" + number + "\" is not a node number (0 to 999)");
    return 2;
  }
  std::string dir = currentInstanceDirOrFail(nullptr);
  if (dir.empty()) return 1;
  std::vector<NodeLine> nodes;
  std::string err;
  if (!readNodeFile(dir, &nodes, &err)) {
    fail(err);
    return 1;
  }
  NodeLine line;
  line.number = n;
  line.host = hostName();
  line.computer = kmx::os::computerName();
  // The number must be unused anywhere in the instance, while only ports of nodes on this same
  // host are collected; the port then climbs from NodeLine's starting value past every taken one,
  // so with ports 0, 1 and 3 taken a start of 0 ends at 2.
  std::set<int> ports;
  for (const auto& x : nodes) {
    if (x.number == n) {
      fail("node " + number + " is already a node of the instance");
      return 1;
    }
    if (x.host == line.host) ports.insert(x.port);
  }
  while (ports.count(line.port)) ++line.port;
  if (line.port > kMaxNodeNumber) {
    fail("this machine has no free logical port for another node");
    return 1;
  }
  // The node file lies in the owner's directory: read and replaced (through a new file renamed
  // over it, so that a reader meets the old list or the new one) as the owner, no link followed.
  try {
    // The owner is taken from the instance's data directory, and both file operations below run as
    // that account.
    const Account owner = directoryOwner(dir + "/data");
    // The raw text is read again rather than rebuilt from the parsed lines, so the new line is
    // appended to the file as it stands; true admits a node file owned by root.
    std::string text = readOwnerFile(owner, dir, kNodeFileName, true);
    // Without this, a last line lacking its newline would be joined to the new one.
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += nodeLineText(line) + "\n";
    writeOwnerFile(owner, dir, kNodeFileName, text, 0644);
  } catch (const Error& e) {
    fail(e.what());
    return 1;
  }
  return 0;
}

int nodeList() {
  std::string dir = currentInstanceDirOrFail(nullptr);
  if (dir.empty()) return 1;
  std::vector<NodeLine> nodes;
  std::string err;
  if (!readNodeFile(dir, &nodes, &err)) {
    fail(err);
    return 1;
  }
  // Lines are printed in node-file order.
  for (const auto& x : nodes) std::printf("%s\n", nodeLineText(x).c_str());
  return 0;
}

int nodegroupRedistribute(const std::string& nameArg, const std::string& nodeListArg) {
  // Name and list are checked before any file or server is touched, so a bad one is a usage error
  // with status 2.
  if (!isPlainName(nameArg) || nameArg.size() > 18) {
    fail("\"" + nameArg +
         "\" is not a valid node group name (1 to 18 letters, digits and _, starting with a letter)");
    return 2;
  }
  // The upper-cased name is used both in the lookup and in the redistribution call.
  const std::string name = upperCase(nameArg);
  std::vector<int> targets;
  if (!nodeListArg.empty() && !parseNodeList(nodeListArg, &targets)) {
    fail("\"" + nodeListArg + "\" is not a list of node numbers separated by commas");
    return 2;
  }
  std::string dir = currentInstanceDirOrFail(nullptr);
  if (dir.empty()) return 1;
  std::vector<NodeLine> nodes;
  std::string err;
  if (!readNodeFile(dir, &nodes, &err)) {
    fail(err);
    return 1;
  }
  for (int t : targets) {
    bool listed = false;
    for (const auto& x : nodes) listed = listed || x.number == t;
    if (!listed) {
      fail("node " + std::to_string(t) + " is not a node of the instance (rql node add)");
      return 1;
    }
  }
  std::string array;  // the node list as an array literal, or null for the group's own nodes
  // Targets 0 and 2 become "{0,2}", cast by the server to smallint[]; with no targets the string
  // stays empty and is sent below as SQL NULL.
  for (int t : targets) array += (array.empty() ? "{" : ",") + std::to_string(t);
  if (!array.empty()) array += "}";

  std::vector<std::string> dbs;
  {
    Conn admin(adminConnect(dir, "postgres"));
    if (!admin) return 1;
    // Only databases that accept connections are visited, leaving out postgres and the two
    // templates, in name order.
    Result r(PQexec(admin.get(),
                    "SELECT datname FROM pg_database WHERE datallowconn AND datname NOT IN "
                    "('postgres','template0','template1') ORDER BY 1"));
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
      fail(std::string("could not list the databases: ") + PQresultErrorMessage(r.get()));
      return 1;
    }
    for (int i = 0; i < PQntuples(r.get()); ++i) dbs.emplace_back(PQgetvalue(r.get(), i, 0));
  }
  int found = 0;
  for (const auto& db : dbs) {
    Conn c(adminConnect(dir, db));
    if (!c) return 1;
    const char* has[1] = {name.c_str()};
    // A database lacking sysktx.nodegroups, or lacking the group in it, gives an error or no row,
    // and is skipped without a message.
    Result h(PQexecParams(c.get(),
                          "SELECT 1 FROM pg_class WHERE oid = to_regclass('sysktx.nodegroups') AND "
                          "EXISTS (SELECT 1 FROM sysktx.nodegroups WHERE ngname = $1)",
                          1, nullptr, has, nullptr, nullptr, 0));
    if (PQresultStatus(h.get()) != PGRES_TUPLES_OK || PQntuples(h.get()) == 0) continue;
    ++found;
    // A null pointer for $2 sends SQL NULL.
    const char* vals[2] = {name.c_str(), array.empty() ? nullptr : array.c_str()};
    Result r(PQexecParams(c.get(), "SELECT sysktx.rql_redistribute_nodegroup($1, $2::smallint[])", 2, nullptr,
                          vals, nullptr, nullptr, 0));
    // A failure stops at this database; databases handled before it keep their new maps, their
    // lines already printed.
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
      const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
      std::string msg = PQresultErrorMessage(r.get());
      while (!msg.empty() && msg.back() == '\n') msg.pop_back();
      // Trailing newlines of the server's message are dropped so the SQLSTATE follows on the same
      // line.
      fail("could not redistribute the node group \"" + name + "\" in \"" + db + "\": " + msg +
           (state ? std::string(" (SQLSTATE ") + state + ")" : ""));
      return 1;
    }
    // The function's single value is printed as the number of moved partitions.
    std::printf("%s: node group %s redistributed, %s partitions moved\n", db.c_str(), name.c_str(),
                PQgetvalue(r.get(), 0, 0));
  }
  // found counts databases that had the group, so a name present nowhere is a failure even when
  // every database was reachable.
  if (found == 0) {
    fail("no database of the instance has the node group \"" + name + "\"");
    return 1;
  }
  return 0;
}

}  // namespace kmx::rql
