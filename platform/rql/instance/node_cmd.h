// node_cmd.h: the commands "rql node" and "rql nodegroup" of the tool rql: the nodes of the
// current instance (its node file) and the node groups of its databases.
//
// Each returns the process exit status: 0 success, 1 a command failed, 2 a usage error.
#ifndef RQL_INSTANCE_NODE_CMD_H
#define RQL_INSTANCE_NODE_CMD_H

#include <string>

namespace kmx::rql {

// rql node add N: adds node N (0 .. 999) on this machine to the node file, with the next free
// logical port of this host.
int nodeAdd(const std::string& number);
// rql node list: prints the node file's lines as "number host computer port".
int nodeList();
// rql nodegroup redistribute NAME [--nodes LIST]: rewrites the partition map of node group NAME
// in every database of the instance that has it, spreading it evenly over LIST (node numbers
// separated by commas; default: the group's present nodes).
int nodegroupRedistribute(const std::string& name, const std::string& nodeList);

}  // namespace kmx::rql

#endif
