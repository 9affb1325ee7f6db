#!/usr/bin/env python3
"""Makes the compressed raster fixtures of the format tests in the directory given.

The sources are a 97 x 61 PBM, PGM and PPM written here; the Group 4 block is the single
strip of the PBM made by netpbm's pnmtotiff and libtiff's tiffcp -c g4 (as for the St.40
fixtures). The files follow the layout the reader documents: little-endian page headers
(width, height) and plane headers (colour code, class, kind, length), plane -1 ending a
page.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_s40_fixtures import g4, pbm, put  # noqa: E402

W, H = 97, 61


def page(w, h, planes, end=True):
    out = struct.pack("<HH", w, h)
    for code, cls, kind, data in planes:
        out += struct.pack("<hBBI", code, cls, kind, len(data)) + data
    if end:
        out += struct.pack("<hBBI", -1, 0, 0, 0)
    return out


def main(d):
    put(os.path.join(d, "src.pbm"), pbm(W, H, 0))
    gray = bytes((3 * x + 5 * y) % 256 for y in range(H) for x in range(W))
    put(os.path.join(d, "src.pgm"), b"P5\n%d %d\n255\n" % (W, H) + gray)
    rgb = [bytes((x * 2 + c * 60 + y) % 256 for y in range(H) for x in range(W)) for c in range(3)]
    put(os.path.join(d, "src.ppm"),
        b"P6\n%d %d\n255\n" % (W, H) + bytes(rgb[i % 3][i // 3] for i in range(3 * W * H)))
    put(os.path.join(d, "planes.raw"), b"".join(rgb))
    block = g4(d, "src.pbm")
    put(os.path.join(d, "src.g4"), block)
    three = (page(W, H, [(0, 1, 4, block)]) + page(W, H, [(4, 2, 0, rgb[0]), (2, 2, 0, rgb[1]), (1, 2, 0, rgb[2])])
             + page(40, 30, []))
    put(os.path.join(d, "three.cra"), three)
    # Pages without blocks whose resolutions come from their sizes.
    put(os.path.join(d, "sizes.cra"), page(1728, 2200, []) + page(2480, 3508, []) + page(2400, 3200, [])
        + page(2030, 2640, []) + page(1728, 1100, []) + page(900, 1000, []) + page(800, 1000, [])
        + page(800, 1200, []))
    # Cyan, Magenta, Yellow and Black blocks of 4 x 2 pixels.
    px = 8
    put(os.path.join(d, "cmyk.cra"), page(4, 2, [(3, 2, 0, bytes([10] * px)), (5, 2, 0, bytes([20] * px)),
                                               (6, 2, 0, bytes([30] * px)), (0, 2, 0, bytes([40] * px))]))
    # One Red block alone: delivered as the page's plane.
    put(os.path.join(d, "onered.cra"), page(4, 2, [(4, 2, 0, bytes(range(1, 9)))]))
    # Blocks of an unknown colour code and of an unknown compression.
    put(os.path.join(d, "badcolour.cra"), page(4, 2, [(9, 2, 0, bytes(8)), (0, 2, 0, bytes([7] * 8))]))
    put(os.path.join(d, "badcomp.cra"), page(4, 2, [(0, 3, 0, bytes(8))]))
    # Bad input: cut in a header and in the data, a length past the end, many plane
    # headers in one page, a huge page with a tiny block.
    put(os.path.join(d, "cuthead.cra"), three[:6])
    put(os.path.join(d, "cutdata.cra"), three[:8 + len(block) // 2])
    put(os.path.join(d, "pastend.cra"), struct.pack("<HH", W, H) + struct.pack("<hBBI", 0, 1, 4, 100000) + block)
    put(os.path.join(d, "many.cra"), page(4, 2, [(0, 2, 0, b"")] * 10000 + [(0, 2, 0, bytes([9] * 8))]))
    put(os.path.join(d, "huge.cra"), page(65535, 65535, [(0, 1, 4, bytes(10))]))


if __name__ == "__main__":
    main(sys.argv[1])
