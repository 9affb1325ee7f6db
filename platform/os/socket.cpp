// socket.cpp: Unix-domain and TCP stream sockets, name locks, socket directories and
// IPv4 name lookups for the communication library.
//
// Divided into: the swappable system-call table; Socket; Unix-domain sockets and the
// files around them; TCP; calls for both kinds; name and address lookups.
#include "socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace kmx::os {
namespace {

// These wrappers are the default entries of the SocketCalls table; each has exactly the member's
// signature, so tests can swap any one of them.
int sysSocket(int domain, int type, int protocol) { return ::socket(domain, type, protocol); }
int sysConnect(int fd, const void* addr, unsigned addrLen) {
  return ::connect(fd, static_cast<const sockaddr*>(addr), static_cast<socklen_t>(addrLen));
}
// accept4 with SOCK_CLOEXEC makes the new descriptor close-on-exec in the same step; the peer's
// address is not asked for.
int sysAccept(int fd) { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
// With MSG_NOSIGNAL, a send to a peer that has closed fails with EPIPE instead of raising SIGPIPE.
ssize_t sysSend(int fd, const void* buf, size_t n) { return ::send(fd, buf, n, MSG_NOSIGNAL); }
ssize_t sysRecv(int fd, void* buf, size_t n) { return ::recv(fd, buf, n, 0); }

void setErr(int* err, int value) {
  if (err) *err = value;
}

// nanosleep writes the remaining time back into ts, so a sleep cut short by a signal resumes for
// only what is left. 10 ms gives {0, 10000000}.
void sleepMillis(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void setWhy(std::string* why, const std::string& text) {
  if (why) *why = text;
}

// The account name is returned in quotes, or the bare number when the lookup fails, including a
// record too large for the 16384-byte buffer (ERANGE).
std::string accountName(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw;
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found)
    return "\"" + std::string(found->pw_name) + "\"";
  return std::to_string(uid);
}

// Works the same way as accountName, for groups.
std::string groupName(gid_t gid) {
  std::vector<char> buf(16384);
  group g;
  group* found = nullptr;
  if (::getgrgid_r(gid, &g, buf.data(), buf.size(), &found) == 0 && found)
    return "\"" + std::string(found->gr_name) + "\"";
  return std::to_string(gid);
}

// Fills a Unix-domain address; false (ENAMETOOLONG) when the path does not fit, so that
// a long path is never silently cut to a different name.
bool unixAddress(const std::string& path, sockaddr_un* sa, int* err) {
  // The path is copied without its terminator, so the zeroing supplies the NUL; the size test
  // keeps one byte free for it. An embedded NUL is reported as ENAMETOOLONG, an empty path as
  // ENOENT.
  std::memset(sa, 0, sizeof *sa);
  sa->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa->sun_path || path.find('\0') != std::string::npos) {
    setErr(err, path.empty() ? ENOENT : ENAMETOOLONG);
    return false;
  }
  std::memcpy(sa->sun_path, path.data(), path.size());
  return true;
}

// A non-blocking connect; the saved errno of the attempt in *err (0 when it connected).
Probe probe(const std::string& path, int* err) {
  sockaddr_un sa;
  if (!unixAddress(path, &sa, err)) return Probe::error;
  // SOCK_NONBLOCK makes a full backlog return EAGAIN instead of waiting. The socket closes when s
  // leaves scope, so the server sees a client that left at once.
  Socket s(socketCalls().socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) {
    setErr(err, errno);
    return Probe::error;
  }
  if (socketCalls().connect(s.fd(), &sa, sizeof sa) == 0) {
    setErr(err, 0);
    return Probe::answers;
  }
  int e = errno;
  setErr(err, e);
  switch (e) {
    // On a non-blocking Unix-domain connect, EAGAIN means the listener's backlog is full.
    case EAGAIN:
      return Probe::busy;
    case ENOENT:
      return Probe::absent;
    // A path naming a file that is not a socket also gives ECONNREFUSED; lstat tells the two
    // apart, and an lstat failure counts as refused.
    case ECONNREFUSED: {
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) return Probe::notSocket;
      return Probe::refused;
    }
    default:
      return Probe::error;
  }
}

