#!/usr/bin/python3
# Draws the set-up dialog's trace swatches, bitmaps 5002 to 5009 (trace positions 0 to 7): a
# 24 x 12 black box with a two-pixel line in the trace's colour across it. 24-bit BMP.
import os
import struct
import sys

# COLORREF 0x00BBGGRR of each trace, in trace order.
COLOURS = [0xFFFFFF, 0x00FF00, 0x0000FF, 0xFFFF00, 0x00FFFF, 0xFF00FF, 0xC0C0C0, 0xFF0000]
WIDTH, HEIGHT = 24, 12


def write(path, colour):
    r, g, b = colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF
    stride = (WIDTH * 3 + 3) & ~3
    rows = []
    for y in range(HEIGHT - 1, -1, -1):  # bottom-up
        row = bytearray()
        for x in range(WIDTH):
            on = y in (5, 6) and 1 < x < WIDTH - 2
            row += bytes((b, g, r)) if on else b"\0\0\0"
        rows.append(bytes(row) + b"\0" * (stride - WIDTH * 3))
    data = b"".join(rows)
    header = struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + data)


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "bitmaps")
    for position, colour in enumerate(COLOURS):
        write(os.path.join(folder, "%d.bmp" % (5002 + position)), colour)


if __name__ == "__main__":
    main()
