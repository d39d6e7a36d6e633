"""Times the road through the stand-in Model against baselines measured in the same run, and
prints the ratios.

- `m.addConstr(A @ x + b <= c)`, A a CSR matrix of 200,000 x 100,000 with 1,000,000 entries:
  against one copy of A as a float64 CSR matrix plus the library's own bulk ingest of the same
  rows (the stand-in library call alone, timed here too); the goal is at most 5 copies beyond
  the library's time. Making the one Constr object per row is timed alone too, beside the
  interpreter's floor for one object per row.
- `c.Pi` of those 200,000 rows after the test control set their values: against
  `numpy.fromiter` over the same values, the library's list read (timed alone through ctypes)
  taken off; the goal is at most 3.

    tools/devroot run python3.14 bench/bench_road_model.py [rows]
"""

import ctypes
import os
import sys
import time

import numpy as np

from bench_kernels import best_time
from bench_mlinexpr import csr_copy, report, sparse_matrix
from quorixpy import _core, _platform, _scalar
from quorixpy._model import Model


def least_time(call, repeat=5):
    """The least time of single calls: each call here adds to the model it works on."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def library():
    path = os.path.join(os.path.dirname(_platform.__file__), "libquorix130.so")
    lib = ctypes.CDLL(path)
    lib.QRXgetdblattrlist.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int,
                                      ctypes.c_void_p, ctypes.c_void_p]
    ctypes.pythonapi.PyCapsule_GetPointer.restype = ctypes.c_void_p
    ctypes.pythonapi.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    return lib


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    cols = rows // 2
    A = sparse_matrix(rows, cols, 5)
    rng = np.random.default_rng(3)
    b, c = rng.standard_normal(rows), rng.standard_normal(rows)
    m = Model("road")
    x = m.addMVar(cols)
    m.update()
    print(f"A: {rows} x {cols} CSR, {A.nnz} stored entries")

    # The state of a process that has run a while: blocks of a few MiB are reused, not mapped
    # afresh, for the baselines and the measured calls alike.
    block = np.ones(30 * 2**20, dtype=np.uint8)
    del block
    copy = best_time(lambda: csr_copy(A))
    on_road = least_time(lambda: m.addConstr(A @ x + b <= c))
    columns = np.arange(cols, dtype=np.int32)[A.indices]
    rhs, sense = c - b, "<" * rows
    ingest = least_time(lambda: _platform.addconstrs(
        m._cmodel, A.indptr[:-1], columns, A.data, sense, rhs))
    fields = {"_cmodel": m._cmodel, "_model": m, "_rowno": -1}
    elements = least_time(lambda: _scalar._new_elements(
        _core.Constr, np.empty(rows, dtype=object), fields))
    objects = least_time(lambda: [object() for _ in range(rows)])
    report("m.addConstr(A @ x + b <= c)", on_road, "csr copy + library ingest", copy + ingest)
    print(f"    library ingest alone {ingest * 1e3:.2f} ms, csr copy {copy * 1e3:.2f} ms: "
          f"beyond the library {(on_road - ingest) / copy:.2f} CSR copies, of which making "
          f"the {rows} Constr objects alone {elements / copy:.2f} "
          f"([object() for each row]: {objects / copy:.2f})")
    m.dispose()

    m = Model("pi")
    x = m.addMVar(cols)
    constr = m.addConstr(A @ x + b <= c)
    m.update()
    values = rng.standard_normal(rows).tolist()
    for row, value in enumerate(values):
        _platform.set_attr(m._cmodel, "Pi", value, row)
    assert constr.Pi.tolist() == values

    lib = library()
    handle = ctypes.pythonapi.PyCapsule_GetPointer(m._cmodel, None)
    ind = np.arange(rows, dtype=np.int32)
    out = np.empty(rows)
    read = least_time(lambda: lib.QRXgetdblattrlist(handle, b"Pi", rows, ind.ctypes.data,
                                                    out.ctypes.data), repeat=7)
    pi = best_time(lambda: constr.Pi)
    fromiter = best_time(lambda: np.fromiter(values, dtype=np.float64, count=rows))
    report("c.Pi, library read taken off", pi - read, "numpy.fromiter(values)", fromiter)
    print(f"    c.Pi {pi * 1e3:.2f} ms, library list read alone {read * 1e3:.2f} ms")
    m.dispose()


if __name__ == "__main__":
    main()
