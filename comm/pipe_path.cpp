// pipe_path.cpp: mapping of the instance's pipe names to socket paths, and the
// directories around them.
#include "pipe_path_int.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "kmxenv.h"
#include "server_account.h"
#include "socket.h"

namespace kmx::comm {
namespace {

bool validComponent(const std::string& c) {
  return !c.empty() && c[0] != '.' && c.find('\0') == std::string::npos && c.find('/') == std::string::npos;
}

}  // namespace

IString pipeInstanceName() { return IString(_bestGetInstanceName()); }

IString pipeDisplayName(const IString& name) {
  return IString("\\\\.\\PIPE\\TAVOSYS\\") + pipeInstanceName() + "\\" + name;
}

bool pipeLocation(const IString& name, PipeLocation* out) {
  std::string inst = pipeInstanceName().str();
  if (!validComponent(inst)) return false;
  std::vector<std::string> parts;
  std::string cur;
  for (char c : name.str()) {
    if (c == '/' || c == '\\') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  if (parts.empty()) return false;
  for (const std::string& p : parts)
    if (!validComponent(p)) return false;
  out->instanceDir = kmx::os::instancePipeDirectory(inst);
  out->path = out->instanceDir;
  for (const std::string& p : parts) out->path += "/" + p;
  out->lockPath = out->path.substr(0, out->path.rfind('/')) + "/." + parts.back() + ".lock";
  return true;
}

namespace {

// The group of the instance's pipe directories: -1 for the creator's, -2 (with err and
// why set) when KMXPIPEGROUP names no group.
long pipeGroup(int* err, std::string* why) {
  if (const char* g = std::getenv("KMXPIPEGROUP"); g && *g) {
    long group = kmx::os::groupId(g);
    if (group < 0) {
      if (err) *err = EINVAL;
      if (why) *why = std::string("KMXPIPEGROUP names the group \"") + g + "\", which does not exist";
      return -2;
    }
    return group;
  }
  // The instance's own pipe group, when the instance has one and this process may use it.
  long group = kmx::os::groupId(kmx::os::instancePipeGroup(pipeInstanceName().str()));
  if (group >= 0 && ::geteuid() != 0 && !kmx::os::inGroup(static_cast<unsigned>(group))) group = -1;
  return group;
}

}  // namespace

int preparePipeDirectories(const PipeLocation& loc, int* err, std::string* why) {
  std::string tavosys = loc.instanceDir.substr(0, loc.instanceDir.rfind('/'));
  std::string root = tavosys.substr(0, tavosys.rfind('/'));
  // Whoever owns the root or TAVOSYS can rename what lies in it, whatever the sticky bit.
  if (kmx::os::makeSharedDirectory(root, kSharedDirMode, err, why, true) != 0) return -1;
  if (kmx::os::makeSharedDirectory(tavosys, kSharedDirMode, err, why, true) != 0) return -1;
  const long group = pipeGroup(err, why);
  if (group == -2) return -1;
  std::string dir = loc.instanceDir;
  if (kmx::os::makePrivateDirectory(dir, kInstanceDirMode, group, err, why) != 0) return -1;
  // Subdirectories of the name ("NODE0000" of "NODE0000/SSDSERV").
  std::string rest = loc.path.substr(dir.size() + 1);
  for (size_t slash = rest.find('/'); slash != std::string::npos; slash = rest.find('/')) {
    dir += "/" + rest.substr(0, slash);
    rest.erase(0, slash + 1);
    if (kmx::os::makePrivateDirectory(dir, kInstanceDirMode, group, err, why) != 0) return -1;
  }
  return 0;
}

uid_t pipeInstanceOwner() {
  uid_t owner = static_cast<uid_t>(-1);
  std::string why;
  if (!instanceOwnerAccount(&owner, &why)) return static_cast<uid_t>(-1);
  return owner;
}

}  // namespace kmx::comm
