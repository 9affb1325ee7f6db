#!/usr/bin/python3
"""Writes the seed corpus of video_headers_fuzz into corpus/: the first 8 KiB of small clips
that ffmpeg makes (MPEG-1 video, MPEG-1 system streams with and without audio, AVI with MPEG-4
video and PCM audio, Motion JPEG AVI, an "mdat" atom around an AVI), each behind the three
bytes that choose the format word and the content length."""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = ["-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1"]
AUDIO = ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1"]
CLIPS = {
    "m1v": (0, SRC + ["-c:v", "mpeg1video", "-b:v", "500k", "-f", "mpeg1video"]),
    "mpg": (1, SRC + AUDIO + ["-c:v", "mpeg1video", "-c:a", "mp2", "-ac", "1", "-f", "mpeg"]),
    "vonly": (1, SRC + ["-c:v", "mpeg1video", "-f", "mpeg"]),
    "avi": (0, SRC + AUDIO + ["-c:v", "mpeg4", "-c:a", "pcm_s16le", "-ac", "2", "-f", "avi"]),
    "mjpeg": (4, SRC + ["-c:v", "mjpeg", "-an", "-f", "avi"]),
}


def main():
    out = os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        for name, (word, args) in CLIPS.items():
            path = os.path.join(tmp, name)
            subprocess.run(["ffmpeg", "-v", "error", "-y"] + args + [path], check=True)
            head = open(path, "rb").read()[:8192]
            with open(os.path.join(out, name), "wb") as f:
                f.write(bytes([word, 0, 16]) + head)
            if name == "avi":
                with open(os.path.join(out, "qt"), "wb") as f:
                    f.write(bytes([0, 0, 0]) + (len(head) + 8).to_bytes(4, "big") + b"mdat" + head)
    return 0


if __name__ == "__main__":
    sys.exit(main())
