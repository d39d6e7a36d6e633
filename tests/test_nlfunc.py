"""The nonlinear function constructors of the helpers module, on scalars and matrix objects."""
import itertools

import numpy as np
import pytest

import quorixpy._arrayform as af
import quorixpy._helpers as helpers
from quorixpy._core import LinExpr, NLExpr, QuadExpr, Var, _ExprTree

from helpers import outcome_in_child
from mlinexpr_oracle import make_vars, mvar

ONE_ARGUMENT = {
    "sqrt": ["Return an expression representing the square root of the argument."],
    "sin": ["Return an expression representing the sine of the argument."],
    "cos": ["Return an expression representing the cosine of the argument."],
    "tan": ["Return an expression representing the tangent function of the", "argument."],
    "exp": ["Return an expression representing e raised to the power of the", "argument."],
    "log": ["Return an expression representing the natural logorithm of the", "argument."],
    "log2": ["Return an expression representing the base 2 logorithm of the", "argument."],
    "log10": ["Return an expression representing the base 10 logorithm of the", "argument."],
    "logistic": ["Return an expression representing the logistic function of the",
                 "argument."],
    "tanh": ["Return an expression representing the hyperbolic tangent function",
             "of the argument."],
    "square": ["Return an expression representing the square of the argument."],
}



X, Y = make_vars(2)


def shape_of(tree):
    """A tree as nested tuples: leaves by value (variables by identity), nodes by operator."""
    if tree._op == "constant":
        return ("constant", tree._value)
    if tree._op == "variable":
        return ("variable", id(tree._value))
    return (tree._op, tuple(shape_of(child) for child in tree._children))


SCALARS = {
    "float": lambda: 2.0,
    "int": lambda: 3,
    "numpy float": lambda: np.float64(2.5),
    "Var": lambda: X,
    "LinExpr": lambda: 2 * X + 1,
    "QuadExpr": lambda: X * Y + X,
    "NLExpr": lambda: NLExpr._from_var(Y),
}


def section(heading, lines):
    return f"        {heading}:\n" + "".join(f"          {line}\n" for line in lines)


# ---- scalar arguments


@pytest.mark.parametrize(
    "name, operand", list(itertools.product(ONE_ARGUMENT, SCALARS)),
    ids=[f"{n}-{o}" for n, o in itertools.product(ONE_ARGUMENT, SCALARS)],
)
def test_one_argument_functions_on_scalars(name, operand):
    value = SCALARS[operand]()
    result = getattr(helpers, name)(value)
    assert type(result) is NLExpr
    root = result._root
    assert root._op == name and len(root._children) == 1
    child = root._children[0]
    assert shape_of(child) == shape_of(NLExpr._coerce_to_exprtree(value))
    if isinstance(value, NLExpr):
        assert child is value._root


def test_square_is_its_own_node_not_a_power():
    assert shape_of(helpers.square(X)._root) == ("square", (("variable", id(X)),))


@pytest.mark.parametrize("name", ONE_ARGUMENT)
def test_constructor_is_looked_up_on_the_tree_class_at_call_time(monkeypatch, name):
    calls = []

    def constructor(tree):
        calls.append(tree)
        return _ExprTree._from_uminus(tree)

    monkeypatch.setattr(_ExprTree, f"_from_{name}", staticmethod(constructor))
    result = getattr(helpers, name)(X)
    assert result._root._op == "uminus" and [c._value for c in calls] == [X]


def test_arguments_are_not_changed():
    le, qe, nl = 2 * X + 1, X * Y, NLExpr._from_var(X)
    before = (str(le), str(qe), nl._root)
    helpers.exp(le), helpers.log(qe), helpers.sin(nl)
    assert (str(le), str(qe), nl._root) == before


@pytest.mark.parametrize(
    "value, error, message",
    [
        ("x", TypeError, "a constant expression needs a number, not 'str'"),
        (None, TypeError, "not 'NoneType'"),
        (np.array([1.0, 2.0]), TypeError, "a constant expression needs a number, not 'ndarray'"),
    ],
    ids=["str", "None", "ndarray"],
)
def test_scalar_conversion_errors_pass(value, error, message):
    """An ndarray is no matrix object: it goes to the scalar conversion, which decides."""
    with pytest.raises(error, match=message):
        helpers.log(value)


