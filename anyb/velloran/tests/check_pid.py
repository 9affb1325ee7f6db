#!/usr/bin/env python3
"""Makes patent image data files and checks what any2any reads from them.

Usage: check_pid.py ANY2ANY DIR [--fixtures]

With --fixtures only the test program's fixtures are made (no conversion is run).

Files are records of a 4-byte prefix, a 256-byte EBCDIC header and Group 4 data (single
strips of tiffcp -c g4 files). Checks: page 2 of a two-page document, stored in three records,
reads back with its bitmap's pixels (-# 2); "pid_header.txt" is written into the current
directory with "FILENAME:" and two header blocks whose values start in column 22; with MAKEPIDS
set a file of two documents (US005123 and US006234) is split into us5123.pid and us6234.pid,
each opening as its document; a document number "../../x" writes no file; a split file is never
written over itself. The reader's other fixtures (resolutions, bad headers) are left in DIR for
the test program. Exits 1 on the first failure.
"""
import os
import subprocess
import sys

import pbm_util

ANY2ANY, DIR = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
FIXTURES_ONLY = sys.argv[3:] == ["--fixtures"]


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def check(cond, msg):
    if not cond:
        fail(msg)


def path(name):
    return os.path.join(DIR, name)


def run(args, cwd=DIR, env=None):
    e = dict(os.environ)
    e.pop("MAKEPIDS", None)
    e.update(env or {})
    r = subprocess.run(args, capture_output=True, cwd=cwd, env=e)
    check(r.returncode == 0, "%s: %d %s" % (" ".join(args), r.returncode, r.stderr.decode(errors="replace")))
    return r.stdout


def make_pbm(name, w, h, pattern):
    return pbm_util.make_pbm(path(name), w, h, pattern)


def read_pbm(p):
    return pbm_util.read_pbm(p, check)


def tiff_strip(tif):
    return pbm_util.tiff_strip(tif, check)


def g4_of(name, w, h, pattern):
    rows = make_pbm(name + ".pbm", w, h, pattern)
    open(path(name + ".u.tif"), "wb").write(run(["pnmtotiff", "-g4", path(name + ".pbm")]))
    run(["tiffcp", "-c", "g4", "-r", "100000", path(name + ".u.tif"), path(name + ".g4.tif")])
    return rows, tiff_strip(path(name + ".g4.tif"))


def ebc(text, width):
    """Text as EBCDIC, padded with blanks (or cut) to width."""
    return text.encode("cp037")[:width].ljust(width, b"\x40")


def num(v, width):
    return ebc(str(v).rjust(width), width)


def header(docnum="US005123", page=1, seq=1, total_records=1, total_pages=2, w=97, h=61, res=12, datalen=0,
           reclen=256, total_pages_text=None):
    b = bytearray(b"\x40" * 256)

    def put(off, data):
        b[off:off + len(data)] = data

    put(0, reclen.to_bytes(4, "big"))
    put(9, ebc("US", 2))
    put(11, ebc("A", 2))
    put(13, ebc(docnum, 8))
    put(21, num(page, 4))
    put(25, num(0, 4))
    put(29, seq.to_bytes(2, "big"))
    put(80, ebc(total_pages_text, 4) if total_pages_text is not None else num(total_pages, 4))
    put(84, num(0, 4))
    put(88, total_records.to_bytes(2, "big"))
    put(189, num(res, 2))
    put(197, num(h, 4))
    put(201, num(w, 4))
    put(254, datalen.to_bytes(2, "big"))
    return bytes(b)


def record(data, **kw):
    return b"\x00\x00\x01\x04" + header(datalen=len(data), **kw) + data


