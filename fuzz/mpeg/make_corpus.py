#!/usr/bin/python3
"""Writes the seed corpus of mpeg_stream_fuzz: tiny MPEG-1 and MPEG-2 clips made by ffmpeg
(a 32 x 32 test pattern, a few frames, open GOPs), as system and elementary streams."""
import os
import subprocess

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
os.makedirs(here, exist_ok=True)
for name, codec, fmt in (("m1v", "mpeg1video", "mpeg1video"), ("mpg", "mpeg1video", "mpeg"),
                         ("m2v", "mpeg2video", "mpeg2video"), ("vob", "mpeg2video", "vob")):
    out = os.path.join(here, name)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=32x32:r=25:d=0.4",
                    "-c:v", codec, "-g", "4", "-bf", "2", "-q:v", "8", "-fflags", "+bitexact",
                    "-flags", "+bitexact", "-f", fmt, out], check=True)
