"""MLinExpr: the compact and full forms, their invariants and shape, the all-zero factories,
merging of matrix parts, extraction for the model and conversion to the full form."""
import numpy as np
import pytest
import scipy.sparse as sp

from quorixpy._arrayform import MLinExpr, MVar
from quorixpy._core import LinExpr, NLExpr, Var
from quorixpy._scalar import _fields

from helpers import outcome_in_child, run_python
from mlinexpr_oracle import cells_of, make_vars, mvar


@pytest.mark.parametrize("shape, allowed", [
    ((), True), ((5,), True), ((1, 5), True), ((5, 1), True), ((0, 7), True), ((1, 1), True),
    ([3], True), ((2, 3), False), ((1, 1, 1), False), ((5, 1, 1), False), ((0, 0, 0), False),
])
def test_allows_compact(shape, allowed):
    assert MLinExpr._allows_compact(shape) is allowed


@pytest.mark.parametrize("shape, expected_shape", [
    (3, (3,)), ((), ()), ((0,), (0,)), ((1, 4), (1, 4)), ((4, 1), (4, 1)),
])
def test_zeros_is_compact_for_compact_shapes(shape, expected_shape):
    e = MLinExpr.zeros(shape)
    assert e._is_compact and e._learr is None and e._matmulparts == []
    assert e._const.dtype == np.float64 and e._const.shape == expected_shape
    assert not e._const.any()
    assert (e.shape, e.ndim, e.size) == (expected_shape, len(expected_shape),
                                         int(np.prod(expected_shape)))


@pytest.mark.parametrize("shape, count", [((2, 3), 6), ((2, 0, 3), 0), ((1, 1, 1), 1)])
def test_zeros_is_full_for_other_shapes(shape, count):
    e = MLinExpr.zeros(shape)
    assert not e._is_compact and e._const is None and e._matmulparts is None
    assert e.shape == shape and e._learr.dtype == object
    elements = list(e._learr.flat)
    assert len({id(le) for le in elements}) == count
    assert all(type(le) is LinExpr and _fields(le) == (0.0, [], [], None) for le in elements)


def test_zeros_is_full_while_compact_forms_are_off(keep_compact):
    before = MLinExpr.zeros(3)
    keep_compact(0)
    assert not MLinExpr.zeros(3)._is_compact
    assert before._is_compact
    assert cells_of(before._to_full()) == ((3,), [(0.0, {})] * 3)


def test_zeros_reads_keep_compact_of_the_class_it_is_called_on():
    class Full(MLinExpr):
        _keep_compact = 2

    e = Full.zeros(3)
    assert type(e) is Full and not e._is_compact


@pytest.mark.parametrize("shape, error", [(-1, ValueError), ((2, -1), ValueError),
                                          ("ab", TypeError)])
def test_zeros_passes_on_shape_errors(shape, error):
    for factory in (MLinExpr.zeros, MLinExpr._zeros_full):
        with pytest.raises(error):
            factory(shape)


def test_constructor_keeps_what_it_is_given():
    arr = np.empty(2, dtype=object)
    assert MLinExpr(arr)._learr is arr
    parts, b = [], np.zeros(3)
    e = MLinExpr(matmulparts=parts, b=b)
    assert e._matmulparts is parts and e._const is b


def _parts_with(matrix, x):
    return [(matrix, x)]


