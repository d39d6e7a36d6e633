"""MQuadExpr addition and subtraction: q + o, o + q, q += o, q - o, o - q and q -= o over the
operand kinds and both forms, against NumPy on object arrays of the scalar objects; linear
expressions plus a QuadExpr."""
import numpy as np
import pytest
import scipy.sparse as sp

from quorixpy._arrayform import MQuadExpr

from helpers import outcome_in_child
from mlinexpr_oracle import make_vars, scalars
from mquadexpr_oracle import cells_of, cells_of_array, oracle_of, terms_of
from mquadexpr_samples import (CONVERT, FORMS, PARTS, SHAPE, TO_FULL, check_variant_calls, expr,
                               mvar, numpy_side, snapshot)


# ---- addition

def linear_operands(shape):
    v = make_vars(1)[0]
    return [2.5, np.arange(1.0, 1.0 + np.prod(shape)).reshape(shape), v, 2.0 * v + 1.0,
            mvar(*shape), 2.0 * mvar(*shape) + 1.0, sp.csr_matrix(np.ones((1,) + shape[-1:]))]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("k", range(7), ids=["number", "ndarray", "Var", "LinExpr", "MVar",
                                              "MLinExpr", "sparse"])
def test_sums_with_linear_operands_against_numpy(form, k):
    q = expr(form, SHAPE[form])
    operand = linear_operands(SHAPE[form])[k]
    before = snapshot(q)
    expected = oracle_of(q) + numpy_side(operand)
    assert cells_of(q + operand) == cells_of_array(expected)
    assert cells_of(operand + q) == cells_of_array(numpy_side(operand) + oracle_of(q))
    assert cells_of(q) == before[1]


@pytest.mark.parametrize("left, right", [
    (("compact", ()), ("compact", ())), (("compact", ()), ("full", (3,))),
    (("full", (2, 1)), ("full", (3,))), (("full", (3,)), ("compact", (1,))),
])
def test_sums_of_quadratic_expressions_against_numpy(left, right):
    q, p = expr(*left), expr(*right, seed=1)
    expected = oracle_of(q) + oracle_of(p)
    before_q, before_p = cells_of(q), cells_of(p)
    r = q + p
    assert cells_of(r) == cells_of_array(expected)
    assert r._is_compact == (q._is_compact and p._is_compact)
    if r._is_compact:
        assert len(r._quadparts) == 1
    r += 1.0
    assert cells_of(q) == before_q and cells_of(p) == before_p


def test_compact_sums_keep_at_most_one_triple_and_copy_it():
    none, one = MQuadExpr.zeros(()), mvar(1) * mvar(1)
    assert (none + none)._quadparts == []
    r = none + one
    assert len(r._quadparts) == 1 and r._quadparts[0][1] is not one._quadparts[0][1]


def test_compact_plus_array_becomes_full_when_the_shape_grows():
    q = expr("compact", ())
    r = q + np.ones(3)
    assert not r._is_compact and q._is_compact
    assert len({id(c) for c in r._qearr.flat}) == 3
    assert (q + np.ones((1, 1)))._is_compact


@pytest.mark.parametrize("operand", [np.zeros(0), np.zeros((0, 5)), MQuadExpr.zeros(0)])
def test_sums_without_elements_are_empty(operand):
    q = expr("compact", (1,))
    r = q + operand
    assert r.size == 0 and cells_of(r)[1] == []
    if r._is_compact:
        assert r._quadparts == []


@pytest.mark.parametrize("operand", [[1.0, 2.0], "abc", object()])
def test_sums_with_other_operands_fail(operand):
    q = expr("full", (2,))
    with pytest.raises(TypeError):
        q + operand
    with pytest.raises(TypeError):
        q += operand


def test_compact_forms_off_turn_self_full_first(keep_quad_compact):
    q = expr("compact", ())
    keep_quad_compact(0)
    r = q + 1.0
    assert not q._is_compact and not r._is_compact


# ---- in-place addition

@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("k", [0, 1, 2, 3, 5], ids=["number", "ndarray", "Var", "LinExpr",
                                                    "MLinExpr"])
