"""vstack, hstack and concatenate of matrix objects: the result class follows the kinds of the
objects, NumPy does the shape work, expressions are copied into fresh LinExpr and QuadExpr
objects."""
import numpy as np
import pytest
import scipy.sparse as sp

import quorixpy._arrayform as af
from quorixpy._arrayform import MLinExpr, MQuadExpr, MVar
from quorixpy._core import LinExpr, QuadExpr

from helpers import numeric_matrix
from mlinexpr_oracle import cells_of, cells_of_array, ids, make_vars, mvar
from mlinexpr_samples import compact, numbered
from mquadexpr_oracle import cells_of as quad_cells, cells_of_array as quad_cells_of_array
from mquadexpr_samples import (FORMS, TO_FULL, calls as recorded_calls, compact as compact_quad,
                               expr as quadratic, full as full_quad, nonlinear_operands,
                               numpy_side, recording, snapshot)

ROUTINES = {
    "vstack": (af.vstack, np.vstack),
    "hstack": (af.hstack, np.hstack),
    "concatenate": (af.concatenate, np.concatenate),
    "concatenate axis 1": (lambda tup: af.concatenate(tup, axis=1),
                           lambda tup: np.concatenate(tup, axis=1)),
    "concatenate axis None": (lambda tup: af.concatenate(tup, None),
                              lambda tup: np.concatenate(tup, axis=None)),
}


@pytest.mark.parametrize("routine", ROUTINES)
def test_matrix_variables_give_a_matrix_variable_over_the_same_variables(var_pool, routine):
    ours, numpys = ROUTINES[routine]
    x, y = mvar(2, 3, variables=var_pool), mvar(2, 3, start=6, variables=var_pool)
    result = ours((x, y))
    assert type(result) is MVar
    expected = numpys((x._vararr, y._vararr))
    assert result.shape == expected.shape
    assert all(a is b for a, b in zip(result._vararr.flat, expected.flat))
    assert result._vararr is not x._vararr


@pytest.mark.parametrize("routine", ROUTINES)
def test_linear_mixes_give_a_full_expression_of_copies(var_pool, routine):
    ours, numpys = ROUTINES[routine]
    x = mvar(2, 3, variables=var_pool)
    e, oracle = numbered((2, 3), var_pool[6:])
    constants = np.arange(6).reshape(2, 3)
    result = ours([x, e, constants])
    assert type(result) is MLinExpr and not result._is_compact
    expected = numpys((x._vararr, oracle, constants.astype(object)))
    assert cells_of(result) == cells_of_array(expected)
    assert not {id(le) for le in result._learr.flat} & {id(le) for le in e._learr.flat}


def test_a_compact_input_stays_compact_and_keeps_its_value(var_pool):
    c = compact(variables=var_pool)
    before = cells_of(c)
    result = af.hstack((c, c))
    assert c._is_compact and cells_of(c) == before
    assert cells_of(result) == ((6,), before[1] * 2)
    assert len({id(le) for le in result._learr}) == 6


def test_arrays_alone_give_an_expression_of_constants():
    result = af.vstack((np.ones(3), np.zeros(3)))
    assert type(result) is MLinExpr and cells_of(result) == (
        (2, 3), [(1.0, {})] * 3 + [(0.0, {})] * 3)


def test_one_element(var_pool):
    x = mvar(3, variables=var_pool)
    assert af.vstack((x,)).shape == (1, 3) and af.hstack((x,)).shape == (3,)
    assert af.concatenate((x,)).shape == (3,) and x.shape == (3,)


@pytest.mark.parametrize("tup", [
    lambda v: (mvar(3, variables=v), 1.0),
    lambda v: (mvar(3, variables=v), v[5]),
    lambda v: (mvar(3, variables=v), LinExpr()),
    lambda v: (mvar(3, variables=v), [1.0, 2.0, 3.0]),
    lambda v: (mvar(3, variables=v), sp.csr_matrix(np.ones((1, 3)))),
    lambda v: (np.ones(3), "abc"),
])
def test_other_kinds_anywhere_are_refused(var_pool, tup):
    with pytest.raises(ValueError, match="^Invalid types for array manipulation routine$"):
        af.vstack(tup(var_pool))