@pytest.mark.parametrize("kwargs", [
    pytest.param(lambda x: {"wraponly": np.empty(1, object), "b": np.zeros(1)}, id="both forms"),
    pytest.param(lambda x: {"wraponly": [1, 2]}, id="list as array"),
    pytest.param(lambda x: {"matmulparts": []}, id="no constant"),
    pytest.param(lambda x: {"b": np.zeros(2)}, id="no parts"),
    pytest.param(lambda x: {"matmulparts": [], "b": [0.0]}, id="constant not an array"),
    pytest.param(lambda x: {"matmulparts": _parts_with(sp.csr_matrix(np.ones((0, 3))), x),
                            "b": np.zeros(0)}, id="part of an empty expression"),
    pytest.param(lambda x: {"matmulparts": _parts_with(np.ones((2, 3)), x), "b": np.zeros(2)},
                 id="dense matrix"),
    pytest.param(lambda x: {"matmulparts": _parts_with(sp.csc_matrix(np.ones((2, 3))), x),
                            "b": np.zeros(2)}, id="csc matrix"),
    pytest.param(lambda x: {"matmulparts": _parts_with(sp.csr_matrix(np.ones((2, 3), int)), x),
                            "b": np.zeros(2)}, id="integer data"),
    pytest.param(lambda x: {"matmulparts": _parts_with(sp.csr_matrix(np.ones((2, 3))),
                                                       MVar(x._vararr.reshape(3, 1))),
                            "b": np.zeros(2)}, id="column variable"),
    pytest.param(lambda x: {"matmulparts": _parts_with(sp.csr_matrix(np.ones((2, 4))), x),
                            "b": np.zeros(2)}, id="too many columns"),
    pytest.param(lambda x: {"matmulparts": _parts_with(sp.csr_matrix(np.ones((2, 3))),
                                                       x._vararr), "b": np.zeros(2)},
                 id="variables not an MVar"),
])
def test_constructor_asserts_the_invariants_before_storing(kwargs):
    e = MLinExpr.__new__(MLinExpr)
    with pytest.raises(AssertionError) as info:
        e.__init__(**kwargs(mvar(3)))
    assert info.value.args == () and vars(e) == {}


@pytest.mark.parametrize("part, error", [((1,), ValueError), ((1, 2, 3), ValueError),
                                         (5, TypeError)])
def test_constructor_unpacks_each_part(part, error):
    with pytest.raises(error):
        MLinExpr(matmulparts=[part], b=np.zeros(2))


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
def test_shape_refuses_a_numpy_matrix_constant():
    e = MLinExpr(matmulparts=[], b=np.asmatrix(np.zeros((1, 2))))
    with pytest.raises(AssertionError):
        e.shape
    assert (e.ndim, e.size) == (2, 2)


@pytest.mark.parametrize("form", ["compact", "full"])
def test_is_compact_asserts_that_one_form_is_set(form):
    e = MLinExpr.zeros(3) if form == "compact" else MLinExpr.zeros((2, 2))
    e._learr = e._const = np.zeros(1)
    with pytest.raises(AssertionError):
        e._is_compact


def test_leading_adim_counts_the_elements_of_a_compact_expression():
    assert MLinExpr.zeros((1, 4))._leading_adim == 4
    with pytest.raises(AttributeError):
        MLinExpr.zeros((2, 2))._leading_adim


def test_extract_axb_without_parts_hands_out_the_constant_itself():
    e = MLinExpr.zeros(3)
    A, x, b = e._extract_Axb()
    assert (A, x) == (None, None) and b is e._const


def test_extract_axb_merges_the_parts_once():
    x1, x2 = mvar(2), mvar(3)
    A1, A2 = sp.csr_matrix([[1.0, 0.0], [0.0, 2.0]]), sp.csr_matrix([[0.0, 3.0, 4.0], [5.0, 0, 0]])
    e = MLinExpr(matmulparts=[(A1, x1), (A2, x2)], b=np.array([1.0, 2.0]))
    A, x, b = e._extract_Axb()
    assert (A.toarray() == np.hstack([A1.toarray(), A2.toarray()])).all()
    assert list(x._vararr) == list(x1._vararr) + list(x2._vararr)
    assert e._matmulparts == [(A, x)] and b is e._const
    again = e._extract_Axb()
    assert again[0] is A and again[1] is x


def test_extract_axb_asserts_the_compact_form():
    with pytest.raises(AssertionError):
        MLinExpr.zeros((2, 2))._extract_Axb()


def test_concat_matmulparts_replaces_the_list_and_keeps_one_part_as_it_is():
    x = mvar(2)
    A = sp.csr_matrix(np.eye(2))
    parts = [(A, x)]
    e = MLinExpr(matmulparts=parts, b=np.array([0.0, 0.0]))
    e._concat_matmulparts()
    assert e._matmulparts is parts and parts[0][0] is A
    parts.append((A, x))
    e._concat_matmulparts()
    assert e._matmulparts is not parts and len(parts) == 2 and len(e._matmulparts) == 1


@pytest.mark.parametrize("method", ["_concat_matmulparts", "_to_full"])
def test_compact_only_members_fail_on_a_full_expression(method):
    with pytest.raises(TypeError):
        getattr(MLinExpr.zeros((2, 2)), method)()


# ---- conversion to the full form


