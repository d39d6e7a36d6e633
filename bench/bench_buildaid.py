"""Times the element names of a matrix variable of one million elements against a Python
f-string list comprehension making the same names, measured in the same run, and prints the
ratios (below 1: faster than the comprehension).

The vector shape (and any shape with at most one dimension above 1) takes the path that
writes only the running index; a square shape takes the general path over every index
tuple. Both baselines format the index values the same way.

    tools/devroot run python3.14 bench/bench_buildaid.py [count]
"""

import math
import sys

from bench_kernels import best_time
from quorixpy._buildaid import _nd_indexed_names


def report(label, seconds, baseline):
    print(f"{label:<44} {seconds * 1e3:9.2f} ms   f-string comprehension "
          f"{baseline * 1e3:9.2f} ms   ratio {seconds / baseline:6.2f}")


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    side = math.isqrt(count)
    print(f"{count} names")

    def vector_baseline():
        return [f"x[{i}]" for i in range(count)]

    def column_baseline():
        return [f"x[{i},0]" for i in range(count)]

    def square_baseline():
        return [f"x[{i},{j}]" for i in range(side) for j in range(side)]

    cases = [
        ("vector", (count,), vector_baseline),
        ("column", (count, 1), column_baseline),
        ("square", (side, side), square_baseline),
    ]
    for label, shape, baseline in cases:
        assert _nd_indexed_names("x", shape) == baseline()
        report(f'_nd_indexed_names("x", {shape})', best_time(lambda: _nd_indexed_names("x", shape)),
               best_time(baseline))


if __name__ == "__main__":
    main()
