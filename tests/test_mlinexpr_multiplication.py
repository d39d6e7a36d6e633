"""MLinExpr multiplication: `*=` by numbers and numeric arrays, `*` with them on either side,
the split of scalar products, and `@` with numeric matrices on either side; MVar's `*`."""
import gc
import warnings

import numpy as np
import pytest
import scipy.sparse as sp

from quorixpy._arrayform import MLinExpr, MQuadExpr, MVar
from quorixpy._core import LinExpr, QuadExpr
from quorixpy._exception import QuorixError
from quorixpy._qrx import QRX
from quorixpy._scalar import _fields

from helpers import (MATRIX_KINDS, normalized, numeric_matrix, outcome_in_child,
                     recording_subclass)
from mlinexpr_oracle import cells_of, cells_of_array, make_vars, mvar, scalars, state_of
from mlinexpr_samples import (BROKEN_CSR, OFFSET_FAULTS, broken_csr, broken_csr_source, compact,
                              expr)

SLOW_WARNING = "Chained matrix multiplications of MVars is inefficient"


def numpy_side(e):
    """The cells of e as an object array of LinExpr, for NumPy to compute the expected result."""
    return e._to_full()._learr if e._is_compact else e._learr


def dense(operand):
    return operand.toarray() if sp.issparse(operand) else np.asarray(operand)


def linexpr_count():
    gc.collect()
    return sum(isinstance(o, LinExpr) for o in gc.get_objects())


def snapshot(e):
    """What must not change when an operation fails: the cells and the parts' objects."""
    parts = None if not e._is_compact else [(A, A.data.copy(), x) for A, x in e._matmulparts]
    return e._is_compact, cells_of(e), parts


def unchanged(e, before):
    compact_before, cells, parts = before
    assert e._is_compact == compact_before and cells_of(e) == cells
    if parts is not None:
        assert [(A, x) for A, x in e._matmulparts] == [(A, x) for A, _, x in parts]
        assert all((A.data == data).all() for A, data, _ in parts)


FORMS = ["compact", "full"]


# ---- *=

# (shape of the expression, multiplier): every multiplier broadcasts into the shape.
IMUL_CASES = [
    ((3,), 2.0), ((3,), 3), ((3,), np.float64(-1.5)), ((3,), np.array([1.0, -2.0, 3.0])),
    ((3,), np.array([3.0])), ((3,), np.array([1, 2, 3])), ((3,), np.array([True, False, True])),
    ((1, 3), np.array([[1.0, 2.0, 3.0]])), ((1, 3), np.array([1.0, 2.0, 3.0])),
    ((2, 1), np.array([[2.0], [3.0]])), ((), np.array(4.0)), ((), 5.0), ((3,), 0.0),
    ((1, 3), sp.csr_matrix([[1.0, 0.0, 3.0]])), ((2, 1), sp.csc_array([[2.0], [-1.0]])),
    ((1, 1), sp.coo_matrix([[4.0]])),
]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("shape, multiplier", IMUL_CASES)
def test_imul_scales_in_place_as_numpy_does(form, shape, multiplier):
    e = expr(form, shape)
    expected = cells_of_array(numpy_side(e) * dense(multiplier))
    result = e
    result *= multiplier
    assert result is e and e._is_compact == (form == "compact")
    assert cells_of(e) == expected


def test_full_imul_scales_shapes_that_are_never_compact():
    e = expr("full", (2, 3))
    cells = list(e._learr.flat)
    expected = cells_of_array(numpy_side(e) * np.arange(3.0))
    e *= np.arange(3.0)
    assert cells_of(e) == expected
    assert all(a is b for a, b in zip(e._learr.flat, cells))


def test_full_imul_changes_the_cells_themselves_for_every_holder():
    e = expr("full", (3,))
    other = MLinExpr(e._learr[:2])
    expected = cells_of_array(e._learr[:2] * 2.0)
    e *= 2.0
    assert cells_of(other) == expected


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("operand", [mvar(3), make_vars(1)[0], LinExpr(), None, [1.0, 2.0, 3.0],
                                     "x", object(), MQuadExpr.zeros(3)])
def test_imul_declines_operands_that_are_no_numbers(form, operand):
    e = expr(form, (3,))
    before = snapshot(e)
    assert e.__imul__(operand) is NotImplemented
    unchanged(e, before)


def test_imul_declines_expressions():
    e, f = expr("compact", (3,)), expr("compact", (3,), seed=1)
    assert e.__imul__(f) is NotImplemented and e.__imul__(f._to_full()) is NotImplemented


def test_imul_turns_self_full_before_the_operand_test_when_compact_forms_are_off(keep_compact):
    keep_compact(0)
    e, declined = expr("compact", (3,)), expr("compact", (3,))
    expected = cells_of_array(numpy_side(e) * 2.0)
    e *= 2.0
    assert not e._is_compact and cells_of(e) == expected
    assert declined.__imul__("x") is NotImplemented and not declined._is_compact


def test_imul_by_one_leaves_the_parts_alone_and_an_array_of_ones_merges_them():
    e = compact((3,), parts=3)
    parts = list(e._matmulparts)
    for one in (1.0, 1, True, np.float64(1.0)):
        e *= one
        assert e._matmulparts == parts
    e *= np.ones(3)
    assert len(e._matmulparts) == 1


def test_compact_imul_by_zero_keeps_every_stored_entry():
    e = compact((3,), parts=2)
    stored = sum(A.nnz for A, _ in e._matmulparts)
    e *= 0.0
    (A, x), = e._matmulparts
    assert A.nnz == stored and (A.data == 0.0).all() and (e._const == 0.0).all()


def test_compact_imul_keeps_the_constant_array_handed_out():
    e = compact((3,))
    _, _, b = e._extract_Axb()
    e *= np.array([1.0, 2.0, 3.0])
    assert e._const is b


@pytest.mark.parametrize("shape, multiplier", [
    ((3,), np.array([1.0, np.inf, 1.0])), ((3,), np.array([np.nan])),
    ((1, 3), sp.csr_matrix([[1.0, -np.inf, 0.0]])), ((), np.array(np.nan)),
])
def test_compact_imul_refuses_infinite_or_nan_multipliers(shape, multiplier):
    e = expr("compact", shape)
    before = snapshot(e)
    with pytest.raises(QuorixError, match="^Multiplier is infinite or NaN$") as raised:
        e *= multiplier
    assert raised.value.errno == QRX.ERROR_INVALID_ARGUMENT
    unchanged(e, before)