def test_in_place_sums_keep_the_object_and_its_form(form, k):
    q = expr(form, SHAPE[form])
    operand = linear_operands(SHAPE[form])[k]
    expected = oracle_of(q) + numpy_side(operand)
    target = q
    target += operand
    assert target is q and q._is_compact == (form == "compact")
    assert cells_of(q) == cells_of_array(expected)


def test_in_place_sum_of_compact_expressions_appends_one_merged_copy():
    q, p = expr("compact", ()), expr("compact", (), seed=1)
    expected = oracle_of(q + p)
    assert len(q._quadparts) == 2 and len(p._quadparts) == 2
    q += p
    assert len(q._quadparts) == 3 and len(p._quadparts) == 1
    assert cells_of(q) == cells_of_array(expected)


def test_in_place_sums_with_sparse_matrices_never_grow_the_shape():
    q = expr("full", (3,))
    before = cells_of(q)
    with pytest.raises(ValueError):
        q += sp.csr_matrix(np.ones((1, 3)))
    assert cells_of(q) == before
    p = expr("full", (2, 3))
    expected = oracle_of(p) + np.ones((2, 3))
    p += sp.csr_matrix(np.ones((2, 3)))
    assert cells_of(p) == cells_of_array(expected)


def test_in_place_sum_with_a_quadexpr_makes_compact_full():
    q = expr("compact", (1,))
    x, y = make_vars(2)
    qe = 2.0 * x * y + x + 1.0
    expected = oracle_of(q) + qe
    q += qe
    assert not q._is_compact and cells_of(q) == cells_of_array(expected)
    assert terms_of(qe)[0] == 1.0


@pytest.mark.parametrize("shape", [(3,), (2, 1)])
def test_in_place_sums_broadcast_the_operand(shape):
    q, p = expr("full", (2, 3)), expr("full", shape, seed=1)
    expected = oracle_of(q) + oracle_of(p)
    before = cells_of(p)
    q += p
    assert q.shape == (2, 3) and cells_of(q) == cells_of_array(expected)
    assert cells_of(p) == before


@pytest.mark.parametrize("shape", [(2, 3), (1, 3)])
def test_in_place_sums_never_grow_the_shape(shape):
    q = expr("full", (3,))
    before = cells_of(q)
    with pytest.raises(ValueError):
        q += expr("full", shape)
    assert cells_of(q) == before


def test_in_place_sum_with_itself_and_with_a_view():
    q = expr("full", (3,))
    expected = oracle_of(q) + oracle_of(q)
    q += q
    assert cells_of(q) == cells_of_array(expected)
    q = expr("full", (3,))
    expected = oracle_of(q)
    expected[1:] = expected[1:] + expected[:-1]
    q[1:] += q[:-1]
    assert cells_of(q) == cells_of_array(expected)


@pytest.mark.parametrize("part", [
    pytest.param(lambda q: q[0], id="one element"),
    pytest.param(lambda q: q[1], id="middle element"),
    pytest.param(lambda q: q[1:2], id="one-element view"),
])
def test_in_place_sum_with_an_element_of_itself_reads_it_as_it_was(part):
    q = expr("full", (3,))
    expected = oracle_of(q)
    expected = expected + oracle_of(part(q))
    q += part(q)
    assert cells_of(q) == cells_of_array(expected)


def test_in_place_sum_with_a_matrix_variable_rebinds():
    q = expr("compact", ())
    old = q
    before = cells_of(q)
    x = mvar(3)
    q += x
    assert q is not old and q.shape == (3,) and cells_of(old) == before


@pytest.mark.parametrize("operand", [expr("full", ()), expr("compact", ()), make_vars(2)[0] * make_vars(1)[0]])
def test_in_place_sums_into_an_expression_without_elements(operand):
    q = MQuadExpr.zeros(0)
    q += operand
    assert q.shape == (0,) and q._quadparts in (None, [])


# ---- subtraction

@pytest.mark.parametrize("form", FORMS)
def test_differences_against_numpy(form):
    q, p = expr(form, SHAPE[form]), expr("full", SHAPE[form], seed=2)
    x = mvar(*SHAPE[form])
    assert cells_of(q - 1) == cells_of_array(oracle_of(q) - 1.0)
    assert cells_of(1 - q) == cells_of_array(1.0 - oracle_of(q))
    assert cells_of(q - p) == cells_of_array(oracle_of(q) - oracle_of(p))
    assert cells_of(q - x) == cells_of_array(oracle_of(q) - scalars(x))
    assert all(c[2] == {} for c in cells_of(q - q)[1])


