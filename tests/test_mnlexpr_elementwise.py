"""MNLExpr elementwise operators: operand kinds x operators through the expression trees they
build, in-place forms on shared NLExpr objects, squares, and the comparisons."""
import textwrap

import numpy as np
import pytest

from quorixpy._arrayform import MNLExpr, MVar
from quorixpy._core import LinExpr, NLExpr, TempConstr, Var, _ExprTree
from quorixpy._exception import QuorixError
from quorixpy._qrx import QRX

from helpers import recording_subclass
from mlinexpr_oracle import make_vars, mvar
from helpers import outcome_in_child
from nlexpr_oracle import combined, form, forms, names, nl, object_array


def variable(colno):
    v = Var()
    v._colno = colno
    return v


# Each operand kind: a maker of (operand, the form(s) it contributes: an object array for
# array operands, one form for scalar ones).
def _linexpr():
    le = LinExpr(variable(9))
    le *= 2.0
    le += 1.0
    return le, ("plus", ("multiply", 2.0, "x9"), 1.0)


def _quadexpr():
    v = variable(9)
    return v * v, ("plus", ("multiply", "x9", "x9"))


def _nlexpr():
    tree = _ExprTree._from_sin(_ExprTree._from_var(variable(9)))
    return NLExpr(tree), ("sin", "x9")


OPERANDS = {
    "float": lambda: (2.5, 2.5),
    "int": lambda: (3, 3.0),
    "numpy scalar": lambda: (np.float64(1.5), 1.5),
    "Var": lambda: (variable(9), "x9"),
    "LinExpr": _linexpr,
    "QuadExpr": _quadexpr,
    "NLExpr": _nlexpr,
    "ndarray": lambda: (np.array([1.0, 2.0, 3.0]), object_array([1.0, 2.0, 3.0], (3,))),
    "0-d ndarray": lambda: (np.array(4.0), object_array([4.0], ())),
    "MVar": lambda: (mvar(3, start=10), names(3, start=10)),
    "MLinExpr": lambda: (mvar(3, start=10)._toexpr(),
                         object_array([("plus", f"x{10 + i}") for i in range(3)], (3,))),
    "MNLExpr": lambda: (nl(3, start=10), names(3, start=10)),
}

# operator method, tree node, whether the other operand's tree comes first
OPERATORS = [
    ("__add__", "plus", False), ("__radd__", "plus", True),
    ("__sub__", "minus", False), ("__rsub__", "minus", True),
    ("__mul__", "multiply", False), ("__rmul__", "multiply", True),
    ("__truediv__", "divide", False), ("__rtruediv__", "divide", True),
    ("__pow__", "pow", False), ("__rpow__", "pow", True),
]


def expected(node, reflected, other_forms, shape=(3,)):
    mine = names(*shape)
    if not isinstance(other_forms, np.ndarray):
        other_forms = object_array([other_forms], ())
    if reflected:
        return combined(node, other_forms, mine)
    return combined(node, mine, other_forms)


@pytest.mark.parametrize("method, node, reflected", OPERATORS, ids=[o[0] for o in OPERATORS])
@pytest.mark.parametrize("kind", OPERANDS)
def test_operators_build_one_node_per_position(kind, method, node, reflected):
    if reflected and kind == "MNLExpr":
        pytest.skip("a product of two expressions is the left one's")
    e = nl(3)
    before = list(e._nlearr)
    other, other_forms = OPERANDS[kind]()
    result = getattr(e, method)(other)
    assert type(result) is MNLExpr
    assert forms(result) == expected(node, reflected, other_forms)
    assert list(e._nlearr) == before and forms(e) == ((3,), ["x0", "x1", "x2"])
    assert not {id(n) for n in result._nlearr.flat} & {id(n) for n in before}


@pytest.mark.parametrize("method, node", [("__iadd__", "plus"), ("__isub__", "minus"),
                                          ("__imul__", "multiply"), ("__itruediv__", "divide"),
                                          ("__ipow__", "pow")])
