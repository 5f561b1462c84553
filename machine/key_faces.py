#!/usr/bin/python3
# Draws the sample machine's key faces into the folder given (default: this script's folder):
# TastoSu.bmp and TastoGiu.bmp for the pages' soft keys, TastoSuSK.bmp, TastoGiuSK.bmp,
# TastoSuAccesoSK.bmp and TastoGiuAccesoSK.bmp for the station's soft-key bar (their LED lit or
# not). A mid slate face: white captions read on it at about 5:1, the black of a disabled key's
# caption at about 4:1. 24-bit BMPs, which the keys stretch to their size.
import os
import struct
import sys

TOP, BOTTOM = (120, 136, 156), (80, 94, 112)
LIGHT, DARK = (178, 190, 204), (34, 42, 52)
LED_ON, LED_OFF = (40, 230, 60), (24, 70, 32)


def face(width, height, pressed, led=None):
    rows = []
    for y in range(height):
        t = y / (height - 1)
        if pressed:
            t = 1 - t
        base = tuple(round(a + (b - a) * t) for a, b in zip(TOP, BOTTOM))
        if pressed:
            base = tuple(max(0, c - 12) for c in base)
        row = []
        for x in range(width):
            edge_lt = x < 2 or y < 2
            edge_rb = x >= width - 2 or y >= height - 2
            colour = base
            if edge_lt and not edge_rb:
                colour = DARK if pressed else LIGHT
            elif edge_rb:
                colour = LIGHT if pressed else DARK
            if led is not None and width - 16 <= x < width - 6 and 5 <= y < 10:
                colour = LED_ON if led else LED_OFF
            row.append(colour)
        rows.append(row)
    return rows


def write_bmp(path, rows):
    height, width = len(rows), len(rows[0])
    stride = (width * 3 + 3) & ~3
    pixels = bytearray()
    for row in reversed(rows):  # bottom-up
        line = bytearray()
        for r, g, b in row:
            line += bytes((b, g, r))
        line += bytes(stride - len(line))
        pixels += line
    header = struct.pack('<2sIHHI', b'BM', 54 + len(pixels), 0, 0, 54)
    info = struct.pack('<IiiHHIIiiII', 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    with open(path, 'wb') as f:
        f.write(header + info + pixels)


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    faces = {
        'TastoSu.bmp': face(68, 46, False),
        'TastoGiu.bmp': face(68, 46, True),
        'TastoSuSK.bmp': face(96, 48, False, led=False),
        'TastoGiuSK.bmp': face(96, 48, True, led=False),
        'TastoSuAccesoSK.bmp': face(96, 48, False, led=True),
        'TastoGiuAccesoSK.bmp': face(96, 48, True, led=True),
    }
    for name, rows in faces.items():
        write_bmp(os.path.join(folder, name), rows)


if __name__ == '__main__':
    main()
