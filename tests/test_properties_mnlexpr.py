"""MNLExpr against NumPy on object arrays of equal NLExpr objects: indexing, element
assignment, the elementwise operators (in place too) with broadcasting operands, each element
compared as its expression tree, with the operands left as they were."""
import operator
from functools import partial

import numpy as np
from hypothesis import given
from hypothesis import strategies as st

from quorixpy._arrayform import MLinExpr, MNLExpr, MQuadExpr, MVar
from quorixpy._core import LinExpr, NLExpr, _ExprTree

from array_strategies import BLOCK, PROPERTY, shapes
import expr_strategies as cases
from mlinexpr_oracle import make_vars, mvar
from mquadexpr_oracle import oracle_of
from nlexpr_oracle import form

POOL = make_vars(4 * BLOCK)


def object_cells(values):
    """NumPy's result as an object array (a single object becomes a 0-d array)."""
    arr = np.empty(np.shape(values), dtype=object)
    arr[...] = values
    return arr


def tree_forms(values):
    """(shape, forms in row-major order) of NLExpr objects, trees, Vars or numbers."""
    def one(obj):
        if isinstance(obj, NLExpr):
            return form(obj._root)
        if isinstance(obj, _ExprTree):
            return form(obj)
        return form(NLExpr._coerce_to_exprtree(obj))

    arr = object_cells(values)
    return arr.shape, [one(obj) for obj in arr.flat]


def forms_of(operand):
    if isinstance(operand, MNLExpr):
        return tree_forms(operand._nlearr)
    if isinstance(operand, MVar):
        return tree_forms(operand._vararr)
    if isinstance(operand, MLinExpr):
        return tree_forms(operand._learr)
    if isinstance(operand, MQuadExpr):
        return tree_forms(oracle_of(operand))
    return tree_forms(operand)


@st.composite
def nlexprs(draw, shape, start=0):
    """(MNLExpr, its own object array of equal NLExpr objects): variables, some under a unary
    node."""
    e = mvar(*shape, start=start).nl
    if draw(st.booleans()):
        e = e.__class__(np.vectorize(lambda n: NLExpr(_ExprTree._from_sin(n._root)),
                                     otypes=[object])(e._nlearr))
    twin = object_cells(np.vectorize(lambda n: n.copy(), otypes=[object])(e._nlearr))
    return e, twin


def quadexprs(shape, start):
    """(a full MQuadExpr, its QuadExpr array)."""
    def make():
        x, y = mvar(*shape, start=start), mvar(*shape, start=start + BLOCK)
        q = MQuadExpr._from_mvar_times_mvar(x, y, force_full=True) + 2.0 * x
        return q, oracle_of(q)

    return st.builds(make)


# a number, an array, an MVar, a full MLinExpr or MQuadExpr, or an MNLExpr
operands = partial(cases.operands, {
    "mvar": partial(cases.mvar_operands, None),
    "mlinexpr": partial(cases.numbered_operands, POOL),
    "mquadexpr": quadexprs,
    "mnlexpr": nlexprs,
})


ARITHMETIC = [operator.add, operator.sub, operator.mul, operator.truediv, operator.pow]


binary_cases = partial(cases.binary_cases, nlexprs, operands, BLOCK)


def squares(op, other, reflected):
    """Whether the operator makes square nodes (an exponent 2), which NumPy's objects do not."""
    if op is not operator.pow or reflected:
        return False
    return (isinstance(other, float) or isinstance(other, np.ndarray) and other.size == 1) \
        and np.asarray(other).item() == 2.0


@PROPERTY
@given(binary_cases(), st.sampled_from(ARITHMETIC), st.booleans())
def test_elementwise_operators_match_numpy(case, op, reflected):
    e, twin, other, other_twin = case
    if squares(op, other, reflected):
        return
    if reflected and isinstance(other, MVar) and op is not operator.pow:
        # an MVar's operators, but the power, hand on its linear expression
        other_twin = object_cells(np.vectorize(LinExpr, otypes=[object])(other_twin))
    before = forms_of(e), forms_of(other)
    got = op(other, e) if reflected else op(e, other)
    assert type(got) is MNLExpr
    assert forms_of(got) == tree_forms(op(other_twin, twin) if reflected else op(twin, other_twin))
    assert (forms_of(e), forms_of(other)) == before


IN_PLACE = [(operator.iadd, operator.add), (operator.isub, operator.sub),
            (operator.imul, operator.mul), (operator.itruediv, operator.truediv)]


@PROPERTY
@given(binary_cases(in_place=True), st.sampled_from(IN_PLACE))
def test_in_place_operators_match_numpy(case, ops):
    e, twin, other, other_twin = case
    in_place, op = ops
    before, objects = forms_of(other), list(e._nlearr.flat)
    assert in_place(e, other) is e
    assert forms_of(e) == tree_forms(op(twin, other_twin))
    assert all(a is b for a, b in zip(e._nlearr.flat, objects))
    assert forms_of(other) == before


@PROPERTY
@given(shapes.flatmap(nlexprs))
def test_negation_matches_numpy(case):
    e, twin = case
    assert forms_of(-e) == tree_forms(-twin)
    assert forms_of(e) == tree_forms(twin)


indexing_cases = partial(cases.indexing_cases, nlexprs)


@PROPERTY
@given(indexing_cases())
def test_indexing_matches_numpy(case):
    e, twin, key = case
    sub = e[key]
    assert type(sub) is MNLExpr
    assert forms_of(sub) == tree_forms(twin[key])
    assert forms_of(e) == tree_forms(twin)


assignment_cases = partial(cases.assignment_cases, nlexprs, operands, BLOCK)


@PROPERTY
@given(assignment_cases())
def test_element_assignment_matches_numpy(case):
    e, twin, key, value, value_twin = case
    before = forms_of(value)
    e[key] = value
    cells = np.empty(np.shape(twin[key]), dtype=object)
    cells[...] = object_cells(value_twin)
    twin[key] = cells if isinstance(twin[key], np.ndarray) else cells.item()
    assert forms_of(e) == tree_forms(twin)
    assert forms_of(value) == before


aliasing_cases = partial(cases.aliasing_cases, nlexprs)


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
    assert forms_of(e) == tree_forms(expected)
