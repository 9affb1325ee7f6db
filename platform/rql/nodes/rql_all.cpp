// rql_all.cpp: the all-partitions command of the RQL instance: runs a program on one node or on
// every node of the instance's node file.
//
//   rql_all "<<+N< program args"   runs program on node N, waits, exits with its status
//   rql_all "program args"          runs program on every node, one after the other, in the
//   rql_all program args            order of the node file; prints each node's status
//
// All nodes of an instance live on this machine, so "on node N" means: with the instance's
// environment file "rqlrah.env" exported, RQLNODE=N set, and the caller's working directory.
// A command given as one text is split at blanks into the program and its arguments; it is
// never handed to a shell. The instance is RQLINSTANCE, else the default instance.
//
// Exit status: the program's (128 + the signal when a signal ended it); with every node, 0 when
// all succeeded, else the status of the first node that failed. 127: the program could not be
// started. 2: a usage error or a node that the node file does not list.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "nodefile.h"
#include "process.h"
#include "profile.h"

extern char** environ;

namespace {

constexpr int kUsage = 2;
constexpr int kCannotRun = 127;

void say(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "rql_all: %s\n", text.c_str());
}

// The usage text: on standard output and 0 when asked for, else on standard error and 2.
int usage(bool asked = false) {
  std::fprintf(asked ? stdout : stderr,
               "usage: rql_all \"<<+N< program [args]\"\n"
               "       rql_all \"program [args]\"\n"
               "       rql_all program [args]\n");
  return asked ? 0 : kUsage;
}

std::vector<std::string> splitBlanks(const std::string& s) {
  std::vector<std::string> w;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t b = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > b) w.push_back(s.substr(b, i - b));
  }
  return w;
}

// The child's environment: ours, then the instance's entries, then RQLNODE (later ones win).
std::vector<std::string> childEnvironment(const std::vector<std::pair<std::string, std::string>>& instanceEnv,
                                          int node) {
  std::vector<std::pair<std::string, std::string>> set = instanceEnv;
  set.emplace_back("RQLNODE", std::to_string(node));
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& kv : set) replaced = replaced || kv.first == name;
    if (!replaced) env.push_back(entry);
  }
  for (size_t i = 0; i < set.size(); ++i) {
    bool laterWins = false;
    for (size_t j = i + 1; j < set.size(); ++j) laterWins = laterWins || set[j].first == set[i].first;
    if (!laterWins) env.push_back(set[i].first + "=" + set[i].second);
  }
  return env;
}

// Runs argv on node (see the file comment) and waits for it; returns its exit status.
int runOnNode(const std::vector<std::string>& argv,
              const std::vector<std::pair<std::string, std::string>>& instanceEnv, int node) {
  std::string path = kmx::os::searchPath(argv[0], "", X_OK);
  if (path.empty()) {
    say("program \"" + argv[0] + "\" not found");
    return kCannotRun;
  }
  std::vector<std::string> env = childEnvironment(instanceEnv, node);
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  std::fflush(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, path.c_str(), nullptr, nullptr, av.data(), ev.data());
  if (rc != 0) {
    say("could not start \"" + path + "\": " + std::strerror(rc));
    return kCannotRun;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      int e = errno;
      say("could not wait for \"" + path + "\": " + std::strerror(e));
      return kCannotRun;
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kCannotRun;
}

// "<<+N< command": true with N and the command when text has that form.
bool oneNodeForm(const std::string& text, std::string* node, std::string* command) {
  if (text.compare(0, 3, "<<+") != 0) return false;
  size_t lt = text.find('<', 3);
  if (lt == std::string::npos) return false;
  *node = text.substr(3, lt - 3);
  *command = text.substr(lt + 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  // The program's name never begins with a minus sign: such a word is an option of rql_all,
  // and the only ones it takes ask for its usage. Nothing is run then.
  {
    std::string node, command = argc == 2 ? argv[1] : std::string();
    if (argc == 2) oneNodeForm(argv[1], &node, &command);  // the command after "<<+N<" when given so
    const std::vector<std::string> words = splitBlanks(command);
    const std::string program = argc == 2 ? (words.empty() ? std::string() : words[0]) : argv[1];
    if (program == "-h" || program == "-?" || program == "--help") return usage(true);
    if (!program.empty() && program[0] == '-') {
      say("\"" + program + "\" is an option rql_all does not take");
      return usage();
    }
  }
  const std::string instance = kmx::rql::currentInstance();
  if (instance.empty()) {
    say("no instance: set RQLINSTANCE or create an instance");
    return kUsage;
  }
  const std::string dir = kmx::rql::instanceDir(instance);
  if (dir.empty()) {
    say("the instance \"" + instance + "\" does not exist");
    return kUsage;
  }
  std::vector<kmx::rql::NodeLine> nodes;
  std::string err;
  if (!kmx::rql::readNodeFile(dir, &nodes, &err)) {
    say(err);
    return kUsage;
  }
  const auto instanceEnv = kmx::rql::readEnvFile(dir);

  std::string nodeText, command;
  if (argc == 2 && oneNodeForm(argv[1], &nodeText, &command)) {
    int node = -1;
    bool digits = !nodeText.empty() && nodeText.size() <= 3 &&
                  nodeText.find_first_not_of("0123456789") == std::string::npos;
    if (digits) node = std::stoi(nodeText);
    bool listed = false;
    for (const auto& n : nodes) listed = listed || n.number == node;
    if (!listed) {
      say("node \"" + nodeText + "\" is not a node of the instance \"" + instance + "\"");
      return kUsage;
    }
    std::vector<std::string> args = splitBlanks(command);
    if (args.empty()) return usage();
    return runOnNode(args, instanceEnv, node);
  }

  std::vector<std::string> args =
      argc == 2 ? splitBlanks(argv[1]) : std::vector<std::string>(argv + 1, argv + argc);
  if (args.empty()) return usage();
  int result = 0;
  for (const auto& n : nodes) {
    int status = runOnNode(args, instanceEnv, n.number);
    std::printf("%d %s: %s completed %s (status %d)\n", n.number, n.host.c_str(), args[0].c_str(),
                status == 0 ? "ok" : "with an error", status);
    std::fflush(stdout);
    if (status != 0 && result == 0) result = status;
  }
  return result;
}
