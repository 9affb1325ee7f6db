#!/usr/bin/python3
"""rqlext on a real terminal (a pty): the prompt, the help screen with its three pauses,
message help, QUIT, and Ctrl+C at the prompt ending the loop with status 0.

Usage: pty_test.py RQLEXT. Needs no database: the commands used are answered by the front
end or by the back end without a connection.
"""
import os
import pty
import select
import sys
import time

RQLEXT = sys.argv[1]
PAUSE = b"Please press enter to continue ..."
failures = []


def read_until(fd, want, limit=20.0):
    """Reads from fd until want has arrived (or the time limit passes); returns all read."""
    got = b""
    end = time.monotonic() + limit
    while want not in got and time.monotonic() < end:
        r, _, _ = select.select([fd], [], [], 0.1)
        if r:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            got += chunk
    return got


def check(cond, what):
    if not cond:
        failures.append(what)


def run(session, script):
    env = dict(os.environ, RQLCLP=session)
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(RQLEXT, [RQLEXT], env)
    try:
        script(fd)
    finally:
        _, status = os.waitpid(pid, 0)
    os.close(fd)
    return os.waitstatus_to_exitcode(status)


def help_and_quit(fd):
    out = read_until(fd, b"rqlext => ")
    check(out.endswith(b"rqlext => "), "first prompt: %r" % out)
    os.write(fd, b"?\n")
    for i in range(3):
        out = read_until(fd, PAUSE)
        check(PAUSE in out, "pause %d: %r" % (i + 1, out[-200:]))
        os.write(fd, b"\n")
    out = read_until(fd, b"rqlext => ")
    check(b"TERMINATE" in out, "help screen end: %r" % out[-200:])
    os.write(fd, b"? KMX0067E\n")
    out = read_until(fd, b"rqlext => ")
    check(b"KMX0067E: The command you entered is not valid." in out, "message help: %r" % out)
    os.write(fd, b"quit\n")
    out = read_until(fd, b"completed successfully.")
    check(b'KMX0055I: The "QUIT" command completed successfully.' in out, "quit: %r" % out)


def interrupt_at_prompt(fd):
    out = read_until(fd, b"rqlext => ")
    check(out.endswith(b"rqlext => "), "prompt: %r" % out)
    os.write(fd, b"\x03")  # Ctrl+C: the terminal sends SIGINT to the front end
    read_until(fd, b"\x00", 2.0)


session = "pty%d" % os.getpid()
status = run(session, help_and_quit)
check(status == 0, "status after quit: %d" % status)
status = run(session + "i", interrupt_at_prompt)
check(status == 0, "status after Ctrl+C: %d" % status)
# End the back ends the runs may have left (help and quit start none; be tidy anyway).
for s in (session, session + "i"):
    os.spawnve(os.P_WAIT, RQLEXT, [RQLEXT, "terminate"], dict(os.environ, RQLCLP=s))

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
