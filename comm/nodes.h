// nodes.h: the node table of a partitioned instance. RqlNodes holds one RqlNodeInfo per
// node (database partition): its number, machine, port offset on that machine, and the
// TCP address the channel multiplexers of two nodes connect over.
//
// The table is loaded from the instance's node file (number, host, logical port) and
// the first port of the extender's instance profile value KMXPORTRANGE ("first,last"):
// a node's port is the first port plus its logical port.
#ifndef KMX_COMM_NODES_H
#define KMX_COMM_NODES_H

#include <cstdint>

#include "istring.h"
#include "kmxapi.h"
#include "kmxmap.h"

class RqlNodes;

class KMX_API RqlNodeInfo {
 public:
  // The port is the table's instancePortStart() plus the offset, fixed here.
  RqlNodeInfo(RqlNodes* nodes, int number, const IString& machineName, int portOffset);
  // The node number as decimal text (an optional sign and leading digits; none gives 0).
  RqlNodeInfo(RqlNodes* nodes, const IString& number, const IString& machineName, int portOffset);

  int number() const noexcept { return _number; }
  const IString& machineName() const noexcept { return _machineName; }
  int portOffset() const noexcept { return _portOffset; }
  int port() const noexcept { return _port; }
  // machineName:port, the host:service form a TCP connection is named by.
  const IString& address() const noexcept { return _address; }

 private:
  int32_t _number;
  IString _machineName;
  int32_t _portOffset;
  int32_t _port;
  IString _address;
};

// Node number to row, owning the rows.
class KMX_API NodeInfoMap : public KmxIntMap {};

class KMX_API RqlNodes {
 public:
  RqlNodes() = default;
  ~RqlNodes();
  RqlNodes(const RqlNodes&) = delete;
  RqlNodes& operator=(const RqlNodes&) = delete;

  // Destroys every row.
  void clearNodeInfo();
  // Fills the table from the node file of the current instance (or of the named one) and
  // the first port of its KMXPORTRANGE. The result is an error text, empty on success: a
  // node file that cannot be read or parsed, a missing or malformed port range, a port
  // past the range's last one. A node file without lines loads nothing and succeeds. On
  // an error the table is left empty.
  IString loadNodeInfo();
  IString loadNodeInfo(const IString& instance);

  // The row of a node, or null.
  RqlNodeInfo* findNode(int number) const noexcept;
  // The node's address, or empty when the node is not in the table.
  IString address(int number) const;
  // The node's port offset, or -1 when the node is not in the table.
  int nodeIndex(int number) const noexcept;
  int instancePortStart() const noexcept { return _instancePortStart; }
  // Rows by ascending node number (walk with a KmxMapCursor).
  const NodeInfoMap& nodes() const noexcept { return _nodes; }

  // Adds a row (the table takes it); false when its number is already there (the row is
  // then destroyed). The loader uses it.
  bool addNode(RqlNodeInfo* row);
  void setInstancePortStart(int port) noexcept { _instancePortStart = port; }

 private:
  IString load(const IString& instance, bool current);

  int32_t _instancePortStart = 0;
  NodeInfoMap _nodes;
};

#endif
