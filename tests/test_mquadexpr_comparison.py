"""MQuadExpr comparisons into temporary constraints, `!=` and hashing refused, the signs, and
the powers: squares of MVar and MLinExpr are quadratic, other powers leave the quadratic class."""
import numpy as np
import pytest

from quorixpy._arrayform import MQuadExpr
from quorixpy._core import TempConstr
from quorixpy._exception import QuorixError
from quorixpy._qrx import QRX

from mlinexpr_oracle import make_vars, scalars
from mquadexpr_oracle import cells_of, cells_of_array, oracle_of
from mquadexpr_samples import FORMS, SHAPE, expr, mvar, nonlinear_operands, snapshot
from nlexpr_oracle import object_array


@pytest.mark.parametrize("compare, sense", [
    (lambda q: q <= 1.0, "LESS_EQUAL"), (lambda q: q >= 1.0, "GREATER_EQUAL"),
    (lambda q: q == 1.0, "EQUAL"), (lambda q: 5 <= q, "GREATER_EQUAL"),
    (lambda q: np.ones(2) <= q, "GREATER_EQUAL"),
])
def test_comparisons_build_temporary_constraints(compare, sense):
    q = expr("full", (2,))
    c = compare(q)
    assert isinstance(c, TempConstr)
    assert c._sense == getattr(QRX, sense)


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


# ---- powers

# One-element object arrays whose element is a number of any type equal to 2: squares, as the
# same element in an array of numbers is.
OBJECT_TWOS = [np.array([2], dtype=object), np.array([[2.0]], dtype=object),
               np.array(2, dtype=object), object_array([np.float32(2.0)], (1,)),
               object_array([np.int8(2)], (1, 1)), object_array([2 + 0j], (1,))]


@pytest.mark.parametrize("exponent, quadratic", [
    (2, True), (2.0, True), (np.float64(2.0), True), (np.array(2), True), (np.array([[2.0]]), True),
    *[(two, True) for two in OBJECT_TWOS],
], ids=repr)
def test_squares_of_matrix_variables(exponent, quadratic):
    x = mvar(3)
    r = x ** exponent
    shape = np.broadcast_shapes((3,), np.shape(exponent))
    assert isinstance(r, MQuadExpr) and r.shape == shape
    assert cells_of(r) == cells_of_array(np.broadcast_to(scalars(x), shape) ** 2)


@pytest.mark.parametrize("exponent, shape", [
    (2, (3,)), (np.array([2.0]), (3,)), (np.array([[2.0]]), (1, 3)),
    *[(two, np.broadcast_shapes((3,), two.shape)) for two in OBJECT_TWOS],
], ids=repr)
@pytest.mark.parametrize("form", ["compact", "full"])
def test_squares_of_linear_expressions(exponent, shape, form):
    e = 2.0 * mvar(3) + 1.0
    e = e if form == "compact" else e._to_full()
    r = e ** exponent
    full = (e._to_full() if e._is_compact else e)._learr
    assert r.shape == shape and cells_of(r) == cells_of_array(np.broadcast_to(full * full, shape))


@pytest.mark.parametrize("base", [lambda: mvar(3), lambda: 2.0 * mvar(3) + 1.0], ids=["MVar", "MLinExpr"])
def test_an_exponent_array_of_modeling_objects_is_never_compared_with_two(base, monkeypatch):
    from quorixpy._arrayform import MNLExpr
    monkeypatch.setattr(MNLExpr, "__pow__", lambda self, other: ("power", type(other)))
    exponent = np.array([make_vars(1)[0]], dtype=object)
    assert base() ** exponent == ("power", np.ndarray)
    assert isinstance(base() ** np.array([2]), MQuadExpr)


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
