"""Writes the dxfload benchmark's drawing to the path given, with ezdxf: 200 000 entities
(LINE, ARC, CIRCLE, TEXT, bulged POLYLINE and INSERTs of 10 blocks) from a fixed seed."""
import random
import sys

import ezdxf

ENTITIES = 200_000
rng = random.Random(135)
doc = ezdxf.new("R12")
for b in range(10):
    block = doc.blocks.new(name=f"PART{b}")
    block.add_line((0, 0), (10 + b, 0))
    block.add_circle((5, 5), 2 + b / 10)
    block.add_arc((0, 5), 3, 0, 90 + b)
msp = doc.modelspace()


def xy():
    return rng.uniform(-1000, 1000), rng.uniform(-1000, 1000)


for i in range(ENTITIES):
    kind = i % 6
    if kind == 0:
        msp.add_line(xy(), xy())
    elif kind == 1:
        msp.add_arc(xy(), rng.uniform(1, 50), rng.uniform(0, 360), rng.uniform(0, 360))
    elif kind == 2:
        msp.add_circle(xy(), rng.uniform(1, 50))
    elif kind == 3:
        msp.add_text(f"T{i}", dxfattribs={"insert": xy(), "height": 2.5})
    elif kind == 4:
        x, y = xy()
        points = [(x + k * 3, y + rng.uniform(-2, 2), 0, 0, rng.choice((0, 0.25, -0.5)))
                  for k in range(5)]
        msp.add_polyline2d(points, format="xyseb")
    else:
        msp.add_blockref(f"PART{i % 10}", xy(),
                         dxfattribs={"xscale": 2, "yscale": 2, "rotation": rng.uniform(0, 360)})
doc.saveas(sys.argv[1])
