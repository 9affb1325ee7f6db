#!/usr/bin/env python3
"""Makes the SGI image fixtures of the format tests in the directory given.

Source images (97 x 61) are written here; netpbm's pnmtosgi makes the run-length and
verbatim files (big-endian, the published order) and a 16-bit file from pgmramp. Their
little-endian twins, a four-channel file and the bad inputs are built below from the
layout the reader documents: a 512-byte header, row-start and row-size tables of
ysize x zsize entries for run-length files, rows bottom first.
"""
import os
import struct
import subprocess
import sys

W, H = 97, 61


def put(path, data):
    with open(path, "wb") as f:
        f.write(data)


def tool(args, out):
    with open(out, "wb") as f:
        subprocess.run(args, stdout=f, stderr=subprocess.DEVNULL, check=True)


def little(data):
    """The file with every field, table entry and 16-bit value in the other byte order."""
    b = bytearray(data)
    typ, dim, xs, ys, zs = struct.unpack(">HHHHH", data[2:12])
    for off in range(0, 12, 2):
        b[off:off + 2] = b[off:off + 2][::-1]
    for off in (12, 16, 20, 104):
        b[off:off + 4] = b[off:off + 4][::-1]
    bpc = typ & 0xFF
    if typ >> 8:
        n = ys * zs
        starts = struct.unpack(">%dI" % n, data[512:512 + 4 * n])
        sizes = struct.unpack(">%dI" % n, data[512 + 4 * n:512 + 8 * n])
        b[512:512 + 8 * n] = struct.pack("<%dI" % n, *starts) + struct.pack("<%dI" % n, *sizes)
        if bpc == 2:
            for s, z in zip(starts, sizes):
                for off in range(s, s + z, 2):
                    b[off:off + 2] = data[off:off + 2][::-1]
    elif bpc == 2:
        for off in range(512, len(b) - 1, 2):
            b[off:off + 2] = data[off:off + 2][::-1]
    return bytes(b)


def header(typ, dim, xs, ys, zs):
    h = struct.pack(">HHHHHHIII", 474, typ, dim, xs, ys, zs, 0, 255, 0) + b"bad".ljust(80, b"\0")
    return h + b"\0" * (512 - len(h))


def rle_file(xs, ys, zs, rows):
    """A run-length file of 1-byte values whose rows (compressed bytes) are given."""
    n = ys * zs
    starts, sizes, body = [], [], b""
    at = 512 + 8 * n
    for r in rows:
        starts.append(at + len(body))
        sizes.append(len(r))
        body += r
    return header(0x0101, 3, xs, ys, zs) + struct.pack(">%dI" % n, *starts) + struct.pack(">%dI" % n, *sizes) + body


def main(d):
    rgb = bytearray()
    for y in range(H):
        for x in range(W):
            rgb += bytes(((x * 5 + y * 3) & 0xFF, (x * 2 + 40 * (y % 3)) & 0xFF, (255 - x - y) & 0xFF))
    put(os.path.join(d, "src.ppm"), b"P6\n%d %d\n255\n" % (W, H) + bytes(rgb))
    gray = bytes((x * 2 + y * 4) & 0xFF for y in range(H) for x in range(W))
    put(os.path.join(d, "src.pgm"), b"P5\n%d %d\n255\n" % (W, H) + gray)
    tool(["pgmramp", "-lr", "-maxval", "65535", str(W), str(H)], os.path.join(d, "ramp16.pgm"))
    for src in ("src.ppm", "src.pgm"):
        tool(["pnmtosgi", "-rle", os.path.join(d, src)], os.path.join(d, src + ".rle.sgi"))
        tool(["pnmtosgi", "-verbatim", os.path.join(d, src)], os.path.join(d, src + ".verb.sgi"))
    tool(["pnmtosgi", os.path.join(d, "ramp16.pgm")], os.path.join(d, "ramp16.sgi"))
    tool(["pnmtosgi", "-verbatim", os.path.join(d, "ramp16.pgm")], os.path.join(d, "ramp16.verb.sgi"))
    for name in ("src.ppm.rle", "src.ppm.verb", "src.pgm.rle", "src.pgm.verb", "ramp16", "ramp16.verb"):
        with open(os.path.join(d, name + ".sgi"), "rb") as f:
            put(os.path.join(d, name + ".le.sgi"), little(f.read()))
    # Four channels, verbatim: the fourth is 200 everywhere.
    planes = [rgb[c::3] for c in range(3)] + [bytes([200]) * (W * H)]
    body = b""
    for p in planes:
        for y in range(H - 1, -1, -1):
            body += bytes(p[y * W:(y + 1) * W])
    put(os.path.join(d, "four.sgi"), header(0x0001, 3, W, H, 4) + body)

    # Bad inputs.
    put(os.path.join(d, "huge.sgi"), header(0x0001, 3, 65535, 65535, 65535) + b"\0" * 64)
    put(os.path.join(d, "dim7.sgi"), header(0x0001, 7, 4, 2, 3) + b"\0" * 24)
    row = bytes([0x84, 1, 2, 3, 4, 0])
    put(os.path.join(d, "rowpast.sgi"), rle_file(4, 1, 3, [row, row, row])[:-3])
    f = bytearray(rle_file(4, 1, 3, [row, row, row]))
    f[512 + 12:512 + 16] = struct.pack(">I", 0x7FFFFFFF)
    put(os.path.join(d, "rowsize.sgi"), bytes(f))
    f = bytearray(rle_file(4, 1, 3, [row, row, row]))
    f[512:512 + 4] = struct.pack(">I", 0x7FFFFF00)
    put(os.path.join(d, "rowstart.sgi"), bytes(f))
    put(os.path.join(d, "expand.sgi"), rle_file(4, 1, 3, [bytes([0x05, 9, 0])] * 3))
    put(os.path.join(d, "literal.sgi"), rle_file(4, 1, 3, [bytes([0x83, 9])] * 3))
    put(os.path.join(d, "cut.sgi"), header(0x0101, 3, 4, 2, 3)[:100])
    put(os.path.join(d, "tables_cut.sgi"), header(0x0101, 3, 4, 2, 3) + b"\0" * 10)
    put(os.path.join(d, "badmagic.sgi"), b"\x12\x34" + header(0x0101, 3, 4, 2, 3)[2:])


if __name__ == "__main__":
    main(sys.argv[1])
