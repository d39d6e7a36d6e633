"""Times nonlinear matrix expressions against baselines measured in the same run, and prints
the ratios.

- `sin(x) + x ** 3` over an MVar of 100,000 variables, against numpy.vectorize of the stand-in
  tree constructors building the same tree per variable. `sin` is the helper module's when it
  is there; otherwise the sine node is applied through the expression's own elementwise
  dispatcher (`x.nl._dispatch_unary_op(_ExprTree._from_sin)`), the path the helper takes for
  matrix objects, and the output says so.
- `s += c` with s = `sin(x)` over the same variables and c = 2.0 (on a fresh s each time,
  made before the clock starts), against NumPy's own object loop adding c to the same NLExpr
  cells.
- `A @ e` with A a SciPy CSR matrix of 10,000 x 10,000 and e an MNLExpr of 10,000 elements,
  with 50,000 and with 100,000 stored entries: the time per stored entry, which stays about
  the same when the entries double, against one product node made in a Python loop.

    tools/devroot run python3.14 bench/bench_mnlexpr.py [variables]
"""

import sys

import numpy as np
import scipy.sparse as sp

from bench_kernels import best_time, best_time_on_fresh
from bench_road import added_in_place
from quorixpy._arrayform import MNLExpr, MVar
from quorixpy._core import NLExpr, Var, _ExprTree


def variables(count):
    result = np.empty(count, dtype=object)
    for j in range(count):
        v = Var()
        v._colno = j
        result[j] = v
    return MVar(result)


def sine():
    try:
        from quorixpy._helpers import sin
    except ImportError:
        return (lambda x: x.nl._dispatch_unary_op(_ExprTree._from_sin)), "x.nl dispatcher"
    return sin, "_helpers.sin"


def vectorized_baseline():
    three = _ExprTree._from_constant(3.0)

    def one(v):
        t = _ExprTree._from_var(v)
        return NLExpr(_ExprTree._from_plus(_ExprTree._from_sin(t), _ExprTree._from_pow(t, three)))

    return np.vectorize(one, otypes=[object])


def sparse_matrix(n, entries):
    rng = np.random.default_rng(0)
    rows = rng.integers(0, n, size=entries)
    cols = rng.integers(0, n, size=entries)
    return sp.csr_matrix((rng.standard_normal(entries), (rows, cols)), shape=(n, n))


def per_entry_baseline(entries):
    """One product node with a constant factor per stored entry, in a Python loop."""
    t = _ExprTree._from_var(Var())
    coefficients = np.random.default_rng(1).standard_normal(entries).tolist()

    def run():
        for v in coefficients:
            _ExprTree._from_multiply(_ExprTree._from_constant(v), t)

    return run


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    x = variables(count)
    sin, which = sine()
    ours = best_time(lambda: sin(x) + x ** 3, repeat=3)
    baseline_function = vectorized_baseline()
    baseline = best_time(lambda: baseline_function(x._vararr), repeat=3)
    print(f"sin(x) + x ** 3, {count} variables, sine through {which}")
    print(f"  MNLExpr {ours * 1e3:9.1f} ms   numpy.vectorize of the tree constructors "
          f"{baseline * 1e3:9.1f} ms   ratio {ours / baseline:5.2f} (target at most 2)")
    c = 2.0
    ours = best_time_on_fresh(lambda: sin(x), lambda s: added_in_place(s, c), repeat=3)
    cells = sin(x)._nlearr
    baseline = best_time(lambda: cells + c, repeat=3)
    print(f"s += c, s = sin(x) of {count} variables, c = {c}")
    print(f"  MNLExpr {ours * 1e3:9.1f} ms   numpy: nlearr + c "
          f"{baseline * 1e3:9.1f} ms   ratio {ours / baseline:5.2f}")

    n = 10_000
    e = variables(n).nl
    for entries in (50_000, 100_000):
        A = sparse_matrix(n, entries)
        stored = A.nnz
        product = best_time(lambda: A @ e, repeat=3)
        node = best_time(per_entry_baseline(stored), repeat=3)
        print(f"A @ e, A {n} x {n} CSR with {stored} stored entries: "
              f"{product / stored * 1e9:7.1f} ns per stored entry "
              f"({product * 1e3:.1f} ms); one constant product node in a Python loop "
              f"{node / stored * 1e9:7.1f} ns; ratio {product / node:5.2f}")


if __name__ == "__main__":
    main()
