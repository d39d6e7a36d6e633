"""MLinExpr as an array: text form, item, indexing (views share LinExpr objects, everything
else holds copies) and element assignment (cells change in place)."""
import collections

import numpy as np
import pytest

from quorixpy._arrayform import MLinExpr, MVar
from quorixpy._core import LinExpr
from quorixpy._scalar import _fields

from helpers import outcome_in_child, recording_subclass
from mlinexpr_oracle import cells_of, cells_of_array, ids, scalars, terms_of
from mlinexpr_samples import compact, linexpr_long, mentions, numbered


# ---- text form and item

@pytest.mark.parametrize("parts, marker", [(0, " "), (1, "  "), (2, "   ")])
def test_repr_of_a_compact_expression_marks_its_parts_and_leaves_it_compact(var_pool, parts,
                                                                           marker):
    e = MLinExpr.zeros(3) if parts == 0 else compact(parts=parts, variables=var_pool)
    first, second = repr(e).split("\n", 1)
    assert first == f"<MLinExpr (3,){marker}>"
    assert e._is_compact
    if parts == 2:
        assert repr(e).split("\n")[0] == "<MLinExpr (3,)  >"
    assert second == repr(e._to_full()).split("\n", 1)[1]


def test_repr_prints_each_element_after_one_space_without_the_dtype(var_pool):
    e, oracle = numbered((2,), var_pool)
    assert repr(e) == f"<MLinExpr (2,)>\narray([ {oracle[0]},  {oracle[1]}])"
    zero_d, _ = numbered((), var_pool)
    assert repr(zero_d) == f"<MLinExpr ()>\narray( {zero_d._learr.item()})"
    assert repr(MLinExpr(np.empty(0, dtype=object))) == "<MLinExpr (0,)>\narray([])"


def test_repr_restores_the_print_options_also_when_an_element_fails(var_pool):
    class Unprintable(LinExpr):
        def __str__(self):
            raise RuntimeError("no text")

    before = np.get_printoptions()
    repr(numbered((2, 2), var_pool)[0])
    assert np.get_printoptions() == before
    with pytest.raises(RuntimeError, match="no text"):
        repr(MLinExpr(np.array([Unprintable()], dtype=object)))
    assert np.get_printoptions() == before


@pytest.mark.parametrize("make", [
    pytest.param(lambda v: numbered((), v)[0], id="0-d"),
    pytest.param(lambda v: numbered((1, 1), v)[0], id="one element"),
    pytest.param(lambda v: compact((1,), parts=2, variables=v), id="compact"),
])
def test_item_returns_a_copy_of_the_sole_element(var_pool, make):
    e = make(var_pool)
    was_compact = e._is_compact
    before = cells_of(e)
    le = e.item()
    assert type(le) is LinExpr and terms_of(le) == before[1][0]
    le += 5.0
    assert cells_of(e) == before and e._is_compact == was_compact
    if not was_compact:
        assert le is not e._learr.item()


@pytest.mark.parametrize("make", [lambda v: numbered((2,), v)[0], lambda v: compact(variables=v)])
def test_item_needs_exactly_one_element(var_pool, make):
    with pytest.raises(ValueError):
        make(var_pool).item()


# ---- indexing

VIEW_KEYS = [0, (1, 2), slice(0, 2), (slice(None), 1), Ellipsis, (None, 0), (0, slice(None, None, -1)),
             np.int64(1)]
COPY_KEYS = [[0, 1], np.array([True, False]), (slice(None), [0, 2]), ([1, 0], [2, 0]),
             (0, [1, 1]), np.array([[0], [1]])]


@pytest.mark.parametrize("key", VIEW_KEYS + COPY_KEYS)
def test_indexing_follows_numpy(var_pool, key):
    e, oracle = numbered((2, 3), var_pool)
    sub = e[key]
    assert type(sub) is MLinExpr and not sub._is_compact
    assert cells_of(sub) == cells_of_array(oracle[key])


@pytest.mark.parametrize("key", VIEW_KEYS)
def test_views_and_single_elements_share_the_linexpr_objects(var_pool, key):
    e, _ = numbered((2, 3), var_pool)
    sub = e[key]
    assert ids(sub._learr) <= ids(e._learr)
    sub._learr.flat[0].add(LinExpr(1.0, var_pool[11]))
    assert any(mentions(le, var_pool[11]) for le in e._learr.flat)


@pytest.mark.parametrize("key", COPY_KEYS)
def test_other_results_hold_copies(var_pool, key):
    e, oracle = numbered((2, 3), var_pool)
    sub = e[key]
    assert not ids(sub._learr) & ids(e._learr)
    for le in sub._learr.flat:
        le.add(LinExpr(1.0, var_pool[11]))
    assert cells_of(e) == cells_of_array(oracle)


