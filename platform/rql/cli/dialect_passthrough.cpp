// dialect_passthrough.cpp: stands in for the dialect translator while it is not built:
// every statement goes to the server unchanged.
#include <string>
#include <string_view>
#include <vector>

namespace kmx::rql {
std::vector<std::string> translateStatement(std::string_view rqlSql) { return {std::string(rqlSql)}; }
}  // namespace kmx::rql
