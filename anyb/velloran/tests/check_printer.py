#!/usr/bin/env python3
"""Checks the PCL and PPDS printer streams that any2any writes.

Usage: check_printer.py ANY2ANY DIR

Makes its bilevel fixtures in DIR (a 97 x 61 and a 96 x 61 bitmap with an all-white first
row, a 3000-pel wide one), converts them with ANY2ANY and reads the streams back:
- PCL with a parser that first proves itself on netpbm's pbmtolj output (modes 0 and 2),
- PPDS with a walker of its raster blocks,
- every Group 4 payload with libtiff (fax2tiff -4 -M -X width, then tifftopnm; fax2tiff
  adds one white row).
Prints what differs and exits 1 on the first failure.
"""
import os
import subprocess
import sys

ANY2ANY, DIR = sys.argv[1], sys.argv[2]


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def check(cond, msg):
    if not cond:
        fail(msg)


def make_pbm(name, w, h, pattern):
    rows = []
    for y in range(h):
        r = bytearray((w + 7) // 8)
        for x in range(w):
            if pattern(x, y):
                r[x // 8] |= 0x80 >> (x % 8)
        rows.append(bytes(r))
    path = os.path.join(DIR, name)
    with open(path, "wb") as f:
        f.write(b"P4\n%d %d\n" % (w, h) + b"".join(rows))
    return path, rows


def read_pbm(path):
    data = open(path, "rb").read()
    check(data[:2] == b"P4", path + ": not a raw PBM")
    fields, i = [], 2
    while len(fields) < 2:
        while data[i:i + 1].isspace():
            i += 1
        if data[i:i + 1] == b"#":
            while data[i:i + 1] != b"\n":
                i += 1
            continue
        j = i
        while not data[j:j + 1].isspace():
            j += 1
        fields.append(int(data[i:j]))
        i = j
    i += 1
    w, h = fields
    rb = (w + 7) // 8
    return w, [data[i + k * rb:i + (k + 1) * rb] for k in range(h)]


def any2any(*args):
    r = subprocess.run([ANY2ANY] + list(args), capture_output=True)
    check(r.returncode == 0, "any2any %s: %d %s" % (" ".join(args), r.returncode, r.stderr.decode(errors="replace")))


def unpackbits(data):
    out, i = bytearray(), 0
    while i < len(data):
        n = data[i]
        i += 1
        if n < 128:
            out += data[i:i + n + 1]
            i += n + 1
        elif n > 128:
            out += bytes([data[i]]) * (257 - n)
            i += 1
    return bytes(out)


def parse_pcl(data):
    """Walks a PCL stream; returns the commands seen and the raster rows or fax payload."""
    cmds, rows, fax, transfers = [], [], bytearray(), []
    mode, i = 0, 0
    while i < len(data):
        c = data[i]
        if c != 0x1B:
            check(c in (0x00, 0x0C), "stray byte %#x at %d" % (c, i))
            i += 1
            continue
        i += 1
        if data[i] < 0x21 or data[i] > 0x2F:  # two-byte command such as ESC E
            cmds.append(("ESC", chr(data[i]), None))
            i += 1
            continue
        group, kind = chr(data[i]), chr(data[i + 1])
        i += 2
        while True:
            j = i
            while chr(data[j]) in "+-.0123456789":
                j += 1
            value = int(float(data[i:j])) if j > i else 0
            term = chr(data[j])
            i = j + 1
            cmds.append((group + kind, term.upper(), value))
            if group + kind == "*b" and term.upper() == "M":
                mode = value
            if group + kind == "*b" and term.upper() == "W":
                payload = data[i:i + value]
                check(len(payload) == value, "transfer past the end")
                i += value
                transfers.append(value)
                if mode >= 1002:
                    fax += payload
                elif mode == 2:
                    rows.append(unpackbits(payload))
                else:
                    check(mode == 0, "unexpected mode %d" % mode)
                    rows.append(bytes(payload))
            if term.isupper():
                break
    return cmds, rows, bytes(fax), transfers


def same_rows(got, want, what):
    check(len(got) == len(want), "%s: %d rows, expected %d" % (what, len(got), len(want)))
    for k, (g, w) in enumerate(zip(got, want)):
        g = g + bytes(len(w) - len(g))
        check(g[:len(w)] == w and not any(g[len(w):]), "%s: row %d differs" % (what, k))


def g4_rows(payload, width, name):
    raw = os.path.join(DIR, name + ".g4")
    tif = os.path.join(DIR, name + ".tif")
    pbm = os.path.join(DIR, name + ".pbm")
    open(raw, "wb").write(payload)
    subprocess.run(["fax2tiff", "-4", "-M", "-X", str(width), "-o", tif, raw], check=True, capture_output=True)
    with open(pbm, "wb") as f:
        subprocess.run(["tifftopnm", tif], check=True, stdout=f, stderr=subprocess.DEVNULL)
    w, rows = read_pbm(pbm)
    check(w == width, "%s: G4 width %d" % (name, w))
    return rows[:-1]  # fax2tiff adds one white row


def cmd(cmds, name, term):
    return [v for (n, t, v) in cmds if n == name and t == term]


def main():
    src, rows = make_pbm("a.pbm", 97, 61, lambda x, y: y > 0 and ((x * x + y * 3) % 7 == 0 or (10 < x < 40 and 20 < y < 30)))
    src96, rows96 = make_pbm("b.pbm", 96, 61, lambda x, y: (x + 2 * y) % 5 == 0)
    wide, _ = make_pbm("w.pbm", 3000, 40, lambda x, y: x < 1500)

    # The parser proves itself on pbmtolj's modes 0 and 2 (runs and scattered pels mixed).
    mix, mixrows = make_pbm("mix.pbm", 200, 20, lambda x, y: x < 150 if y % 2 else (x * 7 + y) % 3 == 0)
    for opt in ([], ["-packbits"]):
        out = subprocess.run(["pbmtolj"] + opt + [mix], check=True, capture_output=True).stdout
        cmds, got, _, _ = parse_pcl(out)
        check(2 in cmd(cmds, "*b", "M") or not opt, "pbmtolj -packbits used no mode 2")
        # pbmtolj sends blank rows as empty transfers.
        same_rows(got, mixrows, "pbmtolj " + " ".join(opt))

    # Uncompressed at 300 dpi, centred.
    out = os.path.join(DIR, "a.pcl")
    any2any("-o", "pcl", "-H", "300", "-V", "300", src, out)
    data = open(out, "rb").read()
    check(b"\x1b*p1151x1569Y" in data, "centring offset")
    cmds, got, _, transfers = parse_pcl(data)
    check(cmd(cmds, "*t", "R") == [300], "resolution %s" % cmd(cmds, "*t", "R"))
    check(transfers[0] == 1 and got[0] == b"\x00", "an all-white row is one zero byte")
    check(data.endswith(b"\x1b*rB\x0c\x00"), "end of job")
    check(b"\x1b*r1A\x00" in data, "start of raster with its zero byte")
    same_rows(got, rows, "pcl mode 0")

    # PackBits.
    out = os.path.join(DIR, "p.pcl")
    any2any("-o", "pcl", "-c", "15", src, out)
    cmds, got, _, _ = parse_pcl(open(out, "rb").read())
    check(cmd(cmds, "*b", "M") == [2], "mode 2 announced")
    same_rows(got, rows, "pcl mode 2")

    # PackBits with the resolution given (the input read a second time at it): the rows
    # are pbmtolj -packbits's rows.
    out = os.path.join(DIR, "p300.pcl")
    any2any("-H", "300", "-V", "300", "-c", "15", src, out)
    cmds, got, _, _ = parse_pcl(open(out, "rb").read())
    check(cmd(cmds, "*b", "M") == [2], "mode 2 announced at 300 dpi")
    check(cmd(cmds, "*t", "R") == [300], "PackBits resolution %s" % cmd(cmds, "*t", "R"))
    lj = subprocess.run(["pbmtolj", "-packbits", "-resolution", "300", src], check=True,
                        capture_output=True).stdout
    _, ljrows, _, _ = parse_pcl(lj)
    same_rows(got, [r + bytes(len(rows[0]) - len(r)) for r in ljrows], "pcl mode 2 at 300 dpi")

    # Group 4 transfers after mode 1002.
    out = os.path.join(DIR, "g.pcl")
    any2any("-o", "pcl", "-c", "4", "-H", "300", "-V", "300", src, out)
    cmds, _, fax, _ = parse_pcl(open(out, "rb").read())
    check(cmd(cmds, "*b", "M") == [1002], "mode 1002 announced")
    check(cmd(cmds, "*r", "S") == [97], "raster width")
    same_rows(g4_rows(fax, 97, "pclg4"), rows, "pcl mode 1002")

    # A noise page codes to more than two transfers: full ones of 32768 bytes, then the rest.
    noise = os.path.join(DIR, "noise.pbm")
    with open(noise, "wb") as f:
        subprocess.run(["pbmnoise", "-randomseed=7", "1200", "700"], check=True, stdout=f)
    _, noiserows = read_pbm(noise)
    out = os.path.join(DIR, "n.pcl")
    any2any("-o", "pcl", "-c", "4", "-H", "300", "-V", "300", noise, out)
    cmds, _, fax, transfers = parse_pcl(open(out, "rb").read())
    check(len(transfers) >= 3 and all(t == 32768 for t in transfers[:-1]) and 0 < transfers[-1] < 32768,
          "G4 transfers %s" % transfers)
    same_rows(g4_rows(fax, 1200, "noise"), noiserows, "pcl noise G4")

    # A 10-inch page is re-sampled to 2400 pels at 300 dpi, offset 0.
    out = os.path.join(DIR, "w.pcl")
    any2any("-o", "pcl", "-H", "300", "-V", "300", wide, out)
    cmds, got, _, _ = parse_pcl(open(out, "rb").read())
    check(cmd(cmds, "*t", "R") == [300], "wide page resolution")
    check(cmd(cmds, "*p", "X") == [0], "wide page offset %s" % cmd(cmds, "*p", "X"))
    check(len(got) == 32, "wide page rows %d" % len(got))
    check(max(len(r) for r in got) <= 300, "wide page wider than 2400 pels")

    # PPDS: G4 raster blocks, three pages with form feeds between them, no set-cursor.
    # The 300-dpi source is a TIFF from pnmtotiff; three pages joined by tiffcp.
    tif96 = os.path.join(DIR, "b.tif")
    with open(tif96, "wb") as f:
        subprocess.run(["pnmtotiff", "-xresolution", "300", "-yresolution", "300", src96], check=True, stdout=f,
                       stderr=subprocess.DEVNULL)
    three = os.path.join(DIR, "three.tif")
    subprocess.run(["tiffcp", tif96, tif96, tif96, three], check=True)
    out = os.path.join(DIR, "b.ppd")
    any2any("-o", "ppds", tif96, out)
    one = walk_ppds(open(out, "rb").read())
    check(len(one) == 1 and one[0][0] is not None, "ppds cursor")
    check(one[0][1] == (300, 300, 12, 0x02), "ppds first block %s" % (one[0][1],))
    same_rows(g4_rows(one[0][2], 96, "ppds"), rows96, "ppds G4")
    out = os.path.join(DIR, "three.ppd")
    any2any("-o", "ppds", "-e", "VELLORAN_NOCENTER=1", three, out)
    pages = walk_ppds(open(out, "rb").read())
    check(len(pages) == 3, "ppds pages %d" % len(pages))
    for k, (cursor, first, payload) in enumerate(pages):
        check(cursor is None, "ppds set-cursor under VELLORAN_NOCENTER")
        same_rows(g4_rows(payload, 96, "ppds%d" % k), rows96, "ppds page %d" % k)

    # Each writer keeps its own coding whether a resolution is given (the page read a second
    # time at it) or not: PPDS Group 4; PCL uncompressed, PackBits when asked.
    for res in ([], ["-H", "300", "-V", "300"]):
        what = " ".join(res) or "no resolution"
        out = os.path.join(DIR, "r.ppd")
        any2any("-o", "ppds", *res, src, out)
        pages = walk_ppds(open(out, "rb").read())
        check(len(pages) == 1 and pages[0][1][3] == 0x02, "ppds %s: block %s" % (what, pages[0][1]))
        rowbytes = pages[0][1][2]
        check(len(g4_rows(pages[0][2], rowbytes * 8, "ppdsres")) > 0, "ppds %s: no Group 4 rows" % what)
        for opt, mode in (([], 0), (["-c", "15"], 2)):
            out = os.path.join(DIR, "r.pcl")
            any2any("-o", "pcl", *(opt + res), src, out)
            cmds, got, _, _ = parse_pcl(open(out, "rb").read())
            check(cmd(cmds, "*b", "M") in ([mode], [] if mode == 0 else [mode]),
                  "pcl %s %s: modes %s" % (" ".join(opt), what, cmd(cmds, "*b", "M")))
            check(len(got) > 0, "pcl %s %s: no rows" % (" ".join(opt), what))
    print("ok")


def walk_ppds(data):
    """Splits a PPDS stream into pages: (cursor, first block parameters, joined data)."""
    pages, i = [], 0
    cur = None
    while i < len(data):
        if data[i] == 0x0C:
            check(cur is not None, "form feed before the first page")
            pages.append(cur)
            cur = None
            i += 1
            continue
        check(data[i:i + 2] == b"\x1b[", "ppds command expected at %d" % i)
        op = data[i + 2:i + 3]
        n = data[i + 3] | data[i + 4] << 8
        body = data[i + 5:i + 5 + n]
        check(len(body) == n, "ppds command past the end")
        i += 5 + n
        if op == b"Q":
            check(cur is None and body[:2] == b"\x02\x04", "set-cursor")
            cur = [(int.from_bytes(body[2:4], "big"), int.from_bytes(body[4:6], "big")), None, b""]
        elif op == b"h":
            if cur is None:
                cur = [None, None, b""]
            if cur[1] is None:
                check(body[0] == 8, "first block parameter length")
                cur[1] = (int.from_bytes(body[1:3], "big"), int.from_bytes(body[3:5], "big"),
                          int.from_bytes(body[5:7], "big"), body[8])
                cur[2] += body[9:]
            else:
                check(body[0] == 0, "next block")
                cur[2] += body[1:]
        else:
            fail("unknown ppds command %r" % op)
    if cur is not None:
        pages.append(cur)
    return [tuple(p) for p in pages]


main()
