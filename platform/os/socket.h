// socket.h: stream sockets of the operating-system layer: Unix-domain sockets (what the
// system's named pipes become) and TCP over IPv4, with host and address lookups.
//
// Every call that touches the socket interface of the operating system lives here, so
// that the communication library above it stays free of platform headers. Sockets are
// owned by the RAII class Socket. The system calls that tests want to fail go through the
// table returned by socketCalls().
//
// Conventions: functions return -1 (or an invalid Socket) on failure and leave the
// saved errno in *err when err is not null; no function raises SIGPIPE (sends use
// MSG_NOSIGNAL) and every descriptor is made close-on-exec.
#ifndef KMX_OS_SOCKET_H
#define KMX_OS_SOCKET_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fd.h"
#include "kmxapi.h"

namespace kmx::os {

// The system calls of this service that a test may swap to inject faults. Each member
// has the signature of its namesake and reports errors through errno.
struct SocketCalls {
  int (*socket)(int domain, int type, int protocol);
  int (*connect)(int fd, const void* addr, unsigned addrLen);
  int (*accept)(int fd);
  ssize_t (*send)(int fd, const void* buf, size_t n);
  ssize_t (*recv)(int fd, void* buf, size_t n);
};
// The process-wide table, filled with the real calls. Tests restore what they change.
KMX_API SocketCalls& socketCalls() noexcept;

// An owned socket descriptor; -1 when empty. Move-only; the destructor closes it.
class KMX_API Socket {
 public:
  Socket() noexcept = default;
  explicit Socket(int fd) noexcept : fd_(fd) {}

  int fd() const noexcept { return fd_.get(); }
  bool valid() const noexcept { return fd_.valid(); }
  // Gives up ownership and returns the descriptor.
  int release() noexcept { return fd_.release(); }
  // Closes the current descriptor (if any) and takes fd.
  void reset(int fd = -1) noexcept { fd_.reset(fd); }
  // Shuts both directions down without closing the descriptor. A thread blocked in
  // accept() or recv() on it returns at once; the descriptor number stays reserved, so
  // another thread still using it can never reach an unrelated file.
  void shutdownBoth() const noexcept;

 private:
  Fd fd_;
};

// ---- Unix-domain stream sockets ---------------------------------------------------------

// Longest path a Unix-domain socket address holds (sun_path without its terminating NUL).
KMX_API size_t unixPathMax() noexcept;

// What a non-blocking connect to a socket path found.
enum class Probe {
  answers,    // a server accepted the connection (now closed again)
  busy,       // a server listens but its backlog is full
  refused,    // a socket file is there but nobody listens (a stale file)
  absent,     // no file at the path
  notSocket,  // the path names something that is not a socket
  error       // any other failure (path too long, permission denied, ...)
};
// Connects without blocking and closes again at once. The server, if any, sees a client
// that closes immediately.
KMX_API Probe unixProbe(const std::string& path) noexcept;

// Identity of a socket file (device and inode), to tell it from a file put in its place.
struct SocketFileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
};

// Binds a listening socket at path with the given backlog, sets the socket file's mode
// to fileMode before it listens, and returns it; *id (when not null) gets the identity of
// the file. A socket file already at path is replaced only when unixProbe() finds it
// stale; a live server (answering or busy) keeps its name and the call fails with
// EADDRINUSE. Anything at path that is not a socket is left alone (EEXIST). A path longer
// than unixPathMax() fails with ENAMETOOLONG. The caller should hold the name's lock
// (lockName) so that two starting servers do not both decide that the file is stale.
KMX_API Socket unixListen(const std::string& path, int backlog, mode_t fileMode, int* err,
                          SocketFileId* id = nullptr) noexcept;

// Connects to the socket at path, blocking while the server's backlog is full, as long as
// it takes. Fails at once (ENOENT, ECONNREFUSED, ...) when nobody listens.
KMX_API Socket unixConnect(const std::string& path, int* err) noexcept;

// Removes the socket file at path if it is still the one a listener bound (same identity);
// a file that another server has since put there is left alone.
KMX_API void unixUnlinkIfSame(const std::string& path, const SocketFileId& id) noexcept;

// An exclusive advisory lock on the file lockPath (created mode 0660 when missing), held
// while the returned descriptor is open; -1 with EWOULDBLOCK when another process or
// descriptor holds it. The lock ends with the process, so a killed server leaves none.
KMX_API Socket lockName(const std::string& lockPath, int* err) noexcept;

// Makes sure dir exists as a real directory (not a symbolic link), creating it and any
// missing parents with mode (set exactly, whatever the umask): for shared, sticky
// directories such as the pipe root (01777). An existing one that others may write into
// must be sticky; with checkOwner it must also belong to this process's user or root.
// *why (when not null) gets a sentence saying which directory was refused and why.
KMX_API int makeSharedDirectory(const std::string& dir, mode_t mode, int* err, std::string* why = nullptr,
                                bool checkOwner = false) noexcept;

