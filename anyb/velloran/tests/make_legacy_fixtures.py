#!/usr/bin/env python3
"""Makes the fixtures of the raw and legacy picture format tests in the directory given.

Independent producers, by the tool each name says:
  netpbm:         pbmtext + pamcut (the bilevel source), pgmramp (the gray source),
                  ppmtorgb3 (the three channels of a colour set), pnmpad, ppmtoyuv and yuvtoppm
                  (the YUV frame and its reference pixmap), pbmtog3 (Group 3 data)
  libtiff-tools:  tiffcp -c g4 -r 100000 (Group 4 data: the single strip of the file)
Containers without a producer of their own (IM0, IM1, NIST, DWI) are laid out below,
byte by byte, around those payloads.
"""
import os
import random
import struct
import subprocess
import sys

W, H = 97, 61


def sh(cmd):
    subprocess.run(cmd, shell=True, check=True)


def put(path, data):
    with open(path, "wb") as f:
        f.write(data)


def pnm(path):
    """(magic, width, height, maxval, raster) of a raw PNM file."""
    data = open(path, "rb").read()
    fields = []
    i = 2
    need = 2 if data[:2] == b"P4" else 3
    while len(fields) < need:
        while data[i:i + 1].isspace():
            i += 1
        if data[i:i + 1] == b"#":
            while data[i:i + 1] not in (b"\n", b""):
                i += 1
            continue
        j = i
        while data[j:j + 1].isdigit():
            j += 1
        fields.append(int(data[i:j]))
        i = j
    i += 1
    maxval = fields[2] if need == 3 else 1
    return data[:2], fields[0], fields[1], maxval, data[i:]


def g4_strip(d, pbm, name):
    """The Group 4 bytes of pbm: the single strip of a tiffcp -c g4 file."""
    tif = os.path.join(d, name + ".tif")
    g4 = os.path.join(d, name + "_g4.tif")
    sh("pnmtotiff -miniswhite '%s' > '%s' 2>/dev/null" % (pbm, tif))
    sh("tiffcp -c g4 -r 100000 '%s' '%s'" % (tif, g4))
    data = open(g4, "rb").read()
    e = "<" if data[:2] == b"II" else ">"
    ifd = struct.unpack(e + "I", data[4:8])[0]
    n = struct.unpack(e + "H", data[ifd:ifd + 2])[0]
    tags = {}
    for k in range(n):
        tag, typ, cnt, val = struct.unpack(e + "HHII", data[ifd + 2 + 12 * k:ifd + 14 + 12 * k])
        if typ == 3 and cnt == 1:
            val = struct.unpack(e + "H", data[ifd + 10 + 12 * k:ifd + 12 + 12 * k])[0]
        tags[tag] = (cnt, val)
    assert tags[273][0] == 1 and tags[279][0] == 1, "expected one strip"
    assert tags.get(266, (1, 1))[1] == 1, "expected most significant bit first"
    return data[tags[273][1]:tags[273][1] + tags[279][1]]


def nist(width, height, depth, compress, whitepix, payload, size=b"288", fields=None):
    head = bytearray(296)
    head[0:len(size)] = size

    def field(off, width_, text):
        head[off:off + width_] = b"\0" * width_
        head[off:off + len(text)] = text

    field(8, 80, b"fixture")
    field(88, 26, b"Thu Jan  1 00:00:00 1970\n")
    for off, val in ((114, width), (122, height), (130, depth), (138, 200), (146, compress),
                     (154, len(payload)), (162, 8), (170, 8), (180, 0), (188, whitepix),
                     (280, 0), (288, 0)):
        field(off, 8, b"%d" % val)
    for off in (178, 179, 196, 197, 198, 199):
        head[off] = ord("0")
    if fields is not None:
        for off, text in fields:
            head[off:off + len(text)] = text
    return bytes(head) + payload


def dwi(pages):
    """pages: (comp, hres, vres, width, height, orientation, data)."""
    out = bytearray(b"DWIMAGE\0" + struct.pack("<h", len(pages)))
    at = len(out) + 4 * len(pages)
    offsets = []
    for p in pages:
        offsets.append(at)
        at += 12 + len(p[6])
    for o in offsets:
        out += struct.pack("<I", o)
    for p in pages:
        out += struct.pack("<6H", *p[:6]) + p[6]
    return bytes(out)


