"""MQuadExpr state and construction: the two forms, the triples, conversion to the full form,
the factories, copies, indexing and assignment, sums, values and clearing."""
import numpy as np
import pytest
import scipy.sparse as sp

from quorixpy._arrayform import MLinExpr, MQuadExpr, MVar
from quorixpy._core import LinExpr, QuadExpr
from quorixpy._exception import QuorixError

from helpers import outcome_in_child, recording_subclass
from mlinexpr_oracle import make_vars, scalars
from mquadexpr_oracle import cells_of, cells_of_array, oracle_of, terms_of



def mvar(*shape):
    return MVar(np.array(make_vars(int(np.prod(shape))), dtype=object).reshape(shape))


def full(shape, seed=0):
    """A full expression with quadratic, linear and constant terms in every cell."""
    rng = np.random.default_rng(seed)
    x, y = mvar(*shape), mvar(*shape)
    q = x * y * 1.0 if x.size > 1 or len(shape) > 2 else (x * y)._to_full()
    q = q * rng.integers(1, 5, size=shape).astype(float) if q.size else q
    return q + 2.0 * x + rng.integers(-3, 4, size=shape).astype(float)


def compact(triples=1, shape=()):
    """A compact expression of one element holding `triples` triples and a linear part."""
    q = MQuadExpr.zeros(shape)
    for k in range(triples):
        x, y = mvar(2), mvar(3)
        q._add_quadpart(x, np.arange(6.0).reshape(2, 3) + k, y)
    q += 2.0 * mvar(*shape) + 3.0 if q.size else 0.0
    return q


def test_compact_construction_holds_what_it_is_given():
    parts, ndle = [], MLinExpr.zeros(())
    q = MQuadExpr(quadparts=parts, ndle=ndle)
    assert q._quadparts is parts and q._ndle is ndle and q._qearr is None
    assert (q.shape, q.ndim, q.size, q._is_compact) == ((), 0, 1, True)
    qe = q.item()
    assert isinstance(qe, QuadExpr) and terms_of(qe) == (0.0, {}, {})


@pytest.mark.parametrize("kwargs", [
    dict(quadparts=[], ndle=MLinExpr.zeros(2)),
    dict(quadparts=[], ndle=MLinExpr._zeros_full((1, 1, 1))),
    dict(qearr=np.empty((), dtype=object), quadparts=[], ndle=MLinExpr.zeros(())),
    dict(qearr=np.empty(2, dtype=object), ndle=MLinExpr.zeros(3)),
    dict(quadparts=[(mvar(1), np.ones((1, 1)), mvar(1))], ndle=MLinExpr.zeros(())),
    dict(quadparts=[(mvar(1), sp.csr_matrix(np.ones((1, 1))), mvar(1))], ndle=MLinExpr.zeros(())),
    dict(quadparts=[(mvar(1), sp.coo_matrix(np.ones((1, 1), np.float32)), mvar(1))],
         ndle=MLinExpr.zeros(())),
    dict(quadparts=[(mvar(1, 1), sp.coo_matrix(np.ones((1, 1))), mvar(1))], ndle=MLinExpr.zeros(())),
    dict(quadparts=[(mvar(1), sp.coo_matrix(np.ones((1, 1))), mvar(1))], ndle=MLinExpr.zeros(0)),
    dict(),
], ids=["too long", "three dims", "both forms", "shapes differ", "dense Q", "csr Q",
        "float32 Q", "2-d x", "triple without elements", "no ndle"])
def test_constructor_refuses_broken_states(kwargs):
    with pytest.raises(AssertionError):
        MQuadExpr(**kwargs)


@pytest.mark.parametrize("shape, allowed", [
    ((), True), ((0,), True), ((1,), True), ((0, 0), True), ((1, 0), True), ((1, 1), True),
    ((2,), False), ((1, 2), False), ((0, 5), False), ((1, 1, 1), False),
])
def test_allows_compact(shape, allowed):
    assert MQuadExpr._allows_compact(shape) is allowed


def test_members_in_order_of_the_class():
    names = [n for n in vars(MQuadExpr) if n not in
             {"__module__", "__doc__", "__array_priority__", "_keep_compact", "__dict__",
              "__weakref__", "__hash__"}]
    assert len(names) == 75
    assert names[:8] == ["__init__", "__repr__", "shape", "ndim", "size", "_is_compact",
                         "_allows_compact", "item"]
    assert names[-8:] == ["__le__", "__ge__", "__eq__", "__ne__", "__pos__", "__neg__",
                          "__pow__", "__rpow__"]