def test_to_full_keeps_stored_zeros_and_empty_rows():
    x = mvar(2)
    A = sp.csr_matrix((np.array([0.0, 2.0]), np.array([0, 1]), np.array([0, 2, 2, 2])),
                      shape=(3, 2))
    e = MLinExpr(matmulparts=[(A, x)], b=np.array([1.0, 2.0, 3.0]))
    full = e._to_full()
    assert type(full) is MLinExpr and not full._is_compact and e._is_compact
    first = _fields(full._learr[0])
    assert first[0] == 1.0 and first[1] == [0.0, 2.0] and first[2] == list(x._vararr)
    assert [_fields(le)[:2] for le in full._learr[1:]] == [(2.0, []), (3.0, [])]


def test_to_full_keeps_terms_in_stored_order_and_names_repeated_variables_twice():
    x = mvar(2)
    A = sp.csr_matrix((np.array([3.0, 1.0]), np.array([1, 0]), np.array([0, 2])), shape=(1, 2))
    e = MLinExpr(matmulparts=[(A, x), (sp.csr_matrix([[5.0, 0.0]]), x)], b=np.array([0.0]))
    le = e._to_full()._learr[0]
    _, coeffs, variables, _ = _fields(le)
    assert coeffs == [3.0, 1.0, 5.0]
    assert [id(v) for v in variables] == [id(x._vararr[1]), id(x._vararr[0]), id(x._vararr[0])]
    assert len(e._matmulparts) == 1 and e._is_compact


@pytest.mark.parametrize("shape", [(), (0,), (2,), (1, 3), (0, 4)])
def test_to_full_of_constants_alone(shape):
    b = np.arange(np.prod(shape), dtype=float).reshape(shape)
    full = MLinExpr(matmulparts=[], b=b)._to_full()
    assert cells_of(full) == (shape, [(c, {}) for c in b.flat])


def test_to_full_of_a_subclass_is_a_plain_mlinexpr():
    class Sub(MLinExpr):
        pass

    assert type(Sub.zeros(2)._to_full()) is MLinExpr


# Python code may give a part's matrix arrays of any integer or real type: they are read as
# NumPy converts them, and what no safe cast reaches is refused with NumPy's own TypeError.
@pytest.mark.parametrize("field, dtype", [
    ("indices", np.int16), ("indices", ">i4"), ("indptr", np.uint8), ("indptr", ">i8"),
    ("data", ">f8"), ("data", np.int32), ("data", np.float32),
])
def test_to_full_reads_matrix_arrays_of_other_types(field, dtype):
    x = mvar(2)
    A = sp.csr_matrix((np.array([3.0, 1.0]), np.array([1, 0]), np.array([0, 1, 2])), shape=(2, 2))
    e = MLinExpr(matmulparts=[(A, x)], b=np.array([1.0, 2.0]))
    expected = cells_of(e._to_full())
    setattr(A, field, getattr(A, field).astype(dtype))
    assert cells_of(e._to_full()) == expected


@pytest.mark.parametrize("field, values", [
    ("indices", np.array([1.0, 0.0])), ("data", np.array([3j, 1j])),
])
def test_to_full_refuses_matrix_arrays_no_safe_cast_reaches(field, values):
    A = sp.csr_matrix((np.array([3.0, 1.0]), np.array([1, 0]), np.array([0, 1, 2])), shape=(2, 2))
    e = MLinExpr(matmulparts=[(A, mvar(2))], b=np.array([1.0, 2.0]))
    setattr(A, field, values)
    with pytest.raises(TypeError, match="^Cannot cast array data"):
        e._to_full()


def test_to_full_refuses_a_matrix_with_too_few_rows():
    e = MLinExpr(matmulparts=[(sp.csr_matrix(np.ones((1, 2))), mvar(2))], b=np.array([0.0, 0.0]))
    with pytest.raises(IndexError):
        e._to_full()


def test_to_full_refuses_column_indices_outside_the_variables():
    A = sp.csr_matrix((np.array([1.0]), np.array([5]), np.array([0, 1])), shape=(1, 6))
    e = MLinExpr.zeros(1)
    e._matmulparts = [(A, mvar(2))]
    with pytest.raises(IndexError):
        e._to_full()


@pytest.mark.parametrize("keep", [0, 1])
def test_convert_to_full_switches_the_form_in_place_once(keep_compact, keep):
    keep_compact(keep)
    x = mvar(3)
    e = MLinExpr._from_compact_affine_expr(A=np.eye(3), x_right=x)
    expected = cells_of(e)
    e._convert_to_full()
    assert e._matmulparts is None and e._const is None and e._learr.shape == (3,)
    assert cells_of(e) == expected
    learr = e._learr
    e._convert_to_full()
    assert e._learr is learr