@pytest.mark.parametrize("function", [af.vstack, af.hstack, af.concatenate])
def test_an_empty_sequence_gets_numpys_error(function):
    with pytest.raises(ValueError) as info:
        function(())
    assert "Invalid types" not in str(info.value)


def test_shape_errors_are_numpys(var_pool):
    with pytest.raises(ValueError):
        af.vstack((mvar(2, 3, variables=var_pool), mvar(4, 2, variables=var_pool)))
    e, oracle = numbered((2,), var_pool)
    with pytest.raises(ValueError):
        af.vstack((e, np.ones(3)))
    assert cells_of(e) == cells_of_array(oracle)


def test_object_arrays_are_refused_by_the_constant_conversion(var_pool):
    with pytest.raises(TypeError):
        af.vstack((mvar(2, variables=var_pool), np.array([1, 2], dtype=object)))


def test_arguments_bind_like_a_python_function(var_pool):
    x = mvar(2, 3, variables=var_pool)
    assert af.concatenate(tup=(x, x), axis=1).shape == (2, 6)
    with pytest.raises(TypeError):
        af.vstack((x,), 0)
    with pytest.raises(TypeError):
        af.hstack(tup=(x,), axis=0)


def test_the_routine_is_looked_up_at_each_call(var_pool, monkeypatch):
    seen = []
    monkeypatch.setattr(af, "_apply_array_manipulation_routine",
                        lambda f, tup: seen.append((f, tup)) or "joined")
    assert af.vstack("t") == "joined" and seen == [(np.vstack, "t")]


def test_copy_learr_of_each_kind(var_pool):
    x = mvar(2, variables=var_pool)
    e, oracle = numbered((2,), var_pool[2:])
    c = compact(variables=var_pool)
    assert cells_of(MLinExpr(af._copy_learr(np.array([1, 2])))) == ((2,), [(1.0, {}), (2.0, {})])
    assert cells_of(MLinExpr(af._copy_learr(x))) == cells_of_array(x._vararr)
    learr = af._copy_learr(e)
    assert cells_of(MLinExpr(learr)) == cells_of_array(oracle) and learr is not e._learr
    assert cells_of(MLinExpr(af._copy_learr(c))) == cells_of(c) and c._is_compact
    with pytest.raises(AttributeError):
        af._copy_learr(1.0)


@pytest.mark.parametrize("name, routine", [("vstack", "vstack(tup)"),
                                           ("hstack", "hstack(tup)"),
                                           ("concatenate", "concatenate(tup, axis=0)")])
def test_docstrings(name, routine):
    doc = getattr(af, name).__doc__
    lines = doc.split("\n")
    assert lines[:3] == ["", "    ROUTINE:", "      " + routine]
    assert "    EXAMPLE" in lines and "    EXAMPLE:" not in lines
    example = lines[lines.index("    EXAMPLE") + 1:]
    assert example[0].startswith("      X =\u00a0model.addMVar(")
    assert example[1].startswith("      Y =\u00a0model.addMVar(")
    assert doc.endswith("\n    ")


class Handle:
    """A stand-in for a constraint handle class: keeps the array it is given."""

    def __init__(self, array):
        self.array = array


@pytest.mark.parametrize("cls, attribute", [("MConstr", "_constrarr"),
                                            ("MQConstr", "_qconstrarr"),
                                            ("MGenConstr", "_constrarr")])
