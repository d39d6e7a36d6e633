"""MQuadExpr multiplication and division: q * o, o * q, q *= o, q / o, q /= o, q @ M and M @ q
in both forms, against NumPy on object arrays of the scalar objects; the products of MVar and
MLinExpr that give quadratic results; products and quotients with expressions, which leave
the quadratic class."""
import numpy as np
import pytest
import scipy.sparse as sp
from decimal import Decimal

from quorixpy._arrayform import MLinExpr, MQuadExpr
from quorixpy._core import LinExpr, QuadExpr
from quorixpy._exception import QuorixError
from quorixpy._qrx import QRX

from helpers import MATRIX_KINDS, normalized, numeric_matrix
from mlinexpr_oracle import make_vars, scalars
from mquadexpr_oracle import cells_of, cells_of_array, oracle_of, terms_of
from mquadexpr_samples import (CONVERT, FORMS, PARTS, SHAPE, check_variant_calls, expr, mvar,
                               nonlinear_operands, numpy_side, snapshot)


# ---- division

@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("divisor, multiplier", [
    (2, 0.5), (4.0, 0.25), (np.float64(2.0), 0.5), (np.array([2.0]), np.array([0.5])),
], ids=["int", "float", "numpy float", "ndarray"])
def test_division_multiplies_by_the_reciprocal(form, divisor, multiplier):
    q = expr(form, SHAPE[form])
    expected = oracle_of(q) * multiplier
    assert cells_of(q / divisor) == cells_of_array(expected)
    target = q
    target /= divisor
    assert target is q and cells_of(q) == cells_of_array(expected)


def test_division_by_zero():
    q = expr("full", (2,))
    before = cells_of(q)
    for divide in [lambda: q / 0, lambda: q.__itruediv__(0.0)]:
        with pytest.raises(ZeroDivisionError):
            divide()
    assert cells_of(q) == before
    # An implicit zero of a sparse divisor is an infinite multiplier, which the compact
    # linear part refuses.
    assert q._ndle._is_compact
    with np.errstate(divide="ignore"), pytest.raises(QuorixError, match="infinite or NaN"):
        q / sp.csr_matrix(np.array([[1.0, 0.0]]))


@pytest.mark.parametrize("operand", [[1.0], "abc"])
def test_subtraction_and_division_decline_other_operands(operand):
    q = expr("full", (2,))
    assert q.__sub__(operand) is NotImplemented and q.__truediv__(operand) is NotImplemented
    assert q.__itruediv__(operand) is NotImplemented and q.__rtruediv__(operand) is NotImplemented


# ---- products with numbers and arrays

@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("factor", [3.0, 0.0, np.array([2.0]), np.array([[3.0]]), sp.csr_matrix([[2.0]])],
                         ids=["number", "zero", "ndarray", "2-d", "sparse"])
def test_products_against_numpy(form, factor):
    q = expr(form, SHAPE[form])
    before = snapshot(q)
    expected = oracle_of(q) * numpy_side(factor)
    r = q * factor
    assert cells_of(r) == cells_of_array(expected)
    assert cells_of(factor * q) == cells_of_array(expected)
    assert r._is_compact == (form == "compact") and cells_of(q) == before[1]


def test_products_that_grow_a_compact_expression():
    q = expr("compact", ())
    expected = oracle_of(q) * np.array([1.0, 2.0, 3.0])
    r = q * np.array([1.0, 2.0, 3.0])
    assert not r._is_compact and not q._is_compact and cells_of(r) == cells_of_array(expected)
    p = expr("full", (2,))
    assert (p * np.array([[1.0], [2.0]])).shape == (2, 2)
    assert isinstance(expr("full", ())._qearr * np.array(2.0), QuadExpr)
    assert (expr("full", ()) * np.array(2.0))._qearr.shape == ()


@pytest.mark.parametrize("form", FORMS)
def test_in_place_products(form):
    q = expr(form, SHAPE[form])
    expected = oracle_of(q) * 3.0
    target = q
    target *= 3.0
    assert target is q and q._is_compact == (form == "compact")
    assert cells_of(q) == cells_of_array(expected)
    if form == "compact":
        assert len(q._quadparts) == 1


