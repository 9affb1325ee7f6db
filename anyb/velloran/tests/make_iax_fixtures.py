#!/usr/bin/env python3
"""Makes the IAX data set fixtures of the format tests in the directory given.

Each data set lies in a directory of its own, since its members are found by listing the
directory. The gray and colour members are the rasters of a 97 x 61 PGM and of the three
channels netpbm's ppmtorgb3 splits a PPM into; the 16-bit sets (IAX2 in the machine's
order, LTSTM and AFM big-endian under their headers) follow the layout the reader
documents.
"""
import os
import struct
import subprocess
import sys

W, H = 97, 61


def put(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def raster(pnm):
    """The raster of a binary PNM file with a plain three-field header."""
    fields, i = [], 2
    while len(fields) < 3:
        while pnm[i:i + 1].isspace():
            i += 1
        j = i
        while pnm[j:j + 1].isdigit():
            j += 1
        fields.append(int(pnm[i:j]))
        i = j
    return pnm[i + 1:]


def main(d):
    gray = bytes((3 * x + 5 * y) % 256 for y in range(H) for x in range(W))
    put(os.path.join(d, "src.pgm"), b"P5\n%d %d\n255\n" % (W, H) + gray)
    ppm = b"P6\n%d %d\n255\n" % (W, H) + bytes(((x * 2 + c * 60 + y) % 256) for y in range(H) for x in range(W)
                                             for c in range(3))
    put(os.path.join(d, "src.ppm"), ppm)
    subprocess.run(["ppmtorgb3", os.path.join(d, "src.ppm")], check=True, cwd=d)
    chans = [raster(open(os.path.join(d, "src." + e), "rb").read()) for e in ("red", "grn", "blu")]

    put(os.path.join(d, "one/pic.iax1"), gray)
    put(os.path.join(d, "one/pic.size"), b"97 61\n")
    put(os.path.join(d, "widthonly/pic.iax1"), gray)
    put(os.path.join(d, "widthonly/pic.size"), b"97\n")
    put(os.path.join(d, "env/pic.iax1"), gray)
    put(os.path.join(d, "meta/a b;touch pwned.iax1"), gray)
    put(os.path.join(d, "meta/a b;touch pwned.size"), b"97 61\n")
    for letter, data in zip("RGb", chans):
        put(os.path.join(d, "rgb/pic%s.iax1" % letter), data)
    put(os.path.join(d, "rgb/pic.size"), b"97 61\n")
    for letter, data in zip("RGB", chans):
        put(os.path.join(d, "bluediff/pic%s.iax1" % letter), data if letter != "B" else data + b"\0" * 97)
    put(os.path.join(d, "bluediff/pic.size"), b"97 61\n")
    put(os.path.join(d, "wrong/pic.iax1"), bytes(30000))
    put(os.path.join(d, "wrong/pic.size"), b"300 150\n")
    put(os.path.join(d, "fits/pic.iax1"), bytes(30000))
    put(os.path.join(d, "fits/pic.size"), b"200 150\n")
    put(os.path.join(d, "zero/pic.iax1"), bytes(30000))
    put(os.path.join(d, "zero/pic.size"), b"0 0\n")

    # 16-bit sets: IAX2 of values 100 to 1100; the same shape above 32767; all equal.
    v2 = [100 + (x * 7 + y * 13) % 1001 for y in range(H) for x in range(W)]
    v2[0], v2[-1] = 100, 1100
    put(os.path.join(d, "iax2/d.iax2"), struct.pack("=%dH" % len(v2), *v2))
    put(os.path.join(d, "iax2/d.size"), b"97 61\n")
    hi = [v + 40000 for v in v2]
    put(os.path.join(d, "high/d.iax2"), struct.pack("=%dH" % len(hi), *hi))
    put(os.path.join(d, "high/d.size"), b"97 61\n")
    put(os.path.join(d, "flat/d.iax2"), struct.pack("=%dH" % len(v2), *([500] * len(v2))))
    put(os.path.join(d, "flat/d.size"), b"97 61\n")
    put(os.path.join(d, "odd/d.iax2"), b"\0" * (2 * W * H + 1))
    put(os.path.join(d, "odd/d.size"), b"97\n")

    # LTSTM: 12 big-endian header values in 60 bytes, npts x npts values bottom row first.
    n = 256
    hdr = struct.pack(">12H", 1, 0, 255, n, 1, n, 0, 0, 0, 0, 2, 0) + b"\0" * 36
    vals = [(x + 2 * y) % 4096 for y in range(n) for x in range(n)]
    put(os.path.join(d, "ltstm/scan"), hdr + struct.pack(">%dH" % len(vals), *vals))

    # AFM: 13 values, three text lines, numpts x linsdone values bottom row first.
    afm_vals = [1000 + 3 * x + 50 * y for y in range(H) for x in range(W)]
    head = struct.pack(">13H", W, H, 0, 0, 0, 0, 0, 0, W, H, 0, 0, 1) + b"first line\nsecond\nthird one\n"
    put(os.path.join(d, "afm/probe"), head + struct.pack(">%dH" % len(afm_vals), *afm_vals))
    nolf = struct.pack(">13H", W, H, 0, 0, 0, 0, 0, 0, W, H, 0, 0, 1) + b"x" * 300
    put(os.path.join(d, "afmnolf/probe"), nolf + struct.pack(">%dH" % len(afm_vals), *afm_vals))


if __name__ == "__main__":
    main(sys.argv[1])