def test_apply_nlfunc_wraps_what_the_constructor_returns():
    node = _ExprTree._from_constant(7.0)
    seen = []
    result = helpers._apply_nlfunc(X, lambda tree: seen.append(tree) or node)
    assert type(result) is NLExpr and result._root is node
    assert [t._value for t in seen] == [X]


@pytest.mark.parametrize(
    "nl_func, error, message",
    [
        (lambda tree: 1.0, TypeError, "NLExpr needs an expression tree, not 'float'"),
        (lambda tree: 1 / 0, ZeroDivisionError, "division by zero"),
        (None, TypeError, "'NoneType' object is not callable"),
    ],
)
def test_apply_nlfunc_errors_pass(nl_func, error, message):
    with pytest.raises(error, match=message):
        helpers._apply_nlfunc(2.0, nl_func)


def test_signpow_of_scalars_has_both_trees_as_children():
    root = helpers.signpow(X, Y)._root
    assert shape_of(root) == ("signpow", (("variable", id(X)), ("variable", id(Y))))
    assert shape_of(helpers.signpow(-2.0, 3)._root) == (
        "signpow", (("constant", -2.0), ("constant", 3.0)))
    nl = NLExpr._from_var(X)
    assert helpers.signpow(nl, 2.0)._root._children[0] is nl._root


def test_signpow_reports_a_bad_base_before_a_bad_exponent():
    with pytest.raises(TypeError, match="not 'object'"):
        helpers.signpow(object(), "exponent")
    with pytest.raises(TypeError, match="not 'str'"):
        helpers.signpow(X, "exponent")


def test_signpow_dispatches_on_the_base_only():
    with pytest.raises(TypeError, match="a constant expression needs a number, not 'MVar'"):
        helpers.signpow(2.0, mvar(2))


@pytest.mark.parametrize("name", [*ONE_ARGUMENT, "signpow"])
def test_docstrings(name):
    doc = getattr(helpers, name).__doc__
    if name == "signpow":
        routine, purpose = "signpow(base, exponent)", [
            "Return an expression representing the signed power function of the",
            "arguments. The signed power function is defined as",
            "signpow(x, a) = sign(x) * abs(x) ** a"]
        arguments = ["base: A quorixpy modeling object or numeric value.",
                     "exponent: A scalar numeric value >= 1"]
        subject, call = "``base``", "nlfunc.signpow(x, 2.0)"
    else:
        routine, purpose = f"{name}(expr)", ONE_ARGUMENT[name]
        arguments = ["expr: A quorixpy modeling object or numeric value."]
        subject, call = "the argument", f"nlfunc.{name}(x)"
    returns = [f"If {subject} is a term-based modeling object or numeric value,",
               f"returns an NLExpr. If {subject} is a matrix-friendly modeling",
               "object, returns an MNLExpr."]
    assert doc == "\n" + "\n".join([
        section("ROUTINE", [routine]),
        section("PURPOSE", purpose),
        section("ARGUMENTS", arguments),
        section("RETURN VALUE", returns),
        section("EXAMPLE", ["x = model.addVar()", f"nlexpr = {call}"]),
    ]) + "        "


# ---- matrix arguments, against the conversion they rely on


class Conversion:
    """MNLExpr's conversion to tree arrays as the functions rely on it: an MVar gives one
    variable tree per variable, another operand the array registered for it. Records calls."""

    def __init__(self):
        self.calls = []
        self.registered = {}

    def register(self, operand, trees):
        self.registered[id(operand)] = (operand, trees)

    def __call__(self, value):
        self.calls.append(value)
        if id(value) in self.registered:
            return self.registered[id(value)][1]
        return np.vectorize(_ExprTree._from_var, otypes=[object])(value._vararr)


@pytest.fixture
def conversion(monkeypatch):
    convert = Conversion()

    def init(self, nlearr):
        self._nlearr = nlearr

    monkeypatch.setattr(af.MNLExpr, "_coerce_to_exprtree_array", staticmethod(convert),
                        raising=False)
    monkeypatch.setattr(af.MNLExpr, "__init__", init)
    return convert


