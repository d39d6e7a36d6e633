"""MLinExpr construction: compact affine expressions, the matrix-product factories with numeric
matrices, and the factories from matrix variables, variables and scalar expressions."""
import gc

import numpy as np
import pytest
import scipy.sparse as sp

from quorixpy._arrayform import MLinExpr, MVar
from quorixpy._core import LinExpr
from quorixpy._scalar import _fields

from helpers import outcome_in_child
from mlinexpr_oracle import cells_of, cells_of_array, make_vars, mvar, scalars
from mlinexpr_samples import BROKEN_CSR, broken_csr_source


def linexpr_count():
    gc.collect()
    return sum(isinstance(o, LinExpr) for o in gc.get_objects())


def library_calls(platform):
    return sum(platform.calls(name) for name, _ in platform.functions())


MATRIX_KINDS = {
    "ndarray": np.asarray,
    "int ndarray": lambda a: np.asarray(a).astype(np.int64),
    "csr_matrix": sp.csr_matrix,
    "csc_matrix": sp.csc_matrix,
    "coo_matrix": sp.coo_matrix,
    "csr_array": sp.csr_array,
    "csc_array": sp.csc_array,
    "coo_array": sp.coo_array,
}
SPARSE_2D_ONLY = {"csr_matrix", "csc_matrix", "coo_matrix", "csr_array", "csc_array"}


def matrix(kind, dense):
    if kind in SPARSE_2D_ONLY and np.ndim(dense) != 2:
        pytest.skip("this format holds two dimensions only")
    return MATRIX_KINDS[kind](dense)


def dense(*shape, seed=0):
    values = np.random.default_rng(seed).integers(-3, 4, size=shape).astype(float)
    return values


# (shape of A, shape of x) for A @ x, and whether the result may be compact
RIGHT_CASES = [((4, 3), (3,), True), ((3,), (3,), True), ((1, 3), (3,), True),
               ((4, 3), (3, 1), True), ((1, 1), (1, 5), True), ((2, 3), (3, 2), False),
               ((3,), (3, 2), False), ((1, 3), (3, 4), False)]
# (shape of x, shape of A) for x @ A
LEFT_CASES = [((3,), (3, 4), True), ((3,), (3,), True), ((1, 3), (3, 4), True),
              ((5, 1), (1, 1), True), ((2, 3), (3, 2), False), ((2, 3), (3,), False),
              ((3, 1), (1, 4), False)]


@pytest.mark.parametrize("kind", MATRIX_KINDS)
@pytest.mark.parametrize("keep", [1, 0])
@pytest.mark.parametrize("a_shape, x_shape, compact", RIGHT_CASES)
def test_matrix_times_variables_equals_numpy(keep_compact, kind, keep, a_shape, x_shape,
                                             compact):
    keep_compact(keep)
    values, x = dense(*a_shape), mvar(*x_shape)
    e = matrix(kind, values) @ x
    assert type(e) is MLinExpr and e._is_compact is (compact and keep == 1)
    assert cells_of(e) == cells_of_array(values @ scalars(x))


@pytest.mark.parametrize("kind", MATRIX_KINDS)
@pytest.mark.parametrize("keep", [1, 0])
@pytest.mark.parametrize("x_shape, a_shape, compact", LEFT_CASES)
def test_variables_times_matrix_equals_numpy(keep_compact, kind, keep, x_shape, a_shape,
                                             compact):
    keep_compact(keep)
    values, x = dense(*a_shape), mvar(*x_shape)
    e = x @ matrix(kind, values)
    assert type(e) is MLinExpr and e._is_compact is (compact and keep == 1)
    assert cells_of(e) == cells_of_array(scalars(x) @ values)


def test_compact_product_holds_one_float64_csr_copy_and_the_variables_flattened():
    A = np.array([[1, 2, 0], [0, 3, 4]])
    x = mvar(3, 1)
    e = A @ x
    assert e.shape == (2, 1) and e._const.dtype == np.float64 and not e._const.any()
    [(stored, xs)] = e._matmulparts
    assert type(stored) is sp.csr_matrix and stored.dtype == np.float64
    assert (stored.toarray() == A).all()
    assert xs.shape == (3,) and all(a is b for a, b in zip(xs._vararr, x._vararr.flat))
    assert np.shares_memory(xs._vararr, x._vararr)


def test_compact_product_never_shares_the_callers_matrix():
    A = sp.csr_matrix(np.eye(3))
    e = A @ mvar(3)
    stored = e._matmulparts[0][0]
    assert not np.shares_memory(stored.data, A.data)
    A.data[:] = 7.0
    assert (stored.toarray() == np.eye(3)).all()


def test_left_product_stores_the_transpose_with_ascending_columns():
    A = sp.csc_matrix((np.array([1.0, 2.0]), np.array([1, 0]), np.array([0, 2, 2])), shape=(2, 2))
    stored = (mvar(2) @ A)._matmulparts[0][0]
    assert stored.has_sorted_indices and stored.indices.tolist() == [0, 1]


def unsorted_csr_with_duplicates():
    # Row 0 stores column 2 before column 0 and column 2 twice; row 1 is empty.
    data, indices, indptr = [1.0, 2.0, 3.0, 0.0, 5.0], [2, 0, 2, 1, 3], [0, 3, 3, 5]
    return sp.csr_matrix((data, indices, indptr), shape=(3, 4))


