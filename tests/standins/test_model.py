"""The Python stand-ins: the QRX constants, environments and the model."""
import gc
import math
import os
import re

import pytest

from quorixpy._env import Env, quorix
from quorixpy._qrx import QRX

HEADER = os.path.join(
    os.path.dirname(__file__), "..", "..", "standins", "libquorix130", "include", "quorix130.h"
)


@pytest.fixture
def Model(core):
    from quorixpy._model import Model

    return Model


# ---- QRX


def test_codes_and_values_equal_the_library_macros():
    with open(HEADER) as f:
        macros = dict(re.findall(r"#define QRX_(\w+) (\S+)", f.read()))
    for name, value in macros.items():
        if name.startswith(("ATTRTYPE_", "ATTRCLASS_", "BATCHATTR_")):
            continue
        expected = float(value) if "e" in value else int(value)
        assert getattr(QRX, name) == expected
        if name.startswith("ERROR_"):
            assert getattr(QRX.Error, name[len("ERROR_"):]) == expected


def test_constants_the_system_reads():
    assert (QRX.LESS_EQUAL, QRX.GREATER_EQUAL, QRX.EQUAL) == ("<", ">", "=")
    assert (QRX.INFINITY, QRX.UNDEFINED, QRX.MAXINT) == (1e100, 1e101, 2**31 - 1)
    assert (QRX.MINIMIZE, QRX.MAXIMIZE) == (1, -1)
    assert QRX.INTERNAL not in vars(QRX.Error).values()
    assert "LB" in QRX.attr.__doc__


# ---- Env


def test_env_holds_a_live_handle_until_disposed(platform):
    env = Env()
    handle = env._cenv
    assert platform.is_live(handle) and not platform.is_freed(handle)
    env.dispose()
    assert env._cenv is None and not platform.is_live(handle) and platform.is_freed(handle)
    env.dispose()


def test_env_whose_creation_failed_has_no_handle(platform):
    platform.fail_next("QRXloadenv", QRX.ERROR_OUT_OF_MEMORY)
    assert Env()._cenv is None


def test_dropped_env_frees_its_handle(platform):
    handle = Env()._cenv
    gc.collect()
    assert not platform.is_live(handle)


def test_default_env_is_made_once_and_again_when_unusable(platform, monkeypatch):
    monkeypatch.setattr(quorix, "_defaultenv", None)
    platform.fail_next("QRXloadenv", QRX.ERROR_OUT_OF_MEMORY)
    assert quorix._getdefaultenv()._cenv is None
    first = quorix._getdefaultenv()
    assert first._cenv is not None
    assert quorix._getdefaultenv() is first
    first.dispose()
    assert quorix._getdefaultenv() is not first


# ---- Model


def test_model_owns_a_named_handle(platform, env, Model):
    model = Model("mine", env)
    assert platform.get_attr(model._cmodel, "ModelName") == "mine"
    assert model._env is env
    default = Model()
    assert default._env is quorix._getdefaultenv()


def test_model_creation_failure_raises_with_the_environment_text(platform, core, env, Model):
    platform.fail_next("QRXnewmodel", QRX.ERROR_OUT_OF_MEMORY, "no room")
    with pytest.raises(core.QuorixError) as info:
        Model("x", env)
    assert (info.value.errno, info.value.message) == (QRX.ERROR_OUT_OF_MEMORY, "no room")


def test_variables_wait_for_the_update(platform, env, Model):
    model = Model("m", env)
    x = model.addVar(lb=-1.0, ub=math.inf, obj=2.0, vtype="I", name="x")
    y = model.addVar(lb=-math.inf)
    assert (x._colno, y._colno) == (-1, -1)
    assert (x._cmodel, x._model) == (model._cmodel, model)
    assert model.getVars() == []
    model.update()
    assert (x._colno, y._colno) == (0, 1)
    assert model.getVars() == [x, y]
    stored = [platform.get_attr(model._cmodel, a, 0) for a in ("LB", "UB", "Obj", "VType", "VarName")]
    assert stored == [-1.0, QRX.INFINITY, 2.0, "I", "x"]
    assert platform.get_attr(model._cmodel, "LB", 1) == -QRX.INFINITY