@pytest.mark.parametrize("kind", OPERANDS)
def test_inplace_operators_give_the_same_objects_new_trees(kind, method, node):
    e = nl(3)
    held = list(e._nlearr)
    other, other_forms = OPERANDS[kind]()
    assert getattr(e, method)(other) is e
    assert list(e._nlearr) == held
    assert forms(e) == expected(node, False, other_forms)


def test_reflected_forms_decline_an_expression():
    assert nl(3).__radd__(nl(3)) is NotImplemented
    assert nl(3)._rdispatch_binary_op(nl(3), _ExprTree._from_plus) is NotImplemented


@pytest.mark.parametrize("other", [[1.0, 2.0, 3.0], {"a": 1}, "text", None, object()])
def test_operands_of_no_accepted_kind_get_not_implemented(other):
    e = nl(3)
    for method in ("__add__", "__radd__", "__iadd__", "__mul__", "__rpow__", "__itruediv__"):
        assert getattr(e, method)(other) is NotImplemented
    with pytest.raises(TypeError):
        e + other
    assert forms(e) == ((3,), ["x0", "x1", "x2"])


def test_python_operators_reach_the_reflected_forms():
    e = nl(2)
    assert forms(5 - e) == ((2,), [("minus", 5.0, "x0"), ("minus", 5.0, "x1")])
    assert forms(1 / e) == ((2,), [("divide", 1.0, "x0"), ("divide", 1.0, "x1")])
    assert forms(2 ** e)[1] == [("pow", 2.0, "x0"), ("pow", 2.0, "x1")]
    assert forms(np.array([1.0, 2.0]) * e)[1] == [("multiply", 1.0, "x0"), ("multiply", 2.0, "x1")]
    assert forms(variable(7) + e)[1] == [("plus", "x7", "x0"), ("plus", "x7", "x1")]


def test_shapes_broadcast_in_the_two_operand_forms():
    e, y = nl(3), mvar(2, 1, start=10)
    result = e + y
    assert forms(result) == combined("plus", names(3), names(2, 1, start=10))
    assert result.shape == (2, 3)
    with pytest.raises(ValueError):
        e + mvar(4, start=10)


@pytest.mark.parametrize("shape, ok", [((3,), True), ((2, 1), True), ((1, 3), True),
                                       ((1, 2, 3), False), ((3, 1), False), ((2,), False)])
def test_inplace_operand_must_broadcast_to_the_expression(shape, ok):
    e = nl(2, 3)
    other = np.arange(1.0, 1.0 + np.prod(shape)).reshape(shape)
    if ok:
        e += other
        assert forms(e) == combined("plus", names(2, 3), object_array(list(other.flat), shape))
        return
    with pytest.raises(ValueError):
        e += other
    assert forms(e) == ((2, 3), list(names(2, 3).flat))


def test_scalar_tree_is_built_once_and_shared(monkeypatch):
    calls = []
    coerce = NLExpr._coerce_to_exprtree

    def counting(x):
        calls.append(x)
        return coerce(x)

    monkeypatch.setattr(NLExpr, "_coerce_to_exprtree", staticmethod(counting))
    for result in (nl(4) * 2.5, 2.5 * nl(4)):
        constants = {id(t) for nle in result._nlearr for t in nle._root._children
                     if t._op == "constant"}
        assert len(constants) == 1
    e = nl(4)
    e -= 2.5
    assert len({id(nle._root._children[1]) for nle in e._nlearr}) == 1
    assert len(calls) == 3


def test_inplace_on_a_view_changes_the_expression_it_came_from():
    e = nl(4)
    view = e[1:3]
    view *= 2.0
    assert forms(e)[1] == ["x0", ("multiply", "x1", 2.0), ("multiply", "x2", 2.0), "x3"]


def test_an_object_held_twice_is_transformed_twice():
    shared = NLExpr._from_var(variable(0))
    e = MNLExpr(np.array([shared, shared], dtype=object))
    e += np.array([1.0, 2.0])
    assert form(shared._root) == ("plus", ("plus", "x0", 1.0), 2.0)


