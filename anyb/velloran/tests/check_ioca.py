#!/usr/bin/env python3
"""Checks the IOCA segment files that any2any writes and makes the reader's fixtures.

Usage: check_ioca.py ANY2ANY DIR

Writer: a 97 x 61 bitmap (DIR/a.pbm) written with -c 4 must give the segment bytes 70 00,
91 01 FF, 94 09 00 ..., 95 02 82 01, 96 01 01, Image Data fields of at most 16384 bytes,
93 00, 71 00; the joined data decode with libtiff (fax2tiff -4 -M, then tifftopnm) to the
bitmap; a three-page TIFF (tiffcp) gives three segments; both read back with the same pixels.
Reader fixtures (left in DIR for the test program): pad bytes between segments, Image Data
split into fields, units 0/0 and 0/2000, and the bad inputs. Exits 1 on the first failure.
"""
import subprocess
import sys

import pbm_util

ANY2ANY, DIR = sys.argv[1], sys.argv[2]


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def check(cond, msg):
    if not cond:
        fail(msg)


def run(args, **kw):
    r = subprocess.run(args, capture_output=True, **kw)
    check(r.returncode == 0, "%s: %d %s" % (" ".join(args), r.returncode, r.stderr.decode(errors="replace")))
    return r.stdout


def read_pbm(path):
    return pbm_util.read_pbm(path, check)


def segments(data):
    """Splits a written file into segments: (size parameter bytes, encoding id, joined data, field sizes)."""
    segs, i = [], 0
    while i < len(data):
        check(data[i:i + 5] == b"\x70\x00\x91\x01\xff", "segment start at %d" % i)
        check(data[i + 5:i + 8] == b"\x94\x09\x00", "image size parameter")
        size = data[i + 8:i + 16]
        check(data[i + 16:i + 18] == b"\x95\x02" and data[i + 19] == 1, "image encoding parameter")
        ident = data[i + 18]
        check(data[i + 20:i + 23] == b"\x96\x01\x01", "IDE size parameter")
        i += 23
        payload, fields = b"", []
        while data[i:i + 2] == b"\xfe\x92":
            n = int.from_bytes(data[i + 2:i + 4], "big")
            check(0 < n <= 16384, "image data field of %d bytes" % n)
            payload += data[i + 4:i + 4 + n]
            fields.append(n)
            i += 4 + n
        check(data[i:i + 4] == b"\x93\x00\x71\x00", "segment end at %d" % i)
        i += 4
        segs.append((size, ident, payload, fields))
    return segs


def g4_rows(payload, width, name):
    open(DIR + "/" + name + ".g4", "wb").write(payload)
    run(["fax2tiff", "-4", "-M", "-X", str(width), "-o", DIR + "/" + name + ".tif", DIR + "/" + name + ".g4"])
    open(DIR + "/" + name + ".pbm", "wb").write(run(["tifftopnm", DIR + "/" + name + ".tif"]))
    return read_pbm(DIR + "/" + name + ".pbm")[1][:-1]  # fax2tiff adds one white row


