"""MQuadExpr state: the two forms and the invariants the constructor asserts, the shape
properties, the members and their texts, the triples (merging, copies, extraction) and the
conversion to the full form."""
import numpy as np
import pytest
import scipy.sparse as sp

from quorixpy._arrayform import MLinExpr, MQuadExpr
from quorixpy._core import NLExpr, QuadExpr

from helpers import outcome_in_child
from mquadexpr_oracle import cells_of, terms_of
from mquadexpr_samples import compact, mvar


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
             {"__module__", "__doc__", "__array_priority__", "_keep_compact",
              "__pandas_priority__", "__dict__",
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


# ---- triples and term lists as Python code hands them over

# Merging reads the triples as it walks them. A variables' array that, read, walks every list
# the collector tracks meets no list with unset items; a holder that reports a length of its
# own sizes nothing.
WALKING_VARIABLES = """
import gc
import scipy.sparse as sp

class Walking:
    @property
    def _vararr(self):
        for o in gc.get_objects():
            if type(o) is list and len(o) == 2:
                o[1]
        return variables(1)

q = MQuadExpr.zeros(())
q._quadparts = [(Walking(), sp.coo_matrix(np.eye(1)), Walking())] * 2
"""

LONG_HOLDER = """
import scipy.sparse as sp

class Long(list):
    def __len__(self):
        return 2**40

x = MVar(variables(1))
q = MQuadExpr.zeros(())
q._quadparts = Long([(x, sp.coo_matrix(np.eye(1)), x)] * 2)
"""


@pytest.mark.parametrize("code", [WALKING_VARIABLES, LONG_HOLDER],
                         ids=["collector walk", "reported length"])
def test_merging_walks_the_triples_it_meets(code):
    assert outcome_in_child(code + "q._concat_quadparts()\nprint(q._quadparts[0][1].shape)\n") \
        == "(2, 2)\nok"


@pytest.mark.parametrize("length", [2**31, 2**32], ids=["beyond int", "int of 0"])
def test_a_holder_length_beyond_int_is_taken_whole(length):
    class Long(list):
        def __len__(self):
            return length

    x = mvar(1)
    q = MQuadExpr.zeros(())
    q._quadparts = Long([(x, sp.coo_matrix(np.eye(1)), x)] * 2)
    assert repr(q).splitlines()[0] == "<MQuadExpr ()   >"
    assert list.__len__(q._quadparts) == 1 and q._quadparts[0][1].shape == (2, 2)


def test_extracted_term_lists_are_plain_lists():
    """A `tolist()` that gives a list subclass hands over a copy: no copy of the cell's lists
    later runs its iteration, which here frees the list while it is copied."""
    code = """
    import scipy.sparse as sp
    from quorixpy._scalar import _fields

    holders = []

    class Terms(list):
        def __iter__(self):
            if holders:
                holders.pop()[()] = QuadExpr()
            return iter([1.0])

    class Data(np.ndarray):
        def tolist(self):
            return Terms(np.ndarray.tolist(self))

    class Itself(MQuadExpr):
        def copy(self):
            return self

    x = MVar(variables(1))
    Q = sp.coo_matrix(([1.0], ([0], [0])))
    Q.data = Q.data.view(Data)
    qe = MQuadExpr(quadparts=[(x, Q, x)], ndle=MLinExpr.zeros(()))._extract_quadexpr()
    holders.append(MQuadExpr(qearr=np.array(qe, dtype=object), ndle=MLinExpr.zeros(())))
    target = MQuadExpr._zeros_full(())
    target[()] = Itself(qearr=np.array(qe, dtype=object), ndle=MLinExpr.zeros(()))
    print(type(_fields(qe)[1]).__name__, target.item().size())
    """
    assert outcome_in_child(code) == "list 1\nok"


@pytest.mark.parametrize("name", ["data", "row", "col"])
def test_extraction_refuses_a_matrix_whose_arrays_disagree(name):
    q = MQuadExpr._from_quadfun(mvar(2), np.eye(2), mvar(2))
    Q = q._quadparts[0][1]
    setattr(Q, name, getattr(Q, name)[:1])
    with pytest.raises(ValueError, match="^all index and data arrays must have the same length$"):
        q._extract_quadexpr()


# ---- fields rebound to objects of another kind


def add_triple(q):
    q._add_quadpart(mvar(2), np.ones((2, 2)), mvar(2))


def held_in_tuple(*parts):
    return MQuadExpr(quadparts=parts, ndle=MLinExpr.zeros(()))


@pytest.mark.parametrize("make, use, kind", [
    (lambda: held_in_tuple((mvar(2), sp.coo_matrix(np.ones((2, 2))), mvar(2))), add_triple,
     "tuple"),
    (held_in_tuple, add_triple, "tuple"),
    (held_in_tuple, lambda q: q.__iadd__(compact()), "tuple"),
    (lambda: mvar(2) * mvar(2) * 1.0, add_triple, "NoneType"),
], ids=["tuple of triples", "empty tuple", "+= compact", "full form"])
def test_triples_are_appended_through_the_containers_append(make, use, kind):
    q = make()
    with pytest.raises(AttributeError, match=f"^'{kind}' object has no attribute 'append'$"):
        use(q)


@pytest.mark.parametrize("factory, use", [
    ("_zeros_full", lambda: mvar(2, 3) * mvar(2, 3)),
    ("_from_mlinexpr", lambda: (mvar(2, 3) * mvar(2, 3)).sum(axis=0)),
])
def test_cells_of_a_rebound_factorys_result_meet_the_typed_access(monkeypatch, factory, use):
    def numbers(cls, value, force_full=False):
        shape = value if isinstance(value, tuple) else value.shape
        return MQuadExpr(qearr=np.ones(shape), ndle=MLinExpr._zeros_full(shape))

    monkeypatch.setattr(MQuadExpr, factory, classmethod(numbers))
    with pytest.raises(TypeError, match="^Cannot convert float to .*QuadExpr$"):
        use()


@pytest.mark.parametrize("operation", [
    lambda q, x: q + NLExpr._from_constant(4.0), lambda q, x: q * x, lambda q, x: q @ x,
    lambda q, x: q.__rmatmul__(x)], ids=["+ NLExpr", "* MVar", "@ MVar", "MVar @"])
def test_an_operand_that_leaves_the_class_leaves_self_in_its_form(keep_quad_compact, operation):
    """The rows tried before the form is settled take self as it is, even where the class
    would turn it into the full form."""
    q = compact(shape=(1,))
    keep_quad_compact(0)
    operation(q, mvar(1))
    assert q._is_compact
