"""The matrix-product kernels of quorixpy._common against NumPy's object-array products."""

import operator
import sys

import numpy as np
import pytest
import scipy.sparse as sp

from quorixpy import _common

dense_kernel = _common._dense_matmul_kernel
right_kernel = _common._sparse_right_matmul_kernel
left_kernel = _common._sparse_left_matmul_kernel


# Small stand-ins for the scalar modeling objects: a variable and a linear expression that
# implement the arithmetic the products use.
class Lin:
    def __init__(self, coeffs=None, const=0.0):
        self.coeffs = dict(coeffs or {})
        self.const = const

    def __add__(self, other):
        result = Lin(self.coeffs, self.const)
        if isinstance(other, Var):
            other = 1.0 * other
        if isinstance(other, Lin):
            for name, coeff in other.coeffs.items():
                result.coeffs[name] = result.coeffs.get(name, 0.0) + coeff
            result.const += other.const
        else:
            result.const += float(other)
        return result

    __radd__ = __add__

    def __mul__(self, number):
        return Lin({n: c * float(number) for n, c in self.coeffs.items()}, self.const * number)

    __rmul__ = __mul__

    def canonical(self):
        return {n: c for n, c in self.coeffs.items() if c != 0}, self.const


class Var:
    def __init__(self, name):
        self.name = name

    def __mul__(self, number):
        return Lin({self.name: float(number)})

    __rmul__ = __mul__

    def __add__(self, other):
        return 1.0 * self + other

    __radd__ = __add__


def variables(*shape, prefix="x"):
    flat = [Var(f"{prefix}{i}") for i in range(int(np.prod(shape)))]
    return np.array(flat, dtype=object).reshape(shape)


def lin_sum(terms):
    return sum(terms, Lin())


def assert_same_expressions(result, expected):
    expected = np.asarray(expected, dtype=object)  # NumPy gives a vector product as a scalar
    assert result.dtype == object and result.shape == expected.shape
    for got, want in zip(result.flat, expected.flat):
        got_coeffs, got_const = got.canonical()
        want_coeffs, want_const = (1.0 * want if isinstance(want, Var) else want).canonical()
        assert got_coeffs.keys() == want_coeffs.keys()
        assert got_coeffs == pytest.approx(want_coeffs)
        assert got_const == pytest.approx(want_const)


def never(*args):
    raise AssertionError("called")


def pair(a, b):
    return (a, b)


# --- sparse operands with explicit zeros and unsorted indices ---------------------------


def compressed(dense, rng, by_rows):
    """A CSR (by_rows) or CSC matrix of `dense` whose lines hold their entries in shuffled
    order, with an explicit zero stored in every line that has a free position."""
    lines = dense if by_rows else dense.T
    data, indices, indptr = [], [], [0]
    for line in lines:
        stored = [(k, v) for k, v in enumerate(line) if v != 0]
        free = [k for k, v in enumerate(line) if v == 0]
        if free:
            stored.append((free[0], 0.0))
        rng.shuffle(stored)
        indices += [k for k, _ in stored]
        data += [v for _, v in stored]
        indptr.append(len(indices))
    make = sp.csr_matrix if by_rows else sp.csc_matrix
    return make((np.array(data), np.array(indices, dtype=np.int32), indptr), shape=dense.shape)


def coo_shuffled(dense, rng):
    rows, cols = np.nonzero(dense)
    order = rng.permutation(len(rows))
    rows, cols = np.append(rows[order], 0), np.append(cols[order], 0)
    data = np.append(dense[rows[:-1], cols[:-1]], 0.0)
    return sp.coo_matrix((data, (rows, cols)), shape=dense.shape)


def sparse_forms(dense, seed=0):
    rng = np.random.default_rng(seed)
    csr = compressed(dense, rng, by_rows=True)
    csc = compressed(dense, rng, by_rows=False)
    return {
        "csr": csr,
        "csc": csc,
        "coo": coo_shuffled(dense, rng),
        "csr_array": sp.csr_array(csr),
        "csc_array": sp.csc_array(csc),
        "int64 indices": sp.csr_matrix(
            (csr.data, csr.indices.astype(np.int64), csr.indptr.astype(np.int64)), csr.shape
        ),
    }