# Enough positions and objects that the lookup of objects already seen grows past its start.
@pytest.mark.parametrize("distinct, positions", [(3, 40), (40, 40), (17, 100)])
def test_objects_held_at_many_positions_take_each_position_in_turn(distinct, positions):
    objects = [NLExpr._from_var(variable(j)) for j in range(distinct)]
    e = MNLExpr(object_array([objects[k % distinct] for k in range(positions)], (positions,)))
    e += np.arange(positions, dtype=float)
    for j, nle in enumerate(objects):
        expected = f"x{j}"
        for k in range(j, positions, distinct):
            expected = ("plus", expected, float(k))
        assert form(nle._root) == expected


# The iterator hands the positions over in chunks of at most 65,536: an object met again in a
# later chunk goes on from the tree its last visit made, for a scalar operand and an array one.
@pytest.mark.parametrize("other", [2.0, np.arange(65_536 + 5, dtype=float)],
                         ids=["scalar", "array"])
def test_objects_met_again_in_a_later_chunk_go_on_from_their_newest_tree(other):
    positions = 65_536 + 5
    objects = [NLExpr._from_var(variable(j)) for j in range(3)]
    e = MNLExpr(object_array([objects[k % 3] for k in range(positions)], (positions,)))
    first_roots = [nle._root for nle in objects]
    roots_met, made = [], []

    def record(root, tree):
        roots_met.append(root)
        made.append(_ExprTree._from_constant(float(len(made))))
        return made[-1]

    e._idispatch_binary_op(other, record)
    for j, nle in enumerate(objects):
        visits = range(j, positions, 3)
        expected = [first_roots[j]] + [made[k] for k in visits][:-1]
        assert [id(roots_met[k]) for k in visits] == [id(root) for root in expected]
        assert nle._root is made[visits[-1]]


def test_inplace_with_itself_uses_the_trees_from_before():
    e = nl(2)
    e += e
    assert forms(e)[1] == [("plus", "x0", "x0"), ("plus", "x1", "x1")]


def test_dispatchers_pass_the_element_trees_themselves():
    e = nl(2)
    roots = [nle._root for nle in e._nlearr]
    seen = []

    def record(*trees):
        seen.append(trees)
        return trees[0]

    e._dispatch_unary_op(record)
    e._dispatch_binary_op(3.0, record)
    e._rdispatch_binary_op(3.0, record)
    assert [t[0] is r for t, r in zip(seen[:2], roots)] == [True, True]
    assert [t[0] is r for t, r in zip(seen[2:4], roots)] == [True, True]
    assert [t[1] is r for t, r in zip(seen[4:], roots)] == [True, True]


@pytest.mark.parametrize("operation, shape", [
    (lambda e: -e, (0,)),
    (lambda e: e + 1, (0,)),
    (lambda e: e ** 2, (0,)),
    (lambda e: e * np.ones((2, 0)), (2, 0)),
    (lambda e: np.ones(0) - e, (0,)),
    (lambda e: e.__iadd__(np.ones(0)), (0,)),
    (lambda e: e.__ipow__(2), (0,)),
])
def test_empty_operands_give_empty_results(operation, shape):
    result = operation(nl(0))
    assert type(result) is MNLExpr and forms(result) == (shape, [])


def test_zero_dimensional_expressions_stay_zero_dimensional():
    e = mvar().nl
    assert forms(-e) == ((), [("uminus", "x0")])
    assert forms(e + np.array(1.0)) == ((), [("plus", "x0", 1.0)])


def test_negation_builds_uminus_nodes_and_leaves_the_operand():
    e = nl(2, 2)
    assert forms(-e) == ((2, 2), [("uminus", f"x{i}") for i in range(4)])
    assert forms(e) == ((2, 2), list(names(2, 2).flat))


@pytest.mark.parametrize("exponent", [2, 2.0, np.float64(2.0), np.int32(2)])
def test_power_of_two_is_a_square(exponent):
    assert forms(nl(3) ** exponent) == ((3,), [("square", f"x{i}") for i in range(3)])