def test_constraint_handles_join_only_their_own_class(monkeypatch, cls, attribute):
    kind = type(cls, (Handle,), {})
    monkeypatch.setattr(af, cls, kind)
    handles = []
    for k in range(2):
        h = kind.__new__(kind)
        setattr(h, attribute, np.array([object(), object()], dtype=object))
        handles.append(h)
    result = af.hstack(handles)
    assert type(result) is kind
    assert list(result.array) == [*getattr(handles[0], attribute), *getattr(handles[1], attribute)]
    with pytest.raises(ValueError, match="Invalid types"):
        af.hstack([handles[0], MVar.fromlist([])])


def test_a_quadratic_member_makes_a_quadratic_mix(var_pool, monkeypatch):
    calls = []

    class Quad:
        def __init__(self, qearr=None, quadparts=None, ndle=None):
            self._qearr, self._ndle = qearr, ndle

    def copy_learr_qearr(obj):
        calls.append(obj)
        n = obj.shape[0]
        return np.full(n, "q", dtype=object), np.array([LinExpr() for _ in range(n)], object)

    monkeypatch.setattr(af, "MQuadExpr", Quad)
    monkeypatch.setattr(af, "_copy_learr_qearr", copy_learr_qearr)
    quad = Quad.__new__(Quad)
    quad.shape = (2,)
    x = mvar(2, variables=var_pool)
    result = af.hstack((x, quad))
    assert type(result) is Quad and calls == [x, quad]
    assert result._qearr.tolist() == ["q"] * 4
    assert type(result._ndle) is MLinExpr and result._ndle.shape == (4,)


def test_a_nonlinear_member_makes_a_nonlinear_mix(var_pool, monkeypatch):
    class Trees:
        @classmethod
        def _coerce_to_exprtree_array(cls, obj):
            return np.full(np.shape(obj) if isinstance(obj, np.ndarray) else obj.shape, "t",
                           dtype=object)

        def __init__(self, nlearr):
            self.nlearr = nlearr

    monkeypatch.setattr(af, "MNLExpr", Trees)
    monkeypatch.setattr(af, "NLExpr", lambda tree: ("nl", tree))
    nl = Trees.__new__(Trees)
    nl.shape = (1,)
    result = af.concatenate((np.ones(2), nl))
    assert type(result) is Trees and result.nlearr.tolist() == [("nl", "t")] * 3


def test_linear_constraint_handles_join_into_one_over_the_same_constraints(model):
    constrs = np.array(model.getConstrs(), dtype=object)
    first, second = af.MConstr(constrs[:1]), af.MConstr(constrs[1:])
    result = af.concatenate((first, second))
    assert type(result) is af.MConstr and result._cmodel is model._cmodel
    assert all(a is b for a, b in zip(result._constrarr, constrs))
    with pytest.raises(ValueError, match="Invalid types"):
        af.vstack((first, MVar.fromlist(model.getVars())))


# ---- quadratic mixes of real expressions

# Each routine with the shape of an operand of n cells along the axis it joins and `width`
# across it; a width of 1 lets every kind hold its compact form.
LAYOUTS = {
    "vstack": (*ROUTINES["vstack"], lambda n, width: (n, width)),
    "hstack": (*ROUTINES["hstack"], lambda n, width: (width, n)),
    "hstack of 1-D": (*ROUTINES["hstack"], lambda n, width: (n,)),
    "concatenate": (*ROUTINES["concatenate"], lambda n, width: (n, width)),
    "concatenate axis 1": (*ROUTINES["concatenate axis 1"], lambda n, width: (width, n)),
    "concatenate axis None": (*ROUTINES["concatenate axis None"], lambda n, width: (width, n)),
}


