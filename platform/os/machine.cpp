// machine.cpp: the computer name from the host name.
#include "machine.h"

#include <unistd.h>

#include <climits>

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

bool isThisMachine(std::string_view name) {
  for (int i = 0; i < 2 && !name.empty() && name.front() == '\\'; ++i) name.remove_prefix(1);
  std::string self = computerName();
  if (self.empty() || name.size() != self.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != self[i]) return false;
  }
  return true;
}

}  // namespace kmx::os
