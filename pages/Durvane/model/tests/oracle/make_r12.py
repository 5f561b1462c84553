"""Writes an R12 drawing with bulged POLYLINEs to the path given, with ezdxf."""
import sys

import ezdxf

doc = ezdxf.new("R12")
msp = doc.modelspace()
msp.add_polyline2d([(0, 0, 0, 0, 0.25), (10, 0, 0, 0, 0), (10, 5, 0, 0, -0.5), (0, 5)],
                   format="xyseb", close=True)
msp.add_polyline2d([(1, 1, 0, 0, 1.0), (3, 1, 0, 0, 0.01), (4, 2)], format="xyseb")
doc.saveas(sys.argv[1])
