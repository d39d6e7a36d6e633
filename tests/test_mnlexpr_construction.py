"""MNLExpr construction: tree arrays of every array operand, the factories, and the hand-over
of the expression to the model."""
import numpy as np
import pytest
import scipy.sparse as sp

from quorixpy._arrayform import MLinExpr, MNLExpr, MQuadExpr
from quorixpy._core import LinExpr, NLExpr, QuadExpr, Var, _ExprTree

from helpers import outcome_in_child
from mlinexpr_oracle import mvar
from nlexpr_oracle import form, forms, names, nl, object_array


def tree_forms(trees):
    return trees.shape, [form(t) for t in trees.flat]


def test_constructor_keeps_the_array_itself():
    arr = np.empty(2, dtype=object)
    assert MNLExpr(arr)._nlearr is arr
    assert MNLExpr("anything")._nlearr == "anything"


def test_trees_of_an_expression_are_its_own_roots():
    e = nl(2, 2)
    trees = MNLExpr._coerce_to_exprtree_array(e)
    assert trees.shape == (2, 2) and trees.dtype == object
    assert all(t is n._root for t, n in zip(trees.flat, e._nlearr.flat))


@pytest.mark.parametrize("make, expected", [
    (lambda: mvar(2, 3), lambda: ((2, 3), list(names(2, 3).flat))),
    (lambda: mvar(), lambda: ((), ["x0"])),
    (lambda: mvar(0, 2), lambda: ((0, 2), [])),
    (lambda: mvar(2)._toexpr(), lambda: ((2,), [("plus", "x0"), ("plus", "x1")])),
    (lambda: MLinExpr._from_mvar_full(mvar(2)), lambda: ((2,), [("plus", "x0"), ("plus", "x1")])),
    (lambda: MLinExpr._zeros_full((0,)), lambda: ((0,), [])),
    (lambda: np.array([[1, 2], [3, 4]]), lambda: ((2, 2), [1.0, 2.0, 3.0, 4.0])),
    (lambda: np.array(2.5), lambda: ((), [2.5])),
    (lambda: np.zeros((3, 0)), lambda: ((3, 0), [])),
], ids=["MVar", "0-d MVar", "empty MVar", "compact MLinExpr", "full MLinExpr",
        "empty MLinExpr", "int ndarray", "0-d ndarray", "empty ndarray"])
def test_tree_arrays_of_array_operands(make, expected):
    trees = MNLExpr._coerce_to_exprtree_array(make())
    assert trees.dtype == object
    assert tree_forms(trees) == expected()


def test_a_compact_linear_expression_stays_compact():
    x = mvar(3)
    le = np.ones((2, 3)) @ x
    assert le._is_compact
    parts = le._matmulparts
    trees = MNLExpr._coerce_to_exprtree_array(le)
    assert le._is_compact and le._matmulparts is parts and le._learr is None
    assert trees.shape == (2,)


def test_an_object_array_is_taken_as_constants(monkeypatch):
    seen = []
    monkeypatch.setattr(_ExprTree, "_from_constant", staticmethod(lambda v: seen.append(v) or v))
    v = Var()
    MNLExpr._coerce_to_exprtree_array(np.array([v, 1.5], dtype=object))
    assert seen == [v, 1.5]


@pytest.mark.parametrize("value", [2.0, [1.0, 2.0], Var(), LinExpr(), sp.csr_matrix((2, 2)),
                                   None])
def test_other_operands_are_unsupported(value):
    with pytest.raises(TypeError) as info:
        MNLExpr._coerce_to_exprtree_array(value)
    assert str(info.value) == f"Unsupported operand '{value}'"


class QuadStandIn(MQuadExpr):
    """The members the conversion reads of a quadratic matrix expression, in either form."""

    def __init__(self, qearr, ndle, compact=False, quadexpr=None):
        self._qearr, self._ndle, self.compact, self.quadexpr = qearr, ndle, compact, quadexpr
        self.extracted = 0

    @property
    def _is_compact(self):
        return self.compact

    @property
    def shape(self):
        return self._ndle.shape

    def _extract_quadexpr(self):
        self.extracted += 1
        return self.quadexpr


def quad(pairs, coeff=1.0):
    v = [Var() for _ in range(4)]
    for i, var in enumerate(v):
        var._colno = i
    qe = QuadExpr()
    for i, j in pairs:
        qe += coeff * v[i] * v[j]
    return qe, v


def test_cells_of_a_full_quadratic_expression():
    qe0, v = quad([(0, 1)])
    qe1 = QuadExpr()
    ndle = MLinExpr._from_mvar_full(mvar(2, start=2))
    q = QuadStandIn(object_array([qe0, qe1], (2,)), ndle)
    trees = MNLExpr._coerce_to_exprtree_array(q)
    assert tree_forms(trees) == ((2,), [("plus", "x2", ("multiply", "x0", "x1")), "x3"])


def test_a_cell_without_terms_is_an_empty_sum():
    ndle = MLinExpr._zeros_full((1,))
    q = QuadStandIn(object_array([QuadExpr()], (1,)), ndle)
    assert tree_forms(MNLExpr._coerce_to_exprtree_array(q)) == ((1,), [("plus",)])


