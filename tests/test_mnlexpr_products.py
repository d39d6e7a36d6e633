"""MNLExpr matrix products against an oracle over object arrays of tree forms, and the sum over
axes."""
import numpy as np
import pytest
import scipy.sparse as sp

from quorixpy._arrayform import MNLExpr
from quorixpy._core import NLExpr, Var, _ExprTree
from quorixpy._exception import QuorixError

from helpers import outcome_in_child
from mlinexpr_oracle import mvar
from nlexpr_oracle import form, forms, names, nl, object_array


def as_2d(arr, left):
    return arr.reshape(1, -1) if left and arr.ndim == 1 else (
        arr.reshape(-1, 1) if arr.ndim == 1 else arr)


def cell(terms):
    return terms[0] if len(terms) == 1 else ("plus", *terms)


def dense_oracle(left, right):
    """(shape, forms) of left @ right for object arrays of forms, one product node per k."""
    a, b = as_2d(left, True), as_2d(right, False)
    cells = [[cell([("multiply", a[i, k], b[k, j]) for k in range(a.shape[1])])
              for j in range(b.shape[1])] for i in range(a.shape[0])]
    shape = left.shape[:-1] + right.shape[1:]
    return shape, [c for row in cells for c in row]


def scaled(v, f):
    return f if v == 1.0 else ("multiply", float(v), f)


def sparse_right_oracle(left, S):
    a, csc = as_2d(left, True), sp.csc_matrix(S)
    rows = []
    for i in range(a.shape[0]):
        rows.append([cell([scaled(v, a[i, k]) for k, v in
                           zip(csc.indices[csc.indptr[j]:csc.indptr[j + 1]],
                               csc.data[csc.indptr[j]:csc.indptr[j + 1]])])
                     for j in range(S.shape[1])])
    return left.shape[:-1] + (S.shape[1],), [c for row in rows for c in row]


def sparse_left_oracle(S, right):
    b, csr = as_2d(right, False), sp.csr_matrix(S)
    rows = []
    for i in range(S.shape[0]):
        entries = list(zip(csr.indices[csr.indptr[i]:csr.indptr[i + 1]],
                           csr.data[csr.indptr[i]:csr.indptr[i + 1]]))
        rows.append([cell([scaled(v, b[k, j]) for k, v in entries]) for j in range(b.shape[1])])
    return (S.shape[0],) + right.shape[1:], [c for row in rows for c in row]


def constants(A):
    return object_array([float(v) for v in A.flat], A.shape)


@pytest.mark.parametrize("eshape, bshape", [((3,), (3,)), ((3,), (3, 2)), ((2, 3), (3,)),
                                            ((2, 3), (3, 4)), ((2, 0), (0, 4)), ((1, 1), (1, 1))])
def test_dense_products_on_either_side(eshape, bshape):
    B = np.arange(1.0, 1.0 + np.prod(bshape)).reshape(bshape)
    e = nl(*eshape)
    assert forms(e @ B) == dense_oracle(names(*eshape), constants(B))
    e2 = nl(*bshape)
    A = np.arange(1.0, 1.0 + np.prod(eshape)).reshape(eshape)
    assert forms(A @ e2) == dense_oracle(constants(A), names(*bshape))


def test_empty_inner_dimension_gives_empty_sums():
    result = nl(2, 0) @ np.ones((0, 4))
    assert forms(result) == ((2, 4), [("plus",)] * 8)


@pytest.mark.parametrize("other", [lambda: mvar(3, 2, start=10), lambda: nl(3, 2, start=10),
                                   lambda: mvar(3, 2, start=10)._toexpr()],
                         ids=["MVar", "MNLExpr", "MLinExpr"])
def test_products_with_matrix_objects(other):
    o = other()
    trees = MNLExpr._coerce_to_exprtree_array(o)
    expected = dense_oracle(names(2, 3), object_array([form(t) for t in trees.flat], (3, 2)))
    assert forms(nl(2, 3) @ o) == expected


