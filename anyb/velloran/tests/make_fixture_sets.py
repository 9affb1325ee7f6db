#!/usr/bin/env python3
"""Makes the fixture sets of the format tests once for a test run.

Usage: make_fixture_sets.py ROOT SCRIPT...

Each SCRIPT (a make_*_fixtures.py of this directory) makes its files in ROOT/<its name
without .py>; the sets are made side by side. A set is made in a directory of its own
first and put in place whole, with the file .made in it last: a test program that finds
ROOT/<name>/.made (through ANYB_FIXTURE_SETS=ROOT) copies that set instead of running the
script itself. Exits non-zero, with the scripts' output, when one fails.
"""
import concurrent.futures
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def make(root, script):
    name = script[:-3] if script.endswith(".py") else script
    final = os.path.join(root, name)
    work = final + ".part"
    for d in (final, work):
        shutil.rmtree(d, ignore_errors=True)
    os.makedirs(work)
    done = subprocess.run([sys.executable, os.path.join(HERE, script), work],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        return "%s failed (status %d):\n%s" % (script, done.returncode, done.stdout.decode(errors="replace"))
    os.rename(work, final)
    with open(os.path.join(final, ".made"), "w"):
        pass
    return None


def main():
    if len(sys.argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    root = sys.argv[1]
    os.makedirs(root, exist_ok=True)
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(sys.argv) - 2) as pool:
        failures = [f for f in pool.map(lambda s: make(root, s), sys.argv[2:]) if f]
    for f in failures:
        sys.stderr.write(f + "\n")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
