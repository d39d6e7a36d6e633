"""Comparisons of MLinExpr and MVar into temporary constraints, `!=` refused; the unary
operators; division by numbers and arrays, with the reciprocal's precision checked for MQuadExpr
too; MVar's linear operators through its expression."""
import numpy as np
import pytest
import scipy.sparse as sp

from quorixpy._arrayform import MLinExpr, MVar
from quorixpy._core import LinExpr, TempConstr
from quorixpy._exception import QuorixError
from quorixpy._qrx import QRX

import mquadexpr_oracle
import mquadexpr_samples
from mlinexpr_oracle import cells_of, cells_of_array, mvar, oracle_of, scalars
from mlinexpr_samples import compact, expr


@pytest.fixture(params=["MLinExpr compact", "MLinExpr full", "MVar"])
def lhs(request, var_pool):
    if request.param == "MVar":
        return MVar(np.array(var_pool[:3], dtype=object))
    e = compact(variables=var_pool)
    return e if request.param.endswith("compact") else e._to_full()


RHS = [0, 2.5, np.zeros(3), np.zeros(4), sp.csr_matrix(np.ones((3, 1))), None, "text"]


@pytest.mark.parametrize("rhs", RHS, ids=lambda r: type(r).__name__)
@pytest.mark.parametrize("written, sense", [
    (lambda a, b: a <= b, "LESS_EQUAL"),
    (lambda a, b: a >= b, "GREATER_EQUAL"),
    (lambda a, b: a == b, "EQUAL"),
], ids=["<=", ">=", "=="])
def test_comparisons_hand_both_sides_over_unchanged(lhs, rhs, written, sense):
    compact_before = getattr(lhs, "_is_compact", None)
    parts_before = len(lhs._matmulparts) if compact_before else None
    c = written(lhs, rhs)
    assert type(c) is TempConstr
    assert c._lhs is lhs and c._sense == getattr(QRX, sense) and c._rhs is rhs
    if compact_before:
        assert lhs._is_compact and len(lhs._matmulparts) == parts_before


@pytest.mark.parametrize("written, sense", [
    (lambda e, b: b >= e, "LESS_EQUAL"),
    (lambda e, b: b <= e, "GREATER_EQUAL"),
    (lambda e, b: b == e, "EQUAL"),
], ids=["b>=e", "b<=e", "b==e"])
@pytest.mark.parametrize("rhs", [5, 5.0, np.ones(3)], ids=["int", "float", "ndarray"])
def test_reflected_comparisons_keep_the_matrix_object_on_the_left(lhs, written, sense, rhs):
    c = written(lhs, rhs)
    assert c._lhs is lhs and c._sense == getattr(QRX, sense) and c._rhs is rhs


def test_comparing_with_itself_builds_a_constraint(lhs):
    c = lhs == lhs
    assert type(c) is TempConstr and c._lhs is lhs and c._rhs is lhs


@pytest.mark.parametrize("rhs", [1, None, np.zeros(3)], ids=["int", "None", "ndarray"])
@pytest.mark.parametrize("reflected", [False, True])
def test_inequality_is_refused(lhs, rhs, reflected):
    code = -1 if isinstance(lhs, MVar) else 0
    with pytest.raises(QuorixError) as info:
        (rhs != lhs) if reflected else (lhs != rhs)
    assert (info.value.errno, info.value.message) == (code, "Inequality constraints not supported")
    assert str(info.value) == "Inequality constraints not supported"


def test_handles_are_unhashable(lhs):
    with pytest.raises(TypeError, match="unhashable"):
        hash(lhs)
    with pytest.raises(TypeError):
        {lhs}


def test_road_ends_in_a_less_equal_constraint_without_library_calls(var_pool, platform):
    A = sp.random(6, 4, density=0.5, format="csr", random_state=1)
    x = MVar(np.array(var_pool[:4], dtype=object))
    b, c = np.ones(6), np.full(6, 3.0)
    before = sum(platform.calls(name) for name, _ in platform.functions())
    constr = A @ x + b <= c
    assert sum(platform.calls(name) for name, _ in platform.functions()) == before
    assert constr._sense == QRX.LESS_EQUAL and constr._rhs is c
    e = constr._lhs
    assert type(e) is MLinExpr and e._is_compact and len(e._matmulparts) == 1
    matrix, xx, constant = e._extract_Axb()
    assert (matrix != A).nnz == 0 and np.array_equal(constant, b)
    assert list(xx._vararr) == list(x._vararr)


# ---- unary operators

