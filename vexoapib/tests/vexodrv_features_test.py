#!/usr/bin/env python3
"""Texture, draw and text queries end to end through the driver, on a fresh data directory.

Usage: vexodrv_features_test.py VEXODRV

- Texture: 128 x 128 PGM images of grey stripes 0 and 200 (8 and 16 pels wide, vertical
  and horizontal) and a uniform grey image. The query with the vertical 16-pel stripes
  ranks both 16-pel images at 0.0 (the measures do not depend on the orientation), then the
  8-pel stripes, then the flat image, whatever the weights; key order alone would differ.
- Draw: palette GIFs (netpbm pamtogif keeps the colours) of 120 x 90 pels, halves red and
  blue, against the sketch of red left and blue right: k3_lr at 0.0, then k2_rr (all red),
  then k1_rl (the colours swapped).
- Text: a "red+car" query returns exactly the keys whose description holds both words.
- One catalog with the colour, colour histogram, texture, draw and text classes, each key
  with pels and a text: "red+car" returns exactly the matching keys, and a query for a
  colour histogram and "red+car" ranks only those keys (a text without a match is left
  out, never ranked first), each at half its colour distance.
- After "drop" no catalog file is left but the samplers.
"""

import atexit
import os
import shutil
import subprocess
import sys
import tempfile

DRV = os.path.abspath(sys.argv[1])
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def run(args, ok=True):
    out = subprocess.run([DRV] + args, capture_output=True, text=True, timeout=300)
    if ok and out.returncode != 0:
        raise SystemExit("vexodrv %s failed: %s %s" % (args, out.stdout, out.stderr))
    return out


def parse_ranked(text):
    words = text.split()
    check(words[0] == "<" and words[-1] == ">", "ranked list form: %r" % text)
    body = words[2:-1]
    return [(body[i], float(body[i + 1])) for i in range(0, len(body), 2)]


def query(catalog, n, cls, image):
    text = run(["build", str(n), catalog, cls, image]).stdout
    with open("q.txt", "w") as f:
        f.write(text)
    return parse_ranked(run(["-d", ds, "query", "q.txt"]).stdout)


work = tempfile.mkdtemp(prefix="vexofeat")
atexit.register(shutil.rmtree, work, True)
os.chdir(work)
ds = os.path.join(work, "ds")


def pgm(name, pel):
    with open(name, "wb") as f:
        f.write(b"P5\n128 128\n255\n" + bytes(pel(x, y) for y in range(128) for x in range(128)))


