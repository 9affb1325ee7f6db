#!/usr/bin/env python3
"""ZvDumpDb from outside: catalog files written by the engine (through vexodrv) and btree
files crafted with db5.3_load, whose output is checked byte for byte; nothing is written.

Usage: zvdumpdb_test.py PATH_TO_ZVDUMPDB PATH_TO_VEXODRV
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

DUMP = os.path.realpath(sys.argv[1])
DRV = os.path.realpath(sys.argv[2])
FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what, file=sys.stderr)


def dump(*args, cwd=None):
    r = subprocess.run([DUMP, *args], cwd=cwd, capture_output=True, check=False)
    check(r.returncode == 0, f"exit status {r.returncode} for {args}")
    return r.stdout.decode("latin-1")


def snapshot(root):
    """Every path below root with the checksum of each file."""
    out = {}
    for d, dirs, files in os.walk(root):
        for n in dirs:
            out[os.path.join(d, n)] = "dir"
        for n in files:
            p = os.path.join(d, n)
            with open(p, "rb") as f:
                out[p] = hashlib.sha256(f.read()).hexdigest()
    return out


def crafted(path, records):
    """A btree file of (key bytes, value bytes) records made by db5.3_load."""
    lines = ["VERSION=3", "format=bytevalue", "type=btree", "HEADER=END"]
    for k, v in records:
        lines.append(" " + k.hex())
        lines.append(" " + v.hex())
    lines.append("DATA=END")
    subprocess.run(["db5.3_load", "-f", "/dev/stdin", path], input=("\n".join(lines) + "\n").encode(), check=True)


def main():
    work = tempfile.mkdtemp(prefix="zvdumpdb.")
    try:
        run(work)
    finally:
        shutil.rmtree(work)
    if FAILURES:
        sys.exit(1)
    print("ok")


def run(work):
    usage = (f"{DUMP} prints in hex (or as feature class specifies) Vexo dbm files.\n"
             f"Use as: {DUMP} dbm-file-name [ -f featureClassName ] ... \n")
    for args in ([], ["-h"], ["-?"], ["?x"], ["--help"]):
        check(dump(*args) == usage, f"usage for {args}")
    # An option it does not take: the usage and 1, nothing opened.
    for args in (["-Z"], ["--verbose", "cat"], ["-f", "ZvColorFeatureClass"], ["cat", "-f"], ["cat", "-x", "y"]):
        r = subprocess.run([DUMP, *args], cwd=work, capture_output=True, check=False)
        out = r.stdout.decode("latin-1")
        check(r.returncode == 1 and out == usage and "unknown option" in r.stderr.decode(),
              f"wrong option {args}: {r.returncode} {out!r}")

    # Crafted records: text and binary keys and values, 4 and 33 bytes, an empty value.
    a = os.path.join(work, "a", "b")
    os.makedirs(a)
    thirty_three = bytes(range(33))
    crafted(os.path.join(a, "cat"), [
        (b"k1\0", bytes([0, 1, 2, 3])),
        (b"k2\0", thirty_three),
        (b"abc\0", b"x\0"),
        (b"abc", b""),
    ])
    line32 = "".join(thirty_three[i:i + 4].hex() + " " for i in range(0, 32, 4))
    expected = ("BKey[3]: 616263\nBData[0]: \n\n"
                "Key[4]: abc\nData[2]: x\n\n"
                "Key[3]: k1\nBData[4]: 00010203 \n\n"
                "Key[3]: k2\nBData[33]:\n" + line32 + "\n20\n\n")
    check(dump("a/b/cat", cwd=work) == expected, "crafted records by a relative path with directories")
    check(dump("cat", cwd=a) == expected, "crafted records by a bare name")

    # An unopenable file followed by -f and a class: three open messages.
    out = dump(os.path.join(work, "none"), "-f", "ZvColorFeatureClass")
    check(out == (f"Unable to open {work}/none.  Skipping this file. \n"
                  "Unable to open -f.  Skipping this file. \n"
                  "Unable to open ZvColorFeatureClass.  Skipping this file. \n"), "unopenable file then -f: " + out)
    # A missing directory and one of 200 characters are not opened, and not made.
    out = dump(os.path.join(work, "nodir", "cat"))
    check(out.startswith("Unable to open"), "missing directory")
    long_dir = os.path.join(work, "d" * (200 - len(work) - 1))
    os.makedirs(long_dir)
    shutil.copy(os.path.join(a, "cat"), os.path.join(long_dir, "cat"))
    check(len(long_dir) == 200, "long directory of 200 characters")
    check(dump(os.path.join(long_dir, "cat")).startswith("Unable to open"), "directory of 200 characters")
    before = snapshot(work)
    dump(os.path.join(work, "nodir", "cat"), "a/b/cat", cwd=work)
    check(snapshot(work) == before, "nothing is written or created")

    # Catalog files the engine wrote: the feature index and one record per image.
    cat = os.path.join(work, "vexo")
    subprocess.run([DRV, "-d", cat, "create", "Q1", "ZvColorFeatureClass", "ZvColorHistogramFeatureClass"],
                   check=True)
    for name, colour in (("red", "!@rFFg00b00"), ("blue", "!@r00g00bFF"), ("green", "!@r00gFFb00")):
        subprocess.run([DRV, "-d", cat, "add", "Q1", "key-" + name, colour], check=True)
    before = snapshot(work)
    index = dump(os.path.join(cat, "FeatIdx.Q1"))
    check("Key[20]: ZvColorFeatureClass\n" in index, "feature index names the colour class")
    check("Key[29]: ZvColorHistogramFeatureClass\n" in index, "feature index names the histogram class")
    records = dump(os.path.join(cat, "ColorFeF.Q1"))
    check(records.count("Key[") == 3, "one record per image: " + records)
    by_class = dump(os.path.join(cat, "ColorFeF.Q1"), "-f", "ZvColorFeatureClass")
    lines = by_class.splitlines()
    check(len(lines) == 3 and all(l.split()[0].startswith("key-") and len(l.split()) == 4 for l in lines),
          "one line per image with the class's text form: " + by_class)
    # The class stays in force for the next file; an unknown class skips its file.
    copy_dir = os.path.join(work, "copy")
    os.makedirs(copy_dir)
    shutil.copy(os.path.join(cat, "ColorFeF.Q1"), os.path.join(copy_dir, "ColorFeF.Q1"))
    before = snapshot(work)
    twice = dump(os.path.join(cat, "ColorFeF.Q1"), "-f", "ZvColorFeatureClass", os.path.join(copy_dir, "ColorFeF.Q1"))
    check(twice == by_class + by_class, "the class is kept for the next file: " + twice)
    unknown = dump(os.path.join(cat, "ColorFeF.Q1"), "-f", "Nope", os.path.join(copy_dir, "ColorFeF.Q1"))
    check(unknown == "Unknown feature class name Nope \n" + records, "unknown class: " + unknown)
    check(snapshot(work) == before, "catalog files unchanged")


main()