def page(data, parts=1, **kw):
    """A page of data in `parts` records (sequence numbers 1 .. parts)."""
    cut = [len(data) * k // parts for k in range(parts + 1)]
    return b"".join(record(data[cut[k]:cut[k + 1]], seq=k + 1, total_records=parts, **kw) for k in range(parts))


def write(name, data):
    open(path(name), "wb").write(data)


def main():
    rows1, g41 = g4_of("p1", 97, 61, lambda x, y: (x - 48) ** 2 + (y - 30) ** 2 < 500 and x % 4 != 0)
    rows2, g42 = g4_of("p2", 64, 40, lambda x, y: x == y or x + y == 63 or y == 0)
    doc1 = page(g41, page=1) + page(g42, 3, page=2, w=64, h=40)
    write("two.pid", doc1)
    if FIXTURES_ONLY:
        fixtures(g41, g42, doc1)
        print("ok")
        return

    # Page 2 of three records; the dump in the current directory.
    sub = path("cwd")
    os.makedirs(sub, exist_ok=True)
    run([ANY2ANY, "-o", "pbm", "-#", "2", path("two.pid"), path("two2.pbm")], cwd=sub)
    check(read_pbm(path("two2.pbm")) == (64, rows2), "page 2 pixels")
    run([ANY2ANY, "-o", "pbm", "-#", "1", path("two.pid"), path("two1.pbm")], cwd=sub)
    check(read_pbm(path("two1.pbm")) == (97, rows1), "page 1 pixels")
    dump = open(os.path.join(sub, "pid_header.txt")).read().split("\n")
    check(dump[0] == "FILENAME:            " + path("two.pid"), "dump first line %r" % dump[0])
    blocks = [k for k, line in enumerate(dump) if line.endswith(" " + "=" * 42)]
    check(len(blocks) == 2 and dump[blocks[0]] == " 1 " + "=" * 42, "two header blocks: %r" % blocks)
    first = dump[blocks[0] + 1:blocks[1]]
    check(first[0] == "RecordLength:        256", "first header line %r" % first[0])
    check(all(len(line) >= 21 and (line[21:22] != " " or line[20:21] == " ") for line in first[:-2] if line),
          "values in column 22")
    check("DocumentNumber:      US005123" in first, "document number line")
    check("LinesInFrameWidth:   97" in first and "Resolution:          12" in first, "number lines")
    second = dump[blocks[1] + 1:]
    check("PageNumber:          2" in second and "Total Records:       3" in second, "second header block")
    check(("Length Of Image Data:%d" % len(g42)) in second, "accumulated data length")

    # MAKEPIDS: two documents in one file, split into one file each.
    rows3, g43 = g4_of("p3", 40, 20, lambda x, y: (x // 5 + y // 5) % 2 == 0)
    doc2 = page(g43, 2, docnum="US006234", page=1, total_pages=1, w=40, h=20)
    write("both.pid", doc1 + doc2)
    split = path("split")
    os.makedirs(split, exist_ok=True)
    out = run([ANY2ANY, "-o", "pbm", path("both.pid"), path("both.pbm")], cwd=split, env={"MAKEPIDS": "1"})
    check(b"MAKEPIDS: Wrote 2 patent file(s) successfully." in out, "MAKEPIDS message: %r" % out)
    check(sorted(f for f in os.listdir(split) if f.endswith(".pid")) == ["us5123.pid", "us6234.pid"],
          "split files %s" % os.listdir(split))
    check(open(os.path.join(split, "us5123.pid"), "rb").read() == doc1, "us5123.pid holds the first document")
    check(open(os.path.join(split, "us6234.pid"), "rb").read() == doc2, "us6234.pid holds the second document")
    run([ANY2ANY, "-o", "pbm", "-#", "1", os.path.join(split, "us6234.pid"), path("us6234.pbm")], cwd=split)
    check(read_pbm(path("us6234.pbm")) == (40, rows3), "us6234.pid opens as its document")
    # Splitting a split file in its own directory: the target is the source, never rewritten.
    run([ANY2ANY, "-o", "pbm", "./us5123.pid", path("self.pbm")], cwd=split, env={"MAKEPIDS": "1"})
    check(open(os.path.join(split, "us5123.pid"), "rb").read() == doc1, "us5123.pid rewritten while read")
    # A document number that names a path: nothing written anywhere.
    deep = path("deep/a/b")
    os.makedirs(deep, exist_ok=True)
    write("dotdot.pid", page(g43, docnum="../../x", total_pages=1, w=40, h=20))
    run([ANY2ANY, "-o", "pbm", path("dotdot.pid"), path("dotdot.pbm")], cwd=deep, env={"MAKEPIDS": "1"})
    for root, _, files in os.walk(DIR):
        check(not any(f.startswith("x.") for f in files), "a file outside the current directory in %s" % root)

    fixtures(g41, g42, doc1)
    print("ok")


def fixtures(g41, g42, doc1):
    """The test program's fixtures: a resolution code and the bad files."""
    write("res8.pid", page(g41, res=8, total_pages=1))
    write("b_reclen255.pid", page(g41, reclen=255, total_pages=1))
    write("b_reclen20001.pid", page(g41, reclen=20001, total_pages=1))
    write("b_total0000.pid", page(g41, total_pages_text="0000"))
    write("b_totalABCD.pid", page(g41, total_pages_text="ABCD"))
    write("b_page0.pid", page(g41, page=0) + page(g42, page=1, w=64, h=40))
    write("b_datapast.pid", record(g41, total_pages=1)[:-10])
    write("b_seqnever.pid", record(g41[:100], seq=1, total_records=5, total_pages=1) +
          record(g41[100:], seq=2, total_records=5, total_pages=1))
    write("b_trunc2.pid", doc1[:-20])
    write("b_empty.pid", b"")
    write("twodocs.pid", doc1 + page(g41, docnum="US006234", page=1, total_pages=1))


main()
