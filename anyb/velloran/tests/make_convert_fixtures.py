#!/usr/bin/env python3
"""Makes the fixtures of the JPEG, GIF, PCX/DCX and conversion-command tests in the
directory given as the only argument.

Tools (all independent of this library):
  ImageMagick: convert (BMP3:, GIF -colors/-interlace, PCX, multi-page DCX, CMYK JPEG)
  libjpeg-turbo-progs: cjpeg (baseline, progressive, grayscale, quality)
  netpbm: pamtogif, ppmtopcx (-packed, -planes=4, -8bit, -24bit), pbmtext, pgmramp, ppmtobmp,
          pnmquant, pbmtoxbm, pnmtoplainpnm
  giflib-tools: gifbuild (extensions, local colour table, no colour table)
Bad inputs, top-down and run-length bitmaps of known row lengths are built byte by byte below;
the whole-* files of every reader of rows are the sources of the tests that cut them short.
"""
import os
import struct
import subprocess
import sys


def sh(cmd):
    subprocess.run(cmd, shell=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def put(path, data):
    with open(path, "wb") as f:
        f.write(data)


def get(path):
    with open(path, "rb") as f:
        return f.read()


def pgm(width, height, fn):
    return b"P5\n%d %d\n255\n" % (width, height) + bytes(fn(x, y) for y in range(height) for x in range(width))


def ppm(width, height, fn):
    rows = bytearray()
    for y in range(height):
        for x in range(width):
            rows += bytes(fn(x, y))
    return b"P6\n%d %d\n255\n" % (width, height) + bytes(rows)


def patch_jfif(data, unit, xd, yd):
    # JFIF APP0 starts at offset 2: unit byte 13, X density 14, Y density 16 (big-endian).
    assert data[6:11] == b"JFIF\0"
    b = bytearray(data)
    b[13] = unit
    b[14:16] = struct.pack(">H", xd)
    b[16:18] = struct.pack(">H", yd)
    return bytes(b)


def strip_jfif(data):
    # Drops the APP0 segment: FF D8 then the next marker.
    seglen = struct.unpack(">H", data[4:6])[0]
    return data[:2] + data[4 + seglen:]


def gif(screen_w, screen_h, flags, gct, blocks, img_w, img_h, img_flags, lct, data, sig=b"GIF89a"):
    out = sig + struct.pack("<HHBBB", screen_w, screen_h, flags, 0, 0) + gct + blocks
    out += b"," + struct.pack("<HHHHB", 0, 0, img_w, img_h, img_flags) + lct + data + b";"
    return out


def bmp_rle(width, height, bits, rows):
    """A bottom-up bitmap of `bits` (4 or 8) per pixel, a gray palette, and run-length data in
    which every stored row (from the bottom) is its runs of 16 pixels and an end of line, and
    the data end with the end-of-bitmap code: each row is 2 * width / 16 + 2 bytes. rows(y)
    gives the value of each run of stored row y."""
    colours = 1 << bits
    palette = b"".join(bytes((v, v, v, 0)) for v in range(0, 256, 256 // colours))
    data = bytearray()
    for y in range(height):
        for v in rows(y, width // 16):
            data += bytes((16, v))
        data += b"\0\0"
    data += b"\0\1"
    offset = 14 + 40 + len(palette)
    head = b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bits, 2 if bits == 4 else 1, len(data), 2835, 2835,
                       colours, 0)
    return head + info + palette + bytes(data)


def bmp_topdown(width, height, fn):
    """A 24-bit bitmap whose rows are stored top row first (a negative height)."""
    stride = (3 * width + 3) // 4 * 4
    rows = bytearray()
    for y in range(height):
        row = bytearray()
        for x in range(width):
            r, g, b = fn(x, y)
            row += bytes((b, g, r))
        rows += row + b"\0" * (stride - len(row))
    head = b"BM" + struct.pack("<IHHI", 54 + len(rows), 0, 0, 54)
    return head + struct.pack("<IiiHHIIiiII", 40, width, -height, 1, 24, 0, len(rows), 2835, 2835, 0, 0) + bytes(rows)


def lzw_literal(pixels, code_size, msb_first, upto=None, end_code=True):
    """LZW codes of the first `upto` pixels (all when None), each pixel its own code and the table
    cleared before the codes would widen past code_size + 1 bits, then the end code (or none),
    packed most significant bit first (TIFF, plain LZW) or least (GIF). Returns the bytes and
    the bits before the end code."""
    clear = 1 << code_size
    width = code_size + 1
    codes = [clear]
    for i, v in enumerate(pixels[:len(pixels) if upto is None else upto]):
        if i and i % 200 == 0:
            codes.append(clear)
        codes.append(v)
    bits_before_end = width * len(codes)
    if end_code:
        codes.append(clear + 1)
    acc, n, out = 0, 0, bytearray()
    for c in codes:
        if msb_first:
            acc, n = acc << width | c, n + width
            while n >= 8:
                out.append(acc >> (n - 8) & 255)
                n -= 8
        else:
            acc, n = acc | c << n, n + width
            while n >= 8:
                out.append(acc & 255)
                acc >>= 8
                n -= 8
    if n:
        out.append((acc << (8 - n)) & 255 if msb_first else acc & 255)
    return bytes(out), bits_before_end


def sub_blocks(data, terminated=True):
    """GIF data sub-blocks of at most 255 bytes, and their terminator."""
    out = bytearray()
    for i in range(0, len(data), 255):
        out += bytes([len(data[i:i + 255])]) + data[i:i + 255]
    return bytes(out) + (b"\0" if terminated else b"")


def gray_tiff(width, height, strip, compression):
    """A little-endian TIFF of one 8-bit gray strip, stored as given."""
    entries = [(256, 3, width), (257, 3, height), (258, 3, 8), (259, 3, compression), (262, 3, 1), (273, 4, 8),
               (277, 3, 1), (278, 3, height), (279, 4, len(strip))]
    pad = b"\0" * (len(strip) & 1)
    out = b"II*\0" + struct.pack("<I", 8 + len(strip) + len(pad)) + strip + pad + struct.pack("<H", len(entries))
    for tag, kind, value in entries:
        out += struct.pack("<HHI", tag, kind, 1) + (struct.pack("<HH", value, 0) if kind == 3 else struct.pack("<I", value))
    return out + b"\0\0\0\0"


def gray_craster(width, height, lzw):
    """A compressed raster file of one page: a Black plane block of 8-bit LZW data and the end of
    the page."""
    return (struct.pack("<HH", width, height) + struct.pack("<hBBI", 0, 2, 3, len(lzw)) + lzw +
            struct.pack("<hBBI", -1, 0, 0, 0))


def lzw_ends(j):
    """LZW data that end before their picture's last pixel (their end code, or the file, comes
    first), of GIF, TIFF and compressed raster files, and whole ones made the same way."""
    gray = bytes(((x * 3 + y * 5) & 255) for y in range(48) for x in range(64))
    ramp = b"".join(bytes((i, i, i)) for i in range(256))
    # A 100 x 100 picture whose codes end after its first pixel.
    one, _ = lzw_literal(b"\1", 2, False)
    put(j("gifend1.gif"), gif(100, 100, 0x81, b"\0\0\0\xff\xff\xff\xff\0\0\0\xff\0", b"", 100, 100, 0x00, b"",
                              b"\2" + sub_blocks(one)))
    # Interlaced, the end code two and a third stored rows in: rows 1 and 9 (the first two passed) are
    # whole, the third (row 17) is not.
    part, _ = lzw_literal(gray, 8, False, 64 * 2 + 20)
    put(j("gifendil.gif"), gif(64, 48, 0xF7, ramp, b"", 64, 48, 0x40, b"", b"\x08" + sub_blocks(part)))
    # Every pixel, the sub-blocks ending without an end code: a whole picture.
    whole, _ = lzw_literal(gray, 8, False, end_code=False)
    put(j("gifnoend.gif"), gif(64, 48, 0xF7, ramp, b"", 64, 48, 0x00, b"", b"\x08" + sub_blocks(whole)))
    # Every pixel and the end code, the file cut between them.
    coded, before = lzw_literal(gray, 8, False)
    put(j("gifcutend.gif"), gif(64, 48, 0xF7, ramp, b"", 64, 48, 0x00, b"",
                                b"\x08" + sub_blocks(coded[:(before + 7) // 8], False))[:-1])
    put(j("lzwgray.pgm"), pgm(64, 48, lambda x, y: (x * 3 + y * 5) & 255))
    one, _ = lzw_literal(b"\1", 8, True)
    put(j("lzwend.tif"), gray_tiff(100, 100, one, 5))
    put(j("lzwend.cra"), gray_craster(100, 100, one))
    coded, _ = lzw_literal(gray, 8, True)
    put(j("lzwwhole.tif"), gray_tiff(64, 48, coded, 5))
    # A Black plane holds ink: 255 is black.
    coded, _ = lzw_literal(bytes(255 - v for v in gray), 8, True)
    put(j("lzwwhole.cra"), gray_craster(64, 48, coded))
    # An 8-bit PCX of single pixels of 20 colours: its coded rows hold many bytes 12, the mark of
    # the palette that follows them.
    colours = [((i * 53) & 255, (i * 97) & 255, (i * 151) & 255) for i in range(20)]
    put(j("dots.ppm"), ppm(64, 48, lambda x, y: colours[(x * 7 + y * 3) % 20]))
    sh(f"ppmtopcx -8bit {j('dots.ppm')} > {j('dots-8.pcx')}")


def cut_sources(j):
    """Whole files of every reader of rows, 64 x 48 pixels, for the tests that cut them short."""
    colour = lambda x, y: ((x * 4) & 255, (y * 5) & 255, ((x * y) // 3) & 255)
    put(j("cutsrc.ppm"), ppm(64, 48, colour))
    put(j("cutsrc.pgm"), pgm(64, 48, lambda x, y: (x * 3 + y * 2) & 255))
    # A bitmap of dots that no coding packs small: its coded data are most of a coded file.
    dots = bytes((y * 131 + x * 37 + (x * y) % 11) * 2654435761 % 4294967291 % 251 for y in range(48) for x in range(8))
    put(j("cutsrc.pbm"), b"P4\n64 48\n" + dots)
    sh(f"ppmtobmp -bpp 24 {j('cutsrc.ppm')} > {j('whole-24.bmp')}")
    put(j("whole-td.bmp"), bmp_topdown(64, 48, colour))
    sh(f"ppmtobmp -bpp 8 {j('cutsrc.pgm')} > {j('whole-8.bmp')}")
    sh(f"pnmquant 16 {j('cutsrc.ppm')} | ppmtobmp -bpp 4 > {j('whole-4.bmp')}")
    sh(f"ppmtobmp -bpp 1 {j('cutsrc.pbm')} > {j('whole-1.bmp')}")
    put(j("whole-rle8.bmp"), bmp_rle(64, 48, 8, lambda y, n: [(y * 5 + i * 40) & 255 for i in range(n)]))
    put(j("whole-rle4.bmp"), bmp_rle(64, 48, 4, lambda y, n: [((y + i) % 16) * 17 for i in range(n)]))
    sh(f"convert {j('cutsrc.pgm')} -type Palette -compress RLE BMP3:{j('whole-im.bmp')}")
    sh(f"pnmquant 256 {j('cutsrc.ppm')} | pamtogif > {j('whole.gif')}")
    sh(f"pnmquant 256 {j('cutsrc.ppm')} | pamtogif -interlace > {j('whole-il.gif')}")
    sh(f"pnmquant 256 {j('cutsrc.ppm')} | ppmtopcx -8bit > {j('whole-8.pcx')}")
    sh(f"ppmtopcx -24bit {j('cutsrc.ppm')} > {j('whole-24.pcx')}")
    sh(f"cp {j('cutsrc.ppm')} {j('whole.ppm')} && cp {j('cutsrc.pgm')} {j('whole.pgm')}")
    sh(f"pnmtoplainpnm {j('cutsrc.pgm')} > {j('whole-plain.pgm')}")
    sh(f"pnmtoplainpnm {j('cutsrc.ppm')} > {j('whole-plain.ppm')}")
    sh(f"pbmtoxbm {j('cutsrc.pbm')} > {j('whole.xbm')}")


def main():
    d = sys.argv[1]
    j = lambda n: os.path.join(d, n)
    cut_sources(j)
    lzw_ends(j)

    # Colour source: 301 x 203, smooth and sharp parts.
    put(j("src.ppm"), ppm(301, 203, lambda x, y: ((x * 255) // 300, (y * 255) // 202, ((x ^ y) * 7) & 255)))
    sh(f"convert {j('src.ppm')} BMP3:{j('src.bmp')}")
    for q in (50, 75):
        sh(f"cjpeg -quality {q} {j('src.ppm')} > {j(f'ref{q}.jpg')}")
    sh(f"cjpeg -progressive -quality 75 {j('src.ppm')} > {j('refprog.jpg')}")
    sh(f"cjpeg -grayscale {j('src.ppm')} > {j('gray.jpg')}")
    sh(f"convert {j('src.ppm')} -quality 80 {j('im.jpg')}")
    ref = get(j("ref75.jpg"))
    put(j("dpi72.jpg"), patch_jfif(ref, 1, 72, 72))
    put(j("dpcm28.jpg"), patch_jfif(ref, 2, 28, 28))
    put(j("aspect12.jpg"), patch_jfif(ref, 0, 1, 2))
    put(j("aspect120.jpg"), patch_jfif(ref, 0, 1, 20))
    put(j("dpi200.jpg"), patch_jfif(ref, 1, 200, 200))
    put(j("nojfif.jpg"), strip_jfif(ref))
    put(j("one.ppm"), ppm(1, 1, lambda x, y: (10, 200, 30)))
    # Pixmaps and graymaps of odd widths, and tall enough to take several pieces, for the JPEG
    # writer against cjpeg and the JPEG reader against djpeg.
    put(j("odd.ppm"), ppm(37, 23, lambda x, y: ((x * 7 + y) & 255, (x * y) & 255, (255 - 11 * x) & 255)))
    put(j("long.ppm"), ppm(97, 1001, lambda x, y: ((x * 3) & 255, (y * 5) & 255, ((x ^ y) * 13) & 255)))
    put(j("odd.pgm"), pgm(37, 23, lambda x, y: (x * 7 + y * 3) & 255))
    put(j("long.pgm"), pgm(97, 3001, lambda x, y: ((x ^ y) + y // 7) & 255))
    for name in ("src.ppm", "odd.ppm", "long.ppm", "odd.pgm", "long.pgm", "one.ppm"):
        stem = name.replace(".", "_")
        sh(f"cjpeg -quality 85 {j(name)} > {j(stem + '.q85.jpg')}")
        sh(f"djpeg -pnm {j(stem + '.q85.jpg')} > {j(stem + '.dj.pnm')}")
    # Bad JPEG inputs.
    put(j("text.jpg"), b"This is not a picture at all.\n" * 4)
    put(j("cut.jpg"), ref[: len(ref) // 2])
    # Damaged JPEG files: scan data with an end-of-image marker in its middle (the data ends
    # early) and with a run of one-bits (no Huffman code), a Huffman table whose counts add up
    # to more codes than it holds, a height of 0, text after the start marker, and a
    # progressive file cut at half.
    scan = ref.index(b"\xff\xda")
    scan += 2 + struct.unpack(">H", ref[scan + 2:scan + 4])[0]
    middle = scan + (len(ref) - scan) // 2
    put(j("scanmarker.jpg"), ref[:middle] + b"\xff\xd9" + ref[middle + 2:])
    put(j("scanones.jpg"), ref[:middle] + b"\xff\x00" * 64 + ref[middle + 128:])
    dht = ref.index(b"\xff\xc4")
    put(j("badhuff.jpg"), ref[:dht + 5] + b"\xff" * 16 + ref[dht + 21:])
    sof0 = ref.index(b"\xff\xc0")
    put(j("height0.jpg"), ref[:sof0 + 5] + b"\x00\x00" + ref[sof0 + 7:])
    put(j("garbage.jpg"), ref[:2] + b"garbage!" + ref[2:])
    prog = get(j("refprog.jpg"))
    put(j("progcut.jpg"), prog[: len(prog) // 2])
    sof = bytearray(ref)
    at = sof.index(b"\xff\xc0")
    sof[at + 5:at + 9] = struct.pack(">HH", 65500, 65500)
    put(j("huge.jpg"), bytes(sof))
    sh(f"convert {j('src.ppm')} -colorspace CMYK {j('cmyk.jpg')}")
    twelve = bytearray(ref)
    twelve[at + 4] = 12
    put(j("12bit.jpg"), bytes(twelve))

    # GIF: ImageMagick, netpbm and gifbuild.
    sh(f"convert {j('src.ppm')} -colors 64 {j('im64.gif')}")
    sh(f"convert {j('src.ppm')} -colors 64 -interlace GIF {j('iminter.gif')}")
    sh(f"convert {j('src.ppm')} -colors 200 -depth 8 ppm:- | pamtogif > {j('pam.gif')}")
    put(j("two.ppm"), ppm(2, 2, lambda x, y: (255 * x, 255 * y, 0)))
    sh(f"pamtogif {j('one.ppm')} > {j('one_pam.gif')}")
    sh(f"convert {j('one.ppm')} {j('one_im.gif')}")
    sh(f"pamtogif {j('two.ppm')} > {j('two_pam.gif')}")
    sh(f"convert {j('two.ppm')} {j('two_im.gif')}")
    sh(f"convert {j('two.ppm')} -scale 1600% {j('two_big.ppm')}")
    raster = "\n".join("".join("0123"[(x // 4 + y // 4) % 4] for x in range(32)) for y in range(16))
    build = ("screen width 32\nscreen height 16\nscreen colors 4\nscreen background 0\nscreen map\n"
             "\trgb 255 000 000 is 0\n\trgb 000 255 000 is 1\n\trgb 000 000 255 is 2\n\trgb 255 255 255 is 3\n"
             "end\nnetscape loop 0\ncomment\na comment\nend\nplaintext\nplain text here\nend\n"
             "image # 1\nimage left 0\nimage top 0\nimage map\n"
             "\trgb 010 020 030 is 0\n\trgb 200 100 050 is 1\n\trgb 000 000 000 is 2\n\trgb 250 250 250 is 3\n"
             "end\nimage bits 32 by 16\n" + raster + "\n")
    with open(j("build.txt"), "w") as f:
        f.write(build)
    sh(f"gifbuild {j('build.txt')} > {j('built.gif')}")
    # No colour table at all, built by hand: 2 x 2 pixels of indexes 0, 1, 7, 15.
    # LZW with minimum code size 4: clear(16) 0 1 7 15 end(17), 5-bit codes.
    codes = [16, 0, 1, 7, 15, 17]
    bits, n, out = 0, 0, bytearray()
    for c in codes:
        bits |= c << n
        n += 5
        while n >= 8:
            out.append(bits & 255)
            bits >>= 8
            n -= 8
    if n:
        out.append(bits & 255)
    put(j("nomap.gif"), gif(2, 2, 0x00, b"", b"", 2, 2, 0x00, b"", bytes([4, len(out)]) + bytes(out) + b"\0"))
    # Bad GIF inputs.
    good = get(j("two_im.gif"))
    put(j("gif88a.gif"), b"GIF88a" + good[6:])
    put(j("gifscreen.gif"), good[:13])
    put(j("giflabel.gif"), good[:13 + 3 * (2 << (good[10] & 7))] + b"\x21\x77\x00" + good[13:])
    put(j("gifcomment0.gif"), good[:13 + 3 * (2 << (good[10] & 7))] + b"\x21\xfe\x00" + good[13:])
    # An empty comment (no sub-block before its terminator) is a comment all the same.
    table = 13 + 3 * (2 << (good[10] & 7))
    put(j("emptycomment.gif"), good[:table] + b"\x21\xfe\x00" + good[table:])
    pal2 = b"\0\0\0\xff\xff\xff"
    put(j("gifhuge.gif"), gif(65535, 65535, 0x80, pal2, b"", 65535, 65535, 0x00, b"", b"\x02\x02\x4c\x01\x00"))
    put(j("gifmin1.gif"), gif(2, 2, 0x80, pal2, b"", 2, 2, 0x00, b"", b"\x01\x02\x4c\x01\x00"))
    put(j("gifmin13.gif"), gif(2, 2, 0x80, pal2, b"", 2, 2, 0x00, b"", b"\x0d\x02\x4c\x01\x00"))
    put(j("gifpast.gif"), gif(2, 2, 0x80, pal2, b"", 2, 2, 0x00, b"", b"\x02\x02\xff\xff\x00"))
    put(j("giflongblock.gif"), gif(2, 2, 0x80, pal2, b"", 2, 2, 0x00, b"", b"\x02\xf0\x44\x01")[:-1])
    put(j("gifinterlong.gif"), gif(2, 2, 0x80, pal2, b"", 2, 2, 0x40, b"",
                                   b"\x02\x06\x84\x8f\xa9\xcb\xed\x0f\x00"))

    # Bilevel and gray sources.
    sh(f"pbmtext 'Field Office' > {j('text.pbm')}")
    sh(f"pgmramp -lr 64 20 > {j('ramp.pgm')}")
    put(j("tall.ppm"), ppm(200, 400, lambda x, y: (x, y % 256, (x + y) & 255)))

    # Merge sources: a bilevel page, an overlay, and netpbm's pastes of it.
    sh(f"pbmtext -builtin fixed 'Overlay' > {j('ov.pbm')}")
    sh(f"pbmtext 'The quick brown fox jumps' > {j('base.pbm')}")
    for mode in ("replace", "or", "and"):
        sh(f"pnmpaste -{mode} {j('ov.pbm')} 16 5 {j('base.pbm')} > {j('paste_' + mode + '.pbm')}")
        sh(f"pnmpaste -{mode} {j('ov.pbm')} 8 5 {j('base.pbm')} > {j('paste8_' + mode + '.pbm')}")
    sh(f"pnmpaste -replace {j('ov.pbm')} 0 0 {j('base.pbm')} > {j('paste00.pbm')}")
    sh(f"pgmramp -lr 120 40 > {j('base.pgm')}")
    sh(f"pgmramp -tb 30 10 > {j('ov.pgm')}")
    sh(f"pnmpaste -replace {j('ov.pgm')} 24 7 {j('base.pgm')} > {j('paste_gray.pgm')}")
    # Control files.
    with open(j("doc.ctl"), "w") as f:
        f.write("title Annual report\nfilename ./text.pbm\npagename cover\n"
                "dept   Field Office  \nfilename ./four.ppm\nactivepagerange 1\n")
    with open(j("many.ctl"), "w") as f:
        f.write("".join("filename ./%s\n" % ("ov.pbm" if i % 2 else "base.pbm") for i in range(150)))
    with open(j("zero.ctl"), "w") as f:
        f.write("filename ./ov.pbm\nfilename ./base.pbm\nactivepagerange 0\nfilename ./ov.pbm\n")
    with open(j("empty.ctl"), "w") as f:
        f.write("* nothing but comments\ntitle and a tag\n")
    with open(j("long.ctl"), "w") as f:
        f.write("note " + "x" * 6000 + "\nfilename ./ov.pbm\n")
    with open(j("self.ctl"), "w") as f:
        f.write("filename ./self.ctl\n")
    with open(j("a.ctl"), "w") as f:
        f.write("filename ./b.ctl\n")
    with open(j("b.ctl"), "w") as f:
        f.write("filename ./a.ctl\n")

    # PCX from netpbm and ImageMagick.
    sh(f"ppmtopcx {j('text.pbm')} > {j('two.pcx')}")
    sh(f"convert {j('src.ppm')} -colors 4 -depth 8 {j('four.ppm')}")
    sh(f"ppmtopcx -packed {j('four.ppm')} > {j('packed.pcx')}")
    sh(f"convert {j('src.ppm')} -colors 16 -depth 8 {j('sixteen.ppm')}")
    sh(f"ppmtopcx -planes=4 {j('sixteen.ppm')} > {j('planes4.pcx')}")
    sh(f"ppmtopcx -8bit {j('sixteen.ppm')} > {j('eight.pcx')}")
    sh(f"ppmtopcx -24bit {j('src.ppm')} > {j('rgb24.pcx')}")
    sh(f"convert {j('src.ppm')} {j('im.pcx')}")
    sh(f"convert {j('text.pbm')} {j('four.ppm')} {j('src.ppm')} {j('im3.dcx')}")

    # Bad PCX and DCX inputs, from a small 8-bit PCX.
    sh(f"ppmtopcx -8bit {j('two.ppm')} > {j('small.pcx')}")
    pcx = get(j("small.pcx"))

    def pcx_with(**kw):
        b = bytearray(pcx)
        for off, val in kw.get("bytes", []):
            b[off] = val
        for off, val in kw.get("words", []):
            b[off:off + 2] = struct.pack("<H", val)
        return bytes(b)

    put(j("pcxflag.pcx"), pcx_with(bytes=[(0, 0x0B)]))
    put(j("pcxcomp0.pcx"), pcx_with(bytes=[(2, 0)]))
    put(j("pcxplanes.pcx"), pcx_with(bytes=[(65, 2)]))
    put(j("pcxbps.pcx"), pcx_with(bytes=[(3, 4)]))
    put(j("pcxright.pcx"), pcx_with(words=[(4, 10), (8, 2)]))
    put(j("pcxbpl0.pcx"), pcx_with(words=[(66, 0)]))
    put(j("pcxbplsmall.pcx"), pcx_with(words=[(8, 99)]))
    put(j("pcxcountlast.pcx"), pcx[:128] + b"\xc5")
    put(j("pcxnopal.pcx"), pcx[:-769])
    dcx = get(j("im3.dcx"))
    put(j("dcxid.dcx"), b"\0\0\0\0" + dcx[4:])
    put(j("dcxnone.dcx"), dcx[:4] + b"\0\0\0\0")
    put(j("dcxpast.dcx"), dcx[:4] + struct.pack("<II", len(dcx) + 100, 0) + dcx[12:])
    put(j("dcxtable.dcx"), dcx[:4] + struct.pack("<II", 6, 0) + dcx[12:])
    put(j("dcx1100.dcx"), dcx[:4] + struct.pack("<I", 4 + 4 * 1100) * 1100 + pcx)


if __name__ == "__main__":
    main()
