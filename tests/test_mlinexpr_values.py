"""MLinExpr as a whole: clearing, constants, copies, normalisation, sums and values, and the sum
of a matrix variable."""
import numpy as np
import pytest
import scipy.sparse as sp

from quorixpy._arrayform import MLinExpr, MVar
from quorixpy._core import LinExpr
from quorixpy._exception import QuorixError
from quorixpy._scalar import _fields

from helpers import outcome_in_child, recording_subclass
from mlinexpr_oracle import cells_of, cells_of_array, ids, make_vars, mvar, terms_of
from mlinexpr_samples import compact, linexpr_long, numbered


def term_order(le):
    return [(le.getCoeff(i), le.getVar(i)) for i in range(le.size())]


# ---- clear

@pytest.mark.parametrize("keep", [1, 0])
def test_clear_of_a_compact_expression_keeps_its_form_and_constant_array(var_pool, keep,
                                                                         keep_compact):
    e = compact(parts=2, variables=var_pool)
    parts = e._matmulparts
    _, _, b = e._extract_Axb()
    keep_compact(keep)
    assert e.clear() is None
    assert e._is_compact and e._matmulparts == [] and e._const is b and not b.any()
    assert len(parts) == 2 and cells_of(e) == ((3,), [(0.0, {})] * 3)


def test_clear_of_a_full_expression_resets_its_objects_for_every_holder(var_pool):
    e, _ = numbered((2, 3), var_pool)
    cells = list(e._learr.flat)
    row = e[1]
    e.clear()
    assert all(a is b for a, b in zip(cells, e._learr.flat))
    assert cells_of(row) == ((3,), [(0.0, {})] * 3)


@pytest.mark.parametrize("method", ["clear", "_normalize", "_flatten"])
def test_element_methods_on_an_empty_full_expression_change_nothing(method):
    e = MLinExpr._zeros_full((0, 2))
    assert getattr(e, method)() is None and e.shape == (0, 2)


@pytest.mark.parametrize("method, error", [("clear", AttributeError), ("copy", AttributeError),
                                           ("_flatten", AttributeError), ("sum", AttributeError)])
def test_none_cells_fail_in_the_method_call(method, error):
    with pytest.raises(error):
        getattr(MLinExpr(np.empty(2, dtype=object)), method)()


@pytest.mark.parametrize("cells", [np.array([LinExpr(), 1.5], dtype=object), np.ones(2)])
@pytest.mark.parametrize("method", ["clear", "copy", "_flatten", "_normalize", "sum"])
def test_cells_of_another_kind_raise_the_typed_access_error(cells, method):
    with pytest.raises(TypeError, match="Cannot convert float to"):
        getattr(MLinExpr(cells), method)()


@pytest.mark.parametrize("value", [5, LinExpr(), np.ones(2)])
def test_assignment_into_cells_of_another_kind_raises_the_typed_access_error(value):
    with pytest.raises(TypeError, match="Cannot convert float to"):
        MLinExpr(np.ones(2))[:] = value


# ---- getConstant

def test_get_constant_of_a_compact_expression_is_a_copy(var_pool):
    e = compact(variables=var_pool)
    e._const[...] = [1.0, 2.0, 3.0]
    constants = e.getConstant()
    assert constants.dtype == np.float64 and (constants == [1.0, 2.0, 3.0]).all()
    constants[0] = 99.0
    assert e._const[0] == 1.0
    assert MLinExpr.zeros(()).getConstant().shape == ()


@pytest.mark.parametrize("shape", [(2, 2), (), (0, 3)])
def test_get_constant_of_a_full_expression(var_pool, shape):
    e, oracle = numbered(shape, var_pool)
    constants = e.getConstant()
    assert constants.dtype == np.float64 and constants.shape == shape
    assert constants.tolist() == np.vectorize(lambda le: le.getConstant(), otypes=[float])(
        oracle).tolist()