@pytest.mark.parametrize("exponent, shape", [
    (np.array(2.0), (3,)), (np.array([2]), (3,)), (np.array([[2.0]]), (1, 3)),
    (np.array(2, dtype=object), (3,)), (np.array([2], dtype=object), (3,)),
    (np.array([[2.0]], dtype=object), (1, 3)), (object_array([np.int16(2)], (1,)), (3,)),
    (object_array([2 + 0j], (1, 1)), (1, 3)),
], ids=repr)
def test_one_element_array_of_two_squares_in_the_broadcast_shape(exponent, shape):
    e = nl(3)
    result = e ** exponent
    assert forms(result) == (shape, [("square", f"x{i}") for i in range(3)])
    assert forms(e) == ((3,), ["x0", "x1", "x2"])


@pytest.mark.parametrize("exponent, forms_of_exponent", [
    (3, [3.0] * 3),
    (np.array([2.0, 2.0, 2.0]), [2.0] * 3),
    (np.array([3.0]), [3.0] * 3),
    (np.array([3], dtype=object), [3.0] * 3),
    # True and NumPy's True are numbers that do not equal 2.
    (np.array([True], dtype=object), [1.0] * 3),
    (object_array([np.True_], (1,)), [1.0] * 3),
], ids=repr)
def test_other_exponents_build_pow_nodes(exponent, forms_of_exponent):
    assert forms(nl(3) ** exponent)[1] == [("pow", f"x{i}", c)
                                           for i, c in enumerate(forms_of_exponent)]


def test_exponent_array_of_one_modeling_object_is_no_truth_test():
    # The array's element becomes a constant, which the constant node refuses; comparing it
    # with 2 would have built a constraint and asked for its truth value.
    exponent = np.array([variable(9)], dtype=object)
    with pytest.raises(TypeError, match="constant expression needs a number"):
        nl(2) ** exponent


@pytest.mark.parametrize("exponent", [2, np.array(2.0)])
def test_inplace_square_keeps_objects_and_shape(exponent):
    e = nl(3)
    held = list(e._nlearr)
    e **= exponent
    assert list(e._nlearr) == held
    assert forms(e) == ((3,), [("square", f"x{i}") for i in range(3)])


def test_inplace_power_of_other_exponents():
    e = nl(2)
    e **= 0.5
    assert forms(e)[1] == [("pow", "x0", 0.5), ("pow", "x1", 0.5)]


def test_power_takes_no_modulo():
    with pytest.raises(TypeError):
        pow(nl(2), 2, 5)


def test_equality_with_a_variable_lets_the_variable_build_the_constraint():
    e, v = nl(2), variable(7)
    constr = e == v
    assert isinstance(constr, TempConstr)
    assert (constr._lhs, constr._sense, constr._rhs) == (v, QRX.EQUAL, e)


def test_equality_with_a_matrix_variable_evaluates_it_on_the_left():
    class RecordingMVar(MVar):
        def __eq__(self, other):
            return ("variables first", self, other)

    e, y = nl(2), RecordingMVar(np.array(make_vars(2), dtype=object))
    assert (e == y) == ("variables first", y, e)


@pytest.mark.parametrize("compare, message", [
    (lambda e: e == 0, "Nonlinear constraints must take the form y=f(x)"),
    (lambda e: e == e, "Nonlinear constraints must take the form y=f(x)"),
    (lambda e: e == np.zeros(2), "Nonlinear constraints must take the form y=f(x)"),
    (lambda e: e <= mvar(2), "Nonlinear constraints must take the form y=f(x)"),
    (lambda e: e >= variable(5), "Nonlinear constraints must take the form y=f(x)"),
    (lambda e: e.__le__(1), "Nonlinear constraints must take the form y=f(x)"),
    (lambda e: e != variable(5), "Inequality constraints not supported"),
    (lambda e: e != 0, "Inequality constraints not supported"),
])
def test_other_comparisons_raise(compare, message):
    with pytest.raises(QuorixError) as info:
        compare(nl(2))
    assert (info.value.errno, info.value.message) == (QRX.ERROR_INVALID_ARGUMENT, message)


def test_expressions_are_unhashable_and_define_no_other_operators():
    e = nl(2)
    with pytest.raises(TypeError, match="unhashable"):
        hash(e)
    for absent in ("__pos__", "__abs__", "__lt__", "__floordiv__", "__mod__", "__len__",
                   "__iter__"):
        assert absent not in vars(MNLExpr)



