#!/usr/bin/env python3
"""Writes the engine's constant colour tables as a C++ source on standard output.

- the gamma table: (v / 255) ** 2.22 for the 256 8-bit codes, to ten significant digits;
- the 64-colour draw palette and its 4096-cell index table;
- the 256-colour histogram palette and its index table.

The 256-colour palette grows from fifteen seed rows (the twelve pinned colours and rows
12, 100 and 255) by farthest-point picks among the 4096 cell centres in MTM, so that the
palette covers the RGB gamut evenly in the space the index rule measures in. A cell's
index is the row whose stored MTM is nearest (Euclidean) to the MTM of the cell's centre
colour, ties to the lower row. The weights of the picked rows share what the seeds leave
of 1353 in proportion to their cells, each within 1 to 11.

A CTest case reruns this script and compares its output with the checked-in source byte
for byte. Only the standard library is used.
"""

import math

GAMMA = [(v / 255.0) ** 2.22 for v in range(256)]

# (red, green, blue, MTM1, MTM2, MTM3, weight, pinned)
PALETTE64 = [
    (8, 8, 8, -0.08, -0.06, -2.82, 2, 1),
    (8, 8, 248, 14.75, 22.52, 13.74, 1, 1),
    (8, 248, 8, -15.73, -12.16, 33.98, 5, 1),
    (8, 248, 248, -8.58, 1.71, 35.58, 6, 1),
    (248, 8, 8, 15.31, -9.74, 20.74, 3, 1),
    (248, 8, 248, 19.08, 11.51, 24.01, 9, 1),
    (248, 248, 8, -5.11, -12.36, 37.7, 2, 1),
    (248, 248, 248, -0.96, -0.75, 39.06, 2, 1),
    (56, 56, 56, -0.32, -0.25, 8.71, 27, 1),
    (104, 104, 104, -0.51, -0.39, 17.49, 12, 1),
    (152, 152, 152, -0.67, -0.52, 25.24, 12, 1),
    (200, 200, 200, -0.82, -0.64, 32.37, 11, 1),
    (145, 224, 81, -9.37, -8.95, 32.58, 38, 0),
    (79, 151, 61, -8, -6.29, 22.43, 14, 0),
    (109, 185, 98, -8, -5.82, 27.36, 22, 0),
    (168, 237, 159, -7.2, -5.07, 35, 30, 0),
    (78, 111, 50, -4.89, -4.67, 17, 18, 0),
    (127, 164, 133, -4, -2.33, 25.67, 24, 0),
    (114, 201, 190, -5.57, -0.29, 30.29, 28, 0),
    (149, 138, 61, -2, -5.88, 22.75, 32, 0),
    (58, 84, 58, -3.33, -2.22, 12.78, 18, 0),
    (87, 131, 125, -3.33, -0.22, 20.56, 18, 0),
    (196, 231, 226, -2.93, -0.6, 35.73, 30, 0),
    (219, 195, 88, -1.89, -7.63, 31.58, 38, 0),
    (102, 159, 189, -2.44, 4, 25.22, 18, 0),
    (153, 189, 220, -1.6, 3.4, 30.2, 20, 0),
    (36, 25, 28, 1.25, -0.25, 2.75, 32, 0),
    (61, 80, 115, 0.33, 5, 13.33, 24, 0),
    (91, 111, 147, 0, 4.69, 18.62, 26, 0),
    (171, 168, 231, 2.17, 6.26, 28.7, 23, 0),
    (94, 149, 226, 0.33, 9.67, 24.75, 24, 0),
    (119, 84, 68, 2, -2.4, 15.4, 30, 0),
    (224, 170, 134, 2, -3.89, 29.56, 18, 0),
    (151, 117, 132, 2.67, -0.08, 21.25, 24, 0),
    (40, 26, 59, 3.33, 4.33, 4, 24, 0),
    (222, 202, 240, 1.83, 2.5, 33.83, 12, 0),
    (99, 114, 194, 2.86, 9.57, 20.29, 14, 0),
    (216, 130, 67, 4.57, -6.71, 25, 28, 0),
    (85, 41, 52, 4.56, -0.78, 8.44, 36, 0),
    (216, 165, 196, 4.07, 0.8, 29.47, 30, 0),
    (83, 48, 109, 5.79, 6.42, 10.47, 38, 0),
    (146, 128, 181, 3, 5, 23, 16, 0),
    (111, 104, 226, 6.58, 13.33, 20.58, 24, 0),
    (150, 57, 41, 7.54, -4.92, 14.54, 26, 0),
    (183, 96, 51, 5.67, -6, 20, 12, 0),
    (133, 81, 140, 6.22, 4.67, 17, 18, 0),
    (45, 31, 108, 6.22, 9.78, 7, 18, 0),
    (78, 78, 164, 4.8, 10.4, 15, 20, 0),
    (171, 123, 216, 6.8, 8.27, 24.2, 30, 0),
    (228, 126, 135, 7.56, -2.56, 25.78, 18, 0),
    (150, 57, 86, 8.57, -1, 15, 28, 0),
    (196, 97, 145, 8.88, 0.88, 21.88, 32, 0),
    (109, 41, 90, 7.6, 2.6, 11, 20, 0),
    (230, 128, 202, 9.39, 3.45, 26.97, 33, 0),
    (84, 46, 168, 9.38, 13.08, 12.54, 26, 0),
    (217, 72, 67, 11.07, -5.73, 20.47, 30, 0),
    (143, 64, 169, 10, 8.67, 16.87, 30, 0),
    (86, 58, 224, 11.23, 17.46, 15.85, 26, 0),
    (169, 56, 131, 11, 3, 17, 16, 0),
    (208, 95, 215, 12, 8.09, 23.64, 22, 0),
    (167, 58, 226, 13.83, 13.54, 19.54, 35, 0),
    (226, 59, 114, 13.56, -1.89, 20.89, 18, 0),
    (191, 50, 183, 14, 7.78, 19.44, 18, 0),
    (225, 52, 159, 14.86, 2.86, 21.29, 14, 0),
]

