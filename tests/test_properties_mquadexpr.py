"""MQuadExpr, full and compact, against NumPy on object arrays of equal QuadExpr objects:
indexing, element assignment, arithmetic with broadcasting operands (in place too), negation,
sums and matrix products, and the products of MVar and MLinExpr that give quadratic results,
cell by cell in canonical form, with the operands left as they were."""
import operator
from functools import partial

import numpy as np
import scipy.sparse as sp
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from quorixpy._arrayform import MLinExpr, MQuadExpr, MVar

from array_strategies import (BLOCK, MAX_SIDE, PROPERTY, broadcast_pairs, matmul_pairs, numbers,
                              shapes, size_of)
import expr_strategies as cases
import mlinexpr_oracle
from mlinexpr_oracle import mvar
from mquadexpr_oracle import cells_of, cells_of_array, oracle_of

POOL = mlinexpr_oracle.make_vars(8 * BLOCK)
# shapes of one element at most, which the compact form takes
COMPACT_SHAPES = [(), (0,), (1,), (0, 0), (1, 0), (0, 1), (1, 1)]


@st.composite
def full_exprs(draw, shape, start):
    """A full expression with quadratic, linear and constant terms in its cells."""
    x = mvar(*shape, start=start, variables=POOL)
    y = mvar(*shape, start=start + BLOCK, variables=POOL)
    q = MQuadExpr._from_mvar_times_mvar(x, y, force_full=True)
    q *= draw(hnp.arrays(np.float64, shape, elements=numbers))
    q = q + draw(numbers) * x
    return q + draw(hnp.arrays(np.float64, shape, elements=numbers))


@st.composite
def compact_exprs(draw, shape, start):
    """A compact expression: up to two triples (one element only), a linear part and a
    constant."""
    q = MQuadExpr.zeros(shape)
    if size_of(shape):
        for part in range(draw(st.integers(0, 2))):
            rows, columns = draw(st.integers(1, MAX_SIDE)), draw(st.integers(1, MAX_SIDE))
            Q = draw(hnp.arrays(np.float64, (rows, columns), elements=numbers))
            base = start + 2 * BLOCK + 2 * part * MAX_SIDE
            q._add_quadpart(mvar(rows, start=base, variables=POOL), Q,
                            mvar(columns, start=base + MAX_SIDE, variables=POOL))
        q += draw(numbers) * mvar(*shape, start=start, variables=POOL) + draw(numbers)
    assert q._is_compact
    return q


@st.composite
def exprs(draw, shape, start=0):
    """(expression, its own object array of equal QuadExpr objects)."""
    if shape in COMPACT_SHAPES and draw(st.booleans()):
        q = draw(compact_exprs(shape, start))
    else:
        q = draw(full_exprs(shape, start))
    return q, oracle_of(q)


operands = partial(cases.operands, {"mvar": partial(cases.mvar_operands, POOL),
                                    "mlinexpr": partial(cases.numbered_operands, POOL),
                                    "mquadexpr": exprs})


def canonical(value):
    if isinstance(value, MQuadExpr):
        return cells_of(value)
    if isinstance(value, MLinExpr):
        return mlinexpr_oracle.cells_of(value)
    if isinstance(value, MVar):
        return cells_of_array(value._vararr)
    return cells_of_array(value)


binary_cases = partial(cases.binary_cases, exprs, operands, 4 * BLOCK)


@PROPERTY
@given(binary_cases(), st.sampled_from([operator.add, operator.sub]), st.booleans())
def test_addition_and_subtraction_match_numpy(case, op, reflected):
    q, oracle, other, twin = case
    before = canonical(q), canonical(other)
    got = op(other, q) if reflected else op(q, other)
    assert type(got) is MQuadExpr
    assert cells_of(got) == cells_of_array(op(twin, oracle) if reflected else op(oracle, twin))
    assert (canonical(q), canonical(other)) == before


@PROPERTY
@given(binary_cases(in_place=True),
       st.sampled_from([(operator.iadd, operator.add), (operator.isub, operator.sub)]))
def test_in_place_addition_matches_numpy(case, ops):
    q, oracle, other, twin = case
    in_place, op = ops
    before = canonical(other), canonical(q)
    got = in_place(q, other)
    assert cells_of(got) == cells_of_array(op(oracle, twin))
    if in_place is operator.iadd and isinstance(other, MVar):
        # variables are not added in place (-= adds -1.0 * x, a linear expression, in place):
        # Python binds the name to q + other
        assert got is not q and canonical(q) == before[1]
    else:
        assert got is q
    assert canonical(other) == before[0]


NUMBERS = ("number", "array")


@PROPERTY
@given(binary_cases(kinds=NUMBERS), st.booleans())
def test_multiplication_by_numbers_matches_numpy(case, reflected):
    q, oracle, other, twin = case
    before = canonical(q)
    got = other * q if reflected else q * other
    assert cells_of(got) == cells_of_array(twin * oracle if reflected else oracle * twin)
    assert canonical(q) == before and canonical(other) == cells_of_array(twin)


