"""Times whole-array attribute reads of a matrix constraint handle of 200,000 rows against
numpy.fromiter over the same values, measured in the same run, and prints the ratios.

`getAttr("Pi")` makes one pass over the constraints for their row numbers (checking that
each belongs to the handle's model), one list read through `_propaccess` and the library,
and one conversion of the values into an array. The library's own list read, called through
ctypes with the same row numbers, is timed alone and taken off for the second ratio.

    tools/devroot run python3.14 bench/bench_mconstr.py [rows]
"""

import ctypes
import os
import sys

import numpy as np

from bench_kernels import best_time
from quorixpy import _bulkload, _platform
from quorixpy._arrayform import MConstr
from quorixpy._env import Env


def library_read(cmodel, rows):
    """QRXgetdblattrlist of "Pi" for `rows`, its arrays made before the clock starts."""
    lib = ctypes.CDLL(os.path.join(os.path.dirname(_platform.__file__), "libquorix130.so"))
    api = ctypes.pythonapi
    api.PyCapsule_GetPointer.restype = ctypes.c_void_p
    api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    handle = ctypes.c_void_p(api.PyCapsule_GetPointer(cmodel, None))
    ind = (ctypes.c_int * rows)(*range(rows))
    values = (ctypes.c_double * rows)()

    def read():
        assert lib.QRXgetdblattrlist(handle, b"Pi", rows, ind, values) == 0

    return read


def report(label, seconds, baseline_label, baseline):
    print(f"{label:<40} {seconds * 1e3:9.2f} ms   {baseline_label:<44} "
          f"{baseline * 1e3:9.2f} ms   ratio {seconds / baseline:6.2f}")


def constraints(rows):
    """(env, model, MConstr): `rows` constraints of one variable, constraint i with Pi i / 2."""
    env = Env()
    model = _bulkload._load_model_memoryview(
        env=env, numvars=1, numconstrs=rows, sense=b"<" * rows, rhs=np.ones(rows),
        vbeg=np.zeros(1, dtype=np.uint64), vlen=np.zeros(1, dtype=np.int32),
        vind=np.zeros(0, dtype=np.int32), vval=np.zeros(0))
    c = MConstr.fromlist(model.getConstrs())
    for i in range(rows):
        _platform.set_attr(model._cmodel, "Pi", i * 0.5, i)
    return env, model, c


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    env, model, c = constraints(rows)
    values = c.Pi.tolist()
    assert values[:3] == [0.0, 0.5, 1.0]
    print(f"{rows} linear constraints")

    fromiter = best_time(lambda: np.fromiter(values, np.float64, rows))
    getattr_pi = best_time(lambda: c.getAttr("Pi"))
    library = best_time(library_read(model._cmodel, rows))
    print(f"{'QRXgetdblattrlist through ctypes':<40} {library * 1e3:9.2f} ms")
    report('c.getAttr("Pi")', getattr_pi, "numpy.fromiter(list of float, float64, count)",
           fromiter)
    report('c.getAttr("Pi") less the library call', getattr_pi - library,
           "numpy.fromiter(list of float, float64, count)", fromiter)
    report("c._idxarr()", best_time(c._idxarr), "numpy.fromiter(list of int, int32, count)",
           best_time(lambda: np.fromiter(range(rows), np.int32, rows)))
    model.dispose()
    env.dispose()


if __name__ == "__main__":
    main()