def wide_index_csr():
    A = sp.csr_matrix(np.arange(12.0).reshape(3, 4) % 3)
    A.indices, A.indptr = A.indices.astype(np.int64), A.indptr.astype(np.int64)
    return A


@pytest.mark.parametrize("make", [
    unsorted_csr_with_duplicates,
    lambda: sp.random(40, 700, density=0.05, random_state=1, format="csr"),
    lambda: sp.csr_array(sp.random(5, 6, density=0.4, random_state=2)),
    lambda: sp.csr_matrix((3, 4)),
    lambda: sp.csr_matrix(np.arange(12).reshape(3, 4) % 2),
    wide_index_csr,
    lambda: sp.csc_matrix(np.arange(12.0).reshape(3, 4)),
    lambda: np.arange(12.0).reshape(3, 4),
], ids=["unsorted-duplicates", "blocks-of-columns", "csr-array", "no-entries", "int-data",
        "int64-indices", "csc", "dense"])
def test_left_product_stores_what_scipy_transposes(make):
    A = make()
    stored = (mvar(A.shape[0]) @ A)._matmulparts[0][0]
    expected = sp.csr_matrix(A.T, dtype=np.float64, copy=True)
    expected.sum_duplicates()
    assert type(stored) is sp.csr_matrix and stored.shape == expected.shape
    assert stored.has_sorted_indices and stored.has_canonical_format
    for name in ("data", "indices", "indptr"):
        mine, theirs = getattr(stored, name), getattr(expected, name)
        assert mine.dtype == theirs.dtype and mine.tolist() == theirs.tolist()
        if sp.issparse(A):
            assert not np.shares_memory(mine, getattr(A, name))


@pytest.mark.parametrize("fault", BROKEN_CSR)
def test_left_product_refuses_a_broken_matrix(fault):
    outcome = outcome_in_child("import scipy.sparse as sp\n" + broken_csr_source(fault) +
                               "MVar(np.array([Var(), Var()], dtype=object)) @ A\n")
    assert outcome.startswith("ValueError:"), outcome


def test_left_product_transposes_a_sparse_subclass_through_its_own_transpose():
    class Recording(sp.csr_matrix):
        calls = 0

        def transpose(self, axes=None, copy=False):
            type(self).calls += 1
            return super().transpose(axes=axes, copy=copy)

    A = Recording(np.arange(6.0).reshape(2, 3))
    stored = (mvar(2) @ A)._matmulparts[0][0]
    assert Recording.calls == 1 and (stored.toarray() == A.toarray().T).all()


def with_duplicates(cls=sp.csr_matrix):
    # Row 0 stores column 2 twice with column 0 between; row 2 stores column 1 twice, summing
    # to zero; the 3 x 4 matrix in the class's compressed format, its duplicates kept.
    rows, cols = np.array([0, 0, 0, 2, 2, 2]), np.array([2, 0, 2, 1, 3, 1])
    values = np.array([1.0, 4.0, 2.0, 0.5, 3.0, -0.5])
    if cls in (sp.csc_matrix, sp.csc_array):
        rows, cols = cols, rows
    order = np.argsort(rows, kind="stable")
    indptr = np.searchsorted(rows[order], np.arange(max(rows) + 2))
    compressed = (values[order], cols[order], indptr)
    return cls(compressed, shape=(3, 4))


def wide_with_duplicates():
    A = with_duplicates()
    A.indices, A.indptr = A.indices.astype(np.int64), A.indptr.astype(np.int64)
    return A


DUPLICATE_KINDS = {
    "csr_matrix": with_duplicates,
    "csr_array": lambda: with_duplicates(sp.csr_array),
    "csc_matrix": lambda: with_duplicates(sp.csc_matrix),
    "csc_array": lambda: with_duplicates(sp.csc_array),
    "int64-indices": wide_with_duplicates,
}
# route: (expression from A (3 x 4), x (4 variables) and y (3 variables), NumPy's coefficients
# of its rows from A's dense array, in the variables' order x then y)
DUPLICATE_ROUTES = {
    "A @ x": (lambda A, x, y: A @ x, lambda D: np.hstack([D, np.zeros((3, 3))])),
    "A @ x + b": (lambda A, x, y: A @ x + np.ones(3), lambda D: np.hstack([D, np.zeros((3, 3))])),
    "A @ x column": (lambda A, x, y: A @ x.reshape(4, 1),
                     lambda D: np.hstack([D, np.zeros((3, 3))])),
    "y @ A": (lambda A, x, y: y @ A, lambda D: np.hstack([np.zeros((4, 4)), D.T])),
    "e += A @ x": (lambda A, x, y: MLinExpr.zeros(3).__iadd__(A @ x),
                   lambda D: np.hstack([D, np.zeros((3, 3))])),
}


def one_entry_per_column(rows):
    return all(len({j for j, _ in row}) == len(row) for row in rows)


