#!/usr/bin/env python3
"""Baseline (b) of vexo_query_bench: the top-10 colour histogram query with numpy, the
histograms in memory.

Usage: query_numpy.py DIR N   (DIR holds cells.bin, norms.bin and query.bin of the bench)

Prints the p50 and p95 of 50 runs in milliseconds on the first line, then the ten keys.
The distance is the engine's fast quadratic form over 256 colours:
sum((hq - 2 hd) * A.hq) + norm * 1e-6, a value below -1e-6 left out, below 0 taken as 0.
"""

import sys
import time

import numpy as np

d, n = sys.argv[1], int(sys.argv[2])
cells = np.fromfile(d + "/cells.bin", dtype=np.int16).reshape(n, 256)
norms = np.fromfile(d + "/norms.bin", dtype=np.int32).astype(np.float64)
q = np.fromfile(d + "/query.bin", dtype=np.float64)
hq, ahq = q[:256], q[256:]
if len(hq) != 256 or len(ahq) != 256:
    raise SystemExit("query_numpy.py: only the 256-colour form is compared")
h = cells.astype(np.float64) * 0.001  # in memory before the runs, as the bench's records


def best10():
    raw = (hq @ ahq) - 2.0 * (h @ ahq) + norms * 1e-6
    dist = np.maximum(raw, 0.0).astype(np.float32)
    dist[raw < -1e-6] = np.inf
    top = np.argpartition(dist, 10)[:10]
    return top[np.lexsort((top, dist[top]))]


times = []
for _ in range(50):
    t = time.perf_counter()
    top = best10()
    times.append((time.perf_counter() - t) * 1000.0)
times.sort()
print("%.3f %.3f" % (times[int(np.ceil(0.5 * 50)) - 1], times[int(np.ceil(0.95 * 50)) - 1]))
print(" ".join("k%07d" % i for i in top))