def test_matrix_variable_on_the_left_reaches_the_reflected_product():
    x, e = mvar(2, 3, start=10), nl(3)
    assert forms(x @ e) == dense_oracle(names(2, 3, start=10), names(3))


SPARSE = [
    sp.csr_matrix(([1.0], ([1], [0])), shape=(3, 2)),
    sp.csr_matrix(([2.5], ([1], [0])), shape=(3, 2)),
    sp.csc_matrix(([2.0, 1.0, 3.0], ([0, 2, 1], [0, 0, 1])), shape=(3, 2)),
    sp.coo_array(([0.0, 4.0], ([0, 2], [1, 1])), shape=(3, 2)),
]


@pytest.mark.parametrize("S", SPARSE, ids=["unit", "scaled", "two in a column", "stored zero"])
@pytest.mark.parametrize("eshape", [(2, 3), (3,)])
def test_sparse_right_products(S, eshape):
    assert forms(nl(*eshape) @ S) == sparse_right_oracle(names(*eshape), S)


@pytest.mark.parametrize("S", SPARSE, ids=["unit", "scaled", "two in a column", "stored zero"])
@pytest.mark.parametrize("eshape", [(3, 4), (3,)])
def test_sparse_left_products(S, eshape):
    St = S.T
    assert forms(St @ nl(*eshape)) == sparse_left_oracle(St, names(*eshape))


# One-dimensional sparse arrays: a column on the right, a row on the left, as NumPy reads the
# dense array.
SPARSE_1D = {
    "coo": sp.coo_array(np.array([1.0, 0.0, 2.0])),
    "csr, stored zero": sp.csr_array(sp.coo_array(([0.0, 4.0], ([0, 2],)), shape=(3,))),
}


@pytest.mark.parametrize("S", SPARSE_1D.values(), ids=SPARSE_1D.keys())
@pytest.mark.parametrize("eshape, sparse_right", [
    ((3,), True), ((2, 3), True), ((3,), False), ((3, 2), False),
])
def test_one_dimensional_sparse_products_take_numpys_shape(S, eshape, sparse_right):
    dense = S.toarray()
    if sparse_right:
        shape = (np.ones(eshape) @ dense).shape
        expected = sparse_right_oracle(names(*eshape), S.reshape(-1, 1))[1]
        result = nl(*eshape) @ S
    else:
        shape = (dense @ np.ones(eshape)).shape
        expected = sparse_left_oracle(S.reshape(1, -1), names(*eshape))[1]
        result = S @ nl(*eshape)
    assert type(result) is MNLExpr and forms(result) == (shape, expected)


@pytest.mark.parametrize("product, message", [
    (lambda S: nl(2, 3) @ S, "Mismatching inner dimensions 3 vs. 4"),
    (lambda S: S @ nl(3), "Mismatching inner dimensions 4 vs. 3"),
    (lambda S: nl() @ S, "Left operand has not enough dimensions (0)"),
])
def test_one_dimensional_sparse_products_of_mismatching_shapes(product, message):
    with pytest.raises(ValueError) as info:
        product(sp.coo_array(np.arange(1.0, 5.0)))
    assert str(info.value) == message


def test_a_unit_coefficient_keeps_the_tree_itself():
    e = nl(2, 3)
    result = e @ SPARSE[0]
    assert result._nlearr[0, 0]._root is e._nlearr[0, 1]._root


@pytest.mark.parametrize("left, right, message", [
    (lambda: nl(2, 2, 2), lambda: np.ones((2, 2)), "Left operand has too many dimensions (3)"),
    (lambda: np.ones((2, 2)), lambda: nl(2, 2, 2), "Right operand has too many dimensions (3)"),
    (lambda: nl(2, 3), lambda: np.ones(2), "Mismatching inner dimensions 3 vs. 2"),
    (lambda: nl(), lambda: np.ones(2), "Left operand has not enough dimensions (0)"),
    (lambda: nl(2, 3), lambda: sp.csr_matrix((2, 2)), "Mismatching inner dimensions 3 vs. 2"),
])
def test_product_shape_errors(left, right, message):
    with pytest.raises(ValueError) as info:
        left() @ right()
    assert str(info.value) == message


