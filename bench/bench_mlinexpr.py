"""Times the construction of matrix linear expressions against baselines measured in the same
run, and prints the ratios.

- `A @ x` then `_extract_Axb()`, A a CSR matrix of 200,000 x 100,000 with 5 entries a row (and
  a dense A of 2,000 x 1,000), against one copy of A as a float64 CSR matrix: the compact
  expression converts A once and builds nothing per row.
- The same rows built one LinExpr at a time through the scalar API, as a per-row modeling
  layer does, against `A @ x`.
- `_to_full()` of the sparse expression (one LinExpr of 5 terms per row) against NumPy's own
  object loop making the same LinExprs from arrays of the rows' coefficient and variable lists
  (made beforehand), and against one making a LinExpr of one variable per element.
- `A @ x` of a small A (200 x 100, 5 entries a row), a call at a time, against SciPy's `A @ v`
  of a float64 vector: SciPy tries to take x as an array before it hands the product to x,
  and NumPy asks x for its array protocols, each a miss of `MVar.__getattr__`.
- The peak of memory that `A @ x` allocates (tracemalloc), in copies of A.

    tools/devroot run python3.14 bench/bench_mlinexpr.py [rows]
"""

import sys
import tracemalloc

import numpy as np
import scipy.sparse as sp

from bench_kernels import best_time
from quorixpy._arrayform import MLinExpr, MVar
from quorixpy._core import LinExpr, Var


def report(label, seconds, baseline_label, baseline, unit=("ms", 1e3)):
    name, factor = unit
    print(f"{label:<40} {seconds * factor:10.2f} {name}   {baseline_label:<44} "
          f"{baseline * factor:10.2f} {name}   ratio {seconds / baseline:7.2f}")


def variables(count):
    result = np.empty(count, dtype=object)
    for j in range(count):
        v = Var()
        v._colno = j
        result[j] = v
    return MVar(result)


def sparse_matrix(rows, cols, per_row):
    rng = np.random.default_rng(0)
    indices = rng.integers(0, cols, size=rows * per_row).astype(np.int32)
    indptr = np.arange(0, rows * per_row + 1, per_row, dtype=np.int32)
    return sp.csr_matrix((rng.standard_normal(rows * per_row), indices, indptr),
                         shape=(rows, cols))


def csr_copy(A):
    return sp.csr_matrix(A, dtype=np.float64, copy=True)


def product_and_extract(A, x):
    return (A @ x)._extract_Axb()


def per_row(A, x):
    vararr = x._vararr
    data, indices, indptr = A.data, A.indices, A.indptr
    return [LinExpr(data[indptr[i]:indptr[i + 1]].tolist(),
                    vararr[indices[indptr[i]:indptr[i + 1]]].tolist())
            for i in range(A.shape[0])]


def row_lists(A, x):
    """Object arrays of each row's coefficient list and variable list."""
    coeffs, terms = np.empty(A.shape[0], dtype=object), np.empty(A.shape[0], dtype=object)
    for i in range(A.shape[0]):
        row = slice(A.indptr[i], A.indptr[i + 1])
        coeffs[i] = A.data[row].tolist()
        terms[i] = x._vararr[A.indices[row]].tolist()
    return coeffs, terms


def peak_bytes(call):
    tracemalloc.start()
    result = call()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    del result
    return peak


def csr_bytes(A):
    return A.data.nbytes + A.indices.nbytes + A.indptr.nbytes


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    cols, per_row_count = rows // 2, 5
    A = sparse_matrix(rows, cols, per_row_count)
    x = variables(cols)
    print(f"A: {rows} x {cols} CSR, {A.nnz} stored entries")

    product = best_time(lambda: product_and_extract(A, x))
    report("A @ x, _extract_Axb() (sparse)", product, "csr_matrix(A, float64, copy=True)",
           best_time(lambda: csr_copy(A)))
    D, y = np.random.default_rng(1).standard_normal((2_000, 1_000)), variables(1_000)
    report("A @ x, _extract_Axb() (dense 2000 x 1000)", best_time(lambda: product_and_extract(D, y)),
           "csr_matrix(A, float64, copy=True)", best_time(lambda: csr_copy(D)))
    report("per-row LinExpr(coeffs, vars)", best_time(lambda: per_row(A, x), repeat=3),
           "A @ x, _extract_Axb() (sparse)", product)

    small, x_small, v = sparse_matrix(200, 100, per_row_count), variables(100), np.ones(100)
    report("A @ x (200 x 100)", best_time(lambda: small @ x_small),
           "A @ v, v a float64 vector (200 x 100)", best_time(lambda: small @ v), ("us", 1e6))

    e = A @ x
    to_full = best_time(e._to_full, repeat=3)
    coeffs, terms = row_lists(A, x)
    make_rows = np.frompyfunc(LinExpr, 2, 1)
    report("_to_full() (sparse expression)", to_full, "numpy.frompyfunc(LinExpr, 2, 1)(rows)",
           best_time(lambda: make_rows(coeffs, terms), repeat=3))
    many = variables(rows)._vararr
    make_one = np.frompyfunc(LinExpr, 1, 1)
    report("_to_full() (sparse expression)", to_full, "numpy.frompyfunc(LinExpr, 1, 1)(vars)",
           best_time(lambda: make_one(many), repeat=3))

    peak = peak_bytes(lambda: product_and_extract(A, x))
    print(f"peak of A @ x, _extract_Axb(): {peak / 2**20:.1f} MiB = "
          f"{peak / csr_bytes(A):.2f} CSR copies of A ({csr_bytes(A) / 2**20:.1f} MiB)")


if __name__ == "__main__":
    main()