def test_get_constant_includes_a_pending_part(var_pool):
    le = linexpr_long(var_pool)
    le += LinExpr() + 4.0
    assert MLinExpr(np.array([le, LinExpr()], dtype=object)).getConstant().tolist() == [
        le.getConstant(), 0.0]


# ---- copy

def test_copy_of_a_compact_expression_merges_and_shares_nothing_mutable(var_pool):
    e = compact(parts=2, variables=var_pool)
    before = cells_of(e)
    c = e.copy()
    assert c._is_compact and e._is_compact and len(c._matmulparts) == len(e._matmulparts) == 1
    assert cells_of(c) == before
    (A, x), (A_copy, x_copy) = e._matmulparts[0], c._matmulparts[0]
    assert A_copy is not A and A_copy.data is not A.data and x_copy is not x
    assert x_copy._vararr is x._vararr and c._const is not e._const
    c._const += 2.0
    A_copy.data[:] = 0.0
    assert cells_of(e) == before


def test_copy_without_compact_forms_turns_a_compact_source_full(var_pool, keep_compact):
    e = compact(variables=var_pool)
    before = cells_of(e)
    keep_compact(0)
    c = e.copy()
    assert not c._is_compact and not e._is_compact and cells_of(c) == before


@pytest.mark.parametrize("shape", [(2, 3), (), (0, 2, 2)])
def test_copy_of_a_full_expression_holds_new_objects(var_pool, shape):
    e, oracle = numbered(shape, var_pool)
    c = e.copy()
    assert c.shape == shape and cells_of(c) == cells_of_array(oracle)
    assert not ids(c._learr) & ids(e._learr)
    for le in c._learr.flat:
        le.add(LinExpr(1.0, var_pool[11]))
    assert cells_of(e) == cells_of_array(oracle)


def test_copy_of_a_view_and_of_a_strided_view(var_pool):
    e, oracle = numbered((3, 4), var_pool)
    c = e[::2, ::-1].copy()
    assert cells_of(c) == cells_of_array(oracle[::2, ::-1])


def test_copy_keeps_a_pending_part_and_is_a_plain_mlinexpr(var_pool):
    class Sub(MLinExpr):
        pass

    le = linexpr_long(var_pool)
    c = Sub(np.array([le], dtype=object)).copy()
    assert type(c) is MLinExpr and terms_of(c._learr[0]) == terms_of(le)
    assert type(Sub(matmulparts=[], b=np.zeros(2)).copy()) is MLinExpr


# ---- _flatten, _normalize

def test_flatten_merges_pending_parts_in_place(var_pool):
    le = linexpr_long(var_pool)
    value = terms_of(le)
    e = MLinExpr(np.array([le], dtype=object))
    e._flatten()
    assert e._learr[0] is le and _fields(le)[3] is None and terms_of(le) == value


def test_normalize_keeps_the_values(var_pool):
    e = MLinExpr(np.array([LinExpr([1.0, 2.0, 0.0], [var_pool[0], var_pool[0], var_pool[1]])],
                          dtype=object))
    before = cells_of(e)
    e._normalize()
    assert cells_of(e) == before


@pytest.mark.parametrize("method", ["_flatten", "_normalize"])
def test_compact_expressions_are_left_alone(var_pool, method):
    e = compact(parts=2, variables=var_pool)
    parts = list(e._matmulparts)
    assert getattr(e, method)() is None and e._matmulparts == parts


# ---- sum

SUM_CASES = [
    ((2, 3), None), ((2, 3), 0), ((2, 3), 1), ((2, 3), -1), ((2, 3), (0, 1)), ((2, 3), (1, 0)),
    ((2, 3), ()), ((2, 3), (0, 0)), ((0, 3), 0), ((0, 3), 1), ((0, 3), None), ((), None),
    ((), ()), ((2, 2, 3), (0, 2)), ((2, 2, 3), 1),
]