def test_docstrings_keep_their_texts():
    assert "(add, multipliy, matrix multiply, etc.)" in MQuadExpr.__doc__
    assert "methods of the MQuadxpr class" in MQuadExpr.__doc__
    assert "sum_all = expr.sum()  # Sum all elements; result is 0-D" in MQuadExpr.sum.__doc__
    assert MQuadExpr.shape.__doc__ == "The shape of the expression, as a tuple of ints"
    assert "RETURN VALUE" not in MQuadExpr.item.__doc__


# ---- triples and the full form

def test_merging_triples_keeps_the_value_and_leaves_one_triple():
    q = compact(triples=3)
    before = cells_of(q)
    x, Q, y = q._extract_xQy()
    assert (x.shape, Q.shape, y.shape) == ((6,), (6, 9), (9,))
    assert len(q._quadparts) == 1 and q._extract_xQy() is q._quadparts[0]
    assert cells_of(q) == before


def test_triples_of_one_expression_keep_stored_duplicates_as_terms():
    x = mvar(1)
    q = MQuadExpr.zeros(())
    q._add_quadpart(x, sp.coo_matrix(([1.0, 1.0], ([0, 0], [0, 0])), shape=(1, 1)), x)
    qe = q._extract_quadexpr()
    assert qe.size() == 2 and [qe.getCoeff(i) for i in range(2)] == [1.0, 1.0]


def test_add_quadpart_converts_dense_integer_matrices_and_checks_shapes():
    q = MQuadExpr.zeros(())
    q._add_quadpart(mvar(2), np.ones((2, 2), dtype=int), mvar(2))
    Q = q._quadparts[0][1]
    assert isinstance(Q, sp.coo_matrix) and Q.dtype == np.float64
    with pytest.raises(AssertionError):
        q._add_quadpart(mvar(3), np.ones((2, 4)), mvar(4))
    with pytest.raises(AssertionError):
        MQuadExpr.zeros(0)._add_quadpart(mvar(1), np.ones((1, 1)), mvar(1))


def test_a_failed_merge_keeps_every_triple():
    q = compact(triples=2)
    q._quadparts.append((mvar(2), sp.coo_matrix(np.ones((2, 2))), "not a matrix variable"))
    parts = list(q._quadparts)
    with pytest.raises(Exception):
        q._concat_quadparts()
    assert q._quadparts == parts


def test_copies_of_triples_share_variables_but_not_matrices():
    q = compact(triples=1)
    (x, Q, y), = q._copy_quadparts()
    x0, Q0, y0 = q._quadparts[0]
    Q.data[:] = 0.0
    assert Q0.data.any() and x._vararr is x0._vararr and y._vararr is y0._vararr
    assert MQuadExpr.zeros(())._copy_quadparts() == []
    assert MQuadExpr.zeros(())._extract_xQy() == (None, None, None)


def canonical_coo():
    Q = sp.coo_matrix(([1.0, 2.0], ([0, 1], [1, 0])), shape=(2, 3))
    Q.sum_duplicates()
    return Q


@pytest.mark.parametrize("make", [
    lambda: sp.coo_matrix(([1.0, 2.0, 0.0], ([1, 0, 1], [2, 2, 2])), shape=(2, 3)),
    canonical_coo,
    lambda: sp.coo_matrix((2, 3)),
    lambda: sp.coo_matrix((np.ones(2), (np.array([0, 1], dtype=np.int64), np.array([2, 0], dtype=np.int64))), shape=(2, 3)),
], ids=["unordered-duplicates-zero", "canonical", "no-entries", "int64-coordinates"])
def test_copies_of_triples_are_what_scipy_copies(make):
    q = MQuadExpr.zeros(())
    Q0 = make()
    q._quadparts.append((mvar(2), Q0, mvar(3)))
    (_, Q, _), = q._copy_quadparts()
    expected = sp.coo_matrix(Q0, copy=True)
    assert type(Q) is sp.coo_matrix and Q.shape == expected.shape
    assert Q.has_canonical_format == expected.has_canonical_format
    for name in ("data", "row", "col"):
        mine, theirs = getattr(Q, name), getattr(expected, name)
        assert mine.dtype == theirs.dtype and mine.tolist() == theirs.tolist()
        assert not np.shares_memory(mine, getattr(Q0, name))


@pytest.mark.parametrize("shape", [(), (1,), (1, 1), (0,)])
def test_to_full_builds_an_equal_twin_and_stays_compact(shape):
    q = compact(shape=shape) if shape != (0,) else MQuadExpr.zeros(0)
    twin = q._to_full()
    assert q._is_compact and not twin._is_compact and twin.shape == shape
    assert twin._ndle is not q._ndle and cells_of(twin) == cells_of(q)