def test_full_imul_scales_by_infinities_and_scalars_are_not_tested():
    e = expr("full", (3,))
    with np.errstate(invalid="ignore"):
        expected = cells_of_array(numpy_side(e) * np.array([1.0, np.inf, 1.0]))
    e *= np.array([1.0, np.inf, 1.0])
    assert cells_of(e) == expected
    c = expr("compact", (3,))
    nonzero = c._const != 0
    with np.errstate(invalid="ignore"):
        c *= np.inf
    assert np.isinf(c._const[nonzero]).all() and np.isinf(c._matmulparts[0][0].data).any()


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("multiplier, error", [
    (np.ones((2, 3)), ValueError), (np.ones(4), ValueError), (sp.csr_matrix(np.ones((1, 3))), ValueError),
    (np.array(make_vars(3), dtype=object), TypeError), (np.array([1.0, 2.0, 3.0], dtype=object), TypeError),
    (np.array(["1", "2", "3"]), TypeError), (np.array([1j, 2.0, 3.0]), TypeError),
])
def test_imul_refuses_multipliers_that_do_not_fit_and_changes_nothing(form, multiplier, error):
    e = expr(form, (3,))
    before = snapshot(e)
    with pytest.raises(error):
        e *= multiplier
    unchanged(e, before)


def test_a_text_that_reads_as_a_number_scales_a_compact_expression_only():
    e = expr("compact", (3,))
    expected = cells_of_array(numpy_side(e) * 2.5)
    e *= "2.5"
    assert cells_of(e) == expected
    f = expr("full", (3,))
    before = snapshot(f)
    with pytest.raises(TypeError):
        f *= "2.5"
    unchanged(f, before)


def user_built(rows, constants, index_dtype=np.int32):
    A = sp.csr_matrix(np.arange(1.0, 3.0 * rows + 1).reshape(rows, 3))
    A.indptr, A.indices = A.indptr.astype(index_dtype), A.indices.astype(index_dtype)
    return MLinExpr(matmulparts=[(A, mvar(3))], b=np.asarray(constants, dtype=float))


def test_compact_imul_checks_the_row_pointers_before_changing_anything():
    e = user_built(2, [1.0, 2.0, 3.0])
    (A, _), = e._matmulparts
    data = A.data.copy()
    with pytest.raises(IndexError):
        e *= np.array([2.0, 3.0, 4.0])
    assert (e._const == [1.0, 2.0, 3.0]).all() and (A.data == data).all()


@pytest.mark.parametrize("index_type", ["int32", "int64"])
@pytest.mark.parametrize("fault", OFFSET_FAULTS)
def test_compact_imul_refuses_broken_row_offsets_before_changing_anything(fault, index_type):
    A = broken_csr(fault, index_type)
    e = MLinExpr(matmulparts=[(A, mvar(2))], b=np.array([1.0, 2.0]))
    data = A.data.copy()
    with pytest.raises(IndexError):
        e *= np.array([2.0, 3.0])
    assert (e._const == [1.0, 2.0]).all() and (A.data == data).all()


def test_compact_imul_refuses_values_it_cannot_read_before_changing_anything():
    e = user_built(2, [1.0, 2.0])
    (A, _), = e._matmulparts
    A.data = A.data.astype(np.float32)
    with pytest.raises(ValueError, match="unexpected array types"):
        e *= np.array([2.0, 3.0])
    assert (e._const == [1.0, 2.0]).all()


@pytest.mark.parametrize("fault", BROKEN_CSR)
def test_product_with_an_mvar_refuses_a_broken_part(fault):
    outcome = outcome_in_child("import scipy.sparse as sp\n" + broken_csr_source(fault) + """
x = MVar(np.array([Var(), Var()], dtype=object))
MLinExpr(matmulparts=[(A, x)], b=np.zeros(2)) @ MVar(np.array([Var(), Var()], dtype=object))
""")
    assert outcome.startswith("ValueError:"), outcome


def test_compact_imul_scales_values_that_are_not_plain_memory():
    e = user_built(2, [1.0, 2.0])
    expected = cells_of_array(numpy_side(e) * np.array([2.0, 3.0]))
    (A, _), = e._matmulparts
    A.data = np.repeat(A.data, 2)[::2]
    e *= np.array([2.0, 3.0])
    assert cells_of(e) == expected


def test_compact_imul_takes_64_bit_row_pointers():
    e = user_built(3, [1.0, 2.0, 3.0], np.int64)
    expected = cells_of_array(numpy_side(e) * np.array([2.0, 0.5, -1.0]))
    e *= np.array([2.0, 0.5, -1.0])
    assert cells_of(e) == expected


@pytest.mark.parametrize("form", FORMS)
def test_imul_of_an_expression_without_elements_does_nothing(form):
    e = expr(form, (0, 5))
    for multiplier in (np.ones(5), 2.0, np.array([3.0])):
        e *= multiplier
        assert e.shape == (0, 5) and e._is_compact == (form == "compact")
    if form == "compact":
        assert e._matmulparts == []


@pytest.mark.parametrize("multiplier", [2.0, np.array([1.0, 2.0])])
def test_full_imul_reads_only_linexpr_cells(multiplier):
    e = MLinExpr(np.array([LinExpr(), None], dtype=object))
    with pytest.raises(TypeError, match="^Cannot convert NoneType to .*LinExpr$"):
        e *= multiplier


# ---- *

SHAPES = [(), (3,), (1, 3), (2, 1), (2, 3)]


def operands(shape):
    values = np.arange(1.0, np.prod(shape) + 1).reshape(shape) - 2.0
    yield values
    if len(shape) == 2:
        yield sp.csr_matrix(values)
        yield sp.coo_array(values)


def broadcasts(a, b):
    try:
        np.broadcast_shapes(a, b)
        return True
    except ValueError:
        return False


MUL_CASES = [(form, shape, other_shape, n) for form in FORMS for shape in SHAPES
             for other_shape in SHAPES if broadcasts(shape, other_shape) and (
                 form == "full" or MLinExpr._allows_compact(shape))
             for n in range(len(list(operands(other_shape))))]


