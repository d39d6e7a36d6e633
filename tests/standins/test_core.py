"""The scalar modeling objects of quorixpy._core that the matrix modules build on."""
import operator
import subprocess
import sys
import types

import numpy as np
import pytest

import quorixpy._core as core
import quorixpy._propaccess as propaccess
from quorixpy._core import (Constr, GenConstr, GenExpr, LinExpr, NLExpr, QConstr, QuadExpr, SOS,
                            TempConstr, Var, _ExprTree)
from quorixpy._qrx import QRX
from quorixpy._scalar import _fields


def make_vars(n):
    result = []
    for i in range(n):
        v = Var()
        v._colno = i
        result.append(v)
    return result


X, Y, Z = make_vars(3)
POINT = {X: 2.0, Y: 3.0, Z: 5.0}


def value_of(expr):
    """The value at POINT, read through the public term accessors."""
    if isinstance(expr, Var):
        return POINT[expr]
    if isinstance(expr, QuadExpr):
        quadratic = sum(expr.getCoeff(i) * POINT[expr.getVar1(i)] * POINT[expr.getVar2(i)]
                        for i in range(expr.size()))
        return value_of(expr.getLinExpr()) + quadratic
    terms = sum(expr.getCoeff(i) * POINT[expr.getVar(i)] for i in range(expr.size()))
    return expr.getConstant() + terms