@pytest.mark.parametrize("route", DUPLICATE_ROUTES)
@pytest.mark.parametrize("kind", DUPLICATE_KINDS)
def test_duplicate_entries_reach_the_model_summed(platform, env, kind, route):
    from quorixpy._model import Model

    build, oracle = DUPLICATE_ROUTES[route]
    A = DUPLICATE_KINDS[kind]()
    before = [getattr(A, name).copy() for name in ("data", "indices", "indptr")]
    m = Model("duplicates", env)
    x, y = m.addMVar(4), m.addMVar(3)
    m.update()
    e = build(A, x, y)
    stored = e._extract_Axb()[0].tocsr()
    assert one_entry_per_column([list(zip(stored.indices[stored.indptr[i]:stored.indptr[i + 1]],
                                          stored.data)) for i in range(stored.shape[0])])
    m.addConstr(e <= 10.0)
    m.update()
    rows = [platform.constr_terms(m._cmodel, i) for i in range(len(m.getConstrs()))]
    assert one_entry_per_column(rows)
    expected = oracle(A.toarray())
    got = np.zeros_like(expected)
    for i, row in enumerate(rows):
        for j, value in row:
            got[i, j] = value
    assert got.tolist() == expected.tolist()
    for name, array in zip(("data", "indices", "indptr"), before):
        assert getattr(A, name).tolist() == array.tolist()


def test_right_product_sums_duplicates_where_their_first_entry_lies():
    stored = (with_duplicates() @ mvar(4))._matmulparts[0][0]
    assert stored.indptr.tolist() == [0, 2, 2, 4] and stored.indices.tolist() == [2, 0, 1, 3]
    assert stored.data.tolist() == [3.0, 4.0, 0.0, 3.0]


def csr_of_rows(rows, cols):
    """A CSR matrix storing each row's (column, value) pairs in the order given."""
    indptr = np.cumsum([0] + [len(row) for row in rows])
    indices = [j for row in rows for j, _ in row]
    data = [v for row in rows for _, v in row]
    return sp.csr_matrix((np.array(data, dtype=float), np.array(indices, dtype=np.int32),
                          indptr.astype(np.int32)), shape=(len(rows), cols))


def random_rows(seed, count, cols, longest):
    rng = np.random.default_rng(seed)
    return [[(int(j), float(rng.integers(-3, 4))) for j in rng.integers(0, cols, rng.integers(0, longest))]
            for _ in range(count)]


SUMMED_ROWS = {
    "random": lambda: (random_rows(3, 300, 12, 9), 12),
    "long rows": lambda: (random_rows(4, 20, 500, 400), 500),
    "first row only": lambda: ([[(1, 1.0), (1, 2.0)]] + [[(0, 1.0), (2, 3.0)]] * 50 + [[]], 3),
    "last row only": lambda: ([[]] + [[(2, 1.0), (0, 3.0)]] * 50 + [[(1, 1.0), (0, 2.0), (1, 4.0)]], 3),
    "sorted with repeats": lambda: ([[(0, 1.0), (0, 2.0), (1, 1.0)], [], [(1, 5.0), (2, 1.0)]], 3),
}


@pytest.mark.parametrize("make", SUMMED_ROWS.values(), ids=SUMMED_ROWS.keys())
def test_right_product_sums_each_rows_duplicates_in_place_of_the_first(make):
    rows, cols = make()
    summed = []
    for row in rows:
        sums = {}
        for j, v in row:
            sums[j] = sums.get(j, 0.0) + v
        summed.append(list(sums.items()))
    A = csr_of_rows(rows, cols)
    stored = (A @ mvar(cols))._matmulparts[0][0]
    expected = csr_of_rows(summed, cols)
    for name in ("data", "indices", "indptr"):
        assert getattr(stored, name).tolist() == getattr(expected, name).tolist(), name


@pytest.mark.parametrize("index_type", ["int32", "int64"])
@pytest.mark.parametrize("fault", BROKEN_CSR)
def test_right_product_refuses_a_broken_matrix(fault, index_type):
    outcome = outcome_in_child("import scipy.sparse as sp\n" + broken_csr_source(fault, index_type) +
                               "A @ MVar(np.array([Var(), Var()], dtype=object))\n")
    assert outcome.startswith("ValueError:"), outcome


@pytest.mark.parametrize("indices, indptr", [([1, 0, 0, 9], [0, 2, 4]), ([0, 0, 9, 1], [0, 3, 4])],
                         ids=["after-a-descending-row", "after-a-duplicate"])
def test_right_product_refuses_a_column_outside_in_rows_it_sums(indices, indptr):
    outcome = outcome_in_child(
        "import scipy.sparse as sp\n"
        "A = sp.csr_matrix((np.ones(4), np.array([0, 1, 2, 0], dtype=np.int32), "
        f"np.array({indptr}, dtype=np.int32)), shape=(2, 3))\n"
        f"A.indices = np.array({indices}, dtype=np.int32)\n"
        "A @ MVar(np.array([Var(), Var(), Var()], dtype=object))\n")
    assert outcome.startswith("ValueError:"), outcome


def test_scalar_matrix_times_a_row_of_variables_is_diagonal():
    x = mvar(1, 4)
    e = np.array([[2.0]]) @ x
    [(stored, xs)] = e._matmulparts
    assert e.shape == (1, 4) and xs.shape == (4,)
    assert (stored.toarray() == 2.0 * np.eye(4)).all()
    col = mvar(4, 1)
    assert ((col @ np.array([[2.0]]))._matmulparts[0][0].toarray() == 2.0 * np.eye(4)).all()