def numpy_axis(axis):
    """The same axes for NumPy, which refuses a repeated one."""
    return tuple(sorted(set(axis))) if isinstance(axis, tuple) else axis


@pytest.mark.parametrize("shape, axis", SUM_CASES)
def test_sum_follows_numpy(var_pool, shape, axis):
    e, oracle = numbered(shape, var_pool)
    result = e.sum(axis)
    assert type(result) is MLinExpr and not result._is_compact
    assert cells_of(result) == cells_of_array(np.sum(oracle, axis=numpy_axis(axis)))
    assert cells_of(e) == cells_of_array(oracle)


def test_sum_appends_terms_in_memory_order_and_merges_nothing(var_pool):
    e = MLinExpr(np.array([LinExpr(1.0, var_pool[0]), LinExpr(2.0, var_pool[0]) + 1.0,
                           LinExpr(3.0, var_pool[1])], dtype=object))
    total = e.sum()._learr.item()
    assert term_order(total) == [(1.0, var_pool[0]), (2.0, var_pool[0]), (3.0, var_pool[1])]
    assert total.getConstant() == 1.0
    t, _ = numbered((2, 3), var_pool)
    in_memory = term_order(t.sum()._learr.item())
    for view in (t._learr.T, t._learr[::-1], t._learr[:, ::-1].T):
        assert term_order(MLinExpr(view).sum()._learr.item()) == in_memory


def test_sum_builds_cells_of_its_own(var_pool):
    e, oracle = numbered((2,), var_pool)
    result = e.sum(())
    assert not ids(result._learr) & ids(e._learr)
    for le in result._learr:
        assert all(_fields(le)[k] is not _fields(src)[k] for src in e._learr for k in (1, 2))


def test_sum_of_a_compact_expression_is_full_and_leaves_it_full(var_pool):
    e = compact(variables=var_pool)
    before = cells_of(e)
    result = e.sum()
    assert not e._is_compact and not result._is_compact and result.shape == ()
    constant = sum(c for c, _ in before[1])
    assert terms_of(result._learr.item())[0] == constant


def test_sum_flattens_pending_parts_first(var_pool):
    le = linexpr_long(var_pool)
    value = terms_of(le)
    total = MLinExpr(np.array([le, LinExpr(1.0, var_pool[1])], dtype=object)).sum()._learr.item()
    assert _fields(le)[3] is None
    assert terms_of(total) == (value[0], {**value[1], id(var_pool[1]): 1.0})


@pytest.mark.parametrize("axis, text", [(2, "2"), (-3, "-3"), ((0, 5), "(0, 5)")])
def test_sum_over_an_axis_that_is_not_there(var_pool, axis, text):
    e, _ = numbered((2, 3), var_pool)
    c = compact(variables=var_pool)
    with pytest.raises(QuorixError) as info:
        e.sum(axis)
    assert info.value.errno == -1
    assert info.value.message == "Invalid axis specifications: " + text
    assert isinstance(info.value.__context__, IndexError)
    with pytest.raises(QuorixError):
        c.sum(axis)
    assert not c._is_compact


@pytest.mark.parametrize("axis", [[0], 1.0, "0"])
def test_sum_with_an_axis_of_another_type_raises_type_error(var_pool, axis):
    with pytest.raises(TypeError):
        numbered((2, 3), var_pool)[0].sum(axis)


def test_sum_takes_at_most_the_axis(var_pool):
    e, _ = numbered((2, 3), var_pool)
    assert e.sum(axis=0).shape == (3,)
    with pytest.raises(TypeError):
        e.sum(0, 1)
    with pytest.raises(TypeError):
        e.sum(axes=0)


# ---- getValue


@pytest.fixture
def x(solved):
    """The three variables of the solved model (values 1, 3, 2)."""
    return MVar.fromlist(solved.getVars())