// Waits for a connect that a signal interrupted to finish; 0 or -1 with errno set.
int finishConnect(int fd) {
  // After EINTR the kernel goes on connecting; a second connect would only report it in progress,
  // so this waits for writability and reads the outcome from SO_ERROR. The poll has no time limit.
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return -1;
  }
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) return -1;
  if (soErr != 0) {
    errno = soErr;
    return -1;
  }
  return 0;
}

// noDelay is applied to every accepted socket, whatever its kind.
void noDelay(int fd) {
  int one = 1;
  // Fails harmlessly (EOPNOTSUPP) on Unix-domain sockets.
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Whether dir names a directory itself (a link to one is not); fills *st. False with
// *err set (ENOTDIR for anything else) when it does not.
bool isDirectory(const std::string& dir, struct stat* st, int* err) {
  // lstat rather than stat, so a symbolic link to a directory fails S_ISDIR.
  if (::lstat(dir.c_str(), st) != 0) {
    setErr(err, errno);
    return false;
  }
  if (!S_ISDIR(st->st_mode)) {
    setErr(err, ENOTDIR);
    return false;
  }
  return true;
}

// address is taken as already in network order and stored unchanged; only the port is converted,
// so port 80 becomes bytes 0x00 0x50.
sockaddr_in ipv4Address(uint32_t address, uint16_t port) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = address;
  return sa;
}

}  // namespace

// ---- system-call table ------------------------------------------------------------------

SocketCalls& socketCalls() noexcept {
  // A function-local static is initialized once; every caller gets the same table, so a test's
  // change is seen by all the functions here until it is restored.
  static SocketCalls calls{sysSocket, sysConnect, sysAccept, sysSend, sysRecv};
  return calls;
}

// ---- Socket -----------------------------------------------------------------------------

void Socket::shutdownBoth() const noexcept {
  if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
}

// ---- Unix-domain sockets ----------------------------------------------------------------

size_t unixPathMax() noexcept { return sizeof(sockaddr_un{}.sun_path) - 1; }

Probe unixProbe(const std::string& path) noexcept { return probe(path, nullptr); }

Socket unixListen(const std::string& path, int backlog, mode_t fileMode, int* err,
                  SocketFileId* id) noexcept {
  // The address is built first, so a path too long or empty fails before anything at the path is
  // touched.
  sockaddr_un sa;
  if (!unixAddress(path, &sa, err)) return Socket();
  int probeErr = 0;
  // The probe decides whether the name may be taken. A stale socket file must be unlinked before
  // bind, which fails with EADDRINUSE on any existing file.
  switch (probe(path, &probeErr)) {
    case Probe::answers:
    case Probe::busy:
      setErr(err, EADDRINUSE);  // a live server keeps its name
      return Socket();
    case Probe::notSocket:
      setErr(err, EEXIST);
      return Socket();
    // ENOENT is tolerated because the stale file may already be gone by the time of the unlink.
    case Probe::refused:
      // Left behind by a server that ended without removing it; nobody listens.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        setErr(err, errno);
        return Socket();
      }
      break;
    case Probe::absent:
      break;
    // The probe's own saved errno is passed on, e.g. EACCES for a directory that cannot be
    // searched.
    case Probe::error:
      setErr(err, probeErr);
      return Socket();
  }
  // Unlike the probe's socket, the listener blocks.
  Socket s(socketCalls().socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) {
    setErr(err, errno);
    return Socket();
  }
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    setErr(err, errno);
    return Socket();
  }
  // Nobody can connect before listen(), so the mode is right before the first client.
  if (::chmod(path.c_str(), fileMode) != 0 || ::listen(s.fd(), backlog) != 0) {
    setErr(err, errno);
    ::unlink(path.c_str());
    return Socket();
  }
  // If this lstat fails, *id is left unchanged; an ino still 0 makes unixUnlinkIfSame remove
  // nothing later.
  if (id) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
      id->dev = static_cast<uint64_t>(st.st_dev);
      id->ino = static_cast<uint64_t>(st.st_ino);
    }
  }
  return s;
}