@pytest.mark.parametrize("form, shape, other_shape, n", MUL_CASES)
def test_products_with_numeric_arrays_equal_numpy(form, shape, other_shape, n):
    e = expr(form, shape)
    before = cells_of(e)
    other = list(operands(other_shape))[n]
    result_shape = np.broadcast_shapes(shape, other_shape)
    expected = cells_of_array(numpy_side(e) * dense(other))
    for product in (e * other, other * e, e.__rmul__(other)):
        assert type(product) is MLinExpr and cells_of(product) == expected
        assert product._is_compact == (form == "compact" and MLinExpr._allows_compact(result_shape))
    assert cells_of(e) == before and e._is_compact == (form == "compact")


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("shape, other", [((3,), np.ones(4)), ((2, 3), np.ones((3, 2))),
                                          ((3,), sp.csr_matrix(np.ones((2, 2))))])
def test_products_of_shapes_that_do_not_broadcast(form, shape, other):
    if form == "compact" and not MLinExpr._allows_compact(shape):
        pytest.skip("never compact")
    e = expr(form, shape)
    with pytest.raises(ValueError):
        e * other
    with pytest.raises(ValueError):
        other * e


def test_compact_product_repeats_a_single_row_sparsely():
    e = compact((1,), columns=4)
    (A, x), = e._matmulparts
    p = e * np.arange(1.0, 4.0)
    (P, y), = p._matmulparts
    assert p._is_compact and p.shape == (3,) and y._vararr is x._vararr and y is not x
    assert P.nnz == 3 * A.nnz
    assert (P.toarray() == np.arange(1.0, 4.0)[:, None] * A.toarray()).all()
    assert cells_of(p) == cells_of_array(numpy_side(e) * np.arange(1.0, 4.0))


def test_compact_product_with_no_elements_has_no_part():
    p = compact((1,)) * np.array([])
    assert p._is_compact and p.shape == (0,) and p._matmulparts == []


def test_compact_product_shares_no_matrix_with_self():
    e = compact((3,))
    p = e * np.array([1.0, 2.0, 3.0])
    (A, _), = e._matmulparts
    (P, _), = p._matmulparts
    assert P is not A and not np.shares_memory(P.data, A.data) and p._const is not e._const


def test_compact_product_of_a_shape_beyond_the_compact_form_leaves_self_compact():
    e = compact((3,), parts=2)
    p = e * np.ones((2, 3))
    assert not p._is_compact and e._is_compact


@pytest.mark.parametrize("other", [np.array([1.0, np.inf, 2.0]), sp.csr_matrix([[np.nan, 1.0, 1.0]])])
def test_compact_product_refuses_infinite_or_nan_operands(other):
    e = compact((1, 3))
    with pytest.raises(QuorixError, match="^Multiplier is infinite or NaN$"):
        e * other


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("other", [np.array(make_vars(3), dtype=object), np.array(["a", "b", "c"])])
def test_products_with_arrays_of_no_numbers_raise_type_error(form, other):
    e = expr(form, (3,))
    with pytest.raises(TypeError):
        e * other


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("operand", [None, [1.0, 2.0], "x", object(), MQuadExpr.zeros(3)])
def test_products_decline_other_operands(form, operand):
    e = expr(form, (3,))
    assert e.__mul__(operand) is NotImplemented and e.__rmul__(operand) is NotImplemented
    assert e._is_compact == (form == "compact")


def test_product_with_compact_forms_off_turns_self_full_first(keep_compact):
    keep_compact(0)
    e = expr("compact", (3,))
    expected = cells_of_array(numpy_side(e) * np.arange(3.0))
    p = e * np.arange(3.0)
    assert not e._is_compact and not p._is_compact and cells_of(p) == expected
    declined = expr("compact", (3,))
    assert declined.__mul__("x") is NotImplemented and not declined._is_compact


def test_compact_products_build_no_linexpr():
    e = compact((1000,), parts=2, columns=50)
    before = linexpr_count()
    p = e * np.arange(1000.0)
    q = compact((1,), columns=50) * np.arange(1000.0)
    p *= np.arange(1000.0)
    r = 2 * e
    assert linexpr_count() == before and p._is_compact and q._is_compact and r._is_compact


def test_full_product_with_an_array_makes_new_cells_and_keeps_self():
    e = expr("full", (3,))
    p = e * np.array([1.0, 1.0, 1.0])
    assert not any(a is b for a, b in zip(p._learr.flat, e._learr.flat))


def test_full_product_of_no_elements():
    p = expr("full", (0, 3)) * np.ones(3)
    assert p.shape == (0, 3) and not p._is_compact


# ---- _split_lin_quad

def test_split_lin_quad_moves_linear_parts_out():
    x, y = make_vars(2)
    qe = 2.0 * x * y + 3.0 * x + 1.0
    le = 4.0 * y + 5.0
    assert isinstance(qe, QuadExpr) and isinstance(le, LinExpr)
    inner = _fields(qe)[0]
    mixarr = np.array([qe, le], dtype=object)
    learr = MLinExpr._split_lin_quad(mixarr)
    assert learr.shape == (2,) and learr[0] is inner and learr[1] is le
    assert mixarr[0] is qe and qe.size() == 1 and qe.getCoeff(0) == 2.0
    assert _fields(qe)[0] is not inner and qe.getLinExpr().size() == 0
    assert isinstance(mixarr[1], QuadExpr) and mixarr[1].size() == 0
    assert cells_of_array(learr) == cells_of_array(np.array([3.0 * x + 1.0, 4.0 * y + 5.0]))


def test_split_lin_quad_of_no_cells_and_of_other_objects():
    assert MLinExpr._split_lin_quad(np.empty((0, 2), dtype=object)).shape == (0, 2)
    with pytest.raises(TypeError, match="^Cannot convert int to .*LinExpr$"):
        MLinExpr._split_lin_quad(np.array([LinExpr(), 3], dtype=object))


@pytest.mark.parametrize("dtype, name", [(np.complex64, "complex"),
                                         (np.float64, "float")])
