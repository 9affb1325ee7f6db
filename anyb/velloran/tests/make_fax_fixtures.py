#!/usr/bin/env python3
"""Makes the raw fax fixtures of the format tests in the directory given.

Source pages are written here as PBM; the coded files come from independent tools:
  netpbm:        pbmtog3 (raw Group 3), pnmtotiff (-g4, -miniswhite)
  libtiff-tools: tiffcp -c g4 (the single strip of its output is the raw Group 4 file)
Size files and bad inputs are written byte by byte below.
"""
import os
import struct
import subprocess
import sys


def sh(args):
    subprocess.run(args, check=True)


def put(path, data):
    with open(path, "wb") as f:
        f.write(data)


def pbm(path, w, h, ink):
    """A raw PBM of w x h whose pixel (x, y) is black when ink(x, y)."""
    stride = (w + 7) // 8
    rows = bytearray()
    for y in range(h):
        row = bytearray(stride)
        for x in range(w):
            if ink(x, y):
                row[x >> 3] |= 0x80 >> (x & 7)
        rows += row
    put(path, b"P4\n%d %d\n" % (w, h) + bytes(rows))


def first_strip(tif):
    """The bytes of the only strip of a little- or big-endian one-page TIFF."""
    with open(tif, "rb") as f:
        data = f.read()
    e = "<" if data[:2] == b"II" else ">"
    (ifd,) = struct.unpack(e + "I", data[4:8])
    (n,) = struct.unpack(e + "H", data[ifd:ifd + 2])
    tags = {}
    for i in range(n):
        tag, typ, cnt, val = struct.unpack(e + "HHII", data[ifd + 2 + 12 * i:ifd + 14 + 12 * i])
        if typ == 3 and cnt == 1:
            val = struct.unpack(e + "HH", data[ifd + 10 + 12 * i:ifd + 14 + 12 * i])[0]
        tags[tag] = (cnt, val)
    assert tags[273][0] == 1, "more than one strip"
    return data[tags[273][1]:tags[273][1] + tags[279][1]]


