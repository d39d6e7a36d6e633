"""MNLExpr as an array: shape, the single element, which selections share NLExpr objects and
which hold copies, assignment of new trees, and the text form."""
import numpy as np
import pytest

from quorixpy._arrayform import MNLExpr
from quorixpy._core import NLExpr, Var

from helpers import outcome_in_child, recording_subclass
from mlinexpr_oracle import mvar
from nlexpr_oracle import forms, names, nl


@pytest.mark.parametrize("shape", [(), (0,), (3,), (2, 3)])
def test_shape_size_ndim(shape):
    e = nl(*shape)
    assert (e.shape, e.size, e.ndim) == (shape, int(np.prod(shape)), len(shape))


def test_item_is_a_copy_of_the_single_element():
    e = nl(1)
    got = e.item()
    assert type(got) is NLExpr and got is not e._nlearr[0]
    got._root = NLExpr._from_constant(1.0)._root
    assert forms(e) == ((1,), ["x0"])
    with pytest.raises(ValueError):
        nl(2).item()


def shares(result, e):
    """Whether each element of result is the very NLExpr object of e."""
    held = {id(n) for n in e._nlearr.flat}
    return [id(n) in held for n in result._nlearr.flat]


@pytest.mark.parametrize("key, shape, shared", [
    (1, (3,), True),
    ((1, 2), (), True),
    (slice(1, 3), (2, 3), True),
    (Ellipsis, (3, 3), True),
    ((None, 0), (1, 3), True),
    ([0, 2], (2, 3), False),
    (np.array([True, False, True]), (2, 3), False),
    ((slice(None), [0, 2]), (3, 2), False),
    ((slice(0, 2), np.array([1])), (2, 1), False),
    (([0, 1], [1, 2]), (2,), False),
], ids=["int", "pair", "slice", "ellipsis", "newaxis", "list", "mask", "mixed",
        "mixed array", "pairs"])
def test_views_share_elements_and_other_selections_hold_copies(key, shape, shared):
    e = nl(3, 3)
    result = e[key]
    assert type(result) is MNLExpr and result.shape == shape
    assert shares(result, e) == [shared] * result.size
    expected = names(3, 3)[key]
    assert forms(result)[1] == list(np.asarray(expected, dtype=object).flat)


def test_assigning_through_a_copy_leaves_the_expression():
    e = nl(3, 3)
    picked = e[:, [0, 2]]
    picked += 1.0
    assert forms(e) == ((3, 3), list(names(3, 3).flat))


def test_assigning_through_a_single_element_changes_the_expression():
    e = nl(3)
    first = e[0]
    first[...] = 2.0
    assert forms(e)[1] == [2.0, "x1", "x2"]


def test_iteration_falls_back_on_indexing():
    rows = list(nl(2, 3))
    assert [r.shape for r in rows] == [(3,), (3,)]
    assert [forms(r)[1] for r in list(nl(3))] == [["x0"], ["x1"], ["x2"]]


def test_selection_errors_pass():
    with pytest.raises(IndexError):
        nl(3)[5]
    with pytest.raises(IndexError):
        nl(3)[5] = 1.0


def test_assigning_an_expression_to_a_slice():
    e, y = nl(3), mvar(2, start=10)
    e[1:3] = y
    assert forms(e)[1] == ["x0", "x10", "x11"]


def test_assigned_value_keeps_the_objects_and_shares_one_tree():
    e = nl(2, 3)
    held = list(e._nlearr.flat)
    e[:] = 5
    assert list(e._nlearr.flat) == held
    assert len({id(n._root) for n in e._nlearr.flat}) == 1
    assert forms(e)[1] == [5.0] * 6


def _var9():
    v = Var()
    v._colno = 9
    return v


@pytest.mark.parametrize("make, expected", [
    (lambda: np.array([1.0, 2.0, 3.0]), [1.0, 2.0, 3.0] * 2),
    (lambda: np.array([[1.0], [2.0]]), [1.0] * 3 + [2.0] * 3),
    (_var9, ["x9"] * 6),
    (lambda: NLExpr._from_constant(7.0), [7.0] * 6),
], ids=["row", "column", "Var", "NLExpr"])
def test_assigned_values_broadcast_over_the_selection(make, expected):
    e = nl(2, 3)
    e[...] = make()
    assert forms(e)[1] == expected


def test_a_numeric_string_is_taken_as_a_number():
    e = nl(2)
    with pytest.raises(TypeError):  # accepted by the scalar test, refused by the constant node
        e[0] = "2.5"