# The operands beside the expression under test ("q"), made for a shape: "again" is the
# operand before it once more.
KINDS = {
    "compact MQuadExpr": lambda shape_of: compact_quad(triples=2, shape=shape_of(1)),
    "full MQuadExpr": lambda shape_of: full_quad(shape_of(3), seed=2),
    "zero MQuadExpr": lambda shape_of: MQuadExpr.zeros(shape_of(1)),
    "empty MQuadExpr": lambda shape_of: MQuadExpr.zeros(shape_of(0)),
    "compact MLinExpr": lambda shape_of: compact(shape_of(3)),
    "compact MLinExpr of one row": lambda shape_of: compact(shape_of(1)),
    "full MLinExpr": lambda shape_of: numbered(shape_of(2), make_vars(20))[0],
    "MVar": lambda shape_of: mvar(*shape_of(2)),
    "array": lambda shape_of: np.arange(float(np.prod(shape_of(2)))).reshape(shape_of(2)),
}

MIXES = {  # width, operands
    "itself twice": (1, ["q", "again"]),
    "compact MQuadExpr": (1, ["q", "compact MQuadExpr"]),
    "full MQuadExpr": (1, ["full MQuadExpr", "q"]),
    "compact MLinExpr": (1, ["q", "compact MLinExpr"]),
    "full MLinExpr": (1, ["full MLinExpr", "q"]),
    "MVar": (1, ["MVar", "q"]),
    "array": (1, ["q", "array"]),
    "every kind": (1, ["array", "q", "MVar", "empty MQuadExpr", "compact MLinExpr",
                       "full MLinExpr", "full MQuadExpr", "zero MQuadExpr", "compact MQuadExpr",
                       "again"]),
    "wide": (3, ["MVar", "q", "full MLinExpr", "empty MQuadExpr", "array",
                 "compact MLinExpr of one row", "full MQuadExpr"]),
}

QUADRATIC_CASES = [pytest.param(layout, mix, form, id=f"{layout}-{mix}-{form}")
                   for layout in LAYOUTS for mix in MIXES for form in FORMS
                   if form == "full" or MIXES[mix][0] == 1]


def operands(kinds, form, shape_of):
    made = []
    for kind in kinds:
        if kind == "again":
            made.append(made[-1])
        elif kind == "q":
            made.append(quadratic(form, shape_of(1 if form == "compact" else 2), seed=1))
        else:
            made.append(KINDS[kind](shape_of))
    return made


def state(obj):
    """What an operand is worth and how it is held, to tell that stacking left it alone."""
    if isinstance(obj, MQuadExpr):
        return snapshot(obj)
    if isinstance(obj, MLinExpr):
        return obj._is_compact, cells_of(obj)
    if isinstance(obj, MVar):
        return obj.shape, [id(x) for x in obj._vararr.flat]
    return np.array(obj).tolist()


def scalar_ids(obj):
    """The identities of the scalar expressions that a matrix expression holds."""
    if isinstance(obj, MQuadExpr):
        quadratic_ids = set() if obj._is_compact else ids(obj._qearr)
        return quadratic_ids | scalar_ids(obj._ndle)
    if isinstance(obj, MLinExpr) and not obj._is_compact:
        return ids(obj._learr)
    return set()


def check_quadratic_join(ours, numpys, tup):
    """`ours(tup)` is a new full MQuadExpr of NumPy's cells, over scalar expressions of its own,
    and leaves the operands as they were."""
    before = [state(obj) for obj in tup]
    expected = quad_cells_of_array(numpys([numpy_side(obj) for obj in tup]))
    result = ours(tup)
    assert type(result) is MQuadExpr
    assert not result._is_compact and type(result._ndle) is MLinExpr
    assert not result._ndle._is_compact
    assert quad_cells(result) == expected
    own = ids(result._qearr) | ids(result._ndle._learr)
    assert len(own) == 2 * result.size
    assert not own & set().union(*(scalar_ids(obj) for obj in tup))
    assert [state(obj) for obj in tup] == before


