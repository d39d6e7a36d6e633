"""Times the arithmetic of matrix linear expressions against baselines measured in the same run,
and prints the ratios.

- The road `A @ x + b <= c`, then `_extract_Axb()` of its left side, A a CSR matrix of
  200,000 x 100,000 with 5 entries a row: against one copy of A as a float64 CSR matrix, and
  against the same rows built one LinExpr at a time through the scalar API; its peak of
  memory (tracemalloc) in CSR copies of A.
- `e += A_k @ x_k` for 100 blocks of 10,000 x 10,000 with 50,000 entries each, then
  `_extract_Axb()`: against `scipy.sparse.hstack` of the blocks into one CSR matrix.
- `2 * e`, `e + b`, `-e` and `e1 + e2` on the compact road expression: each against one CSR
  copy of its matrix, with the number of LinExpr objects made (none expected).
- Full (1000, 1000) expressions: `x + y`, `e * 2.0`, `e + 1.0` and `e += f` (on a fresh copy
  of e each time, made before the clock starts) against NumPy's own object loop over the same
  stand-in objects.
- `x @ Q @ x`, Q a CSR matrix of 100,000 x 100,000 with 1,000,000 entries: against one CSR
  copy of Q.

    tools/devroot run python3.14 bench/bench_road.py [rows]
"""

import gc
import sys
import tracemalloc

import numpy as np
import scipy.sparse as sp

from bench_kernels import best_time, best_time_on_fresh
from bench_mlinexpr import csr_bytes, csr_copy, per_row, report, sparse_matrix, variables
from quorixpy._arrayform import MLinExpr, MVar
from quorixpy._core import LinExpr


def linexprs_made(call):
    gc.collect()
    before = sum(isinstance(o, LinExpr) for o in gc.get_objects())
    result = call()
    gc.collect()
    made = sum(isinstance(o, LinExpr) for o in gc.get_objects()) - before
    del result
    return made


def road(A, x, b, c):
    constr = A @ x + b <= c
    return constr._lhs._extract_Axb()


def peak_bytes(call):
    tracemalloc.start()
    result = call()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    del result
    return peak


def stacked_blocks(blocks, xs):
    e = MLinExpr.zeros(blocks[0].shape[0])
    for A_k, x_k in zip(blocks, xs):
        e += A_k @ x_k
    return e._extract_Axb()


def added_in_place(e, f):
    e += f
    return e


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    cols = rows // 2
    A = sparse_matrix(rows, cols, 5)
    x = variables(cols)
    rng = np.random.default_rng(2)
    b, c = rng.standard_normal(rows), rng.standard_normal(rows)
    print(f"A: {rows} x {cols} CSR, {A.nnz} stored entries")

    # A large block freed once raises the C allocator's mapping threshold, so that blocks of
    # a few MiB are reused instead of mapped afresh (and faulted in) each time, for the
    # baselines and the measured operations alike: the state of a process that has run a while.
    block = np.ones(30 * 2**20, dtype=np.uint8)
    del block
    copy = best_time(lambda: csr_copy(A))
    on_road = best_time(lambda: road(A, x, b, c))
    report("A @ x + b <= c, _extract_Axb()", on_road, "csr_matrix(A, float64, copy=True)", copy)
    report("per-row LinExpr(coeffs, vars)", best_time(lambda: per_row(A, x), repeat=3),
           "A @ x + b <= c, _extract_Axb()", on_road)
    peak = peak_bytes(lambda: road(A, x, b, c))
    print(f"peak of A @ x + b <= c, _extract_Axb(): {peak / 2**20:.1f} MiB = "
          f"{peak / csr_bytes(A):.2f} CSR copies of A")

    blocks = [sparse_matrix(10_000, 10_000, 5) for _ in range(100)]
    xs = [variables(10_000) for _ in range(100)]
    report("e += A_k @ x_k (100 blocks), _extract_Axb()",
           best_time(lambda: stacked_blocks(blocks, xs), repeat=3),
           "scipy.sparse.hstack(blocks, format='csr')",
           best_time(lambda: sp.hstack(blocks, format="csr"), repeat=3))
    del blocks, xs

    e = A @ x + b
    e2 = A @ x
    for label, call in [("2 * e", lambda: 2 * e), ("e + b", lambda: e + b), ("-e", lambda: -e),
                        ("e1 + e2", lambda: e + e2)]:
        report(f"compact {label}", best_time(call), "csr_matrix(A, float64, copy=True)", copy)
        print(f"    LinExpr objects made by {label}: {linexprs_made(call)}")

    n = 1000
    xf, yf = variables(n * n), variables(n * n)
    xm, ym = MVar(xf._vararr.reshape(n, n)), MVar(yf._vararr.reshape(n, n))
    report("full x + y (1000, 1000)", best_time(lambda: xm + ym, repeat=3),
           "numpy: vararr + vararr", best_time(lambda: xm._vararr + ym._vararr, repeat=3))
    full = xm + ym
    learr = full._learr
    report("full e * 2.0 (1000, 1000)", best_time(lambda: full * 2.0, repeat=3),
           "numpy: learr * 2.0", best_time(lambda: learr * 2.0, repeat=3))
    report("full e + 1.0 (1000, 1000)", best_time(lambda: full + 1.0, repeat=3),
           "numpy: learr + 1.0", best_time(lambda: learr + 1.0, repeat=3))
    other = 2.0 * xm
    assert not full._is_compact and not other._is_compact
    other_learr = other._learr
    report("full e += f (1000, 1000)",
           best_time_on_fresh(full.copy, lambda copy: added_in_place(copy, other), repeat=3),
           "numpy: learr + learr", best_time(lambda: learr + other_learr, repeat=3))
    del xf, yf, xm, ym, full, learr, other, other_learr

    Q = sparse_matrix(cols, cols, 10)
    quadratic = best_time(lambda: x @ Q @ x, repeat=3)
    report("x @ Q @ x (compact)", quadratic, "csr_matrix(Q, float64, copy=True)",
           best_time(lambda: csr_copy(Q)))


if __name__ == "__main__":
    main()
