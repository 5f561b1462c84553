"""Reads the DXF file given with ezdxf.readfile and prints the seconds it took and the number
of modelspace entities, timed inside Python (the import is not counted)."""
import sys
import time

import ezdxf

start = time.perf_counter()
doc = ezdxf.readfile(sys.argv[1])
seconds = time.perf_counter() - start
print(f"{seconds:.6f} {len(doc.modelspace())}")
