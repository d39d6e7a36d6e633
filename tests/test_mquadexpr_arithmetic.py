"""MQuadExpr operators: addition, subtraction, products, matrix products, division,
comparisons, signs and powers, in both forms, against NumPy on object arrays of the scalar
objects; and the products of MVar and MLinExpr that give quadratic results."""
import numpy as np
import pytest
import scipy.sparse as sp
from decimal import Decimal

from quorixpy._arrayform import MLinExpr, MQuadExpr, MVar
from quorixpy._core import LinExpr, QuadExpr, TempConstr
from quorixpy._exception import QuorixError
from quorixpy._qrx import QRX

from helpers import MATRIX_KINDS, numeric_matrix, outcome_in_child, recording_subclass
from mlinexpr_oracle import make_vars, scalars
from mquadexpr_oracle import cells_of, cells_of_array, oracle_of, terms_of



def mvar(*shape):
    return MVar(np.array(make_vars(int(np.prod(shape))), dtype=object).reshape(shape))


def expr(form, shape, seed=0):
    """An expression with quadratic, linear and constant terms: compact (one element, two
    triples) or full."""
    rng = np.random.default_rng(seed)
    if form == "compact":
        q = MQuadExpr.zeros(shape)
        for k in range(2):
            q._add_quadpart(mvar(2), rng.integers(1, 4, size=(2, 2)).astype(float), mvar(2))
        q += 2.0 * mvar(*shape) + 1.0
        return q
    x, y = mvar(*shape), mvar(*shape)
    q = MQuadExpr._from_mvar_times_mvar(x, y, force_full=True)
    q *= rng.integers(1, 4, size=shape).astype(float)
    return q + 3.0 * x - 1.0


def snapshot(q):
    return q._is_compact, cells_of(q)


FORMS = ["compact", "full"]
SHAPE = {"compact": (1,), "full": (3,)}


# ---- addition

def linear_operands(shape):
    v = make_vars(1)[0]
    return [2.5, np.arange(1.0, 1.0 + np.prod(shape)).reshape(shape), v, 2.0 * v + 1.0,
            mvar(*shape), 2.0 * mvar(*shape) + 1.0, sp.csr_matrix(np.ones((1,) + shape[-1:]))]


def numpy_side(operand):
    if isinstance(operand, MVar):
        return scalars(operand)
    if isinstance(operand, MLinExpr):
        full = operand._to_full() if operand._is_compact else operand
        return full._learr
    if isinstance(operand, MQuadExpr):
        return oracle_of(operand)
    if sp.issparse(operand):
        return operand.toarray()
    return operand


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("k", range(7), ids=["number", "ndarray", "Var", "LinExpr", "MVar",
                                              "MLinExpr", "sparse"])
def test_sums_with_linear_operands_against_numpy(form, k):
    q = expr(form, SHAPE[form])
    operand = linear_operands(SHAPE[form])[k]
    before = snapshot(q)
    expected = oracle_of(q) + numpy_side(operand)
    assert cells_of(q + operand) == cells_of_array(expected)
    assert cells_of(operand + q) == cells_of_array(numpy_side(operand) + oracle_of(q))
    assert cells_of(q) == before[1]


@pytest.mark.parametrize("left, right", [
    (("compact", ()), ("compact", ())), (("compact", ()), ("full", (3,))),
    (("full", (2, 1)), ("full", (3,))), (("full", (3,)), ("compact", (1,))),
])
def test_sums_of_quadratic_expressions_against_numpy(left, right):
    q, p = expr(*left), expr(*right, seed=1)
    expected = oracle_of(q) + oracle_of(p)
    before_q, before_p = cells_of(q), cells_of(p)
    r = q + p
    assert cells_of(r) == cells_of_array(expected)
    assert r._is_compact == (q._is_compact and p._is_compact)
    if r._is_compact:
        assert len(r._quadparts) == 1
    r += 1.0
    assert cells_of(q) == before_q and cells_of(p) == before_p


def test_compact_sums_keep_at_most_one_triple_and_copy_it():
    none, one = MQuadExpr.zeros(()), mvar(1) * mvar(1)
    assert (none + none)._quadparts == []
    r = none + one
    assert len(r._quadparts) == 1 and r._quadparts[0][1] is not one._quadparts[0][1]


def test_compact_plus_array_becomes_full_when_the_shape_grows():
    q = expr("compact", ())
    r = q + np.ones(3)
    assert not r._is_compact and q._is_compact
    assert len({id(c) for c in r._qearr.flat}) == 3
    assert (q + np.ones((1, 1)))._is_compact