@pytest.mark.parametrize("layout, mix, form", QUADRATIC_CASES)
def test_quadratic_mixes_give_a_full_expression_of_copies(layout, mix, form):
    ours, numpys, shape = LAYOUTS[layout]
    width, kinds = MIXES[mix]
    check_quadratic_join(ours, numpys, operands(kinds, form, lambda n: shape(n, width)))


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("linear, quadratic_class", [(0, 1), (1, 0), (0, 0)])
def test_operands_stay_compact_whatever_the_classes_keep(form, linear, quadratic_class,
                                                         keep_compact, keep_quad_compact):
    tup = operands(MIXES["every kind"][1], form, lambda n: (n, 1))
    keep_compact(linear)
    keep_quad_compact(quadratic_class)
    check_quadratic_join(af.vstack, np.vstack, tup)


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("routine, other_shape", [("vstack", (2, 1)), ("vstack", (1,)),
                                                  ("hstack", (2,)),
                                                  ("concatenate axis None", (2, 3))])
def test_zero_dimensional_expressions_join_where_numpy_lifts_them(form, routine, other_shape):
    check_quadratic_join(*ROUTINES[routine], [quadratic(form, (), seed=1),
                                              full_quad(other_shape, seed=2)])


# Arrays join as constants, read as float64 whatever their number type, layout or class.
ARRAYS = {
    "int": lambda shape: np.arange(np.prod(shape)).reshape(shape),
    "bool": lambda shape: np.arange(np.prod(shape)).reshape(shape) % 2 == 0,
    "float32": lambda shape: np.arange(np.prod(shape), dtype=np.float32).reshape(shape),
    "strided": lambda shape: np.arange(2.0 * np.prod(shape)).reshape(2 * shape[0],
                                                                      shape[1])[::2],
    "Fortran order": lambda shape: np.asfortranarray(np.arange(np.prod(shape)).reshape(shape)
                                                     + 0.5),
    "read-only": lambda shape: np.broadcast_to(np.arange(float(shape[1])), shape),
    "numpy.matrix": lambda shape: numeric_matrix(
        "numpy.matrix", np.arange(float(np.prod(shape))).reshape(shape)),
}


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("array", ARRAYS)
def test_numeric_arrays_join_as_constants(form, array):
    width = 1 if form == "compact" else 3
    q = quadratic(form, (1 if form == "compact" else 2, width))
    check_quadratic_join(af.vstack, np.vstack, [q, ARRAYS[array]((2, width))])


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("cells", ["numbers", "Vars", "LinExprs"])
def test_object_arrays_are_refused_by_the_constant_conversion_of_a_quadratic_mix(form, cells):
    shape = (1, 1) if form == "compact" else (2, 3)
    values = {"numbers": lambda n: list(range(n)), "Vars": make_vars,
              "LinExprs": lambda n: [2.0 * x + 1.0 for x in make_vars(n)]}[cells]
    objects = np.empty(np.prod(shape), dtype=object)
    objects[:] = values(int(np.prod(shape)))
    tup = [quadratic(form, shape), objects.reshape(shape), mvar(*shape)]
    before = [state(obj) for obj in tup]
    with pytest.raises(TypeError):
        af.vstack(tup)
    assert [state(obj) for obj in tup] == before


# Shapes that do not fit: NumPy's error, raised after every operand has been copied, so the
# operands keep their values and their forms.
SHAPE_ERRORS = {
    "rows of different widths": ("vstack", [("compact", (1, 1)), ("full", (2, 2))]),
    "columns of different heights": ("hstack", [("full", (2, 1)), ("MLinExpr", (3, 1))]),
    "axis 1 of different heights": ("concatenate axis 1", [("full", (2, 3)), ("MVar", (3, 3))]),
    "one and two dimensions": ("concatenate", [("compact", (1, 1)), ("compact MLinExpr", (3,))]),
    "two and one dimensions": ("hstack", [("full", (2, 3)), ("array", (3,))]),
    "zero dimensions": ("concatenate", [("compact", ()), ("full", ())]),
    "axis out of range": ("concatenate axis 2", [("full", (2, 1)), ("compact", (1, 1))]),
}

ERROR_ROUTINES = {**ROUTINES, "concatenate axis 2": (lambda tup: af.concatenate(tup, axis=2),
                                                     lambda tup: np.concatenate(tup, axis=2))}

