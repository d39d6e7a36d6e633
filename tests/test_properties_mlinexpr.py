"""MLinExpr, full and compact, against NumPy on object arrays of equal LinExpr objects:
indexing, element assignment, arithmetic with broadcasting operands (in place too), negation
and sums, cell by cell in canonical form, with the operands left as they were."""
import operator
from functools import partial

import numpy as np
import scipy.sparse as sp
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from quorixpy._arrayform import MLinExpr, MVar

from array_strategies import (BLOCK, MAX_SIDE, PROPERTY, broadcast_pairs, nonzero_numbers,
                              number_operands, numbers, shapes, size_of)
import expr_strategies as cases
from mlinexpr_oracle import cells_of, cells_of_array, make_vars, mvar
from mlinexpr_samples import numbered

POOL = make_vars(4 * BLOCK)


def linexprs(expr):
    """A separate object array of LinExpr objects equal to the cells of an expression."""
    full = expr._to_full() if expr._is_compact else expr.copy()
    return full._learr


@st.composite
def compact_exprs(draw, shape, start=0):
    """A compact expression: variables or nothing, up to two matrix parts, a scale and a
    constant."""
    if draw(st.booleans()):
        e = MLinExpr._from_mvar(mvar(*shape, start=start, variables=POOL))
    else:
        e = MLinExpr.zeros(shape)
    if size_of(shape):  # no parts on empty expressions
        for part in range(draw(st.integers(0, 2))):
            columns = draw(st.integers(0, MAX_SIDE))
            A = draw(hnp.arrays(np.float64, (size_of(shape), columns), elements=numbers))
            x = mvar(columns, start=start + BLOCK + part * MAX_SIDE, variables=POOL)
            e._add_matmul_part(sp.csr_matrix(A), x)
    e = e * draw(numbers)
    e += draw(hnp.arrays(np.float64, shape, elements=numbers))
    assert e._is_compact
    return e


@st.composite
def exprs(draw, shape, start=0):
    """(expression, its own object array of equal LinExpr objects): full of any shape, or
    compact where the shape allows it."""
    if MLinExpr._allows_compact(shape) and draw(st.booleans()):
        e = draw(compact_exprs(shape, start))
        return e, linexprs(e)
    return numbered(shape, POOL[start:])


# numbers, a float array, an MVar, a full or compact expression
operands = partial(cases.operands, {"mvar": partial(cases.mvar_operands, POOL),
                                    "expr": exprs})


def canonical(value):
    if isinstance(value, MLinExpr):
        return cells_of(value)
    if isinstance(value, MVar):
        return cells_of_array(value._vararr)
    return cells_of_array(value)


binary_cases = partial(cases.binary_cases, exprs, operands, 2 * BLOCK)
BINARY = [operator.add, operator.sub]


@PROPERTY
@given(binary_cases(), st.sampled_from(BINARY), st.booleans())
def test_addition_and_subtraction_match_numpy(case, op, reflected):
    e, oracle, other, twin = case
    before = canonical(e), canonical(other)
    got = op(other, e) if reflected else op(e, other)
    expected = op(twin, oracle) if reflected else op(oracle, twin)
    assert type(got) is MLinExpr
    assert cells_of(got) == cells_of_array(expected)
    assert (canonical(e), canonical(other)) == before


@st.composite
def scaling_cases(draw, in_place=False, nonzero=False):
    shape, other_shape = draw(broadcast_pairs())
    if in_place:
        shape = np.broadcast_shapes(shape, other_shape)
    e, oracle = draw(exprs(shape))
    return e, oracle, draw(number_operands(other_shape, nonzero_numbers if nonzero else numbers))


@PROPERTY
@given(scaling_cases(), st.booleans())
def test_multiplication_by_numbers_matches_numpy(case, reflected):
    e, oracle, other = case
    before, kept = canonical(e), np.copy(other)
    got = other * e if reflected else e * other
    assert cells_of(got) == cells_of_array(other * oracle if reflected else oracle * other)
    assert canonical(e) == before and np.array_equal(other, kept)


