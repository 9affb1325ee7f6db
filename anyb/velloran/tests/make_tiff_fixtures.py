#!/usr/bin/env python3
"""Makes the TIFF fixtures of the format tests in the directory given.

Source images are written here as PNM; the TIFF files are made by independent tools:
  netpbm:       pnmtotiff (-g4), pbmtog3
  libtiff-tools: tiffcp (-c lzw, lzw:2, packbits, g4, g3, g3:2d, none, zip, jpeg, -p separate,
                -f lsb2msb, -B, -r, -t), tiffset, fax2tiff
  ImageMagick:  convert (-depth 4, -depth 2, -depth 16, palettes, RGBA)
  libjpeg:      cjpeg (the stream wrapped as an old-style JPEG page below)
  jbigkit:      pbmtojbg (the stream wrapped as a JBIG page, Compression 34661, below)
Bad inputs are built byte by byte below, following the TIFF layout; damaged ones have a
strip replaced by random bytes.
"""
import os
import random
import shutil
import struct
import subprocess
import sys

W, H = 301, 97


def sh(cmd):
    subprocess.run(cmd, shell=True, check=True)


def put(path, data):
    with open(path, "wb") as f:
        f.write(data)


def sources(d):
    rgb = bytearray()
    gray = bytearray()
    for y in range(H):
        for x in range(W):
            rgb += bytes(((x * 5 + y * 3) & 0xFF, (x * 2 + 40 * (y % 3)) & 0xFF, (255 - x - y) & 0xFF))
            gray.append((x * 2 + y * 4) & 0xFF)
    put(os.path.join(d, "src.ppm"), b"P6\n%d %d\n255\n" % (W, H) + bytes(rgb))
    put(os.path.join(d, "src.pgm"), b"P5\n%d %d\n255\n" % (W, H) + bytes(gray))
    # A bilevel page with text-like runs: rows of dashes, blocks and a diagonal.
    bw, bh = 203, 150
    rows = bytearray()
    for y in range(bh):
        bits = [0] * bw
        for x in range(bw):
            if (y // 6) % 3 == 0 and (x // 7) % 2 == 0:
                bits[x] = 1
            if abs(x - y) < 2 or (30 < y < 60 and 100 < x < 140):
                bits[x] = 1
        row = bytearray((bw + 7) // 8)
        for x, b in enumerate(bits):
            if b:
                row[x // 8] |= 0x80 >> (x % 8)
        rows += row
    put(os.path.join(d, "src.pbm"), b"P4\n%d %d\n" % (bw, bh) + bytes(rows))
    # 100 x 100 grey for the RowsPerStrip 81 file.
    g100 = bytes(((x + 2 * y) & 0xFF) for y in range(100) for x in range(100))
    put(os.path.join(d, "g100.pgm"), b"P5\n100 100\n255\n" + g100)


def tiffs(d):
    j = lambda n: os.path.join(d, n)
    sh(f"pnmtotiff {j('src.ppm')} > {j('rgb_strips.tif')} 2>/dev/null")
    for name, opt in [("rgb_lzw", "-c lzw"), ("rgb_lzw2", "-c lzw:2"), ("rgb_pack", "-c packbits"),
                      ("rgb_sep", "-p separate -c none"), ("rgb_sep_lzw", "-p separate -c lzw"),
                      ("rgb_zip", "-c zip"), ("rgb_jpeg", "-c jpeg -r 16"), ("rgb_tiled", "-t -c none")]:
        sh(f"tiffcp {opt} {j('rgb_strips.tif')} {j(name + '.tif')}")
    sh(f"pnmtotiff {j('src.pgm')} > {j('gray.tif')} 2>/dev/null")
    sh(f"tiffcp -c lzw:2 {j('gray.tif')} {j('gray_lzw2.tif')}")
    # The horizontal predictor in strips of 16 rows (the last of 97 rows holds one), and as
    # ImageMagick writes LZW by default (with the predictor).
    sh(f"tiffcp -c lzw:2 -r 16 {j('rgb_strips.tif')} {j('rgb_lzw2_r16.tif')}")
    sh(f"tiffcp -c lzw:2 -r 16 {j('gray.tif')} {j('gray_lzw2_r16.tif')}")
    sh(f"convert {j('src.ppm')} -compress lzw {j('rgb_im_lzw.tif')}")
    sh(f"convert {j('src.pgm')} -compress lzw {j('gray_im_lzw.tif')}")
    shutil.copy(j("gray.tif"), j("gray_miw.tif"))
    sh(f"tiffset -s 262 0 {j('gray_miw.tif')}")
    sh(f"convert {j('src.pgm')} -depth 4 -compress none {j('gray4.tif')}")
    sh(f"convert {j('src.pgm')} -depth 2 -compress none {j('gray2.tif')}")
    sh(f"convert {j('src.pgm')} -depth 16 -compress none {j('gray16.tif')}")
    sh(f"convert {j('src.ppm')} -alpha set -channel A -evaluate set 50% -compress none {j('rgba.tif')}")
    sh(f"convert {j('src.ppm')} -colors 60 -type Palette -compress none {j('pal.tif')}")
    sh(f"pnmtotiff -g4 {j('src.pbm')} > {j('g4.tif')} 2>/dev/null")
    for name, opt in [("g4_r8", "-c g4 -r 8"), ("g3", "-c g3"), ("g3_2d", "-c g3:2d -r 16"),
                      ("bw_none", "-c none"), ("bw_fo2", "-f lsb2msb -c g4 -r 8"),
                      ("bw_fo2_none", "-f lsb2msb -c none")]:
        sh(f"tiffcp {opt} {j('g4.tif')} {j(name + '.tif')}")
    sh(f"pbmtog3 {j('src.pbm')} > {j('fax.g3')} 2>/dev/null")
    sh(f"fax2tiff -o {j('fax.tif')} {j('fax.g3')} > /dev/null 2>&1")
    for name in ["rgb_strips", "rgb_lzw", "rgb_lzw2", "rgb_pack", "rgb_sep", "gray", "gray4", "pal", "g4",
                 "g4_r8", "g3", "g3_2d", "bw_none"]:
        sh(f"tiffcp -B {j(name + '.tif')} {j(name + '_mm.tif')}")
    sh(f"tiffcp {j('rgb_lzw.tif')} {j('gray.tif')} {j('g4_r8.tif')} {j('three.tif')}")
    sh(f"tiffset -d 2 -s 270 '{'D' * 39}' {j('three.tif')}")
    sh(f"pnmtotiff {j('g100.pgm')} > {j('g100_src.tif')} 2>/dev/null")
    sh(f"tiffcp -c none -r 81 {j('g100_src.tif')} {j('g100_r81.tif')}")
    shutil.copy(j("g100_r81.tif"), j("g100_r81.dat"))
    sh(f"cjpeg -quality 90 {j('src.ppm')} > {j('src.jpg')}")
    ojpeg(d)
    sh(f"pbmtojbg {j('src.pbm')} {j('src.jbg')}")
    jbig(d)


def ifd(entries, bo="<"):
    """Directory bytes for (tag, type, count, value bytes of 4) entries."""
    out = struct.pack(bo + "H", len(entries))
    for tag, typ, cnt, val in sorted(entries):
        out += struct.pack(bo + "HHI", tag, typ, cnt) + val
    return out + struct.pack(bo + "I", 0)


def s(v, bo="<"):
    return struct.pack(bo + "HH", v, 0)


def l(v, bo="<"):
    return struct.pack(bo + "I", v)


def ojpeg(d):
    """An old-style JPEG page: the cjpeg stream behind a directory with tags 513, 514."""
    jpg = open(os.path.join(d, "src.jpg"), "rb").read()
    data_at = 8
    dir_at = data_at + len(jpg) + (len(jpg) % 2)
    e = [(256, 3, 1, s(W)), (257, 3, 1, s(H)), (258, 3, 1, s(8)), (259, 3, 1, s(6)), (262, 3, 1, s(2)),
         (277, 3, 1, s(3)), (513, 4, 1, l(data_at)), (514, 4, 1, l(len(jpg)))]
    body = b"II" + struct.pack("<HI", 42, dir_at) + jpg + b"\0" * (len(jpg) % 2)
    put(os.path.join(d, "ojpeg.tif"), body + ifd(e))


def jbig(d):
    """A one-strip JBIG page: the pbmtojbg stream as the strip."""
    jbg = open(os.path.join(d, "src.jbg"), "rb").read()
    dir_at = 8 + len(jbg) + (len(jbg) % 2)
    e = [(256, 3, 1, s(203)), (257, 3, 1, s(150)), (258, 3, 1, s(1)), (259, 3, 1, s(34661)), (262, 3, 1, s(0)),
         (273, 4, 1, l(8)), (279, 4, 1, l(len(jbg)))]
    body = b"II" + struct.pack("<HI", 42, dir_at) + jbg + b"\0" * (len(jbg) % 2)
    put(os.path.join(d, "jbig.tif"), body + ifd(e))


def bad(d):
    j = lambda n: os.path.join(d, n)
    put(j("bad_im.tif"), b"IM*\0" + l(8) + b"\0" * 32)
    put(j("bad_v43.tif"), b"II+\0" + l(8) + b"\0" * 32)
    put(j("bad_v1.tif"), b"II\x01\0" + l(8) + b"\0" * 32)
    put(j("bad_first_past.tif"), b"II*\0" + l(100000) + b"\0" * 32)
    # One gray 8 x 8 page whose next-IFD offset points at itself.
    pix = bytes(range(64))
    e = [(256, 3, 1, s(8)), (257, 3, 1, s(8)), (258, 3, 1, s(8)), (262, 3, 1, s(1)), (273, 4, 1, l(8)),
         (279, 4, 1, l(64))]
    dirb = ifd(e)
    dir_at = 8 + 64
    dirb = dirb[:-4] + l(dir_at)
    put(j("bad_selfloop.tif"), b"II*\0" + l(dir_at) + pix + dirb)
    # Entry count 65535 in a 200-byte file.
    put(j("bad_count.tif"), (b"II*\0" + l(8) + struct.pack("<H", 65535)).ljust(200, b"\0"))
    # A value declaring 2^30 items.
    e = [(256, 3, 1, s(8)), (257, 3, 1, s(8)), (273, 4, 1 << 30, l(8))]
    put(j("bad_huge_value.tif"), b"II*\0" + l(8) + ifd(e))
    # FLOAT entry; StripOffsets missing.
    e = [(256, 3, 1, s(8)), (257, 3, 1, s(8)), (258, 3, 1, s(8)), (262, 3, 1, s(1)), (273, 4, 1, l(8)),
         (300, 11, 1, l(0))]
    put(j("bad_float.tif"), b"II*\0" + l(72) + pix + ifd(e))
    e = [(256, 3, 1, s(8)), (257, 3, 1, s(8)), (258, 3, 1, s(8)), (262, 3, 1, s(1))]
    put(j("bad_nooffsets.tif"), b"II*\0" + l(72) + pix + ifd(e))
    # ImageWidth 2^31; RowsPerStrip 2^31 and 0.
    e = [(256, 4, 1, l(1 << 31)), (257, 3, 1, s(8)), (258, 3, 1, s(8)), (262, 3, 1, s(1)), (273, 4, 1, l(8))]
    put(j("bad_width.tif"), b"II*\0" + l(72) + pix + ifd(e))
    for name, rps in [("rps_big", 1 << 31), ("rps_zero", 0)]:
        e = [(256, 3, 1, s(8)), (257, 3, 1, s(8)), (258, 3, 1, s(8)), (262, 3, 1, s(1)), (273, 4, 1, l(8)),
             (278, 4, 1, l(rps)), (279, 4, 1, l(64))]
        put(j(name + ".tif"), b"II*\0" + l(72) + pix + ifd(e))
    # Strip offset past the end.
    e = [(256, 3, 1, s(8)), (257, 3, 1, s(8)), (258, 3, 1, s(8)), (262, 3, 1, s(1)), (273, 4, 1, l(90000)),
         (279, 4, 1, l(64))]
    put(j("bad_strip_past.tif"), b"II*\0" + l(72) + pix + ifd(e))
    # PackBits runs past the strip: a run of 128 in an 8 x 2 page, then garbage.
    e = [(256, 3, 1, s(8)), (257, 3, 1, s(2)), (258, 3, 1, s(8)), (259, 3, 1, s(32773)), (262, 3, 1, s(1)),
         (273, 4, 1, l(8)), (279, 4, 1, l(8))]
    put(j("bad_packbits.tif"), b"II*\0" + l(16) + bytes([129, 7, 0x7F, 1, 2, 3, 4, 5]) + ifd(e))
    # LZW codes past the table: Clear then code 600 in 9 bits.
    code = (256 << 9 | 500) << 14
    lz = code.to_bytes(4, "big")
    e = [(256, 3, 1, s(8)), (257, 3, 1, s(2)), (258, 3, 1, s(8)), (259, 3, 1, s(5)), (262, 3, 1, s(1)),
         (273, 4, 1, l(8)), (279, 4, 1, l(4))]
    put(j("bad_lzw.tif"), b"II*\0" + l(12) + lz + ifd(e))
    # A colour map of 600 values (200 entries) and one of 1200 (400 entries).
    for name, n in [("cmap_short", 200), ("cmap_long", 400)]:
        vals = [(i * 300) & 0xFFFF for i in range(3 * n)]
        cm = struct.pack("<%dH" % len(vals), *vals)
        pixd = bytes(range(64))
        cm_at = 8 + 64
        dir_at = cm_at + len(cm)
        e = [(256, 3, 1, s(8)), (257, 3, 1, s(8)), (258, 3, 1, s(8)), (262, 3, 1, s(3)), (273, 4, 1, l(8)),
             (279, 4, 1, l(64)), (320, 3, 3 * n, l(cm_at))]
        put(j(name + ".tif"), b"II*\0" + l(dir_at) + pixd + cm + ifd(e))
    # 1100 pages of 8 x 1 grey.
    out = bytearray(b"II*\0" + l(8))
    for p in range(1100):
        here = len(out)
        e = [(256, 3, 1, s(8)), (257, 3, 1, s(1)), (258, 3, 1, s(8)), (262, 3, 1, s(1)), (273, 4, 1, l(0)),
             (279, 4, 1, l(8))]
        b = ifd(e)
        nxt = here + len(b) + 8 if p < 1099 else 0
        out += b[:-4] + l(nxt) + bytes(range(8))
    put(j("pages1100.tif"), bytes(out))


def strip_at(data, k):
    """Offset and size of strip k of the first directory of a TIFF file."""
    bo = "<" if data[:2] == b"II" else ">"
    at = struct.unpack(bo + "I", data[4:8])[0]
    fields = {}
    for e in range(struct.unpack(bo + "H", data[at:at + 2])[0]):
        tag, typ, cnt = struct.unpack(bo + "HHI", data[at + 2 + 12 * e:at + 10 + 12 * e])
        size = 2 if typ == 3 else 4
        where = at + 10 + 12 * e
        if cnt * size > 4:
            where = struct.unpack(bo + "I", data[where:where + 4])[0]
        if k < cnt:
            fields[tag] = struct.unpack(bo + ("H" if typ == 3 else "I"), data[where + size * k:where + size * (k + 1)])[0]
    return fields[273], fields[279]


def damaged(d):
    """Pages with a strip replaced by random bytes (a one-strip Group 4 page, the first and
    the third strip of one in strips of 8 rows, the first of an RGB LZW page in strips of 9
    rows), and a CMYK JPEG."""
    j = lambda n: os.path.join(d, n)
    for src, strip, name in [("g4.tif", 0, "g4_random.tif"), ("g4_r8.tif", 0, "g4_strips_random.tif"),
                             ("g4_r8.tif", 2, "g4_strip3_random.tif"), ("rgb_lzw.tif", 0, "lzw_random.tif")]:
        data = open(j(src), "rb").read()
        at, size = strip_at(data, strip)
        rnd = random.Random(41)
        put(j(name), data[:at] + bytes(rnd.randrange(256) for _ in range(size)) + data[at + size:])
    sh(f"convert {j('src.ppm')} -colorspace cmyk {j('cmyk.jpg')}")


SIZES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 6: 1, 7: 1, 8: 2, 9: 4, 10: 8, 11: 4, 12: 8}


def directory_first(data):
    """The first page of a TIFF file laid out as the header, its directory, the directory's
    values and then its strips, as some writers lay out a file: cutting it cuts the strips
    and keeps the directory. Returns the bytes and the position of each strip offset."""
    bo = "<" if data[:2] == b"II" else ">"
    at = struct.unpack(bo + "I", data[4:8])[0]
    n = struct.unpack(bo + "H", data[at:at + 2])[0]
    entries = []
    for e in range(n):
        tag, typ, cnt = struct.unpack(bo + "HHI", data[at + 2 + 12 * e:at + 10 + 12 * e])
        field = data[at + 10 + 12 * e:at + 14 + 12 * e]
        size = SIZES[typ] * cnt
        if size > 4:
            off = struct.unpack(bo + "I", field)[0]
            field = data[off:off + size]
        entries.append((tag, typ, cnt, field))

    def values(tag):
        for t, typ, cnt, field in entries:
            if t == tag:
                return list(struct.unpack(bo + ("H" if typ == 3 else "I") * cnt, field[:SIZES[typ] * cnt]))

    strips = [data[o:o + c] for o, c in zip(values(273), values(279))]
    extra_at = 8 + 2 + 12 * n + 4
    extra = bytearray()
    places = []
    for tag, typ, cnt, field in entries:
        if len(field) > 4:
            places.append(extra_at + len(extra))
            extra += field + b"\0" * (len(field) % 2)
        else:
            places.append(None)
    pos = extra_at + len(extra)
    offsets = []
    for strip in strips:
        offsets.append(pos)
        pos += len(strip)
    out = bytearray(data[:4] + struct.pack(bo + "IH", 8, n))
    for (tag, typ, cnt, field), place in zip(entries, places):
        out += struct.pack(bo + "HHI", tag, typ, cnt)
        out += struct.pack(bo + "I", place) if place is not None else field
    out += struct.pack(bo + "I", 0) + extra
    for tag, typ, cnt, field in entries:
        if tag == 273:
            unit = "H" if typ == 3 else "I"
            first = places[[e[0] for e in entries].index(273)]
            if first is None:
                first = 8 + 2 + 12 * [e[0] for e in entries].index(273) + 8
            where = [first + SIZES[typ] * k for k in range(cnt)]
            for w, o in zip(where, offsets):
                out[w:w + SIZES[typ]] = struct.pack(bo + unit, o)
    return bytes(out) + b"".join(strips), where, bo, unit


def cut(d):
    """Files cut short in the middle of a strip's data: LZW in one strip (handed over as stored
    when whole) and in strips of 8 rows, chunky RGB LZW, separate RGB planes, PackBits,
    uncompressed, Group 4 in one strip and in strips, Group 3 in one strip and 2-D in strips of
    16, and JBIG; and an LZW page whose sixth strip lies past the end of the file."""
    j = lambda n: os.path.join(d, n)
    sh(f"tiffcp -c lzw -r 97 {j('gray.tif')} {j('gray_lzw_one.tif')}")
    for name, opt in [("gray_lzw_r8", "-c lzw"), ("gray_pack_r8", "-c packbits"), ("gray_none_r8", "-c none")]:
        sh(f"tiffcp {opt} -r 8 {j('gray.tif')} {j(name + '.tif')}")
    for name, src, strip in [("cut_lzw_one", "gray_lzw_one", 0), ("cut_lzw", "gray_lzw_r8", 5),
                             ("cut_lzw_rgb", "rgb_lzw", 4), ("cut_lzw_sep", "rgb_sep_lzw", 13),
                             ("cut_pack", "gray_pack_r8", 5), ("cut_none", "gray_none_r8", 5),
                             ("cut_g4_one", "g4", 0), ("cut_g4", "g4_r8", 5), ("cut_g3_one", "g3", 0),
                             ("cut_g3", "g3_2d", 3), ("cut_jbig", "jbig", 0)]:
        data = directory_first(open(j(src + ".tif"), "rb").read())[0]
        at, size = strip_at(data, strip)
        put(j(name + ".tif"), data[:at + size // 2])
    data, where, bo, unit = directory_first(open(j("gray_lzw_r8.tif"), "rb").read())
    data = bytearray(data)
    data[where[5]:where[5] + struct.calcsize(bo + unit)] = struct.pack(bo + unit, len(data) + 5000)
    put(j("past_lzw.tif"), bytes(data))


def short_strips(d):
    """Pages whose third strip's data end before its rows, the fourth strip right after them
    (PackBits and LZW in strips of 8 rows): the strips of tiffcp's files laid out again, one
    after another, the third halved."""
    j = lambda n: os.path.join(d, n)
    for name, src in [("short_pack", "gray_pack_r8"), ("short_lzw", "gray_lzw_r8")]:
        data = open(j(src + ".tif"), "rb").read()
        bo = "<" if data[:2] == b"II" else ">"
        at = struct.unpack(bo + "I", data[4:8])[0]
        fields, lists = {}, {}
        for e in range(struct.unpack(bo + "H", data[at:at + 2])[0]):
            tag, typ, cnt = struct.unpack(bo + "HHI", data[at + 2 + 12 * e:at + 10 + 12 * e])
            if typ not in (3, 4):
                continue
            unit = "H" if typ == 3 else "I"
            where = at + 10 + 12 * e
            if cnt * struct.calcsize(unit) > 4:
                where = struct.unpack(bo + "I", data[where:where + 4])[0]
            lists[tag] = struct.unpack(bo + unit * cnt, data[where:where + cnt * struct.calcsize(unit)])
            fields[tag] = lists[tag][0]
        strips = [data[o:o + c] for o, c in zip(lists[273], lists[279])]
        strips[2] = strips[2][:len(strips[2]) // 2]
        body = b"".join(strips)
        table = 8 + len(body)
        offsets, pos = [], 8
        for strip in strips:
            offsets.append(pos)
            pos += len(strip)
        n = len(strips)
        e = [(256, 3, 1, s(fields[256])), (257, 3, 1, s(fields[257])), (258, 3, 1, s(8)), (259, 3, 1, s(fields[259])),
             (262, 3, 1, s(1)), (273, 4, n, l(table)), (277, 3, 1, s(1)), (278, 3, 1, s(fields[278])),
             (279, 4, n, l(table + 4 * n))]
        values = b"".join(l(o) for o in offsets) + b"".join(l(len(strip)) for strip in strips)
        put(j(name + ".tif"), b"II*\0" + l(table + len(values)) + body + values + ifd(e))


if __name__ == "__main__":
    d = sys.argv[1]
    sources(d)
    tiffs(d)
    bad(d)
    damaged(d)
    cut(d)
    short_strips(d)
