"""MQuadExpr construction: `zeros` and the form it picks, the product of two matrix variables,
the factories from a QuadExpr and from a linear expression, and the quadratic forms
x Q y + c z + d against NumPy."""
import numpy as np
import pytest
import scipy.sparse as sp

from quorixpy._arrayform import MLinExpr, MQuadExpr
from quorixpy._core import QuadExpr

from mlinexpr_oracle import make_vars, scalars
from mquadexpr_oracle import cells_of, cells_of_array, terms_of
from mquadexpr_samples import mvar


@pytest.mark.parametrize("shape, compact_form", [
    ((), True), (1, True), ((1, 1), True), ((0,), True), (3, False), ((0, 3), False), ((2, 1), False),
])
def test_zeros(shape, compact_form):
    q = MQuadExpr.zeros(shape)
    assert q._is_compact == compact_form and q.shape == np.empty(shape).shape
    assert all(cell == (0.0, {}, {}) for cell in cells_of(q)[1])
    if not compact_form:
        cells = list(q._qearr.flat)
        assert len({id(c) for c in cells}) == len(cells)


@pytest.mark.parametrize("value, compact_form", [(0, False), (2, False), (True, True), (1.0, True)])
def test_zeros_compares_keep_compact_with_one(keep_quad_compact, value, compact_form):
    keep_quad_compact(value)
    assert MQuadExpr.zeros(())._is_compact == compact_form


@pytest.mark.parametrize("shape, error", [(-1, ValueError), (2.5, TypeError)])
def test_zeros_refuses_bad_shapes(shape, error):
    with pytest.raises(error):
        MQuadExpr.zeros(shape)


@pytest.mark.parametrize("left, right, compact_form", [
    ((3,), (3,), False), ((2, 1), (1, 3), False), ((), (1,), True), ((1, 1), (1, 1), True),
    ((0,), (1,), True), ((0, 4), (4,), False),
])
def test_product_of_matrix_variables_against_numpy(left, right, compact_form):
    x, y = mvar(*left), mvar(*right)
    q = MQuadExpr._from_mvar_times_mvar(x, y)
    assert q._is_compact == compact_form
    assert cells_of(q) == cells_of_array(scalars(x) * scalars(y))
    assert len(q._quadparts) == (q.size > 0) if compact_form else True


def test_product_of_matrix_variables_can_be_forced_full_and_refuses_bad_shapes(keep_quad_compact):
    x, y = mvar(1), mvar(1)
    assert not MQuadExpr._from_mvar_times_mvar(x, y, force_full=True)._is_compact
    keep_quad_compact(2)
    assert not MQuadExpr._from_mvar_times_mvar(x, y)._is_compact
    with pytest.raises(ValueError):
        MQuadExpr._from_mvar_times_mvar(mvar(2), mvar(3))


def test_single_quadexpr_factory_splits_and_copies():
    x, y = make_vars(2)
    qe = 2.0 * x * y + 3.0 * x + 4.0
    q = MQuadExpr._from_quad_expr(qe)
    assert q.shape == () and terms_of(q._qearr.item())[1:] == ({}, terms_of(qe)[2])
    assert terms_of(q._ndle.item()) == (4.0, {id(x): 3.0}, {})
    assert terms_of(q.item()) == terms_of(qe) and terms_of(qe)[:2] == (4.0, {id(x): 3.0})
    with pytest.raises(Exception, match="Wrong type"):
        MQuadExpr._from_quad_expr(type("Fake", (), {"getLinExpr": lambda self: 1.0})())


@pytest.mark.parametrize("force_full", [False, True])
def test_linear_expression_factory(force_full):
    e = 2.0 * mvar(1) + 1.0
    q = MQuadExpr._from_mlinexpr(e, force_full=force_full)
    assert q._is_compact != force_full
    assert cells_of(q)[1] == [(1.0, terms_of(e.item())[1], {})]
    assert not MQuadExpr._from_mlinexpr(MLinExpr.zeros((2, 2)))._is_compact


def quadfun_oracle(x, Q, y, c=None, z=None, d=None):
    qe = scalars(x) @ (Q.toarray() if sp.issparse(Q) else Q) @ scalars(y)
    if c is not None:
        qe = qe + c @ scalars(z)
    if d is not None:
        qe = qe + d
    return qe


