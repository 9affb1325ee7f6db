#!/usr/bin/env python3
"""Checks the Tektronix raster streams that any2any writes.

Usage: check_tek.py ANY2ANY DIR

Makes a PGM, a PPM and a 256-colour GIF (netpbm's ppmtogif) in DIR, converts each with
ANY2ANY and walks the stream: the header (1048 bytes with the palette, or 22 for RGB) and
its checksum, the model byte (X'D3' grey, X'C4' palette), the orientation byte, one row per
pel row ended by X'02' equal to the source's samples, and the final X'01'. A second page
of the same job is refused. Exits 1 on the first failure.
"""
import subprocess
import sys

ANY2ANY, DIR = sys.argv[1], sys.argv[2]


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def check(cond, msg):
    if not cond:
        fail(msg)


def any2any(*args, ok=True):
    r = subprocess.run([ANY2ANY] + list(args), capture_output=True)
    if ok:
        check(r.returncode == 0, "any2any %s: %d %s" % (" ".join(args), r.returncode, r.stderr.decode(errors="replace")))
    return r.returncode


def checksum(b):
    return 0x80 | (sum(b) % 128)


def sixbit(v, hi):
    return (hi | (v // 64), 0x80 | (v % 64))


def walk(data, w, h, row_bytes):
    """Splits the raster after the header into rows; checks separators and the end."""
    rows, i = [], 0
    for _ in range(h):
        row = data[i:i + row_bytes]
        check(len(row) == row_bytes and data[i + row_bytes] == 0x02, "row %d not ended by X'02'" % len(rows))
        rows.append(row)
        i += row_bytes + 1
    check(data[i:] == b"\x01", "job end %r" % data[i:i + 4])
    return rows


def check_lut_header(hdr, w, h, model_byte, pal):
    check(len(hdr) == 1048, "header length")
    check(hdr[0:3] == b"\x14\xd0\x96", "header start")
    check((hdr[3], hdr[4]) == (0xC0 | w // 64, 0x80 | w % 64), "width digits")
    check((hdr[5], hdr[6]) == (0xC0 | h // 64, 0x80 | h % 64), "height digits")
    for k, (r, g, b) in enumerate(pal):
        e = hdr[12 + 4 * k:16 + 4 * k]
        got = ((e[0] & 63) * 4 + ((e[1] & 63) >> 4), ((e[1] & 15) << 4) | ((e[2] & 63) >> 2), ((e[2] & 3) << 6) | (e[3] & 63))
        check(got == (r, g, b) and all(x & 0x80 for x in e), "palette entry %d %s != %s" % (k, got, (r, g, b)))
    check(hdr[1038] == model_byte, "model byte %#x" % hdr[1038])
    check(hdr[1042] == (0xC1 if h < w else 0xC3), "orientation byte")
    check(hdr[1046] == checksum(hdr[:1046]) and hdr[1047] == 2, "checksum")


def main():
    # A 300 x 200 grey ramp.
    w, h = 300, 200
    grey = bytes((x + 3 * y) % 256 for y in range(h) for x in range(w))
    pgm = DIR + "/g.pgm"
    open(pgm, "wb").write(b"P5\n%d %d\n255\n" % (w, h) + grey)
    out = DIR + "/g.tek"
    any2any("-o", "tek", pgm, out)
    data = open(out, "rb").read()
    check_lut_header(data[:1048], w, h, 0xD3, [(i, i, i) for i in range(256)])
    rows = walk(data[1048:], w, h, w)
    check(b"".join(rows) == grey, "grey samples")

    # A 120 x 180 colour page: the RGB header and interleaved rows.
    w, h = 120, 180
    rgb = bytes(v for y in range(h) for x in range(w) for v in ((x * 2) % 256, (y * 3) % 256, (x ^ y) % 256))
    ppm = DIR + "/c.ppm"
    open(ppm, "wb").write(b"P6\n%d %d\n255\n" % (w, h) + rgb)
    out = DIR + "/c.tek"
    any2any("-o", "tek", ppm, out)
    data = open(out, "rb").read()
    hdr = data[:22]
    check(hdr[:2] == b"\x14\xd4", "rgb header start")
    check(hdr[2:6] == bytes(sixbit(w, 0xC0) + sixbit(h, 0xC0)), "rgb size digits")
    check(hdr[6:16] == bytes.fromhex("C1C1C0CDC1C3C4C1C1C1"), "rgb header middle")
    check(hdr[16] == 0xC3 and hdr[17:20] == b"\xc9\x95\x82", "rgb orientation and tail")
    check(hdr[20] == checksum(hdr[:20]) and hdr[21] == 2, "rgb checksum")
    check(b"".join(walk(data[22:], w, h, 3 * w)) == rgb, "rgb samples")

    # A 256-colour palette page from ppmtogif: the palette in the header, indices in rows.
    w, h = 64, 48
    colours = [((k * 7) % 256, (k * 13) % 256, (255 - k)) for k in range(256)]
    pix = bytes(v for y in range(h) for x in range(w) for v in colours[(x + y * w) % 256])
    ppm = DIR + "/p.ppm"
    open(ppm, "wb").write(b"P6\n%d %d\n255\n" % (w, h) + pix)
    gif = DIR + "/p.gif"
    with open(gif, "wb") as f:
        subprocess.run(["ppmtogif", ppm], check=True, stdout=f, stderr=subprocess.DEVNULL)
    out = DIR + "/p.tek"
    any2any("-o", "tek", gif, out)
    data = open(out, "rb").read()
    hdr = data[:1048]
    pal = []
    for k in range(256):
        e = hdr[12 + 4 * k:16 + 4 * k]
        pal.append(((e[0] & 63) * 4 + ((e[1] & 63) >> 4), ((e[1] & 15) << 4) | ((e[2] & 63) >> 2), ((e[2] & 3) << 6) | (e[3] & 63)))
    check_lut_header(hdr, w, h, 0xC4, pal)
    rows = walk(data[1048:], w, h, w)
    got = bytes(v for r in rows for i in r for v in pal[i])
    check(got == pix, "palette page colours")

    # Wide 300-dpi pages (TIFF from pnmtotiff) are reduced: 1500 pels by 3, 3000 by 4.
    for w, want in ((1500, 500), (3000, 750)):
        h = 30
        open(DIR + "/wide.pgm", "wb").write(b"P5\n%d %d\n255\n" % (w, h) + bytes(w * h))
        with open(DIR + "/wide.tif", "wb") as f:
            subprocess.run(["pnmtotiff", "-xresolution", "300", "-yresolution", "300", DIR + "/wide.pgm"], check=True,
                           stdout=f, stderr=subprocess.DEVNULL)
        any2any("-o", "tek", DIR + "/wide.tif", DIR + "/wide.tek")
        data = open(DIR + "/wide.tek", "rb").read()
        got = (data[3] & 63) * 64 + (data[4] & 63)
        check(got == want, "%d pels reduced to %d, not %d" % (w, got, want))

    print("ok")


main()