def random_dense(rng, rows, cols, density=0.4):
    values = rng.integers(-3, 4, size=(rows, cols)).astype(float)
    return values * (rng.random((rows, cols)) < density)


FORMS = list(sparse_forms(np.eye(2)))


@pytest.fixture(params=[(5, 4), (1, 6), (6, 1), (4, 4)], ids=lambda s: f"{s[0]}x{s[1]}")
def matrix(request):
    rng = np.random.default_rng(sum(request.param))
    return random_dense(rng, *request.param)


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("x_shape", ["vector", "matrix"])
def test_left_kernel_matches_numpy(matrix, form, x_shape):
    sparse = sparse_forms(matrix)[form]
    assert sparse.nnz > np.count_nonzero(matrix) or not (matrix == 0).any()
    x = variables(matrix.shape[1]) if x_shape == "vector" else variables(matrix.shape[1], 3)
    result = left_kernel(sparse, x, f_multiply=operator.mul, f_sum=lin_sum)
    assert_same_expressions(result, matrix @ x)


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("x_shape", ["vector", "matrix"])
def test_right_kernel_matches_numpy(matrix, form, x_shape):
    sparse = sparse_forms(matrix)[form]
    x = variables(matrix.shape[0]) if x_shape == "vector" else variables(2, matrix.shape[0])
    result = right_kernel(x, sparse, f_multiply=operator.mul, f_sum=lin_sum)
    assert_same_expressions(result, x @ matrix)


@pytest.mark.parametrize(
    "left_shape, right_shape", [((3, 4), (4, 2)), ((4,), (4, 2)), ((3, 4), (4,)), ((4,), (4,))]
)
def test_dense_kernel_matches_numpy(left_shape, right_shape):
    rng = np.random.default_rng(1)
    x = variables(*left_shape)
    coefficients = rng.integers(-3, 4, size=right_shape).astype(float)
    assert_same_expressions(dense_kernel(x, coefficients, operator.mul, lin_sum), x @ coefficients)
    y = variables(*right_shape, prefix="y")
    weights = rng.integers(-3, 4, size=left_shape).astype(object)
    assert_same_expressions(dense_kernel(weights, y, operator.mul, lin_sum), weights @ y)


def test_kernels_read_strided_and_transposed_operands():
    x = variables(6, 4)
    view = x[::2, ::-1]  # 3 x 4, negative and doubled strides
    coefficients = np.arange(8.0).reshape(4, 2)
    assert_same_expressions(dense_kernel(view, coefficients, operator.mul, lin_sum),
                            view @ coefficients)
    assert_same_expressions(dense_kernel(coefficients.T, view.T, operator.mul, lin_sum),
                            coefficients.T @ view.T)
    sparse = sp.csc_matrix(coefficients)
    assert_same_expressions(right_kernel(view, sparse, operator.mul, lin_sum), view @ coefficients)
    assert_same_expressions(left_kernel(sparse.T, view.T, operator.mul, lin_sum),
                            coefficients.T @ view.T)


@pytest.mark.parametrize(
    "kernel, left, right",
    [
        (dense_kernel, variables(3, 4), np.arange(8.0).reshape(4, 2)),
        (dense_kernel, np.arange(12.0).reshape(3, 4).astype(object), variables(4)),
        (right_kernel, variables(2, 3), sp.csc_matrix(np.arange(6.0).reshape(3, 2))),
        (left_kernel, sp.csr_matrix(np.arange(6.0).reshape(2, 3)), variables(3, 2)),
    ],
)
def test_kernels_read_unaligned_object_operands(kernel, left, right, unaligned):
    packed_left = unaligned(left) if isinstance(left, np.ndarray) else left
    packed_right = unaligned(right) if isinstance(right, np.ndarray) else right
    assert_same_expressions(kernel(packed_left, packed_right, operator.mul, lin_sum),
                            kernel(left, right, operator.mul, lin_sum))


