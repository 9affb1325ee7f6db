#!/usr/bin/env python3
"""The engine's colour science and quadratic form against independent references.

Usage: colour_reference_test.py LIBKMXVEXO

- XYZtoLab and LabtoXYZ over a grid of XYZ triples against scikit-image's xyz2lab and
  lab2xyz (D65, 2 degrees). The two white points differ slightly; the tolerance is the
  first-order effect of that difference on each coordinate.
- The colour similarity matrix of the default start-up, read from the library, and the
  quadratic form (hq - hd)^T A (hq - hd) of random histogram pairs evaluated by numpy
  against TRLHistogramMatch and the fast form ZvClrHstFastDist.
"""

import ctypes
import sys

import numpy as np
from skimage import color

lib = ctypes.CDLL(sys.argv[1])
D = ctypes.POINTER(ctypes.c_double)
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def fn(name, restype, *args):
    f = getattr(lib, name)
    f.restype = restype
    f.argtypes = list(args)
    return f


xyz_to_lab = fn("_Z8XYZtoLabPKdS0_S0_PdS1_S1_i", None, D, D, D, D, D, D, ctypes.c_int32)
lab_to_xyz = fn("_Z8LabtoXYZPKdS0_S0_PdS1_S1_i", None, D, D, D, D, D, D, ctypes.c_int32)


def planes(n):
    return [np.zeros(n) for _ in range(3)]


def ptr(a):
    return a.ctypes.data_as(D)


# ---- L*a*b* ---------------------------------------------------------------------------
ours_white = np.array([0.950456, 1.0, 1.089058])
ref_white = np.array(color.colorconv.get_xyz_coords("D65", "2"), dtype=float)
print("white points: engine", ours_white, "scikit-image", ref_white)
rel = np.abs(ours_white / ref_white - 1)

g = np.arange(0.02, 1.1, 0.04)
X, Y, Z = [a.ravel().copy() for a in np.meshgrid(g, g[g <= 1.0], g, indexing="ij")]
n = X.size
L, A, B = planes(n)
xyz_to_lab(ptr(X), ptr(Y), ptr(Z), ptr(L), ptr(A), ptr(B), n)
ref = color.xyz2lab(np.stack([X, Y, Z], axis=1).reshape(-1, 1, 3), "D65", "2").reshape(-1, 3)
fx, fy, fz = (np.cbrt(np.maximum(X / ours_white[0], 0.008856)),
              np.cbrt(np.maximum(Y, 0.008856)),
              np.cbrt(np.maximum(Z / ours_white[2], 0.008856)))
tol_l = 1e-9
tol_a = 500 * fx * rel[0] / 3 * 1.05 + 1e-9
tol_b = 200 * fz * rel[2] / 3 * 1.05 + 1e-9
check(np.all(np.abs(L - ref[:, 0]) <= tol_l), "L differs by %g" % np.max(np.abs(L - ref[:, 0])))
check(np.all(np.abs(A - ref[:, 1]) <= tol_a), "a differs by %g" % np.max(np.abs(A - ref[:, 1])))
check(np.all(np.abs(B - ref[:, 2]) <= tol_b), "b differs by %g" % np.max(np.abs(B - ref[:, 2])))
print("Lab largest differences: L %.3g, a %.3g, b %.3g" %
      (np.max(np.abs(L - ref[:, 0])), np.max(np.abs(A - ref[:, 1])), np.max(np.abs(B - ref[:, 2]))))

X2, Y2, Z2 = planes(n)
lab_to_xyz(ptr(L), ptr(A), ptr(B), ptr(X2), ptr(Y2), ptr(Z2), n)
ref2 = color.lab2xyz(np.stack([L, A, B], axis=1).reshape(-1, 1, 3), "D65", "2").reshape(-1, 3)
check(np.all(np.abs(X2 - ref2[:, 0]) <= X2 * rel[0] * 1.05 + 1e-9), "lab2xyz X")
check(np.all(np.abs(Y2 - ref2[:, 1]) <= 1e-9), "lab2xyz Y")
check(np.all(np.abs(Z2 - ref2[:, 2]) <= Z2 * rel[2] * 1.05 + 1e-9), "lab2xyz Z")

# ---- the quadratic form ---------------------------------------------------------------


class ColourFeature(ctypes.Structure):
    _fields_ = [("SkipFlag", ctypes.c_int32), ("Avgs", ctypes.c_int32 * 12),
                ("RGBHist", ctypes.c_int16 * 256), ("ColorNormDist", ctypes.c_int32)]


CF = ctypes.POINTER(ColourFeature)
init = fn("_Z24ZvComputeAndMatchingInitv", None)
trl = fn("_Z17TRLHistogramMatchPKdS0_PKf", ctypes.c_double, D, D, ctypes.POINTER(ctypes.c_float))
make = fn("_Z15ZvMakeCovarHistPKs", D, ctypes.POINTER(ctypes.c_int16))
norm = fn("_Z18ZvComputeColorNormP18ZvColorFeatureType", None, CF)
fast = fn("_Z16ZvClrHstFastDistPKdPK18ZvColorFeatureTypeS3_PPcS0_i", ctypes.c_double,
          D, CF, CF, ctypes.c_void_p, D, ctypes.c_int32)
free = fn("_Z6ZvFreePv", None, ctypes.c_void_p)
init()
check(ctypes.c_int32.in_dll(lib, "Available_Hist_Colors").value == 256, "256 colours")
matrix = (ctypes.c_float * (256 * 256)).in_dll(lib, "ColorSimilarityMatrix")
A = np.ctypeslib.as_array(matrix).reshape(256, 256).astype(np.float64)
check(np.allclose(A, A.T), "similarity matrix symmetric")
check(np.all(np.diag(A) == 1.0), "similarity diagonal 1.0")

rng = np.random.default_rng(3)
worst_trl = worst_fast = 0.0
for trial in range(300):
    hists = []
    for _ in range(2):
        k = int(rng.integers(1, 40))
        cells = np.zeros(256, dtype=np.int16)
        bins = rng.integers(0, 256, size=k)
        shares = rng.multinomial(1000, np.ones(k) / k)
        for b, s in zip(bins, shares):
            cells[b] += s
        hists.append(cells)
    hq, hd = hists
    d = (hq.astype(np.float64) - hd) * 0.001
    want = float(d @ A @ d)
    a, b = hq * 0.001, hd * 0.001
    got = trl(ptr(a), ptr(b), ctypes.cast(matrix, ctypes.POINTER(ctypes.c_float)))
    worst_trl = max(worst_trl, abs(got - want))
    q, im = ColourFeature(), ColourFeature()
    q.RGBHist[:] = hq.tolist()
    im.RGBHist[:] = hd.tolist()
    norm(ctypes.byref(im))
    v = make(q.RGBHist)
    got_fast = fast(v, ctypes.byref(q), ctypes.byref(im), None, None, 0)
    free(v)
    worst_fast = max(worst_fast, abs(got_fast - want))
print("quadratic form largest differences: TRLHistogramMatch %.3g, fast form %.3g" %
      (worst_trl, worst_fast))
check(worst_trl < 1e-9, "TRLHistogramMatch against numpy")
check(worst_fast < 1e-6, "fast form against numpy")

if failures:
    sys.exit(1)
print("ok")
