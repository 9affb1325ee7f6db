// nodefile.h: the node file "rqlnodes.cfg" of an RQL instance and its environment file
// "rqlrah.env", both in the instance directory (<RQLINSTPROF>/<instance>).
//
// Node file: one line per node (database partition), words separated by blanks: node number,
// host name, [computer name,] logical port. A line of three words has no computer name (the host
// name stands for it). Environment file: lines "NAME=VALUE", exported by rql_all to every program
// it runs.
#ifndef RQL_NODES_NODEFILE_H
#define RQL_NODES_NODEFILE_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kmx::rql {

inline constexpr char kNodeFileName[] = "rqlnodes.cfg";
inline constexpr char kNodeEnvFileName[] = "rqlrah.env";
// Largest node number (the node is written with up to three digits).
inline constexpr int kMaxNodeNumber = 999;

struct NodeLine {
  int number = 0;
  std::string host;
  std::string computer;  // the host name when the line has no computer name
  int port = 0;          // logical port: which of the host's nodes this is
};

// Parses the text of a node file. Blank lines are skipped. Returns false with a message in *err
// for a line that is not "number host [computer] port" with a number of 0 .. 999 and a port of
// 0 .. 999, or for a number listed twice.
bool parseNodeFile(std::string_view text, std::vector<NodeLine>* nodes, std::string* err);

// Reads and parses the node file of the instance directory dir.
bool readNodeFile(const std::string& dir, std::vector<NodeLine>* nodes, std::string* err);

// The line that describes node n: "number host computer port".
std::string nodeLineText(const NodeLine& n);

// Parses the text of an environment file: lines split at the first '='; lines without one, or
// with nothing before it, are dropped; at most 1000 entries; a line is read up to 998
// characters, as the instance tools read it. When tooMany is given it tells whether entries
// past the 1000th were left out.
std::vector<std::pair<std::string, std::string>> parseEnvFile(std::string_view text, bool* tooMany = nullptr);

// Reads the environment file of the instance directory dir; empty when there is none.
std::vector<std::pair<std::string, std::string>> readEnvFile(const std::string& dir);

}  // namespace kmx::rql

#endif
