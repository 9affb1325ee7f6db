// nodefile.cpp: reading and writing the node file and reading the environment file of an
// RQL instance.
#include "nodefile.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace kmx::rql {
namespace {

std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> w;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t b = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > b) w.emplace_back(line.substr(b, i - b));
  }
  return w;
}

// A decimal number of one to three digits.
bool smallNumber(const std::string& s, int* out) {
  // At most three digits and no sign keep the value in 0 .. 999, so "-1" and "1000" are refused
  // while "007" gives 7.
  if (s.empty() || s.size() > 3) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// Binary mode keeps any '\r' bytes, which the parsers then treat themselves.
bool readWhole(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *text = s.str();
  return true;
}

}  // namespace

bool parseNodeFile(std::string_view text, std::vector<NodeLine>* nodes, std::string* err) {
  nodes->clear();
  std::set<int> seen;
  size_t lineNo = 0, pos = 0;
  // A last line without '\n' is still read, and a final '\n' ends the loop without an extra empty
  // line.
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    auto w = words(line);
    if (w.empty()) continue;
    NodeLine n;
    bool ok =
        (w.size() == 3 || w.size() == 4) && smallNumber(w[0], &n.number) && smallNumber(w.back(), &n.port);
    if (!ok) {
      *err = "line " + std::to_string(lineNo) + " of the node file is not \"number host [computer] port\"";
      return false;
    }
    n.host = w[1];
    n.computer = w.size() == 4 ? w[2] : w[1];
    if (!seen.insert(n.number).second) {
      *err = "node " + std::to_string(n.number) + " is listed twice in the node file";
      return false;
    }
    nodes->push_back(n);
  }
  return true;
}

bool readNodeFile(const std::string& dir, std::vector<NodeLine>* nodes, std::string* err) {
  const std::string path = dir + "/" + kNodeFileName;
  std::string text;
  if (!readWhole(path, &text)) {
    // errno is saved before the message is built, since the calls that build it may change errno.
    int e = errno;
    *err = "could not read the node file \"" + path + "\": " + std::strerror(e);
    return false;
  }
  return parseNodeFile(text, nodes, err);
}

// The computer name is always written, so a three-word line comes back as four words, which parse
// to the same NodeLine.
std::string nodeLineText(const NodeLine& n) {
  return std::to_string(n.number) + " " + n.host + " " + n.computer + " " + std::to_string(n.port);
}

std::vector<std::pair<std::string, std::string>> parseEnvFile(std::string_view text, bool* tooMany) {
  constexpr size_t kMaxEntries = 1000, kMaxLine = 998;
  std::vector<std::pair<std::string, std::string>> env;
  if (tooMany) *tooMany = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    // A line longer than kMaxLine is cut there, and the rest of it is dropped, since pos already
    // moves past its '\n'.
    std::string_view line = text.substr(pos, std::min(end - pos, kMaxLine));
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    // The count is checked before adding, so 1000 entries are kept and tooMany is set only when a
    // 1001st valid entry exists.
    if (env.size() == kMaxEntries) {
      if (tooMany) *tooMany = true;
      break;
    }
    env.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return env;
}

std::vector<std::pair<std::string, std::string>> readEnvFile(const std::string& dir) {
  std::string text;
  // A missing or unreadable file gives an empty list, not an error.
  if (!readWhole(dir + "/" + kNodeEnvFileName, &text)) return {};
  return parseEnvFile(text);
}

}  // namespace kmx::rql