@pytest.mark.parametrize("operand", [np.zeros(0), np.zeros((0, 5)), MQuadExpr.zeros(0)])
def test_sums_without_elements_are_empty(operand):
    q = expr("compact", (1,))
    r = q + operand
    assert r.size == 0 and cells_of(r)[1] == []
    if r._is_compact:
        assert r._quadparts == []


@pytest.mark.parametrize("operand", [[1.0, 2.0], "abc", object()])
def test_sums_with_other_operands_fail(operand):
    q = expr("full", (2,))
    with pytest.raises(TypeError):
        q + operand
    with pytest.raises(TypeError):
        q += operand


def test_compact_forms_off_turn_self_full_first(keep_quad_compact):
    q = expr("compact", ())
    keep_quad_compact(0)
    r = q + 1.0
    assert not q._is_compact and not r._is_compact


# ---- in-place addition

@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("k", [0, 1, 2, 3, 5], ids=["number", "ndarray", "Var", "LinExpr",
                                                    "MLinExpr"])
def test_in_place_sums_keep_the_object_and_its_form(form, k):
    q = expr(form, SHAPE[form])
    operand = linear_operands(SHAPE[form])[k]
    expected = oracle_of(q) + numpy_side(operand)
    target = q
    target += operand
    assert target is q and q._is_compact == (form == "compact")
    assert cells_of(q) == cells_of_array(expected)


def test_in_place_sum_of_compact_expressions_appends_one_merged_copy():
    q, p = expr("compact", ()), expr("compact", (), seed=1)
    expected = oracle_of(q + p)
    assert len(q._quadparts) == 2 and len(p._quadparts) == 2
    q += p
    assert len(q._quadparts) == 3 and len(p._quadparts) == 1
    assert cells_of(q) == cells_of_array(expected)


def test_in_place_sums_with_sparse_matrices_never_grow_the_shape():
    q = expr("full", (3,))
    before = cells_of(q)
    with pytest.raises(ValueError):
        q += sp.csr_matrix(np.ones((1, 3)))
    assert cells_of(q) == before
    p = expr("full", (2, 3))
    expected = oracle_of(p) + np.ones((2, 3))
    p += sp.csr_matrix(np.ones((2, 3)))
    assert cells_of(p) == cells_of_array(expected)


def test_in_place_sum_with_a_quadexpr_makes_compact_full():
    q = expr("compact", (1,))
    x, y = make_vars(2)
    qe = 2.0 * x * y + x + 1.0
    expected = oracle_of(q) + qe
    q += qe
    assert not q._is_compact and cells_of(q) == cells_of_array(expected)
    assert terms_of(qe)[0] == 1.0


@pytest.mark.parametrize("shape", [(3,), (2, 1)])
def test_in_place_sums_broadcast_the_operand(shape):
    q, p = expr("full", (2, 3)), expr("full", shape, seed=1)
    expected = oracle_of(q) + oracle_of(p)
    before = cells_of(p)
    q += p
    assert q.shape == (2, 3) and cells_of(q) == cells_of_array(expected)
    assert cells_of(p) == before


@pytest.mark.parametrize("shape", [(2, 3), (1, 3)])
def test_in_place_sums_never_grow_the_shape(shape):
    q = expr("full", (3,))
    before = cells_of(q)
    with pytest.raises(ValueError):
        q += expr("full", shape)
    assert cells_of(q) == before


def test_in_place_sum_with_itself_and_with_a_view():
    q = expr("full", (3,))
    expected = oracle_of(q) + oracle_of(q)
    q += q
    assert cells_of(q) == cells_of_array(expected)
    q = expr("full", (3,))
    expected = oracle_of(q)
    expected[1:] = expected[1:] + expected[:-1]
    q[1:] += q[:-1]
    assert cells_of(q) == cells_of_array(expected)


@pytest.mark.parametrize("part", [
    pytest.param(lambda q: q[0], id="one element"),
    pytest.param(lambda q: q[1], id="middle element"),
    pytest.param(lambda q: q[1:2], id="one-element view"),
])
def test_in_place_sum_with_an_element_of_itself_reads_it_as_it_was(part):
    q = expr("full", (3,))
    expected = oracle_of(q)
    expected = expected + oracle_of(part(q))
    q += part(q)
    assert cells_of(q) == cells_of_array(expected)


def test_in_place_sum_with_a_matrix_variable_rebinds():
    q = expr("compact", ())
    old = q
    before = cells_of(q)
    x = mvar(3)
    q += x
    assert q is not old and q.shape == (3,) and cells_of(old) == before


