#!/usr/bin/python3
# Draws the page's LED strip, bitmap 131: three 13 x 13 LEDs side by side (grey off, green
# input on, red output on) on magenta, the colour the image list makes transparent. 24-bit BMP.
import os
import struct
import sys

SIZE = 13
LEDS = [((150, 150, 150), (90, 90, 90)), ((40, 220, 60), (10, 110, 20)),
        ((235, 40, 40), (120, 10, 10))]
MAGENTA = (255, 0, 255)


def pixel(led, x, y):
    light, dark = LEDS[led]
    dx, dy = x - 6, y - 6
    d2 = dx * dx + dy * dy
    if d2 > 36:
        return MAGENTA
    if d2 > 25:
        return dark  # the rim
    # A highlight up and left, as a lamp lit from the front.
    t = min(1.0, ((x - 4) ** 2 + (y - 4) ** 2) / 40.0)
    return tuple(round(255 + (c - 255) * (0.35 + 0.65 * t)) for c in light)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "bitmaps", "131.bmp")
    width, height = SIZE * len(LEDS), SIZE
    stride = (width * 3 + 3) & ~3
    rows = []
    for y in range(height - 1, -1, -1):  # bottom-up
        row = bytearray()
        for x in range(width):
            r, g, b = pixel(x // SIZE, x % SIZE, y)
            row += bytes((b, g, r))
        rows.append(bytes(row) + b"\0" * (stride - width * 3))
    data = b"".join(rows)
    header = struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    with open(out, "wb") as f:
        f.write(header + info + data)


if __name__ == "__main__":
    main()