def test_constraints_move_every_term_to_the_left(platform, core, env, Model):
    model = Model("m", env)
    x, y, z = (model.addVar(name=n) for n in "xyz")
    model.update()
    w = model.addVar()  # pending: referenced by its coming position
    c = model.addConstr(core.TempConstr(2.0 * x + 1.0, QRX.GREATER_EQUAL, y - w + 4.0), "c")
    d = model.addConstr(core.TempConstr(z, QRX.EQUAL, 3.0))
    assert (c._rowno, d._rowno) == (-1, -1)
    model.update()
    assert (c._rowno, d._rowno) == (0, 1)
    assert model.getConstrs() == [c, d]
    assert platform.constr_terms(model._cmodel, 0) == [(0, 2.0), (1, -1.0), (3, 1.0)]
    assert [platform.get_attr(model._cmodel, a, 0) for a in ("RHS", "Sense", "ConstrName")] == [
        3.0, ">", "c"
    ]
    assert platform.constr_terms(model._cmodel, 1) == [(2, 1.0)]
    assert platform.get_attr(model._cmodel, "RHS", 1) == 3.0


def test_constraints_refuse_variables_not_in_the_model(core, env, Model, model):
    other = Model("other", env)
    foreign = other.addVar()
    x = model.getVars()[0]
    model.remove(x)
    for var in (foreign, x):
        with pytest.raises(core.QuorixError) as info:
            model.addConstr(core.TempConstr(var, QRX.LESS_EQUAL, 1.0))
        assert (info.value.errno, info.value.message) == (QRX.ERROR_NOT_IN_MODEL, "Variable not in model")
    with pytest.raises(TypeError):
        model.addConstr(core.TempConstr(object(), QRX.LESS_EQUAL, 1.0))


def test_library_failures_raise_with_the_model_text(platform, core, model):
    for function, call in (
        ("QRXaddvar", model.addVar),
        ("QRXupdatemodel", model.update),
        ("QRXdelvars", lambda: model.remove(model.getVars()[0])),
    ):
        platform.fail_next(function, QRX.ERROR_INVALID_ARGUMENT, function + " failed")
        with pytest.raises(core.QuorixError) as info:
            call()
        assert (info.value.errno, info.value.message) == (
            QRX.ERROR_INVALID_ARGUMENT,
            function + " failed",
        )
    assert [v._colno for v in model.getVars()] == [0, 1, 2]
    assert platform.pending(model._cmodel)["vars"] == 0


def test_a_failed_update_keeps_elements_pending(platform, core, model):
    x = model.addVar()
    platform.fail_next("QRXupdatemodel", QRX.ERROR_OUT_OF_MEMORY)
    with pytest.raises(core.QuorixError):
        model.update()
    assert x._colno == -1
    model.update()
    assert x._colno == 3


def test_removal_marks_at_once_and_renumbers_at_the_update(platform, model):
    x0, x1, x2 = model.getVars()
    c0, c1 = model.getConstrs()
    model.remove(x0)
    model.remove(c0)
    model.remove(x0)  # a second removal changes nothing
    assert (x0._colno, c0._rowno) == (-2, -2)
    assert model.getVars() == [x1, x2]
    assert platform.get_attr(model._cmodel, "NumVars") == 3
    model.update()
    assert (x1._colno, x2._colno, c1._rowno) == (0, 1, 0)
    assert platform.get_attr(model._cmodel, "NumVars") == 2
    assert platform.constr_terms(model._cmodel, 0) == [(0, 1.0), (1, -1.0)]
    assert x0._cmodel is model._cmodel  # it still names its model


def test_removal_refuses_pending_foreign_and_unknown_objects(core, env, Model, model):
    with pytest.raises(core.QuorixError) as info:
        model.remove(model.addVar())
    assert info.value.message == "Var has not yet been added to the model"
    other = Model("other", env)
    other.addVar()
    other.update()
    with pytest.raises(core.QuorixError) as info:
        model.remove(other.getVars()[0])
    assert (info.value.errno, info.value.message) == (QRX.ERROR_NOT_IN_MODEL, "Var not in model")
    with pytest.raises(TypeError):
        model.remove("x0")


def test_owns_only_its_own_elements(core, env, Model, model):
    other = Model("other", env)
    assert model._owns(model.getVars()[0])
    assert not model._owns(other.addVar())
    assert not model._owns(core.Var())
    assert not model._owns(object())


