#!/usr/bin/python3
"""The band characterisation of the KAVU imager: centre, width and mean
extraterrestrial solar irradiance of each of the eight bands.

The irradiance of a band is the mean of a standard extraterrestrial solar
spectrum at 1 au weighted by the band's relative spectral response,

    E0 = integral(E(l) R(l) dl) / integral(R(l) dl),

with the response an idealised Gaussian of the band's full width at half
maximum, R(l) = exp(-4 ln 2 ((l - centre) / width)^2), taken over
centre +- 2 widths (R < 1.6e-5 beyond).  The integrals are trapezoidal
sums on a 0.01 nm grid, the spectrum interpolated linearly between its
own samples.

The spectrum is the 2000 ASTM Standard Extraterrestrial Spectrum Reference
E-490-00 (W m-2 um-1, 119.5 nm to 1000 um), the copy Debian's
python3-pyspectral ships as pyspectral/data/e490_00a.dat.  Values are
stated in mW cm-2 um-1 (1 W m-2 um-1 = 0.1 mW cm-2 um-1), the units the
product's radiances are in, rounded to 0.01.

The table is computed once and kept in the sources, for the package
(python/kavu/_bands.py) and for the synthetic granules (sample/src/band_table.h);
this script writes both (--write) or checks that the kept copies are what
the spectrum gives (--check, which the test suite runs).  Without an option
it prints the table.
"""
import argparse
import os
import sys

import numpy as np

# Band centre and full width at half maximum, nm.
BANDS = [(412.0, 20.0), (443.0, 20.0), (490.0, 20.0), (510.0, 20.0),
         (555.0, 20.0), (670.0, 20.0), (765.0, 40.0), (865.0, 40.0)]

SPECTRUM = "/usr/lib/python3/dist-packages/pyspectral/data/e490_00a.dat"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON_TABLE = os.path.join(ROOT, "python", "kavu", "_bands.py")
CXX_TABLE = os.path.join(ROOT, "sample", "src", "band_table.h")


def read_spectrum(path):
    data = np.loadtxt(path, comments="#")
    return data[:, 0] * 1000.0, data[:, 1]  # nm, W m-2 um-1


def band_irradiance(wl, irr, centre, width):
    grid = np.arange(centre - 2 * width, centre + 2 * width + 0.005, 0.01)
    response = np.exp(-4.0 * np.log(2.0) * ((grid - centre) / width) ** 2)
    e = np.interp(grid, wl, irr)
    mean = np.trapz(e * response, grid) / np.trapz(response, grid)
    return round(mean * 0.1, 2)  # mW cm-2 um-1


def table(path=SPECTRUM):
    wl, irr = read_spectrum(path)
    return [(b, c, w, band_irradiance(wl, irr, c, w)) for b, (c, w) in enumerate(BANDS)]


def python_source(rows):
    lines = [
        '"""The band characterisation of the KAVU imager, written by',
        "scripts/band_irradiance.py (do not edit by hand): band number, centre and",
        "full width at half maximum (nm), and the mean extraterrestrial solar",
        "irradiance at 1 au over the band's response (mW cm-2 um-1), from the 2000",
        'ASTM E-490-00 spectrum."""',
        "",
        "SOURCE = \"2000 ASTM Standard Extraterrestrial Spectrum Reference E-490-00, "
        "mean over a Gaussian response of the band's width\"",
        "",
        "# (band, centre nm, width nm, irradiance mW cm-2 um-1)",
        "BANDS = (",
    ]
    lines += ["    (%d, %.1f, %.1f, %.2f)," % r for r in rows]
    lines += [")", ""]
    return "\n".join(lines)


def cxx_source(rows):
    def row(values, fmt):
        return ", ".join(fmt % v for v in values)

    lines = [
        "// The band characterisation of the KAVU imager, written by",
        "// scripts/band_irradiance.py (do not edit by hand): centre and full width",
        "// at half maximum of each band's response (nm), and the mean",
        "// extraterrestrial solar irradiance at 1 au over that response",
        "// (mW cm-2 um-1), from the 2000 ASTM E-490-00 spectrum.",
        "#pragma once",
        "",
        "// clang-format off",
        "namespace kavu::sample::band_table {",
        "",
        "constexpr const char *kSource =",
        '    "2000 ASTM Standard Extraterrestrial Spectrum Reference E-490-00, mean over a Gaussian response of '
        'the band\'s width";',
        "constexpr float kCentre[8] = {%s};" % row([r[1] for r in rows], "%.1ff"),
        "constexpr float kWidth[8] = {%s};" % row([r[2] for r in rows], "%.1ff"),
        "constexpr float kIrradiance[8] = {%s};" % row([r[3] for r in rows], "%.2ff"),
        "",
        "}  // namespace kavu::sample::band_table",
        "// clang-format on",
        "",
    ]
    return "\n".join(lines)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--spectrum", default=SPECTRUM, help="E-490 table (default: pyspectral's copy)")
    g = ap.add_mutually_exclusive_group()
    g.add_argument("--write", action="store_true", help="write the kept table")
    g.add_argument("--check", action="store_true", help="exit 1 unless the kept table is current")
    a = ap.parse_args(argv)
    rows = table(a.spectrum)
    wanted = {PYTHON_TABLE: python_source(rows), CXX_TABLE: cxx_source(rows)}
    if a.write:
        for path, text in wanted.items():
            with open(path, "w") as f:
                f.write(text)
        return 0
    if a.check:
        for path, text in wanted.items():
            with open(path) as f:
                if f.read() != text:
                    print("%s: not what the spectrum gives; run %s --write" % (path, sys.argv[0]),
                          file=sys.stderr)
                    return 1
        return 0
    print("band  centre nm  width nm  E0 mW cm-2 um-1")
    for r in rows:
        print("%4d  %9.1f  %8.1f  %15.2f" % r)
    return 0


if __name__ == "__main__":
    sys.exit(main())
