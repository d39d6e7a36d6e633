"""Times loading a model of a million columns and five million matrix entries through
quorixpy._bulkload against the library's own QRXXloadmodel called through ctypes in the same
run, and prints the ratios; then the peak of Python allocations during a load.

The argument checks (one metadata test per buffer and one scan over the column starts and
lengths) should take under a tenth of the library call, the whole _load_model_memoryview at
most 1.2 times it, and no allocation should grow with the data.

    tools/devroot run python3.14 bench/bench_bulkload.py
"""

import ctypes
import os
import time
import tracemalloc

import numpy as np

from quorixpy import _bulkload, _platform
from quorixpy._env import Env

COLUMNS = 1_000_000
PER_COLUMN = 5
ROWS = 100_000
REPEAT = 5


def model_arrays(columns=COLUMNS, per_column=PER_COLUMN, rows=ROWS):
    rng = np.random.default_rng(7)
    entries = columns * per_column
    return dict(
        numvars=columns,
        numconstrs=rows,
        sense=b"<" * rows,
        rhs=np.ones(rows),
        vbeg=np.arange(0, entries, per_column, dtype=np.uint64),
        vlen=np.full(columns, per_column, dtype=np.int32),
        vind=rng.integers(0, rows, entries, dtype=np.int32),
        vval=rng.standard_normal(entries),
        obj=np.ones(columns),
        lb=np.zeros(columns),
        ub=np.full(columns, 10.0),
        vtype=b"C" * columns,
    )


def library():
    lib = ctypes.CDLL(os.path.join(os.path.dirname(_platform.__file__), "libquorix130.so"))
    p, pd, pi = ctypes.c_void_p, ctypes.POINTER(ctypes.c_double), ctypes.POINTER(ctypes.c_int)
    pc, pu = ctypes.c_char_p, ctypes.POINTER(ctypes.c_uint64)
    lib.QRXXloadmodel.restype = ctypes.c_int
    lib.QRXXloadmodel.argtypes = [p, ctypes.POINTER(p), pc, ctypes.c_int, ctypes.c_int,
                                  ctypes.c_int, ctypes.c_double, pd, pc, pd, pu, pi, pi, pd, pd,
                                  pd, pc, p, p]
    lib.QRXfreemodel.argtypes = [p]
    return lib


def raw_handle(capsule):
    api = ctypes.pythonapi
    api.PyCapsule_GetPointer.restype = ctypes.c_void_p
    api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    return api.PyCapsule_GetPointer(capsule, None)


def library_load(lib, env_handle, a):
    """QRXXloadmodel with the same buffers, its pointers made before the clock starts."""
    def ptr(array, kind):
        return array.ctypes.data_as(ctypes.POINTER(kind))

    args = (env_handle, None, None, a["numvars"], a["numconstrs"], 1, 0.0,
            ptr(a["obj"], ctypes.c_double), a["sense"], ptr(a["rhs"], ctypes.c_double),
            ptr(a["vbeg"], ctypes.c_uint64), ptr(a["vlen"], ctypes.c_int),
            ptr(a["vind"], ctypes.c_int), ptr(a["vval"], ctypes.c_double),
            ptr(a["lb"], ctypes.c_double), ptr(a["ub"], ctypes.c_double), a["vtype"], None, None)

    def run():
        handle = ctypes.c_void_p()
        code = lib.QRXXloadmodel(args[0], ctypes.byref(handle), *args[2:])
        assert code == 0
        return handle

    return run


def best_of(load, free):
    """The shortest of REPEAT loads; each model is freed outside the clock."""
    best = float("inf")
    for _ in range(REPEAT):
        start = time.perf_counter()
        made = load()
        best = min(best, time.perf_counter() - start)
        free(made)
    return best


def report(label, seconds, baseline):
    print(f"{label:<44} {seconds * 1e3:9.2f} ms   "
          f"ratio to the library call {seconds / baseline:5.3f}")


def main():
    env = Env()
    arrays = model_arrays()
    lib = library()
    print(f"model of {COLUMNS} columns, {COLUMNS * PER_COLUMN} entries, {ROWS} rows")

    library_call = best_of(library_load(lib, raw_handle(env._cenv), arrays),
                           lambda handle: lib.QRXfreemodel(handle))
    print(f"{'QRXXloadmodel through ctypes':<44} {library_call * 1e3:9.2f} ms")

    checks = best_of(lambda: _bulkload._load_model_check_args(objsense=1, objcon=0.0,
                                                              modelname=None, **arrays),
                     lambda _: None)
    report("_load_model_check_args", checks, library_call)

    for check in (True, False):
        whole = best_of(lambda: _bulkload._load_model_memoryview(env=env, **arrays, check=check),
                        lambda model: model.dispose())
        report(f"_load_model_memoryview(check={check})", whole, library_call)

    data_bytes = sum(len(v) if isinstance(v, bytes) else getattr(v, "nbytes", 0)
                     for v in arrays.values())
    tracemalloc.start()
    model = _bulkload._load_model_memoryview(env=env, **arrays)
    _, peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    model.dispose()
    print(f"peak Python allocation during a load: {peak / 1024:.1f} KiB for "
          f"{data_bytes / 2**20:.1f} MiB of buffers (ratio {peak / data_bytes:.2e})")
    env.dispose()


if __name__ == "__main__":
    main()