def test_a_single_element_is_a_zero_dimensional_expression_of_that_object(var_pool):
    e, _ = numbered((2, 2), var_pool)
    sub = e[0, 1]
    assert sub.shape == () and sub._learr.item() is e._learr[0, 1]


def test_indexing_turns_a_compact_expression_full_for_good(var_pool):
    e = compact(variables=var_pool)
    before = cells_of(e)
    assert cells_of(e[1:]) == (before[0][:0] + (2,), before[1][1:])
    assert not e._is_compact and cells_of(e) == before


def test_indexing_errors_are_numpys_after_the_conversion(var_pool):
    e = compact(variables=var_pool)
    with pytest.raises(IndexError):
        e[5]
    assert not e._is_compact


def test_results_are_plain_mlinexpr_for_subclasses(var_pool):
    class Sub(MLinExpr):
        pass

    e = Sub(numbered((2, 2), var_pool)[0]._learr)
    assert type(e[0]) is MLinExpr and type(e[[0]]) is MLinExpr and type(e[0, 0]) is MLinExpr


def test_no_length_and_iteration_through_indexing(var_pool):
    e, _ = numbered((3,), var_pool)
    with pytest.raises(TypeError):
        len(e)
    items = list(e)
    assert [sub._learr.item() for sub in items] == list(e._learr)


# ---- element assignment


def value_kinds(v):
    """(value, the same value for NumPy's object array) by kind."""
    x = MVar(np.array(v[6:9], dtype=object))
    le = LinExpr(2.0, v[9]) + 1.0
    m_full, m_scalars = numbered((3,), v[8:])
    m_compact = compact(variables=v)
    return {
        "LinExpr": (le, le),
        "Var": (v[10], v[10]),
        "number": (5, 5.0),
        "text number": ("2.5", 2.5),
        "ndarray": (np.array([1, 2, 3]), np.array([1.0, 2.0, 3.0])),
        "list": ([1.0, 2.0, 3.0], np.array([1.0, 2.0, 3.0])),
        "MVar": (x, scalars(x)),
        "full MLinExpr": (m_full, m_scalars),
        "compact MLinExpr": (m_compact, m_compact._to_full()._learr.copy()),
    }


KINDS = ["LinExpr", "Var", "number", "ndarray", "list", "MVar", "full MLinExpr",
         "compact MLinExpr"]
def fits(shape, addressed):
    try:
        return np.broadcast_shapes(shape, addressed) == addressed
    except ValueError:
        return False


Point = collections.namedtuple("Point", "row column")
KEYS = [1, (0,), slice(0, 2), Ellipsis, (Ellipsis, 1), (slice(None), 2), [0, 1],
        np.array([True, False]), (1, slice(None, None, -1)), Point(1, 2), (np.int64(0), 0)]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("key", KEYS)
def test_assignment_follows_numpy_and_keeps_the_cells(var_pool, kind, key):
    e, oracle = numbered((2, 3), var_pool)
    value, numpy_value = value_kinds(var_pool)[kind]
    addressed = oracle[key].shape if isinstance(oracle[key], np.ndarray) else ()
    if not fits(np.shape(numpy_value), addressed):
        with pytest.raises(ValueError):
            e[key] = value
        return
    oracle[key] = numpy_value
    cells = list(e._learr.flat)
    e[key] = value
    assert cells_of(e) == cells_of_array(oracle)
    assert all(a is b for a, b in zip(cells, e._learr.flat))


def test_assigned_cells_get_lists_of_their_own(var_pool):
    e, _ = numbered((3,), var_pool)
    le = LinExpr(2.0, var_pool[9])
    e[0:2] = le
    le.add(LinExpr(1.0, var_pool[10]))
    first, second = (_fields(c) for c in e._learr[:2])
    assert first[1] is not second[1] and first[2] is not second[2]
    assert terms_of(e._learr[0]) == (0.0, {id(var_pool[9]): 2.0})


def test_assignment_reaches_views_taken_before(var_pool):
    e, _ = numbered((2, 3), var_pool)
    row = e[1]
    e[1, :] = 7
    assert cells_of(row) == ((3,), [(7.0, {})] * 3)


@pytest.mark.parametrize("key", [1, slice(1, 2), [1]])
def test_storing_back_a_changed_sub_expression_adds_once(var_pool, key):
    e, oracle = numbered((2,), var_pool)
    sub = e[key]
    for le in sub._learr.flat:
        le.add(LinExpr(3.0, var_pool[11]))
    e[key] = sub
    oracle[1] = oracle[1] + LinExpr(3.0, var_pool[11])
    assert cells_of(e) == cells_of_array(oracle)