@pytest.mark.parametrize("form", ["compact", "full"])
def test_unary_plus_is_a_copy(var_pool, form):
    e = expr(form, variables=var_pool)
    before = cells_of(e)
    p = +e
    assert type(p) is MLinExpr and p is not e and p._is_compact == (form == "compact")
    assert cells_of(p) == before
    p += var_pool[9]
    assert cells_of(e) == before


@pytest.mark.parametrize("form", ["compact", "full"])
def test_negation(var_pool, form):
    e = expr(form, variables=var_pool)
    before = cells_of(e)
    n = -e
    assert type(n) is MLinExpr and n._is_compact == (form == "compact")
    assert cells_of(n) == cells_of_array(-1.0 * oracle_of(e))
    assert cells_of(e) == before


# ---- division

@pytest.mark.parametrize("form", ["compact", "full"])
@pytest.mark.parametrize("divisor, multiplier", [
    (4, 0.25), (4.0, 0.25), ("4", 0.25), (np.float64(2.0), 0.5),
    (np.array([1.0, 2.0, 4.0]), np.array([1.0, 0.5, 0.25])),
    (sp.csr_matrix(np.array([[1.0, 2.0, 4.0]])), np.array([[1.0, 0.5, 0.25]])),
], ids=["int", "float", "text", "numpy float", "ndarray", "sparse"])
def test_division_multiplies_by_the_reciprocal(var_pool, form, divisor, multiplier):
    e = expr(form, variables=var_pool)
    expected = oracle_of(e) * multiplier
    result = e / divisor
    assert result is not e and cells_of(result) == cells_of_array(expected)
    target = e
    if np.ndim(multiplier) > 1:  # in place, the divisor may not enlarge the expression
        with pytest.raises(ValueError):
            target /= divisor
        return
    target /= divisor
    assert target is e and e._is_compact == (form == "compact")
    assert cells_of(e) == cells_of_array(expected)


@pytest.mark.parametrize("divisor", [0, 0.0, "0"])
def test_division_by_zero(var_pool, divisor):
    e = compact(variables=var_pool)
    before = cells_of(e)
    with pytest.raises(ZeroDivisionError):
        e / divisor
    with pytest.raises(ZeroDivisionError):
        e /= divisor
    assert cells_of(e) == before


@pytest.mark.parametrize("divisor", [[1.0, 2.0], None, "text"], ids=repr)
def test_division_by_other_kinds_is_declined(var_pool, divisor):
    e = compact(variables=var_pool)
    assert e.__truediv__(divisor) is NotImplemented
    assert e.__itruediv__(divisor) is NotImplemented
    with pytest.raises(TypeError):
        e / divisor


# Each sample: the expression, its cells as an object array for NumPy, and the cell reader.
DIVIDENDS = {
    "MLinExpr compact": lambda v: (compact(variables=v), oracle_of, cells_of, cells_of_array),
    "MLinExpr full": lambda v: (expr("full", variables=v), oracle_of, cells_of, cells_of_array),
    "MVar": lambda v: (MVar(np.array(v[:3], dtype=object)), scalars, cells_of, cells_of_array),
    **{f"MQuadExpr {form}": lambda v, form=form: (
        mquadexpr_samples.expr(form, mquadexpr_samples.SHAPE[form]), mquadexpr_oracle.oracle_of,
        mquadexpr_oracle.cells_of, mquadexpr_oracle.cells_of_array)
       for form in mquadexpr_samples.FORMS},
}


@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64, np.int64],
                         ids=lambda t: t.__name__)
@pytest.mark.parametrize("in_place", [False, True], ids=["/", "/="])
@pytest.mark.parametrize("dividend", DIVIDENDS)
def test_division_takes_the_reciprocal_in_float64(var_pool, dividend, in_place, dtype):
    e, oracle, cells, cells_of_values = DIVIDENDS[dividend](var_pool)
    divisor = np.resize([3.0, 10.1, 7.0], e.shape).astype(dtype)
    # As NumPy divides float64 values: a narrower divisor does not take the precision down.
    expected = cells_of_values(oracle(e) * (1.0 / np.asarray(divisor, dtype=np.float64)))
    target = e
    if in_place:
        target /= divisor
        assert target is e or dividend == "MVar"
    else:
        target = e / divisor
    assert cells(target) == expected