@pytest.mark.parametrize(
    "kernel, null_side, other",
    [
        (dense_kernel, "left", np.array([["1", "2"], ["3", "4"], ["5", "6"]], dtype=object)),
        (dense_kernel, "right", np.array([["a", "b", "c"]], dtype=object)),
        (right_kernel, "left", sp.csc_matrix(np.arange(1.0, 7.0).reshape(3, 2))),
        (left_kernel, "right", sp.csr_matrix(np.arange(1.0, 4.0).reshape(1, 3))),
    ],
)
def test_null_slots_are_passed_as_none(kernel, null_side, other, null_slots):
    # All slots but one stay null; the callables must see None there, as indexing gives it.
    operand = null_slots(*((1, 3) if null_side == "left" else (3, 2)))
    operand.flat[1] = "x"
    with_none = np.array(operand.tolist(), dtype=object)

    def product(dense):
        operands = (dense, other) if null_side == "left" else (other, dense)
        return kernel(*operands, pair, list).tolist()

    assert product(operand) == product(with_none)


# --- terms, their order and their arguments ---------------------------------------------


def test_right_kernel_terms_follow_stored_column_order():
    # Column 0 stores rows 2, 0 (unsorted) and an explicit zero at row 1; column 1 is empty.
    csc = sp.csc_matrix(
        (np.array([5.0, 7.0, 0.0]), np.array([2, 0, 1], dtype=np.int32), [0, 3, 3]), shape=(3, 2)
    )
    left = np.array([["a0", "a1", "a2"], ["b0", "b1", "b2"]], dtype=object)
    result = right_kernel(left, csc, f_multiply=pair, f_sum=list)
    assert result.shape == (2, 2)
    assert result[0, 0] == [("a2", 5.0), ("a0", 7.0), ("a1", 0.0)]
    assert result[1, 0] == [("b2", 5.0), ("b0", 7.0), ("b1", 0.0)]
    assert result[0, 1] == [] and result[1, 1] == []
    assert all(type(coefficient) is np.float64 for _, coefficient in result[0, 0])
    assert not csc.has_sorted_indices and csc.nnz == 3


def test_left_kernel_terms_follow_stored_row_order():
    csr = sp.csr_matrix(
        (np.array([5, 7, 0]), np.array([2, 0, 1], dtype=np.int32), [0, 0, 3]), shape=(2, 3)
    )
    right = np.array(["r0", "r1", "r2"], dtype=object)
    result = left_kernel(csr, right, f_multiply=pair, f_sum=list)
    assert result.shape == (2,)
    assert result[0] == []
    assert result[1] == [(5, "r2"), (7, "r0"), (0, "r1")]
    assert all(type(coefficient) is np.int64 for coefficient, _ in result[1])
    assert not csr.has_sorted_indices


def test_dense_kernel_calls_in_row_column_inner_order():
    calls = []

    def record(a, b):
        calls.append((a, b))
        return a + b

    left = np.array([["a", "b"], ["c", "d"]], dtype=object)
    right = np.array([["1", "2"], ["3", "4"]], dtype=object)
    result = dense_kernel(left, right, record, "+".join)
    assert calls == [("a", "1"), ("b", "3"), ("a", "2"), ("b", "4"),
                     ("c", "1"), ("d", "3"), ("c", "2"), ("d", "4")]
    assert result.tolist() == [["a1+b3", "a2+b4"], ["c1+d3", "c2+d4"]]


def test_dense_kernel_multiplies_zeros_too():
    result = dense_kernel(np.zeros((1, 2)), np.zeros((2, 1)), pair, list)
    assert result[0, 0] == [(0.0, 0.0), (0.0, 0.0)]
    assert all(type(value) is np.float64 for term in result[0, 0] for value in term)


def test_each_cell_gets_its_own_term_list():
    result = dense_kernel(np.ones((2, 3), dtype=object), np.ones((3, 2), dtype=object),
                          operator.mul, lambda terms: terms)
    lists = list(result.flat)
    assert all(cell == [1, 1, 1] for cell in lists)
    assert len({id(cell) for cell in lists}) == 4


def test_dense_vector_times_vector_is_zero_dimensional():
    result = dense_kernel(np.array(["a", "b"], dtype=object), np.array(["1", "2"], dtype=object),
                          operator.add, tuple)
    assert result.shape == () and result.dtype == object
    assert result[()] == ("a1", "b2")


def test_inner_length_zero_sums_empty_lists():
    result = dense_kernel(np.empty((2, 0), dtype=object), np.empty((0, 3), dtype=object), never,
                          lambda terms: ("sum", tuple(terms)))
    assert result.shape == (2, 3)
    assert all(cell == ("sum", ()) for cell in result.flat)


