"""numpy's rfft2 as the oracle of the spectrum test.

Usage: rfft2_oracle.py FOLDER ROWS COLUMNS
FOLDER holds input.raw (ROWS x COLUMNS doubles: the sign-modulated region) and spectrum.raw
(ROWS x (COLUMNS // 2 + 1) complex doubles, re and im). Exit 0 when every entry equals
numpy.fft.rfft2(input) / (ROWS * COLUMNS) within 1e-9 of the largest modulus.
"""
import sys

import numpy


def main():
    folder, rows, columns = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    region = numpy.fromfile(folder + "/input.raw", dtype="<f8").reshape(rows, columns)
    ours = numpy.fromfile(folder + "/spectrum.raw", dtype="<f8").reshape(rows, columns // 2 + 1, 2)
    ours = ours[..., 0] + 1j * ours[..., 1]
    expected = numpy.fft.rfft2(region) / (rows * columns)
    largest = numpy.abs(expected).max()
    error = numpy.abs(ours - expected).max()
    print(f"largest modulus {largest:.6g}, largest difference {error:.3g}")
    return 0 if error <= 1e-9 * largest else 1


if __name__ == "__main__":
    sys.exit(main())
