"""Writes the end-to-end drawing to the path given, with ezdxf: a 40 x 20 rectangle of LINEs
from the origin, a slot as one closed POLYLINE with two bulged half turns (X 50-70, Y 5-15)
and a circle of radius 5 at (20, 40)."""
import sys

import ezdxf

doc = ezdxf.new("R12")
msp = doc.modelspace()
corners = [(0, 0), (40, 0), (40, 20), (0, 20)]
for i, start in enumerate(corners):
    msp.add_line(start, corners[(i + 1) % len(corners)])
msp.add_polyline2d([(50, 5, 0, 0, 0), (70, 5, 0, 0, 1), (70, 15, 0, 0, 0), (50, 15, 0, 0, 1)],
                   format="xyseb", close=True)
msp.add_circle((20, 40), 5)
doc.saveas(sys.argv[1])
