#!/usr/bin/python3
"""Speed of shot detection beside ffmpeg's scene detector on the same long clip.

usage: shot_bench.py KMXSHOTLS CLIPDIR
Makes (once) the long clip of tests/support/shot_clips.py (the segments of both test clips
five times over, 4,600 frames, one encode), then times five runs of `kmxshotls CLIP` (the
index file already written by a first run, which is timed apart as the cold open) and five
of `ffmpeg -threads 1 -filter_threads 1 -i CLIP -vf scdet... -f null -`, and prints the
median wall times, frames per second, their ratio and the load average.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
shotls, clipdir = sys.argv[1], sys.argv[2]
subprocess.run(["/usr/bin/python3", os.path.join(here, "..", "..", "tests", "support", "shot_clips.py"),
                clipdir, "--long"], check=True)
clip = os.path.join(clipdir, "long.mpg")
# The frame index is kept in the temporary directory under the video's identity: a directory
# of the benchmark's own.
indexes = tempfile.mkdtemp(prefix="kmxshot_bench_")
os.environ["RQLVIDEOTEMP"] = indexes
frames = int(subprocess.run([shotls, "-i", clip], check=True, capture_output=True, text=True).stdout.split()[0])


def timed(cmd):
    t = time.monotonic()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - t


# Emptied, the index directory gives the first run the index scan.
for name in os.listdir(indexes):
    os.remove(os.path.join(indexes, name))
cold = timed([shotls, clip])
ours = statistics.median(timed([shotls, clip]) for _ in range(5))
scdet_cmd = ["ffmpeg", "-v", "error", "-threads", "1", "-filter_threads", "1", "-i", clip, "-vf",
             "scdet=threshold=100,metadata=mode=print:file=/dev/null", "-f", "null", "-"]
theirs = statistics.median(timed(scdet_cmd) for _ in range(5))
shutil.rmtree(indexes)
print("clip: %s, %d frames" % (clip, frames))
print("kmxshotls: median %.3f s (%.0f frames/s); first run with the index scan %.3f s" % (ours, frames / ours, cold))
print("scdet:     median %.3f s (%.0f frames/s)" % (theirs, frames / theirs))
print("ratio (our frames/s over scdet's): %.2f" % (theirs / ours))
print("load average: %.2f %.2f %.2f" % os.getloadavg())