Socket unixConnect(const std::string& path, int* err) noexcept {
  sockaddr_un sa;
  if (!unixAddress(path, &sa, err)) return Socket();
  // Each attempt gets a fresh socket; the previous one closes as s leaves scope at the end of the
  // iteration.
  for (;;) {
    Socket s(socketCalls().socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) {
      setErr(err, errno);
      return Socket();
    }
    int rc = socketCalls().connect(s.fd(), &sa, sizeof sa);
    // An interrupted connect is finished with finishConnect rather than retried; after that, rc
    // and errno describe the real outcome.
    if (rc != 0 && errno == EINTR) rc = finishConnect(s.fd());
    if (rc == 0) return s;
    int e = errno;
    if (e != EAGAIN) {
      setErr(err, e);
      return Socket();
    }
    // A blocking connect waits while the backlog is full; should the kernel still say
    // "try again", wait a little and do so, without a time limit.
    sleepMillis(10);
  }
}

void unixUnlinkIfSame(const std::string& path, const SocketFileId& id) noexcept {
  struct stat st;
  // An ino of 0 means the identity was never filled in. Both device and inode must match before
  // the file is unlinked.
  if (id.ino == 0 || ::lstat(path.c_str(), &st) != 0) return;
  if (static_cast<uint64_t>(st.st_ino) == id.ino && static_cast<uint64_t>(st.st_dev) == id.dev)
    ::unlink(path.c_str());
}

Socket lockName(const std::string& lockPath, int* err) noexcept {
  // O_NOFOLLOW makes the open fail when lockPath is a symbolic link.
  Socket f(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660));
  if (!f.valid()) {
    setErr(err, errno);
    return Socket();
  }
  // The mode is set exactly, whatever the umask, on a lock file of this process's user.
  struct stat st;
  // The mode is changed only on a file of this user; another account's lock file is used as it is,
  // and a failing fchmod is ignored.
  if (::fstat(f.fd(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0660)
    ::fchmod(f.fd(), 0660);
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting. The lock belongs
  // to the open file and ends when f is closed.
  while (::flock(f.fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    setErr(err, errno);
    return Socket();
  }
  return f;
}

int makeSharedDirectory(const std::string& dir, mode_t mode, int* err, std::string* why,
                        bool checkOwner) noexcept {
  if (dir.empty()) {
    setErr(err, ENOENT);
    return -1;
  }
  // Create from the top down, each missing component with the exact mode.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) == 0) {
      if (::chmod(part.c_str(), mode) != 0) {
        setErr(err, errno);
        return -1;
      }
    } else if (errno != EEXIST) {
      setErr(err, errno);
      return -1;
    }
  }
  struct stat st;
  if (!isDirectory(dir, &st, err)) {
    setWhy(why, "\"" + dir + "\" is not a directory (or is a symbolic link)");
    return -1;
  }
  if (checkOwner && st.st_uid != ::geteuid() && st.st_uid != 0) {
    setErr(err, EACCES);
    setWhy(why, "\"" + dir + "\" belongs to the account " + accountName(st.st_uid) +
                    ", not to this process's account or root");
    return -1;
  }
  // Anyone else may write into it only when the sticky bit keeps them from the entries of
  // others.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    setErr(err, EACCES);
    setWhy(why, "\"" + dir + "\" can be written by other accounts and is not sticky");
    return -1;
  }
  return 0;
}