def test_get_value_of_a_compact_expression_merges_its_parts(x):
    e = MLinExpr._from_matmul_right(sp.csr_matrix([[1.0, 2.0, 0.0], [0.0, 0.0, 1.0]]), x)
    e._add_matmul_part(sp.csr_matrix([[1.0], [2.0]]), MVar(x._vararr[:1]))
    e._const += np.array([10.0, 20.0])
    value = e.getValue()
    assert value.dtype == np.float64 and value.tolist() == [10.0 + 7.0 + 1.0, 20.0 + 2.0 + 2.0]
    assert e._is_compact and len(e._matmulparts) == 1


def test_get_value_of_a_compact_expression_without_parts_is_a_copy():
    e = MLinExpr.zeros((1, 2))
    value = e.getValue()
    value += 1.0
    assert value.shape == (1, 2) and not e._const.any()


def test_a_part_without_columns_reads_no_solution():
    class Unsolved(MVar):
        def getAttr(self, attrname):
            raise AssertionError("no variables, nothing to read")

    x = Unsolved(np.empty(0, dtype=object))
    e = MLinExpr(matmulparts=[(sp.csr_matrix((2, 0)), x)], b=np.array([1.0, 2.0]))
    assert e.getValue().tolist() == [1.0, 2.0]


@pytest.mark.parametrize("shape", [(3,), (), (0, 2, 2)])
def test_get_value_of_a_full_expression(x, shape):
    variables = list(x._vararr) * 4
    e, oracle = numbered(shape, variables)
    value = e.getValue()
    assert value.dtype == np.float64 and value.shape == shape
    assert value.tolist() == np.vectorize(lambda le: le.getValue(), otypes=[float])(
        oracle).tolist()


def test_get_value_without_a_solution_passes_the_error_on(model):
    x = MVar.fromlist(model.getVars())
    with pytest.raises(QuorixError):
        MLinExpr._from_matmul_right(sp.csr_matrix(np.ones((1, 3))), x).getValue()


# ---- MVar.sum

@pytest.mark.parametrize("shape, axis", SUM_CASES)
def test_mvar_sum_follows_numpy(var_pool, shape, axis):
    x = mvar(*shape, variables=var_pool)
    result = x.sum(axis)
    assert type(result) is MLinExpr and not result._is_compact
    assert cells_of(result) == cells_of_array(np.sum(x._vararr, axis=numpy_axis(axis)))


def test_mvar_sum_appends_one_term_per_variable_in_memory_order(var_pool):
    x = mvar(2, 3, variables=var_pool)
    assert term_order(x.sum()._learr.item()) == [(1.0, var) for var in var_pool[:6]]
    assert [term_order(le) for le in x.sum(axis=0)._learr] == [
        [(1.0, var_pool[j]), (1.0, var_pool[3 + j])] for j in range(3)]
    for view in (x._vararr.T, x._vararr[::-1, ::-1]):
        assert term_order(MVar(view).sum()._learr.item()) == [(1.0, var) for var in var_pool[:6]]
    assert [term_order(le) for le in MVar(x._vararr[:, ::-1]).sum(axis=1)._learr] == [
        [(1.0, var_pool[3 * i + j]) for j in range(3)] for i in range(2)]
    twice = MVar.fromlist([var_pool[0], var_pool[0]])
    assert term_order(twice.sum()._learr.item()) == [(1.0, var_pool[0]), (1.0, var_pool[0])]


def test_mvar_sum_is_full_even_where_compact_would_do(var_pool):
    x = mvar(3, variables=var_pool)
    assert not x.sum(0)._is_compact and not x.sum()._is_compact


@pytest.mark.parametrize("shape, axis, text", [((), 0, "0"), ((2, 3), 2, "2"),
                                               ((2, 3), -3, "-3"), ((2, 3), (0, 5), "(0, 5)")])