def main(d):
    # Sources.
    sh("printf 'Raw raster\\nformats of\\nodd widths\\nshow row\\npadding here\\n' | pbmtext "
       "| pamcut -left 0 -top 0 -width %d -height %d > '%s/src.pbm'" % (W, H, d))
    sh("pgmramp -lr %d %d > '%s/src.pgm'" % (W, H, d))
    rnd = random.Random(25)
    rgb = bytes(rnd.randrange(256) for _ in range(W * H * 3))
    put(os.path.join(d, "src.ppm"), b"P6\n%d %d\n255\n" % (W, H) + rgb)
    _, _, _, _, bits = pnm(os.path.join(d, "src.pbm"))
    _, _, _, _, gray = pnm(os.path.join(d, "src.pgm"))

    # Raw raster: the rasters without their headers, and their size files.
    put(os.path.join(d, "scan.ras"), bits)
    put(os.path.join(d, "scan.size"), b"97 61\n")
    put(os.path.join(d, "gray.ra8"), gray)
    put(os.path.join(d, "gray.size"), b"97 61\n")

    # YUV: a frame of random pixels through ppmtoyuv, and yuvtoppm's reading of it.
    frame = bytes(rnd.randrange(256) for _ in range(720 * 486 * 3))
    put(os.path.join(d, "frame.ppm"), b"P6\n720 486\n255\n" + frame)
    sh("ppmtoyuv '%s/frame.ppm' > '%s/frame.yuv'" % (d, d))
    sh("yuvtoppm 720 486 '%s/frame.yuv' > '%s/frame_ref.ppm' 2>/dev/null" % (d, d))

    # IM0: the bitmap's raster inverted (IM0 pages store 0 as black).
    im0head = b"DFIMAG10" + struct.pack(">5I", 32, W, H, 0, 0) + b"\0" * 4
    put(os.path.join(d, "page.im0"), im0head + bytes(b ^ 0xFF for b in bits))

    # IM1: a gray file and the three channels of the pixmap.
    def im1(width, height, data, typ=1):
        return b"DFIMAG10" + struct.pack(">6i", 32, width, height, typ, 0, 0) + data

    put(os.path.join(d, "gray.im1"), im1(W, H, gray))
    sh("cd '%s' && cp src.ppm photo.ppm && ppmtorgb3 photo.ppm" % d)
    for letter, ext in (("R", "red"), ("G", "grn"), ("B", "blu")):
        _, _, _, _, chan = pnm(os.path.join(d, "photo." + ext))
        put(os.path.join(d, "photo%s.im1" % letter), im1(W, H, chan))

    # NIST: raw bits, Group 4 bits and 8-bit gray.
    g4 = g4_strip(d, os.path.join(d, "src.pbm"), "src")
    put(os.path.join(d, "raw.pct"), nist(W, H, 1, 0, 0, bits))
    put(os.path.join(d, "g4.pct"), nist(W, H, 1, 2, 0, g4))
    put(os.path.join(d, "gray.pct"), nist(W, H, 8, 0, 255, gray))
    put(os.path.join(d, "two.mis"), nist(W, H, 1, 0, 0, bits) + nist(W, H, 1, 0, 0, bytes(len(bits))))

    # DWI: Group 4, Group 3 one-dimensional from pbmtog3 of a 1728 x 100 page, Group 4 turned.
    sh("pbmtext 'A Group 3 page of the document container' | pnmpad -white -width 1728 -height 100 "
       "> '%s/fax.pbm'" % d)
    sh("pbmtog3 '%s/fax.pbm' > '%s/fax.g3' 2>/dev/null" % (d, d))
    g3 = open(os.path.join(d, "fax.g3"), "rb").read()
    put(os.path.join(d, "three.dwi"), dwi([(1, 200, 200, W, H, 0, g4), (0, 204, 196, 1728, 100, 0, g3),
                                           (1, 200, 200, W, H, 1, g4)]))


if __name__ == "__main__":
    main(sys.argv[1])
