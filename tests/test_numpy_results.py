"""Arrays that NumPy's functions hand back after Python code replaced them: native code fills
or reads an array it asked NumPy for only once the array is what it asked for (a NumPy array,
of its dtype, of its shape, writable), and refuses anything else with ValueError or TypeError.
Each case runs in a child interpreter, where a read or write past an array's end is the
failure."""
import pytest

from helpers import outcome_in_child

# A model with two vectors of variables, one matrix of them and a matrix constraint, freed at
# exit; `A` is a sparse matrix of 8 stored entries and `e` the compact expression A @ x.
# replace(name, change, dtype) makes numpy.<name> give change(array) for an array of `dtype`
# (any when None) that native code asks for; NumPy's and SciPy's own calls, and those of the
# package's Python modules, still get NumPy's array.
SETUP = """
import atexit
import sys

import scipy.sparse as sp

from quorixpy._env import Env
from quorixpy._model import Model

env = Env()
m = Model("results", env)
atexit.register(env.dispose)
atexit.register(m.dispose)
x, y, z = m.addMVar(3), m.addMVar(3), m.addMVar((3, 2))
c = m.addConstr(x <= 1.0)
m.update()
A = sp.csr_matrix(np.arange(9.0).reshape(3, 3))
e = A @ x


def replace(name, change, dtype=None):
    real = getattr(np, name)

    def replaced(*args, **kwargs):
        made = real(*args, **kwargs)
        if sys._getframe(1).f_globals.get("__name__") != "__main__":
            return made
        return made if dtype is not None and made.dtype != dtype else change(made)

    setattr(np, name, replaced)


def longer(a):
    return np.zeros(a.size + 1, a.dtype)


def shorter(a):
    return np.zeros(a.size - 1, a.dtype)


def strided(a):
    return np.zeros(2 * a.size, a.dtype)[::2]


def read_only(a):
    a.setflags(write=False)
    return a


"""


def outcome(code):
    return outcome_in_child(SETUP + code)


def sizes(given, asked):
    return f"ValueError: an array of size {given} where size {asked} was expected"


@pytest.mark.parametrize("code, expected", [
    ('replace("empty", longer)\nx.getAttr("LB")', sizes(4, 3)),
    ('replace("empty", longer)\nx.getAttr("BranchPriority")', sizes(4, 3)),
    ('replace("empty", longer)\nc.getAttr("RHS")', sizes(4, 3)),
    ('replace("empty", shorter)\nc.getAttr("RHS")', sizes(2, 3)),
    ('replace("empty", lambda a: a.reshape(3, 1))\nx.getAttr("LB")',
     "ValueError: an array of shape (3, 1) where shape (3,) was expected"),
    ('replace("empty", read_only)\nx.getAttr("UB")',
     "ValueError: assignment destination is read-only"),
    ('replace("empty", lambda a: a.astype(np.float32))\nx.getAttr("LB")',
     "TypeError: expected a float64 array, not an array of buffer format 'f'"),
    ('replace("empty", lambda a: a.tolist())\nx.getAttr("LB")',
     "TypeError: expected a numpy.ndarray, not list"),
    ('replace("empty_like", longer)\nx._idxarr()', sizes(4, 3)),
    ('replace("empty_like", longer)\nc._idxarr()', sizes(4, 3)),
    # With a list function of its own the handle converts the floats it reads itself.
    ('import quorixpy._arrayform as af\n'
     'af._gettypedattrlist = lambda *args: list(map(float, range(3)))\n'
     'replace("empty", longer)\nc.getAttr("RHS")', sizes(4, 3)),
], ids=["double read, longer", "int read, longer", "constraint read, longer",
        "constraint read, shorter", "other shape", "read-only", "other dtype", "no array",
        "MVar._idxarr", "MConstr._idxarr", "constraint read of a list"])
def test_attribute_reads_fill_only_the_array_asked_for(code, expected):
    assert outcome(code) == expected


@pytest.mark.parametrize("code, expected", [
    ('replace("empty", shorter, np.int32)\ne @ y', sizes(7, 8)),
    ('replace("empty", shorter, np.int32)\ny @ e', sizes(7, 8)),
    ('replace("empty", longer, np.float64)\ne @ y', sizes(9, 8)),
    ('replace("empty", strided, np.float64)\ne @ y',
     "ValueError: a new array whose items are not one after the other"),
    ('replace("empty", shorter, np.int32)\nx @ A', sizes(7, 8)),
    ('replace("empty", shorter, np.int32)\ne + A @ y', sizes(15, 16)),
    ('q = e @ y\nreplace("empty", shorter, np.int32)\nq.copy()', sizes(7, 8)),
], ids=["(A @ x) @ y", "y @ (A @ x)", "longer data", "strided data", "x @ A",
        "stacked parts", "MQuadExpr.copy"])
def test_sparse_copies_fill_only_the_arrays_asked_for(code, expected):
    assert outcome(code) == expected


@pytest.mark.parametrize("code, expected", [
    ('from quorixpy._helpers import sqrt\ns = sqrt(x)\nreplace("empty", longer, object)\n'
     's.sum()', sizes(2, 1)),
    ('replace("empty", longer, object)\nMLinExpr.zeros((2, 2))', sizes(5, 4)),
    ('replace("empty", longer, object)\nnp.ones((2, 3)) @ z', sizes(5, 4)),
    ('f = z + 0.0\nreplace("empty", longer, object)\nf @ m.addMVar((2, 2))', sizes(7, 6)),
    ('replace("empty", longer, object)\nMLinExpr._split_lin_quad(np.array([LinExpr()] * 2))',
     sizes(3, 2)),
    ('replace("empty", longer, object)\ne += x._vararr[0]', sizes(2, 1)),
    ('f = z + 0.0\nreplace("empty", longer, np.float64)\nf.getConstant()', sizes(7, 6)),
    ('q = MQuadExpr.zeros((2, 2))\nreplace("empty", longer, np.float64)\nq.getValue()',
     sizes(5, 4)),
    ('from quorixpy._helpers import sqrt\nq = x @ x\nreplace("empty", longer, object)\n'
     'sqrt(q)', sizes(2, 1)),
    ('from quorixpy._helpers import sqrt\nreplace("empty", longer, object)\nsqrt(x)',
     sizes(4, 3)),
    ('import operator\nfrom quorixpy._common import _dense_matmul_kernel\n'
     'replace("empty", longer, object)\n'
     '_dense_matmul_kernel(np.ones((2, 2), object), np.ones((2, 2), object), operator.mul, sum)',
     sizes(5, 4)),
], ids=["MNLExpr.sum", "MLinExpr.zeros", "full product", "full quadratic product",
        "_split_lin_quad", "+= Var", "getConstant", "MQuadExpr.getValue",
        "compact MQuadExpr tree", "MVar trees", "product kernel"])
def test_object_and_value_arrays_are_filled_only_as_asked_for(code, expected):
    assert outcome(code) == expected


def test_a_copy_fills_only_the_array_asked_for():
    # numpy.ndarray itself is the factory here; a class keeps isinstance tests working.
    code = """
class Longer(np.ndarray):
    def __new__(cls, shape, dtype):
        return np.empty(int(np.prod(shape)) + 1, dtype)


f = z + 0.0
np.ndarray = Longer
f.copy()
"""
    assert outcome(code) == sizes(7, 6)
