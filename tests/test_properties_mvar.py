"""MVar against NumPy on object arrays of the same Var objects: indexing, shape changes,
arithmetic with broadcasting operands and sums, cell by cell in canonical form, with the
operands left as they were."""
import operator

import numpy as np
import scipy.sparse as sp
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from quorixpy._arrayform import MLinExpr, MVar

from array_strategies import (BLOCK, PROPERTY, broadcast_pairs, matmul_pairs, matrix_factors,
                              nonzero_numbers, number_operands, numbers, shapes,
                              shapes_and_keys, sum_axes)
from mlinexpr_oracle import cells_of, cells_of_array, make_vars, mvar

POOL = make_vars(2 * BLOCK)


def variables(shape, start=0):
    """An MVar of shape over pool variables from `start`, and its own object array of them."""
    x = mvar(*shape, start=start, variables=POOL)
    return x, x._vararr.copy()


def same_objects(mvar, arr):
    arr = np.asarray(arr, dtype=object)
    held = mvar._vararr
    return held.shape == arr.shape and all(a is b for a, b in zip(held.flat, arr.flat))


@PROPERTY
@given(shapes_and_keys())
def test_indexing_selects_the_variables_numpy_selects(case):
    shape, key = case
    x, arr = variables(shape)
    sub = x[key]
    assert type(sub) is MVar
    assert same_objects(sub, arr[key])
    assert same_objects(x, arr)


@PROPERTY
@given(shapes, st.sampled_from(["C", "F"]))
def test_shape_changes_follow_numpy(shape, order):
    x, arr = variables(shape)
    assert same_objects(x.T, arr.T)
    assert same_objects(x.transpose(), arr.transpose())
    assert same_objects(x.reshape(-1, order=order), arr.reshape(-1, order=order))
    assert same_objects(x.reshape(shape[::-1]), arr.reshape(shape[::-1]))
    assert same_objects(x, arr)


@st.composite
def diagonal_cases(draw):
    shape = draw(hnp.array_shapes(min_dims=2, max_dims=3, min_side=0, max_side=3))
    axis1, axis2 = draw(st.permutations(range(len(shape))))[:2]
    return shape, draw(st.integers(-3, 3)), axis1, axis2


@PROPERTY
@given(diagonal_cases())
def test_diagonals_follow_numpy(case):
    shape, offset, axis1, axis2 = case
    x, arr = variables(shape)
    assert same_objects(x.diagonal(offset, axis1, axis2), arr.diagonal(offset, axis1, axis2))
    assert same_objects(x, arr)


ARITHMETIC = [operator.add, operator.sub, operator.mul]


@st.composite
def mvar_and_numbers(draw, nonzero=False):
    shape, other_shape = draw(broadcast_pairs())
    other = draw(number_operands(other_shape, nonzero_numbers if nonzero else numbers))
    return shape, other, draw(st.booleans())


@PROPERTY
@given(mvar_and_numbers(), st.sampled_from(ARITHMETIC))
def test_arithmetic_with_numbers_matches_numpy(case, op):
    shape, other, reflected = case
    x, arr = variables(shape)
    kept = np.copy(other)
    got = op(other, x) if reflected else op(x, other)
    expected = op(other, arr) if reflected else op(arr, other)
    assert type(got) is MLinExpr
    assert cells_of(got) == cells_of_array(expected)
    assert same_objects(x, arr) and np.array_equal(other, kept)


@PROPERTY
@given(mvar_and_numbers(nonzero=True))
def test_division_by_numbers_matches_numpy(case):
    shape, other, _ = case
    x, arr = variables(shape)
    assert cells_of(x / other) == cells_of_array(arr / other)
    assert same_objects(x, arr)


@PROPERTY
@given(broadcast_pairs(), st.sampled_from([operator.add, operator.sub]))
def test_arithmetic_of_two_mvars_matches_numpy(case, op):
    left_shape, right_shape = case
    x, xarr = variables(left_shape)
    y, yarr = variables(right_shape, start=BLOCK)
    assert cells_of(op(x, y)) == cells_of_array(op(xarr, yarr))
    assert same_objects(x, xarr) and same_objects(y, yarr)


@PROPERTY
@given(shapes)
def test_negation_matches_numpy(shape):
    x, arr = variables(shape)
    assert cells_of(-x) == cells_of_array(-arr)
    assert same_objects(x, arr)


@st.composite
def shape_and_axis(draw):
    shape = draw(shapes)
    return shape, draw(sum_axes(shape))


@PROPERTY
@given(shape_and_axis())
def test_sum_matches_numpy(case):
    shape, axis = case
    x, arr = variables(shape)
    got = x.sum(axis=axis)
    assert type(got) is MLinExpr
    assert cells_of(got) == cells_of_array(arr.sum(axis=axis))
    assert same_objects(x, arr)



@st.composite
def matmul_cases(draw):
    """(shapes, which side the MVar takes, whether the matrix is sparse, the matrix)."""
    left, right = draw(matmul_pairs())
    mvar_left = draw(st.booleans())
    matrix, sparse = draw(matrix_factors(right if mvar_left else left))
    return (left, right), mvar_left, sparse, matrix


@PROPERTY
@given(matmul_cases())
def test_matrix_products_with_numbers_match_numpy(case):
    (left, right), mvar_left, sparse, matrix = case
    x, arr = variables(left if mvar_left else right)
    kept = matrix.copy()
    operand = sp.csr_matrix(matrix) if sparse else matrix
    got = x @ operand if mvar_left else operand @ x
    expected = arr @ matrix if mvar_left else matrix @ arr
    assert type(got) is MLinExpr
    assert cells_of(got) == cells_of_array(expected)
    assert same_objects(x, arr) and np.array_equal(matrix, kept)