@pytest.mark.parametrize("dividend", DIVIDENDS)
def test_division_by_a_float32_sparse_matrix_takes_the_reciprocal_in_float64(var_pool, dividend):
    e, oracle, cells, cells_of_values = DIVIDENDS[dividend](var_pool)
    divisor = np.resize([3.0, 10.1, 7.0], (1, e.size)).astype(np.float32)
    expected = cells_of_values(oracle(e) * (1.0 / divisor.astype(np.float64)))
    assert cells(e / sp.csr_matrix(divisor)) == expected


# ---- MVar's linear operators

OPERANDS = {
    "number": lambda v: 2.5,
    "ndarray": lambda v: np.array([1.0, 2.0, 3.0]),
    "sparse": lambda v: sp.csr_matrix(np.array([[1.0, 2.0, 3.0]])),
    "Var": lambda v: v[10],
    "LinExpr": lambda v: LinExpr(2.0, v[11]) + 1.0,
    "MVar": lambda v: MVar(np.array(v[6:9], dtype=object)),
    "MLinExpr": lambda v: compact(variables=v),
}


def oracle_value(o):
    if isinstance(o, MVar):
        return scalars(o)
    if isinstance(o, MLinExpr):
        return oracle_of(o)
    if sp.issparse(o):
        return o.toarray()
    return o.copy() if isinstance(o, LinExpr) else o


@pytest.mark.parametrize("kind", OPERANDS)
@pytest.mark.parametrize("operation", ["x+o", "o+x", "x-o", "o-x"])
def test_mvar_linear_operators_equal_numpy(var_pool, kind, operation):
    x = mvar(3, variables=var_pool)
    o = OPERANDS[kind](var_pool)
    xs, os_ = scalars(x), oracle_value(o)
    result, expected = {
        "x+o": lambda: (x + o, xs + os_),
        "o+x": lambda: (o + x, os_ + xs),
        "x-o": lambda: (x - o, xs - os_),
        "o-x": lambda: (o - x, os_ - xs),
    }[operation]()
    assert type(result) is MLinExpr
    assert cells_of(result) == cells_of_array(expected)
    assert list(x._vararr) == var_pool[:3]


def test_mvar_has_no_in_place_operators(var_pool):
    x = mvar(3, variables=var_pool)
    y = x
    y += 1
    assert type(y) is MLinExpr and y is not x and type(x) is MVar


def test_mvar_unary_plus_is_the_handle(var_pool):
    x = mvar(3, variables=var_pool)
    assert +x is x


def test_mvar_negation_and_division(var_pool):
    x = mvar(3, variables=var_pool)
    assert cells_of(-x) == cells_of_array(-1.0 * scalars(x))
    assert cells_of(x / 4) == cells_of_array(0.25 * scalars(x))


def test_mvar_operators_decline_through_the_expression(var_pool):
    x = mvar(3, variables=var_pool)
    with pytest.raises(TypeError, match="MLinExpr"):
        x + [1, 2, 3]
    with pytest.raises(TypeError, match="MLinExpr"):
        x / None


# ---- hand-offs to the nonlinear class

@pytest.fixture
def nl(var_pool):
    from quorixpy._core import NLExpr
    return NLExpr._from_var(var_pool[10])


NONLINEAR = [
    ("e + n", lambda e, n, v: e + n, (3,)),
    ("n + e", lambda e, n, v: n + e, (3,)),
    ("e - n", lambda e, n, v: e - n, (3,)),
    ("n - e", lambda e, n, v: n - e, (3,)),
    ("e / Var", lambda e, n, v: e / v[9], (3,)),
    ("e / LinExpr", lambda e, n, v: e / (LinExpr(2.0, v[9]) + 1.0), (3,)),
    ("e / MVar", lambda e, n, v: e / MVar(np.array(v[6:9], dtype=object)), (3,)),
    ("e / e", lambda e, n, v: e / e, (3,)),
    ("e / n", lambda e, n, v: e / n, (3,)),
    ("1 / e", lambda e, n, v: 1.0 / e, (3,)),
    ("array / e", lambda e, n, v: np.array([1.0, 2.0, 3.0]) / e, (3,)),
    ("sparse / e", lambda e, n, v: sp.csr_matrix(np.ones((1, 3))) / e, (1, 3)),
    ("Var / e", lambda e, n, v: v[9] / e, (3,)),
    ("e ** 3", lambda e, n, v: e ** 3, (3,)),
    ("e ** 1", lambda e, n, v: e ** 1, (3,)),
    ("e ** 0.5", lambda e, n, v: e ** 0.5, (3,)),
    ("e ** [2, 2]", lambda e, n, v: e ** np.array([2.0, 2.0, 2.0]), (3,)),
    ("e ** MVar", lambda e, n, v: e ** MVar(np.array(v[6:9], dtype=object)), (3,)),
    ("e ** n", lambda e, n, v: e ** n, (3,)),
    ("2 ** e", lambda e, n, v: 2 ** e, (3,)),
    ("array ** e", lambda e, n, v: np.array([2.0, 3.0, 4.0]) ** e, (3,)),
]


