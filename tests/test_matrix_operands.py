"""A numpy.matrix operand of every matrix class is read as the plain array it views: in each
operator, on either side, in both forms and in element assignment, the result equals the one
for numpy.asarray of the matrix (elementwise `*`, NumPy's broadcasting) and holds no
numpy.matrix as a cell array."""
import operator

import numpy as np
import pytest

from quorixpy._arrayform import MLinExpr, MNLExpr, MQuadExpr, MVar
from quorixpy._core import TempConstr

import mlinexpr_oracle
import mquadexpr_oracle
import nlexpr_oracle
from helpers import numeric_matrix
from mlinexpr_oracle import make_vars


def sample(kind, shape, variables):
    """An operand of `kind` ("MLinExpr full", ...) over the given variables, so that two calls
    build twins over the same variables."""
    n = int(np.prod(shape))
    x = MVar(np.array(variables[:n], dtype=object).reshape(shape))
    cls, _, form = kind.partition(" ")
    if cls == "MVar":
        return x
    if cls == "MNLExpr":
        return x.nl
    if cls == "MLinExpr":
        e = 2.0 * x + 1.0
        e = e._to_full() if form == "full" and e._is_compact else e
    elif form == "compact":
        e = MQuadExpr.zeros(shape)
        u, v = (MVar(np.array(variables[k:k + 2], dtype=object)) for k in (n, n + 2))
        e._add_quadpart(u, np.arange(1.0, 5.0).reshape(2, 2), v)
        e = e + 2.0 * x
    else:
        y = MVar(np.array(variables[n:2 * n], dtype=object).reshape(shape))
        e = MQuadExpr._from_mvar_times_mvar(x, y, force_full=True) + x
    assert e._is_compact == (form == "compact")
    return e


CELL_FIELDS = ("_vararr", "_learr", "_const", "_qearr", "_nlearr")


def cell_arrays(result):
    """The arrays a result holds, its linear part's and a constraint's sides included."""
    if isinstance(result, TempConstr):
        return cell_arrays(result._lhs) + cell_arrays(result._rhs)
    if isinstance(result, np.ndarray):
        return [result]
    found = [vars(result)[name] for name in CELL_FIELDS if name in vars(result)]
    return found + (cell_arrays(result._ndle) if isinstance(result, MQuadExpr) else [])


def snapshot(result):
    """What a result holds, in terms that twins over the same variables share."""
    if isinstance(result, TempConstr):
        return result._sense, snapshot(result._lhs), snapshot(result._rhs)
    if isinstance(result, np.ndarray):
        return result.shape, result.tolist()
    if isinstance(result, MVar):
        return result.shape, [id(v) for v in result._vararr.flat]
    if isinstance(result, MLinExpr):
        return result._is_compact, mlinexpr_oracle.cells_of(result)
    if isinstance(result, MQuadExpr):
        return result._is_compact, mquadexpr_oracle.cells_of(result)
    assert isinstance(result, MNLExpr)
    return nlexpr_oracle.forms(result)


def outcome(compute):
    try:
        result = compute()
    except Exception as error:
        return type(error), str(error)
    assert not any(isinstance(a, np.matrix) for a in cell_arrays(result))
    return type(result), [type(a) for a in cell_arrays(result)], snapshot(result)


def check_twins(compute, values):
    """compute(operand) for a numpy.matrix of `values` and for the plain array: the same
    outcome, an error included."""
    variables = make_vars(12)
    matrix = numeric_matrix("numpy.matrix", values)
    assert outcome(lambda: compute(matrix, variables)) == outcome(lambda: compute(values, variables))


OPERATORS = {
    "+": operator.add, "-": operator.sub, "*": operator.mul, "/": operator.truediv,
    "@": operator.matmul, "**": operator.pow, "<=": operator.le, ">=": operator.ge,
    "==": operator.eq, "+=": operator.iadd, "-=": operator.isub, "*=": operator.imul,
    "/=": operator.itruediv,
}
# A numpy.matrix on the left of `**` raises itself to a matrix power before the reflected
# operator is asked; in-place operators have the expression on the left.
LEFT_ONLY = {"**", "+=", "-=", "*=", "/="}

