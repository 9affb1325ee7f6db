// socket_test.cpp: the socket service of the OS layer over real Unix-domain and loopback
// TCP sockets: stale and live socket files, full backlogs, waking accept, name locks,
// private directories and the fault table.
#include "socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace kmx::os {
namespace {

// Creates a fresh directory under /tmp and deletes it with all its contents on destruction, so
// socket files and locks are removed even when an assertion ends a test early.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kmx_socket_test.XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Keeps only the permission, setuid, setgid and sticky bits. lstat describes a symbolic link
// itself, not its target.
mode_t modeOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(UnixSocket, RoundTripAndFileMode) {
  TempDir d;
  std::string path = d.path() + "/s";
  int err = 0;
  Socket l = unixListen(path, 8, 0660, &err);
  ASSERT_TRUE(l.valid()) << err;
  EXPECT_EQ(modeOf(path), 0660u);
  Socket c = unixConnect(path, &err);
  ASSERT_TRUE(c.valid()) << err;
  Socket a = acceptOn(l, &err);
  ASSERT_TRUE(a.valid()) << err;
  EXPECT_EQ(sendSome(c, "ping", 4, &err), 4);
  char buf[8] = {};
  EXPECT_EQ(recvSome(a, buf, sizeof buf, &err), 4);
  EXPECT_STREQ(buf, "ping");
  c.reset();
  EXPECT_EQ(recvSome(a, buf, sizeof buf, &err), 0);  // peer closed
}

TEST(UnixSocket, PathThatDoesNotFitIsRefusedNotCut) {
  TempDir d;
  // The last path component alone is unixPathMax() characters long, so the full path cannot fit in
  // a Unix socket address. listen and connect must both fail with ENAMETOOLONG, and probe must
  // return error, rather than use a shortened path.
  std::string path = d.path() + "/" + std::string(unixPathMax(), 'x');
  int err = 0;
  EXPECT_FALSE(unixListen(path, 8, 0660, &err).valid());
  EXPECT_EQ(err, ENAMETOOLONG);
  err = 0;
  EXPECT_FALSE(unixConnect(path, &err).valid());
  EXPECT_EQ(err, ENAMETOOLONG);
  EXPECT_EQ(unixProbe(path), Probe::error);
}

TEST(UnixSocket, ConnectWithoutServerFailsAtOnce) {
  TempDir d;
  int err = 0;
  EXPECT_FALSE(unixConnect(d.path() + "/none", &err).valid());
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(unixProbe(d.path() + "/none"), Probe::absent);
}

TEST(UnixSocket, StaleFileIsReplacedLiveServerKeepsItsName) {
  TempDir d;
  std::string path = d.path() + "/s";
  int err = 0;
  {
    // When the listener goes out of scope its socket file stays behind with no one listening, so
    // the probe returns refused and connect gets ECONNREFUSED.
    Socket dead = unixListen(path, 8, 0660, &err);
    ASSERT_TRUE(dead.valid());
  }  // closed without removing the file, as a killed server leaves it
  EXPECT_EQ(unixProbe(path), Probe::refused);
  err = 0;
  EXPECT_FALSE(unixConnect(path, &err).valid());
  EXPECT_EQ(err, ECONNREFUSED);

  // unixListen replaces the stale file it finds instead of failing with EADDRINUSE.
  Socket live = unixListen(path, 8, 0660, &err);
  ASSERT_TRUE(live.valid()) << err;
  EXPECT_EQ(unixProbe(path), Probe::answers);
  Socket accepted = acceptOn(live, &err);  // the probe was a real client
  EXPECT_TRUE(accepted.valid());

  // A second listener on a path where a live server answers must fail with EADDRINUSE and leave
  // the file in place.
  Socket second = unixListen(path, 8, 0660, &err);
  EXPECT_FALSE(second.valid());
  EXPECT_EQ(err, EADDRINUSE);
  EXPECT_EQ(unixProbe(path), Probe::answers);  // still the first server's
}

TEST(UnixSocket, SomethingElseAtThePathIsLeftAlone) {
  TempDir d;
  std::string path = d.path() + "/file";
  // A regular file at the path makes listen fail with EEXIST. The read-back below shows its
  // contents were not touched.
  std::ofstream(path) << "data";
  int err = 0;
  EXPECT_FALSE(unixListen(path, 8, 0660, &err).valid());
  EXPECT_EQ(err, EEXIST);
  EXPECT_EQ(unixProbe(path), Probe::notSocket);
  std::ifstream in(path);
  std::string s;
  in >> s;
  EXPECT_EQ(s, "data");
}

TEST(UnixSocket, FullBacklogIsBusyNotStale) {
  TempDir d;
  std::string path = d.path() + "/s";
  int err = 0;
  // A backlog of 0 keeps the pending queue short, so the probes below can fill it.
  Socket l = unixListen(path, 0, 0660, &err);
  ASSERT_TRUE(l.valid());
  // Fill the backlog with clients that are never accepted.
  Probe p = Probe::answers;
  // Stops at the first probe that does not answer. The limit of 64 tries bounds the loop if the
  // queue turns out to be longer.
  for (int i = 0; i < 64 && p == Probe::answers; ++i) {
    p = unixProbe(path);  // answers while there is room (and leaves a closed client queued)
  }
  EXPECT_EQ(p, Probe::busy);
  // A full queue means a live server, so listen must not take over the path as it did with the
  // stale file.
  EXPECT_FALSE(unixListen(path, 8, 0660, &err).valid());
  EXPECT_EQ(err, EADDRINUSE);

  // A blocking client waits while the backlog is full and gets in once a slot frees.
  std::atomic<bool> connected{false};
  std::thread t([&] {
    int e = 0;
    Socket c = unixConnect(path, &e);
    connected = c.valid();
  });
  // The 100 ms pause gives the client time to reach connect. It should still be blocked there,
  // because no queue slot is free.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(connected);
  Socket a = acceptOn(l, &err);  // frees one slot
  t.join();
  EXPECT_TRUE(connected);
}

TEST(UnixSocket, ShutdownWakesBlockedAccept) {
  TempDir d;
  int err = 0;
  Socket l = unixListen(d.path() + "/s", 8, 0660, &err);
  ASSERT_TRUE(l.valid());
  // gotSocket starts true, so the check passes only if acceptOn really returned an invalid socket.
  std::atomic<int> acceptErr{0};
  std::atomic<bool> gotSocket{true};
  std::thread t([&] {
    int e = 0;
    Socket a = acceptOn(l, &e);
    gotSocket = a.valid();
    acceptErr = e;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Shutting down the listening socket makes the blocked accept return, and the thread sees
  // EINVAL.
  l.shutdownBoth();
  t.join();
  EXPECT_FALSE(gotSocket);
  EXPECT_EQ(acceptErr, EINVAL);
}

TEST(UnixSocket, AcceptOutlivesShortageOfDescriptors) {
  TempDir d;
  std::string path = d.path() + "/s";
  int err = 0;
  Socket l = unixListen(path, 8, 0660, &err);
  ASSERT_TRUE(l.valid());
  SocketCalls saved = socketCalls();
  // Static so that the lambda below can use it without a capture.
  static std::atomic<int> failures;
  failures = 2;
  // The replacement accept fails twice with EMFILE and then calls the real accept. acceptOn must
  // retry past the shortage rather than give up; failures ending below zero shows the third call
  // happened.
  socketCalls().accept = [](int fd) -> int {
    if (failures-- > 0) {
      errno = EMFILE;
      return -1;
    }
    return ::accept(fd, nullptr, nullptr);
  };
  Socket c = unixConnect(path, &err);
  Socket a = acceptOn(l, &err);
  // Restored right after use, so later tests get the real calls again.
  socketCalls() = saved;
  EXPECT_TRUE(a.valid());
  EXPECT_LT(failures.load(), 0);
}

TEST(UnixSocket, SendToGonePeerIsEpipeWithoutSignal) {
  TempDir d;
  std::string path = d.path() + "/s";
  int err = 0;
  Socket l = unixListen(path, 8, 0660, &err);
  Socket c = unixConnect(path, &err);
  { Socket a = acceptOn(l, &err); }
  err = 0;
  EXPECT_EQ(sendSome(c, "x", 1, &err), -1);  // the process would die here on SIGPIPE
  EXPECT_EQ(err, EPIPE);
}

TEST(NameLock, OneHolderAtATime) {
  TempDir d;
  std::string p = d.path() + "/.n.lock";
  int err = 0;
  // The lock is held while the returned socket stays open. A second attempt fails at once with
  // EWOULDBLOCK instead of waiting, and resetting the first socket frees the lock.
  Socket first = lockName(p, &err);
  ASSERT_TRUE(first.valid());
  Socket second = lockName(p, &err);
  EXPECT_FALSE(second.valid());
  EXPECT_EQ(err, EWOULDBLOCK);
  first.reset();
  EXPECT_TRUE(lockName(p, &err).valid());
  // Read-write for owner and group whatever the umask.
  EXPECT_EQ(modeOf(p), 0660u);
}

TEST(SocketDirectory, SharedAndPrivateModes) {
  TempDir d;
  int err = 0;
  std::string shared = d.path() + "/root/TAVOSYS";
  // Missing parent directories are created as well, and both the parent and the leaf get 01777:
  // everyone may write, and the sticky bit is set.
  ASSERT_EQ(makeSharedDirectory(shared, 01777, &err), 0) << err;
  EXPECT_EQ(modeOf(d.path() + "/root"), 01777u);
  EXPECT_EQ(modeOf(shared), 01777u);
  std::string inst = shared + "/INST";
  // The private directory gets 02770: setgid, full access for owner and group, and none for
  // others.
  ASSERT_EQ(makePrivateDirectory(inst, 02770, -1, &err), 0) << err;
  EXPECT_EQ(modeOf(inst), 02770u);
  // An existing directory of ours that everyone can reach is tightened.
  ::chmod(inst.c_str(), 0777);
  // Calling again on the existing directory succeeds and removes the access for others.
  ASSERT_EQ(makePrivateDirectory(inst, 02770, -1, &err), 0);
  EXPECT_EQ(modeOf(inst) & 07, 0u);
  // A symbolic link planted in place of the directory is refused.
  std::string link = shared + "/LINK";
  // The link points at the test directory. Both calls must fail rather than follow it, and the
  // private call fails with ENOTDIR.
  ASSERT_EQ(::symlink(d.path().c_str(), link.c_str()), 0);
  EXPECT_EQ(makePrivateDirectory(link, 02770, -1, &err), -1);
  EXPECT_EQ(err, ENOTDIR);
  EXPECT_EQ(makeSharedDirectory(link, 01777, &err), -1);
}

TEST(Tcp, LoopbackRoundTripAndRefusal) {
  int err = 0;
  uint32_t lo = 0;
  ASSERT_TRUE(resolveIPv4("127.0.0.1", &lo));
  Socket l = tcpSocket(&err);
  ASSERT_TRUE(l.valid());
  ASSERT_EQ(setReuseAddress(l, &err), 0);
  // Port 0 lets the system choose a free port, which localPort reads back.
  ASSERT_EQ(bindIPv4(l, lo, 0, &err), 0);
  ASSERT_EQ(listenOn(l, 10, &err), 0);
  uint16_t port = localPort(l);
  ASSERT_NE(port, 0);
  Socket c = tcpSocket(&err);
  ASSERT_EQ(connectIPv4(c, lo, port, &err), 0) << err;
  Socket a = acceptOn(l, &err);
  ASSERT_TRUE(a.valid());
  EXPECT_EQ(sendSome(a, "pong", 4, &err), 4);
  char buf[4];
  EXPECT_EQ(recvSome(c, buf, 4, &err), 4);
  // Once all three sockets are closed nothing listens on the port, so a fresh connect is refused.
  l.reset();
  a.reset();
  c.reset();
  Socket c2 = tcpSocket(&err);
  EXPECT_EQ(connectIPv4(c2, lo, port, &err), -1);
  EXPECT_EQ(err, ECONNREFUSED);
}

TEST(Names, LookupsAndTexts) {
  uint32_t a = 0;
  EXPECT_TRUE(resolveIPv4("127.0.0.1", &a));
  EXPECT_EQ(ipv4Text(a), "127.0.0.1");
  // The .invalid top-level name is reserved and never resolves, so the lookup must fail.
  EXPECT_FALSE(resolveIPv4("no-such-host.invalid", &a));
  EXPECT_FALSE(localHostName().empty());
  EXPECT_FALSE(ipv4Name(0x0100007f).empty());
}

}  // namespace
}  // namespace kmx::os
