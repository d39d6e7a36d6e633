"""In-place operations that refuse leave every field of the expression as it was: hostile
states of each class and form (read-only constants or values, a bad cell late in the cell
array, an operand that fails late) against each in-place member."""
import numpy as np
import pytest
import scipy.sparse as sp

from quorixpy._arrayform import MLinExpr, MQuadExpr
from quorixpy._core import LinExpr, QuadExpr

from mlinexpr_oracle import make_vars, mvar, state_of
from mlinexpr_samples import compact, expr
from mquadexpr_oracle import terms_of as quadratic_terms_of
from mquadexpr_samples import expr as quadratic
from nlexpr_oracle import form, nl


class Bad:
    """A cell of no expression class."""


def read_only(array):
    array.flags.writeable = False


# ---- MLinExpr


def with_bad_last_cell(e):
    e._learr[-1] = Bad()
    return e


def with_read_only_constants(e):
    read_only(e._const)
    return e


def with_refused_part(e):
    e._matmulparts = ()  # a part cannot be appended
    return e


LINEAR_CASES = [
    # (form and hostile state, operation, error, message)
    (lambda: with_bad_last_cell(expr("full")), lambda e: e.__iadd__(1.5), TypeError, "Cannot convert"),
    (lambda: with_bad_last_cell(expr("full")), lambda e: e.__iadd__(np.arange(3.0)), TypeError,
     "Cannot convert"),
    (lambda: with_bad_last_cell(expr("full")), lambda e: e.__iadd__(expr("full")), TypeError,
     "Cannot convert"),
    (lambda: with_bad_last_cell(expr("full")), lambda e: e.__isub__(compact((3,), seed=1)),
     TypeError, "Cannot convert"),
    (lambda: with_bad_last_cell(expr("full")), lambda e: e.__iadd__(mvar(3)), TypeError,
     "Cannot convert"),
    (lambda: expr("full"), lambda e: e.__iadd__(with_bad_last_cell(expr("full"))), TypeError,
     "Cannot convert"),
    (lambda: with_bad_last_cell(expr("full")), lambda e: e.__setitem__(slice(None), 2.0),
     TypeError, "Cannot convert"),
    (lambda: with_bad_last_cell(expr("full")),
     lambda e: e.__setitem__(slice(None), LinExpr(make_vars(1)[0])), TypeError, "Cannot convert"),
    (lambda: with_bad_last_cell(expr("full")),
     lambda e: e.__setitem__(slice(None), compact((3,), seed=2)), TypeError, "Cannot convert"),
    (lambda: with_bad_last_cell(expr("full")), lambda e: e.__setitem__(slice(None), mvar(3)),
     TypeError, "Cannot convert"),
    (lambda: with_bad_last_cell(expr("full")), lambda e: e.clear(), TypeError, "Cannot convert"),
    (lambda: with_read_only_constants(compact((2,))), lambda e: e.clear(), ValueError, "read-only"),
    (lambda: with_read_only_constants(compact((2,))), lambda e: e.__iadd__(compact((2,), seed=1)),
     ValueError, "read-only"),
    (lambda: with_read_only_constants(compact((2,))),
     lambda e: e.__iadd__(LinExpr(make_vars(1)[0]) + 1.0), ValueError, "read-only"),
    (lambda: with_refused_part(compact((2,))), lambda e: e.__iadd__(compact((2,), seed=1)),
     AttributeError, "append"),
    (lambda: with_refused_part(compact((2,))),
     lambda e: e.__isub__(2.0 * LinExpr(make_vars(1)[0]) + 1.0), AttributeError, "append"),
]


# ---- MQuadExpr


def quadratic_state_of(q):
    """Every state field of an MQuadExpr, by value: the linear part, and the cells' terms or
    each triple's arrays and variables."""
    if not q._is_compact:
        cells = [quadratic_terms_of(c) if isinstance(c, QuadExpr) else c for c in q._qearr.flat]
        return state_of(q._ndle), "full", cells
    triples = [(list(x._vararr.flat), Q.data.tolist(), Q.row.tolist(), Q.col.tolist(),
                list(y._vararr.flat)) for x, Q, y in q._quadparts]
    return state_of(q._ndle), "compact", triples


def full_quadratic(seed=0):
    return quadratic("full", (3,), seed)


def with_bad_last_quad_cell(q):
    q._qearr[-1] = Bad()
    return q


def with_unbroadcastable_cells(q):
    q._qearr.shape = (3, 1)  # cells no longer of the linear part's shape
    return q


def with_read_only_linear_constants(q):
    q._concat_quadparts()  # the products merge the triples first
    read_only(q._ndle._const)
    return q


def with_read_only_triple_values(q):
    q._concat_quadparts()
    read_only(q._quadparts[0][1].data)
    return q


def bad_cells():
    return with_bad_last_quad_cell(full_quadratic())


def with_quadparts_in_a_tuple(q):
    q._quadparts = tuple(q._quadparts)
    return q