def test_split_lin_quad_reads_the_numbers_of_an_array_of_another_dtype(dtype, name):
    assert MLinExpr._split_lin_quad(np.empty((0, 2), dtype=dtype)).shape == (0, 2)
    numbers = np.ones(2, dtype=dtype)
    with pytest.raises(TypeError, match=f"^Cannot convert {name} to .*LinExpr$"):
        MLinExpr._split_lin_quad(numbers)
    assert numbers.tolist() == [1, 1]


@pytest.mark.parametrize("worker", ["_imul_ndarray", "_iadd_full_ndarray"])
def test_elementwise_worker_refuses_a_sparse_matrix_by_the_cast(worker):
    e = MLinExpr(np.array([LinExpr(), LinExpr()], dtype=object))
    refusal = r"^Cannot cast .* from dtype\('O'\) to dtype\('float64'\)"
    with pytest.raises(TypeError, match=refusal):
        getattr(e, worker)(sp.bsr_matrix(np.ones((1, 2))))


@pytest.mark.parametrize("multiplier", [np.array(3, dtype=np.uint16), np.ones(3)])
def test_full_products_read_the_numbers_of_an_array_of_another_dtype(multiplier):
    e = MLinExpr(np.zeros(3))
    for product in (lambda: e * multiplier, lambda: multiplier * e,
                    lambda: e.__imul__(multiplier), lambda: e.__itruediv__(multiplier)):
        with pytest.raises(TypeError, match="^Cannot convert float to .*LinExpr$"):
            product()
    assert e._learr.tolist() == [0, 0, 0]


# ---- @ and reflected @

# (shape of the expression, shape of the numeric matrix on its right)
MATMUL_RIGHT = [((3,), (3,)), ((3,), (3, 4)), ((3,), (3, 1)), ((1, 3), (3, 2)), ((1, 3), (3,)),
                ((3, 1), (1, 1)), ((3, 1), (1,)), ((3, 1), (1, 2)), ((2, 3), (3,)), ((2, 3), (3, 2))]
# (shape of the numeric matrix on the left, shape of the expression)
MATMUL_LEFT = [((3,), (3,)), ((4, 3), (3,)), ((1, 3), (3,)), ((4, 1), (1, 1)), ((2, 1), (1, 3)),
               ((3,), (3, 1)), ((2, 3), (3, 1)), ((1,), (1, 3)), ((2, 3), (3, 2))]


def numeric(shape, kind, seed=3):
    values = np.random.default_rng(seed).integers(-3, 4, size=shape).astype(float)
    if kind == "ndarray" or len(shape) != 2:
        return values
    return {"csr_matrix": sp.csr_matrix, "csc_array": sp.csc_array}[kind](values)


def product_cases(shapes):
    return [(form, a, b, kind) for form in FORMS for a, b in shapes
            for kind in ("ndarray", "csr_matrix", "csc_array")]


@pytest.mark.parametrize("form, shape, s_shape, kind", product_cases(MATMUL_RIGHT))
def test_matmul_with_numeric_matrices_equals_numpy(form, shape, s_shape, kind):
    if form == "compact" and not MLinExpr._allows_compact(shape):
        pytest.skip("never compact")
    e, S = expr(form, shape), numeric(s_shape, kind)
    before = cells_of(e)
    p = e @ S
    result_shape = np.matmul(np.empty(shape), np.empty(s_shape)).shape
    assert type(p) is MLinExpr and p.shape == result_shape
    assert p._is_compact == (form == "compact" and MLinExpr._allows_compact(result_shape))
    assert cells_of(p) == cells_of_array(numpy_side(e) @ dense(S))
    assert cells_of(e) == before and e._is_compact == (form == "compact")


@pytest.mark.parametrize("form, s_shape, shape, kind", product_cases(MATMUL_LEFT))
def test_reflected_matmul_with_numeric_matrices_equals_numpy(form, s_shape, shape, kind):
    if form == "compact" and not MLinExpr._allows_compact(shape):
        pytest.skip("never compact")
    e, S = expr(form, shape), numeric(s_shape, kind)
    before = cells_of(e)
    p = S @ e
    result_shape = np.matmul(np.empty(s_shape), np.empty(shape)).shape
    assert type(p) is MLinExpr and p.shape == result_shape
    assert p._is_compact == (form == "compact" and MLinExpr._allows_compact(result_shape))
    assert cells_of(p) == cells_of_array(dense(S) @ numpy_side(e))
    assert cells_of(e) == before and e._is_compact == (form == "compact")


# (shape of the expression, shape of the matrix) of expression @ matrix; matrix @ expression
# takes both reversed. Vectors and rows give products of one element and of several, the
# column a compact product by one number, (3, 2) a full one.
EVERY_MATRIX_SHAPES = [((2,), (2, 1)), ((2,), (2, 3)), ((1, 2), (2, 3)), ((2, 1), (1, 1)),
                       ((3, 2), (2, 1))]


def every_matrix_cases():
    return [(operand, shape, s_shape, left) for operand in ("MVar", "compact", "full")
            for shape, s_shape in EVERY_MATRIX_SHAPES for left in (True, False)
            if operand != "compact" or MLinExpr._allows_compact(shape)]


@pytest.mark.parametrize("kind", MATRIX_KINDS)
@pytest.mark.parametrize("operand, shape, s_shape, left", every_matrix_cases())
def test_matmul_with_every_matrix_class_equals_numpy_on_the_dense_matrix(kind, operand, shape,
                                                                         s_shape, left):
    if not left:
        shape, s_shape = shape[::-1], s_shape[::-1]
    e = mvar(*shape) if operand == "MVar" else expr(operand, shape)
    values = np.random.default_rng(5).integers(-3, 4, size=s_shape).astype(float)
    S = numeric_matrix(kind, values)
    side = scalars(e) if operand == "MVar" else numpy_side(e)
    p, expected = (e @ S, side @ values) if left else (S @ e, values @ side)
    assert type(p) is MLinExpr and cells_of(p) == cells_of_array(expected)


# (expression, its shape, the numeric matrix's shape, whether the expression is on the left):
# the compact products that spread the matrix over the elements by a Kronecker product (a
# column times one number, one number times a row) first, then products of the other routes.
BYTE_ORDER_ROUTES = [("compact", (3, 1), (1,), True), ("compact", (3, 1), (1, 1), True),
                     ("compact", (1, 3), (1,), False), ("compact", (1, 3), (1, 1), False),
                     ("compact", (3,), (3, 2), True), ("compact", (3,), (2, 3), False),
                     ("full", (3, 1), (1,), True), ("MVar", (1, 3), (1,), False)]