@pytest.mark.parametrize("form", ["full", "compact"])
@pytest.mark.parametrize("addend", ["number", "Var", "LinExpr"])
def test_augmented_assignment_of_an_element_adds_once(var_pool, form, addend):
    e = numbered((2,), var_pool)[0] if form == "full" else compact((2,), variables=var_pool)
    expected = e._to_full()._learr if form == "compact" else \
        np.array([le.copy() for le in e._learr], dtype=object)
    y = {"number": 2.5, "Var": var_pool[11], "LinExpr": LinExpr(3.0, var_pool[11]) + 1.0}[addend]
    e[1] += y
    expected[1] = expected[1] + y
    assert cells_of(e) == cells_of_array(expected)


def test_assignment_reads_a_source_that_shares_its_cells_with_old_values(var_pool):
    e, oracle = numbered((3,), var_pool)
    e[1:] = e[:-1]
    assert cells_of(e) == cells_of_array(oracle[[0, 0, 1]])


def test_a_compact_value_stays_compact(var_pool):
    e, _ = numbered((2, 3), var_pool)
    m = compact(parts=2, variables=var_pool)
    value = cells_of(m)
    e[0] = m
    assert m._is_compact and cells_of(e[0]) == value


def test_the_value_replaces_a_pending_part_of_the_cell(var_pool):
    e, _ = numbered((2,), var_pool)
    e._learr[0].add(linexpr_long(var_pool))
    source, _ = numbered((), var_pool[5:])
    e[0] = source
    assert _fields(e._learr[0])[3] is None
    assert terms_of(e._learr[0]) == terms_of(source._learr.item())


def test_a_linexpr_value_with_a_pending_part_is_assigned_whole(var_pool):
    e, _ = numbered((2,), var_pool)
    le = linexpr_long(var_pool)
    e[:] = le
    assert [terms_of(c) for c in e._learr] == [terms_of(le)] * 2


def test_a_cell_addressed_twice_keeps_one_value(var_pool):
    e, _ = numbered((3,), var_pool)
    e[[0, 0]] = 5
    assert terms_of(e._learr[0]) == (5.0, {})


def test_the_refusal_of_a_text_keeps_numpys_error_as_its_context(var_pool):
    e = compact(variables=var_pool)
    with pytest.raises(ValueError) as info:
        e[0] = "abc"
    context = info.value.__context__
    assert type(context) is ValueError and "abc" in str(context)


def test_a_text_that_is_no_number_is_refused_after_the_conversion(var_pool):
    e = compact(variables=var_pool)
    before = cells_of(e)
    with pytest.raises(ValueError) as info:
        e[0] = "abc"
    assert str(info.value) == "Cannot assign <class 'str'> to MLinExpr"
    assert not e._is_compact and cells_of(e) == before


class ArrayFails:
    def __init__(self, error):
        self.error = error

    def __array__(self, dtype=None, copy=None):
        raise self.error


# A value NumPy cannot make constants of is refused; running out of memory and an interrupt
# pass on as they are. The cells stay as they were either way.
@pytest.mark.parametrize("error, raised", [
    (RuntimeError, ValueError), (MemoryError, MemoryError), (KeyboardInterrupt, KeyboardInterrupt),
])
def test_an_error_making_constants_of_the_value(var_pool, error, raised):
    e, oracle = numbered((2, 3), var_pool)
    value = ArrayFails(error())
    with pytest.raises(raised) as info:
        e[0] = value
    if raised is ValueError:
        assert str(info.value) == "Cannot assign <class 'test_mlinexpr_access.ArrayFails'> to MLinExpr"
        assert info.value.__context__ is value.error
    else:
        assert info.value is value.error
    assert cells_of(e) == cells_of_array(oracle)


@pytest.mark.parametrize("value, error", [
    ("2.5", TypeError),
    (np.array(["a", "b", "c"]), TypeError),
    (np.array([1j, 2j, 3j]), TypeError),
    (np.array([object(), 1, 2], dtype=object), TypeError),
    (np.ones(2), ValueError),
    (np.ones((2, 3)), ValueError),
    ("mvar(2)", ValueError),
])
def test_a_value_that_fails_leaves_the_cells_as_they_were(var_pool, value, error):
    if isinstance(value, str) and value == "mvar(2)":
        value = MVar(np.array(var_pool[:2], dtype=object))
    e, oracle = numbered((2, 3), var_pool)
    with pytest.raises(error):
        e[0] = value
    assert cells_of(e) == cells_of_array(oracle)