@pytest.mark.parametrize("operation", [
    lambda e, v: e + NLExpr._from_constant(4.0), lambda e, v: e * NLExpr._from_constant(4.0),
    lambda e, v: e * (v[0] * v[1])], ids=["+ NLExpr", "* NLExpr", "* QuadExpr"])
def test_an_operand_that_leaves_the_class_leaves_self_in_its_form(keep_compact, operation):
    """The rows tried before the form is settled take self as it is, even where the class
    would turn it into the full form."""
    e = MLinExpr._from_compact_affine_expr(A=np.eye(3), x_right=mvar(3))
    keep_compact(0)
    operation(e, make_vars(2))
    assert e._is_compact


# ---- the class

# Every member in namespace order, with its kind and parameters; the members present must
# appear in this order.
MEMBER_ORDER = """
__init__ method (self, wraponly=None, matmulparts=None, b=None)
_is_compact property
_allows_compact static (shape)
zeros class (shape)
_zeros_full class (shape)
_concat_matmulparts method (self)
_extract_Axb method (self)
_convert_to_full method (self)
_to_full method (self)
_from_compact_affine_expr class (x_left=None, A=None, x_right=None, b=None)
_add_matmul_part method (self, A, x)
_from_matmul_right class (A, x)
_from_matmul_left class (x, A)
_from_matmul_right_ndarray class (A, x)
_from_matmul_right_spmatrix class (A, x)
_from_matmul_left_ndarray class (x, A)
_from_matmul_left_spmatrix class (x, A)
_from_mvar class (fromobj, force_full=False)
_from_mvar_compact class (x)
_from_mvar_full class (fromobj)
_from_var class (fromobj)
_from_linexpr class (fromobj)
_from_linexprs class (les)
__repr__ method (self)
ndim property
shape property
size property
_leading_adim property
item method (self)
__getitem__ method (self, obj)
__setitem__ method (self, obj, value)
_setitem_linexpr method (self, obj, value)
_setitem_mlinexpr method (self, obj, value)
_setitem_iaddable method (self, obj, value)
""".strip().splitlines()
LATER_MEMBERS = """__add__ _add_compact_mlinexpr _add_compact_mlinexpr_compact _add_full_mlinexpr
_add_full_ndarray __radd__ __iadd__ _iadd_compact_mlinexpr_compact _iadd_compact_var
_iadd_compact_linexpr _iadd_compact_mlinexpr _iadd_full_scalar _iadd_full_ndarray
_iadd_full_mlinexpr __sub__ __rsub__ __isub__ __itruediv__ __truediv__ __rtruediv__ __imul__
_imul_compact_scalar _imul_compact_ndarray _imul_compact_spmatrix _imul_full_spmatrix
_imul_scalar _imul_ndarray __mul__ _mul_compact_ndarray _mul_ndarray_numpy
_mul_full_mlinexpr_mvar __rmul__ _split_lin_quad __matmul__ _matmul_compact_spmatrix_or_ndarray
_matmul_full_spmatrix_or_ndarray _matmul_compact_mvar _matmul_full_mvar _matmul_compact_mlinexpr
_matmul_compact_mlinexpr_compact _matmul_full_mlinexpr __rmatmul__
_rmatmul_compact_spmatrix_or_ndarray _rmatmul_full_spmatrix_or_ndarray _rmatmul_full_mvar
_rmatmul_compact_mvar __pos__ __pow__ __rpow__ __neg__ __le__ __ge__ __eq__ __ne__ clear
_clear_compact _clear_full getConstant copy _copy_compact _copy_full _flatten _normalize sum
getValue""".split()
NOT_MEMBERS = {"__module__", "__qualname__", "__doc__", "__array_priority__", "_keep_compact",
               "__pandas_priority__", "__dict__", "__weakref__", "__hash__", "__firstlineno__", "__static_attributes__"}


def test_members_follow_the_namespace_order():
    order = [line.split()[0] for line in MEMBER_ORDER] + LATER_MEMBERS
    assert len(order) == 99
    present = [name for name in vars(MLinExpr) if name not in NOT_MEMBERS]
    assert present == [name for name in order if name in present]
    assert {"__init__", "_to_full", "zeros", "_from_linexprs", "shape"} <= set(present)