@PROPERTY
@given(scaling_cases(nonzero=True))
def test_division_by_numbers_matches_numpy(case):
    e, oracle, other = case
    before = canonical(e)
    assert cells_of(e / other) == cells_of_array(oracle / other)
    assert canonical(e) == before


IN_PLACE = [(operator.iadd, operator.add), (operator.isub, operator.sub)]


@PROPERTY
@given(binary_cases(in_place=True), st.sampled_from(IN_PLACE))
def test_in_place_addition_matches_numpy(case, ops):
    e, oracle, other, twin = case
    in_place, op = ops
    before = canonical(other)
    got = in_place(e, other)
    assert got is e
    assert cells_of(e) == cells_of_array(op(oracle, twin))
    assert canonical(other) == before


@PROPERTY
@given(scaling_cases(in_place=True, nonzero=True),
       st.sampled_from([(operator.imul, operator.mul), (operator.itruediv, operator.truediv)]))
def test_in_place_scaling_matches_numpy(case, ops):
    e, oracle, other = case
    in_place, op = ops
    kept = np.copy(other)
    assert in_place(e, other) is e
    assert cells_of(e) == cells_of_array(op(oracle, other))
    assert np.array_equal(other, kept)


@PROPERTY
@given(shapes.flatmap(exprs))
def test_negation_matches_numpy(case):
    e, oracle = case
    before = canonical(e)
    assert cells_of(-e) == cells_of_array(-oracle)
    assert canonical(e) == before


indexing_cases = partial(cases.indexing_cases, exprs)


@PROPERTY
@given(indexing_cases())
def test_indexing_matches_numpy(case):
    e, oracle, key = case
    before = canonical(e)
    sub = e[key]
    assert type(sub) is MLinExpr
    assert cells_of(sub) == cells_of_array(oracle[key])
    assert canonical(e) == before


def assign(oracle, key, twin):
    """NumPy's assignment of a value to the cells selected, the value broadcast first: an
    object array would take an array given for one cell as that cell's object."""
    cells = np.empty(np.shape(oracle[key]), dtype=object)
    cells[...] = twin
    oracle[key] = cells if isinstance(oracle[key], np.ndarray) else cells.item()


assignment_cases = partial(cases.assignment_cases, exprs, operands, 2 * BLOCK)


@PROPERTY
@given(assignment_cases())
def test_element_assignment_matches_numpy(case):
    e, oracle, key, value, twin = case
    before = canonical(value)
    e[key] = value
    assign(oracle, key, twin)
    assert cells_of(e) == cells_of_array(oracle)
    assert canonical(value) == before


aliasing_cases = partial(cases.aliasing_cases, exprs)


@PROPERTY
@given(aliasing_cases(), st.sampled_from(["+=", "-=", "[...] ="]))
def test_in_place_operations_with_a_view_of_the_expression_match_numpy(case, operation):
    e, oracle, view = case
    other, twin = e[view], oracle[view].copy()
    if operation == "+=":
        e += other
        expected = oracle + twin
    elif operation == "-=":
        e -= other
        expected = oracle - twin
    else:
        e[...] = other
        expected = np.broadcast_to(twin, oracle.shape)
    assert cells_of(e) == cells_of_array(expected)


sum_cases = partial(cases.sum_cases, exprs)


@PROPERTY
@given(sum_cases())
def test_sum_matches_numpy(case):
    e, oracle, axis = case
    before = canonical(e)
    assert cells_of(e.sum(axis=axis)) == cells_of_array(oracle.sum(axis=axis))
    assert canonical(e) == before


matmul_cases = partial(cases.matmul_cases, exprs)


@PROPERTY
@given(matmul_cases())
def test_matrix_products_with_numbers_match_numpy(case):
    e, oracle, matrix, expr_left, sparse = case
    before, kept = canonical(e), matrix.copy()
    operand = sp.csr_matrix(matrix) if sparse else matrix
    got = e @ operand if expr_left else operand @ e
    assert type(got) is MLinExpr
    assert cells_of(got) == cells_of_array(oracle @ matrix if expr_left else matrix @ oracle)
    assert canonical(e) == before and np.array_equal(matrix, kept)
