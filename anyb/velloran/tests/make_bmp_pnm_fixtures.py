#!/usr/bin/env python3
"""Makes the BMP and PNM fixtures of the format tests in the directory given.

Source images (97 x 61, so that row padding shows) are written here; the files of
independent tools are made by the tool each name says:
  netpbm:      ppmtobmp (-os2, -bpp 8, -bpp 4), pnmquant, pnmtoplainpnm
  ImageMagick: convert (BMP3:, BMP2:, -colors 50 -compress RLE)
Bitmaps with other header sizes and the bad inputs are built byte by byte below,
following the bitmap layout the reader documents.
"""
import os
import struct
import subprocess
import sys

W, H = 97, 61


def sh(cmd):
    subprocess.run(cmd, shell=True, check=True)


def put(path, data):
    with open(path, "wb") as f:
        f.write(data)


def pixel(x, y):
    return ((x * 5 + y * 3) & 0xFF, (x * 2 + 40 * (y % 3)) & 0xFF, (255 - x - y) & 0xFF)


def sources(d):
    rgb = bytearray()
    gray = bytearray()
    for y in range(H):
        for x in range(W):
            r, g, b = pixel(x, y)
            rgb += bytes((r, g, b))
            gray.append((x * 2 + y * 4) & 0xFF)
    put(os.path.join(d, "src.ppm"), b"P6\n%d %d\n255\n" % (W, H) + bytes(rgb))
    put(os.path.join(d, "src.pgm"), b"P5\n%d %d\n255\n" % (W, H) + bytes(gray))
    rows = bytearray()
    for y in range(H):
        row = bytearray((W + 7) // 8)
        for x in range(W):
            if (x // 3 + y // 2) % 3 == 0 or x == y:
                row[x // 8] |= 0x80 >> (x % 8)
        rows += row
    put(os.path.join(d, "src.pbm"), b"P4\n%d %d\n" % (W, H) + bytes(rows))
    return gray


def bmp(width, height, bps, palette, rows, fix=40, comp=0, entry=4, bitoff=None, nplanes=1, magic=b"BM",
        simage=0):
    """A bitmap: rows given top row first, already padded; stored bottom row first."""
    pal = b""
    for (r, g, b) in palette:
        pal += bytes((b, g, r)) + (b"\0" if entry == 4 else b"")
    if fix == 12:
        info = struct.pack("<IhhHH", 12, width, height, nplanes, bps)
    else:
        info = struct.pack("<IiiHHIIiiII", fix, width, height, nplanes, bps, comp, simage, 2835, 2835, 0, 0)
        info = info[:40] + bytes(max(0, fix - 40))
        if fix == 36:
            info = info[:40]  # the 40-byte layout; the palette follows it at 54
    data = b"".join(reversed(rows)) if height > 0 else b"".join(rows)
    off = 14 + len(info) + len(pal) if bitoff is None else bitoff
    head = magic + struct.pack("<IHHI", 14 + len(info) + len(pal) + len(data), 0, 0, off)
    return head + info + pal + data


def pad(row):
    return bytes(row) + bytes((4 - len(row) % 4) % 4)


def made_bitmaps(d, gray):
    j = lambda n: os.path.join(d, n)
    ramp = [(i, i, i) for i in range(256)]
    gray_rows = [pad(gray[y * W:(y + 1) * W]) for y in range(H)]
    # 8-bit with an identity palette: one gray plane.
    put(j("gray8.bmp"), bmp(W, H, 8, ramp, gray_rows))
    # The same rows with a 36-byte header (palette at 54) and with comp 2 in 40 and 64.
    put(j("h36.bmp"), bmp(W, H, 8, ramp, gray_rows, fix=36))
    put(j("comp2_40.bmp"), bmp(W, H, 8, ramp, gray_rows, comp=2))
    put(j("comp2_64.bmp"), bmp(W, H, 8, ramp, gray_rows, fix=64, comp=2))
    put(j("h64.bmp"), bmp(W, H, 8, ramp, gray_rows, fix=64))
    # Top-down rows (negative height).
    put(j("topdown.bmp"), bmp(W, -H, 8, ramp, gray_rows))
    # Bad inputs.
    good = bmp(W, H, 8, ramp, gray_rows)
    put(j("short.bmp"), good[:20])
    put(j("bx.bmp"), b"BX" + good[2:])
    put(j("fix20.bmp"), good[:14] + struct.pack("<I", 20) + good[18:])
    put(j("nplanes2.bmp"), bmp(W, H, 8, ramp, gray_rows, nplanes=2))
    put(j("bitoff_past_end.bmp"), bmp(W, H, 8, ramp, gray_rows, bitoff=1 << 20))
    put(j("cut_rows.bmp"), good[:14 + 40 + 1024 + 10 * len(gray_rows[0]) + 7])
    put(j("depth16.bmp"), bmp(W, H, 16, [], [bytes(2 * W + 2)] * H))
    huge = bmp(32767, 32767, 24, [], [])
    put(j("huge24.bmp"), huge + bytes(200 - len(huge)))
    rle = bmp(32767, 32767, 8, ramp, [b"\x00\x01"], comp=1, simage=2)
    put(j("hugerle8.bmp"), rle)
    # RLE8 whose delta and literal runs pass the end of a 4 x 2 plane.
    runs = b"\x00\x02\x03\x05" + b"\x00\x05abcde\x00" + b"\x08\x41\x00\x01"
    put(j("rle8_overrun.bmp"), bmp(4, 2, 8, ramp, [runs], comp=1, simage=len(runs)))


def made_pnm(d):
    j = lambda n: os.path.join(d, n)
    # Comments between every header number, one ending in a carriage return.
    with open(j("src.ppm"), "rb") as f:
        raw = f.read()
    body = raw[len(b"P6\n%d %d\n255\n" % (W, H)):]
    put(j("comments.ppm"), b"P6#c1\n%d# c2\r %d\n#c3\n255\n" % (W, H) + body)
    put(j("p7.ppm"), b"P7\n97 61\n255\n" + bytes(10))
    put(j("cutnumber.pgm"), b"P5\n97 6")
    put(j("maxval0.pgm"), b"P2\n2 2\n0\n0 0 0 0\n")
    put(j("letters.ppm"), b"P3\n2 1\n255\n1 2 3 x y z\n")
    put(j("shortrow.pbm"), b"P4\n97 2\n" + bytes(13 + 5))
    put(j("huge.ppm"), b"P6\n65535 65535\n255\n" + bytes(4))
    put(j("p2max15.pgm"), b"P2\n4 1\n15\n0 15 5 8\n")
    put(j("p3max65535.ppm"), b"P3\n2 1\n65535\n65535 256 0 4660 22136 65280\n")
    put(j("p3max15.ppm"), b"P3\n2 1\n15\n15 1 0 7 8 9\n")
    # Raw with two bytes a sample: the top byte of each is delivered.
    put(j("raw16.pgm"), b"P5\n3 1\n65535\n" + bytes((0x12, 0x34, 0xAB, 0xCD, 0xFF, 0xFF)))


def tool_files(d):
    j = lambda n: os.path.join(d, n)
    sh(f"convert {j('src.ppm')} BMP3:{j('im24.bmp')}")
    sh(f"convert {j('src.ppm')} BMP2:{j('im24bmp2.bmp')}")
    sh(f"ppmtobmp -os2 {j('src.ppm')} > {j('os2.bmp')} 2>/dev/null")
    sh(f"pnmquant 50 {j('src.ppm')} > {j('q50.ppm')} 2>/dev/null")
    sh(f"pnmquant 16 {j('src.ppm')} > {j('q16.ppm')} 2>/dev/null")
    sh(f"ppmtobmp -bpp 8 {j('q50.ppm')} > {j('pal8.bmp')} 2>/dev/null")
    sh(f"ppmtobmp -bpp 4 {j('q16.ppm')} > {j('pal4.bmp')} 2>/dev/null")
    sh(f"convert {j('q50.ppm')} -colors 50 -compress RLE BMP3:{j('rle8.bmp')}")
    sh(f"convert {j('src.pbm')} -type bilevel BMP3:{j('im1.bmp')}")
    sh(f"ppmtobmp {j('src.pbm')} > {j('pbm1.bmp')} 2>/dev/null")
    for ext in ("ppm", "pgm", "pbm"):
        sh(f"pnmtoplainpnm {j('src.' + ext)} > {j('plain.' + ext)}")


def main():
    d = sys.argv[1]
    gray = sources(d)
    made_bitmaps(d, gray)
    made_pnm(d)
    tool_files(d)


if __name__ == "__main__":
    main()
