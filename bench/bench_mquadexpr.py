"""Times the main roads of matrix quadratic expressions against baselines measured in the same
run, and prints the ratios:

- x @ Q @ x + c @ x + d with Q a sparse n x n matrix (n = 100,000, 1,000,000 stored entries):
  compact, no QuadExpr built; against one coordinate-format copy of Q; the same built in one
  call by MQuadExpr._from_quadfun;
- x @ Q @ x + c @ x with n = 20,000 and 5 entries a row (random columns, as the linear roads
  have them), where the dense c weighs more: against x @ Q @ x alone;
- x * y of two matrix variables of m elements (m = 1,000,000), the full form of one QuadExpr
  per cell; against NumPy's object product of the same variables, one QuadExpr per cell too;
- q.sum() of that product; against adding the same cells into one stand-in QuadExpr with its
  own `add`, one call per cell;
- getValue() of the compact form; against x_values @ (Q @ x_values) with SciPy, and against
  the same with the reads of the solution values that the expression makes.
- `q.copy()` of the compact form, against one coordinate-format copy of Q; and `2 * q`,
  `q * 0.5`, `-q` and `q *= 0.5` (on a fresh copy each time, made before the clock starts),
  each against `q.copy()`, the least a result of as many stored entries costs.

    tools/devroot run python3.14 bench/bench_mquadexpr.py [n] [m]
"""

import sys

import numpy as np
import scipy.sparse as sp

from bench_kernels import best_time, best_time_on_fresh
from bench_mlinexpr import sparse_matrix
from bench_multiplication import scaled_in_place
from quorixpy._arrayform import MQuadExpr, MVar
from quorixpy._core import QuadExpr, Var


def report(label, seconds, baseline_label, baseline):
    print(f"{label:<30} {seconds * 1e3:10.2f} ms   {baseline_label:<40} "
          f"{baseline * 1e3:10.2f} ms   ratio {seconds / baseline:6.2f}")


def loose_vars(n):
    """Variables outside any model, told apart by their column numbers."""
    variables = np.empty(n, dtype=object)
    for j in range(n):
        variables[j] = Var()
        variables[j]._colno = j
    return variables


def model_vars(n):
    """An MVar over n variables of a model whose solution values are set."""
    from quorixpy import _platform
    from quorixpy._model import Model

    model = Model("bench")
    for _ in range(n):
        model.addVar(0.0, 1.0, 0.0, "C", "")
    model.update()
    values = np.random.default_rng(1).random(n)
    for j, value in enumerate(values):
        _platform.set_attr(model._cmodel, "X", float(value), j)
    return model, MVar(np.array(model.getVars(), dtype=object)), values


def square_matrix(n, per_row):
    """An n x n CSR matrix from per_row * n random coordinates, SciPy summing duplicates."""
    rng = np.random.default_rng(0)
    rows, cols = rng.integers(0, n, size=(2, per_row * n))
    return sp.csr_matrix((rng.random(per_row * n), (rows, cols)), shape=(n, n))


def quadratic_form(n):
    model, x, values = model_vars(n)
    Q = square_matrix(n, 10)
    c, d = np.ones(n), 5.0
    q = x @ Q @ x + c @ x + d
    assert isinstance(q, MQuadExpr) and q._is_compact and len(q._quadparts) == 1
    print(f"x @ Q @ x + c @ x + d, Q {n} x {n} with {Q.nnz} stored entries")
    report("x @ Q @ x + c @ x + d", best_time(lambda: x @ Q @ x + c @ x + d, repeat=3),
           "coo_matrix(Q, copy=True)", best_time(lambda: sp.coo_matrix(Q, copy=True), repeat=3))
    report("_from_quadfun(x, Q, x, c, x, d)",
           best_time(lambda: MQuadExpr._from_quadfun(x, Q, x, c, x, d), repeat=3),
           "coo_matrix(Q, copy=True)", best_time(lambda: sp.coo_matrix(Q, copy=True), repeat=3))
    expected = values @ (Q @ values) + values.sum() + d
    assert np.isclose(q.getValue(), expected)
    report("compact getValue()", best_time(q.getValue, repeat=3),
           "x_values @ (Q @ x_values)", best_time(lambda: values @ (Q @ values), repeat=3))
    # Reading the solution values is a library list call per variable vector, which the
    # expression makes for its linear part and once for x'Qx.
    def with_reads():
        linear_values = x.X
        quadratic_values = x.X
        return quadratic_values @ (Q @ quadratic_values) + c @ linear_values + d

    report("compact getValue()", best_time(q.getValue, repeat=3),
           "the same with its two reads of x.X", best_time(with_reads, repeat=3))
    report("  of which the linear part", best_time(q._ndle.getValue, repeat=3),
           "one read of x.X", best_time(lambda: x.X, repeat=3))
    scaled_products(q, Q)
    model.dispose()


def with_dense_linear_part(n):
    model, x, _ = model_vars(n)
    Q, c = sparse_matrix(n, n, 5), np.ones(n)
    print(f"x @ Q @ x + c @ x, Q {n} x {n} with {Q.nnz} stored entries")
    report("x @ Q @ x + c @ x", best_time(lambda: x @ Q @ x + c @ x, repeat=3), "x @ Q @ x",
           best_time(lambda: x @ Q @ x, repeat=3))
    model.dispose()


def scaled_products(q, Q):
    baseline = best_time(q.copy, repeat=3)
    report("compact q.copy()", baseline, "coo_matrix(Q, copy=True)",
           best_time(lambda: sp.coo_matrix(Q, copy=True), repeat=3))
    for label, call in [("compact 2 * q", lambda: 2 * q), ("compact q * 0.5", lambda: q * 0.5),
                        ("compact -q", lambda: -q)]:
        report(label, best_time(call, repeat=3), "compact q.copy()", baseline)
    report("compact q *= 0.5",
           best_time_on_fresh(q.copy, lambda copy: scaled_in_place(copy, 0.5), repeat=3),
           "compact q.copy()", baseline)


def elementwise_product(m):
    xs, ys = loose_vars(m), loose_vars(m)
    x, y = MVar(xs), MVar(ys)
    print(f"x * y of {m} elements")
    report("x * y", best_time(lambda: x * y, repeat=3), "x_objs * y_objs (NumPy objects)",
           best_time(lambda: xs * ys, repeat=3))
    q = x * y
    cells = q._qearr

    def stand_in_sum():
        total = QuadExpr()
        np.frompyfunc(total.add, 1, 1)(cells)
        return total

    report("q.sum()", best_time(q.sum, repeat=3), "QuadExpr.add of every cell", best_time(stand_in_sum, repeat=3))


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    m = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    quadratic_form(n)
    with_dense_linear_part(n // 5)
    elementwise_product(m)


if __name__ == "__main__":
    main()