def test_compact_product_builds_no_linexpr_and_calls_no_library_function(platform):
    A = sp.random(500, 300, density=0.05, format="csr", random_state=1)
    x = mvar(300)
    before, calls = linexpr_count(), library_calls(platform)
    e = A @ x
    A2, x2, b = e._extract_Axb()
    assert linexpr_count() == before and library_calls(platform) == calls
    assert x2.shape == (300,) and b.shape == (500,) and (A2 != A).nnz == 0


@pytest.mark.parametrize("product, shape", [
    (lambda: np.zeros((0, 3)) @ mvar(3), (0,)),
    (lambda: mvar(0) @ np.zeros((0, 2)), (2,)),
    (lambda: np.zeros((2, 0)) @ mvar(0), (2,)),
    (lambda: np.zeros((1, 0)) @ mvar(0, 3), (1, 3)),
    (lambda: sp.csr_matrix((2, 0)) @ mvar(0, 3), (2, 3)),
    (lambda: mvar(3, 0) @ np.zeros((0, 2)), (3, 2)),
    (lambda: mvar(2, 3) @ np.zeros((3, 0)), (2, 0)),
])
def test_empty_products_are_all_zero(product, shape):
    e = product()
    assert e.shape == shape and e._is_compact is MLinExpr._allows_compact(shape)
    assert cells_of(e) == (shape, [(0.0, {})] * int(np.prod(shape)))
    if e._is_compact:
        assert e._matmulparts == []


@pytest.mark.parametrize("call, message", [
    (lambda x: MLinExpr._from_matmul_right(A=np.zeros((2, 2, 2)), x=x), "Left operand has too many dimensions (3)"),
    (lambda x: MLinExpr._from_matmul_left(x=x, A=np.zeros((4, 2))), "Mismatching inner dimensions 3 vs. 4"),
    (lambda x: MLinExpr._from_matmul_right(A=np.array(2.0), x=x), "Left operand has not enough dimensions (0)"),
    (lambda x: MLinExpr._from_matmul_left(x=x, A=np.zeros((3, 2, 1))), "Right operand has too many dimensions (3)"),
    (lambda x: MLinExpr._from_matmul_right(A=[[1.0, 2.0, 3.0]], x=x), "Cannot construct MLinExpr from [[1.0, 2.0, 3.0]]"),
    (lambda x: MLinExpr._from_matmul_right(A=np.zeros((2, 2, 2)), x="y"), "Cannot construct MLinExpr from y"),
    (lambda x: MLinExpr._from_matmul_left(x=x._vararr, A=np.eye(3)), "Cannot construct MLinExpr from ["),
])
def test_product_factory_messages(call, message):
    with pytest.raises(ValueError) as info:
        call(mvar(3))
    assert str(info.value).startswith(message)


class Shaped:
    """Not a matrix, but with a shape."""

    shape = (2, 3)

    def __str__(self):
        return "shaped"


def test_full_product_refuses_an_object_that_is_neither_array_nor_sparse(keep_compact):
    keep_compact(0)
    with pytest.raises(ValueError, match="^Cannot construct MLinExpr from shaped$"):
        MLinExpr._from_matmul_right(A=Shaped(), x=mvar(3))


class ShapeFails(sp.csr_matrix):
    """A sparse matrix whose `shape` raises `error` while it is set."""

    error = None

    @property
    def shape(self):
        if self.error:
            raise self.error
        return self._shape

    def __str__(self):
        return "unshaped"


MATRIX_PRODUCTS = {
    "x @ A": lambda x, A: x @ A,
    "A @ x": lambda x, A: A @ x,
    "_from_matmul_left": lambda x, A: MLinExpr._from_matmul_left(x=x, A=A),
    "_from_matmul_right": lambda x, A: MLinExpr._from_matmul_right(A=A, x=x),
}


# An A without a shape is refused as no matrix; running out of memory, an interrupt and an exit
# are not the operand's, and pass on as they are.
@pytest.mark.parametrize("product", MATRIX_PRODUCTS.values(), ids=MATRIX_PRODUCTS.keys())
@pytest.mark.parametrize("error, raised", [
    (AttributeError, ValueError),
    (RuntimeError, ValueError),
    (MemoryError, MemoryError),
    (KeyboardInterrupt, KeyboardInterrupt),
    (SystemExit, SystemExit),
])
def test_an_error_reading_the_matrix_shape(product, error, raised):
    A = ShapeFails(np.eye(3))
    A.error = error("shape")
    try:
        with pytest.raises(raised) as info:
            product(mvar(3), A)
    finally:
        expected, A.error = A.error, None  # so that A can be shown if the test fails
    if raised is ValueError:
        assert str(info.value) == "Cannot construct MLinExpr from unshaped"
    else:
        assert info.value is expected


