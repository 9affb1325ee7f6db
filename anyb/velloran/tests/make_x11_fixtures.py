#!/usr/bin/env python3
"""Makes the X11 bitmap and pixmap fixtures of the format tests in the directory given.

Source images (97 x 61, so that row padding shows) are written here; the bitmap of an
independent tool comes from netpbm's pbmtoxbm. The hand-written bitmaps (other define
names, hot-spot lines, number spellings) and the bad inputs are built below.
"""
import os
import subprocess
import sys

W, H = 97, 61


def put(path, data):
    with open(path, "wb") as f:
        f.write(data)


def bits_rows():
    rows = bytearray()
    for y in range(H):
        row = bytearray((W + 7) // 8)
        for x in range(W):
            if (x // 3 + y // 2) % 3 == 0 or x == y:
                row[x // 8] |= 0x80 >> (x % 8)
        rows += row
    return bytes(rows)


def rev(b):
    return int("{:08b}".format(b)[::-1], 2)


def xbm_text(names, spell, rows, w=W, h=H, extra=""):
    """A bitmap with define names `names` (width, height) and numbers spelled by `spell`."""
    out = "#define %s %d\n#define %s %d\n%s" % (names[0], w, names[1], h, extra)
    out += "static char pic_bits[] = {\n"
    out += ", ".join(spell(rev(b)) for b in rows)
    out += " };\n"
    return out.encode()


def main(d):
    rows = bits_rows()
    put(os.path.join(d, "src.pbm"), b"P4\n%d %d\n" % (W, H) + rows)
    gray = bytes((x * 2 + y * 4) & 0xFF for y in range(H) for x in range(W))
    put(os.path.join(d, "src.pgm"), b"P5\n%d %d\n255\n" % (W, H) + gray)
    # 150 colours: a palette of 150 entries indexed by position.
    pal = [((i * 37) & 0xFF, (i * 91) & 0xFF, (i * 13 + 7) & 0xFF) for i in range(150)]
    rgb = bytearray()
    for y in range(H):
        for x in range(W):
            rgb += bytes(pal[(x + y * 3) % 150])
    put(os.path.join(d, "src150.ppm"), b"P6\n%d %d\n255\n" % (W, H) + bytes(rgb))
    # A truncated bitmap: half its rows.
    put(os.path.join(d, "short.pbm"), b"P4\n%d %d\n" % (W, H) + rows[: len(rows) // 2])

    with open(os.path.join(d, "tool.xbm"), "wb") as f:
        subprocess.run(["pbmtoxbm", os.path.join(d, "src.pbm")], stdout=f, check=True)
    put(os.path.join(d, "named.xbm"), xbm_text(("foo_width", "foo_height"), lambda v: "0x%02x" % v, rows))
    put(os.path.join(d, "plain.xbm"), xbm_text(("width", "height"), lambda v: "0X%02X" % v, rows))
    put(os.path.join(d, "hot.xbm"),
        xbm_text(("foo_width", "foo_height"), lambda v: "%02x" % v, rows,
                 extra="#define foo_x_hot 3\n#define foo_y_hot 4\n"))
    put(os.path.join(d, "short1.xbm"), xbm_text(("foo_width", "foo_height"), lambda v: "0x%x" % v, rows))
    # The same first byte spelled 0x1, 0X01 and 01: a 1 x 3 bitmap.
    put(os.path.join(d, "spell.xbm"), b"#define a_width 1\n#define a_height 3\nstatic char a_bits[] = {\n0x1, 0X01, 01 };\n")
    put(os.path.join(d, "big.xbm"), b"#define a_width 8\n#define a_height 2\nstatic char a_bits[] = {\n0x01, 0x123 };\n")
    put(os.path.join(d, "eof.xbm"), xbm_text(("w_width", "w_height"), lambda v: "0x%02x" % v, rows)[:400])
    put(os.path.join(d, "longer.xbm"),
        b"#define a_width 8\n#define a_height 2\nstatic char a_bits[] = {\n0x01, 0x02, 0x03, 0x04 };\n")
    put(os.path.join(d, "longname.xbm"),
        b"#define " + b"n" * 600 + b"_width 8\n#define " + b"m" * 600 +
        b"_height 2\nstatic char a_bits[] = {\n0x01, 0x02 };\n")
    put(os.path.join(d, "huge.xbm"), b"#define a_width 2147483647\n#define a_height 2\nstatic char a_bits[] = {\n0x01 };\n")
    put(os.path.join(d, "nosize.xbm"), b"#define a_width 8\nstatic char a_bits[] = {\n0x01 };\n")
    put(os.path.join(d, "nostatic.xbm"), b"#define a_width 8\n#define a_height 1\n/* no array line */\n0x80 };\n")
    put(os.path.join(d, "notxbm.xbm"), b"hello\n")
    put(os.path.join(d, "cut.xbm"), b"#define a_wid")


if __name__ == "__main__":
    main(sys.argv[1])
