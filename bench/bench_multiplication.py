"""Times the products of matrix linear expressions against baselines measured in the same run,
and prints the ratios.

- Compact `2 * e`, `e * 2.0`, `e / 2.0`, `e *= 2.0` (on a fresh copy each time, made before
  the clock starts), `e * b` and `e *= b` on the expression `A @ x` of a CSR matrix A of
  200,000 x 100,000 with 1,000,000 stored entries, against one copy of A as a float64 CSR
  matrix, and `S @ e` with a sparse S against SciPy's product S @ A; none of them makes a
  LinExpr (counted through the garbage collector's view of the stand-in objects).
- Full `e * 2.0` and `e * B` on an expression of (1000, 1000) against NumPy's own object loop
  multiplying the same stand-in LinExprs by 2.0.
- Full `w @ (x * x)` and `w @ e`, a float vector w times a full MQuadExpr and a full MLinExpr of
  100,000 cells, against `(w * (x * x)).sum()` and `(w * e).sum()` of the same operands, which
  give the same cells; the ratios stay within 3. The same for `e @ x` with the MVar x.

    tools/devroot run python3.14 bench/bench_multiplication.py [rows]
"""

import gc
import sys
import warnings

import numpy as np

from bench_kernels import best_time, best_time_on_fresh
from bench_mlinexpr import csr_copy, report, sparse_matrix, variables
from quorixpy._arrayform import MLinExpr, MQuadExpr, MVar
from quorixpy._core import LinExpr


def linexpr_count():
    gc.collect()
    return sum(type(o) is LinExpr for o in gc.get_objects())


def scaled_in_place(e, b):
    e *= b
    return e


def compact_products(rows):
    A = sparse_matrix(rows, rows // 2, 5)
    x = variables(rows // 2)
    e = A @ x
    b = np.random.default_rng(2).uniform(0.5, 2.0, rows)
    S = sparse_matrix(rows // 10, rows, 5)
    print(f"A: {rows} x {rows // 2} CSR, {A.nnz} stored entries; S: {S.shape[0]} x {rows}, "
          f"{S.nnz} stored entries")
    baseline = best_time(lambda: csr_copy(A))
    before = linexpr_count()
    for label, call in [("compact 2 * e", lambda: 2 * e),
                        ("compact e * 2.0", lambda: e * 2.0),
                        ("compact e / 2.0", lambda: e / 2.0)]:
        report(label, best_time(call), "csr_matrix(A, float64, copy=True)", baseline)
    report("compact e *= 2.0",
           best_time_on_fresh(e.copy, lambda copy: scaled_in_place(copy, 2.0)),
           "csr_matrix(A, float64, copy=True)", baseline)
    for label, call in [("compact e * b", lambda: e * b),
                        ("compact e *= b", lambda: scaled_in_place(e, b))]:
        report(label, best_time(call), "csr_matrix(A, float64, copy=True)", baseline)
    report("compact S @ e", best_time(lambda: S @ e), "S @ A (SciPy)", best_time(lambda: S @ A))
    print(f"LinExpr made by the compact products: {linexpr_count() - before}")


def full_products(n):
    x = MVar(variables(n * n)._vararr.reshape(n, n))
    e = MLinExpr._from_mvar(x)
    assert not e._is_compact
    learr = e._learr
    numpy_loop = best_time(lambda: learr * 2.0, repeat=3)
    B = np.random.default_rng(4).uniform(0.5, 2.0, (n, n))
    report(f"full e * 2.0 ({n} x {n})", best_time(lambda: e * 2.0, repeat=3),
           "numpy object loop learr * 2.0", numpy_loop)
    report(f"full e * B ({n} x {n})", best_time(lambda: e * B, repeat=3),
           "numpy object loop learr * 2.0", numpy_loop)


def full_matrix_products(n):
    x = variables(n)
    e = 2.0 * x + 1.0
    e._convert_to_full()
    q = x * x
    assert not e._is_compact and isinstance(q, MQuadExpr) and not q._is_compact
    w = np.random.default_rng(5).uniform(0.5, 2.0, n)
    warnings.simplefilter("ignore", RuntimeWarning)  # the advice to collect numeric terms first
    report(f"full w @ (x * x) ({n})", best_time(lambda: w @ q, repeat=3),
           "(w * (x * x)).sum()", best_time(lambda: (w * q).sum(), repeat=3))
    report(f"full w @ e ({n})", best_time(lambda: w @ e, repeat=3),
           "(w * e).sum()", best_time(lambda: (w * e).sum(), repeat=3))
    report(f"full e @ x ({n})", best_time(lambda: e @ x, repeat=3),
           "(e * x).sum()", best_time(lambda: (e * x).sum(), repeat=3))


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    compact_products(rows)
    full_products(1000 if rows >= 200_000 else 100)
    full_matrix_products(rows // 2)


if __name__ == "__main__":
    main()