@pytest.mark.parametrize("dtype", [">f8", ">i8", "float16"])
@pytest.mark.parametrize("operand, shape, s_shape, left", BYTE_ORDER_ROUTES)
def test_matmul_takes_big_endian_and_half_precision_matrices(dtype, operand, shape, s_shape,
                                                             left):
    e = mvar(*shape) if operand == "MVar" else expr(operand, shape)
    values = np.random.default_rng(5).integers(1, 4, size=s_shape).astype(float)
    S = values.astype(dtype)
    side = scalars(e) if operand == "MVar" else numpy_side(e)
    p, expected = (e @ S, side @ values) if left else (S @ e, values @ side)
    assert type(p) is MLinExpr and cells_of(p) == cells_of_array(expected)
    assert p._is_compact == (operand != "full")
    assert S.dtype == np.dtype(dtype) and (S == values).all()


def stored_terms(cells):
    """Each LinExpr of an array (or a single one) as (constant, [(variable id, coefficient)])
    in the order its terms are stored."""
    return [(le.getConstant(), [(id(le.getVar(i)), le.getCoeff(i)) for i in range(le.size())])
            for le in np.asarray(cells, dtype=object).flat]


# (full expression, numeric operand, whether the expression is on the left) from a (4, 3)
# matrix of small integers; the cells share three variables, so that every product repeats
# each of them and cancels some.
FULL_NUMERIC_PRODUCTS = {
    "vector @ vector": lambda ints: (expr("full", (4,)), ints[:, 0] * 1.0, True),
    "vector @ matrix": lambda ints: (expr("full", (4,)), ints * 1.0, True),
    "matrix @ vector": lambda ints: (expr("full", (3, 4)), ints[:, 0] * 1.0, True),
    "column @ row": lambda ints: (expr("full", (3, 1)), ints[:1] * 1.0, True),
    "matrix @ Fortran-order matrix":
        lambda ints: (expr("full", (2, 4)), np.asfortranarray(ints * 1.0), True),
    "reversed view @ reversed view":
        lambda ints: (expr("full", (2, 4))[:, ::-1], (ints * 1.0)[::-1], True),
    "vector @ vector, reflected": lambda ints: (expr("full", (4,)), ints[:, 0] * 1.0, False),
    "transposed matrix @ matrix, reflected":
        lambda ints: (expr("full", (4, 2)), ints.T * 1.0, False),
    "integers @ matrix, reflected": lambda ints: (expr("full", (4, 2)), ints.T.copy(), False),
    "booleans @ vector, reflected": lambda ints: (expr("full", (4,)), ints.T != 0, False),
    "matrix @ reversed view, reflected":
        lambda ints: (expr("full", (4, 2))[::-1], ints.T.copy() * 1.0, False),
}


@pytest.mark.parametrize("case", FULL_NUMERIC_PRODUCTS)
def test_full_numeric_matmul_stores_the_terms_of_numpys_product_in_its_order(case):
    ints = np.random.default_rng(7).integers(-2, 3, size=(4, 3))
    e, values, left = FULL_NUMERIC_PRODUCTS[case](ints)
    before = stored_terms(e._learr)
    p = e @ values if left else values @ e
    expected = normalized(e._learr @ values if left else values @ e._learr)
    assert type(p) is MLinExpr and p.shape == expected.shape
    assert stored_terms(p._learr) == stored_terms(expected)
    assert stored_terms(e._learr) == before
    assert not {id(c) for c in p._learr.flat} & {id(c) for c in e._learr.flat}


class AddingLinExpr(LinExpr):
    """A LinExpr whose products keep the class, and whose sums are counted."""
    sums = 0

    def __mul__(self, other):
        product = AddingLinExpr()
        product.add(LinExpr.__mul__(self, other))
        return product

    __rmul__ = __mul__

    def __add__(self, other):
        AddingLinExpr.sums += 1
        total = AddingLinExpr()
        total.add(self)
        total.add(other)
        return total


@pytest.mark.parametrize("left", [True, False])
def test_full_numeric_matmul_of_cells_of_a_subclass_sums_them_with_its_own_addition(left):
    cells = np.empty(4, dtype=object)
    for i, v in enumerate(make_vars(4)):
        cells[i] = AddingLinExpr()
        cells[i].add(2.0 * v + i)
    e, w = MLinExpr(cells), np.arange(1.0, 5.0)
    AddingLinExpr.sums = 0
    p = e @ w if left else w @ e
    assert AddingLinExpr.sums == 3
    assert cells_of(p) == cells_of_array(cells @ w)


def test_compact_matmul_parts_are_fresh_matrices_over_a_copy_of_the_variables():
    e = compact((3,), parts=2)
    S = np.arange(12.0).reshape(3, 4)
    for p in (e @ S, S.T @ e):
        (A, x), = e._matmulparts
        (P, y), = p._matmulparts
        assert P.format == "csr" and P.dtype == np.float64 and P.shape == (4, A.shape[1])
        assert y is not x and y._vararr is x._vararr


@pytest.mark.parametrize("product, shape", [
    (lambda: compact((3,)) @ np.ones((3, 0)), (0,)),
    (lambda: np.ones((0, 3)) @ compact((3,)), (0,)),
    (lambda: compact((3, 1)) @ np.ones((1, 0)), (3, 0)),
])
def test_compact_matmul_without_elements_holds_no_part(product, shape):
    p = product()
    assert p._is_compact and p.shape == shape and p._matmulparts == []


@pytest.mark.parametrize("product, shape", [
    (lambda: expr("full", (0, 3)) @ np.ones((3, 2)), (0, 2)),
    (lambda: expr("full", (2, 0)) @ np.ones((0, 3)), (2, 3)),
    (lambda: np.ones((2, 0)) @ expr("full", (0, 3)), (2, 3)),
    (lambda: np.ones((0, 3)) @ expr("full", (3,)), (0,)),
])
def test_full_matmul_without_elements_is_all_zero(product, shape):
    p = product()
    assert p.shape == shape and cells_of(p) == (shape, [(0.0, {})] * int(np.prod(shape)))