def test_mvar_sum_over_an_axis_that_is_not_there(var_pool, shape, axis, text):
    with pytest.raises(QuorixError) as info:
        mvar(*shape, variables=var_pool).sum(axis=axis)
    assert info.value.errno == -1 and info.value.message == "Invalid axis specifications: " + text
    assert isinstance(info.value.__context__, IndexError)


@pytest.mark.parametrize("axis", [[0, 1], 1.0])
def test_mvar_sum_with_an_axis_of_another_type_raises_type_error(var_pool, axis):
    with pytest.raises(TypeError):
        mvar(2, 3, variables=var_pool).sum(axis)


def test_mvar_sum_docstring():
    doc = MVar.sum.__doc__
    assert doc.startswith("\n        ROUTINE:\n          sum(axis=None)\n\n        PURPOSE:\n"
                          "          Sum the elements of the MVar.\n")
    assert doc.endswith("\n        ")


@pytest.mark.parametrize("name, sections", [
    ("item", ["ROUTINE", "PURPOSE", "ARGUMENTS", "EXAMPLE", "NOTES"]),
    ("clear", ["ROUTINE", "PURPOSE", "ARGUMENTS", "EXAMPLE"]),
    ("getConstant", ["ROUTINE", "PURPOSE", "ARGUMENTS", "RETURN VALUE", "EXAMPLE"]),
    ("copy", ["ROUTINE", "PURPOSE", "ARGUMENTS", "EXAMPLE"]),
    ("sum", ["ROUTINE", "PURPOSE", "ARGUMENTS", "RETURN VALUE", "EXAMPLE"]),
    ("getValue", ["ROUTINE", "PURPOSE", "ARGUMENTS", "RETURN VALUE", "EXAMPLE"]),
])
def test_public_members_document_their_sections_in_the_house_layout(name, sections):
    doc = getattr(MLinExpr, name).__doc__
    headings = [line.strip()[:-1] for line in doc.split("\n") if line.startswith("        ")
                and not line.startswith("         ") and line.strip()]
    assert headings == sections
    assert doc.startswith("\n") and doc.endswith("\n        ")
    assert all(line == "" or line.startswith("        ") for line in doc.split("\n"))


def test_sum_docstring_indents_the_argument_description_by_sixteen():
    lines = MLinExpr.sum.__doc__.split("\n")
    at = lines.index("          axis (int, optional):")
    assert lines[at + 1] == " " * 16 + "Sum along the specified axis.  If set to None, summation takes"
    assert lines[at + 2] == " " * 16 + "place along all axes of this MLinExpr."


VIEWS = {
    "as built": lambda a: a,
    "transposed": lambda a: a.transpose(2, 0, 1),
    "reversed": lambda a: a[::-1, :, ::-1],
    "stepped": lambda a: a[:, ::2, :],
    "swapped and reversed": lambda a: a.swapaxes(0, 2)[::-1],
    "broadcast": lambda a: np.broadcast_to(a[:1], (3,) + a.shape[1:]),
}


@pytest.mark.parametrize("view", VIEWS)
@pytest.mark.parametrize("axis", [None, 0, 1, 2, (0, 2), (2, 1), ()])
def test_sums_over_views_gather_the_cells_numpy_gathers(view, axis):
    v = make_vars(24)
    e, oracle = numbered((2, 3, 4), v)
    learr, expected = VIEWS[view](e._learr), VIEWS[view](oracle)
    assert cells_of(MLinExpr(learr).sum(axis)) == cells_of_array(np.sum(expected, axis=axis))
    x = MVar(VIEWS[view](np.array(v, dtype=object).reshape(2, 3, 4)))
    assert cells_of(x.sum(axis)) == cells_of_array(np.sum(x._vararr, axis=axis))


# ---- the workers are looked up on the expression

Recording, calls = recording_subclass(MLinExpr)

TO_FULL = ["_to_full", "_concat_matmulparts"]

