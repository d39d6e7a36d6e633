"""The cells arrays of the expressions (`_learr`, `_qearr`, `_nlearr`) are plain object
ndarrays of the class's own cells, whatever NumPy hands back for an operand of another array
class: an instance of the caller's ndarray subclass, a MaskedArray that masks nothing, or the
array of another dtype that an operand's own ufunc override makes."""
import operator

import numpy as np
import pytest

from quorixpy._arrayform import MLinExpr, MNLExpr, MQuadExpr, MVar
from quorixpy._core import LinExpr, NLExpr, QuadExpr

import mlinexpr_oracle
import mquadexpr_oracle
import nlexpr_oracle
from mlinexpr_oracle import make_vars


class Subclass(np.ndarray):
    """A caller's ndarray subclass: NumPy's ufuncs hand back instances of it."""


class OtherCells(np.ndarray):
    """An array whose ufunc override answers every operation with an array of zeros."""

    def __array_ufunc__(self, ufunc, method, *inputs, **kwargs):
        return np.zeros(np.broadcast_shapes(*(np.shape(i) for i in inputs)))


SHAPE = (2, 3)
VALUES = np.arange(1.0, 7.0).reshape(SHAPE)


def sample(cls, variables):
    """A full object of `cls` over the variables, twins for equal variables."""
    x = MVar(np.array(variables[:6], dtype=object).reshape(SHAPE))
    y = MVar(np.array(variables[6:12], dtype=object).reshape(SHAPE))
    return {"MVar": x, "MLinExpr": 2.0 * x + 1.0, "MQuadExpr": x * y + x - 1.0,
            "MNLExpr": x.nl}[cls]


CELLS = {MLinExpr: LinExpr, MQuadExpr: QuadExpr, MNLExpr: NLExpr}


def cell_arrays(result):
    """(cells array, the type its cells must have) of a result and of its linear part."""
    arrays = [(vars(result)[name], CELLS[type(result)]) for name in ("_learr", "_qearr", "_nlearr")
              if vars(result).get(name) is not None]
    return arrays + (cell_arrays(result._ndle) if isinstance(result, MQuadExpr) else [])


def snapshot(result):
    if isinstance(result, MLinExpr):
        return mlinexpr_oracle.cells_of(result)
    if isinstance(result, MQuadExpr):
        return mquadexpr_oracle.cells_of(result)
    return nlexpr_oracle.forms(result)


OPERATORS = {"+": operator.add, "-": operator.sub, "*": operator.mul, "/": operator.truediv,
             "@": operator.matmul}

# (class, operator, side): the routes that keep NumPy's result of object arithmetic, and a
# product of each class whose operand holds objects, where NumPy's object product runs.
ROUTES = [
    ("MVar", "*", "left"), ("MVar", "*", "right"), ("MVar", "+", "left"),
    ("MVar", "-", "right"), ("MLinExpr", "+", "left"), ("MLinExpr", "+", "right"),
    ("MLinExpr", "-", "left"), ("MLinExpr", "-", "right"), ("MLinExpr", "@", "left"),
    ("MLinExpr", "@", "right"), ("MQuadExpr", "*", "left"), ("MQuadExpr", "*", "right"),
    ("MQuadExpr", "/", "left"), ("MQuadExpr", "+", "left"), ("MQuadExpr", "@", "right"),
    ("MNLExpr", "*", "left"), ("MNLExpr", "+", "right"), ("MNLExpr", "@", "left"),
]


def compute(e, name, side, operand):
    if name == "@":
        operand = operand.T.astype(object)
    op = OPERATORS[name]
    return op(e, operand) if side == "left" else op(operand, e)


WRAPPERS = {"ndarray subclass": lambda a: a.view(Subclass), "MaskedArray": np.ma.asarray}


# NumPy's own matrix product refuses a MaskedArray of two dimensions (ValueError).
@pytest.mark.parametrize("cls, name, side, wrapper", [
    (*route, wrapper) for route in ROUTES for wrapper in WRAPPERS
    if route[1] != "@" or wrapper != "MaskedArray"
])
def test_cells_arrays_are_plain_arrays_of_the_class_cells(cls, name, side, wrapper):
    wrap = WRAPPERS[wrapper]
    variables = make_vars(12)
    result = compute(sample(cls, variables), name, side, wrap(VALUES.copy()))
    for cells, cell_type in cell_arrays(result):
        assert type(cells) is np.ndarray and cells.dtype == object
        assert all(type(cell) is cell_type for cell in cells.flat)
    assert snapshot(result) == snapshot(compute(sample(cls, variables), name, side, VALUES.copy()))


@pytest.mark.parametrize("cls, name, side", [
    ("MVar", "*", "left"), ("MVar", "*", "right"), ("MLinExpr", "+", "left"),
    ("MQuadExpr", "*", "left"),
])
def test_a_result_of_other_cells_is_refused(cls, name, side):
    e = sample(cls, make_vars(12))
    state = (lambda: list(e._vararr.flat)) if isinstance(e, MVar) else (lambda: snapshot(e))
    before = state()
    with pytest.raises(TypeError, match="float"):
        compute(e, name, side, VALUES.copy().view(OtherCells))
    assert state() == before