@pytest.mark.parametrize("product, message", [
    (lambda: compact((3,)) @ np.ones((4, 2)), "^Mismatching inner dimensions 3 vs. 4$"),
    (lambda: compact(()) @ np.ones(3), r"^Left operand has not enough dimensions \(0\)$"),
    (lambda: compact((3,)) @ np.array(2.0), r"^Right operand has not enough dimensions \(0\)$"),
    (lambda: compact((3,)) @ np.ones((3, 1, 1)), r"^Right operand has too many dimensions \(3\)$"),
    (lambda: np.ones(3) @ compact(()), r"^Right operand has not enough dimensions \(0\)$"),
    (lambda: np.ones((2, 4)) @ expr("full", (3,)), "^Mismatching inner dimensions 4 vs. 3$"),
])
def test_matmul_shape_errors(product, message):
    with pytest.raises(ValueError, match=message):
        product()


def warnings_of(product):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            product()
        except ValueError:
            pass
    return [(w.category, str(w.message)) for w in caught if SLOW_WARNING in str(w.message)]


@pytest.mark.parametrize("product, warns", [
    (lambda: expr("full", (30, 2)) @ np.ones((2, 2)), True),
    (lambda: expr("full", (25, 2)) @ np.ones((2, 2)), False),
    (lambda: expr("full", (30, 3)) @ np.ones((4, 2)), True),
    (lambda: expr("full", ()) @ np.ones(30), True),
    (lambda: expr("full", ()) @ np.ones(3), False),
    (lambda: np.ones((2, 30)) @ expr("full", (30,)), True),
    (lambda: np.ones((4, 30)) @ expr("full", (3, 2)), False),
    (lambda: compact((30, 1)) @ np.ones((1, 30)), True),
    (lambda: np.ones((30, 1)) @ compact((1, 30)), True),
    (lambda: compact((30,)) @ np.ones((30, 30)), False),
])
def test_full_numeric_matmul_warns_about_large_operands(product, warns):
    caught = warnings_of(product)
    assert caught == ([(RuntimeWarning, SLOW_WARNING + ", collect numeric terms first when "
                        "building expressions")] if warns else [])


def test_compact_matmul_beyond_the_compact_form_leaves_self_compact():
    e = compact((3, 1), parts=2)
    p = e @ np.ones((1, 2))
    assert not p._is_compact and e._is_compact
    q = np.ones((2, 1)) @ compact((1, 3))
    assert not q._is_compact and q.shape == (2, 3)


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("operand", [2.0, [1.0, 2.0, 3.0], "x", None, LinExpr(), MQuadExpr.zeros(3)])
def test_matmul_declines_other_operands(form, operand):
    e = expr(form, (3,))
    assert e.__matmul__(operand) is NotImplemented and e.__rmatmul__(operand) is NotImplemented
    assert e._is_compact == (form == "compact")
    if not isinstance(operand, MQuadExpr):  # whose own product goes to the nonlinear class
        with pytest.raises(TypeError):
            operand @ e


def test_matmul_with_compact_forms_off_turns_self_full_first(keep_compact):
    keep_compact(0)
    e, declined = expr("compact", (3,)), expr("compact", (3,))
    expected = cells_of_array(numpy_side(e) @ np.ones((3, 2)))
    p = e @ np.ones((3, 2))
    assert not e._is_compact and not p._is_compact and cells_of(p) == expected
    assert declined.__rmatmul__(2) is NotImplemented and not declined._is_compact


def test_compact_matmul_builds_no_linexpr():
    e = compact((200,), parts=2)
    before = linexpr_count()
    p, q = e @ sp.random(200, 50, density=0.1, random_state=1), np.ones((7, 200)) @ e
    assert linexpr_count() == before and p._is_compact and q._is_compact


# ---- MVar *

def test_mvar_times_a_number_is_its_scaled_expression():
    x = mvar(3)
    for p in (x * 2.0, 2.0 * x, x * "2.0", x.__rmul__(np.float64(2.0))):
        assert type(p) is MLinExpr and p._is_compact
        assert cells_of(p) == cells_of_array(scalars(x) * 2.0)
    assert cells_of(x * -1) == cells_of_array(scalars(x) * -1.0)


@pytest.mark.parametrize("x_shape, a_shape, compact_result", [
    ((3,), (3,), True), ((3,), (1, 3), True), ((3,), (), True), ((1, 3), (1,), True),
    ((2, 3), (2, 3), False), ((3,), (2, 1), False), ((2, 1), (2, 4), False),
])
def test_mvar_times_an_array_equals_numpy(x_shape, a_shape, compact_result):
    x = mvar(*x_shape)
    A = np.arange(1.0, np.prod(a_shape) + 1).reshape(a_shape)
    for p, expected in ((x * A, scalars(x) * A), (A * x, A * scalars(x)),
                        (x.__rmul__(A), A * scalars(x))):
        assert type(p) is MLinExpr and p._is_compact == compact_result
        assert cells_of(p) == cells_of_array(expected)


def test_mvar_full_product_holds_the_products_of_numpy():
    x, A = mvar(2, 3), np.full((2, 3), 2.0)
    p = x * A
    assert all(isinstance(le, LinExpr) for le in p._learr.flat)


@pytest.mark.parametrize("x_shape, other", [
    ((3,), np.ones(4)), ((2, 3), np.ones((3, 2))),
])
def test_mvar_product_shapes_that_do_not_broadcast(x_shape, other):
    x = mvar(*x_shape)
    with pytest.raises(ValueError):
        x * other
    with pytest.raises(ValueError):
        other * x


@pytest.mark.parametrize("x_shape, w_shape", [((3,), (3,)), ((2, 3), (2, 3)), ((3,), (2, 1))])
@pytest.mark.parametrize("fill", [lambda n: make_vars(n), lambda n: [LinExpr()] * n,
                                  lambda n: [1.0] * n, lambda n: ["a"] * n])
def test_mvar_product_with_an_array_of_no_numbers_is_refused(x_shape, w_shape, fill):
    x = mvar(*x_shape)
    W = np.empty(w_shape, dtype=object)
    W[...] = np.array(fill(int(np.prod(w_shape))), dtype=object).reshape(w_shape)
    for product in (lambda: x * W, lambda: W * x, lambda: x.__rmul__(W)):
        with pytest.raises(TypeError, match="isfinite"):
            product()