# Cells whose stored row is another, almost equally near row.
PALETTE64_EXCEPTIONS = {103: 28, 444: 18, 759: 2, 2438: 19, 2721: 14, 2848: 55, 2850: 55,
                        3095: 63}

SEED_WEIGHTS = [2, 1, 1, 6, 3, 2, 2, 2, 3, 2, 4, 3]
SEED_ROWS = {12: (81, 236, 59, -13.5, -10.5, 33.0, 4, 0),
             100: (117, 109, 132, 1.0, 2.0, 19.0, 4, 0),
             255: (159, 26, 244, 16.0, 16.67, 18.67, 3, 0)}
TOTAL_WEIGHT = 1353


def rgb_code_to_mtm(r, g, b):
    R, G, B = GAMMA[r], GAMMA[g], GAMMA[b]
    X = 0.3935 * R + 0.3653 * G + 0.1917 * B
    Y = 0.2124 * R + 0.7011 * G + 0.0866 * B
    Z = 0.0187 * R + 0.1119 * G + 0.9584 * B

    def H(t):
        return 11.6 * math.cbrt(t) - 1.6

    m3 = H(Y)
    d1 = H(1.02 * X) - m3
    d2 = 0.4 * (H(0.847 * Z) - m3)
    h = math.sqrt(d1 * d1 + d2 * d2)
    if h > 0:
        m1 = (8.88 + 0.966 * d1 / h) * d1
        m2 = (8.025 + 2.558 * d2 / h) * d2
    else:
        m1 = m2 = 0.0
    return (m1, m2, 4.0 * m3)


def findroot(x0, a, b, c, d):
    x = x0
    step = 1.0
    count = 0
    while step > 1e-7:
        q = math.sqrt(1 + x * x)
        f = (c - a * x) * q - b * x * x + d
        fd = (c * x - a - 2 * a * x * x) / q - 2 * b * x
        nxt = x - f / fd
        step = abs(nxt - x)
        count += 1
        if count > 1000:
            break
        x = nxt
    return x


def mtm_to_rgb_code(m1, m2, m3):
    s1 = -1.0 if m1 < 0 else 1.0
    s2 = -1.0 if m2 < 0 else 1.0
    if m1 == 0:
        d1, d2 = 0.0, m2 / (8.025 + 2.558 * s2)
    elif m2 == 0:
        d1, d2 = m1 / (8.88 + 0.966 * s1), 0.0
    elif abs(m1) < abs(m2):
        u = findroot(8.025 * m1 / (8.88 * m2), 8.88 * m2, 0.966 * s2 * m2, 8.025 * m1,
                     2.558 * s2 * m1)
        d2 = m2 / (8.025 + 2.558 * s2 / math.sqrt(1 + u * u))
        d1 = u * d2
    else:
        u = findroot(8.88 * m2 / (8.025 * m1), 8.025 * m1, 2.558 * s1 * m1, 8.88 * m2,
                     0.966 * s1 * m2)
        d1 = m1 / (8.88 + 0.966 * s1 / math.sqrt(1 + u * u))
        d2 = u * d1
    v = m3 / 4.0
    x = (v + d1 + 1.6) / 11.6
    y = (v + 1.6) / 11.6
    z = (v + d2 / 0.4 + 1.6) / 11.6
    X = x * x * x / 1.02
    Y = y * y * y
    Z = z * z * z / 0.847
    rgb = (3.5064 * X - 1.7401 * Y - 0.5441 * Z,
           -1.0693 * X + 1.9778 * Y + 0.0352 * Z,
           0.0564 * X - 0.197 * Y + 1.0499 * Z)
    out = []
    for val in rgb:
        if val > 1.0:
            out.append(255)
        elif val < 0:
            out.append(0)
        else:
            out.append(int(val ** (1.0 / 2.22) * 255.0 + 0.5))
    return tuple(out)


def round2(v):
    h = v * 100.0
    t = int(h - 0.5) if h < 0 else int(h + 0.5)
    return t / 100.0


def cell_centres():
    return [rgb_code_to_mtm(16 * (c >> 8) + 8, 16 * ((c >> 4) & 15) + 8, 16 * (c & 15) + 8)
            for c in range(4096)]