@pytest.mark.parametrize("xs, Qs, ys, compact_form", [
    ((3,), (3, 3), (3,), True), ((1, 3), (3, 2), (2,), True), ((2, 3), (3, 4), (4,), False),
    ((3,), (3, 2), (2, 2), False),
])
@pytest.mark.parametrize("sparse", [False, True])
def test_quadratic_forms_against_numpy(xs, Qs, ys, compact_form, sparse):
    x, y = mvar(*xs), mvar(*ys)
    Q = np.arange(np.prod(Qs), dtype=float).reshape(Qs) - 2.0
    Q = sp.csr_array(Q) if sparse else Q
    q = MQuadExpr._from_quadfun(x, Q, y)
    assert q._is_compact == compact_form
    assert cells_of(q) == cells_of_array(quadfun_oracle(x, Q, y))


# A one-dimensional Q right of x is a column, as in NumPy: x @ Q has one entry per row of x.
@pytest.mark.parametrize("xs, ys, compact_form", [
    ((1, 3), (1,), True), ((2, 3), (2,), True), ((1, 3), (1, 1), True), ((2, 3), (2, 2), False),
])
@pytest.mark.parametrize("Q", [np.array([1.0, 2.0, 3.0]), sp.coo_array(np.array([1.0, 0.0, 3.0]))],
                         ids=["dense", "sparse"])
def test_quadratic_forms_of_a_one_dimensional_matrix(xs, ys, compact_form, Q):
    x, y = mvar(*xs), mvar(*ys)
    q = MQuadExpr._from_quadfun(x, Q, y)
    assert q._is_compact == compact_form
    assert cells_of(q) == cells_of_array(quadfun_oracle(x, Q, y)) == cells_of(x @ Q @ y)


def test_quadratic_form_with_an_affine_part_broadcasts_to_separate_cells():
    x, z = mvar(3), mvar(3)
    Q = np.eye(3)
    q = MQuadExpr._from_quadfun(x, Q, x, np.ones(3), z, 5.0)
    assert q._is_compact and cells_of(q) == cells_of_array(quadfun_oracle(x, Q, x, np.ones(3), z, 5.0))
    q = MQuadExpr._from_quadfun(mvar(3), np.ones((3, 2)), mvar(2), d=np.arange(4.0))
    assert q.shape == (4,) and len({id(c) for c in q._qearr.flat}) == 4


@pytest.mark.parametrize("xs, Qs, ys, shape", [
    ((2, 0), (0, 3), (3,), (2,)), ((3,), (3, 0), (0,), ()), ((0, 0), (0, 2), (2,), (0,)),
    ((1, 0), (0, 2), (2,), (1,)), ((1, 3), (3, 0), (0,), (1,)),
])
@pytest.mark.parametrize("keep", [0, 1], ids=["full", "compact where it can"])
def test_quadratic_forms_with_empty_dimensions_give_empty_cells(xs, Qs, ys, shape, keep,
                                                                 keep_quad_compact):
    keep_quad_compact(keep)
    q = MQuadExpr._from_quadfun(mvar(*xs), np.ones(Qs), mvar(*ys))
    assert q.shape == shape and q._is_compact == (keep == 1 and MQuadExpr._allows_compact(shape))
    if q._is_compact:
        assert q._quadparts == []
    else:
        assert all(isinstance(c, QuadExpr) for c in q._qearr.flat)
    assert all(cell == (0.0, {}, {}) for cell in cells_of(q)[1])


def test_quadratic_forms_compact_without_elements_and_errors():
    q = MQuadExpr._from_quadfun(mvar(0, 0), np.ones((0, 2)), mvar(2))
    assert q._is_compact and q.shape == (0,) and q._quadparts == []
    with pytest.raises(ValueError, match="Mismatching inner dimensions 3 vs. 4"):
        MQuadExpr._from_quadfun(mvar(3), np.ones((4, 2)), mvar(2))
    with pytest.raises(AssertionError):  # a matrix variable of terms that is no vector
        MQuadExpr._from_quadfun_compact(mvar(2, 3), np.ones((3, 1)), mvar(1), MLinExpr.zeros(()))