def test_convert_to_full_switches_in_place_once():
    q = compact(triples=2)
    before = cells_of(q)
    assert q._convert_to_full() is None
    qearr, ndle = q._qearr, q._ndle
    assert q._quadparts is None and cells_of(q) == before
    q._convert_to_full()
    assert q._qearr is qearr and q._ndle is ndle
    with pytest.raises(TypeError):
        q._to_full()


def test_repr_marks_the_number_of_triples():
    q = compact(triples=2)
    assert repr(q).splitlines()[0] == "<MQuadExpr ()   >"
    assert repr(q).splitlines()[0] == "<MQuadExpr ()  >"  # the first text merged them
    assert repr(MQuadExpr.zeros(())).splitlines()[0] == "<MQuadExpr () >"
    text = repr(full((2,)))
    assert text.splitlines()[0] == "<MQuadExpr (2,)>" and text.endswith("])")
    assert str(q) == repr(q)


@pytest.mark.parametrize("q", [MQuadExpr.zeros(0), MQuadExpr.zeros(2)], ids=["empty", "two"])
def test_item_needs_one_element(q):
    with pytest.raises(ValueError):
        q.item()


def test_item_is_a_new_copy_of_the_whole_element():
    q = full((2,))[1]
    first, second = q.item(), q.item()
    assert first is not second and terms_of(first) == cells_of(q)[1][0]
    first += 5.0
    assert terms_of(second) == cells_of(q)[1][0]


# ---- factories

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


# ---- copies, indexing, assignment

@pytest.mark.parametrize("make", [lambda: compact(2), lambda: full((2, 3)), lambda: MQuadExpr._zeros_full((0, 3))],
                         ids=["compact", "full", "empty"])
def test_copies_are_independent(make, keep_quad_compact):
    q = make()
    before = cells_of(q)
    keep_quad_compact(0)
    c = q.copy()
    assert c._is_compact == q._is_compact and cells_of(c) == before
    c += 2.0
    assert cells_of(q) == before
    if not q._is_compact:
        assert not {id(a) for a in c._qearr.flat} & {id(a) for a in q._qearr.flat}


def test_normalize_and_flatten_of_empty_and_compact_expressions():
    for q in [MQuadExpr._zeros_full((0, 3)), compact(2)]:
        before = cells_of(q)
        assert q._normalize() is None and q._flatten() is None
        assert cells_of(q) == before


@pytest.mark.parametrize("key, view", [
    (slice(0, 2), True), ((Ellipsis, 1), True), ([0, 2], False), (np.array([True, False, True]), False),
    ((slice(None), [0, 1]), False),
])
def test_indexing_shares_the_cells_of_views_only(key, view):
    q = full((3, 3)) if isinstance(key, tuple) else full((3,))
    before = cells_of(q)
    r = q[key]
    assert cells_of(r) == cells_of_array(oracle_of(q)[key])
    r += 1.0 * mvar(*r.shape) * mvar(*r.shape)
    assert (cells_of(q) == before) != view


def test_indexing_one_element_holds_that_cell_and_makes_compact_full():
    q = full((3,))
    r = q[1]
    assert r.shape == () and r._qearr.item() is q._qearr[1]
    r[()] = 0.0
    assert cells_of(q)[1][1] == (0.0, {}, {})
    c = compact(shape=(1,))
    c[0]
    assert not c._is_compact


def test_assigning_linear_values_clears_the_quadratic_terms():
    q = full((3,))
    cell = q._qearr[0]
    x = mvar(3)
    q[0] = 3.0
    assert q._qearr[0] is cell and cells_of(q)[1][0] == (3.0, {}, {})
    q[:] = x
    assert cells_of(q) == cells_of_array(scalars(x) + 0.0)


def test_assigning_quadratic_values_broadcasts_copies():
    q, x, y = full((3,)), make_vars(1)[0], make_vars(1)[0]
    qe = 2.0 * x * y + x + 1.0
    q[0:2] = qe
    assert cells_of(q)[1][:2] == [terms_of(qe)] * 2 and q._qearr[0].size() == 1
    p = full((1,), seed=3)
    q[0:3] = p
    assert cells_of(q)[1] == cells_of(p)[1] * 3
    assert len({id(c) for c in q._qearr.flat}) == 3


def test_assigning_overlapping_and_compact_values():
    q = full((3,))
    old = cells_of(q)[1]
    q[1:] = q[:-1]
    assert cells_of(q)[1] == [old[0], old[0], old[1]]
    c = mvar(1) * mvar(1)
    q[0] = c
    assert c._is_compact and cells_of(q)[1][0] == cells_of(c)[1][0]


