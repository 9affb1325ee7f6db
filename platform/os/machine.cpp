// machine.cpp: the computer name from the host name.
#include "machine.h"

#include <grp.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

namespace kmx::os {

std::string computerName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
  std::string name(buf);
  if (name.size() > kComputerNameMax) name.resize(kComputerNameMax);
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return name;
}

namespace {

char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool sameNoCase(std::string_view a, std::string_view b) {
  if (a.empty() || a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upperAscii(a[i]) != upperAscii(b[i])) return false;
  return true;
}

}  // namespace

bool isThisMachine(std::string_view name) {
  for (int i = 0; i < 2 && !name.empty() && name.front() == '\\'; ++i) name.remove_prefix(1);
  if (sameNoCase(name, computerName())) return true;
  // The full host name: what node files name a machine by, often longer than 15 characters.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return false;
  return sameNoCase(name, host);
}

bool isAdministrator() {
  if (::geteuid() == 0) return true;
  const char* name = std::getenv("KMXADMGROUP");
  if (!name || !*name) name = "kmxadm";
  struct group gr;
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  if (::getgrnam_r(name, &gr, buf.data(), buf.size(), &found) != 0 || !found) return false;
  const gid_t admin = found->gr_gid;
  if (::getgid() == admin || ::getegid() == admin) return true;
  int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  n = ::getgroups(n, groups.data());
  for (int i = 0; i < n; ++i)
    if (groups[static_cast<size_t>(i)] == admin) return true;
  return false;
}

}  // namespace kmx::os