@pytest.mark.parametrize("form", ["compact", "full"])
@pytest.mark.parametrize("label, operation, shape", NONLINEAR, ids=[c[0] for c in NONLINEAR])
def test_nonlinear_results_leave_the_expression_as_it_was(var_pool, nl, form, label, operation,
                                                          shape):
    from quorixpy._arrayform import MNLExpr
    e = expr(form, variables=var_pool)
    before = cells_of(e)
    result = operation(e, nl, var_pool)
    assert type(result) is MNLExpr and result.shape == shape
    assert e._is_compact == (form == "compact") and cells_of(e) == before


def test_a_nonlinear_summand_keeps_its_side(var_pool, nl):
    e = compact(variables=var_pool)
    assert str((nl + e)._nlearr.flat[1]).startswith("C10 + ")
    assert str((e + nl)._nlearr.flat[1]).endswith(" + C10")
    assert str((nl - e)._nlearr.flat[1]).startswith("C10 - ")


def test_of_one_element_object_exponents_only_numbers_are_compared_with_two(var_pool):
    # Comparing a modeling object with 2 would build a constraint and ask for its truth value.
    from quorixpy._arrayform import MQuadExpr
    e = compact(variables=var_pool)
    two = np.empty(1, dtype=object)
    two[0] = 2.0
    assert type(e ** two) is MQuadExpr
    variable = np.empty(1, dtype=object)
    variable[0] = var_pool[9]
    with pytest.raises(TypeError) as info:
        e ** variable
    assert "truth value" not in str(info.value)


@pytest.mark.parametrize("exponent", ["text", None, [2]], ids=repr)
def test_powers_of_other_kinds_are_declined(var_pool, exponent):
    e = compact(variables=var_pool)
    assert e.__pow__(exponent) is NotImplemented
    with pytest.raises(TypeError):
        e ** exponent


def test_in_place_division_by_an_expression_rebinds_to_a_nonlinear_result(var_pool):
    from quorixpy._arrayform import MNLExpr
    e = compact(variables=var_pool)
    target = e
    assert e.__itruediv__(var_pool[9]) is NotImplemented
    target /= var_pool[9]
    assert type(target) is MNLExpr and type(e) is MLinExpr


# ---- hand-offs to the quadratic class

QUADRATIC = [
    ("e - q", lambda e, q: e - q, (3,)),
    ("q - e", lambda e, q: q - e, (3,)),
    ("e ** 2", lambda e, q: e ** 2, (3,)),
    ("e ** 2.0", lambda e, q: e ** 2.0, (3,)),
    ("e ** float64(2)", lambda e, q: e ** np.float64(2.0), (3,)),
    ("e ** array(2)", lambda e, q: e ** np.array(2.0), (3,)),
    ("e ** [2]", lambda e, q: e ** np.array([2]), (3,)),
    ("e ** [[2]]", lambda e, q: e ** np.array([[2.0]]), (1, 3)),
]


@pytest.mark.parametrize("form", ["compact", "full"])
@pytest.mark.parametrize("label, operation, shape", QUADRATIC, ids=[c[0] for c in QUADRATIC])
def test_quadratic_results_leave_the_expression_as_it_was(var_pool, form, label, operation, shape):
    from quorixpy._arrayform import MQuadExpr
    e = expr(form, variables=var_pool)
    before = cells_of(e)
    q = LinExpr(1.0, var_pool[10]) * LinExpr(1.0, var_pool[11])
    result = operation(e, q)
    assert type(result) is MQuadExpr and result.shape == shape
    assert cells_of(e) == before


@pytest.mark.parametrize("statement", ["e += q", "e -= q"])
def test_in_place_sums_with_a_quadexpr_rebind_the_name(var_pool, statement):
    from quorixpy._arrayform import MQuadExpr
    e = compact(variables=var_pool)
    before = cells_of(e)
    names = {"e": e, "q": LinExpr(1.0, var_pool[10]) * LinExpr(1.0, var_pool[11])}
    exec(statement, {}, names)
    assert type(names["e"]) is MQuadExpr and cells_of(e) == before
