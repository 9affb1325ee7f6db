#!/usr/bin/env python3
"""The engine's texture measures against independent references.

Usage: texture_reference_test.py LIBKMXVEXO

On 50 random masked grey images of odd sizes:
- coarseness (ZvTamCoarseness, 4 levels) against a brute-force numpy evaluation of the
  averages of every level over the whole image at once (no rolling window);
- the direction histogram (ZvCountTamDir) against a numpy evaluation of every 3 x 3 window;
- contrast (ZvTamContrast) against sigma / alpha4^(1/4) with numpy's population standard
  deviation and scipy's kurtosis(fisher=False), within 1e-9.
"""

import ctypes
import sys

import numpy as np
from scipy.stats import kurtosis

lib = ctypes.CDLL(sys.argv[1])
U8 = ctypes.POINTER(ctypes.c_uint8)
I32 = ctypes.POINTER(ctypes.c_int32)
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


tam_coarseness = fn("_Z15ZvTamCoarsenessPKhS0_iii", ctypes.c_double, U8, U8, ctypes.c_int32, ctypes.c_int32,
                    ctypes.c_int32)
count_tam_dir = fn("_Z13ZvCountTamDirPKhS0_iiPi", None, U8, U8, ctypes.c_int32, ctypes.c_int32, I32)
tam_contrast = fn("_Z13ZvTamContrastPKhS0_ii", ctypes.c_double, U8, U8, ctypes.c_int32, ctypes.c_int32)

PAD = 16


def u8(a):
    return a.ctypes.data_as(U8)


def at(padded, h, w, dy, dx):
    """The values at (y + dy, x + dx) for every (y, x); -1 outside the image."""
    return padded[PAD + dy:PAD + dy + h, PAD + dx:PAD + dx + w]


def pad(a):
    return np.pad(a, PAD, constant_values=-1)