def test_mvar_product_leaves_the_handle_alone():
    x = mvar(2, 3)
    arr = x._vararr.copy()
    x * np.ones((2, 3)), 3.0 * x, x * np.ones(3)
    assert all(a is b for a, b in zip(x._vararr.flat, arr.flat)) and x._vararr.shape == (2, 3)


def test_mvar_times_a_sparse_matrix_goes_through_its_expression():
    x = mvar(1, 3)
    S = sp.csr_matrix([[1.0, 0.0, 2.0]])
    p = x * S
    assert p._is_compact and cells_of(p) == cells_of_array(scalars(x) * S.toarray())


@pytest.mark.parametrize("form", FORMS)
def test_one_dimensional_sparse_arrays_as_factors(form):
    e = expr(form, (3,))
    S = sp.coo_array(np.array([1.0, 0.0, -2.0]))
    for product, expected in ((e @ S, numpy_side(e) @ S.toarray()),
                              (S @ e, S.toarray() @ numpy_side(e)),
                              (e * S, numpy_side(e) * S.toarray())):
        assert cells_of(product) == cells_of_array(expected)
        assert product._is_compact == (form == "compact")


# ---- the variants are looked up on the expression

Recording, calls = recording_subclass(MLinExpr)


def recording(form):
    """An expression of the recording subclass with nothing recorded yet: compact of shape
    (1, 3) with one matrix part, or full of shape (2, 3)."""
    e = expr(form, (1, 3) if form == "compact" else (2, 3))
    r = Recording(matmulparts=e._matmulparts, b=e._const) if e._is_compact else Recording(e._learr)
    calls.clear()
    return r


PRODUCT_OPERATORS = {"*=": lambda e, o: e.__imul__(o), "*": lambda e, o: e * o,
                     "r*": lambda e, o: o * e, "@": lambda e, o: e @ o, "r@": lambda e, o: o @ e}

PRODUCT_OPERANDS = {
    "number": lambda s: 2.0,
    "array": lambda s: np.full(s, 2.0),
    "larger array": lambda s: np.full((2, 3), 2.0),
    "sparse": lambda s: sp.csr_matrix(np.full(s, 2.0)),
    "Var": lambda s: make_vars(1)[0],
    "LinExpr": lambda s: 2.0 * make_vars(1)[0] + 1.0,
    "MVar": lambda s: mvar(*s),
    "right matrix": lambda s: np.full((s[1], 2), 2.0),
    "right sparse matrix": lambda s: sp.csr_matrix(np.full((s[1], 2), 2.0)),
    "right MVar": lambda s: mvar(s[1]),
    "right compact MLinExpr": lambda s: compact((s[1],), seed=1),
    "right full MLinExpr": lambda s: compact((s[1],), seed=1)._to_full(),
    "left matrix": lambda s: np.full((1, s[0]), 2.0),
    "left sparse matrix": lambda s: sp.csr_matrix(np.full((1, s[0]), 2.0)),
    "left MVar": lambda s: mvar(s[0]),
}

TO_FULL = ["_to_full", "_concat_matmulparts"]
PART = ["_extract_Axb", "_concat_matmulparts"]

PRODUCT_VARIANTS = [
    ("*=", "number", "compact", ["_imul_compact_scalar", "_concat_matmulparts"]),
    ("*=", "array", "compact", ["_imul_compact_ndarray", "_concat_matmulparts"]),
    ("*=", "sparse", "compact",
     ["_imul_compact_spmatrix", "_imul_compact_ndarray", "_concat_matmulparts"]),
    ("*=", "number", "full", ["_convert_to_full", "_imul_scalar"]),
    ("*=", "array", "full", ["_convert_to_full", "_imul_ndarray"]),
    ("*=", "sparse", "full", ["_convert_to_full", "_imul_full_spmatrix", "_imul_ndarray"]),
    ("*=", "number", "compact, class keeping none", ["_convert_to_full", *TO_FULL, "_imul_scalar"]),
    ("*", "array", "compact", ["_mul_compact_ndarray", "_concat_matmulparts"]),
    ("*", "larger array", "compact", ["_mul_compact_ndarray", *TO_FULL]),
    ("*", "number", "compact", ["_copy_compact", "_concat_matmulparts"]),
    ("*", "LinExpr", "compact", TO_FULL),
    ("*", "sparse", "full", ["_convert_to_full", "_mul_ndarray_numpy"]),
    ("*", "MVar", "full", ["_convert_to_full", "_mul_full_mlinexpr_mvar"]),
    ("*", "Var", "full", ["_convert_to_full", "_mul_full_mlinexpr_mvar"]),
    ("r*", "array", "full", ["_convert_to_full", "_mul_ndarray_numpy"]),
    ("@", "right matrix", "compact", ["_matmul_compact_spmatrix_or_ndarray", *PART]),
    ("@", "right MVar", "compact", ["_matmul_compact_mvar", *PART]),
    ("@", "right compact MLinExpr", "compact",
     ["_matmul_compact_mlinexpr", "_matmul_compact_mlinexpr_compact", *PART]),
    ("@", "right full MLinExpr", "compact",
     ["_matmul_compact_mlinexpr", "_convert_to_full", *TO_FULL, "_matmul_full_mlinexpr"]),
    ("@", "right sparse matrix", "full", ["_convert_to_full", "_matmul_full_spmatrix_or_ndarray"]),
    ("@", "right MVar", "full", ["_convert_to_full", "_matmul_full_mvar"]),
    ("@", "right compact MLinExpr", "full", ["_convert_to_full", "_matmul_full_mlinexpr"]),
    ("@", "right matrix", "compact, class keeping none",
     ["_convert_to_full", *TO_FULL, "_matmul_full_spmatrix_or_ndarray"]),
    ("r@", "left sparse matrix", "compact", ["_rmatmul_compact_spmatrix_or_ndarray", *PART]),
    ("r@", "left MVar", "compact", ["_rmatmul_compact_mvar", *TO_FULL]),
    ("r@", "left matrix", "full", ["_convert_to_full", "_rmatmul_full_spmatrix_or_ndarray"]),
    ("r@", "left MVar", "full", ["_convert_to_full", "_rmatmul_full_mvar"]),
]