QUADRATIC_CASES = [
    (bad_cells, lambda q: q.__iadd__(full_quadratic(1)), TypeError, "Cannot convert"),
    (bad_cells, lambda q: q.__isub__(full_quadratic(1)), TypeError, "Cannot convert"),
    (bad_cells, lambda q: q.__imul__(2.0), TypeError, "Cannot convert"),
    (bad_cells, lambda q: q.__imul__(np.array([1.0, 2.0, 3.0])), TypeError, "Cannot convert"),
    (bad_cells, lambda q: q.__itruediv__(2.0), TypeError, "Cannot convert"),
    (bad_cells, lambda q: q.__setitem__(slice(None), 2.0), TypeError, "Cannot convert"),
    (bad_cells, lambda q: q.__setitem__(slice(None), mvar(3)), TypeError, "Cannot convert"),
    (bad_cells, lambda q: q.__setitem__(slice(None), full_quadratic(1)), TypeError,
     "Cannot convert"),
    (bad_cells, lambda q: q.clear(), TypeError, "Cannot convert"),
    (full_quadratic, lambda q: q.__iadd__(with_bad_last_quad_cell(full_quadratic(1))), TypeError,
     "Cannot convert"),
    (full_quadratic, lambda q: q.__setitem__(slice(None), bad_cells()), TypeError,
     "Cannot convert"),
    (full_quadratic, lambda q: q.__iadd__(with_unbroadcastable_cells(full_quadratic(1))),
     AssertionError, None),
    (full_quadratic, lambda q: q.__setitem__(slice(None), with_unbroadcastable_cells(
        full_quadratic(1))), AssertionError, None),
    (lambda: with_read_only_linear_constants(quadratic("compact", (1,))),
     lambda q: q.__iadd__(quadratic("compact", (1,), 1)), ValueError, "read-only"),
    (lambda: with_read_only_linear_constants(quadratic("compact", (1,))),
     lambda q: q.__imul__(2.0), ValueError, "read-only"),
    (lambda: with_read_only_linear_constants(quadratic("compact", (1,))),
     lambda q: q.__itruediv__(np.array([2.0])), ValueError, "read-only"),
    (lambda: with_read_only_triple_values(quadratic("compact", (1,))),
     lambda q: q.__itruediv__(2.0), ValueError, "read-only"),
    (lambda: with_quadparts_in_a_tuple(quadratic("compact", (1,))),
     lambda q: q.__iadd__(quadratic("compact", (1,), 1)), AttributeError,
     "'tuple' object has no attribute 'append'"),
]


@pytest.mark.parametrize("state_of_expr, make, operation, error, message",
                         [(state_of, *case) for case in LINEAR_CASES]
                         + [(quadratic_state_of, *case) for case in QUADRATIC_CASES])
def test_refused_operations_change_nothing(state_of_expr, make, operation, error, message):
    expr = make()
    before = state_of_expr(expr)
    with pytest.raises(error, match=message):
        operation(expr)
    assert state_of_expr(expr) == before


# ---- MNLExpr


def nonlinear_state_of(e):
    """The tree of every element, as nested tuples, and the element objects themselves."""
    return [(id(el), form(el._root)) for el in e._nlearr.flat]


def with_bad_last_element():
    e = nl(3)
    e._nlearr[-1] = None
    return e


nonlinear_operations = pytest.mark.parametrize("operation", [
    lambda e: e.__iadd__(1.0),
    lambda e: e.__isub__(nl(3, start=3)),
    lambda e: e.__imul__(np.arange(3.0)),
    lambda e: e.__itruediv__(2.0),
    lambda e: e.__ipow__(2),
    lambda e: e.__ipow__(3.0),
    lambda e: e.__setitem__(slice(None), 1.0),
    lambda e: e.__setitem__(slice(None), nl(3, start=3)),
], ids=["+= number", "-= expression", "*= array", "/= number", "**= 2", "**= number",
        "assign number", "assign expression"])


@nonlinear_operations
def test_refused_nonlinear_operations_change_nothing(operation):
    e = with_bad_last_element()
    good = e._nlearr[:2].copy()
    before = [(id(el), form(el._root)) for el in good]
    with pytest.raises(AttributeError):
        operation(e)
    assert [(id(el), form(el._root)) for el in good] == before
    assert e._nlearr[-1] is None


class FixedTree:
    """An element whose tree can be read but not replaced."""

    def __init__(self, tree):
        self._tree = tree

    _root = property(lambda self: self._tree)


@nonlinear_operations
def test_an_element_that_refuses_its_new_tree_changes_nothing(operation):
    e = nl(3)
    e._nlearr[-1] = FixedTree(e._nlearr[-1]._root)
    before = nonlinear_state_of(e)
    with pytest.raises(AttributeError, match="has no setter"):
        operation(e)
    assert nonlinear_state_of(e) == before


def test_an_element_held_twice_is_transformed_twice():
    e = nl(2)
    e._nlearr[1] = e._nlearr[0]
    e += 1.0
    assert form(e._nlearr[0]._root) == ("plus", ("plus", "x0", 1.0), 1.0)