@pytest.mark.parametrize("other", [2.0, [1.0, 2.0], Var(), "text"])
def test_other_operands_get_not_implemented(other):
    e = nl(2)
    assert e.__matmul__(other) is NotImplemented
    assert e.__rmatmul__(other) is NotImplemented


def test_products_hand_the_tree_functions_to_the_kernels_by_keyword(monkeypatch):
    import quorixpy._arrayform as af

    seen = {}

    def kernel(name):
        def record(left, right, *, f_multiply, f_sum):
            seen[name] = (f_multiply, f_sum)
            return np.empty(0, dtype=object)
        return record

    for name in ("_dense_matmul_kernel", "_sparse_right_matmul_kernel",
                 "_sparse_left_matmul_kernel"):
        monkeypatch.setattr(af, name, kernel(name))
    e = nl(2)
    e @ np.ones(2), e @ sp.csr_matrix((2, 2)), sp.csr_matrix((2, 2)) @ e
    assert seen == {
        "_dense_matmul_kernel": (_ExprTree._from_multiply, MNLExpr._sum_terms),
        "_sparse_right_matmul_kernel": (MNLExpr._multiply_term_sparse_right, MNLExpr._sum_terms),
        "_sparse_left_matmul_kernel": (MNLExpr._multiply_term_sparse_left, MNLExpr._sum_terms),
    }


def test_term_functions():
    t = _ExprTree._from_constant(7.0)
    assert MNLExpr._multiply_term_sparse_right(t, 1) is t
    assert MNLExpr._multiply_term_sparse_left(np.float64(1.0), t) is t
    assert form(MNLExpr._multiply_term_sparse_right(t, 2.0)) == ("multiply", 2.0, 7.0)
    assert form(MNLExpr._multiply_term_sparse_left(0.0, t)) == ("multiply", 0.0, 7.0)
    single = MNLExpr._sum_terms([t])
    assert type(single) is NLExpr and single._root is t
    assert form(MNLExpr._sum_terms((t, t))._root) == ("plus", 7.0, 7.0)
    assert form(MNLExpr._sum_terms([])._root) == ("plus",)


@pytest.mark.parametrize("length", [2**31, 2**32 + 1])
def test_sum_terms_takes_a_reported_length_whole(length):
    # Cut to an int, the first length read as a failure and the second as one term.
    class Terms(list):
        def __len__(self):
            return length

    t = _ExprTree._from_constant(7.0)
    assert form(MNLExpr._sum_terms(Terms([t]))._root) == ("plus", 7.0)


def sums(arr, axis):
    """The oracle of sum: each result cell a plus node over its elements in row-major order."""
    axes = range(arr.ndim) if axis is None else ((axis,) if isinstance(axis, int) else axis)
    summed = {a % arr.ndim for a in axes}
    kept = [d for d in range(arr.ndim) if d not in summed]
    cells = {}
    for index in np.ndindex(arr.shape):
        cells.setdefault(tuple(index[d] for d in kept), []).append(arr[index])
    shape = tuple(arr.shape[d] for d in kept)
    return shape, [("plus", *cells.get(key, [])) for key in np.ndindex(shape)]


@pytest.mark.parametrize("shape, axis", [
    ((2, 3), None), ((2, 3), 0), ((2, 3), 1), ((2, 3), -1), ((2, 3), (0, 1)), ((2, 3), ()),
    ((2, 3, 2), (0, 2)), ((), None), ((0, 3), None), ((0, 3), 0), ((0, 3), 1),
])
def test_sum(shape, axis):
    e = nl(*shape)
    before = list(e._nlearr.flat)
    assert forms(e.sum(axis=axis)) == sums(names(*shape), axis)
    assert list(e._nlearr.flat) == before