@pytest.mark.parametrize(
    "kernel, left, right, shape",
    [
        (dense_kernel, np.empty((0, 3), dtype=object), np.empty((3, 2), dtype=object), (0, 2)),
        (dense_kernel, np.empty((2, 3), dtype=object), np.empty((3, 0), dtype=object), (2, 0)),
        (dense_kernel, np.empty((0,), dtype=object), np.empty((0, 0), dtype=object), (0,)),
        (right_kernel, np.empty((0, 3), dtype=object), sp.eye(3, format="csc"), (0, 3)),
        (right_kernel, np.empty((2, 3), dtype=object), sp.csc_matrix((3, 0)), (2, 0)),
        (left_kernel, sp.csr_matrix((0, 3)), np.empty((3, 2), dtype=object), (0, 2)),
        (left_kernel, sp.eye(3, format="csr"), np.empty((3, 0), dtype=object), (3, 0)),
    ],
)
def test_empty_results_call_nothing(kernel, left, right, shape):
    result = kernel(left, right, never, never)
    assert result.shape == shape and result.dtype == object


def test_vector_times_sparse_and_sparse_times_vector():
    matrix = np.array([[1.0, 0.0, 2.0], [0.0, 3.0, 0.0]])
    rows = right_kernel(np.array(["u", "v"], dtype=object), sp.csr_matrix(matrix), pair, list)
    assert rows.shape == (3,)
    assert rows.tolist() == [[("u", 1.0)], [("v", 3.0)], [("u", 2.0)]]
    columns = left_kernel(sp.csc_matrix(matrix), np.array(["a", "b", "c"], dtype=object), pair,
                          list)
    assert columns.shape == (2,)
    assert columns.tolist() == [[(1.0, "a"), (2.0, "c")], [(3.0, "b")]]


def test_sparse_operand_is_converted_once():
    class SpyCSC(sp.csc_matrix):
        conversions = 0

        def tocsc(self, copy=False):
            SpyCSC.conversions += 1
            return super().tocsc(copy=copy)

    spy = SpyCSC(np.eye(3))
    SpyCSC.conversions = 0
    right_kernel(variables(2, 3), spy, operator.mul, lin_sum)
    assert SpyCSC.conversions == 1


@pytest.mark.parametrize("kernel", [dense_kernel, right_kernel, left_kernel])
def test_errors_of_the_callables_propagate(kernel):
    left, right = np.full((2, 2), 1.0, dtype=object), np.full((2, 2), 2.0, dtype=object)
    if kernel is right_kernel:
        right = sp.csc_matrix(np.ones((2, 2)))
    if kernel is left_kernel:
        left = sp.csr_matrix(np.ones((2, 2)))

    def fail(*args):
        raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        kernel(left, right, fail, list)
    with pytest.raises(KeyError, match="boom"):
        kernel(left, right, operator.mul, fail)


# --- shapes -----------------------------------------------------------------------------

OBJ = dict(dtype=object)
SHAPE_PROBLEMS = [
    (dense_kernel, np.empty((), **OBJ), np.empty((3,), **OBJ),
     "Left operand has not enough dimensions (0)"),
    (dense_kernel, np.empty((2, 2, 3), **OBJ), np.empty((3,), **OBJ),
     "Left operand has too many dimensions (3)"),
    (dense_kernel, np.empty((3,), **OBJ), np.empty((), **OBJ),
     "Right operand has not enough dimensions (0)"),
    (dense_kernel, np.empty((3,), **OBJ), np.empty((3, 1, 1), **OBJ),
     "Right operand has too many dimensions (3)"),
    (dense_kernel, np.empty((2, 3), **OBJ), np.empty((4, 5), **OBJ),
     "Mismatching inner dimensions 3 vs. 4"),
    (right_kernel, np.empty((2, 2, 3), **OBJ), sp.eye(3, format="csc"),
     "Left operand has too many dimensions (3)"),
    (right_kernel, np.empty((2, 3), **OBJ), sp.csc_matrix((4, 5)),
     "Mismatching inner dimensions 3 vs. 4"),
    (right_kernel, np.empty((3,), **OBJ), sp.coo_array(np.ones(3)),
     "Sparse operand has not enough dimensions (1)"),
    (left_kernel, sp.csr_matrix((2, 3)), np.empty((4,), **OBJ),
     "Mismatching inner dimensions 3 vs. 4"),
    (left_kernel, sp.eye(3, format="csr"), np.empty((3, 1, 1), **OBJ),
     "Right operand has too many dimensions (3)"),
    (left_kernel, sp.coo_array(np.ones(3)), np.empty((3, 2), **OBJ),
     "Sparse operand has not enough dimensions (1)"),
]