def test_inplace_forms_visit_the_positions_as_numpy_iterates_them():
    shared = NLExpr._from_var(variable(0))
    arr = np.array([shared, NLExpr._from_var(variable(1)), shared], dtype=object)[::-1]
    e = MNLExpr(arr)
    e -= np.array([1.0, 2.0, 3.0])
    with np.nditer([arr, np.array([1.0, 2.0, 3.0])], flags=["refs_ok", "buffered"],
                   op_dtypes=["object", "object"]) as it:
        firsts = [float(b) for a, b in it if a.item() is shared]
    assert form(shared._root) == ("minus", ("minus", "x0", firsts[0]), firsts[1])


@pytest.mark.parametrize("operation", [
    lambda e: -e,
    lambda e: 1 - e,
    lambda e: e + 1,
    lambda e: np.ones((2, 3)) @ e,
], ids=["neg", "rsub", "add", "rmatmul"])
def test_numbers_held_in_place_of_expressions_are_met_as_objects(operation):
    # A numeric array passes the constructor unchecked; its cells are read as the Python
    # numbers NumPy hands out, which have no expression tree.
    e = MNLExpr(np.arange(3, dtype=np.uint8))
    with pytest.raises(AttributeError, match="'int' object has no attribute '_root'"):
        operation(e)


# ---- the dispatchers are looked up on the expression

Recording, calls = recording_subclass(MNLExpr)

DISPATCH_OPERATORS = {
    "-e": lambda e, o: -e, "+": lambda e, o: e + o, "-": lambda e, o: e - o,
    "*": lambda e, o: e * o, "/": lambda e, o: e / o, "**": lambda e, o: e ** o,
    "r+": lambda e, o: o + e, "r*": lambda e, o: o * e, "r**": lambda e, o: o ** e,
    "+=": lambda e, o: e.__iadd__(o), "/=": lambda e, o: e.__itruediv__(o),
    "**=": lambda e, o: e.__ipow__(o),
}

DISPATCH_OPERANDS = {
    "no operand": lambda: None, "number": lambda: 3.0, "two": lambda: 2,
    "array": lambda: np.array([1.0, 2.0, 3.0]), "array of one two": lambda: np.array([2.0]),
    "Var": lambda: variable(9),
    "MVar": lambda: mvar(3, start=10), "MLinExpr": lambda: mvar(3, start=10)._toexpr(),
    "MNLExpr": lambda: nl(3, start=10),
}

TREES = "_coerce_to_exprtree_array"

DISPATCHES = [
    ("-e", "no operand", ["_dispatch_unary_op"]),
    ("+", "number", ["_dispatch_binary_op"]),
    ("+", "array", ["_dispatch_binary_op", TREES]),
    ("-", "MVar", ["_dispatch_binary_op", TREES]),
    ("*", "MNLExpr", ["_dispatch_binary_op", TREES]),
    ("/", "Var", ["_dispatch_binary_op"]),
    ("**", "two", ["_dispatch_unary_op"]),
    ("**", "number", ["_dispatch_binary_op"]),
    ("**", "MLinExpr", ["_dispatch_binary_op", TREES]),
    ("**", "array of one two", []),  # squared by a temporary expression of the broadcast shape
    ("r+", "number", ["_rdispatch_binary_op"]),
    ("r*", "array", ["_rdispatch_binary_op", TREES]),
    ("r**", "number", ["_rdispatch_binary_op"]),
    ("+=", "array", ["_idispatch_binary_op", TREES]),
    ("/=", "number", ["_idispatch_binary_op"]),
    ("**=", "two", ["_idispatch_unary_op"]),
    ("**=", "MVar", ["_idispatch_binary_op", TREES]),
]


@pytest.mark.parametrize("op, kind, expected", DISPATCHES,
                         ids=[" ".join(row[:2]) for row in DISPATCHES])
