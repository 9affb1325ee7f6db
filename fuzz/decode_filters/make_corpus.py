#!/usr/bin/env python3
"""Makes the seed corpus of decode_filters_fuzz in corpus/decode_filters/.

Each seed is the fuzz target's 9-byte header and coded data made by independent tools
where there are some: netpbm's pbmtog3, libtiff's tiffcp (Group 4, Group 3 2-D, LZW
strips), netpbm's pamtogif, ImageMagick's RLE8 BMP, Python's ASCII85, and run-end lines
built here. Needs netpbm, libtiff-tools, ImageMagick. Run from this directory.
"""
import base64
import os
import struct
import subprocess
import tempfile

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "decode_filters")


def sh(cmd):
    return subprocess.run(cmd, shell=True, check=True, stdout=subprocess.PIPE).stdout


def header(form, w, h, opts=0, stage=0, a=0, b=0, piece=50):
    return bytes([form, (w - 1) & 0xFF, (w - 1) >> 8, h, opts, stage, a, b, piece])


def tiff_strips(path):
    f = open(path, "rb").read()
    e = "<" if f[:2] == b"II" else ">"
    ifd = struct.unpack(e + "I", f[4:8])[0]
    n = struct.unpack(e + "H", f[ifd:ifd + 2])[0]
    tags = {}
    for k in range(n):
        tag, typ, cnt, val = struct.unpack(e + "HHII", f[ifd + 2 + 12 * k:ifd + 14 + 12 * k])
        if typ == 3 and cnt == 1:
            val = struct.unpack(e + "H", f[ifd + 10 + 12 * k:ifd + 12 + 12 * k])[0]
        tags[tag] = (typ, cnt, val)

    def values(tag):
        typ, cnt, val = tags[tag]
        size = 2 if typ == 3 else 4
        if cnt * size <= 4:
            return [val]
        return list(struct.unpack(e + ("H" if size == 2 else "I") * cnt, f[val:val + size * cnt]))

    return b"".join(f[o:o + c] for o, c in zip(values(273), values(279)))


def gif_lzw(path):
    f = open(path, "rb").read()
    at = 13 + ((3 << ((f[10] & 7) + 1)) if f[10] & 0x80 else 0)
    while f[at] == 0x21:
        at += 2
        while f[at]:
            at += f[at] + 1
        at += 1
    flags = f[at + 9]
    at += 10 + ((3 << ((flags & 7) + 1)) if flags & 0x80 else 0)
    return f[at:], bool(flags & 0x40)


def runend_line(t, w):
    words = [0, 0, 0, 0] + t + [w] * (4 if len(t) % 2 == 0 else 3)
    words[0] = 2 * len(words)
    return struct.pack("<%dH" % len(words), *words)


def main():
    os.makedirs(OUT, exist_ok=True)
    d = tempfile.mkdtemp()
    seeds = {}
    sh("printf 'seed 42\\nfuzz\\n' | pbmtext > %s/t.pbm" % d)
    w, h = [int(x) for x in sh("pamfile -size %s/t.pbm" % d).split()[:2]]
    h = min(h, 69)
    sh("pamcut -height %d %s/t.pbm > %s/c.pbm" % (h, d, d))
    seeds["g3_1d_pbmtog3"] = header(1, w, h) + sh("pbmtog3 -nofixedwidth %s/c.pbm" % d)
    sh("pnmtotiff -miniswhite %s/c.pbm > %s/raw.tif" % (d, d))
    for name, codec, form in (("g4_tiffcp", "g4", 4), ("g3_2d_tiffcp", "g3:2d", 3)):
        sh("tiffcp -r 1000000 -c %s %s/raw.tif %s/x.tif" % (codec, d, d))
        data = tiff_strips("%s/x.tif" % d)
        seeds[name] = header(form, w, h) + data
        seeds[name + "_runends_crop"] = header(form, w, h, 1, 1, 0x35, 0x62) + data
        seeds[name + "_runends_rotate"] = header(form, w, h, 1, 3, 0, 2) + data
        seeds[name + "_runends_gray"] = header(form, w, h, 1, 5, 2, 3) + data
    sh("pgmramp -diagonal 61 40 > %s/g.pgm" % d)
    sh("pnmtotiff %s/g.pgm > %s/g.tif && tiffcp -c lzw %s/g.tif %s/l.tif" % (d, d, d, d))
    seeds["lzw_tiffcp"] = header(10, 61, 40, 4) + tiff_strips("%s/l.tif" % d)
    for name, opt in (("gif_pamtogif", ""), ("gif_pamtogif_interlaced", "-interlace")):
        sh("pamtogif %s %s/g.pgm > %s/g.gif" % (opt, d, d))
        lzw, inter = gif_lzw("%s/g.gif" % d)
        seeds[name] = header(11, 61, 40, 2 if inter else 0) + lzw
    sh("pgmramp -ellipse 30 20 | convert - -colors 50 -compress RLE BMP3:%s/r.bmp" % d)
    bmp = open("%s/r.bmp" % d, "rb").read()
    off = struct.unpack("<I", bmp[10:14])[0]
    seeds["rle8_imagemagick"] = header(7, 30, 20) + bmp[off:]
    seeds["rle8x_escapes"] = header(8, 5, 4) + bytes([3, 0x41, 0, 0, 0, 2, 1, 1, 0, 3, 1, 2, 3, 0, 0, 1])
    seeds["dzbyte"] = header(9, 16, 3) + bytes([5, 0, 3, 7, 0, 200, 1, 2])
    seeds["ascii85_python"] = header(12, 1, 1) + base64.a85encode(bytes(range(200))) + b"~>"
    lines = b"".join(runend_line(t, 40) for t in ([], [0, 5], [3, 9, 20], [1, 2, 3, 4, 39]))
    for stage in range(6):
        seeds["runends_stage%d" % stage] = header(13, 40, 4, 0, stage, 0x52, 0x27) + lines
    bad = bytearray(runend_line([2, 4], 40))
    bad[0:2] = struct.pack("<H", 4000)
    seeds["runends_overlong"] = header(13, 40, 4, 0, 3, 1, 2) + bytes(bad) + lines
    for name, data in seeds.items():
        with open(os.path.join(OUT, name + ".bin"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