ERROR_OPERANDS = {
    "compact": lambda shape: quadratic("compact", shape),
    "full": lambda shape: quadratic("full", shape, seed=3),
    "MLinExpr": lambda shape: numbered(shape, make_vars(20))[0],
    "compact MLinExpr": lambda shape: compact((shape[0],), parts=2),
    "MVar": lambda shape: mvar(*shape),
    "array": lambda shape: np.ones(shape),
}


@pytest.mark.parametrize("case", SHAPE_ERRORS)
def test_shapes_that_do_not_fit_get_numpys_error(case):
    routine, specs = SHAPE_ERRORS[case]
    ours, numpys = ERROR_ROUTINES[routine]
    tup = [ERROR_OPERANDS[kind](shape) for kind, shape in specs]
    with pytest.raises(ValueError) as theirs:
        numpys([numpy_side(obj) for obj in tup])
    before = [state(obj) for obj in tup]
    with pytest.raises(ValueError) as info:
        ours(tup)
    assert type(info.value) is type(theirs.value) and str(info.value) == str(theirs.value)
    assert [state(obj) for obj in tup] == before


@pytest.mark.parametrize("other", ["Var", "LinExpr", "QuadExpr", "NLExpr", "number", "list",
                                   "sparse"])
def test_other_kinds_beside_a_quadratic_expression_are_refused_before_any_copy(other):
    q = quadratic("compact", (1, 1))
    operand = {**nonlinear_operands(), "number": 1.0, "list": [[1.0]],
               "sparse": sp.csr_matrix(np.ones((1, 1)))}[other]
    with pytest.raises(ValueError, match="^Invalid types for array manipulation routine$"):
        af.vstack((q, full_quad((1, 1)), operand))
    assert len(q._quadparts) == 2  # not even merged


@pytest.mark.parametrize("form", FORMS)
def test_a_subclass_is_copied_through_its_own_methods_into_the_class_itself(form):
    r = recording(form)
    expected = quad_cells_of_array(np.vstack((numpy_side(r), np.ones(r.shape))))
    recorded_calls.clear()
    result = af.vstack((r, np.ones(r.shape)))
    assert recorded_calls == (TO_FULL if form == "compact" else ["_copy_full"])
    assert type(result) is MQuadExpr and quad_cells(result) == expected


COPY_KINDS = {
    "array": lambda: np.arange(6.0).reshape(2, 3),
    "MVar": lambda: mvar(2, 3),
    "compact MLinExpr": lambda: compact(parts=2),
    "full MLinExpr": lambda: numbered((2, 3), make_vars(6))[0],
    "compact MQuadExpr": lambda: quadratic("compact", (1,)),
    "full MQuadExpr": lambda: quadratic("full", (2, 3)),
}


@pytest.mark.parametrize("kind", COPY_KINDS)
def test_copy_learr_qearr_splits_each_kind_into_fresh_quadratic_and_linear_cells(kind):
    obj = COPY_KINDS[kind]()
    before = state(obj)
    qearr, learr = af._copy_learr_qearr(obj)
    assert qearr.shape == learr.shape == obj.shape
    assert all(type(c) is QuadExpr for c in qearr.flat)
    assert all(type(c) is LinExpr for c in learr.flat)
    joined = MQuadExpr(qearr=qearr, ndle=MLinExpr(learr))
    assert quad_cells(joined) == quad_cells_of_array(numpy_side(obj))
    assert not (ids(qearr) | ids(learr)) & scalar_ids(obj)
    assert state(obj) == before


@pytest.mark.parametrize("obj, error", [(1.0, AttributeError),
                                        (type("Compact", (), {"_is_compact": True})(),
                                         AssertionError)])
def test_copy_learr_qearr_of_another_kind(obj, error):
    with pytest.raises(error):
        af._copy_learr_qearr(obj)
