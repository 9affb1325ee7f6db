// nodes.cpp: the node table and its loader.
#include "nodes.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "kmxenv.h"
#include "kmxpath.h"
#include "kmxproc.h"
#include "nodefile.h"
#include "profile.h"

namespace {

// "first,last" with blanks allowed around the numbers: both ports 1 .. 65535 and first
// not above last. False when the text is not of that form.
bool parsePortRange(const std::string& text, long* first, long* last) {
  // The read position p is shared with the lambda below, so each call to it continues where the
  // previous one stopped.
  const char* p = text.c_str();
  // Skips blanks, reads digits and fails as soon as the running value passes 65535, so the long
  // never overflows. It then skips trailing blanks and refuses 0 or a missing number.
  auto number = [&p](long* out) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p < '0' || *p > '9') return false;
    long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
      v = v * 10 + (*p - '0');
      if (v > 65535) return false;
    }
    while (*p == ' ' || *p == '\t') ++p;
    *out = v;
    return v > 0;
  };
  // Exactly one comma and nothing after the second number: " 6000 , 6010" gives 6000 and 6010,
  // while "6000,6010x" and "6000" are refused.
  if (!number(first) || *p++ != ',' || !number(last) || *p != '\0') return false;
  return *first <= *last;
}

// For "/a/b/nodes" this gives "/a/b"; a name with no slash gives ".".
std::string directoryOf(const std::string& file) {
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

}  // namespace

// The port is fixed at construction from the table's current instancePortStart() (0 with a null
// table). With start 6000 and offset 2 this gives port 6002 and address "host:6002".
RqlNodeInfo::RqlNodeInfo(RqlNodes* nodes, int number, const IString& machineName, int portOffset)
    : _number(number),
      _machineName(machineName),
      _portOffset(portOffset),
      _port((nodes ? nodes->instancePortStart() : 0) + portOffset),
      _address(std::string(machineName.c_str()) + ":" + std::to_string(_port)) {}

// std::strtol stops at the first non-digit, so "12abc" becomes node 12.
RqlNodeInfo::RqlNodeInfo(RqlNodes* nodes, const IString& number, const IString& machineName, int portOffset)
    : RqlNodeInfo(nodes, static_cast<int>(std::strtol(number.c_str(), nullptr, 10)), machineName,
                  portOffset) {}

RqlNodes::~RqlNodes() { clearNodeInfo(); }

// The map does not free its rows, so each one is deleted before the entries are removed.
void RqlNodes::clearNodeInfo() {
  KmxMapCursor c(_nodes);
  for (bool ok = c.setToFirst(); ok; ok = c.setToNext()) delete static_cast<RqlNodeInfo*>(c.element());
  _nodes.removeAll();
}

// On a duplicate number the row is destroyed, so the caller's pointer is no longer usable after a
// false result.
bool RqlNodes::addNode(RqlNodeInfo* row) {
  if (_nodes.add(row->number(), row)) return true;
  delete row;
  return false;
}

RqlNodeInfo* RqlNodes::findNode(int number) const noexcept {
  return static_cast<RqlNodeInfo*>(_nodes.elementWithKey(number));
}

IString RqlNodes::address(int number) const {
  const RqlNodeInfo* n = findNode(number);
  return n ? n->address() : IString();
}

int RqlNodes::nodeIndex(int number) const noexcept {
  const RqlNodeInfo* n = findNode(number);
  return n ? n->portOffset() : -1;
}

IString RqlNodes::loadNodeInfo() { return load(IString(_bestGetInstanceName()), true); }

IString RqlNodes::loadNodeInfo(const IString& instance) { return load(instance, false); }

// Clearing first means every error return below leaves the table empty with a start port of 0.
IString RqlNodes::load(const IString& instance, bool current) {
  clearNodeInfo();
  _instancePortStart = 0;
  const std::string inst = instance.c_str();
  if (!kmx::rql::isPlainName(inst)) return IString("Instance name " + inst + " is not valid");
  std::string dir;
  if (current) {
    const char* file = _bestGetNodeListFile();
    if (file) dir = directoryOf(file);
  } else {
    dir = kmx::rql::instanceDir(inst);
  }
  if (dir.empty()) return IString("Instance " + inst + " has no instance directory");
  std::vector<kmx::rql::NodeLine> lines;
  std::string err;
  if (!kmx::rql::readNodeFile(dir, &lines, &err))
    return IString("Node file of instance " + inst + ": " + err);
  // A node file without lines succeeds with no rows and a start port of 0.
  if (lines.empty()) return IString();

  // The returned text is released with std::free; a missing value becomes empty text and fails the
  // parse below.
  char* rangeText = _bestGetRegKmxInstance(inst.c_str(), "KMXPORTRANGE", nullptr);
  const std::string range = rangeText ? rangeText : "";
  std::free(rangeText);
  long first = 0;
  long last = 0;
  if (!parsePortRange(range, &first, &last))
    return IString("KMXPORTRANGE of instance " + inst + " is not \"first,last\": \"" + range + "\"");
  // The current instance's first port is the one every program of the instance uses.
  if (current) first = _bestGetPXNPort();
  // This check is repeated because the current instance's port replaces first and may be 0 or lie
  // past last.
  if (first <= 0 || first > last)
    return IString("KMXPORTRANGE of instance " + inst + " is not \"first,last\": \"" + range + "\"");
  // Every offset is checked before any row is built, so an error never leaves a partial table.
  // With first 6000 and last 6010, logical port 11 gives 6011 and fails.
  for (const kmx::rql::NodeLine& n : lines) {
    if (first + n.port > last) {
      return IString("Node " + std::to_string(n.number) + " has logical port " + std::to_string(n.port) +
                     ", past the last port " + std::to_string(last) + " of KMXPORTRANGE");
    }
  }
  // This is set before the rows are built because each row's constructor reads it to fix its port.
  _instancePortStart = static_cast<int32_t>(first);
  for (const kmx::rql::NodeLine& n : lines) addNode(new RqlNodeInfo(this, n.number, IString(n.host), n.port));
  return IString();
}
