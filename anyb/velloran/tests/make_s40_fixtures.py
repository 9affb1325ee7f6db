#!/usr/bin/env python3
"""Makes the St.40 standard image fixtures of the format tests in the directory given.

Three bitmaps of different sizes are written here; each one's Group 4 payload is cut
from a single-strip file made by netpbm's pnmtotiff (1 bits black) and libtiff's
tiffcp -c g4. The page headers follow the layout the reader documents: 256 bytes of text
fields, "IM2" at 184, the data length little-endian at 252.
"""
import os
import struct
import subprocess
import sys

SIZES = [(97, 61), (40, 30), (120, 20)]


def put(path, data):
    with open(path, "wb") as f:
        f.write(data)


def pbm(w, h, k):
    rows = bytearray()
    for y in range(h):
        row = bytearray((w + 7) // 8)
        for x in range(w):
            if (x // (2 + k) + y // 3) % 3 == 0 or x == y + k:
                row[x // 8] |= 0x80 >> (x % 8)
        rows += row
    return b"P4\n%d %d\n" % (w, h) + bytes(rows)


def g4(d, name):
    tif = os.path.join(d, name + ".tif")
    g4tif = os.path.join(d, name + ".g4.tif")
    with open(tif, "wb") as f:
        subprocess.run(["pnmtotiff", "-miniswhite", os.path.join(d, name)], stdout=f, stderr=subprocess.DEVNULL,
                       check=True)
    subprocess.run(["tiffcp", "-c", "g4", "-r", "100000", tif, g4tif], check=True)
    data = open(g4tif, "rb").read()
    order = "<" if data[:2] == b"II" else ">"
    ifd = struct.unpack(order + "I", data[4:8])[0]
    n = struct.unpack(order + "H", data[ifd:ifd + 2])[0]
    off = cnt = None
    for i in range(n):
        e = data[ifd + 2 + 12 * i: ifd + 14 + 12 * i]
        tag, typ, count = struct.unpack(order + "HHI", e[:8])
        v = struct.unpack(order + ("I" if typ == 4 else "H"), e[8:12] if typ == 4 else e[8:10])[0]
        if tag == 273:
            off = v
        if tag == 279:
            cnt = v
    return data[off:off + cnt]


def header(page, total, w, h, length, magic=b"IM2", total_text=None):
    b = bytearray(b" " * 256)
    b[9:11] = b"US"
    b[13:21] = b"01234567"
    b[21:25] = b"%04d" % page
    b[80:84] = total_text if total_text is not None else b"%04d" % total
    b[184:187] = magic
    b[197:201] = b"%04d" % h
    b[201:205] = b"%04d" % w
    b[252:256] = struct.pack("<I", length)
    return bytes(b)


def main(d):
    payloads = []
    for k, (w, h) in enumerate(SIZES):
        name = "page%d.pbm" % (k + 1)
        put(os.path.join(d, name), pbm(w, h, k))
        payloads.append(g4(d, name))
    pages = [header(k + 1, 3, w, h, len(p)) + p for k, ((w, h), p) in enumerate(zip(SIZES, payloads))]
    put(os.path.join(d, "three.s40"), b"".join(pages))
    (w, h), p = SIZES[0], payloads[0]
    put(os.path.join(d, "im3.s40"), header(1, 1, w, h, len(p), magic=b"IM3") + p)
    put(os.path.join(d, "shortsecond.s40"), pages[0] + pages[1][:100])
    put(os.path.join(d, "endsafterone.s40"), pages[0])
    for text, name in ((b"0000", "total0"), (b"abcd", "totalabcd"), (b"9999", "total9999")):
        put(os.path.join(d, name + ".s40"), header(1, 0, w, h, len(p), total_text=text) + p)
    put(os.path.join(d, "pagenum7.s40"), header(7, 3, w, h, len(p)) + p + pages[1] + pages[2])
    put(os.path.join(d, "hugelen.s40"), header(1, 2, w, h, 0xFFFFFFFF) + p)
    put(os.path.join(d, "cut.s40"), pages[0][:100])


if __name__ == "__main__":
    main(sys.argv[1])