def test_in_place_products_broadcast_along_rows_and_never_grow():
    q = expr("full", (2, 2))
    expected = oracle_of(q) * np.array([1.0, 2.0])
    q *= np.array([1.0, 2.0])
    assert cells_of(q) == cells_of_array(expected)
    expected = oracle_of(q) * np.eye(2)
    q *= sp.eye(2)
    assert cells_of(q) == cells_of_array(expected)
    for factor in [np.ones(3), np.ones((3, 2, 2))]:
        before = cells_of(q)
        with pytest.raises(ValueError):
            q *= factor
        assert cells_of(q) == before


@pytest.mark.parametrize("form, factor", [
    ("full", np.array([2, 3], dtype=object)), ("compact", Decimal("2")), ("compact", "2.5"),
    ("compact", np.array([np.inf])),
], ids=["object array", "decimal", "text", "infinite"])
def test_in_place_products_that_fail_change_nothing(form, factor):
    q = expr(form, (2,) if form == "full" else (1,))
    before = snapshot(q)
    with pytest.raises((TypeError, QuorixError)):
        q *= factor
    assert snapshot(q) == before


def in_place(q, operator, operand):
    if operator == "*=":
        q *= operand
    else:
        q /= operand


# (operator, an operand whose multipliers are infinite or NaN and that NumPy refuses for its
# shape or its type, the same operand with finite multipliers, NumPy's refusal of that one)
NON_FINITE_AND_REFUSED = {
    "wrong shape": ("*=", np.array([np.inf, 1.0, 1.0, 1.0]), np.ones(4), ValueError),
    "more dimensions": ("*=", np.full((2, 3), np.nan), np.ones((2, 3)), ValueError),
    "complex": ("*=", np.array([np.inf + 1j]), np.array([1 + 1j]), TypeError),
    "sparse of wrong shape": ("*=", sp.csr_matrix([[np.inf, 1.0, 1.0, 1.0]]),
                              sp.csr_matrix(np.ones((1, 4))), ValueError),
    "divisor of wrong shape": ("/=", np.array([0.0, 1.0, 1.0, 1.0]), np.ones(4), ValueError),
    "complex divisor": ("/=", np.array([0j]), np.array([1 + 1j]), TypeError),
    "sparse divisor of wrong shape": ("/=", sp.csr_matrix([[0.0, 1.0, 1.0, 1.0]]),
                                      sp.csr_matrix(np.ones((1, 4))), ValueError),
}


@pytest.mark.parametrize("form", ["compact", "full", "full, full linear part"])
@pytest.mark.parametrize("case", NON_FINITE_AND_REFUSED)
def test_in_place_products_test_the_multipliers_of_a_compact_linear_part_first(form, case):
    operator, operand, finite, numpy_refusal = NON_FINITE_AND_REFUSED[case]
    q = expr(form.split(",")[0], SHAPE[form.split(",")[0]])
    if form == "full, full linear part":
        q._ndle._convert_to_full()
    before = snapshot(q), q._ndle._is_compact
    expected = QuorixError if q._ndle._is_compact else numpy_refusal
    with np.errstate(divide="ignore", invalid="ignore"), pytest.raises(expected) as refusal:
        in_place(q, operator, operand)
    if expected is QuorixError:
        assert refusal.value.errno == QRX.ERROR_INVALID_ARGUMENT
        assert refusal.value.message == "Multiplier is infinite or NaN"
    assert (snapshot(q), q._ndle._is_compact) == before
    with pytest.raises(numpy_refusal):
        in_place(q, operator, finite)
    assert (snapshot(q), q._ndle._is_compact) == before


def test_in_place_products_of_expressions_without_elements():
    for q in [MQuadExpr.zeros(0), MQuadExpr._zeros_full((0, 3))]:
        q *= np.zeros(0) if q._is_compact else 2.0
        assert q.size == 0
    assert (expr("compact", (1,)) * np.zeros(0)).shape == (0,)


@pytest.mark.parametrize("factor", [2.0, np.array([2.0])])
def test_full_in_place_products_check_every_cell_first(factor):
    ndle = MLinExpr._zeros_full(2)
    ndle += 1.0
    q = MQuadExpr(qearr=np.array([QuadExpr(), LinExpr()], dtype=object), ndle=ndle)
    with pytest.raises(TypeError, match="Cannot convert"):
        q *= factor
    assert [terms_of(le) for le in q._ndle._learr] == [(1.0, {}, {})] * 2


