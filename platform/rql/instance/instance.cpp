// instance.cpp: rql instance create, start, stop, drop and list.
//
// An instance NAME lives in DIR/NAME (DIR is RQLINSTPROF of its registry profile):
//   data/          the server's cluster, private to the owner account (0700)
//   socket/        the server's Unix socket; owner and the owner's group only (0750)
//   log/           the server's log
//   rqlnodes.cfg   the node list: "0 <host> 0"
// The server runs as the owner of data/ and listens on no TCP port.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "account.h"
#include "kmxapi.h"
#include "profile.h"
#include "registry.h"
#include "socket.h"
#include "tool.h"

namespace kmx::rql {
namespace {

const char* kPgBin = "/usr/lib/postgresql/15/bin/";

std::string pgProgram(const char* name) { return std::string(kPgBin) + name; }

// The environment the server and its programs run with: the instance's settings, so
// that code loaded into the server sees the same instance as the tools.
std::vector<std::string> serverEnv(const std::string& name) {
  std::vector<std::string> env = {"PATH=/usr/lib/postgresql/15/bin:/usr/bin:/bin", "LC_ALL=C.UTF-8",
                                  "RQLINSTANCE=" + name, "RQLREGISTRY=" + kmx::os::registryRoot()};
  for (const char* var : {"KMXPATH", "KMXPIPEROOT", "KMXADMGROUP", "TZ"}) {
    const char* v = std::getenv(var);
    if (v && *v) env.push_back(std::string(var) + "=" + v);
  }
  return env;
}

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// The owner account of an instance: the owner of its data directory.
bool instanceOwner(const std::string& dir, Account* out) {
  struct stat st;
  if (::stat((dir + "/data").c_str(), &st) != 0) return false;
  Account me = currentAccount();
  if (st.st_uid == me.uid) {
    *out = me;
    return true;
  }
  char buf[4096];
  struct passwd pw;
  struct passwd* res = nullptr;
  if (getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &res) != 0 || !res) return false;
  return findAccount(res->pw_name, out);
}

// 0 running, 3 not running, 4 no cluster (pg_ctl status).
int serverStatus(const Account& owner, const std::string& dir, const std::string& name) {
  return runAs(owner, pgProgram("pg_ctl"), {"pg_ctl", "status", "-D", dir + "/data"}, serverEnv(name), true);
}

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  std::string tmp = path + ".new";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << text;
    if (!f.flush()) throw Error(-1, "could not write \"" + tmp + "\"");
  }
  if (::chmod(tmp.c_str(), mode) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    throw Error(-1, "could not write \"" + path + "\": " + std::strerror(err));
  }
}

// Looks the instance up; prints a message and returns "" when it does not exist.
std::string existingInstance(const std::string& name) {
  if (!isPlainName(name)) {
    fail("\"" + name + "\" is not a valid instance name");
    return {};
  }
  std::string dir = instanceDir(name);
  if (dir.empty() || !exists(dir + "/data")) {
    fail("the instance \"" + name + "\" does not exist");
    return {};
  }
  return dir;
}

// Looks the instance and its owner account up; prints a message and returns "" when
// either cannot be found.
std::string ownedInstance(const std::string& name, Account* owner) {
  std::string dir = existingInstance(name);
  if (dir.empty()) return {};
  if (!instanceOwner(dir, owner)) {
    fail("the owner of the instance \"" + name + "\" cannot be found");
    return {};
  }
  return dir;
}

}  // namespace

std::string hostName() {
  std::string h = kmx::os::localHostName();
  return h.empty() ? "localhost" : h;
}

