"""Times sums over a full (1000, 1000) matrix linear expression and a matrix variable of the
same shape (its `sum()`, and `quicksum(x)`, its sum along the first axis) against NumPy's own
loop over an object array of as many stand-in objects, measured in the same run, and prints the
ratios.

The baseline is one C-level method call per element made by a NumPy object ufunc (the least a
pass over the elements that touches each of them costs). The sums make one pass: each element's
terms are appended to the lists of its result cell. Summing along the first axis spreads
consecutive elements over all result cells, which costs more than filling one cell at a time.

    tools/devroot run python3.14 bench/bench_mlinexpr_sum.py [side]
"""

import sys

import numpy as np

from bench_kernels import best_time
from quorixpy._arrayform import MLinExpr, MVar
from quorixpy._core import LinExpr, Var
from quorixpy._helpers import quicksum


def report(label, seconds, baseline_label, baseline):
    print(f"{label:<34} {seconds * 1e3:9.2f} ms   {baseline_label:<44} "
          f"{baseline * 1e3:9.2f} ms   ratio {seconds / baseline:6.2f}")


def main():
    side = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    shape = (side, side)
    variables = np.empty(side * side, dtype=object)
    for j in range(variables.size):
        variables[j] = Var()
        variables[j]._colno = j
    x = MVar(variables.reshape(shape))
    e = MLinExpr._from_mvar(x, True)
    print(f"{side} x {side} elements")
    flatten_each = np.frompyfunc(LinExpr._flatten, 1, 1)
    baseline = best_time(lambda: flatten_each(e._learr), repeat=3)
    report("MLinExpr.sum()", best_time(e.sum, repeat=3), "frompyfunc(LinExpr._flatten) over them",
           baseline)
    report("MLinExpr.sum(axis=0)", best_time(lambda: e.sum(0), repeat=3),
           "frompyfunc(LinExpr._flatten) over them", baseline)
    report("MVar.sum()", best_time(x.sum, repeat=3), "frompyfunc(LinExpr._flatten) over them",
           baseline)
    report("quicksum(x)", best_time(lambda: quicksum(x), repeat=3),
           "frompyfunc(LinExpr._flatten) over them", baseline)


if __name__ == "__main__":
    main()