def constant_trees(*shape):
    trees = np.empty(shape, dtype=object)
    for i in range(trees.size):
        trees.flat[i] = _ExprTree._from_constant(float(i))
    return trees


def assert_wraps(result, trees, op):
    """result is an MNLExpr shaped like trees, each cell a new NLExpr over op of its tree."""
    assert type(result) is af.MNLExpr
    cells = result._nlearr
    assert type(cells) is np.ndarray and cells.dtype == object and cells.shape == trees.shape
    for index in np.ndindex(trees.shape):
        root = cells[index]._root
        assert type(cells[index]) is NLExpr and root._op == op
        assert root._children == (trees[index],) or root._children[0] is trees[index]


@pytest.mark.parametrize("name", ONE_ARGUMENT)
def test_functions_wrap_each_variable_of_an_mvar(conversion, name):
    x = mvar(2, 3)
    result = getattr(helpers, name)(x)
    assert conversion.calls == [x]
    cells = result._nlearr
    assert cells.shape == (2, 3)
    for index in np.ndindex(2, 3):
        assert shape_of(cells[index]._root) == (name, (("variable", id(x._vararr[index])),))


@pytest.mark.parametrize("kind", ["MVar", "MLinExpr", "MQuadExpr", "MNLExpr"])
def test_every_matrix_kind_takes_the_matrix_branch(conversion, kind):
    cls = getattr(af, kind)
    subclass = type(f"Sub{kind}", (cls,), {})
    for operand in (cls.__new__(cls), subclass.__new__(subclass)):
        trees = constant_trees(2, 2)
        conversion.register(operand, trees)
        assert_wraps(helpers.exp(operand), trees, "exp")
        assert conversion.calls[-1] is operand


@pytest.mark.parametrize("shape", [(), (0,), (2, 0), (3,), (2, 3), (1, 2, 2)])
def test_result_has_the_argument_shape_empty_ones_included(conversion, shape):
    x = mvar(*shape)
    result = helpers.sin(x)
    assert result._nlearr.shape == shape and result._nlearr.dtype == object
    assert helpers.signpow(x, 2.0)._nlearr.shape == shape


def test_tree_arrays_of_any_layout_map_cell_by_cell(conversion):
    operand = af.MNLExpr.__new__(af.MNLExpr)
    trees = constant_trees(4, 6)[::2, ::-3].T
    conversion.register(operand, trees)
    assert_wraps(helpers.tanh(operand), trees, "tanh")


def test_constructor_runs_once_per_element_in_row_major_order(conversion):
    x = mvar(2, 3)
    seen = []
    helpers._apply_nlfunc(x, lambda tree: seen.append(tree._value) or tree)
    assert seen == list(x._vararr.flat)


def test_each_cell_is_a_new_nlexpr_even_over_shared_trees(conversion):
    operand = af.MNLExpr.__new__(af.MNLExpr)
    tree = _ExprTree._from_constant(1.0)
    trees = np.empty(3, dtype=object)
    trees[:] = [tree, tree, tree]
    conversion.register(operand, trees)
    cells = helpers.sqrt(operand)._nlearr
    assert len({id(c) for c in cells}) == 3
    assert all(c._root._children[0] is tree for c in cells)


@pytest.mark.parametrize(
    "nl_func, error",
    [(lambda tree: 1 / 0, ZeroDivisionError), (lambda tree: "not a tree", TypeError)],
)
def test_matrix_branch_errors_pass(conversion, nl_func, error):
    with pytest.raises(error):
        helpers._apply_nlfunc(mvar(2), nl_func)


def test_conversion_errors_pass(conversion):
    # What the conversion gives is read as NumPy reads it: a str is the one cell of an array,
    # which the tree constructor refuses.
    operand = af.MLinExpr.__new__(af.MLinExpr)
    conversion.register(operand, "not an array")
    with pytest.raises(TypeError, match="^an expression tree node needs trees, not 'str'$"):
        helpers.cos(operand)