def make_pbm(name, w, h, pattern):
    rows = []
    for y in range(h):
        r = bytearray((w + 7) // 8)
        for x in range(w):
            if pattern(x, y):
                r[x // 8] |= 0x80 >> (x % 8)
        rows.append(bytes(r))
    open(DIR + "/" + name, "wb").write(b"P4\n%d %d\n" % (w, h) + b"".join(rows))
    return rows


def seg(payload_fields, w, h, hu, vu, ident=0x82, base=0, order=None, pad_inside=False):
    enc = bytes([0x95, 0x02, ident, 0x01]) if order is None else bytes([0x95, 0x03, ident, 0x01, order])
    out = b"\x70\x00" + (b"\x20" if pad_inside else b"") + b"\x91\x01\xff\x94\x09" + bytes([base])
    out += b"".join(v.to_bytes(2, "big") for v in (hu, vu, w, h)) + enc + b"\x96\x01\x01"
    for f in payload_fields:
        out += b"\xfe\x92" + len(f).to_bytes(2, "big") + f
    return out + b"\x93\x00\x71\x00"


def main():
    rows = make_pbm("a.pbm", 97, 61, lambda x, y: (x * x + y * 3) % 7 == 0 or (10 < x < 40 and 20 < y < 30))

    out = DIR + "/a.img"
    run([ANY2ANY, "-o", "img", "-c", "4", "-H", "200", "-V", "200", DIR + "/a.pbm", out])
    segs = segments(open(out, "rb").read())
    check(len(segs) == 1, "one segment")
    size, ident, payload, _ = segs[0]
    check(ident == 0x82, "G4 identifier %#x" % ident)
    check(size == bytes.fromhex("07d007d00061003d"), "image size %s" % size.hex())
    check(g4_rows(payload, 97, "a") == rows, "G4 data decode to the bitmap")
    run([ANY2ANY, "-o", "pbm", out, DIR + "/back.pbm"])
    check(read_pbm(DIR + "/back.pbm")[1] == rows, "read back")

    # RL4 has no coder in the library: refused. JPEG has no identifier: written as KTX MMR.
    r = subprocess.run([ANY2ANY, "-o", "img", "-c", "18", DIR + "/a.pbm", DIR + "/rl4.img"], capture_output=True)
    check(r.returncode != 0, "an RL4 page was accepted")
    run([ANY2ANY, "-o", "img", "-c", "16", DIR + "/a.pbm", DIR + "/jpeg.img"])
    check(segments(open(DIR + "/jpeg.img", "rb").read())[0][1] == 0x01, "JPEG request not written as KTX MMR")
    run([ANY2ANY, "-o", "pbm", DIR + "/jpeg.img", DIR + "/jpeg.pbm"])
    # The core's KTX MMR coder delivers an even number of rows: one white row is added.
    back = read_pbm(DIR + "/jpeg.pbm")[1]
    check(back[:61] == rows and all(not any(r) for r in back[61:]) and len(back) <= 62, "KTX MMR page read back")

    # Three pages from a multi-page TIFF; a big page fills several fields.
    pages = []
    for k, (w, h) in enumerate(((97, 61), (400, 900), (64, 10))):
        pages.append(make_pbm("p%d.pbm" % k, w, h, lambda x, y, k=k: (x * (k + 3) + y * y) % 5 == 0))
        open(DIR + "/p%d.tif" % k, "wb").write(run(["pnmtotiff", "-g4", DIR + "/p%d.pbm" % k]))
    run(["tiffcp", DIR + "/p0.tif", DIR + "/p1.tif", DIR + "/p2.tif", DIR + "/three.tif"])
    out = DIR + "/three.img"
    run([ANY2ANY, "-o", "img", "-c", "10", DIR + "/three.tif", out])
    segs = segments(open(out, "rb").read())
    check(len(segs) == 3, "three segments, got %d" % len(segs))
    check(len(segs[1][3]) > 1 and all(n <= 16384 for n in segs[1][3]), "fields of the big page")
    for k in range(3):
        check(segs[k][1] == 0x03, "uncompressed identifier")
        run([ANY2ANY, "-o", "pbm", "-#", str(k + 1), out, DIR + "/b%d.pbm" % k])
        check(read_pbm(DIR + "/b%d.pbm" % k)[1] == pages[k], "page %d read back" % (k + 1))

    # Reader fixtures: raw rows of a 16 x 2 page in fields of 1 and 3 bytes.
    raw = bytes([0xF0, 0x0F, 0xAA, 0x55])
    open(DIR + "/r_pad.img", "wb").write(
        b"\x20\x20" + seg([raw[:1], raw[1:]], 16, 2, 0, 0, ident=0x03) + b"\x20" +
        seg([raw], 16, 2, 0, 2000, ident=0x03, order=1))
    open(DIR + "/r_padinside.img", "wb").write(seg([raw], 16, 2, 100, 100, ident=0x03, pad_inside=True))
    open(DIR + "/r_dataoutside.img", "wb").write(b"\x70\x00\xfe\x92\x00\x01\x00\x71\x00")
    open(DIR + "/r_rl4.img", "wb").write(seg([raw], 16, 2, 100, 100, ident=0x06))
    open(DIR + "/r_logical.img", "wb").write(seg([raw], 16, 2, 5, 5, ident=0x03, base=2))
    open(DIR + "/r_base3.img", "wb").write(seg([raw], 16, 2, 5, 5, ident=0x03, base=3))
    open(DIR + "/r_beginlen.img", "wb").write(b"\x70\xc8" + b"A" * 10)
    open(DIR + "/r_size3.img", "wb").write(b"\x70\x00\x91\x01\xff\x94\x03\x00\x00\x00")
    open(DIR + "/r_fe93.img", "wb").write(b"\x70\x00\x91\x01\xff\xfe\x93\x00")
    past = seg([raw], 16, 2, 100, 100, ident=0x03).replace(b"\xfe\x92\x00\x04", b"\xfe\x92\x00\x40")
    open(DIR + "/r_datapast.img", "wb").write(past[:-4])
    open(DIR + "/r_many.img", "wb").write(b"\x70\x00\x71\x00" * 70000)
    print("ok")


main()