def test_a_compact_quadratic_expression_gives_its_merged_terms():
    qe, v = quad([(0, 1)], coeff=2.0)
    ndle = mvar(1, start=3)._toexpr()
    q = QuadStandIn(None, ndle, compact=True, quadexpr=qe)
    trees = MNLExpr._coerce_to_exprtree_array(q)
    assert tree_forms(trees) == ((1,), [("plus", "x3", ("multiply", 2.0, ("multiply", "x0", "x1")))])
    assert q.extracted == 1 and ndle._is_compact


def test_an_empty_quadratic_expression_gives_an_empty_tree_array():
    q = QuadStandIn(np.empty(0, dtype=object), MLinExpr._zeros_full((0,)))
    assert tree_forms(MNLExpr._coerce_to_exprtree_array(q)) == ((0,), [])
    assert forms(MNLExpr._from_mquadexpr(q)) == ((0,), [])


def test_quadratic_parts_of_different_shapes_fail_the_invariant():
    q = QuadStandIn(np.empty(2, dtype=object), MLinExpr._zeros_full((3,)))
    with pytest.raises(AssertionError):
        MNLExpr._coerce_to_exprtree_array(q)


@pytest.mark.parametrize("factory, operand, expected", [
    ("_from_ndarray", lambda: [1.0, 2.0], ((2,), [1.0, 2.0])),
    ("_from_ndarray", lambda: 3.0, ((), [3.0])),
    ("_from_ndarray", lambda: np.arange(4).reshape(2, 2), ((2, 2), [0.0, 1.0, 2.0, 3.0])),
    ("_from_ndarray", lambda: np.zeros(0), ((0,), [])),
    ("_from_mvar", lambda: mvar(2), ((2,), ["x0", "x1"])),
    ("_from_mvar", lambda: mvar(), ((), ["x0"])),
    ("_from_mlinexpr", lambda: mvar(2)._toexpr(), ((2,), [("plus", "x0"), ("plus", "x1")])),
    ("_from_mlinexpr", lambda: mvar(2), ((2,), ["x0", "x1"])),
    ("_from_mquadexpr", lambda: mvar(2)._toexpr(), ((2,), [("plus", "x0"), ("plus", "x1")])),
])
def test_factories(factory, operand, expected):
    result = getattr(MNLExpr, factory)(operand())
    assert type(result) is MNLExpr
    assert forms(result) == expected
    assert all(type(n) is NLExpr for n in result._nlearr.flat)


def test_an_array_that_says_it_holds_objects_is_read_as_its_buffer_holds_them():
    # Only NumPy's own array type is taken at the word of its dtype: a subclass may give any.
    code = """
    class SaysObjects(np.ndarray):
        dtype = property(lambda self: np.dtype(object))

    made = MNLExpr._from_ndarray(np.arange(2.0).view(SaysObjects))
    print([nle._root._value for nle in made._nlearr.flat])
    """
    assert outcome_in_child(code) == "[0.0, 1.0]\nok"


def test_factories_make_new_elements_and_instances_of_the_subclass():
    class Sub(MNLExpr):
        pass

    e = nl(2)
    for factory in ("_from_mlinexpr", "_from_mquadexpr"):
        result = getattr(Sub, factory)(e)
        assert type(result) is Sub
        assert not {id(n) for n in result._nlearr} & {id(n) for n in e._nlearr}
        assert [n._root for n in result._nlearr] == [n._root for n in e._nlearr]
    assert type(Sub._from_mvar(mvar(2))) is Sub
    assert type(Sub._from_ndarray([1.0])) is Sub


def test_from_mvar_needs_a_variable_array():
    with pytest.raises(AttributeError):
        MNLExpr._from_mvar(np.zeros(2))


def test_add_as_constr_hands_the_expression_to_the_model():
    class Model:
        def addGenConstrNL(self, resvar, expr, name):
            self.call = (resvar, expr, name)
            return "handle"

    model, e, y = Model(), nl(2), mvar(2, start=5)
    assert e._addAsConstr(model, y, name="c") == "handle"
    assert model.call == (y, e, "c")


def test_add_as_constr_through_the_model(model):
    y = model.addVar(0.0, 10.0, 0.0, "C", "y")
    constr = MNLExpr._from_ndarray([1.0])._addAsConstr(model, y, "nl0")
    model.update()
    assert constr.shape == (1,)  # one general constraint per element
    assert constr.GenConstrName.tolist() == ["nl0[0]"]


def test_cells_of_a_full_quadratic_expression_are_held_while_their_terms_are_read():
    # The term function, a global looked up per call, replaces the cell whose terms it reads
    # first; the QuadExpr that was there held its only reference in the array.
    code = """
    from quorixpy._core import _ExprTree
    x = MVar(variables(1))
    q = MQuadExpr._from_mvar_times_mvar(x, x, force_full=True)
    linexpr_terms = _ExprTree._linexpr_terms

    def replacing(le):
        q._qearr[0] = QuadExpr()
        return linexpr_terms(le)

    _ExprTree._linexpr_terms = staticmethod(replacing)
    print(MNLExpr._from_mquadexpr(q)._nlearr[0]._root._op)
    """
    assert outcome_in_child(code) == "multiply\nok"