int makePrivateDirectory(const std::string& dir, mode_t mode, long group, int* err,
                         std::string* why) noexcept {
  // A new directory is made 0700, given its group, and only then chmod'ed, so that chown cannot
  // clear a setgid bit in mode. World bits are always dropped: 0775 becomes 0770.
  if (::mkdir(dir.c_str(), 0700) == 0) {
    if ((group >= 0 && ::chown(dir.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(group)) != 0) ||
        ::chmod(dir.c_str(), mode & ~static_cast<mode_t>(S_IRWXO)) != 0) {
      setErr(err, errno);
      setWhy(why, "\"" + dir + "\" cannot be given its group and mode: " + std::strerror(errno));
      return -1;
    }
    return 0;
  }
  if (errno != EEXIST) {
    setErr(err, errno);
    setWhy(why, "\"" + dir + "\" cannot be created: " + std::strerror(errno));
    return -1;
  }
  struct stat st;
  if (!isDirectory(dir, &st, err)) {
    setWhy(why, "\"" + dir + "\" is not a directory (or is a symbolic link)");
    return -1;
  }
  const bool mine = st.st_uid == ::geteuid();
  // Whoever owns the directory can put a socket of its own in it and read every request.
  if (!mine && st.st_uid != 0) {
    setErr(err, EACCES);
    setWhy(why, "\"" + dir + "\" belongs to the account " + accountName(st.st_uid) +
                    ", not to this process's account or root");
    return -1;
  }
  // The current mode with the world bits cleared, for example 02775 becomes 02770; chmod below
  // applies it only to this user's directory.
  mode_t want = st.st_mode & 07770;
  // World bits on a root directory refuse it; on this user's directory they are removed by the
  // chmod below.
  if ((st.st_mode & S_IRWXO) != 0 && !mine) {
    setErr(err, EACCES);
    setWhy(why, "\"" + dir + "\" can be reached by every local account");
    return -1;
  }
  if (group >= 0 && st.st_gid != static_cast<gid_t>(group)) {
    if (!mine) {
      setErr(err, EACCES);
      setWhy(why, "\"" + dir + "\" has the group " + groupName(st.st_gid) + ", not " +
                      groupName(static_cast<gid_t>(group)) + ", and belongs to another account");
      return -1;
    }
    if (::chown(dir.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(group)) != 0) {
      setErr(err, errno);
      setWhy(why, "\"" + dir + "\" cannot be given the group " + groupName(static_cast<gid_t>(group)) + ": " +
                      std::strerror(errno));
      return -1;
    }
    // For example, mode 0770 gives want 02770.
    want = (mode & 07770) | S_ISGID;  // chown clears the setgid bit
  }
  // A root-owned directory that reached this point is left as it is; this user's directory is
  // chmod'ed only when its mode differs.
  if (want != (st.st_mode & 07777) && mine && ::chmod(dir.c_str(), want) != 0) {
    setErr(err, errno);
    setWhy(why, "\"" + dir + "\" cannot be given its mode: " + std::strerror(errno));
    return -1;
  }
  return 0;
}

// -1 covers a missing group, a lookup error and a record too large for the 16384-byte buffer.
long groupId(const std::string& name) noexcept {
  std::vector<char> buf(16384);
  group g;
  group* found = nullptr;
  if (::getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found) != 0 || !found) return -1;
  return static_cast<long>(found->gr_gid);
}

bool inGroup(unsigned gid) noexcept {
  if (::getegid() == gid) return true;
  // getgroups(0) returns the count only. The second call's result bounds the loop, so a failing
  // call (-1) checks nothing.
  int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  n = ::getgroups(n, groups.data());
  for (int i = 0; i < n; ++i)
    if (groups[static_cast<size_t>(i)] == gid) return true;
  return false;
}

// Only ASCII A to Z are lowered; other bytes are kept. "PROD1" gives "rqlpprod1".
std::string instancePipeGroup(const std::string& instance) {
  std::string g = "rqlp";
  for (char c : instance) g += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return g;
}

