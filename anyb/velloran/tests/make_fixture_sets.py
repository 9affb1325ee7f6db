#!/usr/bin/env python3
"""Makes the fixture sets of the format tests once for a test run.

Usage: make_fixture_sets.py ROOT SCRIPT...

Each SCRIPT (a make_*_fixtures.py of this directory) makes its files in ROOT/<its name
without .py>; the sets are made side by side. A set is made in a directory of its own
first and put in place whole, with the file .made in it: a test program that finds
ROOT/<name>/.made (through ANYB_FIXTURE_SETS=ROOT) copies that set instead of running the
script itself. Several test runs of one build tree may run at once: .made holds a digest
of this directory's scripts, a set made from the same scripts is kept as it is (another
run's tests may be copying it), and a set is replaced only under the lock ROOT/.lock.
Exits non-zero, with the scripts' output, when one fails.
"""
import concurrent.futures
import fcntl
import glob
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def digest():
    """The scripts the sets are made by (each script and the helpers it imports)."""
    h = hashlib.sha256()
    for path in sorted(glob.glob(os.path.join(HERE, "*.py"))):
        h.update(os.path.basename(path).encode() + b"\0")
        with open(path, "rb") as f:
            h.update(f.read())
    return h.hexdigest()


def current(final, mark):
    try:
        with open(os.path.join(final, ".made")) as f:
            return f.read() == mark
    except OSError:
        return False


def make(root, script, mark):
    name = script[:-3] if script.endswith(".py") else script
    final = os.path.join(root, name)
    if current(final, mark):
        return None
    work = tempfile.mkdtemp(dir=root, prefix=name + ".part.")
    done = subprocess.run([sys.executable, os.path.join(HERE, script), work],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        shutil.rmtree(work, ignore_errors=True)
        return "%s failed (status %d):\n%s" % (script, done.returncode, done.stdout.decode(errors="replace"))
    with open(os.path.join(work, ".made"), "w") as f:
        f.write(mark)
    with open(os.path.join(root, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if current(final, mark):  # another run put the same set in place meanwhile
            shutil.rmtree(work, ignore_errors=True)
            return None
        old = None
        if os.path.lexists(final):
            old = tempfile.mkdtemp(dir=root, prefix=name + ".old.")
            os.rename(final, os.path.join(old, name))
        os.rename(work, final)
    if old:
        shutil.rmtree(old, ignore_errors=True)
    return None


def main():
    if len(sys.argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    root = sys.argv[1]
    os.makedirs(root, exist_ok=True)
    mark = digest()
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(sys.argv) - 2) as pool:
        failures = [f for f in pool.map(lambda s: make(root, s, mark), sys.argv[2:]) if f]
    for f in failures:
        sys.stderr.write(f + "\n")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