def test_signpow_of_a_matrix_shares_one_exponent_tree(conversion, monkeypatch):
    converted = []
    coerce = NLExpr._coerce_to_exprtree
    monkeypatch.setattr(NLExpr, "_coerce_to_exprtree",
                        staticmethod(lambda v: converted.append(v) or coerce(v)))
    x = mvar(2, 2)
    cells = helpers.signpow(x, 2.0)._nlearr
    assert converted == [2.0]
    exponents = {id(c._root._children[1]) for c in cells.flat}
    assert len(exponents) == 1
    for index in np.ndindex(2, 2):
        assert shape_of(cells[index]._root) == (
            "signpow", (("variable", id(x._vararr[index])), ("constant", 2.0)))


def test_signpow_converts_the_base_before_the_exponent(conversion):
    x = mvar(2)
    with pytest.raises(TypeError, match="not 'object'"):
        helpers.signpow(x, object())
    assert conversion.calls == [x]


# ---- matrix arguments, with the matrix classes themselves

needs_conversion = pytest.mark.skipif(
    not hasattr(af.MNLExpr, "_coerce_to_exprtree_array"),
    reason="MNLExpr conversion not built")


@needs_conversion
@pytest.mark.parametrize("shape", [(2, 3), (0,), ()])
def test_exp_of_an_mvar(shape):
    x = mvar(*shape)
    result = helpers.exp(x)
    assert type(result) is af.MNLExpr and result.shape == shape
    for index in np.ndindex(shape):
        assert shape_of(result._nlearr[index]._root) == (
            "exp", (("variable", id(x._vararr[index])),))


@needs_conversion
def test_functions_of_an_mnlexpr_keep_its_elements():
    source = af.MNLExpr._from_mvar(mvar(3))
    elements = list(source._nlearr.flat)
    roots = [e._root for e in elements]
    result = helpers.log(source)
    assert list(source._nlearr.flat) == elements and [e._root for e in elements] == roots
    assert [c._root._children[0] for c in result._nlearr.flat] == roots
    assert not set(map(id, result._nlearr.flat)) & set(map(id, elements))


@needs_conversion
def test_signpow_of_an_mvar_shares_the_constant_exponent():
    cells = helpers.signpow(mvar(3), 2.0)._nlearr
    assert len({id(c._root._children[1]) for c in cells}) == 1


@needs_conversion
@pytest.mark.parametrize("x_shape", [(3,), (3, 2)], ids=["compact", "full"])
def test_functions_of_an_mlinexpr_leave_its_form(x_shape):
    expr = np.array([[1.0, 2.0, 0.0], [0.0, 0.0, 3.0]]) @ mvar(*x_shape)
    compact = expr._is_compact
    result = helpers.logistic(expr)
    assert expr._is_compact == compact and result.shape == expr.shape
    full = expr._to_full()._learr if compact else expr._learr
    for index in np.ndindex(expr.shape):
        root = result._nlearr[index]._root
        assert root._op == "logistic"
        assert str(root._children[0]) == str(_ExprTree._from_linexpr(full[index]))


@pytest.mark.parametrize("told", [(1,), (2**62,)], ids=["smaller", "beyond any array"])
def test_matrix_results_take_their_size_from_the_trees(told):
    # The shape a tree array tells is not asked of NumPy: a large one would cost its cells first.
    code = f"""
        import quorixpy._helpers as helpers
        trees = MNLExpr._coerce_to_exprtree_array(MVar(variables(2)))
        MNLExpr._coerce_to_exprtree_array = staticmethod(lambda m: lying(trees, shape={told}))
        print(helpers.sqrt(MVar(variables(2)))._nlearr.shape)
    """
    assert outcome_in_child(code) == "(2,)\nok"


@pytest.mark.parametrize("call", [lambda v: helpers.sqrt(v), lambda v: helpers.signpow(v, 2.0)],
                         ids=["sqrt", "signpow"])
def test_a_tree_array_of_numbers_reaches_the_tree_constructor(monkeypatch, call):
    # The conversion may hand back any array: its cells are read as the objects NumPy gives.
    monkeypatch.setattr(af.MNLExpr, "_coerce_to_exprtree_array",
                        staticmethod(lambda value: np.ones((2, 3))))
    with pytest.raises(TypeError, match="^an expression tree node needs trees, not 'float'$"):
        call(mvar(2, 3))