@pytest.mark.parametrize("kernel, left, right, message", SHAPE_PROBLEMS)
def test_bad_shapes_raise_before_any_call(kernel, left, right, message):
    with pytest.raises(ValueError) as info:
        kernel(left, right, f_multiply=never, f_sum=never)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "kernel, left, right",
    [
        (dense_kernel, [[1]], np.ones((1, 1))),
        (right_kernel, np.ones((1, 1)), [[1]]),
        (left_kernel, np.eye(1), np.ones((1, 1))),  # a dense array has no tocsr
    ],
)
def test_missing_attributes_raise_attributeerror(kernel, left, right):
    with pytest.raises(AttributeError):
        kernel(left, right, operator.mul, sum)


def test_operand_whose_ndim_disagrees_with_its_shape_is_refused():
    class Lying:
        shape, ndim = (2, 3), 1

        def __getitem__(self, key):
            return self

    with pytest.raises(ValueError, match="^Operand ndim does not match its shape$"):
        dense_kernel(Lying(), np.empty((3, 2), dtype=object), never, never)


# --- elements are what indexing gives ---------------------------------------------------


def test_masked_operands_are_indexed_like_numpy_does():
    x = np.ma.masked_array(np.array(["a", "b", "c"], dtype=object), mask=[False, True, False])
    result = dense_kernel(x, np.array(["1", "2", "3"], dtype=object), pair, list)
    assert result[()] == [("a", "1"), (np.ma.masked, "2"), ("c", "3")]


def test_stored_indices_outside_the_operand_behave_like_indexing():
    csc = sp.csc_matrix((np.array([1.0]), np.array([0], dtype=np.int32), [0, 1]), shape=(3, 1))
    csc.indices[0] = 5
    with pytest.raises(IndexError):
        right_kernel(np.empty((2, 3), dtype=object), csc, pair, list)
    csc.indices[0] = -1  # NumPy indexing counts from the end
    result = right_kernel(np.array([["a", "b", "c"]], dtype=object), csc, pair, list)
    assert result[0, 0] == [("c", 1.0)]


def test_indptr_beyond_the_stored_entries_is_sliced_like_python():
    csr = sp.csr_matrix((np.array([1.0, 2.0]), np.array([0, 1], dtype=np.int32), [0, 2]),
                        shape=(1, 2))
    csr.indptr[1] = 10
    result = left_kernel(csr, np.array(["a", "b"], dtype=object), pair, list)
    assert result[0] == [(1.0, "a"), (2.0, "b")]


def test_elements_replaced_by_a_callable_are_read_afresh():
    left = np.array([["a", "b", "c" * 50]], dtype=object)

    def replace_then_pair(a, b):
        left[0, 1], left[0, 2] = "B" * 40, "C" * 60  # old elements lose their last reference
        return (a, b)

    result = dense_kernel(left, np.array([1, 2, 3], dtype=object), replace_then_pair, list)
    assert result[0] == [("a", 1), ("B" * 40, 2), ("C" * 60, 3)]


def test_kernels_keep_reference_counts_balanced():
    sentinel = object()
    coefficient_matrix = sp.csr_matrix(np.ones((3, 3)))
    x = np.array([sentinel] * 3, dtype=object)
    before = sys.getrefcount(sentinel)
    for _ in range(10):
        dense_kernel(x, np.ones((3, 3), dtype=object), pair, list)
        right_kernel(x, coefficient_matrix, pair, list)
        left_kernel(coefficient_matrix, x, pair, list)
    assert sys.getrefcount(sentinel) == before
    kept = left_kernel(coefficient_matrix, x, lambda a, b: b, lambda terms: sentinel)
    assert sys.getrefcount(sentinel) == before + 3
    del kept
    assert sys.getrefcount(sentinel) == before