def test_products_with_compact_forms_off(keep_quad_compact):
    q = expr("compact", ())
    keep_quad_compact(0)
    with pytest.raises(TypeError):
        q *= "abc"
    assert not q._is_compact


@pytest.mark.parametrize("operand", [[1.0, 2.0], "abc", None])
def test_products_decline_other_operands(operand):
    q = expr("full", (2,))
    assert q.__mul__(operand) is NotImplemented and q.__rmul__(operand) is NotImplemented
    assert q.__imul__(operand) is NotImplemented


# ---- matrix products

@pytest.mark.parametrize("form, shape, other", [
    ("compact", (1,), np.array([[3.0]])), ("compact", (1,), np.ones((1, 3))),
    ("full", (2, 3), np.arange(3.0)), ("full", (3,), np.arange(3.0)),
    ("full", (2, 3), sp.csr_matrix(np.arange(6.0).reshape(3, 2))),
])
def test_matrix_products_against_numpy(form, shape, other):
    q = expr(form, shape)
    expected = oracle_of(q) @ numpy_side(other)
    r = q @ other
    assert cells_of(r) == cells_of_array(expected)
    assert r._is_compact == (form == "compact" and r.size <= 1)


@pytest.mark.parametrize("form, shape, other", [
    ("compact", (1,), np.array([[3.0]])), ("full", (3, 2), np.arange(3.0)),
    ("full", (3,), sp.csr_matrix(np.ones((2, 3)))),
])
def test_reflected_matrix_products_against_numpy(form, shape, other):
    q = expr(form, shape)
    expected = numpy_side(other) @ oracle_of(q)
    assert cells_of(other @ q) == cells_of_array(expected)


# (form, shape of the expression, shape of the matrix) of expression @ matrix; matrix @
# expression takes both shapes reversed.
EVERY_MATRIX_SHAPES = [("compact", (1,), (1, 1)), ("compact", (1, 1), (1, 1)),
                       ("full", (2,), (2, 1)), ("full", (2,), (2, 3)), ("full", (3, 2), (2, 1)),
                       ("full", (2, 1), (1, 3))]


@pytest.mark.parametrize("kind", MATRIX_KINDS)
@pytest.mark.parametrize("form, shape, s_shape", EVERY_MATRIX_SHAPES)
@pytest.mark.parametrize("left", [True, False], ids=["q @ matrix", "matrix @ q"])
def test_matrix_products_with_every_matrix_class_equal_numpy_on_the_dense_matrix(
        kind, form, shape, s_shape, left):
    if not left:
        shape, s_shape = shape[::-1], s_shape[::-1]
    q = expr(form, shape)
    values = np.random.default_rng(5).integers(-3, 4, size=s_shape).astype(float)
    S = numeric_matrix(kind, values)
    r, expected = (q @ S, oracle_of(q) @ values) if left else (S @ q, values @ oracle_of(q))
    assert type(r) is MQuadExpr and cells_of(r) == cells_of_array(expected)


def stored_terms(cells):
    """Each QuadExpr or LinExpr of an array (or a single one) as its terms in the order they
    are stored: the constant and linear terms, then the quadratic terms."""
    def linear(le):
        return le.getConstant(), [(id(le.getVar(i)), le.getCoeff(i)) for i in range(le.size())]

    def quadratic(qe):
        return linear(qe.getLinExpr()), [(id(qe.getVar1(i)), id(qe.getVar2(i)), qe.getCoeff(i))
                                         for i in range(qe.size())]

    return [quadratic(c) if isinstance(c, QuadExpr) else linear(c)
            for c in np.asarray(cells, dtype=object).flat]


@pytest.mark.parametrize("shape, s_shape, left", [
    ((3,), (3,), True), ((2, 3), (3, 2), True), ((3,), (2, 3), False), ((3, 2), (3,), False),
])
def test_full_matrix_products_store_the_terms_of_numpys_product_in_its_order(shape, s_shape, left):
    q = expr("full", shape) * 1.0 + expr("full", shape, seed=1)  # each variable in two terms
    values = np.random.default_rng(2).integers(-2, 3, size=s_shape).astype(float)
    r = q @ values if left else values @ q
    expected = normalized(q._qearr @ values if left else values @ q._qearr)
    assert type(r) is MQuadExpr and r.shape == expected.shape
    assert stored_terms(r._qearr) == stored_terms(expected)


