"""Prints, for each DXF file named on stdin, the ENTITIES-section entities as ezdxf reads them.

One line "FILE <path>" per file (or "SKIP <path> <reason>" when ezdxf cannot read it), then one
line per entity: the kind, then the INSERT's block name, then its coordinates in 17 digits.
With --audit the file is read by ezdxf's recover module and audited: "AUDIT <errors> <fixes>"
follows the FILE line, then each error and fix as "ERROR ..." and "FIX ...". Run with Debian's
/usr/bin/python3 (python3-ezdxf).
"""
import sys

import ezdxf
from ezdxf import recover

KINDS = {"LINE", "CIRCLE", "ARC", "POINT", "TEXT", "SOLID", "INSERT", "POLYLINE", "DIMENSION"}


def numbers(*values):
    return " ".join(format(float(v), ".17g") for v in values)


def point(v):
    return numbers(v[0], v[1], v[2] if len(v) > 2 else 0.0)


def describe(e):
    kind = e.dxftype()
    d = e.dxf
    if kind == "LINE":
        return point(d.start) + " " + point(d.end)
    if kind == "CIRCLE":
        return point(d.center) + " " + numbers(d.radius)
    if kind == "ARC":
        return point(d.center) + " " + numbers(d.radius, d.start_angle, d.end_angle)
    if kind == "POINT":
        return point(d.location)
    if kind == "TEXT":
        return point(d.insert) + " " + numbers(d.get("height", 0))
    if kind == "SOLID":
        return " ".join(point(d.get(k, (0, 0, 0))) for k in ("vtx0", "vtx1", "vtx2", "vtx3"))
    if kind == "INSERT":
        return point(d.insert) + " " + numbers(d.get("xscale", 1), d.get("yscale", 1),
                                               d.get("zscale", 1), d.get("rotation", 0))
    if kind == "POLYLINE":
        # File order; the store keeps them reversed.
        return " ".join(point(v.dxf.location) + " " + numbers(v.dxf.get("bulge", 0))
                        for v in e.vertices)
    if kind == "DIMENSION":
        return " ".join(point(d.get(k, (0, 0, 0))) for k in ("defpoint2", "defpoint3", "defpoint"))
    return ""


AUDIT = "--audit" in sys.argv


def main():
    for line in sys.stdin:
        path = line.rstrip("\n")
        if not path:
            continue
        try:
            if AUDIT:
                doc, auditor = recover.readfile(path)
            else:
                doc = ezdxf.readfile(path)
        except Exception as error:  # noqa: BLE001 - any failure skips the file
            print("SKIP", path, type(error).__name__, flush=True)
            continue
        print("FILE", path)
        if AUDIT:
            audit = doc.audit()
            errors = auditor.errors + audit.errors
            fixes = auditor.fixes + audit.fixes
            print("AUDIT", len(errors), len(fixes))
            for entry in errors:
                print("ERROR", entry.message.replace("\n", " "))
            for entry in fixes:
                print("FIX", entry.message.replace("\n", " "))
        layouts = [doc.modelspace()]
        try:
            layouts.append(doc.paperspace())
        except Exception:  # noqa: BLE001
            pass
        for layout in layouts:
            for e in layout:
                kind = e.dxftype()
                if kind not in KINDS:
                    continue
                name = e.dxf.name if kind == "INSERT" else "-"
                print(kind, name, describe(e))
        sys.stdout.flush()


main()
