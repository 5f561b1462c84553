#!/usr/bin/python3
# Draws the spindle's ramp picture, bitmap 159: 79 x 20, bars rising from left to right in
# green to red on black, the colour the image list makes transparent. 24-bit BMP.
import os
import struct
import sys

WIDTH, HEIGHT = 79, 20


def pixel(x, y):
    bar = x // 4
    if x % 4 == 3:
        return (0, 0, 0)
    top = HEIGHT - 1 - (bar * (HEIGHT - 2)) // 19
    if y < top:
        return (0, 0, 0)
    t = bar / 19.0
    return (round(40 + 215 * t), round(200 - 160 * t), 30)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "bitmaps", "159.bmp")
    stride = (WIDTH * 3 + 3) & ~3
    rows = []
    for y in range(HEIGHT - 1, -1, -1):  # bottom-up
        row = bytearray()
        for x in range(WIDTH):
            r, g, b = pixel(x, y)
            row += bytes((b, g, r))
        rows.append(bytes(row) + b"\0" * (stride - WIDTH * 3))
    data = b"".join(rows)
    header = struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    with open(out, "wb") as f:
        f.write(header + info + data)


if __name__ == "__main__":
    main()