@pytest.mark.parametrize("make", [
    lambda e, f, x: (e((3,)), x(3)), lambda e, f, x: (e((2, 3)), x(3, 2)),
    lambda e, f, x: (x(3), e((3, 2))), lambda e, f, x: (x(2, 3), e((3,))),
    lambda e, f, x: (e((3,)), f((3,))), lambda e, f, x: (e((2, 3)), f((3, 2))[::-1]),
], ids=["E @ V", "E @ V, matrices", "V @ E", "V @ E, matrix @ vector", "E @ E",
        "E @ E, reversed view"])
def test_full_linear_matrix_products_store_the_terms_of_numpys_product_in_its_order(make):
    shared = mvar(3)
    A = np.random.default_rng(3).integers(-2, 3, size=(6, 3)).astype(float)

    def linear(shape, seed):  # full, every cell over the same three variables
        cells = (A[:int(np.prod(shape))] * (seed + 1) @ shared + 1.0)._to_full()._learr
        return MLinExpr(cells.reshape(shape))

    a, b = make(lambda shape: linear(shape, 0), lambda shape: linear(shape, 1), mvar)
    r = a @ b
    mixed = np.asarray(numpy_side(a) @ numpy_side(b))
    linear_parts = MLinExpr._split_lin_quad(mixed)
    assert type(r) is MQuadExpr and r.shape == mixed.shape
    assert stored_terms(r._qearr) == stored_terms(mixed)
    assert stored_terms(r._ndle._learr) == stored_terms(linear_parts)


@pytest.mark.parametrize("form", FORMS)
def test_matrix_products_without_terms_are_zero(form):
    q = expr(form, (1,)) if form == "compact" else expr(form, (2, 0)) if False else MQuadExpr._zeros_full((2, 0))
    r = q @ np.zeros((q.shape[-1], 3))
    assert r.shape == (3,) if q.ndim == 1 else r.shape == (2, 3)
    assert all(c == (0.0, {}, {}) for c in cells_of(r)[1]) or form == "compact"
    with pytest.raises(ValueError, match="Mismatching inner dimensions"):
        expr("full", (3,)) @ np.ones(4)


@pytest.mark.parametrize("operand", [2.0, [1.0], "abc"])
def test_matrix_products_decline_other_operands(operand):
    q = expr("full", (2,))
    assert q.__matmul__(operand) is NotImplemented and q.__rmatmul__(operand) is NotImplemented


# ---- products of linear objects that give quadratic results

@pytest.mark.parametrize("left, right", [((3,), (3,)), ((2, 1), (1, 3)), ((1,), ()), ((0,), (1,))])
def test_products_of_matrix_variables(left, right):
    x, y = mvar(*left), mvar(*right)
    assert cells_of(x * y) == cells_of_array(scalars(x) * scalars(y))
    assert cells_of(y * x) == cells_of_array(scalars(y) * scalars(x))


@pytest.mark.parametrize("operand", ["mvar", "var", "linexpr", "mlinexpr", "compact"])
def test_elementwise_products_of_linear_expressions(operand):
    e = 2.0 * mvar(3) + 1.0
    e_full = e._to_full()
    x = mvar(3)
    v = make_vars(1)[0]
    other = {"mvar": x, "var": v, "linexpr": 3.0 * v + 2.0, "mlinexpr": (x * 2.0)._to_full(),
             "compact": x * 2.0 - 1.0}[operand]
    expected = e_full._learr * numpy_side(other)
    for left in [e, e_full]:
        r = left * other
        assert isinstance(r, MQuadExpr) and not r._is_compact
        assert cells_of(r) == cells_of_array(expected)
    assert cells_of(other * e) == cells_of_array(expected)
    assert e._is_compact


def test_elementwise_square_of_zero_dimensional_expressions():
    e = 2.0 * mvar(1)[0] + 1.0
    r = e * e
    assert r.shape == () and cells_of(r) == cells_of_array(e._to_full()._learr * e._to_full()._learr)
    assert cells_of(e ** 2) == cells_of(r)


def test_quadratic_forms_through_the_operators_stay_compact():
    x = mvar(4)
    Q = sp.random(4, 4, density=0.5, random_state=0, format="csr")
    c = np.arange(4.0)
    q = x @ Q @ x + c @ x + 5.0
    assert isinstance(q, MQuadExpr) and q._is_compact and len(q._quadparts) == 1
    expected = scalars(x) @ Q.toarray() @ scalars(x) + c @ scalars(x) + 5.0
    assert cells_of(q) == cells_of_array(expected)
    assert cells_of(x @ x) == cells_of_array(scalars(x) @ scalars(x))


