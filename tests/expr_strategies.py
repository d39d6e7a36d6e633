"""Hypothesis strategies of cases for the matrix expression classes against NumPy, over one
class's strategy of expressions: `exprs(shape, start)` draws (expression, its own object array
of equal scalar objects for NumPy), from the pool objects at `start` on. A test module binds
them to its class with functools.partial."""
import numpy as np
from hypothesis import strategies as st

from array_strategies import (broadcast_pairs, broadcasting_to, broadcasting_views, keys,
                              matmul_pairs, matrix_factors, nonzero_numbers, number_arrays,
                              numbers, shapes, sum_axes)
from mlinexpr_oracle import mvar
from mlinexpr_samples import numbered


def mvar_operands(pool, shape, start):
    """(an MVar of `shape` over the pool variables from `start`, or over new variables numbered
    from `start` where the pool is None; its own object array of the variables)."""
    def make():
        x = mvar(*shape, start=start, variables=pool)
        return x, x._vararr.copy()

    return st.builds(make)


def numbered_operands(pool, shape, start):
    """(a full MLinExpr of numbered cells over pool variables, its LinExpr array)."""
    return st.builds(numbered, st.just(shape), st.just(pool[start:]))


@st.composite
def operands(draw, makers, shape, start, kinds=None, nonzero=False):
    """(operand, what NumPy gets in its place) of a kind drawn from `kinds` (by default all):
    a number, an array of numbers, or what `makers[kind](shape, start)` draws."""
    kind = draw(st.sampled_from(kinds or ("number", "array", *makers)))
    elements = nonzero_numbers if nonzero else numbers
    if kind == "number":
        value = draw(elements)
        return value, value
    if kind == "array":
        value = draw(number_arrays(shape, elements))
        return value, value.copy()
    return draw(makers[kind](shape, start))


@st.composite
def binary_cases(draw, exprs, operands, operand_start, in_place=False, **operand_kinds):
    """(expression, its twin, operand, its twin): in place the operand's shape broadcasts to
    the expression's."""
    shape, other_shape = draw(broadcast_pairs())
    if in_place:
        shape = np.broadcast_shapes(shape, other_shape)
    e, twin = draw(exprs(shape))
    other, other_twin = draw(operands(other_shape, operand_start, **operand_kinds))
    return e, twin, other, other_twin


@st.composite
def indexing_cases(draw, exprs):
    """(expression, its twin, a NumPy key for it)."""
    shape = draw(shapes)
    e, twin = draw(exprs(shape))
    return e, twin, draw(keys(shape))


@st.composite
def assignment_cases(draw, exprs, operands, operand_start):
    """(expression, its twin, a key, a value for the cells selected, the value's twin)."""
    e, twin, key = draw(indexing_cases(exprs))
    value_shape = draw(broadcasting_to(np.shape(twin[key])))
    value, value_twin = draw(operands(value_shape, operand_start))
    return e, twin, key, value, value_twin


@st.composite
def aliasing_cases(draw, exprs):
    """An expression, its twin and a view of it that broadcasts to it."""
    shape = draw(shapes)
    e, twin = draw(exprs(shape))
    return e, twin, draw(broadcasting_views(shape))


@st.composite
def sum_cases(draw, exprs):
    """(expression, its twin, an axis to sum over)."""
    shape = draw(shapes)
    e, twin = draw(exprs(shape))
    return e, twin, draw(sum_axes(shape))


@st.composite
def matmul_cases(draw, exprs):
    """(expression, its twin, the matrix, whether the expression is the left factor, whether
    the matrix is given sparse)."""
    left, right = draw(matmul_pairs())
    expr_left = draw(st.booleans())
    e, twin = draw(exprs(left if expr_left else right))
    matrix, sparse = draw(matrix_factors(right if expr_left else left))
    return e, twin, matrix, expr_left, sparse
