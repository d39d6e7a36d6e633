"""Times quicksum over a list of linear terms `2 * x[i]` against the Python-level loop of
in-place additions over the same list, and against the built-in `sum`, measured in the same
run, and prints the ratios; with the matrix nonlinear expression built, also `sin` of a matrix
variable against `numpy.vectorize` of the tree constructors over the same variables.

The loop `r = LinExpr(); for t in terms: r += t` does the same additions as quicksum, so its
time less quicksum's is the interpreter's own loop; the additions themselves are the floor.
The built-in `sum` adds out of place, copying the running sum at each step (quadratic time),
so it is timed, against quicksum, over the first `prefix` terms only.

    tools/devroot run python3.14 bench/bench_helpers.py [count] [prefix]
"""

import sys

import numpy as np

from bench_kernels import best_time
from quorixpy._arrayform import MNLExpr, MVar
from quorixpy._core import LinExpr, NLExpr, Var, _ExprTree
from quorixpy._helpers import quicksum, sin


def report(label, seconds, baseline_label, baseline):
    print(f"{label:<40} {seconds * 1e3:9.2f} ms   {baseline_label:<44} "
          f"{baseline * 1e3:9.2f} ms   ratio {seconds / baseline:6.2f}")


def make_vars(count):
    variables = []
    for j in range(count):
        v = Var()
        v._colno = j
        variables.append(v)
    return variables


def python_loop(terms):
    r = LinExpr()
    for t in terms:
        r += t
    return r


def bench_quicksum(variables, prefix):
    terms = [2 * v for v in variables]
    assert quicksum(terms).size() == len(terms)
    print(f"{len(terms)} terms 2 * x[i]")
    report("quicksum(terms)", best_time(lambda: quicksum(terms), repeat=5),
           "for t in terms: r += t", best_time(lambda: python_loop(terms), repeat=5))
    head = terms[:prefix]
    report(f"quicksum(terms[:{prefix}])", best_time(lambda: quicksum(head), repeat=3),
           f"sum(terms[:{prefix}], LinExpr())",
           best_time(lambda: sum(head, LinExpr()), repeat=3))


def bench_sin(variables):
    if not hasattr(MNLExpr, "_coerce_to_exprtree_array"):
        print("sin(x): MNLExpr conversion not built, not timed")
        return
    arr = np.empty(len(variables), dtype=object)
    arr[:] = variables
    x = MVar(arr)
    by_element = np.vectorize(
        lambda v: NLExpr(_ExprTree._from_sin(_ExprTree._from_var(v))), otypes=[object])
    print(f"MVar of {len(variables)} variables")
    report("sin(x)", best_time(lambda: sin(x), repeat=5),
           "numpy.vectorize(NLExpr of sin of var tree)",
           best_time(lambda: by_element(arr), repeat=5))


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    prefix = int(sys.argv[2]) if len(sys.argv) > 2 else 10_000
    variables = make_vars(count)
    bench_quicksum(variables, prefix)
    bench_sin(variables[:100_000])


if __name__ == "__main__":
    main()