def test_in_place_differences():
    q = expr("full", (3,))
    expected = oracle_of(q) - 2.0
    target = q
    target -= 2.0
    assert target is q and cells_of(q) == cells_of_array(expected)
    with pytest.raises(TypeError):
        q -= "abc"


# ---- sums of linear objects that give quadratic results

@pytest.mark.parametrize("form", ["compact", "full"])
def test_linear_expressions_plus_a_quadexpr_are_quadratic(form):
    e = 2.0 * mvar(3) + 1.0
    e = e if form == "compact" else e._to_full()
    x, y = make_vars(2)
    qe = 2.0 * x * y + x + 1.0
    expected = e._to_full()._learr + qe if form == "compact" else e._learr + qe
    for r in [e + qe, qe + e]:
        assert isinstance(r, MQuadExpr) and cells_of(r) == cells_of_array(expected)
    target = e
    target += qe
    assert isinstance(target, MQuadExpr) and cells_of(target) == cells_of_array(expected)
    assert cells_of(e - qe) == cells_of_array(e._to_full()._learr - qe if e._is_compact else e._learr - qe)


# ---- the variants are looked up on the expression

OPERATORS = {
    "+=": lambda q, o: q.__iadd__(o), "+": lambda q, o: q + o, "-": lambda q, o: q - o,
}


VARIANTS = [
    ("+=", "number", "full", ["_convert_to_full"]),
    ("+=", "compact MQuadExpr", "compact", ["_iadd_compact_mquadexpr", "_add_quadpart"]),
    ("+=", "full MQuadExpr", "compact", ["_iadd_compact_mquadexpr", *CONVERT]),
    ("+=", "compact MQuadExpr", "full", ["_convert_to_full", "_iadd_full_mquadexpr"]),
    ("+=", "QuadExpr", "compact", ["_iadd_compact_mquadexpr", *CONVERT]),
    ("+=", "QuadExpr", "full", ["_convert_to_full", "_convert_to_full", "_iadd_full_mquadexpr"]),
    ("+=", "number", "compact, class keeping none", CONVERT),
    ("+", "array", "compact", ["_add_compact_mlinexpr", *PARTS]),
    ("+", "sparse", "compact", ["_add_compact_mlinexpr", *PARTS]),
    ("+", "larger array", "compact", ["_add_compact_mlinexpr", "_extract_quadexpr",
                                      "_concat_quadparts"]),
    ("+", "MLinExpr", "full", ["_convert_to_full", "_add_full_mlinexpr"]),
    ("+", "number", "compact", ["_copy_compact", *PARTS]),
    ("+", "number", "full", ["_convert_to_full", "_copy_full"]),
    ("+", "compact MQuadExpr", "compact", ["_add_compact_mquadexpr"]),
    ("+", "full MQuadExpr", "compact", ["_add_compact_mquadexpr", *TO_FULL]),
    ("+", "compact MQuadExpr", "full", ["_convert_to_full", "_add_full_mquadexpr"]),
    ("+", "MLinExpr", "compact, class keeping none", [*CONVERT, "_add_full_mlinexpr"]),
    ("-", "array", "full", ["_convert_to_full", "_add_full_mlinexpr"]),
]


@pytest.mark.parametrize("op, kind, form, expected", VARIANTS,
                         ids=[" ".join(row[:3]) for row in VARIANTS])
def test_operators_call_the_variants_of_the_object(op, kind, form, expected, keep_quad_compact):
    check_variant_calls(OPERATORS[op], kind, form, expected, keep_quad_compact)


@pytest.mark.parametrize("operation", [
    "q += MQuadExpr(qearr=quadratics(1), ndle=MLinExpr.zeros(1))",
    "q *= np.ones(1)",
], ids=["+=", "*="])
def test_in_place_operators_take_their_sizes_from_the_cells(operation):
    code = ("q = MQuadExpr(qearr=lying(quadratics(2), shape=(1,)), ndle=MLinExpr.zeros(1))\n"
            + operation)
    assert outcome_in_child(code) == "ValueError: an array of size 1 where size 2 was expected"