@pytest.mark.parametrize("value, message", [
    ("abc", "Cannot assign <class 'str'> to MQuadExpr"),
    ({}, "Cannot assign <class 'dict'> to MQuadExpr"),
    (None, "Cannot assign <class 'NoneType'> to MQuadExpr"),
])
def test_assigning_values_that_are_no_numbers(value, message):
    q = full((3,))
    before = cells_of(q)
    with pytest.raises(ValueError) as info:
        q[0] = value
    assert str(info.value) == message and cells_of(q) == before


def test_a_refused_linear_value_keeps_the_quadratic_terms():
    q = full((3,))
    before = cells_of(q)
    with pytest.raises(ValueError):
        q[0:2] = np.ones(3)
    assert cells_of(q) == before
    with pytest.raises(TypeError):  # the linear part refuses texts, also those of numbers
        q[0] = "2.5"
    assert cells_of(q) == before


@pytest.mark.parametrize("value", [1.0, MQuadExpr._zeros_full(0)])
def test_assigning_to_no_element_is_nothing(value):
    q = full((3,))
    before = cells_of(q)
    q[0:0] = value
    assert cells_of(q) == before


# ---- sums, values, clearing

@pytest.mark.parametrize("shape, axis", [
    ((2, 2), None), ((2, 3), 0), ((2, 3), 1), ((2, 3), -1), ((2, 3), (0, 1)), ((2, 3), (0, 0)),
    ((2, 3), ()), ((), None), ((0,), None), ((2, 0), 1),
])
def test_sums_against_numpy(shape, axis):
    q = full(shape) if 0 not in shape else MQuadExpr._zeros_full(shape)
    before = cells_of(q)
    r = q.sum(axis)
    numpy_axis = 0 if axis == (0, 0) else axis  # NumPy refuses a repeated axis
    expected = (oracle_of(q).sum(axis=numpy_axis) if q.size
                else np.zeros(np.zeros(shape).sum(axis=numpy_axis).shape))
    assert not r._is_compact and cells_of(r) == cells_of_array(expected)
    r[...] = 0.0
    assert cells_of(q) == before


@pytest.mark.parametrize("axis, text", [(2, "2"), ((0, 2), "(0, 2)"), (-3, "-3")])
def test_sums_over_axes_that_do_not_exist(axis, text):
    q = full((2, 3))
    with pytest.raises(QuorixError) as info:
        q.sum(axis)
    assert (info.value.errno, info.value.message) == (-1, "Invalid axis specifications: " + text)
    with pytest.raises(TypeError):
        q.sum(axis=[0])


def test_sum_of_a_compact_expression_is_full():
    q = compact(2, shape=(1,))
    r = q.sum()
    assert not q._is_compact and not r._is_compact and r.shape == ()


def test_values_of_both_forms(solved):
    x = MVar(np.array(solved.getVars(), dtype=object))
    values = x.X
    Q = np.arange(9.0).reshape(3, 3)
    q = MQuadExpr._from_quadfun(x, Q, x, np.ones(3), x, 2.0)
    expected = values @ Q @ values + values.sum() + 2.0
    assert q._is_compact and np.allclose(q.getValue(), expected)
    assert np.allclose(q._to_full().getValue(), expected)
    p = x * x + 1.0
    assert np.allclose(p.getValue(), values * values + 1.0)


@pytest.mark.parametrize("make", [lambda: compact(2, shape=(1, 1)), lambda: full((2, 3)),
                                  lambda: MQuadExpr._zeros_full((0, 3))],
                         ids=["compact", "full", "empty"])
def test_clear_keeps_form_shape_and_cells(make):
    q = make()
    cells = [] if q._is_compact else list(q._qearr.flat)
    form = q._is_compact
    assert q.clear() is None
    assert q._is_compact == form and all(c == (0.0, {}, {}) for c in cells_of(q)[1])
    assert not np.any(q._getConstant())
    if form:
        assert q._quadparts == []
    else:
        assert list(q._qearr.flat) == cells


def test_clear_of_a_view_clears_the_shared_cells():
    q = full((3,))
    q[0:2].clear()
    assert cells_of(q)[1][:2] == [(0.0, {}, {})] * 2 and cells_of(q)[1][2] != (0.0, {}, {})
    with pytest.raises(TypeError, match="Cannot convert"):
        MQuadExpr._clear_quad_array(np.array([LinExpr()], dtype=object))


# ---- members call the methods of the object

Recording, calls = recording_subclass(MQuadExpr)