@pytest.mark.parametrize("stored", [
    sp.csr_matrix(([1.0, 2.0, 3.0, 0.0], [2, 0, 2, 1], [0, 3, 3, 4]), shape=(3, 3)),
    sp.csr_matrix((3, 3)),
    sp.csr_matrix((np.ones(3), np.array([0, 1, 2], dtype=np.int64), np.arange(4, dtype=np.int64))),
], ids=["unsorted-duplicates-zero", "no-entries", "int64-indices"])
def test_linear_times_variables_holds_a_coordinate_copy_of_the_linear_matrix(stored):
    e = MLinExpr._from_compact_affine_expr(A=np.eye(3), x_right=mvar(3))
    e._matmulparts = [(stored, mvar(3))]
    q = e @ mvar(3)
    [(_, Q, _)] = q._quadparts
    expected = sp.coo_matrix(stored, copy=True)
    assert type(Q) is sp.coo_matrix and Q.shape == expected.shape
    assert Q.has_canonical_format == expected.has_canonical_format
    for name in ("data", "row", "col"):
        mine, theirs = getattr(Q, name), getattr(expected, name)
        assert mine.dtype == theirs.dtype and mine.tolist() == theirs.tolist()
    assert not np.shares_memory(Q.data, stored.data) and not np.shares_memory(Q.col, stored.indices)


@pytest.mark.parametrize("left, right", [
    ("compact", "mvar"), ("full", "mvar"), ("compact", "compact"), ("full", "full"),
    ("mvar", "compact"), ("mvar", "full"),
])
def test_matrix_products_of_linear_objects(left, right):
    x, y, z = mvar(3), mvar(3), mvar(2, 3)
    A = np.arange(9.0).reshape(3, 3)
    make = {"compact": lambda: A @ x + 1.0, "full": lambda: (A @ x + 1.0)._to_full(), "mvar": lambda: y}
    a, b = make[left](), make[right]()
    expected = numpy_side(a) @ numpy_side(b)
    r = a @ b
    assert isinstance(r, MQuadExpr) and cells_of(r) == cells_of_array(expected)
    assert r._is_compact == (left != "full" and right != "full")
    if left != "mvar":
        expected = numpy_side(z) @ numpy_side(a)
        assert cells_of(z @ a) == cells_of_array(expected)


# ---- results that leave the quadratic class

@pytest.mark.parametrize("name", ["Var", "LinExpr", "QuadExpr", "NLExpr", "MVar", "MLinExpr",
                                  "MQuadExpr"])
@pytest.mark.parametrize("form", FORMS)
def test_products_and_quotients_with_expressions_are_nonlinear(form, name):
    from quorixpy._arrayform import MNLExpr
    q = expr(form, SHAPE[form])
    before = snapshot(q)
    operand = nonlinear_operands()[name]
    results = [q * operand, operand * q, q / operand]
    if name == "NLExpr":
        results += [q + operand, operand + q, q - operand, operand - q]
    assert all(isinstance(r, MNLExpr) for r in results)
    assert snapshot(q) == before


# ---- the variants are looked up on the expression

OPERATORS = {
    "*=": lambda q, o: q.__imul__(o), "*": lambda q, o: q * o, "r*": lambda q, o: o * q,
    "/": lambda q, o: q / o, "/=": lambda q, o: q.__itruediv__(o),
    "@": lambda q, o: q @ o, "r@": lambda q, o: o @ q,
}