def long_linexpr(n=20):
    return LinExpr([float(k) for k in range(1, n + 1)], [X, Y] * (n // 2))


def long_quadexpr(n=20):
    qe = QuadExpr()
    for k in range(n):
        qe += k * X * Y
    return qe


@pytest.fixture
def fake_attributes(monkeypatch):
    """Solution values X and names of the variables above, as the attribute module reads them."""
    def getattr_(obj, name):
        if name == "X":
            return POINT[obj]
        if name == "VarName":
            return f"v{obj._colno}"
        raise AttributeError(name)

    monkeypatch.setattr(propaccess, "_getattr", getattr_)


# ---- layout


def test_instance_sizes_are_fixed():
    assert (LinExpr.__basicsize__, LinExpr.__itemsize__) == (48, 0)
    assert (QuadExpr.__basicsize__, QuadExpr.__itemsize__) == (56, 0)


def test_linexpr_fields_in_header_order():
    le = 2.0 * X + 3.0
    constant, coeffs, variables, pending = _fields(le)
    assert (constant, coeffs, pending) == (3.0, [2.0], None)
    assert variables[0] is X
    coeffs.append(4.0)
    variables.append(Y)
    assert le.size() == 2 and le.getVar(1) is Y  # the lists are the object's own


def test_quadexpr_fields_in_header_order():
    qe = X * Y + 2 * Z + 1
    linear, coeffs, vars1, vars2, pending = _fields(qe)
    assert linear is qe.getLinExpr()
    assert (coeffs, vars1[0], vars2[0], pending) == ([1.0], X, Y, None)
    assert _fields(linear)[:2] == (1.0, [2.0])


# ---- single elements to NumPy


SCALARS = {
    "Var": lambda: Var(),
    "LinExpr": lambda: X + 1,
    "QuadExpr": lambda: X * Y,
    "NLExpr": lambda: NLExpr._from_var(X),
    "tree": lambda: _ExprTree._from_var(X),
}


@pytest.mark.parametrize("make", SCALARS.values(), ids=SCALARS.keys())
def test_scalar_objects_are_single_elements(make):
    obj = make()
    assert np.array(obj).shape == ()
    assert np.array([obj, obj]).shape == (2,)
    for name in ("__len__", "__getitem__", "__iter__", "__array__", "__float__", "__index__"):
        assert not hasattr(obj, name)
    with pytest.raises(TypeError):
        float(obj)
    with pytest.raises(TypeError):
        memoryview(obj)
    assert not core._isscalar(obj)


# ---- operators


OPERATIONS = {
    "x + 1": (lambda: X + 1, LinExpr, 3.0),
    "1 + x": (lambda: 1 + X, LinExpr, 3.0),
    "x + y": (lambda: X + Y, LinExpr, 5.0),
    "x - y": (lambda: X - Y, LinExpr, -1.0),
    "5 - x": (lambda: 5 - X, LinExpr, 3.0),
    "x * 2.5": (lambda: X * 2.5, LinExpr, 5.0),
    "float64 * x": (lambda: np.float64(2.0) * X, LinExpr, 4.0),
    "x * int64": (lambda: X * np.int64(3), LinExpr, 6.0),
    "x / 4": (lambda: X / 4, LinExpr, 0.5),
    "-x": (lambda: -X, LinExpr, -2.0),
    "le + x": (lambda: (2 * Y + 1) + X, LinExpr, 9.0),
    "x - le": (lambda: X - (2 * Y + 1), LinExpr, -5.0),
    "le - le": (lambda: (X + Y) - (X - Y), LinExpr, 6.0),
    "le * 3": (lambda: (X + 1) * 3, LinExpr, 9.0),
    "le / 2": (lambda: (X + 1) / 2, LinExpr, 1.5),
    "-le": (lambda: -(X + 1), LinExpr, -3.0),
    "x * y": (lambda: X * Y, QuadExpr, 6.0),
    "x ** 2": (lambda: X**2, QuadExpr, 4.0),
    "x * le": (lambda: X * (Y + 2), QuadExpr, 10.0),
    "le * le": (lambda: (X + 1) * (Y - 1), QuadExpr, 6.0),
    "le ** 2": (lambda: (X + Y) ** 2.0, QuadExpr, 25.0),
    "q + 1": (lambda: X * Y + 1, QuadExpr, 7.0),
    "q + x": (lambda: X * Y + X, QuadExpr, 8.0),
    "le + q": (lambda: (Z + 1) + X * Y, QuadExpr, 12.0),
    "q - q": (lambda: X * Y - Y * Z, QuadExpr, -9.0),
    "2 * q": (lambda: 2 * (X * Y + Z), QuadExpr, 22.0),
    "q / 2": (lambda: (X * Y) / 2, QuadExpr, 3.0),
    "-q": (lambda: -(X * Y + 1), QuadExpr, -7.0),
}


@pytest.mark.parametrize("build, kind, value", OPERATIONS.values(), ids=OPERATIONS.keys())
def test_operator_results(build, kind, value):
    result = build()
    assert type(result) is kind
    assert value_of(result) == pytest.approx(value)


BINARY = [operator.add, operator.sub, operator.mul, operator.truediv]


@pytest.mark.parametrize("op", BINARY + [operator.pow], ids=lambda op: op.__name__)
def test_operands_keep_their_values(op):
    le, qe = X + 2 * Y + 1, X * Y + Z
    big = LinExpr(Y)
    big += long_linexpr()
    operands = [le, qe, big, X]
    before = [str(o) for o in operands] + [_fields(o) for o in (le, qe, big)]
    for a in operands:
        for b in operands + [2.0]:
            try:
                op(a, b)
            except TypeError:
                pass
    assert [str(o) for o in operands] + [_fields(o) for o in (le, qe, big)] == before


BEYOND = {
    "x / y": lambda: X / Y,
    "1 / x": lambda: 1 / X,
    "x ** 3": lambda: X**3,
    "x ** y": lambda: X**Y,
    "pow(x, 2, 5)": lambda: pow(X, 2, 5),
    "q * x": lambda: (X * Y) * X,
    "x * q": lambda: X * (X * Y),
    "q ** 2": lambda: (X * Y) ** 2,
    "x + str": lambda: X + "a",
    "le * None": lambda: (X + 1) * None,
}


@pytest.mark.parametrize("build", BEYOND.values(), ids=BEYOND.keys())
def test_operations_without_a_scalar_result_raise(build):
    with pytest.raises(TypeError):
        build()


def test_division_by_zero():
    with pytest.raises(ZeroDivisionError):
        X / 0


def test_inplace_addition_keeps_the_object_and_rebinds_for_quadratic_terms():
    le = LinExpr()
    alias = le
    le += X
    le += 2 * Y + 1
    le -= Z
    assert le is alias and value_of(le) == pytest.approx(4.0)
    le += X * Y
    assert type(le) is QuadExpr and value_of(alias) == pytest.approx(4.0)
    qe = QuadExpr()
    qalias = qe
    qe += X * Y
    qe += X
    qe -= 1
    assert qe is qalias and value_of(qe) == pytest.approx(7.0)


@pytest.mark.parametrize("make", [lambda: X, lambda: X + 1, lambda: X * Y],
                         ids=["Var", "LinExpr", "QuadExpr"])
@pytest.mark.parametrize("op", BINARY + [operator.pow], ids=lambda op: op.__name__)
def test_arrays_are_declined(make, op):
    obj = make()
    array = np.array([1.0, 2.0])
    assert getattr(obj, f"__{op.__name__}__")(array) is NotImplemented
    assert getattr(obj, f"__r{op.__name__}__")(array) is NotImplemented


# Matrix classes stand in for those of the array module, which the scalar types never import.
class _Reflected:
    __array_priority__ = 100

    def _reflect(self, other):
        return ("reflected", other)

    __radd__ = __rsub__ = __rmul__ = __rtruediv__ = __rpow__ = _reflect
    __le__ = __ge__ = __eq__ = _reflect
    __hash__ = object.__hash__


MATRIX_CLASSES = {name: type(name, (_Reflected,), {})
                  for name in ("MVar", "MLinExpr", "MQuadExpr", "MNLExpr")}


@pytest.fixture
def matrix_module(monkeypatch):
    module = types.ModuleType("quorixpy._arrayform")
    vars(module).update(MATRIX_CLASSES)
    monkeypatch.setitem(sys.modules, "quorixpy._arrayform", module)
    return module


SCALAR_OPERANDS = {"Var": X, "LinExpr": X + 1, "QuadExpr": X * Y, "NLExpr": NLExpr._from_var(X)}


@pytest.mark.parametrize("scalar", SCALAR_OPERANDS.values(), ids=SCALAR_OPERANDS.keys())
@pytest.mark.parametrize("op", BINARY + [operator.pow], ids=lambda op: op.__name__)
def test_matrix_operands_are_declined(matrix_module, scalar, op):
    for cls in MATRIX_CLASSES.values():
        assert op(scalar, cls()) == ("reflected", scalar), cls


def test_matrix_subclasses_are_declined(matrix_module):
    class Sub(matrix_module.MLinExpr):
        pass

    assert X + Sub() == ("reflected", X)


@pytest.mark.parametrize("op", [operator.le, operator.ge, operator.eq], ids=lambda op: op.__name__)
def test_matrix_comparisons_are_declined(matrix_module, op):
    for scalar in (X + 1, X * Y) if op is operator.eq else (X, X + 1, X * Y):
        assert op(scalar, matrix_module.MVar()) == ("reflected", scalar)


def test_var_builds_the_equality_with_a_nonlinear_matrix_expression(matrix_module):
    matrix = matrix_module.MNLExpr()
    constr = X == matrix
    assert isinstance(constr, TempConstr)
    assert (constr._lhs, constr._sense, constr._rhs) == (X, QRX.EQUAL, matrix)


@pytest.mark.parametrize("name", ["MVar", "MLinExpr", "MQuadExpr"])
def test_var_leaves_the_equality_with_other_matrix_objects_to_them(matrix_module, name):
    assert (X == getattr(matrix_module, name)()) == ("reflected", X)


# ---- comparisons


@pytest.mark.parametrize("op, sense", [(operator.le, "LESS_EQUAL"),
                                       (operator.ge, "GREATER_EQUAL"),
                                       (operator.eq, "EQUAL")], ids=["<=", ">=", "=="])
@pytest.mark.parametrize("lhs", [X, X + 1, X * Y], ids=["Var", "LinExpr", "QuadExpr"])
def test_comparisons_build_constraints(op, sense, lhs):
    constr = op(lhs, 3)
    assert (constr._lhs, constr._sense, constr._rhs) == (lhs, getattr(QRX, sense), 3)
    reflected = op(3, lhs)
    assert reflected._lhs is lhs and reflected._rhs == 3


def test_constraints_have_no_truth_value():
    with pytest.raises(TypeError, match="a constraint has no truth value"):
        bool(X == Y)
    assert X in [X] and {X: 1}[X] == 1  # identity still finds the object


def test_other_comparisons_are_refused():
    with pytest.raises(TypeError):
        X < 1
    assert (X != 1) is True


# ---- constructors and copies


def test_linexpr_constructors():
    assert (value_of(LinExpr()), LinExpr().size()) == (0.0, 0)
    assert value_of(LinExpr(X)) == 2.0
    assert value_of(LinExpr(4)) == 4.0 and type(LinExpr(4).getConstant()) is float
    assert value_of(LinExpr("2.5")) == value_of(QuadExpr(np.float32(2.5))) == 2.5
    assert value_of(LinExpr(1.5, Y)) == 4.5
    assert value_of(LinExpr(np.array([1.0, 2.0]), np.array([X, Y], dtype=object))) == 8.0
    assert LinExpr([], []).size() == 0


@pytest.mark.parametrize("args, error", [
    (("a",), ValueError),
    ((None,), TypeError),
    ((X * Y,), TypeError),
    (([1.0], [X, Y]), ValueError),
    (([1.0], [1.0]), TypeError),
    ((X, Y), TypeError),
    ((1, 2, 3), TypeError),
])
def test_linexpr_constructor_errors(args, error):
    with pytest.raises(error):
        LinExpr(*args)


def test_linexpr_keeps_none_of_its_arguments():
    coeffs, variables = [1.0, 2.0], [X, Y]
    le = LinExpr(coeffs, variables)
    coeffs.append(3.0)
    variables.append(Z)
    assert le.size() == 2 and _fields(le)[1] is not coeffs


COPIES = {
    "LinExpr(le)": (lambda: X + 2 * Y + 1, LinExpr),
    "le.copy()": (lambda: X + 2 * Y + 1, lambda le: le.copy()),
    "QuadExpr(qe)": (lambda: X * Y + Z + 1, QuadExpr),
    "qe.copy()": (lambda: X * Y + Z + 1, lambda qe: qe.copy()),
}


@pytest.mark.parametrize("make, copy", COPIES.values(), ids=COPIES.keys())
def test_copies_are_independent(make, copy):
    original = make()
    duplicate = copy(original)
    assert str(duplicate) == str(original)
    original += X
    assert value_of(duplicate) != value_of(original)
    before = str(original)
    duplicate.clear()
    assert str(original) == before
    if isinstance(original, QuadExpr):
        assert duplicate.getLinExpr() is not original.getLinExpr()


def test_subclass_instances_are_accepted():
    class SubVar(Var):
        pass

    class SubLin(LinExpr):
        pass

    v = SubVar()
    v._colno = 7
    sub = SubLin(v)
    assert type(sub) is SubLin and sub.getVar(0) is v
    assert type(sub + v) is LinExpr and (sub * v).size() == 1
    assert LinExpr(sub).size() == 1 and QuadExpr(sub).getLinExpr().size() == 1


# ---- methods


def test_clear_keeps_the_object_and_its_lists():
    le = X + Y + 3
    _, coeffs, variables, _ = _fields(le)
    le.clear()
    assert _fields(le) == (0.0, [], [], None) and _fields(le)[1] is coeffs
    qe = X * Y + X + 1
    linear = qe.getLinExpr()
    qe.clear()
    assert qe.getLinExpr() is linear and str(qe) == "0.0"


def test_mul_scales_in_place():
    le = 2 * X + 1
    le._mul(3.0)
    assert _fields(le)[:2] == (3.0, [6.0])
    qe = X * Y + X + 1
    qe._mul(-2)
    assert value_of(qe) == pytest.approx(-18.0)


def test_add_adds_in_place_and_may_add_itself():
    le, other = X + 1, 2 * Y
    le.add(other)
    assert value_of(le) == 9.0 and value_of(other) == 6.0
    le.add(le)
    assert value_of(le) == 18.0
    qe = X * Y + Z
    qe.add(qe)
    assert value_of(qe) == 22.0 and qe.size() == 2
    with pytest.raises(TypeError):
        le.add(X)


def test_normalize_joins_terms_and_drops_zeros():
    le = X + 2 * Y - X + 3 * Y + Z - Z + 1
    le._normalize()
    assert _fields(le)[:2] == (1.0, [5.0]) and le.getVar(0) is Y
    qe = X * Y + 2 * Y * X + Z * Z - Z * Z + X + X
    qe._normalize()
    assert (qe.size(), qe.getCoeff(0), qe.getVar1(0), qe.getVar2(0)) == (1, 3.0, X, Y)
    assert _fields(qe.getLinExpr())[1] == [2.0]


def test_term_access_checks_the_index():
    le = X + 2 * Y
    assert (le.getCoeff(1), le.getVar(1)) == (2.0, Y)
    for i in (2, -1):
        with pytest.raises(IndexError):
            le.getCoeff(i)
    with pytest.raises(IndexError):
        (X * Y).getVar2(1)


def test_linear_part_is_live():
    qe = X * Y + 2 * Z
    qe.getLinExpr().clear()
    assert value_of(qe) == 6.0
    qe.getLinExpr().add(LinExpr(4.0))
    assert value_of(qe) == 10.0


def test_text_forms(fake_attributes):
    assert str(LinExpr()) == "0.0"
    assert str(2 * X - 3 * Y - 1) == "2.0 C0 - 3.0 C1 - 1.0"
    assert str(-X) == "-1.0 C0"
    assert str(X * Y - Z + 2) == "-1.0 C2 + 1.0 C0 * C1 + 2.0"
    assert repr(X + 1) == "<quorixpy.LinExpr: 1.0 C0 + 1.0>"
    assert str(QuadExpr()) == "0.0"


def test_get_value_reads_solution_values(fake_attributes):
    assert (2 * X + Y - 1).getValue() == 6.0
    assert (X * Y + Z + 1).getValue() == 12.0
    pending = LinExpr(1.0)
    pending += long_linexpr()
    assert pending.getValue() == pytest.approx(value_of(pending))


# ---- the pending parts


def test_long_inplace_addition_becomes_the_pending_part():
    le = X + 1
    big = long_linexpr()
    le += big
    pending = _fields(le)[3]
    assert pending is not None and _fields(big)[3] is None
    assert le.size() == 21 and value_of(le) == pytest.approx(3.0 + value_of(big))
    assert (le.getCoeff(20), le.getVar(20)) == (20.0, Y)
    assert str(le).startswith("1.0 C0 + 1.0 C0 + 2.0 C1") and str(le).endswith("+ 1.0")
    short = X + 1
    short += 2 * Y
    assert _fields(short)[3] is None


def test_flatten_merges_the_pending_part():
    le = X + 1
    le += long_linexpr()
    value, coeffs = value_of(le), _fields(le)[1]
    le._flatten()
    constant, new_coeffs, variables, pending = _fields(le)
    assert pending is None and new_coeffs is coeffs and len(variables) == 21
    assert value_of(le) == pytest.approx(value)


def test_pending_part_is_shared_by_copies_and_survives_changes():
    le = LinExpr(Z)
    le += long_linexpr()
    duplicate = le.copy()
    assert _fields(duplicate)[3] is _fields(le)[3]
    expected = value_of(duplicate)
    le._flatten()
    le._mul(2.0)
    assert value_of(duplicate) == pytest.approx(expected)
    duplicate += long_linexpr()  # a second pending part merges the first
    assert value_of(duplicate) == pytest.approx(expected + value_of(long_linexpr()))


IN_PLACE = {
    "add itself": (lambda le: le.add(le), 2),
    "+= itself": (lambda le: le.__iadd__(le), 2),
    "-= itself": (lambda le: le.__isub__(le), 0),
    "_mul": (lambda le: le._mul(3.0), 3),
    "_normalize": (lambda le: le._normalize(), 1),
}


@pytest.mark.parametrize("change, factor", IN_PLACE.values(), ids=IN_PLACE.keys())
def test_changes_in_place_count_the_pending_part(change, factor):
    le = LinExpr(Z)
    le += long_linexpr()
    before = value_of(le)
    change(le)
    assert value_of(le) == pytest.approx(factor * before)


NEW_OBJECTS = {
    "+ x": (lambda le: le + X, lambda v: v + 2.0),
    "* 2": (lambda le: le * 2, lambda v: 2 * v),
    "* x": (lambda le: le * X, lambda v: 2.0 * v),
    "LinExpr(le)": (LinExpr, lambda v: v),
}


@pytest.mark.parametrize("build, expected", NEW_OBJECTS.values(), ids=NEW_OBJECTS.keys())
def test_results_count_the_pending_part(build, expected):
    le = LinExpr(Z)
    le += long_linexpr()
    before = value_of(le)
    assert value_of(build(le)) == pytest.approx(expected(before))
    assert value_of(le) == pytest.approx(before)


def test_quadexpr_pending_part():
    qe = X * Z
    big = long_quadexpr()
    big += long_linexpr()
    qe += big
    assert _fields(qe)[4] is not None and _fields(big)[4] is None
    assert qe.size() == 21 and (qe.getVar1(20), qe.getVar2(20)) == (X, Y)
    expected = value_of(X * Z) + value_of(big)
    assert value_of(qe) == pytest.approx(expected)
    duplicate = qe.copy()
    qe._flatten()
    linear, coeffs, vars1, vars2, pending = _fields(qe)
    assert pending is None and len(coeffs) == len(vars1) == len(vars2) == 21
    assert _fields(linear)[3] is None
    assert value_of(qe) == pytest.approx(expected) == pytest.approx(value_of(duplicate))
    qe += qe
    assert value_of(qe) == pytest.approx(2 * expected)


# ---- Var and the constraint objects


def test_var_fields():
    v = Var()
    assert (v._cmodel, v._model, v._colno, v.__cindex__()) == (None, None, -1, -1)
    capsule, model = object(), object()
    v._cmodel, v._model, v._colno = capsule, model, 12
    assert (v._cmodel, v._model, v.__cindex__()) == (capsule, model, 12)
    assert (Var._typename, Var._typeenum) == ("Var", 1)
    with pytest.raises(TypeError):
        Var(1)


@pytest.mark.parametrize("value, error", [(2**31, OverflowError), (1.0, TypeError),
                                          ("3", TypeError)])
def test_var_column_fits_32_bits(value, error):
    with pytest.raises(error):
        Var()._colno = value


ELEMENTS = {
    "Var": (Var, "_colno", "Var", 1),
    "Constr": (core.Constr, "_rowno", "Constr", 2),
    "QConstr": (QConstr, "_qconstrno", "QConstr", 4),
    "GenConstr": (GenConstr, "_genconstrno", "GenConstr", 5),
    "SOS": (SOS, "_sosno", "SOS", 3),
}


@pytest.mark.parametrize("cls, field, typename, typeenum", ELEMENTS.values(), ids=ELEMENTS.keys())
def test_element_attributes_go_to_the_attribute_module(monkeypatch, cls, field, typename, typeenum):
    calls = []
    monkeypatch.setattr(propaccess, "_getattr", lambda obj, name: calls.append((obj, name)) or 1.5)
    monkeypatch.setattr(propaccess, "_setattr", lambda obj, name, v: calls.append((obj, name, v)))
    element = cls()
    setattr(element, field, 4)
    assert (element.__cindex__(), element._typename, element._typeenum) == (4, typename, typeenum)
    assert element._cmodel is None and element._model is None
    assert element.LB == 1.5
    element.UB = 7
    assert calls == [(element, "LB"), (element, "UB", 7)]
    with pytest.raises(AttributeError):
        element._missing
    assert not hasattr(element, "__array_interface__") and len(calls) == 2


class Incomparable:
    def __eq__(self, other):
        raise AssertionError("compared")

    __lt__ = __eq__

    def __repr__(self):
        return "Incomparable()"


@pytest.mark.parametrize("element", [Constr, QConstr, GenConstr])
def test_element_repr_shows_an_index_that_is_no_int_without_comparing_it(element):
    e = element()
    assert repr(e) == f"<quorixpy.{element.__name__} *awaiting model update*>"
    setattr(e, e._indexfield, Incomparable())
    assert repr(e) == f"<quorixpy.{element.__name__} Incomparable()>"


def test_var_text_uses_the_name_in_a_model(fake_attributes):
    v = Var()
    assert str(v) == "*awaiting model update*"
    v._colno = 3
    assert str(v) == "C3"
    v._cmodel = object()
    assert (str(v), repr(v)) == ("v3", "<quorixpy.Var v3>")
    v._colno = -2
    assert str(v) == "*removed*"


def test_variables_of_a_solved_model(solved):
    x = solved.getVars()  # solution values 1, 3 and 2
    assert (2 * x[0] + x[1] - 1).getValue() == 4.0
    assert (x[0] * x[1] + x[2] + 0.5).getValue() == 5.5
    assert str(x[0] + x[2]) == "1.0 x0 + 1.0 x2"
    x[1].UB = 8.0
    assert (x[1].UB, x[1].X) == (8.0, 3.0)


def test_temp_constr():
    constr = TempConstr(X, QRX.LESS_EQUAL, 4)
    assert (constr._lhs, constr._sense, constr._rhs) == (X, QRX.LESS_EQUAL, 4)
    with pytest.raises(TypeError, match="a constraint has no truth value"):
        if constr:
            pass


# ---- expression trees and NLExpr


NODES = {f"_from_{op}": arity for op, arity in [
    ("plus", 3), ("minus", 2), ("multiply", 2), ("divide", 2), ("pow", 2), ("signpow", 2),
    ("uminus", 1), ("square", 1), ("sqrt", 1), ("exp", 1), ("log", 1), ("log2", 1),
    ("log10", 1), ("logistic", 1), ("sin", 1), ("cos", 1), ("tan", 1), ("tanh", 1)]}


@pytest.mark.parametrize("name, arity", NODES.items(), ids=NODES.keys())
def test_node_constructors_keep_their_children(name, arity):
    children = [_ExprTree._from_var(v) for v in (X, Y, Z)[:arity]]
    node = getattr(_ExprTree, name)(*children)
    assert node._op == name[len("_from_"):]
    assert len(node._children) == arity
    assert all(a is b for a, b in zip(node._children, children))
    with pytest.raises(TypeError):
        getattr(_ExprTree, name)(*children[:-1], X)  # a Var is not a tree


def test_leaf_constructors():
    assert (_ExprTree._from_constant(np.int64(3))._value, _ExprTree._from_var(X)._value) == (3.0, X)
    assert _ExprTree._from_plus()._children == ()
    for bad in ("1.5", X, np.array([1.0, 2.0])):
        with pytest.raises(TypeError):
            _ExprTree._from_constant(bad)
    with pytest.raises(TypeError):
        _ExprTree._from_var(1.0)


def test_trees_cannot_be_changed():
    node = _ExprTree._from_sqrt(_ExprTree._from_var(X))
    for name in ("_op", "_children", "_value", "other"):
        with pytest.raises(AttributeError):
            setattr(node, name, None)
    with pytest.raises(AttributeError):
        del node._op


def test_trees_take_the_terms_at_call_time():
    le = X + 2 * Y + 1
    le += long_linexpr()
    tree = _ExprTree._from_linexpr(le)
    terms = _ExprTree._linexpr_terms(le)
    text = str(tree)
    assert len(terms) == 23 and tree._op == "plus"
    qe = X * Y + 2 * Z
    qterms = _ExprTree._quadexpr_terms(qe)
    le.clear()
    qe.clear()
    assert str(tree) == text and len(qterms) == 2
    assert [str(t) for t in qterms] == ["2.0 * C2", "C0 * C1"]


def test_term_trees():
    terms = _ExprTree._linexpr_terms(X + 3 * Y - 2)
    assert [t._op for t in terms] == ["variable", "multiply", "constant"]
    assert _ExprTree._linexpr_terms(LinExpr()) == []


def test_nlexpr_holds_its_tree():
    tree = _ExprTree._from_var(X)
    nle = NLExpr(tree)
    assert nle._root is tree
    other = _ExprTree._from_exp(tree)
    duplicate = nle.copy()
    nle._root = other
    assert str(nle) == "exp(C0)" and duplicate._root is tree
    with pytest.raises(TypeError):
        NLExpr(X)


def test_nlexpr_factories():
    a, b = NLExpr._from_var(X), NLExpr._from_constant(2)
    total = NLExpr._from_plus(a, b)
    roots = total._root._children
    a._root = _ExprTree._from_var(Y)
    assert roots[0]._value is X and roots[1]._value == 2.0 and total._root._children == roots
    assert NLExpr._from_plus()._root._children == ()


COERCIONS = {
    "number": (2.5, "2.5"),
    "Var": (X, "C0"),
    "LinExpr": (X + 1, "C0 + 1.0"),
    "QuadExpr": (X * Y + Z, "C2 + (C0 * C1)"),
}


@pytest.mark.parametrize("value, text", COERCIONS.values(), ids=COERCIONS.keys())
def test_coerce_to_exprtree(value, text):
    assert str(NLExpr._coerce_to_exprtree(value)) == text


def test_coerce_an_nlexpr_gives_its_root():
    nle = NLExpr._from_var(X)
    assert NLExpr._coerce_to_exprtree(nle) is nle._root


NL_OPERATIONS = {
    "n + 1": (lambda n: n + 1, "plus", "C0 + 1.0"),
    "1 + n": (lambda n: 1 + n, "plus", "1.0 + C0"),
    "n - x": (lambda n: n - Y, "minus", "C0 - C1"),
    "le - n": (lambda n: (Y + 1) - n, "minus", "(C1 + 1.0) - C0"),
    "n * q": (lambda n: n * (X * Y), "multiply", "C0 * (C0 * C1)"),
    "q * n": (lambda n: (X * Y) * n, "multiply", "(C0 * C1) * C0"),
    "n / 2": (lambda n: n / 2, "divide", "C0 / 2.0"),
    "x / n": (lambda n: Y / n, "divide", "C1 / C0"),
    "n ** 3": (lambda n: n**3, "pow", "C0 ** 3.0"),
    "2 ** n": (lambda n: 2**n, "pow", "2.0 ** C0"),
    "-n": (lambda n: -n, "uminus", "-C0"),
    "n + n": (lambda n: n + n, "plus", "C0 + C0"),
}


@pytest.mark.parametrize("build, op, text", NL_OPERATIONS.values(), ids=NL_OPERATIONS.keys())
def test_nlexpr_operators(build, op, text):
    nle = NLExpr._from_var(X)
    root = nle._root
    result = build(nle)
    assert type(result) is NLExpr and result._root._op == op and str(result) == text
    assert nle._root is root and any(child is root for child in result._root._children)


def test_nlexpr_declines_other_operands():
    nle = NLExpr._from_var(X)
    for other in ("a", None, np.array([1.0])):
        assert nle.__add__(other) is NotImplemented
    with pytest.raises(TypeError):
        pow(nle, 2, 3)


# ---- the module


def test_gen_expr_can_be_a_base_with_instance_attributes():
    class Matrix(GenExpr):
        pass

    m = Matrix()
    m._nlearr = 1
    assert isinstance(NLExpr._from_var(X), GenExpr) and m._nlearr == 1


def test_containers():
    td = core.tupledict([("b", 1), ("a", 2)])
    assert isinstance(td, dict) and list(td) == ["b", "a"]
    assert core.tupledict({"k": 3}) == {"k": 3}
    tl = core.tuplelist(td.keys())
    assert isinstance(tl, list) and tl == ["b", "a"]


def test_reexports():
    import quorixpy._common
    import quorixpy._env
    import quorixpy._exception
    import quorixpy._scalar

    assert core.QuorixError is quorixpy._exception.QuorixError
    assert core._isscalar is quorixpy._common._isscalar
    assert (core.Env, core.quorix) == (quorixpy._env.Env, quorixpy._env.quorix)
    assert (core.Var, core.LinExpr, core.QuadExpr) == (
        quorixpy._scalar.Var, quorixpy._scalar.LinExpr, quorixpy._scalar.QuadExpr)


def test_loading_imports_neither_numpy_nor_the_array_module():
    code = ("import sys, quorixpy._core; "
            "assert 'numpy' not in sys.modules and 'quorixpy._arrayform' not in sys.modules")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