def test_full_sparse_product_keeps_stored_order_and_explicit_zeros(keep_compact):
    keep_compact(0)
    x = mvar(3)
    A = sp.csr_matrix((np.array([3.0, 0.0, 1.0]), np.array([2, 1, 0]), np.array([0, 3])),
                      shape=(1, 3))
    [le] = (A @ x)._learr
    _, coeffs, variables, _ = _fields(le)
    assert coeffs == [3.0, 0.0, 1.0]
    assert [id(v) for v in variables] == [id(x._vararr[i]) for i in (2, 1, 0)]
    assert A.indices.tolist() == [2, 1, 0]


def test_full_left_sparse_product_reads_rows_in_ascending_order_and_leaves_the_caller_unsorted(
        keep_compact):
    keep_compact(0)
    x = mvar(3)
    A = sp.csc_matrix((np.array([3.0, 1.0]), np.array([2, 0]), np.array([0, 2])), shape=(3, 1))
    [le] = (x @ A)._learr
    _, coeffs, variables, _ = _fields(le)
    assert coeffs == [1.0, 3.0] and variables[0] is x._vararr[0]
    assert A.indices.tolist() == [2, 0]


def test_subclasses_get_their_class_from_the_dense_builders_only(keep_compact):
    class Sub(MLinExpr):
        pass

    keep_compact(0)
    x = mvar(3)
    assert type(Sub._from_matmul_right(np.ones((2, 3)), x)) is Sub
    assert type(Sub._from_matmul_left(x, np.ones((3, 2)))) is Sub
    assert type(Sub._from_matmul_right(sp.csr_matrix(np.ones((2, 3))), x)) is MLinExpr
    assert type(Sub._from_matmul_left(x, sp.csr_matrix(np.ones((3, 2))))) is MLinExpr


# ---- compact affine construction


def test_compact_affine_without_arguments_is_the_constant_zero():
    e = MLinExpr._from_compact_affine_expr()
    assert e.shape == () and e._matmulparts == [] and e._const.item() == 0.0


def test_compact_affine_constant_keeps_its_shape_and_is_copied():
    b = np.array([[1, 2], [3, 4]])
    e = MLinExpr._from_compact_affine_expr(b=b)
    assert e.shape == (2, 2) and e._const.dtype == np.float64 and e._matmulparts == []
    assert not np.shares_memory(e._const, b)


@pytest.mark.parametrize("a_shape, x_shape, b, shape", [
    ((2, 3), (3,), [1.0, 2.0], (2,)),
    ((2, 3), (3,), 5.0, (2,)),
    ((1, 3), (3,), [[1.0], [2.0], [3.0]], (3, 1)),
    ((3,), (3,), [1.0, 2.0, 3.0, 4.0], (4,)),
    ((1, 3), (3,), np.zeros(0), (0,)),
])
def test_compact_affine_with_a_constant_broadcasts_it(a_shape, x_shape, b, shape):
    values, x = dense(*a_shape), mvar(*x_shape)
    e = MLinExpr._from_compact_affine_expr(A=values, x_right=x, b=b)
    assert e.shape == shape
    expected = np.broadcast_to(values @ scalars(x), shape) + np.asarray(b, dtype=float)
    assert cells_of(e) == cells_of_array(expected)
    assert e._matmulparts == [] or e._matmulparts[0][0].shape[0] == e.size


@pytest.mark.parametrize("kwargs, message", [
    (lambda: {"x_left": mvar(2), "A": np.eye(2), "x_right": mvar(2)},
     "Matmul expression has too many variables"),
    (lambda: {"A": np.eye(2)}, "Matmul expression has no variables"),
    (lambda: {"A": np.eye(2), "x_right": mvar(2, 3)}, "Right variable's shape (2, 3) is not compact"),
    (lambda: {"x_left": mvar(3, 2), "A": np.eye(2)}, "Left variable's shape (3, 2) is not compact"),
    (lambda: {"A": np.ones(2), "x_right": mvar(2), "b": np.zeros((2, 2))},
     "Compact state cannot have shape (2, 2)"),
    (lambda: {"A": np.eye(2), "x_right": mvar(2), "b": np.zeros((2, 2))},
     "Compact state cannot have shape (2, 2)"),
    (lambda: {"A": np.eye(2), "x_right": mvar(3)}, "Mismatching inner dimensions 2 vs. 3"),
])
def test_compact_affine_messages(kwargs, message):
    with pytest.raises(ValueError) as info:
        MLinExpr._from_compact_affine_expr(**kwargs())
    assert str(info.value) == message


def test_compact_affine_diagonal_needs_a_single_entry():
    with pytest.raises(AssertionError):
        MLinExpr._from_compact_affine_expr(A=np.ones((2, 1)), x_right=mvar(1, 3))


def test_compact_affine_of_a_subclass():
    class Sub(MLinExpr):
        pass

    assert type(Sub._from_compact_affine_expr(A=np.eye(2), x_right=mvar(2))) is Sub


def test_add_matmul_part_takes_a_float64_csr_matrix_over_as_it_is():
    e = MLinExpr.zeros(2)
    A, x = sp.csr_matrix(np.eye(2)), mvar(2)
    e._add_matmul_part(A, x)
    [(stored, xs)] = e._matmulparts
    assert xs is x and stored.data is A.data or np.shares_memory(stored.data, A.data)
    e._add_matmul_part(np.eye(2), x)
    assert type(e._matmulparts[1][0]) is sp.csr_matrix
    assert cells_of(e) == cells_of_array(2 * scalars(x))


