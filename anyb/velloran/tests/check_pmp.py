#!/usr/bin/env python3
"""Checks the page map primitive streams that any2any writes.

Usage: check_pmp.py ANY2ANY DIR

Makes a 97 x 61 bitmap (DIR/a.pbm), converts it at 240 dpi to DIR/a.p21 and DIR/a.pmp,
and walks both: ESC "[C" blocks of at most 16384 bytes, the font of 256 one-row characters,
macros 0 to 31, then for .p21 the fragments and cursor moves, replayed onto a letter page,
must rebuild the bitmap at left = (2040 - 97) div 2, top = (2640 - 61) div 2; for .pmp one
X'F5' X'18' image of 97 x 61 whose data is left in DIR/pmp.img, with the rows it must
decode to in DIR/pmp.raw, for the library's decoder. Both end with X'D1' X'00'. Exits 1 on the first failure.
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


def blocks(data):
    out, i = bytearray(), 0
    while i < len(data):
        check(data[i:i + 3] == b"\x1b[C", "block expected at %d" % i)
        n = data[i + 3] | data[i + 4] << 8
        check(0 < n <= 16384 and i + 5 + n <= len(data), "block length %d" % n)
        out += data[i + 5:i + 5 + n]
        i += 5 + n
    return bytes(out)


def be(b):
    return int.from_bytes(b, "big")


def replay(cmds, w, h):
    """Runs the commands; returns the page (rows of pels), the images and the state."""
    font, macros, images = {}, {}, []
    page = {}
    x = y = None
    i = 0
    check(cmds[:3] == b"\xc7\xd3\x0b", "unload and activate font")
    i = 3
    ended = False
    while i < len(cmds):
        c = cmds[i]
        if c == 0xF0:
            check(cmds[i + 2:i + 7] == b"\x01\x08\x00\x00\x00", "character load")
            font[cmds[i + 1]] = cmds[i + 7]
            i += 8
        elif c == 0xF7:
            n, ln = cmds[i + 1], be(cmds[i + 2:i + 4])
            macros[n] = cmds[i + 4:i + 4 + ln]
            i += 4 + ln
        elif 0xA0 <= c <= 0xBF:
            m = macros[c - 0xA0]
            if c == 0xA0:
                check(m[:4] == b"\xe3\x00\x01\xe0", "macro 0")
                y += 1
                x = be(m[4:6])
            else:
                check(m[:2] == b"\xe2\x00", "macro %d" % (c - 0xA0))
                x += m[2]
            i += 1
        elif c == 0xE0:
            x = be(cmds[i + 1:i + 3])
            i += 3
        elif c == 0xE1:
            y = be(cmds[i + 1:i + 3])
            i += 3
        elif c < 0x80:
            for k in range(c):
                pat = font[cmds[i + 1 + k]]
                for bit in range(8):
                    if pat & (0x80 >> bit):
                        page[(x + 8 * k + bit, y)] = 1
            x += 8 * c
            i += 1 + c
        elif c == 0xF5:
            fmt, ih, iw, ln = cmds[i + 1], be(cmds[i + 2:i + 4]), be(cmds[i + 4:i + 6]), be(cmds[i + 6:i + 9])
            images.append((fmt, iw, ih, cmds[i + 9:i + 9 + ln]))
            if fmt == 0 and ih == 1:
                for k in range(ln):
                    for bit in range(8):
                        if cmds[i + 9 + k] & (0x80 >> bit):
                            page[(x + 8 * k + bit, y)] = 1
            x = y = None
            i += 9 + ln
        elif c == 0xD1:
            check(cmds[i:] == b"\xd1\x00", "print page at the end")
            ended = True
            break
        else:
            fail("unknown command %#x at %d" % (c, i))
    check(ended, "no print-page command")
    check(sorted(font) == list(range(256)) and all(font[k] == k for k in font), "font of 256 patterns")
    check(sorted(macros) == list(range(32)), "macros 0 to 31")
    for n in range(1, 32):
        check(macros[n] == bytes([0xE2, 0, 8 * n]), "macro %d moves %d pels" % (n, 8 * n))
    return page, images


def main():
    w, h = 97, 61
    rows = []
    for yy in range(h):
        r = bytearray((w + 7) // 8)
        for xx in range(w):
            if (xx * xx + yy * 3) % 7 == 0 or (10 < xx < 40 and 20 < yy < 30) or (yy == 5 and xx // 8 in (2, 6, 11)) \
                    or (yy == 7 and xx // 8 in (1, 5)):
                r[xx // 8] |= 0x80 >> (xx % 8)
        rows.append(bytes(r))
    open(DIR + "/a.pbm", "wb").write(b"P4\n%d %d\n" % (w, h) + b"".join(rows))
    left, top = (2040 - w) // 2, (2640 - h) // 2

    r = subprocess.run([ANY2ANY, "-o", "p21", "-H", "240", "-V", "240", DIR + "/a.pbm", DIR + "/a.p21"],
                       capture_output=True)
    check(r.returncode == 0, "any2any p21: %s" % r.stderr)
    cmds = blocks(open(DIR + "/a.p21", "rb").read())
    check(b"\xf7\x00\x00\x06\xe3\x00\x01\xe0" + left.to_bytes(2, "big") in cmds, "macro 0 with the left margin")
    page, images = replay(cmds, w, h)
    want = {(left + xx, top + yy) for yy in range(h) for xx in range(w) if rows[yy][xx // 8] & (0x80 >> (xx % 8))}
    got = {p for p in page}
    check(got == want, "p21 page differs: %d extra, %d missing" % (len(got - want), len(want - got)))

    # The 5926 page: shapes that code smaller than their raster.
    rows = []
    for yy in range(h):
        r = bytearray((w + 7) // 8)
        for xx in range(w):
            if (10 < xx < 40 and 20 < yy < 30) or abs(xx - yy) < 2 or (yy > 45 and xx > 80):
                r[xx // 8] |= 0x80 >> (xx % 8)
        rows.append(bytes(r))
    open(DIR + "/b.pbm", "wb").write(b"P4\n%d %d\n" % (w, h) + b"".join(rows))
    open(DIR + "/pmp.raw", "wb").write(b"".join(rows))
    r = subprocess.run([ANY2ANY, "-o", "pmp", "-H", "240", "-V", "240", DIR + "/b.pbm", DIR + "/a.pmp"],
                       capture_output=True)
    check(r.returncode == 0, "any2any pmp: %s" % r.stderr)
    _, images = replay(blocks(open(DIR + "/a.pmp", "rb").read()), w, h)
    check(len(images) == 1, "pmp images %d" % len(images))
    fmt, iw, ih, data = images[0]
    check((iw, ih) == (w, h), "pmp image size %dx%d" % (iw, ih))
    check(fmt == 0x18, "pmp image format %#x" % fmt)
    open(DIR + "/pmp.img", "wb").write(data)
    print("ok")


main()