// Makes sure dir (whose parent exists) is a real directory of this process's user or
// root that grants no world access. A new one gets mode and, when group is not -1, that
// group. An existing one of this process's user loses any world access bits and gets
// group (when not -1); one of root must already grant no world access and have that
// group; one of any other user is refused (EACCES). *why as for makeSharedDirectory.
KMX_API int makePrivateDirectory(const std::string& dir, mode_t mode, long group, int* err,
                                 std::string* why = nullptr) noexcept;

// The group id of the group called name, or -1 when there is none.
KMX_API long groupId(const std::string& name) noexcept;
// Whether this process has gid as its effective or a supplementary group.
KMX_API bool inGroup(unsigned gid) noexcept;
// The name of an instance's pipe group: the group that may reach the instance's pipes
// (its owner, the account the database server runs as), "rqlp" and the instance name in
// lower case. The tool rql creates it with the instance.
KMX_API std::string instancePipeGroup(const std::string& instance);
// The directory of an instance's pipes: "<root>/TAVOSYS/<instance>", root $KMXPIPEROOT
// (default "/tmp/.kmxpipe", a final "/" dropped).
KMX_API std::string instancePipeDirectory(const std::string& instance);

// The account of the process at the other end of a connected Unix-domain socket, as the
// system recorded it when the connection was made.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};
KMX_API int peerCredentials(const Socket& s, PeerCredentials* out, int* err) noexcept;

// Whether the account uid may stand at the other end of an instance's pipe whose owner (the
// account the database server runs as) is owner: root, this process's own account or
// owner. Servers ask it of their clients and clients of the server they reached, so that
// nobody else can serve a pipe or be served by one. owner -1 stands for "not known".
KMX_API bool trustedPeerAccount(uid_t uid, uid_t owner) noexcept;
// The same for the peer of a connected Unix-domain socket: 0 when trusted; -1 otherwise,
// with *peer (when not null) its credentials and *why (when not null) a sentence naming
// the account and saying why it is refused.
KMX_API int checkPeerAccount(const Socket& s, uid_t owner, PeerCredentials* peer, std::string* why) noexcept;

// Waits at most timeoutMillis for bytes (or the peer's end) to read: 1 readable, 0 the
// time ran out, -1 failure.
KMX_API int waitReadable(const Socket& s, long timeoutMillis, int* err) noexcept;

// ---- TCP over IPv4 ----------------------------------------------------------------------

// Addresses are IPv4 addresses in network byte order; ports are in host order.

// A new TCP stream socket.
KMX_API Socket tcpSocket(int* err) noexcept;
// Sets SO_REUSEADDR to 1.
KMX_API int setReuseAddress(const Socket& s, int* err) noexcept;
// Binds to address and port.
KMX_API int bindIPv4(const Socket& s, uint32_t address, uint16_t port, int* err) noexcept;
// Starts listening.
KMX_API int listenOn(const Socket& s, int backlog, int* err) noexcept;
// The port a bound socket has (useful after binding port 0); 0 on failure.
KMX_API uint16_t localPort(const Socket& s) noexcept;
// Connects (blocking) to address and port, and turns off send coalescing, so that a
// request written in one step leaves at once.
KMX_API int connectIPv4(const Socket& s, uint32_t address, uint16_t port, int* err) noexcept;

// ---- Both kinds -------------------------------------------------------------------------

// Accepts the next client on a listening socket; EINTR and clients that vanished before
// being accepted are retried. EINVAL after shutdownBoth(). TCP clients get no send
// coalescing, as for connectIPv4().
KMX_API Socket acceptOn(const Socket& listener, int* err) noexcept;

// One send of at most n bytes; never raises SIGPIPE; EINTR is retried. The count sent,
// or -1.
KMX_API ssize_t sendSome(const Socket& s, const void* buf, size_t n, int* err) noexcept;
// One receive of at most n bytes; EINTR is retried. The count received (0: the peer has
// closed), or -1.
KMX_API ssize_t recvSome(const Socket& s, void* buf, size_t n, int* err) noexcept;

// ---- Names and addresses ----------------------------------------------------------------

// The local host name, or empty when it cannot be read.
KMX_API std::string localHostName() noexcept;
// The first IPv4 address of a host name or dotted-decimal text; false when it does not
// resolve.
KMX_API bool resolveIPv4(const std::string& host, uint32_t* address) noexcept;
// Every IPv4 address of a host name or dotted-decimal text (network byte order); empty
// when it does not resolve.
KMX_API std::vector<uint32_t> resolveAllIPv4(const std::string& host);
// The IPv4 address (network byte order) of a connected socket's peer; false when the
// socket has none.
KMX_API bool peerIPv4(const Socket& s, uint32_t* address) noexcept;
// Dotted-decimal text of an address.
KMX_API std::string ipv4Text(uint32_t address) noexcept;
// The name the reverse lookup gives for address; the dotted-decimal text when none.
KMX_API std::string ipv4Name(uint32_t address) noexcept;

}  // namespace kmx::os

#endif