@pytest.mark.parametrize("A, x, size", [
    (np.ones((3, 2)), (2,), 2), (np.ones((2, 2)), (2, 1), 2), (np.ones(2), (2,), 2),
    (np.ones((2, 3)), (2,), 2), (np.ones((0, 2)), (2,), 0),
])
def test_add_matmul_part_asserts_and_leaves_the_parts_alone(A, x, size):
    e = MLinExpr.zeros(size)
    with pytest.raises(AssertionError):
        e._add_matmul_part(A, mvar(*x))
    assert e._matmulparts == []


# ---- factories from variables and scalar expressions


@pytest.mark.parametrize("shape, side", [((5,), "right"), ((5, 1), "right"), ((), "right"),
                                         ((1, 5), "left"), ((1, 1), "left")])
def test_from_mvar_is_compact_for_compact_shapes(shape, side):
    x = mvar(*shape)
    e = MLinExpr._from_mvar(x)
    assert e._is_compact and e.shape == shape and len(e._matmulparts) == 1
    assert cells_of(e) == cells_of_array(scalars(x))
    assert x._vararr.shape == shape


@pytest.mark.parametrize("shape, keep, force_full", [((2, 3), 1, False), ((2, 3, 4), 1, False),
                                                     ((5,), 0, False), ((5,), 1, True),
                                                     ((2, 0, 3), 1, False)])
def test_from_mvar_is_full_otherwise(keep_compact, shape, keep, force_full):
    keep_compact(keep)
    x = mvar(*shape)
    e = MLinExpr._from_mvar(x, force_full)
    assert not e._is_compact and e.shape == shape
    assert all(_fields(le)[:2] == (0.0, [1.0]) for le in e._learr.flat)
    assert cells_of(e) == cells_of_array(scalars(x))


@pytest.mark.parametrize("shape", [(0,), (0, 4), (3, 0)])
def test_from_mvar_of_no_variables_is_all_zero_compact(shape):
    for factory in (MLinExpr._from_mvar, MLinExpr._from_mvar_compact):
        e = factory(mvar(*shape))
        assert e._is_compact and e.shape == shape and e._matmulparts == []


def test_from_mvar_compact_asserts_a_compact_shape():
    with pytest.raises(AssertionError):
        MLinExpr._from_mvar_compact(mvar(2, 3))


def test_mvar_toexpr_is_its_expression():
    x = mvar(2, 2)
    e = x._toexpr()
    assert type(e) is MLinExpr and cells_of(e) == cells_of_array(scalars(x))


def test_from_var_and_from_linexpr_wrap_a_new_expression():
    [v, w] = make_vars(2)
    e = MLinExpr._from_var(v)
    assert e.shape == () and _fields(e._learr[()])[:2] == (0.0, [1.0])
    le = 2.0 * v + 3.0
    f = MLinExpr._from_linexpr(le)
    assert f.shape == () and f._learr[()] is not le
    le += w
    assert cells_of(f) == ((), [(3.0, {id(v): 2.0})])
    f._learr[()].add(LinExpr(w))
    assert le.size() == 2


@pytest.mark.parametrize("factory, operand", [("_from_var", "linexpr"), ("_from_linexpr", "var"),
                                              ("_from_var", 2.0), ("_from_linexpr", None)])
def test_from_var_and_from_linexpr_refuse_other_kinds(factory, operand):
    [v] = make_vars(1)
    value = {"linexpr": LinExpr(v), "var": v}.get(operand, operand)
    with pytest.raises(Exception) as info:
        getattr(MLinExpr, factory)(value)
    assert type(info.value) is Exception and str(info.value) == "Wrong type"


def test_from_linexprs_copies_every_element():
    v = make_vars(4)
    les = [LinExpr(v[0]), 2.0 * v[1] + 1.0]
    e = MLinExpr._from_linexprs(les)
    assert e.shape == (2,) and all(a is not b for a, b in zip(e._learr, les))
    assert cells_of(e) == cells_of_array(np.array(les, dtype=object))
    nested = MLinExpr._from_linexprs([[v[0], v[1]], [v[2], v[3]]])
    assert nested.shape == (2, 2)
    assert cells_of(nested) == cells_of_array(np.array(v, dtype=object).reshape(2, 2))


def test_from_linexprs_of_an_iterator_and_of_a_subclass():
    class Sub(MLinExpr):
        pass

    v = make_vars(3)
    e = Sub._from_linexprs(iter(v))
    assert type(e) is Sub and e.shape == (3,)


def test_from_linexprs_takes_the_element_of_a_single_element_expression():
    if not hasattr(MLinExpr, "item"):
        pytest.skip("needs MLinExpr.item")
    v = make_vars(2)
    single = MLinExpr._from_linexpr(2.0 * v[0] + 1.0)
    e = MLinExpr._from_linexprs([single, v[1]])
    assert e._learr[0] is not single._learr[()]
    assert cells_of(e) == ((2,), [(1.0, {id(v[0]): 2.0}), (0.0, {id(v[1]): 1.0})])
    with pytest.raises(ValueError):
        MLinExpr._from_linexprs([MLinExpr._from_mvar(MVar(np.array(v, dtype=object)))])