@pytest.mark.parametrize("key, value", [
    (slice(0, 0), 5),
    (slice(0, 0), "m"),
    (np.zeros(3, bool), "le"),
    ([], "m"),
    ([], np.ones(1)),
    ((slice(None), slice(0, 0)), "x"),
])
def test_zero_size_selections_change_nothing(var_pool, key, value):
    e, oracle = numbered((3,), var_pool)
    value = {"m": numbered((), var_pool)[0], "le": LinExpr(1.0, var_pool[0]),
             "x": MVar.fromlist([])}.get(value, value) if isinstance(value, str) else value
    if isinstance(key, tuple):
        e, oracle = numbered((3, 2), var_pool)
    e[key] = value
    assert cells_of(e) == cells_of_array(oracle)


def test_a_zero_size_selection_still_refuses_a_value_of_another_shape(var_pool):
    e, _ = numbered((3,), var_pool)
    with pytest.raises(ValueError):
        e[[]] = numbered((3,), var_pool)[0]


@pytest.mark.parametrize("value", ["le", 5, "m", "x"])
def test_none_cells_are_refused_with_the_typed_access_error(var_pool, value):
    e = MLinExpr(np.empty(3, dtype=object))
    value = {"le": LinExpr(1.0, var_pool[0]), "m": numbered((3,), var_pool)[0],
             "x": MVar(np.array(var_pool[:3], dtype=object))}.get(value, value) \
        if isinstance(value, str) else value
    with pytest.raises(TypeError, match="Cannot convert NoneType to"):
        e[:] = value
    assert list(e._learr) == [None] * 3


@pytest.mark.parametrize("method", ["_setitem_linexpr", "_setitem_mlinexpr"])
def test_workers_refuse_values_of_another_kind(var_pool, method):
    e, _ = numbered((3,), var_pool)
    with pytest.raises((TypeError, AttributeError)):
        getattr(e, method)(0, None)


# ---- assignment goes to the variants of the object

Recording, calls = recording_subclass(MLinExpr)

ASSIGNED = {
    "LinExpr": lambda v: 2.0 * v[8] + 1.0,
    "Var": lambda v: v[8],
    "MVar": lambda v: MVar(np.array(v[8:9], dtype=object)),
    "array": lambda v: np.ones(1),
    "compact MLinExpr": lambda v: compact((1,), variables=v),
    "full MLinExpr": lambda v: compact((1,), variables=v)._to_full(),
    "number": lambda v: 2.0,
    "list": lambda v: [2.0],
}

ASSIGNMENT_VARIANTS = [
    ("LinExpr", "full", ["_convert_to_full", "_setitem_linexpr"]),
    ("Var", "full", ["_convert_to_full", "_setitem_linexpr"]),
    ("MVar", "full", ["_convert_to_full", "_setitem_iaddable"]),
    ("array", "full", ["_convert_to_full", "_setitem_iaddable"]),
    ("compact MLinExpr", "full", ["_convert_to_full", "_setitem_mlinexpr"]),
    ("full MLinExpr", "full", ["_convert_to_full", "_setitem_mlinexpr"]),
    ("number", "full", ["_convert_to_full", "_setitem_iaddable"]),
    ("list", "full", ["_convert_to_full", "_setitem_iaddable"]),
    ("number", "compact",
     ["_convert_to_full", "_to_full", "_concat_matmulparts", "_setitem_iaddable"]),
    ("LinExpr", "compact",
     ["_convert_to_full", "_to_full", "_concat_matmulparts", "_setitem_linexpr"]),
]


def variant_sample(form, v):
    return numbered((3,), v)[0] if form == "full" else compact(variables=v)


@pytest.mark.parametrize("kind, form, expected", ASSIGNMENT_VARIANTS,
                         ids=[" ".join(row[:2]) for row in ASSIGNMENT_VARIANTS])
def test_assignment_calls_the_variants_of_the_object(var_pool, kind, form, expected):
    source = variant_sample(form, var_pool)
    if form == "full":
        e = Recording(source._learr)
    else:
        e = Recording(matmulparts=source._matmulparts, b=source._const)
    plain = variant_sample(form, var_pool)
    value = ASSIGNED[kind](var_pool)
    calls.clear()
    e[1] = value
    assert calls == expected
    plain[1] = value
    assert cells_of(e) == cells_of(plain)


def test_assignment_takes_its_size_from_the_addressed_cells():
    code = "e = MLinExpr(lying(constants(2), shape=(1,)))\ne[...] = MLinExpr(constants(1))"
    assert outcome_in_child(code) == "ValueError: an array of size 1 where size 2 was expected"