VARIANTS = [
    ("*=", "number", "compact", ["_imul_compact_scalar", "_extract_xQy", "_concat_quadparts"]),
    ("*=", "array", "compact", ["_imul_compact_ndarray", "_extract_xQy", "_concat_quadparts"]),
    ("*=", "sparse", "compact", ["_imul_compact_ndarray", "_extract_xQy", "_concat_quadparts"]),
    ("*=", "number", "full", ["_convert_to_full", "_imul_full_scalar"]),
    ("*=", "array", "full", ["_convert_to_full", "_imul_full_ndarray"]),
    ("*=", "sparse", "full", ["_convert_to_full", "_imul_full_ndarray"]),
    ("*=", "number", "compact, class keeping none", [*CONVERT, "_imul_full_scalar"]),
    ("/=", "number", "compact", ["_imul_compact_scalar", "_extract_xQy", "_concat_quadparts"]),
    ("*", "array", "compact", ["_mul_compact_ndarray", *PARTS]),
    ("*", "larger array", "compact", ["_mul_compact_ndarray", *CONVERT, "_mul_full_ndarray"]),
    ("*", "sparse", "full", ["_convert_to_full", "_mul_full_ndarray"]),
    ("*", "number", "compact", ["_copy_compact", *PARTS]),
    ("*", "number", "full", ["_convert_to_full", "_copy_full"]),
    ("*", "array", "compact, class keeping none", [*CONVERT, "_mul_full_ndarray"]),
    ("r*", "array", "full", ["_convert_to_full", "_mul_full_ndarray"]),
    ("/", "array", "compact", ["_mul_compact_ndarray", *PARTS]),
    ("@", "right factor", "compact", ["_matmul_compact_ndarray_or_spmatrix", *PARTS]),
    ("@", "right sparse factor", "compact", ["_matmul_compact_ndarray_or_spmatrix", *PARTS]),
    ("@", "wide right factor", "compact",
     ["_matmul_compact_ndarray_or_spmatrix", *CONVERT, "_matmul_full_ndarray_or_spmatrix"]),
    ("@", "right sparse factor", "full", ["_convert_to_full", "_matmul_full_ndarray_or_spmatrix"]),
    ("@", "right factor", "compact, class keeping none",
     [*CONVERT, "_matmul_full_ndarray_or_spmatrix"]),
    ("r@", "left factor", "compact", ["_rmatmul_compact_ndarray_or_spmatrix", *PARTS]),
    ("r@", "tall left factor", "compact",
     ["_rmatmul_compact_ndarray_or_spmatrix", *CONVERT, "_rmatmul_full_ndarray_or_spmatrix"]),
    ("r@", "left sparse factor", "full", ["_convert_to_full", "_rmatmul_full_ndarray_or_spmatrix"]),
    ("r@", "left factor", "compact, class keeping none",
     [*CONVERT, "_rmatmul_full_ndarray_or_spmatrix"]),
]


@pytest.mark.parametrize("op, kind, form, expected", VARIANTS,
                         ids=[" ".join(row[:3]) for row in VARIANTS])
def test_operators_call_the_variants_of_the_object(op, kind, form, expected, keep_quad_compact):
    check_variant_calls(OPERATORS[op], kind, form, expected, keep_quad_compact)


def quadratic_state_of(q):
    """Every state field of a compact MQuadExpr, by value: the linear part's constants and
    matrices, and each triple's matrix arrays and variables."""
    ndle = q._ndle
    linear = [(A.data.tolist(), A.indices.tolist(), A.indptr.tolist()) for A, _ in ndle._matmulparts]
    triples = [(list(x._vararr.flat), Q.data.tolist(), Q.row.tolist(), Q.col.tolist(),
                list(y._vararr.flat)) for x, Q, y in q._quadparts]
    return ndle._const.tolist(), linear, triples


@pytest.mark.parametrize("factor", [3.0, 2, np.float64(4.0), np.array(6.0)],
                         ids=["float", "int", "numpy float", "zero-dimensional array"])
def test_compact_in_place_products_with_read_only_values_change_nothing(factor):
    q = expr("compact", (1,))
    q._concat_quadparts()
    (_, Q, _), = q._quadparts
    Q.data.flags.writeable = False
    before = quadratic_state_of(q)
    with pytest.raises(ValueError, match="output array is read-only"):
        q *= factor
    assert quadratic_state_of(q) == before


# The linear part is scaled first: triple values that cannot take the product are refused before.
@pytest.mark.parametrize("dtype", [np.int64, object])
@pytest.mark.parametrize("factor", [3.0, 2, np.float32(4.0), np.array([6.0])],
                         ids=["float", "int", "numpy float32", "one-element array"])
def test_compact_in_place_products_refuse_values_of_no_floats_and_change_nothing(dtype, factor):
    q = expr("compact", (1,))
    q._concat_quadparts()
    (_, Q, _), = q._quadparts
    Q.data = Q.data.astype(dtype)
    before = quadratic_state_of(q)
    with pytest.raises(TypeError, match="expected an array of floats"):
        q *= factor
    assert quadratic_state_of(q) == before