std::string instancePipeDirectory(const std::string& instance) {
  const char* r = std::getenv("KMXPIPEROOT");
  // An empty KMXPIPEROOT counts as unset. For "/run/x//", the trailing slashes are dropped and the
  // result is "/run/x/TAVOSYS/<instance>".
  std::string root = r && *r ? r : "/tmp/.kmxpipe";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root + "/TAVOSYS/" + instance;
}

int peerCredentials(const Socket& s, PeerCredentials* out, int* err) noexcept {
  ucred c{};
  socklen_t n = sizeof c;
  // SO_PEERCRED reports the peer as it was when the connection was made. out must not be null.
  if (::getsockopt(s.fd(), SOL_SOCKET, SO_PEERCRED, &c, &n) != 0) {
    setErr(err, errno);
    return -1;
  }
  out->pid = c.pid;
  out->uid = c.uid;
  out->gid = c.gid;
  return 0;
}

bool trustedPeerAccount(uid_t uid, uid_t owner) noexcept {
  // With owner unknown (-1), only root and this process's own account are trusted.
  return uid == 0 || uid == ::geteuid() || (owner != static_cast<uid_t>(-1) && uid == owner);
}

int checkPeerAccount(const Socket& s, uid_t owner, PeerCredentials* peer, std::string* why) noexcept {
  PeerCredentials c;
  int err = 0;
  // A local err keeps the reason for the sentence, whatever the caller passes.
  if (peerCredentials(s, &c, &err) != 0) {
    setWhy(why, std::string("the account at the other end cannot be learnt: ") + std::strerror(err));
    return -1;
  }
  // *peer is filled before the trust test, so it holds the credentials even of a refused peer.
  if (peer) *peer = c;
  if (trustedPeerAccount(c.uid, owner)) return 0;
  setWhy(why, "the other end (process " + std::to_string(c.pid) + ") runs as the account " +
                  accountName(c.uid) + ", neither root nor the instance's owner");
  return -1;
}

int waitReadable(const Socket& s, long timeoutMillis, int* err) noexcept {
  pollfd p{s.fd(), POLLIN, 0};
  for (;;) {
    // The timeout is capped at 2^30 ms so that it fits an int; a negative timeout makes poll wait
    // without limit. After EINTR the wait restarts with the full timeout.
    int r = ::poll(&p, 1, static_cast<int>(std::min<long>(timeoutMillis, 1L << 30)));
    if (r > 0) return 1;
    if (r == 0) return 0;
    if (errno != EINTR) {
      setErr(err, errno);
      return -1;
    }
  }
}

// ---- TCP --------------------------------------------------------------------------------

Socket tcpSocket(int* err) noexcept {
  // The socket is IPv4 and blocking; close-on-exec is set in the same call.
  Socket s(socketCalls().socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) setErr(err, errno);
  return s;
}

int setReuseAddress(const Socket& s, int* err) noexcept {
  int one = 1;
  if (::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    setErr(err, errno);
    return -1;
  }
  return 0;
}

int bindIPv4(const Socket& s, uint32_t address, uint16_t port, int* err) noexcept {
  sockaddr_in sa = ipv4Address(address, port);
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    setErr(err, errno);
    return -1;
  }
  return 0;
}

int listenOn(const Socket& s, int backlog, int* err) noexcept {
  if (::listen(s.fd(), backlog) != 0) {
    setErr(err, errno);
    return -1;
  }
  return 0;
}

uint16_t localPort(const Socket& s) noexcept {
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET)
    return 0;
  // The port is returned in host order; a socket that is not IPv4 gives 0, the same value as a
  // failure.
  return ntohs(sa.sin_port);
}