# (expression shape, matrix shape): a square matrix, whose `*` is the matrix product; a row
# beside a vector, which broadcasts to (1, 3) and which a matrix keeps two-dimensional when
# reshaped; a single element, the shape the compact forms of MQuadExpr take.
SHAPES = [((2, 2), (2, 2)), ((3,), (1, 3)), ((1,), (1, 1))]
KINDS = {
    "MVar": SHAPES, "MLinExpr compact": SHAPES[1:], "MLinExpr full": SHAPES,
    "MQuadExpr compact": SHAPES[2:], "MQuadExpr full": SHAPES, "MNLExpr": SHAPES,
}

OPERATOR_CASES = [
    pytest.param(kind, shape, matrix_shape, name, side,
                 id=f"{kind}-{name}-{side}-{shape}-{matrix_shape}")
    for kind, shapes in KINDS.items() for shape, matrix_shape in shapes
    for name in OPERATORS for side in ("left", "right")
    if side == "left" or name not in LEFT_ONLY
]


@pytest.mark.parametrize("kind, shape, matrix_shape, name, side", OPERATOR_CASES)
def test_operators_read_a_numpy_matrix_as_its_plain_array(kind, shape, matrix_shape, name, side):
    op = OPERATORS[name]

    def compute(operand, variables):
        e = sample(kind, shape, variables)
        return op(e, operand) if side == "left" else op(operand, e)

    check_twins(compute, np.arange(1.0, 1.0 + np.prod(matrix_shape)).reshape(matrix_shape))


class MatrixSubclass(np.matrix):
    """A numpy.matrix of a class of its own, which NumPy's functions keep."""


@pytest.mark.parametrize("name", ["*", "+", "<=", "*="])
@pytest.mark.parametrize("kind", ["MVar", "MLinExpr compact", "MLinExpr full", "MQuadExpr full",
                                  "MNLExpr"])
def test_a_subclass_of_numpy_matrix_is_read_as_its_plain_array(kind, name):
    op, variables = OPERATORS[name], make_vars(12)
    values = np.arange(1.0, 4.0).reshape(1, 3)
    matrix = values.view(MatrixSubclass)
    assert type(matrix) is MatrixSubclass
    assert outcome(lambda: op(sample(kind, (3,), variables), matrix)) == \
        outcome(lambda: op(sample(kind, (3,), variables), values))


@pytest.mark.parametrize("kind, shape, index, matrix_shape", [
    ("MLinExpr compact", (3,), Ellipsis, (1, 3)),
    ("MLinExpr full", (3,), Ellipsis, (1, 3)),
    ("MLinExpr full", (3,), slice(None), (1, 3)),
    ("MLinExpr full", (2, 3), 0, (1, 3)),
    ("MLinExpr full", (2, 2), Ellipsis, (2, 2)),
    ("MQuadExpr compact", (1,), Ellipsis, (1, 1)),
    ("MQuadExpr full", (3,), Ellipsis, (1, 3)),
    ("MQuadExpr full", (2, 3), 0, (1, 3)),
    ("MNLExpr", (3,), Ellipsis, (1, 3)),
    ("MNLExpr", (2, 3), 0, (1, 3)),
])
def test_element_assignment_reads_a_numpy_matrix_as_its_plain_array(kind, shape, index,
                                                                     matrix_shape):
    def compute(operand, variables):
        e = sample(kind, shape, variables)
        e[index] = operand
        return e

    check_twins(compute, np.arange(1.0, 1.0 + np.prod(matrix_shape)).reshape(matrix_shape))


def test_cells_of_a_sum_with_a_numpy_matrix_iterate_as_plain_cells():
    x = MVar(np.array(make_vars(3), dtype=object))
    f = (x + 0.0)._to_full() + numeric_matrix("numpy.matrix", [[1.0, 2.0, 3.0]])
    assert f[0].shape == (3,) and len(list(f[0])) == 3


def test_a_matrix_product_result_takes_the_column_sums_of_its_numpy_matrix():
    A = numeric_matrix("numpy.matrix", np.arange(9.0).reshape(3, 3))
    e = A @ MVar(np.array(make_vars(3), dtype=object))
    e[:] = A.sum(axis=0)
    assert mlinexpr_oracle.cells_of(e) == ((3,), [(9.0, {}), (12.0, {}), (15.0, {})])