WORKER_CALLS = [
    ("copy", "compact", lambda e: e.copy(), ["_copy_compact", "_concat_matmulparts"]),
    ("copy", "full", lambda e: e.copy(), ["_copy_full", "_convert_to_full"]),
    ("copy", "compact, class keeping none", lambda e: e.copy(),
     ["_copy_full", "_convert_to_full", *TO_FULL]),
    ("+e", "compact", lambda e: +e, ["_copy_compact", "_concat_matmulparts"]),
    ("clear", "compact", lambda e: e.clear(), ["_clear_compact"]),
    ("clear", "full", lambda e: e.clear(), ["_clear_full"]),
    ("sum", "compact", lambda e: e.sum(), ["_convert_to_full", *TO_FULL, "_flatten"]),
    ("sum", "full", lambda e: e.sum(0), ["_convert_to_full", "_flatten"]),
]


@pytest.mark.parametrize("form, call, expected", [row[1:] for row in WORKER_CALLS],
                         ids=[" ".join(row[:2]) for row in WORKER_CALLS])
def test_members_call_the_workers_of_the_object(var_pool, keep_compact, form, call, expected):
    if form == "full":
        e = Recording(numbered((3,), var_pool)[0]._learr)
    else:
        parts = compact(parts=2, variables=var_pool)
        e = Recording(matmulparts=parts._matmulparts, b=parts._const)
    if form == "compact, class keeping none":
        keep_compact(0)
    calls.clear()
    call(e)
    assert calls == expected


# ---- hostile element arrays

SIZES_DIFFER = "ValueError: an array of size 1 where size 2 was expected"
AXES_DIFFER = "ValueError: the axes of a reduction disagree with the array's shape"


@pytest.mark.parametrize("code, outcome", [
    ("MLinExpr(lying(constants(2), shape=(1,))).getConstant()", SIZES_DIFFER),
    ("MLinExpr(lying(constants(2), shape=(1,))).getValue()", SIZES_DIFFER),
    ("MLinExpr(lying(constants(2), shape=(1,))).copy()", SIZES_DIFFER),
    ("MLinExpr(lying(constants(4).reshape(2, 2), ndim=1)).sum(0)", AXES_DIFFER),
    ("MLinExpr(lying(constants(4), shape=(2, 2))).sum()", AXES_DIFFER),
    ("MLinExpr(lying(constants(4), shape=(2,))).sum()",
     "ValueError: the shape of an array disagrees with its buffer"),
    ("MVar(lying(variables(2, 2), ndim=1)).sum(0)", AXES_DIFFER),
], ids=["getConstant", "getValue", "copy", "sum, ndim lies", "sum, more axes",
        "sum, shape lies", "MVar.sum"])
def test_whole_expression_reads_take_their_sizes_from_the_buffers(code, outcome):
    assert outcome_in_child(code) == outcome


# An axis list whose item empties the list from its __index__ and then does not fit: the
# conversion names the item's type after the list let go of it.
SHRINKING_AXES = """
import quorixpy._arrayform


class Shrinking:
    def __init__(self, items):
        self.items = items

    def __index__(self):
        self.items.clear()
        return 2 ** 70


def shrinking_axes(axis, ndim):
    items = []
    items.append(Shrinking(items))
    return items


quorixpy._arrayform._axis_to_axeslist = shrinking_axes
"""


@pytest.mark.parametrize("reduction", [
    "MVar(variables(2)).sum()",
    "MLinExpr._from_mvar(MVar(variables(2)), True).sum()",
    "MQuadExpr._from_mvar_times_mvar(MVar(variables(2)), MVar(variables(2)), force_full=True).sum()",
    "MNLExpr._from_mvar(MVar(variables(2))).sum()",
])
def test_sums_hold_the_axes_they_convert(reduction):
    outcome = outcome_in_child(SHRINKING_AXES + reduction)
    assert outcome == "OverflowError: cannot fit 'Shrinking' into an index-sized integer"