def test_nonlinear_constraints_become_general_constraints(platform, core, model):
    x = model.getVars()[0]
    expression = object()
    g = model.addGenConstrNL(x, expression, "nl")
    assert isinstance(g, core.GenConstr)
    assert (g._genconstrno, g._cmodel, g._model) == (-1, model._cmodel, model)
    model.update()
    assert g._genconstrno == 0
    stored = [platform.get_attr(model._cmodel, a, 0) for a in ("GenConstrType", "GenConstrName")]
    assert stored == [QRX.GENCONSTR_NL, "nl"]


def test_quadratic_constraints_are_owned_and_renumbered_like_the_others(platform, core, model):
    x0, x1, x2 = model.getVars()
    q0 = model.addQConstr(core.TempConstr(x0 * x1 + 1.0, QRX.LESS_EQUAL, 3.0), "q0")
    q1 = model.addQConstr(core.TempConstr(2.0, QRX.GREATER_EQUAL, x2 * x2 - x0 + 0.5))
    assert isinstance(q0, core.QConstr)
    assert (q0._qconstrno, q1._qconstrno, q0._cmodel, q0._model) == (-1, -1, model._cmodel, model)
    model.update()
    assert (q0._qconstrno, q1._qconstrno) == (0, 1)
    stored = [[platform.get_attr(model._cmodel, a, i) for a in ("QCRHS", "QCSense", "QCName")]
              for i in range(2)]
    assert stored == [[2.0, "<", "q0"], [-1.5, ">", ""]]
    model.remove(q0)
    assert q0._qconstrno == -2
    model.update()
    assert (q0._qconstrno, q1._qconstrno) == (-2, 0)
    assert platform.get_attr(model._cmodel, "NumQConstrs") == 1
    with pytest.raises(TypeError):
        model.addQConstr(core.TempConstr(object(), QRX.LESS_EQUAL, 1.0))


def test_dispose_frees_the_handle_and_detaches_every_element(platform, core, model):
    handle = model._cmodel
    x0, x1, _ = model.getVars()
    model.remove(x0)
    model.update()  # x0 leaves the model's lists
    pending = model.addVar()
    g = model.addGenConstrNL(x1, None)
    model.dispose()
    assert not platform.is_live(handle)
    assert model._cmodel is None
    for element in (x0, x1, pending, g, *model._elements["Constr"]):
        assert element._cmodel is None
    model.dispose()
    with pytest.raises(core.QuorixError):
        model.addVar()


def test_failed_dispose_keeps_the_model(platform, core, model):
    platform.fail_next("QRXfreemodel", QRX.ERROR_OUT_OF_MEMORY)
    with pytest.raises(core.QuorixError):
        model.dispose()
    assert platform.is_live(model._cmodel)
    assert model.getVars()[0]._cmodel is model._cmodel


def test_dropped_model_frees_its_handle(platform, env, Model):
    model = Model("m", env)
    model.addVar()
    handle = model._cmodel
    del model
    gc.collect()
    assert not platform.is_live(handle)


def test_model_over_a_loaded_handle_makes_its_elements_on_demand(platform, qrxlib, env, Model):
    import ctypes

    handle = ctypes.c_void_p()
    code = qrxlib.QRXXloadmodel(
        qrxlib.raw(env._cenv), ctypes.byref(handle), b"loaded", 2, 1, 1, 0.0, None,
        qrxlib.chars(b"<"), qrxlib.doubles([1.0]), (ctypes.c_uint64 * 2)(0, 1),
        qrxlib.ints([1, 0]), qrxlib.ints([0]), qrxlib.doubles([5.0]), None, None, None, None,
        None,
    )
    assert code == 0
    model = Model(cmodel=qrxlib.capsule(handle.value), env=env)
    assert model._env is env
    x0, x1 = model.getVars()
    assert (x0._colno, x1._colno, x0._model) == (0, 1, model)
    assert model.getVars() == [x0, x1]  # made once
    (c0,) = model.getConstrs()
    y = model.addVar()
    model.update()
    assert (c0._rowno, y._colno) == (0, 2)
    model.dispose()
    assert not platform.is_live(qrxlib.capsule(handle.value))


def test_solved_fixture_values_reach_the_library(platform, solved, solution):
    cmodel = solved._cmodel
    assert [platform.get_attr(cmodel, "X", j) for j in range(3)] == solution["X"]
    assert [platform.get_attr(cmodel, "Pi", i) for i in range(2)] == solution["Pi"]
    assert platform.get_attr(cmodel, "ObjVal") == solution["ObjVal"]