def test_from_linexprs_refuses_an_empty_input():
    with pytest.raises(ValueError):
        MLinExpr._from_linexprs([])


def test_compact_affine_tests_the_variables_shape_of_an_empty_product():
    with pytest.raises(ValueError, match=r"^Right variable's shape \(2, 3\) is not compact$"):
        MLinExpr._from_compact_affine_expr(A=np.zeros((0, 2)), x_right=mvar(2, 3))
    e = MLinExpr._from_compact_affine_expr(A=np.zeros((0, 2)), x_right=mvar(2))
    assert e.shape == (0,) and e._matmulparts == []


@pytest.mark.parametrize("side", ["right", "left"])
def test_full_sparse_products_refuse_indices_outside_the_matrix(keep_compact, side):
    keep_compact(0)
    bad = (np.array([1.0]), np.array([7]), np.array([0, 1]))
    x = mvar(3)
    with pytest.raises(IndexError):
        if side == "right":
            sp.csr_matrix(bad, shape=(1, 3)) @ x
        else:
            x @ sp.csc_matrix(bad, shape=(3, 1))


# ---- hostile operands


@pytest.mark.parametrize("code, outcome", [
    ("MLinExpr._from_matmul_left_ndarray(MVar(variables(64)), np.ones((1, 1)))",
     "ValueError: Mismatching inner dimensions 64 vs. 1"),
    ("MLinExpr._from_matmul_left_ndarray(MVar(variables(2)), np.ones((1, 1)))",
     "ValueError: Mismatching inner dimensions 2 vs. 1"),
    ("MLinExpr._from_matmul_right_ndarray(np.ones((1, 4096)), MVar(variables(2)))",
     "ValueError: Mismatching inner dimensions 4096 vs. 2"),
    ("lying(np.ones((1, 4096)), shape=(1, 2)) @ MVar(variables(2, 3))",
     "ValueError: Mismatching inner dimensions 4096 vs. 2"),
    ("MVar(variables(2, 3)) @ lying(np.ones((64, 1)), shape=(3, 1))",
     "ValueError: Mismatching inner dimensions 3 vs. 64"),
    ("MLinExpr._from_matmul_right_ndarray(lying(np.ones((4, 3)), ndim=1), MVar(variables(3)))",
     "ValueError: an array of size 1 where size 4 was expected"),
    ("MLinExpr._from_matmul_right_spmatrix(sp.csr_matrix(np.ones((2, 3))), "
     "MVar(lying(variables(3, 2), ndim=1)))",
     "ValueError: an array of size 2 where size 4 was expected"),
    ("MLinExpr._from_mvar_full(MVar(lying(variables(2), shape=(4096,))))",
     "ValueError: an array of size 4096 where size 2 was expected"),
    ("sp.csr_matrix(np.ones((2, 3))) @ MVar(lying(variables(3, 1, 2), shape=(3, 2), ndim=2))",
     "ValueError: Right operand has too many dimensions (3)"),
    ("MVar(lying(variables(2, 1, 3), shape=(2, 3), ndim=2)) @ sp.csc_matrix(np.ones((3, 2)))",
     "ValueError: Left operand has too many dimensions (3)"),
    ("sp.csr_matrix(np.ones((2, 1))) @ MVar(lying(variables(1).reshape(()), shape=(1, 2), ndim=2))",
     "ValueError: Right operand has not enough dimensions (0)"),
], ids=["left, 64 vs. 1", "left, 2 vs. 1", "right, 4096 vs. 2", "A @ X, shape lies",
        "X @ A, shape lies", "ndim of A lies", "ndim of x lies", "shape of x lies",
        "sparse A @ X, three dimensions", "X @ sparse A, three dimensions",
        "sparse A @ X, no dimension"])
def test_builders_take_their_sizes_from_the_buffers(code, outcome):
    assert outcome_in_child("import scipy.sparse as sp\n" + code) == outcome


# Cell arrays are made in a shape that Python code gave (a global's result, an array's `shape`
# property), here a list whose first entry empties it when converted: NumPy gets it as a tuple,
# which its shape conversion cannot read past. In a child, where such a read is the failure.
FRESH_SHAPES = """
import sys
sys.path.insert(0, "tests")
from helpers import emptying_list
import quorixpy._arrayform as af


class Fresh(np.ndarray):
    shape = property(lambda self: emptying_list(*np.ndarray.shape.__get__(self)))


def fresh(array):
    return np.asarray(array).view(Fresh)
"""


@pytest.mark.parametrize("code, outcome", [
    ("af._broadcast_shapes = lambda *shapes: emptying_list(3, 1)\n"
     "print(MLinExpr._zeros_full((3, 1)).shape)", "(3, 1)\nok"),
    ("print(MLinExpr._from_mvar_full(MVar(fresh(variables(2, 1)))).shape)", "(2, 1)\nok"),
    # The list read once serves both cell arrays: the second meets it emptied.
    ("MLinExpr._split_lin_quad(fresh(np.array([LinExpr(1.0), QuadExpr()], object)"
     ".reshape(2, 1)))", "ValueError: an array of size 2 where size 1 was expected"),
], ids=["zeros from a global's shape", "from an array's shape", "one list for two arrays"])
def test_cell_arrays_take_a_list_shape_as_given(code, outcome):
    assert outcome_in_child(FRESH_SHAPES + code) == outcome