int instanceCreate(const std::string& name, const std::string& dirArg, const std::string& ownerArg) {
  try {
    if (!isPlainName(name) || name.size() > 28) {
      fail("\"" + name +
           "\" is not a valid instance name (1 to 28 letters, digits and _, starting with a letter)");
      return 2;
    }
    if (!instanceDir(name).empty()) {
      fail("the instance \"" + name + "\" exists already");
      return 1;
    }
    std::string parent = dirArg;
    if (parent.empty()) {
      const char* home = std::getenv("HOME");
      parent = geteuid() == 0 ? "/var/lib/rql/instances" : std::string(home ? home : "/tmp") + "/rql";
    }
    char real[PATH_MAX];
    Account me = currentAccount();
    // Create the directory and any missing directories above it.
    for (size_t pos = parent.find('/', 1);; pos = parent.find('/', pos + 1)) {
      std::string part = parent.substr(0, pos);
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
        int err = errno;
        fail("could not create the directory \"" + part + "\": " + std::strerror(err));
        return 1;
      }
      if (pos == std::string::npos) break;
    }
    if (!::realpath(parent.c_str(), real)) {
      int err = errno;
      fail("the directory \"" + parent + "\" cannot be used: " + std::strerror(err));
      return 1;
    }
    parent = real;
    const std::string dir = parent + "/" + name;
    if (exists(dir)) {
      fail("the directory \"" + dir + "\" exists already");
      return 1;
    }

    // The server may not run as root: as root, run it as a dedicated account.
    Account owner = me;
    if (!ownerArg.empty()) {
      if (!isPlainName(ownerArg) &&
          ownerArg.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-") != std::string::npos) {
        fail("\"" + ownerArg + "\" is not a valid account name");
        return 2;
      }
      if (geteuid() != 0 && ownerArg != me.name) {
        fail("only root can create an instance owned by another account");
        return 1;
      }
      owner = ensureAccount(ownerArg, dir);
    } else if (geteuid() == 0) {
      owner = ensureAccount("rql_" + lowerCase(name), dir);
    }
    if (owner.uid == 0) {
      fail("the instance owner may not be root");
      return 1;
    }
    if (geteuid() == 0 &&
        runAs(owner, "/usr/bin/test", {"test", "-x", parent}, {"PATH=/usr/bin:/bin"}, true) != 0) {
      fail("the directory \"" + parent + "\" cannot be reached by the account \"" + owner.name + "\"");
      return 1;
    }

    makeDir(dir, 0755, owner);
    makeDir(dir + "/data", 0700, owner);
    makeDir(dir + "/socket", 0750, owner);
    makeDir(dir + "/log", 0750, owner);

    const std::string ownerRole = upperCase(owner.name);
    int st = runAs(owner, pgProgram("initdb"),
                   {"initdb", "-D", dir + "/data", "-U", ownerRole, "-E", "UTF8", "--locale=C.UTF-8",
                    "--auth-local=peer", "--auth-host=reject", "--no-instructions"},
                   serverEnv(name), true);
    if (st != 0) {
      removeTree(dir);
      fail("could not create the database cluster of \"" + name + "\" (initdb exit status " +
           std::to_string(st) + ")");
      return 1;
    }
    // Settings: the socket in the instance's private directory, no TCP listener, local
    // logins by operating-system account only.
    {
      std::ofstream conf(dir + "/data/postgresql.conf", std::ios::app);
      conf << "\n# instance settings written by rql\n"
           << "listen_addresses = ''\n"
           << "port = " << kServerPort << "\n"
           << "unix_socket_directories = '" << dir << "/socket'\n"
           << "unix_socket_permissions = 0770\n"
           << "lc_messages = 'C'\n"
           << "include_if_exists = 'rql_local.conf'\n";
      if (!conf.flush()) throw Error(-1, "could not write the server settings");
    }
    writeFile(dir + "/data/pg_hba.conf",
              "# local logins only, by operating-system account (map \"rql\")\nlocal all all peer map=rql\n",
              0600);
    std::string ident = "# operating-system account -> authorization id (upper case)\n";
    ident += "rql " + owner.name + " \"" + ownerRole + "\"\n";
    if (me.uid != owner.uid) ident += "rql " + me.name + " \"" + upperCase(me.name) + "\"\n";
    ident += requestServerIdentLines(owner.name);
    writeFile(dir + "/data/pg_ident.conf", ident, 0600);
    if (geteuid() == 0) {
      for (const char* f : {"/data/pg_hba.conf", "/data/pg_ident.conf"})
        if (::chown((dir + f).c_str(), owner.uid, owner.gid) != 0)
          throw Error(-1, "could not give the settings to the owner");
    }
    writeFile(dir + "/rqlnodes.cfg", "0 " + hostName() + " 0\n", 0644);
    ensurePipeGroup(requestServerPipeGroup(name), owner.name);

    // The registry profile that the extender reads.
    if (!writeProfileText(instanceProfileKey(name), "RQLINSTPROF", parent)) {
      removeTree(dir);
      fail("could not write the registry profile of \"" + name + "\"");
      return 1;
    }
    std::string def;
    if (!readProfileText(kGlobalProfileKey, "RQLINSTDEF", &def) || def.empty())
      writeProfileText(kGlobalProfileKey, "RQLINSTDEF", name);
    // The database manager's installation directory: the one above this tool's bin/.
    std::string path;
    if (!readProfileText(kGlobalProfileKey, "RQLPATH", &path) || path.empty()) {
      char self[PATH_MAX];
      ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
      if (n > 0) {
        std::string exe(self, static_cast<size_t>(n));
        std::string bin = exe.substr(0, exe.rfind('/'));
        writeProfileText(kGlobalProfileKey, "RQLPATH", bin.substr(0, bin.rfind('/')));
      }
    }

    // The creator (when not the owner) becomes an administrator of the instance.
    if (me.uid != owner.uid) {
      if (instanceStart(name) != 0) return 1;
      // Only the owner's account can log in yet: it creates the creator's role.
      std::string role = upperCase(me.name);
      for (size_t p = role.find('"'); p != std::string::npos; p = role.find('"', p + 2)) role.insert(p, "\"");
      std::string sql = "CREATE ROLE \"" + role + "\" LOGIN SUPERUSER";
      int rc = runAs(owner, pgProgram("psql"),
                     {"psql", "-X", "-q", "-h", dir + "/socket", "-p", std::to_string(kServerPort), "-U",
                      ownerRole, "-d", "postgres", "-v", "ON_ERROR_STOP=1", "-c", sql},
                     serverEnv(name), true);
      if (instanceStop(name) != 0) return 1;
      if (rc != 0) {
        fail("could not create the role of \"" + me.name + "\" in \"" + name + "\"");
        return 1;
      }
    }
    std::printf("instance \"%s\" created in \"%s\", owner \"%s\"\n", name.c_str(), dir.c_str(),
                owner.name.c_str());
    return 0;
  } catch (const Error& e) {
    fail(e.what());
    return 1;
  }
}

