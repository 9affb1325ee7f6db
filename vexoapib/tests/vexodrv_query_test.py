#!/usr/bin/env python3
"""Queries end to end through the driver, on a fresh data directory.

Usage: vexodrv_query_test.py VEXODRV

One catalog holds the average colour, colour histogram and mean grey (test) features of
grey PGM images and "!@" colour test images. Each query text is written by "build" and
evaluated by "query" in another process. The expected ranking is worked out from the
driver's "distance" command (the query feature against each image's stored feature): every
key's combined distance in single precision, sum of distance x weight (1.0) over the
features in the evaluator's order, divided by their count; sorted by distance and key, the
first N. "distkey" must give each listed key's distance of a single-feature query exactly.
"""

import atexit
import os
import shutil
import struct
import subprocess
import sys
import tempfile

DRV = sys.argv[1]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def run(args, stdin=None, ok=True):
    out = subprocess.run([DRV] + args, input=stdin, capture_output=True, text=True, timeout=120)
    if ok and out.returncode != 0:
        raise SystemExit("vexodrv %s failed: %s %s" % (args, out.stdout, out.stderr))
    return out


def f32(v):
    return struct.unpack("f", struct.pack("f", v))[0]


def parse_ranked(text):
    words = text.split()
    check(words[0] == "<" and words[-1] == ">", "ranked list form: %r" % text)
    body = words[2:-1]
    return [(body[i], float(body[i + 1])) for i in range(0, len(body), 2)]


work = tempfile.mkdtemp(prefix="vexoquery")
atexit.register(shutil.rmtree, work, True)
os.chdir(work)
ds = os.path.join(work, "ds")

images = {}
for level in (10, 40, 100, 130, 200, 250):
    name = "g%d.pgm" % level
    with open(name, "wb") as f:
        f.write(b"P5\n16 12\n255\n" + bytes([level]) * (16 * 12))
    images["k%03d" % level] = name
# two halves: a grey left and a coloured right
with open("half.ppm", "wb") as f:
    row = bytes([100, 100, 100]) * 8 + bytes([200, 40, 40]) * 8
    f.write(b"P6\n16 12\n255\n" + row * 12)
images["khalf"] = "half.ppm"
for key, colour in (("kred", "!@rFFg00b00"), ("kdarkred", "!@rC0g00b00"), ("kblue", "!@r00g00bFF"),
                    ("kgreen", "!@r00gFFb00"), ("kgrey", "!@r80g80b80")):
    images[key] = colour

CLASSES = ["ZvColorFeatureClass", "ZvColorHistogramFeatureClass", "ZvTestMeanFeatureClass"]
run(["-d", ds, "create", "C"] + CLASSES)
run(["-d", ds, "sampler", "C", "samp", "ZvColorFeatureClass"])
for key, image in sorted(images.items()):
    run(["-d", ds, "add", "C", key, image])

distance_cache = {}


def distance(cls, query_image, image):
    k = (cls, query_image, image)
    if k not in distance_cache:
        distance_cache[k] = run(["distance", cls, query_image, image]).stdout.strip()
    return distance_cache[k]


def expected(n, features):
    ranked = []
    for key, image in images.items():
        total = f32(0.0)
        keep = True
        for cls, q in features:
            d = float(distance(cls, q, image))
            if d < 0:
                keep = False
            total = f32(total + d * 1.0)
        if keep:
            ranked.append((f32(total / f32(len(features))), key))
    ranked.sort()
    return ranked[:n]


def query(n, features):
    args = ["build", str(n), "C"]
    for cls, q in features:
        args += [cls, q]
    text = run(args).stdout
    with open("q.txt", "w") as f:
        f.write(text)
    return text, parse_ranked(run(["-d", ds, "query", "q.txt"]).stdout)


