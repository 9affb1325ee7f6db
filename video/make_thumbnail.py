#!/usr/bin/python3
"""Draws the default video thumbnail kmxvideo.thn: a 40 x 30 GIF of a film strip (dark frame,
perforations along both edges, a light picture area with a play triangle), four colours.

Usage: make_thumbnail.py OUTPUT
The LZW stream sends a clear code before the code table would grow, so every code has the
same width and no table is needed to write it."""
import struct
import sys

W, H = 40, 30
PALETTE = [(24, 24, 24), (230, 230, 230), (120, 160, 220), (250, 250, 250)]


def pixel(x, y):
    if y < 4 or y >= H - 4:  # the strip's edges with their perforations
        return 3 if (x % 5 in (1, 2) and y in (1, 2, H - 3, H - 2)) else 0
    if x < 2 or x >= W - 2:
        return 0
    # a play triangle in the middle of the picture
    cx, cy = W // 2 - 5, H // 2
    if cx <= x <= cx + 11 and 2 * abs(y - cy) <= cx + 11 - x:
        return 1
    return 2


def lzw(pixels, min_size=2):
    clear, stop = 1 << min_size, (1 << min_size) + 1
    width = min_size + 1
    codes = [clear]
    run = 0
    for p in pixels:
        if run == (1 << min_size) - 2:  # the table would need a wider code next
            codes.append(clear)
            run = 0
        codes.append(p)
        run += 1
    codes.append(stop)
    bits, nbits, out = 0, 0, bytearray()
    for c in codes:
        bits |= c << nbits
        nbits += width
        while nbits >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8
    if nbits:
        out.append(bits & 0xFF)
    data = bytearray([min_size])
    for i in range(0, len(out), 255):
        block = out[i:i + 255]
        data += bytes([len(block)]) + block
    return bytes(data + b"\x00")


def gif():
    head = b"GIF89a" + struct.pack("<HHBBB", W, H, 0x81, 0, 0)  # global table of 4 colours
    head += b"".join(bytes(c) for c in PALETTE)
    image = b"," + struct.pack("<HHHHB", 0, 0, W, H, 0)
    return head + image + lzw([pixel(x, y) for y in range(H) for x in range(W)]) + b";"


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as f:
        f.write(gif())
