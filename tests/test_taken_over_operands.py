"""Operands the matrix classes decline stay declined: pandas' objects and SciPy's *_matrix
classes would take a whole matrix object for one scalar of theirs in their reflected operators.
pandas' operators defer to the classes' `__pandas_priority__`, so that the interpreter refuses
the pair (TypeError), and MNLExpr refuses a sparse matrix elementwise itself; nothing returns a
pandas or SciPy object, and no operand changes."""
import operator

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

from quorixpy._arrayform import MLinExpr, MNLExpr, MQuadExpr, MVar
from quorixpy._core import TempConstr

import mlinexpr_oracle
import mquadexpr_oracle
import nlexpr_oracle
from mlinexpr_oracle import make_vars

VALUES = np.arange(1.0, 10.0).reshape(3, 3)


def sample(kind):
    """An object of `kind` ("MLinExpr compact", ...): of shape (3,) for the compact forms and a
    1-D MVar (the compact MQuadExpr x @ y has shape ()), else (3, 3)."""
    cls, _, form = kind.partition(" ")
    shape = (3,) if form in ("compact", "1-D") else (3, 3)
    variables = np.array(make_vars(18), dtype=object)
    x, y = (MVar(variables[k:k + 9][:int(np.prod(shape))].reshape(shape)) for k in (0, 9))
    if cls == "MVar":
        return x
    if cls == "MNLExpr":
        return x.nl
    if cls == "MLinExpr":
        return 2.0 * x + 1.0
    return x @ y + 1.0 if form == "compact" else x * y + x


def snapshot(obj):
    if isinstance(obj, MVar):
        return list(obj._vararr.flat)
    if isinstance(obj, MLinExpr):
        return mlinexpr_oracle.cells_of(obj)
    if isinstance(obj, MQuadExpr):
        return mquadexpr_oracle.cells_of(obj)
    if isinstance(obj, MNLExpr):
        return nlexpr_oracle.forms(obj)
    if sp.issparse(obj):
        return obj.toarray().tolist()
    return obj.to_numpy().tolist()


KINDS = ["MVar 1-D", "MVar 2-D", "MLinExpr compact", "MLinExpr full", "MQuadExpr compact",
         "MQuadExpr full", "MNLExpr"]
PANDAS = {"Series": lambda: pd.Series(VALUES[0]), "DataFrame": lambda: pd.DataFrame(VALUES)}
OPERATORS = {"*": operator.mul, "+": operator.add, "-": operator.sub, "/": operator.truediv,
             "**": operator.pow, "*=": operator.imul, "+=": operator.iadd}


def check_refused(kind, make_operand, name, side, message=None):
    e, operand = sample(kind), make_operand()
    before = snapshot(e), snapshot(operand)
    with pytest.raises(TypeError, match=message) as refusal:
        OPERATORS[name](e, operand) if side == "left" else OPERATORS[name](operand, e)
    assert refusal.type is TypeError
    assert (snapshot(e), snapshot(operand)) == before


@pytest.mark.parametrize("operand", PANDAS)
@pytest.mark.parametrize("name, side", [
    (name, side) for name in OPERATORS for side in ("left", "right")
    if side == "left" or "=" not in name
])
@pytest.mark.parametrize("kind", KINDS)
def test_pandas_operands_are_refused(kind, name, side, operand):
    check_refused(kind, PANDAS[operand], name, side)


# pandas' matrix product does not defer: it reads the object as a zero-dimensional array and
# refuses its shape itself.
@pytest.mark.parametrize("operand", PANDAS)
@pytest.mark.parametrize("side", ["left", "right"])
@pytest.mark.parametrize("kind", ["MVar 1-D", "MLinExpr compact", "MQuadExpr full", "MNLExpr"])
def test_a_matrix_product_with_pandas_builds_nothing(kind, side, operand):
    e, other = sample(kind), PANDAS[operand]()
    with pytest.raises(IndexError):
        e @ other if side == "left" else other @ e


# A comparison keeps the pandas object as its right-hand side on either side, as it keeps any
# other object; pandas builds no object of comparisons.
@pytest.mark.parametrize("operand", PANDAS)
@pytest.mark.parametrize("name, sense, mirrored", [
    ("<=", "<", ">"), (">=", ">", "<"), ("==", "=", "="),
])
@pytest.mark.parametrize("kind", ["MVar 2-D", "MLinExpr full", "MQuadExpr compact"])
def test_comparisons_with_pandas_keep_it_as_the_right_side(kind, name, sense, mirrored, operand):
    compare = {"<=": operator.le, ">=": operator.ge, "==": operator.eq}[name]
    e, other = sample(kind), PANDAS[operand]()
    for result, expected_sense in ((compare(e, other), sense), (compare(other, e), mirrored)):
        assert isinstance(result, TempConstr)
        assert result._lhs is e and result._rhs is other and result._sense == expected_sense


SPARSE = {f"{name}_{form}": getattr(sp, f"{name}_{form}")
          for name in ("csr", "csc", "coo", "bsr", "dia", "lil", "dok")
          for form in ("matrix", "array")}


# Every format on the routes where SciPy's *_matrix classes take the expression over; the
# other operators for one format of each kind (SciPy's own `**` refuses a sparse base first).
@pytest.mark.parametrize("operand, name, side", [
    *((operand, name, side) for operand in SPARSE
      for name, side in (("*", "left"), ("*", "right"), ("*=", "left"))),
    *((operand, name, side) for operand in ("csr_matrix", "csr_array")
      for name in ("+", "-", "/", "**", "+=") for side in ("left", "right")
      if side == "left" or name in ("+", "-", "/")),
])
def test_mnlexpr_refuses_sparse_matrices_elementwise(operand, name, side):
    check_refused("MNLExpr", lambda: SPARSE[operand](VALUES), name, side,
                  "MNLExpr takes no sparse matrix")