int instanceStart(const std::string& name) {
  try {
    Account owner;
    const std::string dir = ownedInstance(name, &owner);
    if (dir.empty()) return 1;
    if (serverStatus(owner, dir, name) == 0) return 0;  // running already
    // A socket file left by a server that died: the server refuses to start beside it
    // only when something answers on it, so nothing is removed here.
    int st = runAs(
        owner, pgProgram("pg_ctl"),
        {"pg_ctl", "start", "-D", dir + "/data", "-l", dir + "/log/server.log", "-w", "-t", "120", "-s"},
        serverEnv(name), true);
    if (st != 0) {
      fail("the server of the instance \"" + name + "\" did not start; see \"" + dir + "/log/server.log\"");
      return 1;
    }
    return 0;
  } catch (const Error& e) {
    fail(e.what());
    return 1;
  }
}

int instanceStop(const std::string& name) {
  try {
    Account owner;
    const std::string dir = ownedInstance(name, &owner);
    if (dir.empty()) return 1;
    if (serverStatus(owner, dir, name) != 0) return 0;  // stopped already
    int st = runAs(owner, pgProgram("pg_ctl"),
                   {"pg_ctl", "stop", "-D", dir + "/data", "-m", "fast", "-w", "-t", "120", "-s"},
                   serverEnv(name), true);
    if (st != 0 && serverStatus(owner, dir, name) == 0) {
      fail("the server of the instance \"" + name + "\" did not stop");
      return 1;
    }
    return 0;
  } catch (const Error& e) {
    fail(e.what());
    return 1;
  }
}

int instanceDrop(const std::string& name) {
  try {
    std::string dir = existingInstance(name);
    if (dir.empty()) return 1;
    if (instanceStop(name) != 0) return 1;
    Account owner;
    bool haveOwner = instanceOwner(dir, &owner);
    // Only a directory that holds an instance is removed.
    if (!exists(dir + "/data/PG_VERSION") || !exists(dir + "/rqlnodes.cfg")) {
      fail("\"" + dir + "\" does not look like an instance directory; nothing removed");
      return 1;
    }
    removeTree(dir);
    kmx::os::regDeleteKey(nullptr, instanceProfileKey(name));
    std::string def;
    if (readProfileText(kGlobalProfileKey, "RQLINSTDEF", &def) && def == name)
      kmx::os::regDeleteValue(nullptr, kGlobalProfileKey, "RQLINSTDEF");
    // The account made for this instance goes with it.
    if (haveOwner && owner.name == "rql_" + lowerCase(name)) removeAccount(owner.name);
    removeGroup(requestServerPipeGroup(name));
    return 0;
  } catch (const Error& e) {
    fail(e.what());
    return 1;
  }
}

int instanceList() {
  std::vector<std::string> names;
  kmx::os::RegResult r = kmx::os::regListSubkeys(nullptr, kProfilesKey, &names);
  if (r != kmx::os::RegResult::ok && r != kmx::os::RegResult::notFound) {
    fail(std::string("could not read the instance list: ") + kmx::os::regResultText(r));
    return 1;
  }
  for (const std::string& n : names) {
    std::string dir = instanceDir(n);
    if (dir.empty()) continue;
    Account owner;
    const char* state = "missing";
    if (instanceOwner(dir, &owner)) state = serverStatus(owner, dir, n) == 0 ? "started" : "stopped";
    std::printf("%-12s %-8s %s\n", n.c_str(), state, dir.c_str());
  }
  return 0;
}

}  // namespace kmx::rql
