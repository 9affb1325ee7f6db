"""Bilevel fixture files for the format checkers: raw PBM files made from a pattern and read
back as packed rows, and the coded strip of a single-strip TIFF file."""

import struct


def make_pbm(path, w, h, pattern):
    """Writes a raw PBM of w x h pels, black where pattern(x, y); returns its packed rows."""
    rows = []
    for y in range(h):
        r = bytearray((w + 7) // 8)
        for x in range(w):
            if pattern(x, y):
                r[x // 8] |= 0x80 >> (x % 8)
        rows.append(bytes(r))
    with open(path, "wb") as f:
        f.write(b"P4\n%d %d\n" % (w, h) + b"".join(rows))
    return rows


def read_pbm(path, check):
    """The width and packed rows of a raw PBM; check(cond, what) records a file of another kind."""
    with open(path, "rb") as f:
        data = f.read()
    parts = data.split(None, 3)
    check(parts[0] == b"P4", path + ": not a raw PBM")
    w, h = int(parts[1]), int(parts[2])
    rb = (w + 7) // 8
    body = data[len(data) - rb * h:]
    return w, [body[k * rb:(k + 1) * rb] for k in range(h)]


def tiff_strip(tif, check):
    """The coded data of the single strip of a TIFF file; check(cond, what) records more strips."""
    with open(tif, "rb") as f:
        d = f.read()
    e = "<" if d[:2] == b"II" else ">"
    ifd = struct.unpack(e + "I", d[4:8])[0]
    n = struct.unpack(e + "H", d[ifd:ifd + 2])[0]
    tags = {}
    for k in range(n):
        tag, typ, cnt, val = struct.unpack(e + "HHII", d[ifd + 2 + 12 * k:ifd + 14 + 12 * k])
        if typ == 3 and cnt == 1:
            val = struct.unpack(e + "H", d[ifd + 10 + 12 * k:ifd + 12 + 12 * k])[0]
        tags[tag] = (cnt, val)
    check(tags[273][0] == 1, tif + ": more than one strip")
    return d[tags[273][1]:tags[273][1] + tags[279][1]]