@pytest.mark.parametrize("operand", [expr("full", ()), expr("compact", ()), make_vars(2)[0] * make_vars(1)[0]])
def test_in_place_sums_into_an_expression_without_elements(operand):
    q = MQuadExpr.zeros(0)
    q += operand
    assert q.shape == (0,) and q._quadparts in (None, [])


# ---- subtraction and division

@pytest.mark.parametrize("form", FORMS)
def test_differences_against_numpy(form):
    q, p = expr(form, SHAPE[form]), expr("full", SHAPE[form], seed=2)
    x = mvar(*SHAPE[form])
    assert cells_of(q - 1) == cells_of_array(oracle_of(q) - 1.0)
    assert cells_of(1 - q) == cells_of_array(1.0 - oracle_of(q))
    assert cells_of(q - p) == cells_of_array(oracle_of(q) - oracle_of(p))
    assert cells_of(q - x) == cells_of_array(oracle_of(q) - scalars(x))
    assert all(c[2] == {} for c in cells_of(q - q)[1])


def test_in_place_differences():
    q = expr("full", (3,))
    expected = oracle_of(q) - 2.0
    target = q
    target -= 2.0
    assert target is q and cells_of(q) == cells_of_array(expected)
    with pytest.raises(TypeError):
        q -= "abc"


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


def test_in_place_products_of_expressions_without_elements():
    for q in [MQuadExpr.zeros(0), MQuadExpr._zeros_full((0, 3))]:
        q *= np.zeros(0) if q._is_compact else 2.0
        assert q.size == 0
    assert (expr("compact", (1,)) * np.zeros(0)).shape == (0,)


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


def normalized(values):
    """NumPy's object product with its cells normalized, as a full product normalizes."""
    cells = np.empty(np.shape(values), dtype=object)
    cells[...] = values
    for cell in cells.flat:
        cell._normalize()
    return cells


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


# ---- comparisons, signs, powers

@pytest.mark.parametrize("compare, sense", [
    (lambda q: q <= 1.0, "LESS_EQUAL"), (lambda q: q >= 1.0, "GREATER_EQUAL"),
    (lambda q: q == 1.0, "EQUAL"), (lambda q: 5 <= q, "GREATER_EQUAL"),
    (lambda q: np.ones(2) <= q, "GREATER_EQUAL"),
])
def test_comparisons_build_temporary_constraints(compare, sense):
    q = expr("full", (2,))
    c = compare(q)
    assert isinstance(c, TempConstr)


def test_inequality_and_hashing_are_refused():
    q = expr("full", (2,))
    with pytest.raises(QuorixError) as info:
        q != q
    assert (info.value.errno, info.value.message) == (0, "Inequality constraints not supported")
    with pytest.raises(TypeError):
        hash(q)


@pytest.mark.parametrize("form", FORMS)
def test_signs(form):
    q = expr(form, SHAPE[form])
    before = cells_of(q)
    p = +q
    assert p is not q and cells_of(p) == before
    p += 1.0
    assert cells_of(q) == before
    assert cells_of(-q) == cells_of_array(-1.0 * oracle_of(q)) and cells_of(q) == before


# ---- products of linear objects that give quadratic results

@pytest.mark.parametrize("left, right", [((3,), (3,)), ((2, 1), (1, 3)), ((1,), ()), ((0,), (1,))])
def test_products_of_matrix_variables(left, right):
    x, y = mvar(*left), mvar(*right)
    assert cells_of(x * y) == cells_of_array(scalars(x) * scalars(y))
    assert cells_of(y * x) == cells_of_array(scalars(y) * scalars(x))


@pytest.mark.parametrize("exponent, quadratic", [
    (2, True), (2.0, True), (np.float64(2.0), True), (np.array(2), True), (np.array([[2.0]]), True),
])
def test_squares_of_matrix_variables(exponent, quadratic):
    x = mvar(3)
    r = x ** exponent
    shape = np.broadcast_shapes((3,), np.shape(exponent))
    assert isinstance(r, MQuadExpr) and r.shape == shape
    assert cells_of(r) == cells_of_array(np.broadcast_to(scalars(x), shape) ** 2)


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


@pytest.mark.parametrize("exponent, shape", [(2, (3,)), (np.array([2.0]), (3,)), (np.array([[2.0]]), (1, 3))])
def test_squares_of_linear_expressions(exponent, shape):
    e = 2.0 * mvar(3) + 1.0
    r = e ** exponent
    full = e._to_full()._learr
    assert r.shape == shape and cells_of(r) == cells_of_array(np.broadcast_to(full * full, shape))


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