def sq(a, b):
    return (a[0] - b[0]) ** 2 + (a[1] - b[1]) ** 2 + (a[2] - b[2]) ** 2


def index_table(rows, centres):
    table = []
    for m in centres:
        best, best_d = 0, None
        for j, row in enumerate(rows):
            d = sq(m, row[3:6])
            if best_d is None or d < best_d:
                best, best_d = j, d
        table.append(best)
    return table


def palette256(centres):
    rows = [None] * 256
    for i in range(12):
        r = PALETTE64[i]
        rows[i] = (r[0], r[1], r[2], r[3], r[4], r[5], SEED_WEIGHTS[i], 1)
    for i, r in SEED_ROWS.items():
        rows[i] = r
    chosen = [rows[i][3:6] for i in sorted(i for i in range(256) if rows[i] is not None)]
    nearest = [min(sq(m, c) for c in chosen) for m in centres]
    free = [i for i in range(13, 255) if i != 100]
    for slot in free:
        pick = max(range(4096), key=lambda p: (nearest[p], -p))
        m = tuple(round2(v) for v in centres[pick])
        r, g, b = mtm_to_rgb_code(*m)
        rows[slot] = (r, g, b, m[0], m[1], m[2], 0, 0)
        nearest = [min(nearest[p], sq(centres[p], centres[pick])) for p in range(4096)]
    table = index_table(rows, centres)
    counts = [0] * 256
    for j in table:
        counts[j] += 1
    weights = share_weights(free, counts,
                            TOTAL_WEIGHT - sum(rows[i][6] for i in range(256) if i not in free))
    for slot in free:
        r = rows[slot]
        rows[slot] = r[:6] + (weights[slot], 0)
    return rows, table


def share_weights(free, counts, total):
    """Shares total over the free rows in proportion to their cells, within 1 to 11.

    Rows whose share passes 11 are fixed at 11 and the rest shared again, until none
    does; then rows below 1 likewise are fixed at 1.
    """
    fixed = {}
    while True:
        rest = [i for i in free if i not in fixed]
        left = total - sum(fixed.values())
        cells = sum(counts[i] for i in rest)
        share = {i: left * counts[i] / cells for i in rest}
        high = [i for i in rest if share[i] > 11]
        low = [i for i in rest if share[i] < 1]
        if high:
            for i in high:
                fixed[i] = 11
        elif low:
            for i in low:
                fixed[i] = 1
        else:
            break
    weights = dict(fixed)
    for i in rest:
        weights[i] = int(share[i])
    left -= sum(int(share[i]) for i in rest)
    order = sorted(rest, key=lambda i: (-(share[i] - int(share[i])), i))
    for i in order[:left]:
        weights[i] += 1
    return weights


def num(v):
    t = repr(float(v))
    return t


def emit_rows(out, name, rows):
    out.append("const ColorValuesType %s[%d] = {" % (name, len(rows)))
    for r in rows:
        out.append("    {%d, %d, %d, %s, %s, %s, %s, %d}," %
                   (r[0], r[1], r[2], num(r[3]), num(r[4]), num(r[5]), num(r[6]), r[7]))
    out.append("};")


def emit_bytes(out, name, table):
    out.append("const unsigned char %s[4096] = {" % name)
    for i in range(0, 4096, 16):
        out.append("    " + ", ".join(str(v) for v in table[i:i + 16]) + ",")
    out.append("};")


def main():
    centres = cell_centres()
    idx64 = index_table(PALETTE64, centres)
    for pos, row in PALETTE64_EXCEPTIONS.items():
        idx64[pos] = row
    rows256, idx256 = palette256(centres)

    out = []
    out.append("// generated by vexoapib/tools/gen_colour_tables.py -- do not edit")
    out.append('#include "kmxvexo.h"')
    out.append("")
    out.append("// clang-format off")
    out.append("// (v / 255) ** 2.22 to ten significant digits.")
    out.append("const double rgbToRGBTable[256] = {")
    rows = ["0.0" if v == 0 else "1.0" if v == 255 else "%.10g" % GAMMA[v] for v in range(256)]
    for i in range(0, 256, 4):
        out.append("    " + ", ".join(rows[i:i + 4]) + ",")
    out.append("};")
    out.append("")
    out.append("// The draw palette: red, green, blue, MTM1, MTM2, MTM3, weight, pinned.")
    emit_rows(out, "OrigHistogramColors64", PALETTE64)
    out.append("")
    out.append("// Row of the draw palette for each cell r4 * 256 + g4 * 16 + b4.")
    emit_bytes(out, "OrigRGBHistogramColorIndices64", idx64)
    out.append("")
    out.append("// The histogram palette.")
    emit_rows(out, "OrigHistogramColors256", rows256)
    out.append("")
    out.append("// Row of the histogram palette for each cell.")
    emit_bytes(out, "OrigRGBHistogramColorIndices256", idx256)
    out.append("// clang-format on")
    print("\n".join(out))


if __name__ == "__main__":
    main()