def mean_of_valid(values, base_valid):
    stack = np.stack(values)
    valid = stack >= 0
    n = valid.sum(axis=0)
    s = np.where(valid, stack, 0).sum(axis=0)
    ok = base_valid & (n > 0)
    return np.where(ok, s // np.maximum(n, 1), -1)


def coarseness(img, mask, levels=4):
    h, w = img.shape
    a0 = np.where(mask != 0, img.astype(np.int64), -1)
    avgs = [a0]
    p0 = pad(a0)
    avgs.append(mean_of_valid([at(p0, h, w, 0, 0), at(p0, h, w, 0, -1), at(p0, h, w, -1, 0),
                               at(p0, h, w, -1, -1)], a0 >= 0))
    for l in range(2, levels):
        q = 1 << (l - 2)
        prev = avgs[l - 1]
        pp = pad(prev)
        avgs.append(mean_of_valid([at(pp, h, w, -q, -q), at(pp, h, w, -q, q), at(pp, h, w, q, -q),
                                   at(pp, h, w, q, q)], prev >= 0))
    best = np.full((h, w), -1)
    best_value = np.zeros((h, w))
    no_drop = np.ones((h, w), dtype=bool)
    active = a0 >= 0
    for l in range(levels):
        d = 1 << l
        p = pad(avgs[l])
        right, left = at(p, h, w, 0, d), at(p, h, w, 0, -d)
        down, up = at(p, h, w, d, 0), at(p, h, w, -d, 0)
        eh = np.where((right >= 0) & (left >= 0), np.abs(right - left), -1)
        ev = np.where((down >= 0) & (up >= 0), np.abs(down - up), -1)
        e = np.maximum(eh, ev)
        stop = active & (e < 0)
        best[stop & no_drop] = levels - 1
        active &= ~stop
        drop = active & (e < best_value * 0.90000000001)
        no_drop[drop] = False
        take = active & ~drop
        best[take] = l
        best_value[take] = np.maximum(best_value[take], e[take])
    counted = best[(a0 >= 0) & (best >= 0)]
    counts = np.bincount(counted, minlength=levels)
    total = counts.sum()
    return float(sum((1 << l) * counts[l] for l in range(levels)) / total) if total else 0.0


def directions(img, mask):
    h, w = img.shape
    g = img.astype(np.int64)
    hist = np.zeros(16, dtype=np.int64)
    windows = edges = 0
    if h >= 3 and w >= 3:
        inside = np.ones((h - 2, w - 2), dtype=bool)
        for dy in range(3):
            for dx in range(3):
                inside &= mask[dy:dy + h - 2, dx:dx + w - 2] != 0
        col = lambda dx: g[0:h - 2, dx:dx + w - 2] + g[1:h - 1, dx:dx + w - 2] + g[2:h, dx:dx + w - 2]
        row = lambda dy: g[dy:dy + h - 2, 0:w - 2] + g[dy:dy + h - 2, 1:w - 1] + g[dy:dy + h - 2, 2:w]
        dh = (col(2) - col(0))[inside]
        dv = (row(0) - row(2))[inside]
        windows = int(inside.sum())
        strong = (np.abs(dv) + np.abs(dh)) // 2 > 12
        edges = int(strong.sum())
        for v, hh in zip(dv[strong], dh[strong]):
            b = 15 if hh == 0 else int((np.arctan(v / hh) / np.pi + 0.5) * 15.0)
            hist[min(max(b, 0), 14) if hh != 0 else 15] += 1
    if windows == 0:
        return [1] * 16
    weak = windows - edges
    return [int((b * 1000 + (weak * 1000) // 16) // windows) for b in hist]


def contrast(img, mask):
    values = img[mask != 0].astype(np.float64)
    if values.size == 0:
        return 1.0
    sigma = np.std(values)
    if sigma < 1.0:
        return 1.0
    return sigma / kurtosis(values, fisher=False) ** 0.25


rng = np.random.default_rng(20261212)
for case in range(50):
    h = int(rng.integers(5, 60)) * 2 + 1
    w = int(rng.integers(5, 60)) * 2 + 1
    # Blocks of random sizes and grey levels, with noise, so every level has work to do.
    block = int(rng.integers(1, 12))
    coarse = rng.integers(0, 256, size=((h + block - 1) // block, (w + block - 1) // block))
    img = np.kron(coarse, np.ones((block, block), dtype=np.int64))[:h, :w]
    img = np.clip(img + rng.integers(-int(rng.integers(0, 30)) - 1, int(rng.integers(0, 30)) + 1, size=(h, w)),
                  0, 255).astype(np.uint8)
    yy, xx = np.mgrid[0:h, 0:w]
    cy, cx = rng.uniform(0, h), rng.uniform(0, w)
    ry, rx = rng.uniform(h / 4, h), rng.uniform(w / 4, w)
    mask = ((((yy - cy) / ry) ** 2 + ((xx - cx) / rx) ** 2 <= 1) & (rng.random((h, w)) > 0.02)).astype(np.uint8)
    img = np.ascontiguousarray(img)
    mask = np.ascontiguousarray(mask)

    ours = tam_coarseness(u8(img), u8(mask), w, h, 4)
    ref = coarseness(img, mask)
    check(ours == ref, "case %d (%d x %d): coarseness %r, reference %r" % (case, w, h, ours, ref))

    hist = (ctypes.c_int32 * 16)()
    count_tam_dir(u8(img), u8(mask), w, h, hist)
    ref_hist = directions(img, mask)
    check(list(hist) == ref_hist, "case %d: directions %s, reference %s" % (case, list(hist), ref_hist))

    ours_c = tam_contrast(u8(img), u8(mask), w, h)
    ref_c = contrast(img, mask)
    check(abs(ours_c - ref_c) <= 1e-9, "case %d: contrast %.12g, reference %.12g" % (case, ours_c, ref_c))

print("%d cases, %d failures" % (50, len(failures)))
sys.exit(1 if failures else 0)