int connectIPv4(const Socket& s, uint32_t address, uint16_t port, int* err) noexcept {
  sockaddr_in sa = ipv4Address(address, port);
  // The call goes through the table so that tests can make it fail. Send coalescing is turned off
  // only after a successful connect.
  int rc = socketCalls().connect(s.fd(), &sa, sizeof sa);
  if (rc != 0 && errno == EINTR) rc = finishConnect(s.fd());
  if (rc != 0) {
    setErr(err, errno);
    return -1;
  }
  noDelay(s.fd());
  return 0;
}

// ---- both kinds -------------------------------------------------------------------------

Socket acceptOn(const Socket& listener, int* err) noexcept {
  for (;;) {
    // Accepted descriptors are wrapped at once, so they are closed on every path.
    int fd = socketCalls().accept(listener.fd());
    if (fd >= 0) {
      noDelay(fd);
      return Socket(fd);
    }
    int e = errno;
    switch (e) {
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
        continue;  // a signal, or a client that left before it was accepted
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        // Short of descriptors or memory for a moment: a listener must outlive that, so
        // wait and try again. A shutdown meanwhile makes the next accept fail for good.
        sleepMillis(50);
        continue;
      default:
        setErr(err, e);
        return Socket();
    }
  }
}

// A single send may move fewer than n bytes; callers loop for the rest.
ssize_t sendSome(const Socket& s, const void* buf, size_t n, int* err) noexcept {
  for (;;) {
    ssize_t k = socketCalls().send(s.fd(), buf, n);
    if (k >= 0) return k;
    if (errno == EINTR) continue;
    setErr(err, errno);
    return -1;
  }
}

ssize_t recvSome(const Socket& s, void* buf, size_t n, int* err) noexcept {
  for (;;) {
    // A non-blocking socket with nothing to read returns -1 with EAGAIN in *err, not 0.
    ssize_t k = socketCalls().recv(s.fd(), buf, n);
    if (k >= 0) return k;
    if (errno == EINTR) continue;
    setErr(err, errno);
    return -1;
  }
}

// ---- names and addresses ----------------------------------------------------------------

std::string localHostName() noexcept {
  char buf[256];
  if (::gethostname(buf, sizeof buf) != 0) return std::string();
  // gethostname need not terminate a name it had to cut short, so the last byte is forced to NUL.
  buf[sizeof buf - 1] = '\0';
  return buf;
}

std::vector<uint32_t> resolveAllIPv4(const std::string& host) {
  std::vector<uint32_t> out;
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // The socket-type hint keeps getaddrinfo from listing each address once per socket type. A
  // failed lookup returns an empty vector and allocates nothing to free.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in))
      out.push_back(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
  }
  ::freeaddrinfo(res);
  return out;
}

bool peerIPv4(const Socket& s, uint32_t* address) noexcept {
  sockaddr_in sa;
  socklen_t len = sizeof sa;
  // The validity test comes first, so an empty Socket never reaches getpeername.
  if (!s.valid() || ::getpeername(s.fd(), reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
      sa.sin_family != AF_INET)
    return false;
  *address = sa.sin_addr.s_addr;
  return true;
}

bool resolveIPv4(const std::string& host, uint32_t* address) noexcept {
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  bool ok = false;
  // The first IPv4 entry in getaddrinfo's order is taken; res is freed on both outcomes.
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      *address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
      ok = true;
      break;
    }
  }
  ::freeaddrinfo(res);
  return ok;
}

std::string ipv4Text(uint32_t address) noexcept {
  char buf[INET_ADDRSTRLEN];
  in_addr a;
  a.s_addr = address;
  if (!::inet_ntop(AF_INET, &a, buf, sizeof buf)) return std::string();
  return buf;
}

std::string ipv4Name(uint32_t address) noexcept {
  sockaddr_in sa = ipv4Address(address, 0);
  char host[NI_MAXHOST];
  // NI_NAMEREQD makes getnameinfo fail rather than return numeric text, which leads to the
  // ipv4Text fallback; the port 0 plays no part in the lookup.
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) == 0)
    return host;
  return ipv4Text(address);
}

}  // namespace kmx::os