@pytest.mark.parametrize("row", MEMBER_ORDER, ids=lambda row: row.split()[0])
def test_member_kind_and_parameters(row):
    import inspect

    name, kind, *params = row.split(maxsplit=2)
    if name not in vars(MLinExpr):
        pytest.skip("not built yet")
    member = vars(MLinExpr)[name]
    wrappers = {"static": staticmethod, "class": classmethod, "property": property}
    if kind == "method":
        assert callable(member) and not isinstance(member, tuple(wrappers.values()))
    else:
        assert isinstance(member, wrappers[kind])
    if params:
        assert str(inspect.signature(getattr(MLinExpr, name))) == params[0]


def test_class_attributes():
    assert vars(MLinExpr)["__array_priority__"] == 100
    assert type(vars(MLinExpr)["_keep_compact"]) is int and MLinExpr._keep_compact == 1


def test_documentation_texts():
    assert MLinExpr.zeros.__doc__ == (
        "\n        ROUTINE:\n          zeros(shape)\n\n"
        "        PURPOSE:\n          Construct an all-zero MLinExpr object of given shape.\n\n"
        "        ARGUMENTS:\n          shape: (int, or tuple of ints):  The requested shape.\n\n"
        "        RETURN VALUE:\n          An MLinExpr object, filled with zeros.\n\n"
        "        EXAMPLE:\n          mle = qx.MLinExpr.zeros(3)\n          x = model.addMVar(3)\n"
        "          mle += 2 * x\n        ")
    assert MLinExpr.ndim.__doc__ == "The number of dimensions of this expression"
    assert MLinExpr.shape.__doc__ == "The shape of the expression, as a tuple of ints"
    assert MLinExpr.size.__doc__ == "The number of elements in this expression"
    assert MLinExpr._to_full.__doc__ is None and MLinExpr._leading_adim.__doc__ is None


def test_invariant_checks_vanish_without_assertions():
    done = run_python("""
        import numpy as np
        from quorixpy._arrayform import MLinExpr
        MLinExpr(np.empty(1, object), b=np.zeros(1))
        e = MLinExpr(matmulparts=[(np.eye(2), "x")], b=[0.0])
        print(type(e._const).__name__, e._is_compact)
        try:
            MLinExpr(matmulparts=[(1, 2, 3)], b=np.zeros(1))
        except ValueError as error:
            print("unpacked:", error)
    """, "-O")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["list True", "unpacked: too many values to unpack (expected 2)"]


# ---- fields rebound to objects of another kind


@pytest.mark.parametrize("dtype", [np.float64, np.int64, ">f8"], ids=["float", "int64", "big-endian"])
def test_to_full_takes_the_cells_of_a_parts_vararr_as_numpy_hands_them_out(dtype):
    e = MLinExpr(matmulparts=[(sp.csr_matrix(np.eye(3)), mvar(3))], b=np.zeros(3))
    e._matmulparts[0][1]._vararr = np.arange(3, dtype=dtype)
    assert [_fields(le)[2] for le in e._to_full()._learr] == [[0], [1], [2]]


@pytest.mark.parametrize("use", [
    lambda: MLinExpr(matmulparts=[(sp.csr_matrix(np.eye(3)), mvar(3))], b=np.zeros(3))._to_full(),
    lambda: (2.0 * mvar(2, 3)).sum(axis=0),
    lambda: mvar(2, 3).sum(axis=0),
], ids=["_to_full", "sum", "MVar.sum"])
def test_cells_of_a_rebound_factorys_result_meet_the_typed_access(monkeypatch, use):
    monkeypatch.setattr(MLinExpr, "_zeros_full", classmethod(lambda cls, s: MLinExpr(np.ones(s))))
    with pytest.raises(TypeError, match="^Cannot convert float to .*LinExpr$"):
        use()


@pytest.mark.parametrize("use", ["e.shape", "e.copy()"])
def test_a_chain_of_expressions_through_their_constants_ends_in_recursion_error(use):
    # Each member reads the constant array, which is the next expression: the members call one
    # another with no Python frame between them.
    outcome = outcome_in_child(f"""
e = MLinExpr.zeros(3)
for _ in range(200_000):
    outer = MLinExpr.__new__(MLinExpr)
    outer._matmulparts, outer._learr, outer._const = [], None, e
    e = outer
{use}
""")
    assert outcome.startswith("RecursionError:"), outcome