@pytest.mark.parametrize("op, kind, form, expected", PRODUCT_VARIANTS,
                         ids=[" ".join(row[:3]) for row in PRODUCT_VARIANTS])
def test_products_call_the_variants_of_the_object(keep_compact, op, kind, form, expected):
    e = recording("full" if form == "full" else "compact")
    operand = PRODUCT_OPERANDS[kind](e.shape)
    if form == "compact, class keeping none":
        keep_compact(0)
    calls.clear()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        PRODUCT_OPERATORS[op](e, operand)
    assert calls == expected


@pytest.mark.parametrize("code, outcome", [
    ("e = MLinExpr(lying(constants(2), shape=(1,)))\ne *= np.ones(1)",
     "ValueError: an array of size 1 where size 2 was expected"),
    # The cells, rewritten in place, must have the shape the array gives.
    ("MLinExpr._split_lin_quad(lying(constants(2), shape=(1,)))",
     "ValueError: an array of size 2 where size 1 was expected"),
], ids=["*=", "_split_lin_quad"])
def test_elementwise_loops_take_their_sizes_from_the_buffers(code, outcome):
    assert outcome_in_child(code) == outcome


# ---- arrays rewritten after their check


def test_compact_imul_scales_by_the_row_offsets_it_checked():
    # The multiplier's reshape rewrites the row offsets after the matrix was checked: the
    # scaling follows the checked ones and stays within the arrays.
    outcome = outcome_in_child("""
import scipy.sparse as sp
A = sp.csr_matrix(np.array([[1.0, 2.0], [3.0, 0.0]]))
e = MLinExpr(matmulparts=[(A, MVar(variables(2)))], b=np.zeros(2))


class Rewriting(np.ndarray):
    def reshape(self, *args, **kwargs):
        A.indptr[1], A.indptr[2] = 1 << 19, 1 << 20
        return np.ndarray.reshape(self, *args, **kwargs)


e *= np.array([2.0, 3.0]).view(Rewriting)
print(A.data.tolist())
""")
    assert outcome == "[2.0, 4.0, 9.0]\nok"


# ---- refused in-place products change nothing


def read_only_constants(parts=1):
    """A compact expression of two elements whose constants NumPy cannot write."""
    matmulparts = [(sp.csr_matrix(np.array([[1.0, 2.0], [3.0, 0.0]])), mvar(2))
                   for _ in range(parts)]
    return MLinExpr(matmulparts=matmulparts, b=np.broadcast_to(1.0, (2,)))


@pytest.mark.parametrize("parts", [1, 2])
@pytest.mark.parametrize("operation, message", [
    (lambda e: e.__imul__(np.array([2, 3])), "assignment destination is read-only"),
    (lambda e: e.__imul__(np.array([5])), "assignment destination is read-only"),
    (lambda e: e.__imul__(3.0), "output array is read-only"),
    (lambda e: e.__imul__(-1), "output array is read-only"),
    (lambda e: e.__itruediv__(2.0), "output array is read-only"),
], ids=["row multipliers", "one multiplier", "float", "int", "division"])
def test_compact_imul_with_read_only_constants_changes_nothing(operation, message, parts):
    e = read_only_constants(parts)
    before = state_of(e)
    with pytest.raises(ValueError, match=message):
        operation(e)
    assert state_of(e) == before


@pytest.mark.parametrize("multiplier", [3.0, np.array([2.0, 3.0]), np.array([4.0])],
                         ids=["float", "row multipliers", "one multiplier"])
def test_compact_imul_with_read_only_values_changes_nothing(multiplier):
    e = compact((2,))
    (A, _), = e._matmulparts
    A.data.flags.writeable = False
    before = state_of(e)
    with pytest.raises(ValueError, match="read-only"):
        e *= multiplier
    assert state_of(e) == before


def with_constants_of(dtype):
    def spoil(e):
        e._const = e._const.astype(dtype)
    return spoil


def with_values_of(dtype):
    def spoil(e):
        (A, _), = e._matmulparts
        A.data = A.data.astype(dtype)
    return spoil


# (name, operation, the factor it scales by)
SCALINGS = [("float", lambda e: e.__imul__(3.0), 3.0),
            ("one multiplier", lambda e: e.__imul__(np.array([4])), 4.0),
            ("division", lambda e: e.__itruediv__(2.0), 0.5)]


# The constants are scaled first: values that cannot take the product are refused before.
@pytest.mark.parametrize("spoil, operation", [
    *[(with_values_of(dtype), op) for dtype in (np.int64, object) for _, op, _ in SCALINGS],
    *[(with_constants_of(dtype), op) for dtype in (np.int64, object) for _, op, _ in SCALINGS],
    (with_constants_of(np.int64), lambda e: e.__imul__(np.array([2, 3]))),
    (with_constants_of(object), lambda e: e.__iadd__(compact((2,), seed=1))),
    (with_constants_of(object), lambda e: e.__iadd__(LinExpr(make_vars(1)[0]) + 1.0)),
])
def test_compact_in_place_operations_refuse_arrays_of_no_floats_and_change_nothing(spoil,
                                                                                    operation):
    e = compact((2,))
    spoil(e)
    before = state_of(e)
    with pytest.raises(TypeError, match="expected an array of floats"):
        operation(e)
    assert state_of(e) == before


@pytest.mark.parametrize("spoil", [with_values_of(np.float32), with_constants_of(np.float32)],
                         ids=["float32 values", "float32 constants"])
@pytest.mark.parametrize("operation, factor", [case[1:] for case in SCALINGS],
                         ids=[case[0] for case in SCALINGS])
def test_compact_in_place_products_scale_arrays_of_other_floats(spoil, operation, factor):
    e = compact((2,))
    expected = cells_of_array(numpy_side(e) * factor)
    spoil(e)
    assert operation(e) is e
    assert cells_of(e) == expected


@pytest.mark.parametrize("multiplier", [2.0, np.array([2.0, 3.0, 4.0])])
def test_full_imul_tests_every_cell_before_scaling_one(multiplier):
    e = compact((3,))._to_full()
    e._learr[2] = None
    before = state_of(e)
    with pytest.raises(TypeError, match="^Cannot convert NoneType to .*LinExpr$"):
        e *= multiplier
    assert state_of(e) == before

