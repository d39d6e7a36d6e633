"""Times the matrix-product kernels of quorixpy._common against baselines measured in the
same run, and prints the ratios.

The main figure is a sparse kernel on a 1000 x 1000 matrix of density 1% against the same
product done by SciPy on float data. The kernel calls one Python callable per stored entry
and dense element, so it cannot come near a numeric product; the ratio says how far off it
is. A Python loop doing the kernel's work is timed as well, to show what the native loop
itself costs.

    tools/devroot run python3.14 bench/bench_kernels.py
"""

import gc
import operator
import time
import timeit

import numpy as np
import scipy.sparse as sp

from quorixpy import _common

SIZE = 1000
DENSITY = 0.01


def best_time(call, repeat=7):
    number = 1
    while timeit.timeit(call, number=number) < 0.2:
        number *= 2
    return min(timeit.repeat(call, number=number, repeat=repeat)) / number


def best_time_on_fresh(fresh, call, repeat=7):
    """The best time of `call(operand)`, each on a new operand from `fresh()` made before the
    clock starts: an in-place operation on a fresh copy. The collector is off, as timeit has it."""
    times = []
    for _ in range(repeat):
        operand = fresh()
        gc.disable()
        try:
            start = time.perf_counter()
            call(operand)
            times.append(time.perf_counter() - start)
        finally:
            gc.enable()
        del operand
    return min(times)


def python_left_kernel(csr, right, f_multiply, f_sum):
    """The left kernel's loop, written in Python, for a one-dimensional `right`."""
    result = np.empty(csr.shape[0], dtype=object)
    data, indices, indptr = csr.data, csr.indices, csr.indptr
    for i in range(csr.shape[0]):
        start, stop = indptr[i], indptr[i + 1]
        terms = [f_multiply(v, right[k]) for k, v in zip(indices[start:stop], data[start:stop])]
        result[i] = f_sum(terms)
    return result


def report(label, seconds, baseline_label, baseline):
    print(f"{label:<44} {seconds * 1e3:9.3f} ms   {baseline_label:<30} "
          f"{baseline * 1e3:9.3f} ms   ratio {seconds / baseline:8.1f}")


def main():
    rng = np.random.default_rng(0)
    matrix = sp.random(SIZE, SIZE, density=DENSITY, format="csr", random_state=rng)
    csc = matrix.tocsc()
    x = rng.random(SIZE)
    x_objects = x.astype(object)
    print(f"sparse {SIZE} x {SIZE}, {matrix.nnz} stored entries; vector of {SIZE}")

    left = best_time(lambda: _common._sparse_left_matmul_kernel(
        matrix, x_objects, f_multiply=operator.mul, f_sum=sum))
    numeric_left = best_time(lambda: matrix @ x)
    report("_sparse_left_matmul_kernel(A, x)", left, "SciPy A @ x (float64)", numeric_left)

    right = best_time(lambda: _common._sparse_right_matmul_kernel(
        x_objects, csc, f_multiply=operator.mul, f_sum=sum))
    numeric_right = best_time(lambda: x @ csc)
    report("_sparse_right_matmul_kernel(x, A)", right, "SciPy x @ A (float64)", numeric_right)

    python_left = best_time(lambda: python_left_kernel(matrix, x_objects, operator.mul, sum),
                            repeat=3)
    report("_sparse_left_matmul_kernel(A, x)", left, "the same loop in Python", python_left)

    dense = matrix[:200, :200].toarray()
    dense_objects = dense.astype(object)
    kernel_dense = best_time(lambda: _common._dense_matmul_kernel(
        dense_objects, x_objects[:200], operator.mul, sum))
    numeric_dense = best_time(lambda: dense @ x[:200])
    report("_dense_matmul_kernel(D 200x200, x)", kernel_dense, "NumPy D @ x (float64)",
           numeric_dense)

    shapes = ((3, 1, 5), (4, 1), (5,))
    native_shapes = best_time(lambda: _common._broadcast_shapes(*shapes))
    numpy_shapes = best_time(lambda: np.broadcast_shapes(*shapes))
    report("_broadcast_shapes((3,1,5), (4,1), (5,))", native_shapes, "numpy.broadcast_shapes",
           numpy_shapes)


if __name__ == "__main__":
    main()