def test_operators_call_the_dispatchers_of_the_object(op, kind, expected):
    e, plain = Recording(nl(3)._nlearr), nl(3)
    operand = DISPATCH_OPERANDS[kind]()
    calls.clear()
    result = DISPATCH_OPERATORS[op](e, operand)
    assert calls == expected
    assert forms(result) == forms(DISPATCH_OPERATORS[op](plain, operand))


def test_unary_operators_take_their_size_from_the_elements():
    code = "-MNLExpr(lying(MNLExpr._from_mvar(MVar(variables(2)))._nlearr, shape=(4096,)))"
    assert outcome_in_child(code) == "ValueError: an array of size 4096 where size 2 was expected"


@pytest.mark.parametrize("operation", [
    lambda e: e * mvar(2, 3), lambda e: e + np.ones((2, 3)), lambda e: e / mvar(2, 3),
], ids=["*", "+ array", "/"])
def test_trees_of_numbers_from_an_overridden_conversion_reach_the_tree_constructor(operation):
    # The conversion may hand back any array: its cells are read as the objects NumPy gives.
    class Numbers(MNLExpr):
        _coerce_to_exprtree_array = staticmethod(lambda value: np.ones((2, 3)))

    with pytest.raises(TypeError, match="^an expression tree node needs trees, not 'float'$"):
        operation(Numbers(nl(2, 3)._nlearr))


# Elements whose tree, when read, lets go of what the operation is using: `Replacing` puts a
# plain copy in its own place in `Replacing.cells`, `Dropping` empties the tree array its
# expression (`Trees`) made of the other operand. Each held the only reference there.
LETTING_GO = """
from quorixpy._core import _ExprTree


class Replacing(NLExpr):
    cells = None

    @property
    def _root(self):
        tree = NLExpr._root.__get__(self)
        Replacing.cells[0] = NLExpr(tree)
        return tree

    @_root.setter
    def _root(self, tree):
        NLExpr._root.__set__(self, tree)


class Dropping(NLExpr):
    @property
    def _root(self):
        Trees.held[...] = None
        return NLExpr._root.__get__(self)

    @_root.setter
    def _root(self, tree):
        NLExpr._root.__set__(self, tree)


class Trees(MNLExpr):
    held = None

    def _coerce_to_exprtree_array(self, other):
        Trees.held = np.array([_ExprTree._from_constant(float(v)) for v in other], dtype=object)
        return Trees.held


def single(element_class, cls=MNLExpr):
    cells = np.empty(1, dtype=object)
    cells[0] = element_class(_ExprTree._from_var(Var()))
    Replacing.cells = cells
    return cls(cells)
"""


# The new tree goes to the element that was read: a Replacing one has left the array, which
# keeps the copy with the old tree.
@pytest.mark.parametrize("element, cls, statement, op", [
    ("Replacing", "MNLExpr", "e += 2.0", "variable"),
    ("Replacing", "MNLExpr", "e -= 2.0", "variable"),
    ("Replacing", "MNLExpr", "e **= 2", "variable"),
    ("Dropping", "Trees", "e += np.array([2.0])", "plus"),
    ("Dropping", "Trees", "e /= np.array([2.0])", "divide"),
])
def test_inplace_operators_hold_the_element_and_tree_they_combine(element, cls, statement, op):
    code = f"""
    e = single({element}, {cls})
    {statement}
    print(NLExpr._root.__get__(e._nlearr[0])._op)
    """
    assert outcome_in_child(LETTING_GO + textwrap.dedent(code)) == f"{op}\nok"


@pytest.mark.parametrize("expression, op", [
    ("e + np.array([2.0])", "plus"),
    ("np.array([2.0]) - e", "minus"),
    ("e * np.array([2.0])", "multiply"),
])
def test_binary_operators_hold_the_trees_of_the_other_operand(expression, op):
    code = f"""
    e = single(Dropping, Trees)
    tree = ({expression})._nlearr[0]._root
    print(tree._op, [child._op for child in tree._children])
    """
    order = ["constant", "variable"] if expression.startswith("np") else ["variable", "constant"]
    assert outcome_in_child(LETTING_GO + textwrap.dedent(code)) == f"{op} {order}\nok"
