// mach_id.cpp: MachId over the OS layer's IPv4 lookups. Thread-safe: no process-wide
// buffers are used.
#include "mach_id.h"

#include "socket.h"

const MachId MachAny(0UL);
const MachId MachNone(0xFFFFFFFFUL);

// The id starts with all bits set, so it stays MachNone when the host cannot be resolved,
// including a local host name that cannot be read.
MachId::MachId(const IString& name) : _id(0xFFFFFFFFu) {
  std::string host = name.str();
  if (host.empty() || host == "unix") host = kmx::os::localHostName();
  uint32_t a = 0;
  if (!host.empty() && kmx::os::resolveIPv4(host, &a)) _id = a;
}

IString MachId::getLocalMachineName() { return IString(kmx::os::localHostName()); }

unsigned long MachId::getLocalMachineId() {
  uint32_t a = 0;
  std::string host = kmx::os::localHostName();
  if (host.empty() || !kmx::os::resolveIPv4(host, &a)) return 0;
  return a;
}

IString MachId::address() const {
  uint32_t a = _id;
  // Address 0 stands for any address and is shown as this machine's own address. If that does not
  // resolve either, the text is that of 0.
  if (a == 0) a = static_cast<uint32_t>(getLocalMachineId());
  return IString(kmx::os::ipv4Text(a));
}

IString MachId::name() const { return IString(kmx::os::ipv4Name(_id)); }
