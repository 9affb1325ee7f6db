#!/usr/bin/python3
"""Makes the video clips of the shot detection tests and benchmark with ffmpeg.

Each clip is a row of segments from ffmpeg's own sources (352 x 288, 25 frames/s, every
random source with a fixed seed, so a clip comes out the same on every run), joined with
hard cuts (concat) and dissolves (xfade) at known frames. The truth (the 0-based first frame
of every new shot after a cut; the first and last frame of every dissolve) is written beside
the clips as truth.json.

usage: shot_clips.py OUTDIR [--long]
  OUTDIR/clip1.mpg, clip1.m1v, clip2.mpg, clip2.m1v (system and elementary streams,
  MPEG-1), clip1_mpeg2.mpg (MPEG-2 program stream), truth.json; with --long also long.mpg,
  the segments of both clips five times over (4,600 frames). Several test processes may ask
  at once: the first makes the clips under a lock, the others wait and find them made.
"""
import fcntl
import json
import os
import subprocess
import sys

S = "s=352x288:r=25"
NOISE = "color=c={c}:" + S + ",noise=alls={a}:allf=t:all_seed={seed}"
GRAD = "gradients=" + S + ":speed={speed}:c0={c0}:c1={c1}:x0=0:y0=0:x1=352:y1=288:seed={seed}"

# Segments as (source chain, frames); transitions between them: "cut" or a dissolve length.
CLIP1 = (
    [
        ("testsrc2=" + S, 60),
        ("mandelbrot=" + S, 50),
        (NOISE.format(c="0x305080", a=20, seed=1), 45),
        ("life=" + S + ":mold=10:ratio=0.2:seed=1", 55),
        ("smptebars=" + S, 40),
        ("cellauto=" + S + ":rule=110:seed=1", 50),
        (GRAD.format(speed=0.05, c0="0x2040c0", c1="0xe0c040", seed=1), 70),
        ("sierpinski=" + S + ":seed=1", 45),
        (NOISE.format(c="0x404040", a=8, seed=2), 40),
        ("rgbtestsrc=" + S, 35),
    ],
    ["cut", "cut", 20, "cut", 15, "cut", 25, "cut", "cut"],
)

CLIP2 = (
    [
        ("testsrc2=s=1408x288:r=25,crop=352:288:'mod(n*24,1056)':0", 60),
        ("mandelbrot=" + S + ":start_scale=2:end_scale=0.3", 60),
        ("cellauto=" + S + ":rule=30:seed=2,eq=brightness='if(between(n,20,21),0.4,0)':eval=frame", 50),
        ("cellauto=" + S + ":rule=90:seed=3", 50),
        ("smptebars=" + S + ",fade=out:st=1.2:d=0.8", 50),
        ("rgbtestsrc=" + S + ",fade=in:st=0:d=0.8", 50),
        (GRAD.format(speed=0.2, c0="0xff0000", c1="0x0000ff", seed=2), 60),
        (GRAD.format(speed=0.2, c0="0xff8000", c1="0x800080", seed=3), 60),
        ("life=" + S + ":mold=10:ratio=0.1:seed=2:life_color=black:death_color=white", 60),
        ("testsrc=" + S, 40),
    ],
    ["cut", "cut", "cut", "cut", "cut", 20, "cut", 30, "cut"],
)


def graph(segments, transitions, tag):
    """The filter graph text of one clip (output label [tag]) and its truth."""
    parts, groups = [], []
    truth = {"cuts": [], "dissolves": []}
    start = 0  # first frame of the current group in the clip
    group, glen = None, 0
    for i, (src, n) in enumerate(segments):
        label = "%s_s%d" % (tag, i)
        parts.append("%s,trim=end_frame=%d,format=yuv420p,settb=1/25,setpts=N[%s]" % (src, n, label))
        t = transitions[i - 1] if i else "cut"
        if i and t != "cut":
            out = "%s_x%d" % (tag, i)
            offset = glen - t
            parts.append("[%s][%s]xfade=transition=fade:duration=%g:offset=%g[%s]" % (group, label, t / 25.0, offset / 25.0, out))
            truth["dissolves"].append([start + offset, start + offset + t - 1])
            group, glen = out, glen + n - t
        else:
            if group is not None:
                groups.append(group)
                start += glen
                truth["cuts"].append(start)
            group, glen = label, n
    groups.append(group)
    frames = start + glen
    parts.append("%sconcat=n=%d:v=1:a=0[%s]" % ("".join("[%s]" % g for g in groups), len(groups), tag))
    return ";".join(parts), truth, frames


def encode(filtergraph, label, path, codec, fmt):
    tmp = path + ".part"
    subprocess.run(
        ["ffmpeg", "-v", "error", "-y", "-filter_complex", filtergraph, "-map", "[%s]" % label,
         "-c:v", codec, "-q:v", "4", "-g", "12", "-bf", "2", "-threads", "1",
         "-fflags", "+bitexact", "-flags", "+bitexact", "-f", fmt, tmp],
        check=True)
    os.replace(tmp, path)


def main():
    out = sys.argv[1]
    long_clip = "--long" in sys.argv[2:]
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        truth_path = os.path.join(out, "truth.json")
        if not os.path.exists(truth_path):
            truth = {}
            for name, (segs, trans) in (("clip1", CLIP1), ("clip2", CLIP2)):
                g, t, frames = graph(segs, trans, "o")
                t["frames"] = frames
                truth[name] = t
                encode(g, "o", os.path.join(out, name + ".mpg"), "mpeg1video", "mpeg")
                encode(g, "o", os.path.join(out, name + ".m1v"), "mpeg1video", "mpeg1video")
                if name == "clip1":
                    encode(g, "o", os.path.join(out, "clip1_mpeg2.mpg"), "mpeg2video", "vob")
            with open(truth_path + ".part", "w") as f:
                json.dump(truth, f, indent=1)
            os.replace(truth_path + ".part", truth_path)
        long_path = os.path.join(out, "long.mpg")
        if long_clip and not os.path.exists(long_path):
            parts, labels = [], []
            for rep in range(5):
                for name, (segs, trans) in (("c1", CLIP1), ("c2", CLIP2)):
                    tag = "%s_%d" % (name, rep)
                    g, _, _ = graph(segs, trans, tag)
                    parts.append(g)
                    labels.append(tag)
            parts.append("%sconcat=n=%d:v=1:a=0[long]" % ("".join("[%s]" % l for l in labels), len(labels)))
            encode(";".join(parts), "long", long_path, "mpeg1video", "mpeg")


if __name__ == "__main__":
    main()