def main(out):
    os.makedirs(out, exist_ok=True)
    p = lambda name: os.path.join(out, name)

    # A 1728 x 100 page of bars and blocks, and a 1728 x 1200 page.
    pbm(p("page.pbm"), 1728, 100, lambda x, y: (x // 37 + y // 9) % 3 == 0 and 10 < y < 90)
    pbm(p("tall.pbm"), 1728, 1200, lambda x, y: (x // 101 + y // 55) % 2 == 0)
    for name in ("page", "tall"):
        with open(p(name + ".g3"), "wb") as f:
            subprocess.run(["pbmtog3", p(name + ".pbm")], stdout=f, check=True)
    # The page as a Group 4 TIFF (a source for the Group 3 writer).
    with open(p("page_g4.tif"), "wb") as f:
        subprocess.run(["pnmtotiff", "-g4", p("page.pbm")], stdout=f, stderr=subprocess.DEVNULL, check=True)

    # A 97 x 61 picture; its Group 4 strip from tiffcp.
    pbm(p("small.pbm"), 97, 61, lambda x, y: (x * x + y * 3) % 7 < 3 or x == y)
    with open(p("small_none.tif"), "wb") as f:
        subprocess.run(["pnmtotiff", "-miniswhite", p("small.pbm")], stdout=f, stderr=subprocess.DEVNULL, check=True)
    sh(["tiffcp", "-c", "g4", "-r", "1000", p("small_none.tif"), p("small_g4.tif")])
    strip = first_strip(p("small_g4.tif"))
    for name, size, ext in (("scan", b"97 61 300\n", ".size"), ("siz", b"97 61 300", ".siz"),
                            ("wonly", b"2480\n", ".size"), ("abc", b"abc\n", ".size"),
                            ("neg", b"-5 -5\n", ".size"), ("huge", b"99999999 99999999\n", ".size"),
                            ("vres", b"97 61 300 150", ".size"), ("zero", b"97 61 0", ".size")):
        put(p(name + ".g4"), strip)
        put(p(name + ext), size)
    put(p("none.g4"), strip)
    # A dot only in a directory name: no size file is looked for there.
    os.makedirs(p("dir.d"), exist_ok=True)
    put(p("dir.d/noext"), strip)
    put(p("dir.size"), b"97 61 300")

    # Sources of the document writers: a graymap, a three-page and a 301-page TIFF.
    put(p("small.pgm"), b"P5\n97 61\n255\n" + bytes((x * 2 + y * 3) & 255 for y in range(61) for x in range(97)))
    sh(["tiffcp", p("small_none.tif"), p("small_none.tif"), p("small_none.tif"), p("three.tif")])
    sh(["tiffcp"] + [p("small_none.tif")] * 301 + [p("many.tif")])

    # A pixmap; a page of 2408 pixels whose rows end in the byte 0x0F; 2550 pixels wide.
    put(p("small.ppm"), b"P6\n97 61\n255\n" + bytes(v for y in range(61) for x in range(97)
                                                 for v in ((x * 2) & 255, (y * 4) & 255, (x + y) & 255)))
    put(p("runs.pbm"), b"P4\n2408 2\n" + (bytes(300) + b"\x0f") * 2)
    put(p("wide.pbm"), b"P4\n2550 3\n" + bytes(319 * 3))
    with open(p("wide.tif"), "wb") as f:
        subprocess.run(["pnmtotiff", "-miniswhite", "-xresolution", "300", "-yresolution", "300", p("wide.pbm")],
                       stdout=f, stderr=subprocess.DEVNULL, check=True)

    # Fax board files (no Debian tool writes them: built here after their layouts).
    g3 = open(p("page.g3"), "rb").read()
    rev = bytes(int("{:08b}".format(b)[::-1], 2) for b in range(256))
    bfx = bytearray(128)
    bfx[0] = 0xBB
    struct.pack_into("<HHBH", bfx, 4, 203, 98, 1, 1728)
    struct.pack_into("<H", bfx, 45, 100)
    put(p("page.bfx"), bytes(bfx) + g3)
    bad = bytearray(bfx)
    bad[0] = 0xBA
    put(p("ba.bfx"), bytes(bad) + g3)
    bad = bytearray(bfx)
    bad[8] = 2
    put(p("bits2.bfx"), bytes(bad) + g3)
    put(p("cut.bfx"), bytes(bfx[:60]))
    put(p("page.nfx"), g3.translate(rev))
    # PC fax: pbmtog3 -align8 data cut after every byte-aligned end-of-line code; a record
    # that begins with two zero bytes is stored without them under a negative count.
    with open(p("page_a8.g3"), "wb") as f:
        subprocess.run(["pbmtog3", "-align8", p("page.pbm")], stdout=f, check=True)
    a8 = open(p("page_a8.g3"), "rb").read()
    records, start = [], 0
    for i in range(1, len(a8)):
        if a8[i] == 1 and a8[i - 1] & 0x0F == 0:
            records.append(a8[start:i + 1])
            start = i + 1
    if start < len(a8):
        records.append(a8[start:])
    def pcfx_page(recs):
        out = struct.pack("<h", 6) + b"header"
        for r in recs:
            if r[:2] == b"\0\0" and len(r) > 2:
                out += struct.pack("<h", -(len(r) - 2)) + r[2:].translate(rev)
            else:
                out += struct.pack("<h", len(r)) + r.translate(rev)
        return out + struct.pack("<h", 0)
    put(p("page.pcf"), b"PF\x00\x00" + pcfx_page(records) + pcfx_page(records))
    with open(p("page.pcf.records"), "w") as f:
        f.write(str(len(records)))
    put(p("small.pcf"), b"PF\x01\x00" + struct.pack("<h", -2) + b"hh" + struct.pack("<h", 3) + b"\x01\x02\x80"
        + struct.pack("<h", -2) + b"\x03\xc0" + struct.pack("<h", 0))
    put(p("cut.pcf"), b"PF\x00")
    put(p("past.pcf"), b"PF\x00\x00" + struct.pack("<h", 0) + struct.pack("<h", 100) + b"\x01\x02")

    # Packet files: per page a document packet, a strip packet and data packets of up to
    # 1024 bytes.
    def pkt(typ, body):
        return struct.pack("<HH", typ, len(body) + 4) + body
    def packet_page(data, fine=0):
        out = pkt(32500, bytes([fine, 0, 0, 0])) + pkt(32494, struct.pack("<HHH", fine, 1728, 0))
        for i in range(0, len(data), 1024):
            out += pkt(32490, data[i:i + 1024])
        return out
    put(p("two.dat"), packet_page(g3) + packet_page(g3, 1))
    doc = pkt(32500, bytes(4))
    put(p("doclen0.ips"), struct.pack("<HH", 32500, 0) + bytes(8))
    put(p("doclen2.ips"), struct.pack("<HH", 32500, 2) + bytes(8))
    put(p("doclen65535.ips"), struct.pack("<HH", 32500, 65535) + bytes(8))
    put(p("data3.ips"), doc + struct.pack("<HH", 32490, 3) + bytes(8))
    put(p("strip200.ips"), doc + struct.pack("<HH", 32494, 200) + bytes(200))
    put(p("unknown_first.ips"), struct.pack("<HH", 32490, 8) + bytes(4) + pkt(1234, bytes(4)) + doc)
    put(p("unknown_after.ips"), packet_page(g3) + pkt(1234, bytes(6)) + pkt(32490, b""))

    # Bad raw Group 3 files.
    put(p("empty.g3"), b"")
    with open(p("zeros.g3"), "wb") as f:
        chunk = bytes(1 << 20)
        for _ in range(20):
            f.write(chunk)


if __name__ == "__main__":
    main(sys.argv[1])