@pytest.mark.parametrize("base", [lambda: mvar(3), lambda: 2.0 * mvar(3) + 1.0], ids=["MVar", "MLinExpr"])
def test_an_exponent_array_of_modeling_objects_is_never_compared_with_two(base, monkeypatch):
    from quorixpy._arrayform import MNLExpr
    monkeypatch.setattr(MNLExpr, "__pow__", lambda self, other: ("power", type(other)))
    exponent = np.array([make_vars(1)[0]], dtype=object)
    assert base() ** exponent == ("power", np.ndarray)
    assert isinstance(base() ** np.array([2]), MQuadExpr)


@pytest.mark.parametrize("form", ["compact", "full"])
def test_linear_expressions_plus_a_quadexpr_are_quadratic(form):
    e = 2.0 * mvar(3) + 1.0
    e = e if form == "compact" else e._to_full()
    x, y = make_vars(2)
    qe = 2.0 * x * y + x + 1.0
    expected = e._to_full()._learr + qe if form == "compact" else e._learr + qe
    for r in [e + qe, qe + e]:
        assert isinstance(r, MQuadExpr) and cells_of(r) == cells_of_array(expected)
    target = e
    target += qe
    assert isinstance(target, MQuadExpr) and cells_of(target) == cells_of_array(expected)
    assert cells_of(e - qe) == cells_of_array(e._to_full()._learr - qe if e._is_compact else e._learr - qe)


# ---- results that leave the quadratic class

def nonlinear_operands():
    from quorixpy._core import NLExpr, _ExprTree
    v = make_vars(1)[0]
    return {"Var": v, "LinExpr": 2.0 * v + 1.0, "QuadExpr": v * v,
            "NLExpr": NLExpr(_ExprTree._from_sin(_ExprTree._from_var(v))),
            "MVar": mvar(3), "MLinExpr": 2.0 * mvar(3), "MQuadExpr": expr("full", (3,), seed=4)}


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


@pytest.mark.parametrize("form", FORMS)
def test_powers_and_matrix_products_with_expressions_are_nonlinear(form):
    from quorixpy._arrayform import MNLExpr
    q = expr(form, SHAPE[form])
    before = snapshot(q)
    n = SHAPE[form][0]
    results = [q ** 2, q ** 1, q ** np.array([2.0]), 2 ** q, np.ones(n) ** q, 2.0 / q,
               np.ones(n) / q, q @ mvar(n), mvar(n) @ q, q @ (2.0 * mvar(n)), q @ expr("full", (n,))]
    assert all(isinstance(r, MNLExpr) for r in results)
    assert snapshot(q) == before
    for operand in [mvar(n), 2.0 * mvar(n), [1.0]]:
        assert q.__rpow__(operand) is NotImplemented
    with pytest.raises(TypeError):
        pow(q, 2, 5)


def test_linear_expressions_hand_nonlinear_products_and_powers_on():
    from quorixpy._arrayform import MNLExpr
    e = 2.0 * mvar(3) + 1.0
    operands = nonlinear_operands()
    results = [e * operands["QuadExpr"], operands["QuadExpr"] * e, e * operands["NLExpr"],
               e ** 3, e ** np.array([2.0, 2.0, 2.0]), 2 ** e, np.ones(3) ** e, mvar(3) ** 0.5]
    assert all(isinstance(r, MNLExpr) for r in results)
    assert e._is_compact
    assert e.__rpow__(mvar(3)) is NotImplemented


@pytest.mark.parametrize("factor", [2.0, np.array([2.0])])
def test_full_in_place_products_check_every_cell_first(factor):
    ndle = MLinExpr._zeros_full(2)
    ndle += 1.0
    q = MQuadExpr(qearr=np.array([QuadExpr(), LinExpr()], dtype=object), ndle=ndle)
    with pytest.raises(TypeError, match="Cannot convert"):
        q *= factor
    assert [terms_of(le) for le in q._ndle._learr] == [(1.0, {}, {})] * 2


# ---- the variants are looked up on the expression

Recording, calls = recording_subclass(MQuadExpr)
VARIANT_SHAPE = {"compact": (1, 1), "full": (2, 3)}


def recording(form):
    """An expression of the recording subclass with nothing recorded yet: compact of shape
    (1, 1) holding one triple, or full of shape (2, 3)."""
    q = expr("compact" if form == "compact" else "full", VARIANT_SHAPE[form])
    if form == "compact":
        q._concat_quadparts()
        r = Recording(quadparts=q._quadparts, ndle=q._ndle)
    else:
        r = Recording(qearr=q._qearr, ndle=q._ndle)
    calls.clear()
    return r


