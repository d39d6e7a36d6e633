"""What native code builds or trusts while Python code runs in the middle of a step: lists and
tuples that Python code can reach before they are filled, the term lists of a cell that is
given new ones, shapes handed to NumPy, and a set sized by the cells of a view. Each case runs
in a child interpreter, where a crash or a sanitizer's report is the failure."""
import os
import textwrap

import pytest

from helpers import outcome_in_child

# A dimension that, converted to an index, empties every list that holds it: NumPy's shape
# conversion reads a list past its end when its length was taken first. Compared as its value,
# so that shape tests before the conversion pass.
VANISHING = """
import gc
import sys
import scipy.sparse as sp
import quorixpy._arrayform as af


class Vanishing:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        for holder in gc.get_referrers(self):
            if type(holder) is list:
                holder.clear()
        return self.value

    def __eq__(self, other):
        return self.value == other

    def __gt__(self, other):
        return self.value > other

    def __lt__(self, other):
        return self.value < other

    def __hash__(self):
        return hash(self.value)

    def __repr__(self):
        return repr(self.value)


def vanishing(shape):
    return [Vanishing(shape[0]), *shape[1:]]


class Shaped(np.ndarray):
    shape = property(lambda self: vanishing(np.ndarray.shape.__get__(self)))


def shaped(array):
    return np.asarray(array).view(Shaped)
"""

# Python code that reads every list or tuple the collector tracks, as a property or a
# `__format__` may: one made whole and not yet filled holds unset items.
READING_ALL = """
import gc


def read_all():
    for o in gc.get_objects():
        if type(o) in (list, tuple):
            for item in o:
                type(item)
"""


@pytest.mark.parametrize("code, outcome", [
    # The merged parts are gathered while each part's variables are read.
    ("""
    import scipy.sparse as sp

    class Reading:
        @property
        def _vararr(self):
            read_all()
            return variables(1)

    e = MLinExpr(matmulparts=[], b=np.zeros(1))
    e._matmulparts = [(sp.csr_matrix(np.eye(1)), Reading())] * 3
    e._concat_matmulparts()
    print(e._matmulparts[0][0].shape, e._matmulparts[0][1].shape)
    """, "(1, 3) (3,)\nok"),
    # The names are made after the prefix's `__format__`.
    ("""
    from quorixpy._buildaid import _nd_indexed_names

    class Prefix(str):
        def __format__(self, spec):
            read_all()
            return str(self)

    print(_nd_indexed_names(Prefix("x"), (2, 3))[-1])
    """, "x[1,2]\nok"),
    # A shape NumPy broadcasts gets its placeholder arrays from `numpy.empty`, any callable.
    ("""
    from quorixpy import _common

    made = np.empty

    def empty(*args):
        read_all()
        return made(*args)

    np.empty = empty
    print(_common._broadcast_shapes((np.int64(2), 1), (1, 3), (1,)))
    """, "(2, 3)\nok"),
], ids=["merged matmul parts", "names of every cell", "numpy broadcast placeholders"])
def test_no_python_code_meets_a_container_with_unset_items(code, outcome):
    assert outcome_in_child(READING_ALL + textwrap.dedent(code)) == outcome


# A cell given new terms releases its old ones; the release runs an old coefficient's or
# variable's `__del__`, which here reads the lists of the cell that is being given them.
RELEASING = """
from quorixpy._scalar import _fields

seen = []


def look():
    constant, coeffs, vars, pending = _fields(cell)
    seen.append((len(coeffs), len(vars)))


class Released(float):
    def __del__(self):
        look()


class Gone:
    def __del__(self):
        look()


x = MVar(variables(3))
e = MLinExpr._zeros_full(())
cell = e._learr[()]
constant, coeffs, vars, pending = _fields(cell)
coeffs.extend([Released(1.0), Released(2.0)])
vars.extend([Gone(), Gone()])
del coeffs, vars
"""


@pytest.mark.parametrize("value", ["(2.0 * x).sum().item()", "(2.0 * x).sum()"],
                         ids=["a LinExpr assigned", "an MLinExpr assigned"])
def test_a_cell_holds_lists_that_belong_together_when_its_old_terms_go(value):
    code = f"{RELEASING}\ne[()] = {value}\nprint(sorted(set(seen)), len(seen))"
    assert outcome_in_child(code) == "[(3, 3)] 4\nok"


