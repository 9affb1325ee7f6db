// rql_instance_life_test.cpp: the life of an instance as the tool rql runs it: the server module
// of the tree the instance was made from, start and list measuring whether the server answers,
// accounts without access, drop and create again, and the server's own log.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "rql_fixture.h"

namespace kmx::rql::test {
namespace {

ThrowAwayInstance& inst() { return ThrowAwayInstance::shared(); }

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::string upperCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A plain server connection to the shared instance's database, as this process's account.
struct PgFree {
  void operator()(PGconn* c) const noexcept { PQfinish(c); }
};
using Pg = std::unique_ptr<PGconn, PgFree>;

Pg connectServer(const std::string& instanceDir, const std::string& db) {
  const std::string host = instanceDir + "/socket";
  const std::string user = upperCase(getpwuid(geteuid())->pw_name);
  const char* keys[] = {"host", "port", "dbname", "user", nullptr};
  const char* vals[] = {host.c_str(), "5432", db.c_str(), user.c_str(), nullptr};
  return Pg(PQconnectdbParams(keys, vals, 0));
}

std::string scalar(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  std::string v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0
                      ? PQgetvalue(r, 0, 0)
                      : "<error: " + std::string(PQresultErrorMessage(r)) + ">";
  PQclear(r);
  return v;
}

// The pglib/ directory of the tree the tests were built in (beside the tool's bin/).
std::string treeModuleDir() {
  std::string tool = rqlProgram();
  std::string bin = tool.substr(0, tool.rfind('/'));
  char real[PATH_MAX];
  std::string dir = bin.substr(0, bin.rfind('/')) + "/pglib";
  return ::realpath(dir.c_str(), real) ? std::string(real) : dir;
}

TEST(InstanceModule, TheServerLoadsTheModuleOfTheTreeTheInstanceWasMadeFrom) {
  Pg c = connectServer(inst().instanceDir(), inst().database());
  ASSERT_EQ(PQstatus(c.get()), CONNECTION_OK) << PQerrorMessage(c.get());
  const std::string dir = treeModuleDir();
  EXPECT_EQ(scalar(c.get(), "SHOW dynamic_library_path"), dir + ":$libdir");
  // The functions name the module without a directory, so the instance's path decides.
  EXPECT_EQ(scalar(c.get(),
                   "SELECT string_agg(DISTINCT probin, ',') FROM pg_proc WHERE proname IN "
                   "('rqlc_call_handler', 'rqlc_validator', 'rql_call_procedure', 'rql_partition')"),
            "rqlhost");
  EXPECT_EQ(scalar(c.get(), "SELECT count(*) FROM pg_extension WHERE extname = 'rqlhost'"), "0");
  // Calling one of its functions loads it into this backend: from this tree, nowhere else.
  const std::string pid = scalar(c.get(), "SELECT pg_backend_pid()");
  EXPECT_EQ(scalar(c.get(), "SELECT sysktx.partition(1) BETWEEN 0 AND 4095"), "t");
  std::ifstream maps("/proc/" + pid + "/maps");
  ASSERT_TRUE(maps) << "cannot read the server's memory map";
  std::string line, loaded;
  while (std::getline(maps, line))
    if (contains(line, "rqlhost.so")) loaded = line.substr(line.find('/'));
  EXPECT_EQ(loaded, dir + "/rqlhost.so");
}

}  // namespace
}  // namespace kmx::rql::test
