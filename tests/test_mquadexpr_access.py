"""MQuadExpr as an array: the text form, `item`, copies, normalisation and flattening, indexing
(views share the cells) and element assignment; the members that call the methods of the
object; cell loops that take their sizes from the buffers."""
import numpy as np
import pytest
import scipy.sparse as sp

from quorixpy._arrayform import MLinExpr, MNLExpr, MQuadExpr, MVar
from quorixpy._core import QuadExpr

from helpers import outcome_in_child, recording_subclass
from mlinexpr_oracle import make_vars, scalars
from mquadexpr_oracle import cells_of, cells_of_array, oracle_of, terms_of
from mquadexpr_samples import compact, full, mvar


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


def test_a_cell_being_assigned_holds_lists_that_belong_together_when_its_old_terms_go():
    """The release of a cell's old terms can run Python code: here a coefficient that assigns
    the cell again. The cell then holds one set of terms, in lists of one length."""
    again = []

    class Released(float):
        def __del__(self):
            if again:
                target, value = again.pop()
                target[()] = value

    class Data(np.ndarray):
        def tolist(self):
            return [Released(1.0)]

    x, three, two = mvar(1), mvar(3), mvar(2)
    Q = sp.coo_matrix(([1.0], ([0], [0])))
    Q.data = Q.data.view(Data)
    cell = MQuadExpr(quadparts=[(x, Q, x)], ndle=MLinExpr.zeros(()))._extract_quadexpr()
    q = MQuadExpr(qearr=np.array(cell, dtype=object), ndle=MLinExpr.zeros(()))
    again.append((q, (three * three).sum()))
    q[()] = (two * two).sum()
    assert not again and cells_of(q) == cells_of((three * three).sum())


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


# ---- cells that are no expressions


@pytest.mark.parametrize("operation", [
    lambda q: q.__iadd__(numbers_quadexpr()),
    lambda q: q.copy(),
    lambda q: q.__imul__(2.0),
    lambda q: q.__imul__(np.ones(2)),
    lambda q: q * 2.0,
    lambda q: -q,
    lambda q: q.__setitem__(slice(None), numbers_quadexpr()),
    lambda q: q[0],
    lambda q: np.ones(2) @ q,
    lambda q: MNLExpr._from_mquadexpr(q),
], ids=["+=", "copy", "*= number", "*= array", "*", "-q", "q[:] = q", "q[0]", "@", "nonlinear"])
def test_an_expression_of_numbers_refuses_them_as_quadratic_cells(operation):
    with pytest.raises(TypeError, match="QuadExpr"):
        operation(numbers_quadexpr())


def numbers_quadexpr():
    return MQuadExpr(qearr=np.zeros(2), ndle=MLinExpr.zeros((2,)))
