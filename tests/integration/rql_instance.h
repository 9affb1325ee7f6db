// rql_instance.h: a throw-away RQL instance for tests and benchmarks.
//
// ThrowAwayInstance::create() makes a temporary directory (mode 0755, so that the
// instance's owner account can reach it), points RQLINSTANCE, RQLREGISTRY and
// KMXPIPEROOT of this process at it, creates an instance there with the tool rql,
// tunes it for tests (no fsync, small buffers), starts it and creates one database.
// destroy() stops and drops the instance and removes the directory. Each process gets
// an instance and a database of its own, so test programs may run in parallel.
//
// When run as root the instance is owned by the account "rqltest" (created on first
// use); otherwise by the calling account. With TEST_RQL_CLUSTER naming a stopped cluster of
// that account (CTest's fixture rql_cluster sets it), create copies it instead of running
// initdb (rql instance create --cluster-from).
//
// The database server runs as that account, which may not be able to reach the build tree
// (a clone in a directory only root can enter). So when this process names a KMXPATH before
// create() (a test program's directory of what the server loads), the server gets a KMXPATH
// of its own, root()/kmx: copies of the libraries in $KMXPATH/lib and the programs in
// $KMXPATH/bin (links followed), with the built libraries they load; KMXPATH of this process
// then names root()/kmx too, so that the server, kmxsrv and the test agree on it.
//
// For the same reason a test that acts as another account never runs a program of the build
// tree: rql(args, account) and runCommand(program, args, account) run a copy under
// root()/run (bin/ and the built libraries it loads in lib/), which every account may enter.
#ifndef KMX_TESTS_RQL_INSTANCE_H
#define KMX_TESTS_RQL_INSTANCE_H

#include <string>
#include <vector>

namespace kmx::rql::test {

struct CommandResult {
  int status = -1;  // exit status
  std::string out;  // standard output
  std::string err;  // standard error
};

class ThrowAwayInstance {
 public:
  // Creates, starts and fills the instance; throws std::runtime_error on failure.
  void create();
  // Stops and removes everything create() made. Safe to call twice.
  void destroy();

  const std::string& name() const { return name_; }
  const std::string& database() const { return db_; }
  const std::string& root() const { return root_; }  // the temporary directory
  std::string instanceDir() const { return root_ + "/inst/" + name_; }
  const std::string& owner() const { return owner_; }  // owner account, empty: the caller

  // Copies files (links followed) into dir ("lib" or "bin") of the server's KMXPATH, and the
  // built libraries they load into its lib/, where the owner account can read them; files
  // there already are replaced. Throws std::runtime_error when create() made no such KMXPATH
  // or a file cannot be copied. The database server loads a library when a statement first
  // calls it, so libraries placed after the start are found.
  void placeServerFiles(const std::vector<std::string>& files, const std::string& dir = "lib") const;
  // The server's KMXPATH (empty: none).
  const std::string& serverKmxPath() const { return kmxPath_; }

  // A copy of program, a file of the build tree, that every account may run: root()/run/bin/<name>,
  // with the built libraries it loads in root()/run/lib (beside bin/, where its run path looks).
  // Made on first use; its path. Throws std::runtime_error before create() or when a file
  // cannot be copied.
  std::string reachableProgram(const std::string& program) const;

  // Runs the tool rql with args (without "rql"), optionally as another account (root only;
  // then the tool's copy of reachableProgram, not the build tree's).
  CommandResult rql(const std::vector<std::string>& args, const std::string& asUser = {}) const;

  // The process-wide instance of a test program (created by the test environment).
  static ThrowAwayInstance& shared();

 private:
  std::string name_, db_, root_, owner_, kmxPath_;
  bool created_ = false;
};

// Runs program with args as the given account (root only; empty: this account),
// with this process's environment, and collects its output. As another account, a program of
// the build tree runs from the shared instance's copy (ThrowAwayInstance::reachableProgram).
CommandResult runCommand(const std::string& program, const std::vector<std::string>& args,
                         const std::string& asUser = {});

// Writes input to fd, the writing end of a child's standard input, and closes nothing. A
// child may end, or close its input, before it has read everything (a tool that refuses its
// arguments): the write then fails with EPIPE, which means that the child ended, and never
// raises SIGPIPE in this process (the signal is held for the calling thread during the write
// and one it raised is taken back). True when everything was written.
bool feedChild(int fd, const std::string& input);

// The path of the rql program built with the tests.
std::string rqlProgram();

}  // namespace kmx::rql::test

#endif