# ---- dense matrices: the CSR copy a product stores equals SciPy's conversion of the array

def dense_sample(dtype):
    """A 4 x 5 array of `dtype` with zeros in every row but the last, and values at the ends of
    the type's range; reals also hold NaN, infinities and -0.0 (which is dropped as a zero)."""
    if np.dtype(dtype).kind == "b":
        return (np.arange(20).reshape(4, 5) % 3 == 1).astype(dtype)
    info = np.iinfo(dtype) if np.dtype(dtype).kind in "iu" else np.finfo(dtype)
    values = np.zeros((4, 5), dtype=dtype)
    values[0, [1, 4]] = info.max, 1
    values[1, [0, 2, 3]] = info.min, 7, 2
    values[3, :] = [3, 1, 2, 5, 9]
    if np.dtype(dtype).kind == "f":
        values[2, [0, 1, 2, 4]] = [np.nan, -np.inf, -0.0, info.smallest_subnormal]
    return values


def tiny_longdouble():
    # Below the smallest double: not zero for NumPy's test, a zero once taken as float64.
    values = np.zeros((2, 3), dtype=np.longdouble)
    values[0, 1] = np.finfo(np.longdouble).smallest_subnormal
    values[1, 2] = 2
    return values


DENSE_DTYPES = [np.bool_, np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32,
                np.uint64, np.float16, np.float32, np.float64, np.longdouble]
DENSE_LAYOUTS = {
    "C": lambda a: a,
    "Fortran": np.asfortranarray,
    "reversed": lambda a: a[::-1, ::-1],
    "every other column": lambda a: np.repeat(a, 2, axis=1)[:, ::2],
    "big-endian": lambda a: a.astype(a.dtype.newbyteorder(">")),
    "read-only": lambda a: np.lib.stride_tricks.as_strided(a, writeable=False),
    "unaligned": lambda a: unaligned_copy(a),
}


def unaligned_copy(a):
    fields = np.zeros(a.shape, dtype=[("pad", "i1"), ("value", a.dtype)], order="C")
    fields["value"] = a
    return fields["value"]


def scipy_csr_of(A):
    return sp.csr_matrix(A, dtype=np.float64)


def assert_same_csr(stored, expected):
    assert type(stored) is sp.csr_matrix and stored.shape == expected.shape
    assert stored.has_sorted_indices and stored.has_canonical_format
    for name in ("data", "indices", "indptr"):
        mine, theirs = getattr(stored, name), getattr(expected, name)
        assert mine.dtype == theirs.dtype and mine.tobytes() == theirs.tobytes(), name


@pytest.mark.parametrize("layout", DENSE_LAYOUTS)
@pytest.mark.parametrize("dtype", DENSE_DTYPES, ids=lambda t: np.dtype(t).name)
def test_dense_matrix_is_stored_as_scipy_converts_it(dtype, layout):
    A = DENSE_LAYOUTS[layout](dense_sample(dtype))
    assert_same_csr((A @ mvar(5))._matmulparts[0][0], scipy_csr_of(A))
    assert_same_csr((mvar(4) @ A)._matmulparts[0][0], scipy_csr_of(A.T))


@pytest.mark.parametrize("make", [
    lambda: np.zeros((3, 4)),
    lambda: np.array([0.0, 2.0, 0.0, -1.0]),
    lambda: np.array([[np.nan]]),
    lambda: np.broadcast_to(np.array([0.0, 1.0, 0.0]), (4, 3)),
    tiny_longdouble,
    lambda: np.eye(3).view(type("Sub", (np.ndarray,), {})),
], ids=["all-zero", "1-D", "nan", "broadcast",
        "tiny-longdouble", "subclass"])
def test_dense_matrix_of_any_shape_is_stored_as_scipy_converts_it(make):
    A = make()
    n = A.shape[-1]
    e = A @ mvar(n)
    rows = np.reshape(A, (1, -1)) if np.ndim(A) == 1 else A
    assert_same_csr(e._matmulparts[0][0], scipy_csr_of(rows))


def test_dense_matrix_rewritten_during_the_conversion_is_refused(monkeypatch):
    # numpy.empty is looked up at each use: the conversion's own call of it rewrites the matrix
    # between the count of its nonzero elements and the copy of them.
    A = np.array([[1.0, 0.0], [0.0, 2.0]])
    empty = np.empty

    def rewriting(*args, **kwargs):
        A[:] = 3.0 - A
        return empty(*args, **kwargs)

    monkeypatch.setattr(np, "empty", rewriting)
    with pytest.raises(ValueError, match="changed while it was converted"):
        A @ mvar(2)



def test_dense_longdouble_beyond_a_double_warns_as_numpys_cast():
    A = np.array([[np.finfo(np.longdouble).max, 1]])
    with pytest.warns(RuntimeWarning, match="overflow"):
        stored = (A @ mvar(2))._matmulparts[0][0]
    assert stored.data.tolist() == [np.inf, 1.0]
