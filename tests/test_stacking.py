"""vstack, hstack and concatenate of matrix objects: the result class follows the kinds of the
objects, NumPy does the shape work, expressions are copied into fresh LinExpr objects."""
import numpy as np
import pytest
import scipy.sparse as sp

import quorixpy._arrayform as af
from quorixpy._arrayform import MLinExpr, MVar
from quorixpy._core import LinExpr

from mlinexpr_oracle import cells_of, cells_of_array
from mlinexpr_samples import compact, numbered

ROUTINES = {
    "vstack": (af.vstack, np.vstack),
    "hstack": (af.hstack, np.hstack),
    "concatenate": (af.concatenate, np.concatenate),
    "concatenate axis 1": (lambda tup: af.concatenate(tup, axis=1),
                           lambda tup: np.concatenate(tup, axis=1)),
    "concatenate axis None": (lambda tup: af.concatenate(tup, None),
                              lambda tup: np.concatenate(tup, axis=None)),
}


def mvar(v, shape, start=0):
    n = int(np.prod(shape))
    return MVar(np.array(v[start:start + n], dtype=object).reshape(shape))


@pytest.mark.parametrize("routine", ROUTINES)
def test_matrix_variables_give_a_matrix_variable_over_the_same_variables(v, routine):
    ours, numpys = ROUTINES[routine]
    x, y = mvar(v, (2, 3)), mvar(v, (2, 3), 6)
    result = ours((x, y))
    assert type(result) is MVar
    expected = numpys((x._vararr, y._vararr))
    assert result.shape == expected.shape
    assert all(a is b for a, b in zip(result._vararr.flat, expected.flat))
    assert result._vararr is not x._vararr


@pytest.mark.parametrize("routine", ROUTINES)
def test_linear_mixes_give_a_full_expression_of_copies(v, routine):
    ours, numpys = ROUTINES[routine]
    x = mvar(v, (2, 3))
    e, oracle = numbered((2, 3), v[6:])
    constants = np.arange(6).reshape(2, 3)
    result = ours([x, e, constants])
    assert type(result) is MLinExpr and not result._is_compact
    expected = numpys((x._vararr, oracle, constants.astype(object)))
    assert cells_of(result) == cells_of_array(expected)
    assert not {id(le) for le in result._learr.flat} & {id(le) for le in e._learr.flat}


def test_a_compact_input_stays_compact_and_keeps_its_value(v):
    c = compact(v)
    before = cells_of(c)
    result = af.hstack((c, c))
    assert c._is_compact and cells_of(c) == before
    assert cells_of(result) == ((6,), before[1] * 2)
    assert len({id(le) for le in result._learr}) == 6


def test_arrays_alone_give_an_expression_of_constants():
    result = af.vstack((np.ones(3), np.zeros(3)))
    assert type(result) is MLinExpr and cells_of(result) == (
        (2, 3), [(1.0, {})] * 3 + [(0.0, {})] * 3)


def test_one_element(v):
    x = mvar(v, (3,))
    assert af.vstack((x,)).shape == (1, 3) and af.hstack((x,)).shape == (3,)
    assert af.concatenate((x,)).shape == (3,) and x.shape == (3,)


@pytest.mark.parametrize("tup", [
    lambda v: (mvar(v, (3,)), 1.0),
    lambda v: (mvar(v, (3,)), v[5]),
    lambda v: (mvar(v, (3,)), LinExpr()),
    lambda v: (mvar(v, (3,)), [1.0, 2.0, 3.0]),
    lambda v: (mvar(v, (3,)), sp.csr_matrix(np.ones((1, 3)))),
    lambda v: (np.ones(3), "abc"),
])
def test_other_kinds_anywhere_are_refused(v, tup):
    with pytest.raises(ValueError, match="^Invalid types for array manipulation routine$"):
        af.vstack(tup(v))


@pytest.mark.parametrize("function", [af.vstack, af.hstack, af.concatenate])
def test_an_empty_sequence_gets_numpys_error(function):
    with pytest.raises(ValueError) as info:
        function(())
    assert "Invalid types" not in str(info.value)


def test_shape_errors_are_numpys(v):
    with pytest.raises(ValueError):
        af.vstack((mvar(v, (2, 3)), mvar(v, (4, 2))))
    e, oracle = numbered((2,), v)
    with pytest.raises(ValueError):
        af.vstack((e, np.ones(3)))
    assert cells_of(e) == cells_of_array(oracle)


def test_object_arrays_are_refused_by_the_constant_conversion(v):
    with pytest.raises(TypeError):
        af.vstack((mvar(v, (2,)), np.array([1, 2], dtype=object)))


def test_arguments_bind_like_a_python_function(v):
    x = mvar(v, (2, 3))
    assert af.concatenate(tup=(x, x), axis=1).shape == (2, 6)
    with pytest.raises(TypeError):
        af.vstack((x,), 0)
    with pytest.raises(TypeError):
        af.hstack(tup=(x,), axis=0)


def test_the_routine_is_looked_up_at_each_call(v, monkeypatch):
    seen = []
    monkeypatch.setattr(af, "_apply_array_manipulation_routine",
                        lambda f, tup: seen.append((f, tup)) or "joined")
    assert af.vstack("t") == "joined" and seen == [(np.vstack, "t")]


def test_copy_learr_of_each_kind(v):
    x = mvar(v, (2,))
    e, oracle = numbered((2,), v[2:])
    c = compact(v)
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


def test_a_quadratic_member_makes_a_quadratic_mix(v, monkeypatch):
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
    x = mvar(v, (2,))
    result = af.hstack((x, quad))
    assert type(result) is Quad and calls == [x, quad]
    assert result._qearr.tolist() == ["q"] * 4
    assert type(result._ndle) is MLinExpr and result._ndle.shape == (4,)


def test_a_nonlinear_member_makes_a_nonlinear_mix(v, monkeypatch):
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
