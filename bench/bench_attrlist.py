"""Times reading and writing a double attribute of a million variables through
quorixpy._propaccess against NumPy doing the same conversions in the same run, and prints the
ratios.

A list read converts the Python index list into 32-bit indices, makes one library call and
builds a list of floats; its baseline is numpy.fromiter over the indices plus tolist() of a
float64 array of the same length. A list write converts the indices and the values; its
baseline is numpy.fromiter over both lists.

    tools/devroot run python3.14 bench/bench_attrlist.py
"""

import numpy as np
from bench_kernels import best_time

from quorixpy import _platform, _propaccess
from quorixpy._env import Env

SIZE = 1_000_000


class Handle:
    """What a matrix variable hands to the list calls."""

    _typename = "MVar"
    _typeenum = 1

    def __init__(self, cmodel):
        self._cmodel = cmodel


def report(label, seconds, baseline_label, baseline):
    print(f"{label:<40} {seconds * 1e3:8.2f} ms   {baseline_label:<40} "
          f"{baseline * 1e3:8.2f} ms   ratio {seconds / baseline:5.2f}")


def model_with_variables(env, count):
    code, cmodel = _platform.newmodel(env._cenv, "bench")
    assert code == 0
    for _ in range(count):
        assert _platform.addvar(cmodel, 0.0, 0.0, 1.0, "C") == 0
    assert _platform.updatemodel(cmodel) == 0
    return cmodel


def main():
    env = Env()
    cmodel = model_with_variables(env, SIZE)
    handle = Handle(cmodel)
    indices = list(range(SIZE))
    values = [0.5 * j for j in range(SIZE)]
    array = np.asarray(values)
    print(f"double attribute of {SIZE} variables")

    write = best_time(lambda: _propaccess._settypedattrlist(handle, "Obj", 2, indices, values))
    write_baseline = best_time(lambda: (np.fromiter(indices, np.int32, SIZE),
                                        np.fromiter(values, np.float64, SIZE)))
    report("_settypedattrlist(Obj, 2, ...)", write, "fromiter(indices) + fromiter(values)",
           write_baseline)

    read = best_time(lambda: _propaccess._gettypedattrlist(handle, "Obj", 2, indices))
    read_baseline = best_time(lambda: (np.fromiter(indices, np.int32, SIZE), array.tolist()))
    report("_gettypedattrlist(Obj, 2, ...)", read, "fromiter(indices) + float64 tolist()",
           read_baseline)
    assert _propaccess._gettypedattrlist(handle, "Obj", 2, indices) == values

    _platform.freemodel(cmodel)
    env.dispose()


if __name__ == "__main__":
    main()
