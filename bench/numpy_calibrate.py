"""Times the NumPy expression of the per-pixel calibration of one scan line.

The line has 8 bands of 1044 pixels (int16 counts); dc and G are the
per-band dark count and gain.  Prints the median over repetitions and every
repetition, in ns per line.  Run with Debian's interpreter, which has
python3-numpy: /usr/bin/python3 bench/numpy_calibrate.py
"""
import statistics
import timeit

import numpy as np


def main():
    rng = np.random.default_rng(20240607)
    counts = rng.integers(0, 1100, size=(8, 1044), dtype=np.int16)
    dc = (18.0 + 13.0 * rng.random(8)).astype(np.float32)
    G = (0.25 + 0.1 * rng.random(8)).astype(np.float32)

    def line():
        return np.clip(counts.astype(np.float32) - dc[:, None], 0, 1023) * G[:, None]

    assert line().dtype == np.float32 and line().shape == (8, 1044)
    timer = timeit.Timer(line)
    number, _ = timer.autorange()
    number = max(number, 200)
    reps = [timer.timeit(number) / number * 1e9 for _ in range(11)]
    print(f"numpy {np.__version__}: median {statistics.median(reps):.0f} ns per line")
    print("ns_per_line: " + " ".join(f"{r:.1f}" for r in reps))


if __name__ == "__main__":
    main()
