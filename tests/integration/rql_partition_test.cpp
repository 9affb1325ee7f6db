// rql_partition_test.cpp: partitioning and nodes of an RQL instance on a real server: PARTITION
// against sqluihsh, node groups in the catalog, NODENUMBER before and after a redistribution,
// the node file commands and rql_all.
//
// The tests of this program share one instance and run in the order written: the node tests add
// nodes 1 and 2, which the redistribution tests then use.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "partition_hash.h"
#include "rql_fixture.h"
#include "sqlsuba.h"

namespace kmx::rql::test {
namespace {

ThrowAwayInstance& inst() { return ThrowAwayInstance::shared(); }

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// ---- PARTITION and sqluihsh -----------------------------------------------------------------------

// For every partition, the key sqluihsh gives lands in that partition by the server's PARTITION,
// in both spellings; the metadata road (PK from sqluihsh, "PARTITION(PK)=?") finds its row.
TEST(Partition, AgreesWithSqluihshForEveryPartition) {
  Connection conn;
  conn.execOk("CREATE TABLE pkeys (P INTEGER NOT NULL, K INTEGER NOT NULL)");
  std::string values;
  for (int32_t p = 0; p < RQL_PARTITION_COUNT; ++p) {
    int32_t key = -1;
    char work[SQLU_HASH_WORKAREA_SIZE];
    ASSERT_EQ(sqluihsh(p, &key, work), 0);
    values += (p ? "," : "") + std::string("(") + std::to_string(p) + "," + std::to_string(key) + ")";
  }
  conn.execOk("INSERT INTO pkeys VALUES " + values);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM pkeys WHERE PARTITION(K) = P"), "4096");
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM pkeys WHERE SYSKTX.PARTITION(K) = P"), "4096");
  EXPECT_EQ(conn.scalar("SELECT COUNT(DISTINCT PARTITION(K)) FROM pkeys"), "4096");
}

TEST(Partition, KeyFormsAgreeWithTheSharedHash) {
  Connection conn;
  struct Case {
    std::string expr;
    int expected;
  };
  const std::vector<Case> cases = {
      {"PARTITION(7)", rqlPartitionOfInteger(7)},
      {"PARTITION(CAST(7 AS SMALLINT))", rqlPartitionOfInteger(7)},  // every integer type alike
      {"PARTITION(CAST(7 AS BIGINT))", rqlPartitionOfInteger(7)},
      {"PARTITION(-2147483648)", rqlPartitionOfInteger(-2147483648LL)},
      {"PARTITION('RQLIMAGE')", rqlPartitionOfChars("RQLIMAGE", 8)},
      {"PARTITION(CAST('RQLIMAGE' AS CHAR(18)))", rqlPartitionOfChars("RQLIMAGE", 8)},  // blanks do not count
      {"PARTITION(CAST('RQLIMAGE' AS VARCHAR(8)))", rqlPartitionOfChars("RQLIMAGE", 8)},
      {"PARTITION('')", rqlPartitionOfBytes("", 0)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(conn.scalar("SELECT " + c.expr + " FROM SYSKTX.SYSDUMMY1"), std::to_string(c.expected))
        << c.expr;
  EXPECT_EQ(conn.scalar("SELECT PARTITION(CAST(NULL AS INTEGER)) FROM SYSKTX.SYSDUMMY1"), "<null>");
}

// The way the base UDFs read metadata: the handle's partition as the third parameter.
TEST(Partition, MetadataRowFoundByItsHandlesPartition) {
  Connection conn;
  conn.execOk(
      "CREATE TABLE pmeta (PK INTEGER NOT NULL, IDENTITY CHAR(33) NOT NULL, BID CHAR(18) NOT NULL, "
      "SIZE INTEGER, PRIMARY KEY (PK, IDENTITY)) PARTITIONING KEY(PK)");
  const int32_t partition = 1234;
  int32_t key = -1;
  ASSERT_EQ(sqluihsh(partition, &key, nullptr), 0);
  conn.execOk("INSERT INTO pmeta VALUES (" + std::to_string(key) + ", 'ID1', 'ZEP', 4711)");
  conn.execOk("INSERT INTO pmeta VALUES (" + std::to_string(key + 1) + ", 'ID1', 'ZEP', 815)");
  SQLHSTMT st = conn.stmt();
  ASSERT_EQ(
      SQLPrepare(
          st,
          (SQLCHAR*)"SELECT SIZE FROM pmeta WHERE IDENTITY=? AND BID=? AND PARTITION(PK)=? FOR FETCH ONLY",
          SQL_NTS),
      SQL_SUCCESS);
  char identity[34] = "ID1";
  char bid[19] = "ZEP";
  SQLINTEGER part = partition, size = 0;
  SQLINTEGER identityLen = SQL_NTS, bidLen = SQL_NTS, partLen = 4, sizeLen = 0;
  ASSERT_EQ(SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, 33, 0, identity, 0, &identityLen),
            SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(st, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, 18, 0, bid, 0, &bidLen),
            SQL_SUCCESS);
  ASSERT_EQ(SQLBindParameter(st, 3, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 4, 0, &part, 0, &partLen),
            SQL_SUCCESS);
  ASSERT_EQ(SQLBindCol(st, 1, SQL_C_LONG, &size, 4, &sizeLen), SQL_SUCCESS);
  ASSERT_EQ(SQLExecute(st), SQL_SUCCESS);
  ASSERT_EQ(SQLFetch(st), SQL_SUCCESS);
  EXPECT_EQ(size, 4711);
  EXPECT_EQ(SQLFetch(st), SQL_NO_DATA_FOUND);  // the other key is in another partition
}

// ---- node groups in the catalog -------------------------------------------------------------------

TEST(NodeGroups, CatalogShowsGroupsAndTableSpaces) {
  Connection conn;
  // The default group spans the nodes of the instance when the database was made: node 0.
  EXPECT_EQ(conn.scalar("SELECT string_agg(NGNAME || ':' || NODENUM, ',') FROM SYSCAT.NODEGROUPDEF"),
            "RQLDEFAULTGROUP:0");
  conn.execOk("SELECT sysktx.rql_create_nodegroup('NGTWO', '{0,5}')");
  EXPECT_EQ(conn.scalar("SELECT string_agg(CAST(NODENUM AS varchar), ',' ORDER BY NODENUM) FROM "
                        "SYSCAT.NODEGROUPDEF WHERE NGNAME = 'NGTWO'"),
            "0,5");
  // Round robin over the group's nodes.
  EXPECT_EQ(conn.scalar("SELECT pmap[1] || ',' || pmap[2] || ',' || pmap[4096] FROM sysktx.nodegroups WHERE "
                        "ngname = 'NGTWO'"),
            "0,5,5");
  EXPECT_EQ(conn.scalar("SELECT NGNAME FROM SYSCAT.TABLESPACES WHERE TBSPACE = 'USERSPACE1'"),
            "RQLDEFAULTGROUP");
  conn.execOk("SELECT sysktx.rql_set_tablespace_nodegroup('USERSPACE1', 'NGTWO')");
  EXPECT_EQ(conn.scalar("SELECT NGNAME FROM SYSCAT.TABLESPACES WHERE TBSPACE = 'USERSPACE1'"), "NGTWO");
  // A table made now belongs to the table space's group.
  conn.execOk("CREATE TABLE ngtwo_rows (ID INTEGER NOT NULL, PRIMARY KEY (ID))");
  EXPECT_EQ(conn.scalar("SELECT ngname FROM sysktx.table_partitioning WHERE relid = 'ngtwo_rows'::regclass"),
            "NGTWO");
  conn.execOk("SELECT sysktx.rql_set_tablespace_nodegroup('USERSPACE1', 'RQLDEFAULTGROUP')");
  // Bad node lists are refused.
  for (const char* bad : {"'{}'", "'{1,1}'", "'{1000}'", "'{-1}'"})
    EXPECT_EQ(conn.exec(std::string("SELECT sysktx.rql_create_nodegroup('NGBAD', ") + bad + ")"), SQL_ERROR)
        << bad;
}

// ---- the node file: rql node add / list -------------------------------------------------------------

TEST(Nodes, AddAndList) {
  CommandResult r = inst().rql({"node", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(lines(r.out).size(), 1u) << r.out;
  EXPECT_EQ(r.out.substr(0, 2), "0 ");

  for (const char* n : {"1", "2"}) {
    r = inst().rql({"node", "add", n});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  r = inst().rql({"node", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto l = lines(r.out);
  ASSERT_EQ(l.size(), 3u) << r.out;
  // Every node on this host: number, host, computer name, logical port 0, 1, 2.
  for (int i = 0; i < 3; ++i) {
    std::istringstream w(l[i]);
    std::string number, host, computer, port;
    w >> number >> host >> computer >> port;
    EXPECT_EQ(number, std::to_string(i)) << l[i];
    EXPECT_EQ(port, std::to_string(i)) << l[i];
    EXPECT_FALSE(host.empty());
  }
  // The file the instance tools read has the new lines with four words.
  auto file = lines(readFile(inst().instanceDir() + "/rqlnodes.cfg"));
  ASSERT_EQ(file.size(), 3u);
  EXPECT_EQ(file[2], l[2]);

  struct Bad {
    std::string arg;
    int status;
  };
  for (const Bad& b : std::vector<Bad>{{"1", 1}, {"1000", 2}, {"x", 2}, {"-1", 2}}) {
    r = inst().rql({"node", "add", b.arg});
    EXPECT_EQ(r.status, b.status) << b.arg << ": " << r.err;
  }
  EXPECT_EQ(lines(readFile(inst().instanceDir() + "/rqlnodes.cfg")).size(), 3u);

  // A database made now has its default node group on every node of the node file.
  r = inst().rql({"db", "create", "PARTDB2"});
  ASSERT_EQ(r.status, 0) << r.err;
  {
    Connection other("PARTDB2");
    EXPECT_EQ(other.scalar("SELECT string_agg(CAST(NODENUM AS varchar), ',' ORDER BY NODENUM) FROM "
                           "SYSCAT.NODEGROUPDEF WHERE NGNAME = 'RQLDEFAULTGROUP'"),
              "0,1,2");
  }
  EXPECT_EQ(inst().rql({"db", "drop", "PARTDB2"}).status, 0);
}

// ---- rql_all -------------------------------------------------------------------------------------

class RqlAll : public ::testing::Test {
 protected:
  void SetUp() override {
    probe_ = inst().root() + "/probe.sh";
    out_ = inst().root() + "/probe.out";
    // Records its node, an entry of the instance's environment file, its directory and its
    // arguments; exits with its first argument.
    writeFile(probe_, "#!/bin/sh\necho \"$RQLNODE|$RQLMMINSTOWNER|$(pwd)|$*\" >> " + out_ + "\nexit \"$1\"\n",
              0755);
    writeFile(inst().instanceDir() + "/rqlrah.env", "RQLMMINSTOWNER=OWNERHOST\nRQLNODE=99\n");
    ::unlink(out_.c_str());
  }
  CommandResult rqlAll(const std::vector<std::string>& args) { return runCommand(RQL_ALL_PATH, args); }
  std::vector<std::string> probeLines() { return lines(readFile(out_)); }

  std::string probe_, out_;
};

TEST_F(RqlAll, OneNodeFormRunsOnThatNodeAndReturnsItsStatus) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  CommandResult r = rqlAll({"<<+1< " + probe_ + " 3 a b"});
  EXPECT_EQ(r.status, 3) << r.err;
  // RQLNODE is the node, also over an entry of the environment file.
  EXPECT_EQ(probeLines(), std::vector<std::string>{"1|OWNERHOST|" + std::string(cwd) + "|3 a b"});

  r = rqlAll({"<<+2< " + probe_ + " 0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(probeLines().back().substr(0, 2), "2|");
}

TEST_F(RqlAll, AllNodesFormRunsEveryNodeInOrderWithStatuses) {
  CommandResult r = rqlAll({probe_, "0", "x"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto l = probeLines();
  ASSERT_EQ(l.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(l[i].substr(0, 2), std::to_string(i) + "|");
  auto status = lines(r.out);
  ASSERT_EQ(status.size(), 3u) << r.out;
  EXPECT_NE(status[0].find("completed ok"), std::string::npos) << status[0];
  // One text is split at blanks, as the instance tools pass their command.
  ::unlink(out_.c_str());
  r = rqlAll({probe_ + " 4"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(probeLines().size(), 3u);
  EXPECT_NE(lines(r.out)[2].find("(status 4)"), std::string::npos) << r.out;
}

TEST_F(RqlAll, CommandTextNeverReachesAShell) {
  const std::string marker = inst().root() + "/shell_ran";
  CommandResult r = rqlAll({"<<+1< " + probe_ + " 0 ;touch " + marker + " $(touch " + marker + ")"});
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st;
  EXPECT_NE(::stat(marker.c_str(), &st), 0) << "a shell interpreted the command";
  // The program got the words as they were written.
  auto l = probeLines();
  ASSERT_EQ(l.size(), 1u);
  const std::string args = "|0 ;touch " + marker + " $(touch " + marker + ")";
  EXPECT_EQ(l[0].substr(l[0].size() - std::min(l[0].size(), args.size())), args);
}

TEST_F(RqlAll, Failures) {
  struct Case {
    std::string arg;
    int status;
  };
  const std::vector<Case> cases = {
      {"<<+7< " + probe_ + " 0", 2},        // not a node of the node file
      {"<<+x< " + probe_ + " 0", 2},        // not a node number
      {"<<+1< ", 2},                        // no program
      {"<<+1< no-such-program-here", 127},  // not found on the path
  };
  for (const auto& c : cases) {
    CommandResult r = rqlAll({c.arg});
    EXPECT_EQ(r.status, c.status) << c.arg << ": " << r.err;
  }
  EXPECT_TRUE(probeLines().empty());
}

// ---- NODENUMBER and redistribution ---------------------------------------------------------------

class Redistribution : public ::testing::Test {
 protected:
  // node of each row of table t (key column ID) by NODENUMBER
  std::map<int, int> nodes(Connection& conn, const std::string& table) {
    std::map<int, int> m;
    std::string text =
        conn.scalar("SELECT string_agg(ID || ':' || NODENUMBER(ID), ',' ORDER BY ID) FROM " + table + " t");
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
      auto colon = item.find(':');
      m[std::stoi(item.substr(0, colon))] = std::stoi(item.substr(colon + 1));
    }
    return m;
  }
};

TEST_F(Redistribution, NodeNumberFollowsTheRewrittenMap) {
  Connection conn;
  conn.execOk("CREATE TABLE rrows (ID INTEGER NOT NULL, NAME VARCHAR(20), PRIMARY KEY (ID))");
  std::string values;
  for (int i = 1; i <= 300; ++i)
    values += (i > 1 ? "," : "") + std::string("(") + std::to_string(i) + ",'n')";
  conn.execOk("INSERT INTO rrows VALUES " + values);
  auto before = nodes(conn, "rrows");
  ASSERT_EQ(before.size(), 300u);
  for (const auto& [id, node] : before) ASSERT_EQ(node, 0) << id;

  CommandResult r = inst().rql({"nodegroup", "redistribute", "RQLDEFAULTGROUP", "--nodes", "0,1,2"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Node 0 keeps its share (1366 partitions); the other 2730 move.
  EXPECT_NE(r.out.find("2730 partitions moved"), std::string::npos) << r.out;
  EXPECT_EQ(conn.scalar("SELECT string_agg(CAST(NODENUM AS varchar), ',' ORDER BY NODENUM) FROM "
                        "SYSCAT.NODEGROUPDEF WHERE NGNAME = 'RQLDEFAULTGROUP'"),
            "0,1,2");
  EXPECT_EQ(
      conn.scalar("SELECT string_agg(n || ':' || c, ',' ORDER BY n) FROM (SELECT u AS n, COUNT(*) AS c "
                  "FROM sysktx.nodegroups, unnest(pmap) u WHERE ngname = 'RQLDEFAULTGROUP' GROUP BY u) x"),
      "0:1366,1:1365,2:1365");
  auto after = nodes(conn, "rrows");
  std::map<int, int> perNode;
  for (const auto& [id, node] : after) ++perNode[node];
  EXPECT_EQ(perNode.size(), 3u);
  for (const auto& [node, count] : perNode) EXPECT_GT(count, 60) << node;
  // NODENUMBER is the map's entry for the row's PARTITION.
  EXPECT_EQ(
      conn.scalar("SELECT COUNT(*) FROM rrows t, sysktx.nodegroups g WHERE g.ngname = 'RQLDEFAULTGROUP' "
                  "AND SYSKTX.NODENUMBER(t.NAME) = g.pmap[PARTITION(t.ID) + 1]"),
      "300");
  // A trigger records the node and partition of each new row, as the column triggers write them
  // into handles.
  conn.execOk(
      "CREATE TABLE PUBLIC.rtrig (ID INTEGER NOT NULL, NODE INTEGER, PART INTEGER, PRIMARY KEY (ID))");
  conn.execOk(
      "CREATE TRIGGER PUBLIC.RTRIGA NO CASCADE BEFORE INSERT ON PUBLIC.RTRIG REFERENCING NEW AS new "
      "FOR EACH ROW MODE RQLSQL BEGIN ATOMIC SET new.NODE = SYSKTX.NODENUMBER(new.ID); "
      "SET new.PART = SYSKTX.PARTITION(new.NODE); END");
  conn.execOk("INSERT INTO rtrig (ID) SELECT ID FROM rrows");
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM rtrig WHERE NODE = NODENUMBER(ID)"), "300");
  EXPECT_EQ(conn.scalar("SELECT COUNT(DISTINCT NODE) FROM rtrig"), "3");
  // PARTITION of a column of the new row is the row's partition (by its key ID), and the
  // row's node is the map's entry for it: what the column triggers write into a handle's tail.
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM rtrig, sysktx.nodegroups g WHERE g.ngname = 'RQLDEFAULTGROUP' "
                        "AND PART = PARTITION(ID) AND NODE = g.pmap[PART + 1]"),
            "300");

  // Dropping node 2 moves only the partitions node 2 held.
  r = inst().rql({"nodegroup", "redistribute", "RQLDEFAULTGROUP", "--nodes", "0,1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("1365 partitions moved"), std::string::npos) << r.out;
  auto last = nodes(conn, "rrows");
  for (const auto& [id, node] : after) {
    if (node != 2) {
      EXPECT_EQ(last[id], node) << id;
    }
    EXPECT_NE(last[id], 2) << id;
  }  // The recorded nodes of the rows that moved are now stale: what a redistribution of the
  // extender's data has to mend.
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM rtrig WHERE NODE <> NODENUMBER(ID)"),
            conn.scalar("SELECT COUNT(*) FROM rtrig WHERE NODE = 2"));
  // Again over the same nodes: nothing moves.
  r = inst().rql({"nodegroup", "redistribute", "RQLDEFAULTGROUP"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" 0 partitions moved"), std::string::npos) << r.out;
}

TEST_F(Redistribution, PartitioningKeyClauseDecidesTheNode) {
  Connection conn;
  conn.execOk("SELECT sysktx.rql_create_nodegroup('NGKEY', '{0,1,2}')");
  conn.execOk(
      "CREATE TABLE rnamed (ID INTEGER NOT NULL, NAME VARCHAR(20) NOT NULL, PRIMARY KEY (ID)) "
      "PARTITIONING KEY (NAME)");
  EXPECT_EQ(conn.scalar("SELECT array_to_string(keycols, ',') FROM sysktx.table_partitioning WHERE "
                        "relid = 'rnamed'::regclass"),
            "name");
  conn.execOk("UPDATE sysktx.table_partitioning SET ngname = 'NGKEY' WHERE relid = 'rnamed'::regclass");
  conn.execOk("INSERT INTO rnamed VALUES (1, 'ALPHA'), (2, 'BETA'), (3, 'GAMMA'), (4, 'DELTA')");
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM rnamed t, sysktx.nodegroups g WHERE g.ngname = 'NGKEY' "
                        "AND SYSKTX.NODENUMBER(t.ID) = g.pmap[PARTITION(t.NAME) + 1]"),
            "4");
  // A column that is not in the table refuses the CREATE.
  EXPECT_EQ(conn.exec("CREATE TABLE rbadkey (ID INTEGER) PARTITIONING KEY (NOPE)"), SQL_ERROR);
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM SYSCAT.TABLES WHERE TABNAME = 'RBADKEY'"), "0");
}

// A key of several columns: each column's canonical bytes after its 4-byte length, as
// partition_hash.h defines it; PARTITION of a whole row agrees.
TEST_F(Redistribution, KeyOfSeveralColumns) {
  Connection conn;
  conn.execOk(
      "CREATE TABLE rmulti (NAME VARCHAR(20) NOT NULL, ID INTEGER NOT NULL) PARTITIONING KEY (NAME, ID)");
  conn.execOk("INSERT INTO rmulti VALUES ('ALPHA', 1), ('BETA  ', 2), ('GAMMA', 3)");
  const std::vector<std::pair<std::string, int64_t>> rows = {{"ALPHA", 1}, {"BETA", 2}, {"GAMMA", 3}};
  for (const auto& [name, id] : rows) {
    std::string bytes;
    auto len = [&](uint32_t n) {
      for (int s = 24; s >= 0; s -= 8) bytes.push_back(static_cast<char>((n >> s) & 0xFF));
    };
    len(static_cast<uint32_t>(name.size()));
    bytes += name;  // trailing blanks do not count
    len(8);
    for (int s = 56; s >= 0; s -= 8)
      bytes.push_back(static_cast<char>((static_cast<uint64_t>(id) >> s) & 0xFF));
    const int p = rqlPartitionOfBytes(bytes.data(), bytes.size());
    const std::string where = " FROM rmulti t WHERE ID = " + std::to_string(id);
    EXPECT_EQ(conn.scalar("SELECT PARTITION(t)" + where), std::to_string(p)) << name;
    EXPECT_EQ(conn.scalar("SELECT NODENUMBER(ID)" + where),
              conn.scalar("SELECT pmap[" + std::to_string(p + 1) +
                          "] FROM sysktx.nodegroups WHERE ngname = 'RQLDEFAULTGROUP'"))
        << name;
  }
  // A one-column key: the row's partition is its key's.
  EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM rrows t WHERE PARTITION(t) = PARTITION(ID)"), "300");
}

// A metadata row holds the object's content: NODENUMBER and PARTITION of a row of a table in the
// query read only its key columns (the planner passes them instead of the row, which the server
// would build with every large value read in).
TEST_F(Redistribution, RowOfATableInTheQueryIsReadByItsKeyOnly) {
  Connection conn;
  conn.execOk(
      "CREATE FUNCTION public.plan_of(q text) RETURNS text LANGUAGE plpgsql AS $$ DECLARE r text; "
      "o text := ''; BEGIN FOR r IN EXECUTE 'EXPLAIN (VERBOSE, COSTS OFF) ' || q LOOP o := o || r || ' '; "
      "END LOOP; RETURN o; END $$");
  conn.execOk(
      "CREATE TABLE rblob (PK INTEGER NOT NULL, IDENTITY CHAR(33) NOT NULL, CONTENT BLOB(2G), "
      "PRIMARY KEY (PK, IDENTITY)) PARTITIONING KEY (PK)");
  const std::string plan =
      conn.scalar("SELECT public.plan_of('SELECT sysktx.nodenumber(b), sysktx.partition(b) FROM rblob b')");
  EXPECT_NE(plan.find("rql_key_nodenumber"), std::string::npos) << plan;
  EXPECT_NE(plan.find("rql_key_partition"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("CONTENT"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("content"), std::string::npos) << plan;
  // The key path gives the row's node.
  conn.execOk("INSERT INTO rblob VALUES (7, 'ID7', CAST(repeat('x', 5000000) AS bytea))");
  EXPECT_EQ(
      conn.scalar("SELECT NODENUMBER(IDENTITY) FROM rblob WHERE IDENTITY = 'ID7'"),
      conn.scalar("SELECT pmap[PARTITION(7) + 1] FROM sysktx.nodegroups WHERE ngname = 'RQLDEFAULTGROUP'"));
  conn.execOk("DROP TABLE rblob");
}

TEST_F(Redistribution, Refusals) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {{"nodegroup", "redistribute", "NOSUCHGROUP"}, 1},
      {{"nodegroup", "redistribute", "RQLDEFAULTGROUP", "--nodes", "0,7"}, 1},  // 7 is no node
      {{"nodegroup", "redistribute", "RQLDEFAULTGROUP", "--nodes", "0,,1"}, 2},
      {{"nodegroup", "redistribute", "RQLDEFAULTGROUP", "--nodes", "0;1"}, 2},
      {{"nodegroup", "redistribute", "BAD-NAME"}, 2},
  };
  for (const auto& c : cases) {
    CommandResult r = inst().rql(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.err;
  }
  // NODENUMBER of a plain value cannot know a table.
  Connection conn;
  EXPECT_EQ(conn.exec("SELECT SYSKTX.NODENUMBER(5) FROM SYSKTX.SYSDUMMY1"), SQL_ERROR);
}

}  // namespace
}  // namespace kmx::rql::test