OPERATORS = {
    "+=": lambda q, o: q.__iadd__(o), "+": lambda q, o: q + o, "-": lambda q, o: q - o,
    "*=": lambda q, o: q.__imul__(o), "*": lambda q, o: q * o, "r*": lambda q, o: o * q,
    "/": lambda q, o: q / o, "/=": lambda q, o: q.__itruediv__(o),
    "@": lambda q, o: q @ o, "r@": lambda q, o: o @ q,
}

OPERANDS = {
    "number": lambda s: 2.0,
    "array": lambda s: np.full(s, 2.0),
    "larger array": lambda s: np.full((2, 3), 2.0),
    "sparse": lambda s: sp.csr_matrix(np.full(s, 2.0)),
    "MLinExpr": lambda s: 2.0 * mvar(*s) + 1.0,
    "QuadExpr": lambda s: make_vars(1)[0] * make_vars(1)[0],
    "compact MQuadExpr": lambda s: expr("compact", (1, 1)),
    "full MQuadExpr": lambda s: expr("full", (1, 1)),
    "right factor": lambda s: np.full((s[1], 1), 2.0),
    "right sparse factor": lambda s: sp.csr_matrix(np.full((s[1], 1), 2.0)),
    "wide right factor": lambda s: np.full((s[1], 3), 2.0),
    "left factor": lambda s: np.full((1, s[0]), 2.0),
    "left sparse factor": lambda s: sp.csr_matrix(np.full((1, s[0]), 2.0)),
    "tall left factor": lambda s: np.full((3, s[0]), 2.0),
}

# What a compact expression calls on itself to become full, and to copy its one triple.
TO_FULL = ["_to_full", "_extract_quadexpr", "_concat_quadparts"]
CONVERT = ["_convert_to_full", *TO_FULL]
PARTS = ["_copy_quadparts", "_concat_quadparts"]

VARIANTS = [
    ("+=", "number", "full", ["_convert_to_full"]),
    ("+=", "compact MQuadExpr", "compact", ["_iadd_compact_mquadexpr", "_add_quadpart"]),
    ("+=", "full MQuadExpr", "compact", ["_iadd_compact_mquadexpr", *CONVERT]),
    ("+=", "compact MQuadExpr", "full", ["_convert_to_full", "_iadd_full_mquadexpr"]),
    ("+=", "QuadExpr", "compact", ["_iadd_compact_mquadexpr", *CONVERT]),
    ("+=", "QuadExpr", "full", ["_convert_to_full", "_convert_to_full", "_iadd_full_mquadexpr"]),
    ("+=", "number", "compact, class keeping none", CONVERT),
    ("+", "array", "compact", ["_add_compact_mlinexpr", *PARTS]),
    ("+", "sparse", "compact", ["_add_compact_mlinexpr", *PARTS]),
    ("+", "larger array", "compact", ["_add_compact_mlinexpr", "_extract_quadexpr",
                                      "_concat_quadparts"]),
    ("+", "MLinExpr", "full", ["_convert_to_full", "_add_full_mlinexpr"]),
    ("+", "number", "compact", ["_copy_compact", *PARTS]),
    ("+", "number", "full", ["_convert_to_full", "_copy_full"]),
    ("+", "compact MQuadExpr", "compact", ["_add_compact_mquadexpr"]),
    ("+", "full MQuadExpr", "compact", ["_add_compact_mquadexpr", *TO_FULL]),
    ("+", "compact MQuadExpr", "full", ["_convert_to_full", "_add_full_mquadexpr"]),
    ("+", "MLinExpr", "compact, class keeping none", [*CONVERT, "_add_full_mlinexpr"]),
    ("-", "array", "full", ["_convert_to_full", "_add_full_mlinexpr"]),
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
    q = recording("full" if form == "full" else "compact")
    operand = OPERANDS[kind](q.shape)
    if form == "compact, class keeping none":
        keep_quad_compact(0)
    expected_cells = cells_of_array(OPERATORS[op](oracle_of(q), numpy_side(operand)))
    calls.clear()
    result = OPERATORS[op](q, operand)
    assert calls == expected
    assert cells_of(result) == expected_cells


@pytest.mark.parametrize("operation", [
    "q += MQuadExpr(qearr=quadratics(1), ndle=MLinExpr.zeros(1))",
    "q *= np.ones(1)",
], ids=["+=", "*="])
def test_in_place_operators_take_their_sizes_from_the_cells(operation):
    code = ("q = MQuadExpr(qearr=lying(quadratics(2), shape=(1,)), ndle=MLinExpr.zeros(1))\n"
            + operation)
    assert outcome_in_child(code) == "ValueError: an array of size 1 where size 2 was expected"