# Features with equal record counts keep their given order in the evaluation.
cases = [
    (3, [("ZvTestMeanFeatureClass", "g100.pgm")]),
    (20, [("ZvTestMeanFeatureClass", "!@rFFg00b00")]),
    (4, [("ZvColorHistogramFeatureClass", "!@rFFg00b00")]),
    (5, [("ZvColorFeatureClass", "half.ppm")]),
    (6, [("ZvColorFeatureClass", "!@rC0g00b00"), ("ZvTestMeanFeatureClass", "g130.pgm")]),
    (8, [("ZvColorHistogramFeatureClass", "half.ppm"), ("ZvColorFeatureClass", "g40.pgm"),
         ("ZvTestMeanFeatureClass", "g200.pgm")]),
]
for n, features in cases:
    text, got = query(n, features)
    want = expected(n, features)
    what = "%d %s" % (n, features)
    check([k for k, _ in got] == [k for _, k in want], "%s: keys %s, expected %s" % (what, got, want))
    for (k, d), (wd, wk) in zip(got, want):
        check(abs(d - wd) <= 5e-7 * max(1.0, abs(wd)), "%s: %s at %f, expected %.9g" % (what, k, d, wd))
    if len(features) == 1:
        cls, q = features[0]
        for k, _ in got:
            dk = run(["-d", ds, "distkey", "q.txt", k]).stdout.strip()
            check(dk == distance(cls, q, images[k]), "%s: distkey %s gave %s" % (what, k, dk))

# Known orders: the mean grey of g100 ranks k100 first, the red histogram red, at 0.
_, got = query(4, [("ZvTestMeanFeatureClass", "g100.pgm")])
check(got[0] == ("k100", 0.0), "mean order %s" % got)
_, got = query(1, [("ZvColorHistogramFeatureClass", "!@rFFg00b00")])
check(got == [("kred", 0.0)], "red histogram %s" % got)

# N = 0: the empty ranked list.
_, got = query(0, [("ZvColorFeatureClass", "!@rFFg00b00")])
check(got == [], "N = 0 gives %s" % got)
check(run(["-d", ds, "query", "q.txt"]).stdout == "<        14 >\n", "N = 0 form")

# Standard input, and a text-only data form.
text, got = query(2, [("ZvTestMeanFeatureClass", "g40.pgm")])
from_stdin = parse_ranked(run(["-d", ds, "query", "-"], stdin=text).stdout)
check(from_stdin == got and got[0] == ("k040", 0.0), "query from standard input: %s" % from_stdin)
out = run(["build", "2", "C", "ZvColorFeatureClass", "text:red car"]).stdout
check(" m 7 red car" in out, "text data form: %r" % out[:200])

# Failures: a malformed text, a text without features, a catalog that does not exist, a
# class that is not registered, a key that is not catalogued.
for label, text, rc in (("malformed", "query 3 C\n{\n", "rc=-1"), ("no features", "query 3 C\n{\n}\n", "rc=-1"),
                        ("no catalog", run(["build", "3", "NoCat", "ZvColorFeatureClass", "g40.pgm"]).stdout,
                         "rc=1")):
    out = run(["-d", ds, "query", "-"], stdin=text, ok=False)
    check(out.returncode == 1 and rc in out.stderr.split(), "%s: %d %r" % (label, out.returncode, out.stderr))
out = run(["build", "3", "C", "ZvThumbnailClass", "g40.pgm"], ok=False)
check(out.returncode == 1 and "rc=1" in out.stderr, "unknown class: %r" % out.stderr)
with open("q.txt", "w") as f:
    f.write(run(["build", "3", "C", "ZvColorFeatureClass", "g40.pgm"]).stdout)
out = run(["-d", ds, "distkey", "q.txt", "nokey"], ok=False)
check(out.returncode == 1 and "rc=1" in out.stderr, "distkey of a missing key: %r" % out.stderr)

# After drop only the samplers are left.
run(["-d", ds, "drop", "C"])
left = sorted(os.listdir(ds))
check(left == sorted(["SampIdx", "samp.sam"]), "after drop: %s" % left)

if failures:
    print("%d failures" % len(failures))
    sys.exit(1)
print("vexodrv queries: all checks passed")
