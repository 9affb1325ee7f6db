"""Raw PBM files for the format checkers: made from a pattern, and read back as packed rows."""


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
