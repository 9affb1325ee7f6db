#!/usr/bin/env python3
"""Makes the BMP and PNM fixtures of the format tests in the directory given.

Source images (97 x 61, so that row padding shows) are written here; the files of
independent tools are made by the tool each name says:
  netpbm:      ppmtobmp (-os2, -bpp 8, -bpp 4), pnmquant, pnmtoplainpnm
  ImageMagick: convert (BMP3:, BMP2:, -colors 50 -compress RLE, its default 124-byte
               form, 32 bits with alpha, RGB565 bit fields)
  netpbm:      pnmdepth (maximum values 15, 100, 65535), bmptopnm (the reference pixels
               of the new-header, palette and RLE4 bitmaps: <name>.ref.ppm; those of
               bit fields in another byte order come from ImageMagick)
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
        simage=0, clrused=0, masks=None):
    """A bitmap: rows given top row first, already padded; stored bottom row first. Masks
    go into a header of 108 or 124 bytes, or after a 40-byte one."""
    pal = b""
    for (r, g, b) in palette:
        pal += bytes((b, g, r)) + (b"\0" if entry == 4 else b"")
    if fix == 12:
        info = struct.pack("<IhhHH", 12, width, height, nplanes, bps)
    else:
        info = struct.pack("<IiiHHIIiiII", fix, width, height, nplanes, bps, comp, simage, 2835, 2835, clrused, 0)
        info = info[:40] + bytes(max(0, fix - 40))
        if masks is not None:
            m = struct.pack("<3I", *masks)
            info = info[:40] + m + info[52:] if fix > 64 else info + m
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
    # Wider than 16 bits hold: 70000 x 2, 24-bit.
    put(j("wide24.bmp"), bmp(70000, 2, 24, [], [pad(bytes(3 * 70000))] * 2))
    huge = bmp(32767, 32767, 24, [], [])
    put(j("huge24.bmp"), huge + bytes(200 - len(huge)))
    rle = bmp(32767, 32767, 8, ramp, [b"\x00\x01"], comp=1, simage=2)
    put(j("hugerle8.bmp"), rle)
    # RLE8 whose delta and literal runs pass the end of a 4 x 2 plane.
    runs = b"\x00\x02\x03\x05" + b"\x00\x05abcde\x00" + b"\x08\x41\x00\x01"
    put(j("rle8_overrun.bmp"), bmp(4, 2, 8, ramp, [runs], comp=1, simage=len(runs)))
    new_headers(d)


def rle4_rows(w, h):
    """The 4-bit pixels of a w x h test image (top row first) and their RLE4 data (bottom
    row first): encoded runs of two alternating nibbles, odd counts, absolute runs of odd
    and even length padded to a 16-bit word, row ends and the end of the bitmap."""
    pix = []
    for y in range(h):
        a, b = y % 16, (y * 7 + 3) % 16
        if y % 2 == 0:
            # An encoded run of 4, an absolute run of 5 (3 bytes, padded to 4).
            pix.append([a, b, a, b] + [(y + k) % 16 for k in range(5)])
        else:
            # An encoded run of 3, an absolute run of 4 (2 bytes), an encoded run of 2.
            pix.append([a, b, a] + [(y * 3 + k) % 16 for k in range(4)] + [b, b])
        assert len(pix[-1]) == w
    # Stored bottom row first.
    data = b""
    for y in reversed(range(h)):
        row = pix[y]
        a, b = y % 16, (y * 7 + 3) % 16
        if y % 2 == 0:
            lit = row[4:9]
            data += bytes((4, a << 4 | b, 0, 5, lit[0] << 4 | lit[1], lit[2] << 4 | lit[3], lit[4] << 4, 0))
        else:
            lit = row[3:7]
            data += bytes((3, a << 4 | b, 0, 4, lit[0] << 4 | lit[1], lit[2] << 4 | lit[3], 2, b << 4 | b))
        data += b"\0\0" if y > 0 else b"\0\1"
    return pix, data


def new_headers(d):
    """Bitmaps of the 108- and 124-byte headers, bit fields, short palettes and RLE4."""
    j = lambda n: os.path.join(d, n)
    with open(j("src.ppm"), "rb") as f:
        rgb = f.read()[len(b"P6\n%d %d\n255\n" % (W, H)):]
    rows24 = [pad(b"".join(bytes((rgb[3 * (y * W + x) + 2], rgb[3 * (y * W + x) + 1], rgb[3 * (y * W + x)]))
                           for x in range(W))) for y in range(H)]
    put(j("h108.bmp"), bmp(W, H, 24, [], rows24, fix=108))
    # 32-bit pixels: blue, green, red, then a byte the reader ignores; bit fields of whole
    # bytes in another order (red in the low byte) after a 40-byte header and inside a 124.
    rows32 = [b"".join(bytes((rgb[3 * (y * W + x) + 2], rgb[3 * (y * W + x) + 1], rgb[3 * (y * W + x)], 0x5A))
                       for x in range(W)) for y in range(H)]
    put(j("rgb32.bmp"), bmp(W, H, 32, [], rows32))
    rows32r = [b"".join(bytes((rgb[3 * (y * W + x)], 0x77, rgb[3 * (y * W + x) + 1], rgb[3 * (y * W + x) + 2]))
                        for x in range(W)) for y in range(H)]
    put(j("bf40.bmp"), bmp(W, H, 32, [], rows32r, comp=3, masks=(0xFF, 0xFF0000, 0xFF000000)))
    put(j("bf124.bmp"), bmp(W, H, 32, [], rows32r, fix=124, comp=3, masks=(0xFF, 0xFF0000, 0xFF000000)))
    # Bit fields the reader refuses: 10-bit channels of 32-bit pixels, and one channel twice.
    put(j("bf_wide.bmp"), bmp(W, H, 32, [], rows32, comp=3, masks=(0x3FF00000, 0xFFC00, 0x3FF)))
    put(j("bf_twice.bmp"), bmp(W, H, 32, [], rows32, fix=124, comp=3, masks=(0xFF, 0xFF, 0xFF00)))
    # A compression the reader does not decode (JPEG data).
    put(j("comp4.bmp"), bmp(W, H, 24, [], rows24, fix=124, comp=4))
    # A 2-entry palette on 8-bit pixels of 9 x 11 (colours used 2), uncompressed and RLE8.
    pal2 = [(200, 30, 10), (20, 90, 250)]
    idx = [[(x + y) % 3 // 2 for x in range(9)] for y in range(11)]
    put(j("pal2.bmp"), bmp(9, 11, 8, pal2, [pad(r) for r in idx], clrused=2))
    rle8 = b"".join(b"".join(bytes((1, v)) for v in idx[y]) + (b"\0\0" if y else b"\0\1") for y in reversed(range(11)))
    put(j("pal2rle8.bmp"), bmp(9, 11, 8, pal2, [rle8], comp=1, simage=len(rle8), clrused=2))
    # RLE4 of 9 x 11 pixels with a 16-entry palette, and the same pixels uncompressed.
    pal16 = [((i * 16) & 0xFF, (255 - i * 13) & 0xFF, (i * 71) & 0xFF) for i in range(16)]
    pix, data = rle4_rows(9, 11)
    put(j("rle4.bmp"), bmp(9, 11, 4, pal16, [data], comp=2, simage=len(data)))
    put(j("rle4_8bit.bmp"), bmp(9, 11, 8, pal16, [data], comp=2, simage=len(data)))
    packed = [pad(bytes((r[x] << 4 | (r[x + 1] if x + 1 < 9 else 0)) for x in range(0, 9, 2))) for r in pix]
    put(j("pal4_9x11.bmp"), bmp(9, 11, 4, pal16, packed))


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
    # A pixmap whose header declares 300 x 200 pixels and whose data end after 1 KB.
    put(j("cut.ppm"), b"P6\n300 200\n255\n" + bytes(range(256)) * 4)
    # Raw rasters (rows only): 97 x 61 bits by their size file, a size file of another
    # size, and a Sun raster file (pnmtorast) that the extension takes for one.
    with open(j("src.pbm"), "rb") as f:
        bits = f.read()[len(b"P4\n%d %d\n" % (W, H)):]
    put(j("good.ras"), bits)
    put(j("good.size"), b"97 61\n")
    put(j("badsize.ras"), bits)
    put(j("badsize.size"), b"96 61\n")
    sh(f"pnmtorast {j('src.ppm')} > {j('sun.ras')} 2>/dev/null")
    # Raw with two bytes a sample, each delivered rounded to 8 bits.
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
    # Today's default BMP of ImageMagick (124-byte header), 32 bits with alpha, RGB565.
    sh(f"convert {j('src.ppm')} {j('im124.bmp')}")
    sh(f"convert {j('src.ppm')} -alpha set -channel A -evaluate set 40% +channel {j('im32a.bmp')}")
    sh(f"convert {j('src.ppm')} -define bmp:subtype=RGB565 {j('im565.bmp')}")
    for name in ("im124", "im32a", "h108", "rgb32", "pal2", "pal2rle8", "rle4", "pal4_9x11"):
        sh(f"bmptopnm {j(name + '.bmp')} > {j(name + '.ref.ppm')} 2>/dev/null")
    # bmptopnm takes 32-bit pixels in one byte order whatever the bit fields say:
    # ImageMagick's reading is the reference of bit fields in another order.
    for name in ("bf40", "bf124"):
        sh(f"convert {j(name + '.bmp')} -alpha off {j(name + '.ref.ppm')}")
    # Maximum values below and above 255, raw and plain, by pnmdepth; the reference is
    # netpbm's own scaling to 255.
    # The 16-bit samples come from the maximum-100 file, so that most lie between two
    # 8-bit values.
    for depth in (15, 100, 65535):
        for ext in ("ppm", "pgm"):
            name = f"d{depth}.{ext}"
            source = j(f"d100.{ext}") if depth == 65535 else j("src." + ext)
            sh(f"pnmdepth {depth} {source} > {j(name)} 2>/dev/null")
            sh(f"pnmtoplainpnm {j(name)} > {j('plain_' + name)}")
            sh(f"pnmdepth 255 {j(name)} > {j(name + '.ref')} 2>/dev/null")


def main():
    d = sys.argv[1]
    gray = sources(d)
    made_bitmaps(d, gray)
    made_pnm(d)
    tool_files(d)


if __name__ == "__main__":
    main()