def test_an_expression_value_gives_its_own_trees():
    e, source = nl(2), nl(2, start=5)
    e[:] = source
    assert [n._root for n in e._nlearr] == [n._root for n in source._nlearr]


@pytest.mark.parametrize("shape", [(2,), (1, 2, 3), (3, 1)])
def test_values_that_do_not_broadcast_to_the_selection_change_nothing(shape):
    e = nl(2, 3)
    with pytest.raises(ValueError):
        e[...] = np.ones(shape)
    assert forms(e) == ((2, 3), list(names(2, 3).flat))


@pytest.mark.parametrize("value, kind", [([1, 2], "list"), ((1, 2), "tuple"),
                                         ({"a": 1}, "dict"), (None, "NoneType"),
                                         ("abc", "str")])
def test_values_of_no_accepted_kind_are_refused(value, kind):
    e = nl(2)
    with pytest.raises(ValueError) as info:
        e[0] = value
    assert str(info.value) == f"Cannot assign <class '{kind}'> to MNLExpr"
    assert forms(e)[1] == ["x0", "x1"]


@pytest.mark.parametrize("key, value", [
    (slice(0, 0), 5.0),
    (np.zeros(3, bool), np.ones(0)),
    ([], mvar(0)),
    (slice(0, 0), nl(0)),
])
def test_assigning_to_an_empty_selection_changes_nothing(key, value):
    e = nl(3)
    e[key] = value
    assert forms(e) == ((3,), ["x0", "x1", "x2"])


@pytest.mark.parametrize("make, text", [
    (lambda: nl(2), "<MNLExpr (2,)>\narray([ C0,  C1])"),
    (lambda: nl(), "<MNLExpr ()>\narray( C0)"),
    (lambda: nl(0), "<MNLExpr (0,)>\narray([])"),
    (lambda: nl(2, 1), "<MNLExpr (2, 1)>\narray([[ C0],\n       [ C1]])"),
    (lambda: nl(2) + 1, "<MNLExpr (2,)>\narray([ C0 + 1.0,  C1 + 1.0])"),
])
def test_repr(make, text):
    assert repr(make()) == text


def test_repr_restores_the_print_options_also_when_an_element_fails():
    class Failing(NLExpr):
        def __str__(self):
            raise RuntimeError("no text")

    options = np.get_printoptions()
    e = MNLExpr(np.array([Failing._from_constant(1.0)], dtype=object))
    with pytest.raises(RuntimeError, match="no text"):
        repr(e)
    assert np.get_printoptions() == options
    repr(nl(2))
    assert np.get_printoptions() == options


# ---- assigned arrays become trees through the expression

Recording, calls = recording_subclass(MNLExpr)


@pytest.mark.parametrize("make, expected", [
    (lambda: mvar(2, start=10), ["_coerce_to_exprtree_array"]),
    (lambda: np.array([1.0, 2.0]), ["_coerce_to_exprtree_array"]),
    (lambda: nl(2, start=10), ["_coerce_to_exprtree_array"]),
    (lambda: 2.0, []),
    (lambda: Var(), []),
], ids=["MVar", "ndarray", "MNLExpr", "number", "Var"])
def test_assignment_takes_the_trees_of_arrays_from_the_object(make, expected):
    e, plain = Recording(nl(3)._nlearr), nl(3)
    value = make()
    calls.clear()
    e[1:] = value
    assert calls == expected
    plain[1:] = value
    assert forms(e) == forms(plain)


def test_assignment_holds_each_tree_it_stores():
    # Storing the first tree empties the tree array that held the only reference to the second.
    code = """
    from quorixpy._core import _ExprTree

    class Dropping(NLExpr):
        @property
        def _root(self):
            return NLExpr._root.__get__(self)

        @_root.setter
        def _root(self, tree):
            NLExpr._root.__set__(self, tree)
            if Trees.held is not None:
                Trees.held[...] = None

    class Trees(MNLExpr):
        held = None

        def _coerce_to_exprtree_array(self, other):
            Trees.held = np.array([_ExprTree._from_constant(float(v)) for v in other], dtype=object)
            return Trees.held

    cells = np.empty(2, dtype=object)
    cells[0], cells[1] = Dropping(_ExprTree._from_var(Var())), Dropping(_ExprTree._from_var(Var()))
    e = Trees(cells)
    e[...] = np.array([1.0, 2.0])
    print([NLExpr._root.__get__(cell) for cell in cells])
    """
    assert outcome_in_child(code) == "[<quorixpy._ExprTree: 1.0>, None]\nok"