@PROPERTY
@given(binary_cases(in_place=True, kinds=NUMBERS, nonzero=True),
       st.sampled_from([(operator.imul, operator.mul), (operator.itruediv, operator.truediv)]))
def test_in_place_scaling_matches_numpy(case, ops):
    q, oracle, other, twin = case
    in_place, op = ops
    assert in_place(q, other) is q
    assert cells_of(q) == cells_of_array(op(oracle, twin))
    assert canonical(other) == cells_of_array(twin)


@PROPERTY
@given(binary_cases(kinds=NUMBERS, nonzero=True))
def test_division_by_numbers_matches_numpy(case):
    q, oracle, other, twin = case
    before = canonical(q)
    assert cells_of(q / other) == cells_of_array(oracle / twin)
    assert canonical(q) == before


@PROPERTY
@given(shapes.flatmap(exprs))
def test_negation_matches_numpy(case):
    q, oracle = case
    before = canonical(q)
    assert cells_of(-q) == cells_of_array(-oracle)
    assert canonical(q) == before


indexing_cases = partial(cases.indexing_cases, exprs)


@PROPERTY
@given(indexing_cases())
def test_indexing_matches_numpy(case):
    q, oracle, key = case
    before = canonical(q)
    sub = q[key]
    assert type(sub) is MQuadExpr
    assert cells_of(sub) == cells_of_array(oracle[key])
    assert canonical(q) == before


assignment_cases = partial(cases.assignment_cases, exprs, operands, 4 * BLOCK)


@PROPERTY
@given(assignment_cases())
def test_element_assignment_matches_numpy(case):
    q, oracle, key, value, twin = case
    before = canonical(value)
    q[key] = value
    cells = np.empty(np.shape(oracle[key]), dtype=object)
    cells[...] = twin
    oracle[key] = cells if isinstance(oracle[key], np.ndarray) else cells.item()
    assert cells_of(q) == cells_of_array(oracle)
    assert canonical(value) == before


sum_cases = partial(cases.sum_cases, exprs)


@PROPERTY
@given(sum_cases())
def test_sum_matches_numpy(case):
    q, oracle, axis = case
    before = canonical(q)
    assert cells_of(q.sum(axis=axis)) == cells_of_array(oracle.sum(axis=axis))
    assert canonical(q) == before


matmul_cases = partial(cases.matmul_cases, exprs)


@PROPERTY
@given(matmul_cases())
def test_matrix_products_with_numbers_match_numpy(case):
    q, oracle, matrix, expr_left, sparse = case
    before, kept = canonical(q), matrix.copy()
    operand = sp.csr_matrix(matrix) if sparse else matrix
    got = q @ operand if expr_left else operand @ q
    assert type(got) is MQuadExpr
    assert cells_of(got) == cells_of_array(oracle @ matrix if expr_left else matrix @ oracle)
    assert canonical(q) == before and np.array_equal(matrix, kept)


LINEAR = ("mvar", "mlinexpr")


@PROPERTY
@given(broadcast_pairs(), st.sampled_from(LINEAR), st.sampled_from(LINEAR), st.data())
def test_products_of_linear_operands_match_numpy(case, left_kind, right_kind, data):
    left_shape, right_shape = case
    left, left_twin = data.draw(operands(left_shape, 0, kinds=(left_kind,)))
    right, right_twin = data.draw(operands(right_shape, 2 * BLOCK, kinds=(right_kind,)))
    before = canonical(left), canonical(right)
    got = left * right
    assert type(got) is MQuadExpr
    assert cells_of(got) == cells_of_array(left_twin * right_twin)
    assert (canonical(left), canonical(right)) == before


@PROPERTY
@given(matmul_pairs(), st.sampled_from(LINEAR), st.sampled_from(LINEAR), st.data())
def test_matrix_products_of_linear_operands_match_numpy(case, left_kind, right_kind, data):
    left_shape, right_shape = case
    left, left_twin = data.draw(operands(left_shape, 0, kinds=(left_kind,)))
    right, right_twin = data.draw(operands(right_shape, 2 * BLOCK, kinds=(right_kind,)))
    before = canonical(left), canonical(right)
    got = left @ right
    assert type(got) is MQuadExpr
    assert cells_of(got) == cells_of_array(left_twin @ right_twin)
    assert (canonical(left), canonical(right)) == before


aliasing_cases = partial(cases.aliasing_cases, exprs)


@PROPERTY
@given(aliasing_cases(), st.sampled_from(["+=", "-=", "[...] ="]))
def test_in_place_operations_with_a_view_of_the_expression_match_numpy(case, operation):
    e, twin, view = case
    other, other_twin = e[view], twin[view].copy()
    if operation == "+=":
        e += other
        expected = twin + other_twin
    elif operation == "-=":
        e -= other
        expected = twin - other_twin
    else:
        e[...] = other
        expected = np.broadcast_to(other_twin, twin.shape)
    assert cells_of(e) == cells_of_array(expected)
