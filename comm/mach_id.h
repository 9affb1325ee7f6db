// mach_id.h: MachId, a machine named by its IPv4 address, for the TCP transport.
#ifndef KMX_COMM_MACH_ID_H
#define KMX_COMM_MACH_ID_H

#include <cstdint>

#include "istring.h"
#include "kmxapi.h"

class KMX_API MachId {
 public:
  // The given IPv4 address, in network byte order.
  explicit MachId(unsigned long id = 0) noexcept : _id(static_cast<uint32_t>(id)) {}
  // A host name or dotted-decimal address; "unix" and "" mean this machine. A name that
  // does not resolve gives MachNone.
  MachId(const IString& name);  // NOLINT: a name reads as its machine

  // This machine's host name (empty when it cannot be read).
  static IString getLocalMachineName();
  // The first address of this machine's host name, or 0 when it does not resolve.
  static unsigned long getLocalMachineId();

  // Dotted-decimal text; for address 0 (any address) that of this machine.
  IString address() const;
  // The name the reverse lookup gives; the dotted-decimal text when there is none.
  IString name() const;
  unsigned long id() const noexcept { return _id; }
  int isLocal() const { return _id == getLocalMachineId() ? 1 : 0; }

  bool operator==(const MachId& o) const noexcept { return _id == o._id; }
  bool operator!=(const MachId& o) const noexcept { return _id != o._id; }

 private:
  uint32_t _id;
};

// Any local address (0) and no machine at all (all bits set).
KMX_API extern const MachId MachAny;
KMX_API extern const MachId MachNone;

#endif