def test_sum_of_an_empty_axis_product():
    assert forms(nl(0, 3).sum(axis=1)) == ((0,), [])


@pytest.mark.parametrize("shape, axis", [((2, 3), 2), ((2, 3), -3), ((), 0), ((2,), (0, 1))])
def test_sum_of_an_axis_outside_raises(shape, axis):
    with pytest.raises(QuorixError) as info:
        nl(*shape).sum(axis)
    assert (info.value.errno, info.value.message) == (-1, f"Invalid axis specifications: {axis}")
    assert isinstance(info.value.__context__, IndexError)


@pytest.mark.parametrize("axis", [1.5, [0]])
def test_sum_of_an_axis_of_the_wrong_type(axis):
    with pytest.raises(TypeError):
        nl(2, 3).sum(axis)


@pytest.mark.parametrize("length", [2**58, 2**59])
def test_sum_of_a_result_too_large_is_refused_by_numpy_before_any_grouping(length):
    # The empty expression holds no element; its result along the kept axis cannot be held.
    with pytest.raises(MemoryError, match="Unable to allocate"):
        MNLExpr(np.empty((0, length), dtype=object)).sum(axis=0)


@pytest.mark.parametrize("length", [10**11, 2**59])
def test_sum_groups_only_as_many_cells_as_the_result_it_was_given_holds(length):
    # numpy.empty gives one cell where the kept axis of a broadcast element asks for `length`:
    # the result is refused before a group is made for each cell asked for.
    code = f"""
element = MNLExpr._from_mvar(MVar(variables(1)))._nlearr
e = MNLExpr(np.broadcast_to(element, ({length},)))
real_empty = np.empty
np.empty = lambda shape, dtype=None: real_empty(1, dtype)
e.sum(axis=())
"""
    assert outcome_in_child(code) == (
        f"ValueError: an array of size 1 where size {length} was expected")


def test_sum_of_a_read_only_array():
    arr = nl(2)._nlearr
    arr.flags.writeable = False
    assert forms(MNLExpr(arr).sum()) == ((), [("plus", "x0", "x1")])


def test_sum_docstring():
    assert MNLExpr.sum.__doc__ == """
        ROUTINE:
          sum(axis=None)

        PURPOSE:
          Sum the elements of the MNLExpr.

        ARGUMENTS:
          axis (int, optional):
                Sum along the specified axis.  If set to None, summation takes
                place along all axes of this MNLExpr.

        RETURN VALUE:
          An MNLExpr representing the sum.

        EXAMPLE:
          x = model.addMVar((2, 2))
          y = model.addMVar((2, 2))
          expr = x / y
          sum_row = expr.sum(axis=0)  # Sum along the rows
          sum_col = expr.sum(axis=1)  # Sum along the columns
          sum_all = expr.sum()  # Sum all elements, result is 0-D
        """


@pytest.mark.parametrize("layout", [lambda a: a[::-1], lambda a: a.T, np.asfortranarray,
                                    lambda a: a[:, ::-2]],
                         ids=["reversed", "transposed", "Fortran", "strided backwards"])
def test_sum_collects_the_elements_in_memory_order(layout):
    arr = layout(nl(2, 3)._nlearr)
    in_memory = [form(n.item()._root) for n in np.nditer(arr, flags=["refs_ok"])]
    assert forms(MNLExpr(arr).sum()) == ((), [("plus", *in_memory)])


def test_sum_takes_the_positions_of_its_elements_from_the_buffer():
    code = "MNLExpr(lying(MNLExpr._from_mvar(MVar(variables(2)))._nlearr, shape=(4096,))).sum()"
    assert outcome_in_child(code) == (
        "ValueError: the shape of an array disagrees with its buffer")