def recording(q):
    """An expression of the recording subclass holding the state of q, nothing recorded yet."""
    if q._is_compact:
        r = Recording(quadparts=q._quadparts, ndle=q._ndle)
    else:
        r = Recording(qearr=q._qearr, ndle=q._ndle)
    calls.clear()
    return r


def assigned(key, value):
    def assign(q):
        q[key] = value
    return assign


# A compact expression with two triples merges them on its first read, and becomes full
# through its own `_to_full`.
MERGE = ["_concat_quadparts", "_add_quadpart"]
TO_FULL = ["_to_full", "_extract_quadexpr", *MERGE]

MEMBER_CALLS = [
    ("copy", "compact", lambda q: q.copy(), ["_copy_compact", "_copy_quadparts", *MERGE]),
    ("copy", "full", lambda q: q.copy(), ["_copy_full"]),
    ("+q", "compact", lambda q: +q, ["_copy_compact", "_copy_quadparts", *MERGE]),
    ("item", "compact", lambda q: q.item(), TO_FULL),
    ("repr", "compact", repr, TO_FULL),
    ("q[0]", "compact", lambda q: q[0], ["_convert_to_full", *TO_FULL]),
    ("q[0]", "full", lambda q: q[0], ["_convert_to_full"]),
    ("q[0] = number", "full", assigned(0, 1.0), ["_convert_to_full", "_setitem_linear"]),
    ("q[0] = MVar", "compact", assigned(0, mvar(1)),
     ["_convert_to_full", *TO_FULL, "_setitem_linear"]),
    ("q[0] = list", "full", assigned(0, [1.0, 2.0, 3.0]), ["_convert_to_full", "_setitem_linear"]),
    ("q[0] = QuadExpr", "full", assigned(0, QuadExpr()),
     ["_convert_to_full", "_setitem_mquadexpr"]),
    ("q[0] = compact MQuadExpr", "full", assigned(0, compact(2, shape=(1,))),
     ["_convert_to_full", "_setitem_mquadexpr"]),
    ("sum", "compact", lambda q: q.sum(), ["_convert_to_full", *TO_FULL, "_flatten"]),
    ("sum", "full", lambda q: q.sum(0), ["_convert_to_full", "_flatten"]),
    ("_convert_to_full", "compact", lambda q: q._convert_to_full(), ["_convert_to_full", *TO_FULL]),
    ("_extract_xQy", "compact", lambda q: q._extract_xQy(), ["_extract_xQy", *MERGE]),
    ("_copy_quadparts", "compact", lambda q: q._copy_quadparts(), ["_copy_quadparts", *MERGE]),
]


@pytest.mark.parametrize("form, call, expected", [row[1:] for row in MEMBER_CALLS],
                         ids=[" ".join(row[:2]) for row in MEMBER_CALLS])
def test_members_call_the_methods_of_the_object(form, call, expected):
    q = recording(compact(2, shape=(1,)) if form == "compact" else full((2, 3)))
    call(q)
    assert calls == expected


def test_values_take_the_triple_from_the_object(solved):
    x = MVar(np.array(solved.getVars(), dtype=object))
    q = recording(MQuadExpr._from_quadfun(x, np.eye(3), x))
    assert np.allclose(q.getValue(), x.X @ x.X)
    assert calls == ["_extract_xQy", "_concat_quadparts"]


# ---- cells that disagree with the linear part or lie about their size

LYING_CELLS = "q = MQuadExpr(qearr=lying(quadratics(2), shape=(1,)), ndle=MLinExpr.zeros(1))\n"


@pytest.mark.parametrize("code, flags, outcome", [
    ("MQuadExpr(qearr=quadratics(1), ndle=MLinExpr.zeros((4096,))).copy()", (),
     "AssertionError:"),
    ("MQuadExpr(qearr=quadratics(1), ndle=MLinExpr.zeros((4096,))).copy()", ("-O",),
     "ValueError: an array of size 4096 where size 1 was expected"),
    (LYING_CELLS + "q.getValue()", (),
     "ValueError: an array of size 1 where size 2 was expected"),
    (LYING_CELLS + "q[...] = MQuadExpr(qearr=quadratics(1), ndle=MLinExpr.zeros(1))", (),
     "ValueError: an array of size 1 where size 2 was expected"),
    ("q = MQuadExpr(qearr=lying(quadratics(4).reshape(2, 2), ndim=1), "
     "ndle=MLinExpr.zeros((2, 2)))\nq.sum(0)", ("-O",),
     "ValueError: the axes of a reduction disagree with the array's shape"),
], ids=["copy", "copy under -O", "getValue", "assignment", "sum under -O"])
def test_cell_loops_take_their_sizes_from_the_buffers(code, flags, outcome):
    assert outcome_in_child(code, *flags) == outcome
