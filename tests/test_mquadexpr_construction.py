"""MQuadExpr construction: `zeros` and the form it picks, the product of two matrix variables,
the factories from a QuadExpr and from a linear expression, and the quadratic forms
x Q y + c z + d against NumPy."""
from types import SimpleNamespace

import numpy as np
import pytest
import scipy.sparse as sp

from quorixpy._arrayform import MLinExpr, MQuadExpr
from quorixpy._core import LinExpr, QuadExpr

from helpers import numeric_matrix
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
    qe = scalars(x) @ (Q.toarray() if sp.issparse(Q) else np.asarray(Q)) @ scalars(y)
    if c is not None:
        qe = qe + c @ scalars(z)
    if d is not None:
        qe = qe + d
    return qe


@pytest.mark.parametrize("xs, Qs, ys, compact_form", [
    ((3,), (3, 3), (3,), True), ((1, 3), (3, 2), (2,), True), ((2, 3), (3, 4), (4,), False),
    ((3,), (3, 2), (2, 2), False), ((3,), (3, 2), (2, 3), False),
])
@pytest.mark.parametrize("kind", ["ndarray", "csr_array", "numpy.matrix"])
def test_quadratic_forms_against_numpy(xs, Qs, ys, compact_form, kind):
    x, y = mvar(*xs), mvar(*ys)
    Q = np.arange(np.prod(Qs), dtype=float).reshape(Qs) - 2.0
    Q = Q if kind == "ndarray" else numeric_matrix(kind, Q)
    q = MQuadExpr._from_quadfun(x, Q, y)
    assert q._is_compact == compact_form
    assert q._is_compact or type(q._qearr) is np.ndarray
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


def test_quadratic_forms_of_a_one_dimensional_matrix_count_the_rows_of_the_variables():
    """The identity matrix that spreads Q over the rows of x is sized by x's variables: a shape
    they do not fill sizes nothing."""
    x = SimpleNamespace(shape=(2**40, 1), _vararr=mvar(1, 1)._vararr)
    with pytest.raises(ValueError, match="^the shape of an array disagrees with its buffer$"):
        MQuadExpr._from_quadfun_compact(x, np.ones(1), mvar(1), MLinExpr.zeros(()))


def stored_quadratic_terms(cells):
    """Each QuadExpr of an array as (type, linear terms, [(coefficient, id, id)]), the terms in
    stored order."""
    out = []
    for cell in np.asarray(cells, dtype=object).flat:
        qe = QuadExpr(cell)
        qe._flatten()
        le = qe.getLinExpr()
        linear = (le.getConstant(), [(le.getCoeff(i), id(le.getVar(i))) for i in range(le.size())])
        out.append((type(cell), linear, [(qe.getCoeff(i), id(qe.getVar1(i)), id(qe.getVar2(i)))
                                         for i in range(qe.size())]))
    return out


def object_product_cells(x, Q, y, shape):
    """NumPy's object products of the variables and the dense Q, spread over `shape`."""
    Q = Q.toarray() if sp.issparse(Q) else Q
    return np.asarray(np.array(x._vararr @ Q @ y._vararr) + np.zeros(shape))


# (x, Q, y, shape of the linear part): every shape of operand, dtypes whose numbers NumPy's
# product reads as they are, a sparse Q with the zeros of its dense array, and cells that
# broadcasting repeats.
FULL_QUADFUNS = {
    "vector, matrix": ((4,), np.arange(12.0).reshape(4, 3) - 5, (3, 2), (2,)),
    "matrix, vector": ((2, 4), np.arange(12.0).reshape(4, 3) - 5, (3,), (2,)),
    "matrix, matrix": ((2, 4), np.arange(12.0).reshape(4, 3) - 5, (3, 2), (2, 2)),
    "one-dimensional Q": ((2, 4), np.arange(4.0), (2, 3), (3,)),
    "float32": ((2, 4), np.linspace(-1, 1, 12, dtype=np.float32).reshape(4, 3), (3,), (2,)),
    "int64": ((4,), np.arange(12).reshape(4, 3) - 5, (3, 2), (2,)),
    "bool": ((2, 4), np.arange(12).reshape(4, 3) % 3 == 0, (3,), (2,)),
    "sparse": ((2, 4), sp.csr_array(np.eye(4, 3) * 2.0), (3, 2), (2, 2)),
    "broadcast": ((4,), np.arange(12.0).reshape(4, 3), (3,), (3,)),
}


@pytest.mark.parametrize("case", FULL_QUADFUNS)
def test_full_quadratic_forms_store_the_terms_of_numpys_object_products(case):
    xs, Q, ys, shape = FULL_QUADFUNS[case]
    x, y = mvar(*xs), mvar(*ys)
    q = MQuadExpr._from_quadfun_full(x, Q, y, MLinExpr.zeros(shape))
    expected = object_product_cells(x, Q, y, shape)
    assert q._qearr.shape == expected.shape == shape
    assert stored_quadratic_terms(q._qearr) == stored_quadratic_terms(expected)
    assert len({id(c) for c in q._qearr.flat}) == q.size


class CountingQuadExpr(QuadExpr):
    """A QuadExpr whose sums are counted and keep the class."""
    sums = 0

    def __add__(self, other):
        CountingQuadExpr.sums += 1
        total = CountingQuadExpr()
        total.add(QuadExpr.__add__(self, other))
        return total


class CountingLinExpr(LinExpr):
    """A LinExpr whose products keep to the counting classes and whose sums are counted."""
    sums = 0

    def __mul__(self, other):
        product = LinExpr.__mul__(self, other)
        result = CountingQuadExpr() if isinstance(product, QuadExpr) else CountingLinExpr()
        result.add(product)
        return result

    __rmul__ = __mul__

    def __add__(self, other):
        CountingLinExpr.sums += 1
        total = CountingLinExpr()
        total.add(LinExpr.__add__(self, other))
        return total


def counting_operand(shape):
    """Something with a shape and cells of CountingLinExpr: the workers test no type."""
    cells = np.empty(int(np.prod(shape)), dtype=object)
    for i, v in enumerate(mvar(cells.size)._vararr):
        cells[i] = CountingLinExpr()
        cells[i].add(v * 1.0)
    return SimpleNamespace(shape=shape, _vararr=cells.reshape(shape))


@pytest.mark.parametrize("side", ["x", "y"])
def test_full_quadratic_forms_of_subclass_cells_go_through_their_own_operators(side):
    x = counting_operand((2, 3)) if side == "x" else mvar(2, 3)
    y = counting_operand((2,)) if side == "y" else mvar(2)
    Q = np.arange(6.0).reshape(3, 2) + 1
    CountingLinExpr.sums = CountingQuadExpr.sums = 0
    expected = stored_quadratic_terms(object_product_cells(x, Q, y, (2,)))
    counts = CountingLinExpr.sums, CountingQuadExpr.sums
    CountingLinExpr.sums = CountingQuadExpr.sums = 0
    q = MQuadExpr._from_quadfun_full(x, Q, y, MLinExpr.zeros((2,)))
    assert (CountingLinExpr.sums, CountingQuadExpr.sums) == counts and sum(counts) > 0
    assert stored_quadratic_terms(q._qearr) == expected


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