@pytest.mark.parametrize("code, outcome", [
    ("""
    e = MLinExpr._zeros_full((2, 3))
    e._learr = shaped(e._learr)
    print(e.getConstant().shape)
    """, "(2, 3)\nok"),
    # A square of another shape than the base's multiplies it by ones of the exponent's.
    ("""
    e = MLinExpr._zeros_full((2,))
    print((e ** shaped(np.array([[2]]))).shape)
    """, "(1, 2)\nok"),
    ("""
    e = MLinExpr._zeros_full((2, 1))
    e._learr = shaped(e._learr)
    e[...] = np.ones(1)
    print(e.getConstant().tolist())
    """, "[[1.0], [1.0]]\nok"),
    ("""
    e = MLinExpr._zeros_full((2, 1))
    e._learr = shaped(e._learr)
    e *= np.full(1, 2.0)
    print(e.getConstant().tolist())
    """, "[[0.0], [0.0]]\nok"),
    # Assigning an expression reads a copy of it, made in the shape its cells tell.
    ("""
    f = MLinExpr._zeros_full((2, 1))
    f._learr = shaped(f._learr)
    e = MLinExpr._zeros_full((2, 1))
    e[...] = f
    print(e.shape)
    """, "(2, 1)\nok"),
    # The broadcast shape of zeros comes from a global, any callable.
    ("""
    af._broadcast_shapes = lambda *shapes: vanishing((3, 1))
    print(MLinExpr.zeros((3, 1))._const.shape)
    """, "(3, 1)\nok"),
    ("""
    class Told(MQuadExpr):
        _keep_compact = 1
        shape = property(lambda self: vanishing(MQuadExpr.shape.__get__(self)))

    print(MNLExpr._from_mquadexpr(Told.zeros((1, 1))).shape)
    """, "(1, 1)\nok"),
    # The product of a sparse kernel, any callable, is reshaped as its cells tell.
    ("""
    kernel = af._sparse_right_matmul_kernel
    af._sparse_right_matmul_kernel = lambda *args, **kw: shaped(kernel(*args, **kw)[..., None])
    product = MNLExpr._from_mvar(MVar(variables(2, 3))) @ sp.coo_array(np.ones(3))
    print(np.asarray(product._nlearr).shape)
    """, "(2, 1)\nok"),
], ids=["constants of the cells", "a power's ones", "assigned constants broadcast",
        "elementwise multipliers", "an expression assigned", "compact zeros",
        "quadratic cells of a compact expression", "a sparse kernel's product"])
def test_list_shapes_reach_numpy_as_tuples(code, outcome):
    assert outcome_in_child(VANISHING + textwrap.dedent(code)) == outcome


# A child whose allocations may take at most 64 MB more than it holds: under the sanitizer one
# allocation at most, elsewhere the address space.
CAPPED = """
import os
import resource

if "libasan" not in os.environ.get("LD_PRELOAD", ""):
    with open("/proc/self/statm") as statm:
        held = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    resource.setrlimit(resource.RLIMIT_AS,
                       (held + 64 * 2**20, resource.getrlimit(resource.RLIMIT_AS)[1]))
"""


@pytest.fixture
def capped_child(monkeypatch):
    options = os.environ.get("ASAN_OPTIONS", "")
    monkeypatch.setenv("ASAN_OPTIONS", f"{options}:max_allocation_size_mb=64")
    return lambda code: outcome_in_child(CAPPED + textwrap.dedent(code))


# An in-place addition looks for cells of its target among the operand's: a target that is a
# broadcast view repeats one cell 2**24 times, which sizes nothing. The addition then refuses
# the operand's cell that is no expression.
@pytest.mark.parametrize("code", [
    """
    e = MLinExpr._zeros_full(())
    e._learr = np.broadcast_to(e._learr, (2**24,))
    f = MLinExpr._zeros_full((1,))
    f._learr = np.array([None], dtype=object)
    e += f
    """,
    """
    q = MQuadExpr._zeros_full(())
    q._qearr = np.broadcast_to(q._qearr, (2**24,))

    class Linear:
        shape = (2**24,)

        def __iadd__(self, other):
            return self

    q._ndle = Linear()
    r = MQuadExpr._zeros_full((3,))
    q += r
    """,
], ids=["MLinExpr", "MQuadExpr"])
def test_a_broadcast_target_sizes_no_set_of_its_cells(capped_child, code):
    assert capped_child(code).split(":")[0] in ("TypeError", "ValueError")
