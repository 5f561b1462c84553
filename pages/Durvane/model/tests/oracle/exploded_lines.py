"""Prints the LINEs of a DXF file's ENTITIES section with every INSERT exploded into its block's
entities as ezdxf places them, nested INSERTs too: one line "x1 y1 x2 y2" per LINE, three
decimals. Run with Debian's /usr/bin/python3 (python3-ezdxf).
"""
import sys

import ezdxf


def lines(entities):
    for e in entities:
        if e.dxftype() == "LINE":
            yield e
        elif e.dxftype() == "INSERT":
            yield from lines(e.virtual_entities())


doc = ezdxf.readfile(sys.argv[1])
for line in lines(doc.modelspace()):
    s, t = line.dxf.start, line.dxf.end
    print(f"{s[0]:.3f} {s[1]:.3f} {t[0]:.3f} {t[1]:.3f}")
