#!/usr/bin/env python3
"""Makes the X11 bitmap, pixmap and window dump fixtures of the format tests in the
directory given.

Source images (97 x 61, so that row padding shows) are written here; the files of an
independent tool come from netpbm's pbmtoxbm and pnmtoxwd. The hand-written bitmaps
(other define names, hot-spot lines, number spellings), the hand-built dumps and the bad
inputs are built below.
"""
import os
import struct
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


def xwd(w, h, bpp, bpl, vclass, entries, colours, rows, header_size=None, ncolors=None, depth=8, order="<",
        masks=(0, 0, 0)):
    """A window dump: 25 header fields in `order`, the name "t", colour records, rows."""
    name = b"t\0"
    hs = 100 + len(name) if header_size is None else header_size
    fields = [hs, 7, 2, depth, w, h, 0, 1, 8, 1, 8, bpp, bpl, vclass, masks[0], masks[1], masks[2], 8,
              entries, len(colours) if ncolors is None else ncolors, w, h, 0, 0, 0]
    out = struct.pack(order + "25I", *fields) + name
    for (pixel, r, g, b) in colours:
        out += struct.pack(order + "IHHHBB", pixel, r, g, b, 7, 0)
    return out + rows


def dumps(d):
    # 8 bits in rows of width + 3 bytes; entry i = (i, 2i, 255 - i) * 257, entry 5 small.
    w, h = 5, 3
    colours = [(i, i * 257, (2 * i & 0xFF) * 257, (255 - i) * 257) for i in range(16)]
    colours[5] = (5, 100, 0, 0)
    colours.append((16, 0xFFFF, 0, 0))  # the pixel equals colormap_entries
    rows = b"".join(bytes(((x + y * w) % 16 for x in range(w))) + b"\xEE\xEE\xEE" for y in range(h))
    put(os.path.join(d, "padded.xwd"), xwd(w, h, 8, w + 3, 3, 16, colours, rows))
    put(os.path.join(d, "padded_be.xwd"), xwd(w, h, 8, w + 3, 3, 16, colours, rows, order=">"))
    put(os.path.join(d, "hs_small.xwd"), xwd(w, h, 8, w, 3, 16, colours, rows, header_size=50))
    put(os.path.join(d, "hs_big.xwd"), xwd(w, h, 8, w, 3, 16, colours, rows, header_size=0x7FFFFFF0))
    put(os.path.join(d, "ncolors_huge.xwd"), xwd(w, h, 8, w, 3, 16, colours, rows, ncolors=2 ** 31))
    put(os.path.join(d, "nomap.xwd"), xwd(w, h, 8, w, 3, 0, colours, rows))
    put(os.path.join(d, "bpp7.xwd"), xwd(w, h, 7, w, 3, 16, colours, rows))
    put(os.path.join(d, "bpp64.xwd"), xwd(w, h, 64, 8 * w, 4, 0, [], rows))
    put(os.path.join(d, "bpl_small.xwd"), xwd(w, h, 8, w - 1, 3, 16, colours, rows))
    put(os.path.join(d, "cut.xwd"), xwd(w, h, 8, w, 3, 16, colours, rows)[:60])
    put(os.path.join(d, "short.xwd"), xwd(w, h, 8, w + 3, 3, 16, colours, rows)[:-10])
    # More colour records than the file holds after the header.
    put(os.path.join(d, "ncolors_past_end.xwd"), xwd(w, h, 8, w, 3, 16, colours, rows, ncolors=40))
    # A map of 2^28 entries declared by 8-bit pixels: at most 256 can be indexed.
    put(os.path.join(d, "entries_huge8.xwd"), xwd(w, h, 8, w + 3, 3, 2 ** 28, colours[:16], rows))
    put(os.path.join(d, "entries16.xwd"), xwd(w, h, 8, w + 3, 3, 16, colours[:16], rows))
    # 32-bit pixels (most significant byte first, as byte_order says) and a map of 2^31
    # entries: one PseudoColor record naming pixel 2^31 - 1 (a map past the dump's 17
    # records), and TrueColor records naming such pixels, which the masks make unneeded;
    # both with the rows of the 8-bit dumps widened to 32 bits.
    rows32 = b"".join(struct.pack(">%dI" % w, *((x + y * w) % 16 for x in range(w))) for y in range(h))
    far = colours[:16] + [(2 ** 31 - 1, 0xFFFF, 0xFFFF, 0xFFFF)]
    put(os.path.join(d, "map_past_records32.xwd"), xwd(w, h, 32, 4 * w, 3, 2 ** 31, far, rows32, depth=32))
    put(os.path.join(d, "true32_far_records.xwd"),
        xwd(w, h, 32, 4 * w, 4, 2 ** 31, far, rows32, depth=24, masks=(0xFF0000, 0xFF00, 0xFF)))
    put(os.path.join(d, "true32.xwd"), xwd(w, h, 32, 4 * w, 4, 0, [], rows32, depth=24,
                                           masks=(0xFF0000, 0xFF00, 0xFF)))
    # The same PseudoColor map within its records, its pixels 32 bits wide.
    put(os.path.join(d, "entries16_32.xwd"), xwd(w, h, 32, 4 * w, 3, 2 ** 31, colours[:16], rows32, depth=32))


def set_entries(path, out, entries):
    """A copy of the dump at path with colormap_entries (field 18) set, in its byte order."""
    data = bytearray(open(path, "rb").read())
    order = ">" if struct.unpack(">I", bytes(data[4:8]))[0] == 7 else "<"
    struct.pack_into(order + "I", data, 72, entries)
    put(out, bytes(data))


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
    rgb = bytearray()
    for y in range(H):
        for x in range(W):
            rgb += bytes(((x * 5 + y * 3) & 0xFF, (x * 2 + 40 * (y % 3)) & 0xFF, (255 - x - y) & 0xFF))
    put(os.path.join(d, "src.ppm"), b"P6\n%d %d\n255\n" % (W, H) + bytes(rgb))
    # netpbm's window dumps: big-endian headers; DirectColor for the many-coloured
    # pixmap, PseudoColor for the others, the bitmap's map white first.
    for name in ("src.ppm", "src.pgm", "src.pbm", "src150.ppm"):
        with open(os.path.join(d, name + ".xwd"), "wb") as f:
            subprocess.run(["pnmtoxwd", os.path.join(d, name)], stdout=f, stderr=subprocess.DEVNULL, check=True)
    dumps(d)
    # ImageMagick's TrueColor dump (24 bits a pixel, no colour records), once as written and
    # once declaring a map of 2^28 entries that no pixel indexes.
    subprocess.run(["convert", os.path.join(d, "src.ppm"), os.path.join(d, "im.xwd")], check=True)
    set_entries(os.path.join(d, "im.xwd"), os.path.join(d, "im_entries_huge.xwd"), 2 ** 28)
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