# ---- Texture ---------------------------------------------------------------------------
pgm("flat.pgm", lambda x, y: 128)
pgm("s8v.pgm", lambda x, y: 200 if (x // 8) % 2 else 0)
pgm("s16h.pgm", lambda x, y: 200 if (y // 16) % 2 else 0)
pgm("s16v.pgm", lambda x, y: 200 if (x // 16) % 2 else 0)
run(["-d", ds, "create", "TEX", "ZvTextureFeatureClass"])
for key, image in (("k1_flat", "flat.pgm"), ("k2_s8v", "s8v.pgm"), ("k3_s16h", "s16h.pgm"),
                   ("k4_s16v", "s16v.pgm")):
    run(["-d", ds, "add", "TEX", key, image])
feature = run(["-d", ds, "feature", "TEX", "k4_s16v", "ZvTextureFeatureClass"]).stdout.split()
check(feature == ["406", "10000", "0"], "stripes 16 wide: %s" % feature)
feature = run(["-d", ds, "feature", "TEX", "k1_flat", "ZvTextureFeatureClass"]).stdout.split()
check(feature == ["101", "100", "901"], "flat: %s" % feature)
ranked = query("TEX", 4, "ZvTextureFeatureClass", "s16v.pgm")
check([k for k, _ in ranked] == ["k3_s16h", "k4_s16v", "k2_s8v", "k1_flat"], "texture order: %s" % ranked)
check(ranked[0][1] == 0.0 and ranked[1][1] == 0.0 and ranked[2][1] > 0.0, "texture distances: %s" % ranked)

# ---- Draw --------------------------------------------------------------------------------
RED, BLUE = bytes([248, 8, 8]), bytes([8, 8, 248])


def gif(name, left, right):
    row = left * 60 + right * 60
    with open(name + ".ppm", "wb") as f:
        f.write(b"P6\n120 90\n255\n" + row * 90)
    with open(name, "wb") as f:
        subprocess.run(["pamtogif", name + ".ppm"], stdout=f, stderr=subprocess.DEVNULL, check=True)


gif("rl.gif", BLUE, RED)
gif("rr.gif", RED, RED)
gif("lr.gif", RED, BLUE)
with open("sketch.txt", "w") as f:
    f.write("D120 90\nR0 0 60 90 248 8 8\nR60 0 60 90 8 8 248\n")
run(["-d", ds, "create", "DRW", "ZvDrawFeatureClass"])
for key, image in (("k1_rl", "rl.gif"), ("k2_rr", "rr.gif"), ("k3_lr", "lr.gif")):
    run(["-d", ds, "add", "DRW", key, image])
ranked = query("DRW", 3, "ZvDrawFeatureClass", "picker:sketch.txt")
check([k for k, _ in ranked] == ["k3_lr", "k2_rr", "k1_rl"], "draw order: %s" % ranked)
check(ranked[0][1] == 0.0 and 0.0 < ranked[1][1] < ranked[2][1], "draw distances: %s" % ranked)

# ---- Text --------------------------------------------------------------------------------
run(["-d", ds, "create", "TXT", "ZvTextFeatureClass"])
texts = {"t1": "a red car", "t2": "a red bus", "t3": "scarred cart", "t4": "blue car", "t5": "car, red"}
for key, words in texts.items():
    run(["-d", ds, "add", "TXT", key, "text:" + words])
ranked = query("TXT", 1, "ZvTextFeatureClass", "text:red+car")
check(sorted(k for k, _ in ranked) == ["t1", "t3", "t5"], "red+car: %s" % ranked)
check(all(d == 0.0 for _, d in ranked), "red+car distances: %s" % ranked)
ranked = query("TXT", 1, "ZvTextFeatureClass", "text:red,car")
check([k for k, _ in ranked] == ["t1", "t5", "t2", "t4"], "red,car: %s" % ranked)

# ---- One catalog with every class ---------------------------------------------------------
# Each key gets pels and a text ("add -t"); a query for colour and a text leaves out the
# keys whose text does not match instead of ranking them first.
gif("bb.gif", BLUE, BLUE)
ALL = ("ZvColorFeatureClass", "ZvColorHistogramFeatureClass", "ZvTextureFeatureClass",
       "ZvDrawFeatureClass", "ZvTextFeatureClass")
run(["-d", ds, "create", "ALL"] + list(ALL))
check(run(["-d", ds, "classes", "ALL"]).stdout.split().count("ZvTextFeatureClass") == 1,
      "classes of ALL: %s" % run(["-d", ds, "classes", "ALL"]).stdout)
keyed = (("a1", "rr.gif", "a red car"), ("a2", "rr.gif", "a red bus"), ("a3", "lr.gif", "scarred cart"),
         ("a4", "bb.gif", "blue car"), ("a5", "rl.gif", "car, red"))
for key, image, words in keyed:
    run(["-d", ds, "add", "-t", words, "ALL", key, image])
for cls in ALL:
    check(run(["-d", ds, "count", "ALL", cls]).stdout.split()[0] == "5", "count of %s in ALL" % cls)
ranked = query("ALL", 1, "ZvTextFeatureClass", "text:red+car")
check(sorted(k for k, _ in ranked) == ["a1", "a3", "a5"], "ALL red+car: %s" % ranked)
check(all(d == 0.0 for _, d in ranked), "ALL red+car distances: %s" % ranked)
text = run(["build", "5", "ALL", "ZvColorHistogramFeatureClass", "rr.gif", "ZvTextFeatureClass",
            "text:red+car"]).stdout
with open("q.txt", "w") as f:
    f.write(text)
ranked = parse_ranked(run(["-d", ds, "query", "q.txt"]).stdout)
check([k for k, _ in ranked][:1] == ["a1"] and sorted(k for k, _ in ranked) == ["a1", "a3", "a5"],
      "colour and red+car: %s" % ranked)
check(ranked[0][1] == 0.0 and all(d > 0.0 for _, d in ranked[1:]), "colour and red+car distances: %s" % ranked)
# The colour part alone: half of each histogram distance is the combined distance.
text = run(["build", "5", "ALL", "ZvColorHistogramFeatureClass", "rr.gif"]).stdout
with open("qc.txt", "w") as f:
    f.write(text)
for key, d in ranked:
    alone = float(run(["-d", ds, "distkey", "qc.txt", key]).stdout)
    check(abs(d - alone / 2) <= 1e-5 * max(1.0, alone), "%s: %g against colour %g" % (key, d, alone))

# ---- Drop --------------------------------------------------------------------------------
for catalog in ("TEX", "DRW", "TXT", "ALL"):
    run(["-d", ds, "drop", catalog])
left = sorted(n for n in os.listdir(ds) if not n.startswith("SampIdx") and not n.endswith(".sam"))
check(left == [], "files left after drop: %s" % left)

print("%d failures" % len(failures))
sys.exit(1 if failures else 0)
