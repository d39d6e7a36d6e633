"""Times MVar construction, column numbers and whole-array attribute access on one million
variables against plain NumPy work over the same data, measured in the same run, and prints
the ratios.

Each MVar call makes one pass over its variables; the baselines make one pass of NumPy's own
over the same number of Python objects: filling an object array from the list of variables,
or an int32 or float64 array from a list or an array. `numpy.array` of a list of variables
probes every variable for the array protocols, which `fromlist` avoids; its `fromiter`
baseline shows what the pass of instance tests adds. The attribute calls include the list
calls of `_propaccess` and the library. The attribute miss is NumPy's probe of an operand for
its array protocols, against the same miss on a Python class whose `__getattr__` refuses
underscore names as MVar's does, and on a plain object.

    tools/devroot run python3.14 bench/bench_mvar.py [count]
"""

import sys

import numpy as np

from bench_kernels import best_time
from quorixpy import _platform
from quorixpy._arrayform import MVar
from quorixpy._model import Model


def report(label, seconds, baseline_label, baseline, unit=("ms", 1e3)):
    name, factor = unit
    print(f"{label:<34} {seconds * factor:9.2f} {name}   {baseline_label:<44} "
          f"{baseline * factor:9.2f} {name}   ratio {seconds / baseline:6.2f}")


class Refusing:
    """The Python twin of MVar's refusal of underscore names."""

    def __getattr__(self, name):
        if name[0] == "_":
            raise AttributeError(f"'quorixpy.{type(self).__name__}' object has no attribute "
                                 f"'{name}'")
        return name


def attribute_miss(obj):
    return getattr(obj, "__array_struct__", None)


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
    miss, ns = best_time(lambda: attribute_miss(x)), ("ns", 1e9)
    report('getattr(x, "__array_struct__", None)', miss, "the same on a Python __getattr__",
           best_time(lambda: attribute_miss(Refusing())), ns)
    report('getattr(x, "__array_struct__", None)', miss, "the same on a plain object",
           best_time(lambda: attribute_miss(object())), ns)
    model.dispose()


if __name__ == "__main__":
    main()
