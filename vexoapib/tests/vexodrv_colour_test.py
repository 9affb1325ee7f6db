#!/usr/bin/env python3
"""The colour features ranked through the driver, in an order known from the palette.

Usage: vexodrv_colour_test.py VEXODRV

The twelve pinned palette colours as "!@" test images are each compared with grey 104.
With the colour distance sigma 0 the colour histogram distance of two single colours is
2 d / max (d the root of the quadratic-form distance of their palette rows, max the
largest such distance over the palette), and the average colour feature ranks them the
same way. With the default sigma 7 the distances of far colours tie in single precision;
the test works out which tie from the palette and checks that they do. A stepped colour
gradient and its mirror image are 0.0 apart under both features.
"""

import math
import os
import struct
import subprocess
import sys
import tempfile

DRV = sys.argv[1]
QFM = [[3.34336, -1.51087, 0.54355], [-1.51087, 3.25167, 0.338213],
       [0.54355, 0.338213, 1.62904]]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def run(args, env=None):
    e = dict(os.environ)
    e.update(env or {})
    out = subprocess.run([DRV] + args, env=e, capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        raise SystemExit("vexodrv %s failed: %s %s" % (args, out.stdout, out.stderr))
    return out.stdout


def f32(v):
    return struct.unpack("f", struct.pack("f", v))[0]


def qfm(a, b):
    d = [a[i] - b[i] for i in range(3)]
    return sum(d[i] * d[j] * QFM[i][j] for i in range(3) for j in range(3))


rows = []
for line in run(["palette", "256"]).splitlines():
    f = line.split()
    rows.append((int(f[1]), int(f[2]), int(f[3]), float(f[4]), float(f[5]), float(f[6])))
check(len(rows) == 256, "256 palette rows")
maxd = 0.0
for i in range(256):
    for j in range(i, 256):
        maxd = max(maxd, f32(math.sqrt(qfm(rows[i][3:], rows[j][3:]))))

names = ["black", "blue", "green", "cyan", "red", "magenta", "yellow", "white",
         "grey 56", "grey 104", "grey 152", "grey 200"]
query = "!@r%02xg%02xb%02x" % rows[9][:3]
images = ["!@r%02xg%02xb%02x" % rows[i][:3] for i in range(12)]
d = [math.sqrt(qfm(rows[9][3:], rows[i][3:])) for i in range(12)]
want_order = [9, 10, 8, 11, 0, 3, 2, 7, 6, 5, 1, 4]
check(sorted(range(12), key=lambda i: d[i]) == want_order, "palette order of distances")
want_d = [0, 9.79, 11.09, 18.80, 25.66, 26.14, 26.88, 27.25, 27.77, 36.05, 36.49, 40.26]
for k, i in enumerate(want_order):
    check(abs(d[i] - want_d[k]) < 0.006, "d of %s is %.3f" % (names[i], d[i]))

sigma0 = {"VexoColorDistSigma": "0"}
hist = [float(run(["distance", "ZvColorHistogramFeatureClass", query, im], sigma0))
        for im in images]
avg = [float(run(["distance", "ZvColorFeatureClass", query, im], sigma0)) for im in images]
for i in range(12):
    want = 2 * f32(d[i]) / maxd
    check(abs(hist[i] - want) <= 2e-6 + 1e-5 * want,
          "histogram distance to %s: %r, want %r" % (names[i], hist[i], want))
check(sorted(range(12), key=lambda i: hist[i]) == want_order, "histogram order %s" % hist)
check(sorted(range(12), key=lambda i: avg[i]) == want_order, "average colour order %s" % avg)

# Sigma 7: which distances tie in single precision.
hist7 = [float(run(["distance", "ZvColorHistogramFeatureClass", query, im])) for im in images]
want7 = []
for i in range(12):
    s = f32(math.exp(-(7 * f32(d[i]) / maxd) ** 2))
    want7.append(f32(2 - 2 * s))
for i in range(12):
    for j in range(12):
        check((want7[i] == want7[j]) == (hist7[i] == hist7[j]),
              "tie of %s and %s: %r %r" % (names[i], names[j], hist7[i], hist7[j]))
check(any(want7[i] == want7[j] for i in range(12) for j in range(i + 1, 12)),
      "some far colours tie at sigma 7")

# A stepped gradient of 6 x 6 tiles and its mirror image.
with tempfile.TemporaryDirectory() as tmp:
    pels = bytearray()
    for y in range(48):
        for x in range(96):
            tx, ty = x // 6, y // 6
            pels += bytes((tx * 16, ty * 32, 255 - tx * 8))
    src = os.path.join(tmp, "steps.ppm")
    with open(src, "wb") as f:
        f.write(b"P6\n96 48\n255\n" + bytes(pels))
    a = os.path.join(tmp, "steps.bmp")
    b = os.path.join(tmp, "mirror.bmp")
    subprocess.run("ppmtobmp -bpp 8 %s > %s 2>/dev/null" % (src, a), shell=True, check=True)
    subprocess.run("pamflip -lr %s | ppmtobmp -bpp 8 > %s 2>/dev/null" % (src, b), shell=True,
                   check=True)
    for cls in ("ZvColorHistogramFeatureClass", "ZvColorFeatureClass"):
        v = float(run(["distance", cls, a, b]))
        check(v == 0.0, "%s: gradient and mirror %r apart" % (cls, v))

if failures:
    sys.exit(1)
print("ok")
