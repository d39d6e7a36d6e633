"""Times MVar construction, column numbers and whole-array attribute access on one million
variables against plain NumPy work over the same data, measured in the same run, and prints
the ratios.

Each MVar call makes one pass over its variables; the baselines make one pass of NumPy's own
over the same number of Python objects: filling an object array from the list of variables,
or an int32 or float64 array from a list or an array. `numpy.array` of a list of variables
probes every variable for the array protocols, which `fromlist` avoids; its `fromiter`
baseline shows what the pass of instance tests adds. The attribute calls include the list
calls of `_propaccess` and the library.

    tools/devroot run python3.14 bench/bench_mvar.py [count]
"""

import sys

import numpy as np

from bench_kernels import best_time
from quorixpy import _platform
from quorixpy._arrayform import MVar
from quorixpy._model import Model


def report(label, seconds, baseline_label, baseline):
    print(f"{label:<34} {seconds * 1e3:9.2f} ms   {baseline_label:<44} "
          f"{baseline * 1e3:9.2f} ms   ratio {seconds / baseline:6.2f}")


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    model = Model("bench")
    x = model.addMVar(count)
    model.update()
    variables = x.tolist()
    colnos = list(range(count))
    for j in colnos:
        _platform.set_attr(model._cmodel, "X", j * 0.5, j)
    values = x.X.tolist()
    bounds = np.linspace(1.0, 2.0, count)
    print(f"{count} variables")

    fromlist = best_time(lambda: MVar.fromlist(variables))
    report("MVar.fromlist(list of Var)", fromlist, "numpy.array(list of Var, dtype=object)",
           best_time(lambda: np.array(variables, dtype=object)))
    report("MVar.fromlist(list of Var)", fromlist, "numpy.fromiter(list of Var, object, count)",
           best_time(lambda: np.fromiter(variables, object, count)))
    report("x._idxarr()", best_time(x._idxarr),
           "numpy.fromiter(list of int, int32, count)",
           best_time(lambda: np.fromiter(colnos, np.int32, count)))
    report('x.getAttr("X")', best_time(lambda: x.getAttr("X")),
           "numpy.fromiter(list of float, float64, count)",
           best_time(lambda: np.fromiter(values, np.float64, count)))
    report('x.setAttr("UB", array)', best_time(lambda: x.setAttr("UB", bounds)),
           "numpy.fromiter(float64 array, float64, count)",
           best_time(lambda: np.fromiter(bounds, np.float64, count)))
    assert (x.UB == bounds).all()
    model.dispose()


if __name__ == "__main__":
    main()
