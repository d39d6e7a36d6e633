"""Attribute access of quorixpy._propaccess: information, single and list reads and writes,
infinity mapping, prefetch and attribute-name lists, against the stand-in library."""
import ctypes
import inspect
import math

import numpy as np
import pytest

from helpers import run_python
from quorixpy import _propaccess as pa
from quorixpy._exception import QuorixError
from quorixpy._qrx import QRX

INF = math.inf


class Handle:
    """What the matrix classes hand to the list and prefetch calls: the model capsule, the
    class name for messages and the object class of its elements."""

    def __init__(self, cmodel, typename="MVar", typeenum=1):
        self._cmodel = cmodel
        self._typename = typename
        self._typeenum = typeenum


class Element:
    """A scalar element whose index the test chooses."""

    def __init__(self, cmodel, index, typename="Var", typeenum=1):
        self._cmodel = cmodel
        self._typename = typename
        self._typeenum = typeenum
        self.index = index

    def __cindex__(self):
        return self.index


@pytest.fixture
def x(model):
    return model.getVars()


@pytest.fixture
def c(model):
    return model.getConstrs()


@pytest.fixture
def mvar(model):
    return Handle(model._cmodel)


@pytest.fixture
def mconstr(model):
    return Handle(model._cmodel, "MConstr", 2)


def library_calls(platform, part):
    """How often the library's attribute functions whose names contain `part` were called."""
    return sum(platform.calls(name) for name, _ in platform.functions() if part in name)


def stored(platform, model, name, element=None):
    return platform.get_attr(model._cmodel, name, element)


# ---- Loading


FUNCTIONS = {
    "_geterrormsg": "(obj)",
    "_getattrinfo": "(obj, attrname)",
    "_getattr": "(obj, attrname, is_model=False)",
    "_gettypedattrlist": "(obj, attrname, attrtype, inputlist)",
    "_setattr": "(obj, attrname, newval, is_model=False)",
    "_settypedattrlist": "(obj, attrname, attrtype, indlist, newval)",
    "_prefetchattr": "(obj, attrname, is_model=False)",
    "_attrlist": "(cmodel, type)",
}


def test_functions_in_order_with_signatures_and_no_docstrings():
    created = [name for name in vars(pa) if name in FUNCTIONS]
    assert created == list(FUNCTIONS)
    for name, signature in FUNCTIONS.items():
        function = getattr(pa, name)
        assert str(inspect.signature(function)) == signature
        assert function.__doc__ is None


def test_imported_names_are_module_globals():
    from quorixpy import _common

    assert pa.QuorixError is QuorixError
    assert pa.QRX is QRX
    for name in ("_bytestostring", "_isscalar", "_stringtobytes"):
        assert getattr(pa, name) is getattr(_common, name)
    assert not hasattr(pa, "__native_exports__")


@pytest.mark.parametrize(
    "source, name",
    [
        ("quorixpy._exception", "_get_env_errormsg_string"),
        ("quorixpy._exception", "_get_model_errormsg_string"),
        ("quorixpy._common", "_ptr"),
    ],
)
def test_load_fails_without_a_native_import(source, name):
    code = f"""
        import importlib
        table = importlib.import_module({source!r}).__native_exports__
        del table[{name!r}]
        import quorixpy._propaccess
    """
    proc = run_python(code)
    assert proc.returncode != 0
    assert f"ImportError: {source} does not export expected C function {name}" in proc.stderr


# ---- Attribute information and error texts


@pytest.mark.parametrize(
    "name, info",
    [("LB", (2, 1, 1)), ("X", (2, 1, 0)), ("VType", (0, 1, 1)), ("VarName", (3, 1, 1)),
     ("Sense", (0, 2, 1)), ("NumVars", (1, 0, 0)), ("GenConstrName", (3, 5, 1))],
)
def test_getattrinfo_gives_type_class_and_settable_as_ints(mvar, name, info):
    result = pa._getattrinfo(mvar, name)
    assert result == info
    assert type(result) is tuple and all(type(v) is int for v in result)


def test_getattrinfo_of_an_unknown_name_holds_no_library_text(platform, mvar):
    with pytest.raises(AttributeError) as raised:
        pa._getattrinfo(mvar, "Nope")
    assert str(raised.value) == "'quorixpy.MVar' object has no attribute 'Nope'"
    assert platform.calls("QRXgetattrinfo") == 1


def test_getattrinfo_errors_of_the_object_pass_through(model):
    with pytest.raises(AttributeError, match="_cmodel"):
        pa._getattrinfo(object(), "LB")
    with pytest.raises(ValueError):
        pa._getattrinfo(Handle(42), "LB")


def test_geterrormsg_takes_the_model_text_before_the_environment_text(platform, model, env):
    platform.fail_next("QRXnewmodel", 3, "environment text")
    assert platform.newmodel(env._cenv, "refused")[0] == 3
    platform.fail_next("QRXgetintattr", 3, "model text")
    assert platform.getintattr(model._cmodel, "NumVars")[0] == 3

    both = Handle(model._cmodel)
    both._cenv = env._cenv
    only_env = type("EnvLike", (), {"_cenv": env._cenv})()
    assert pa._geterrormsg(both) == "model text"
    assert pa._geterrormsg(model) == "model text"
    assert pa._geterrormsg(only_env) == "environment text"
    assert pa._geterrormsg(object()) == ""
    assert pa._geterrormsg(Handle(None)) == "No model"


def test_geterrormsg_lets_other_lookup_errors_and_bad_capsules_through():
    class Broken:
        @property
        def _cmodel(self):
            raise RuntimeError("broken")

    with pytest.raises(RuntimeError, match="broken"):
        pa._geterrormsg(Broken())
    with pytest.raises(ValueError):
        pa._geterrormsg(Handle("not a capsule"))


# ---- Single reads and writes


@pytest.mark.parametrize(
    "level, name, expected",
    [
        ("var", "VType", "C"),
        ("var", "BranchPriority", 0),
        ("var", "Obj", 1.0),
        ("var", "VarName", "x1"),
        ("constr", "Sense", ">"),
        ("constr", "Lazy", 0),
        ("constr", "RHS", 1.0),
        ("constr", "ConstrName", "c1"),
        ("model", "NumVars", 3),
        ("model", "ObjCon", 0.0),
        ("model", "ModelName", "fixture"),
    ],
)
def test_getattr_reads_each_type(model, x, c, level, name, expected):
    if level == "model":
        value = pa._getattr(model, name, True)
    else:
        value = pa._getattr({"var": x, "constr": c}[level][1], name)
    assert value == expected and type(value) is type(expected)


@pytest.mark.parametrize(
    "level, name, value",
    [
        ("var", "VType", "I"),
        ("var", "BranchPriority", -4),
        ("var", "UB", 7.5),
        ("var", "VarName", "renamed"),
        ("constr", "Sense", "="),
        ("constr", "Lazy", 2),
        ("constr", "RHS", -3.25),
        ("constr", "ConstrName", "b\u00fcrde \u20ac"),
        ("model", "ModelSense", -1),
        ("model", "ObjCon", 2.5),
        ("model", "ModelName", "\u00f1ame"),
    ],
)
def test_setattr_writes_each_type(platform, model, x, c, level, name, value):
    if level == "model":
        assert pa._setattr(model, name, value, True) is None
        assert stored(platform, model, name) == value
        assert pa._getattr(model, name, True) == value
    else:
        obj = {"var": x, "constr": c}[level][1]
        assert pa._setattr(obj, name, value) is None
        assert stored(platform, model, name, 1) == value
        assert pa._getattr(obj, name) == value


@pytest.mark.parametrize("is_model", [True, 1, "yes"])
def test_is_model_is_taken_by_truth(model, is_model):
    assert pa._getattr(model, "NumVars", is_model=is_model) == 3


@pytest.mark.parametrize("is_model", [False, 0, None])
def test_false_is_model_reads_the_element(x, is_model):
    assert pa._getattr(obj=x[2], attrname="Obj", is_model=is_model) == 2.0


# Element checks run in this order: name, pending, removed, object class (and, for writes,
# settable before the value). Each row: index, name, expected type, message.
ELEMENT_CHECKS = [
    (-1, "Nope", AttributeError, "'quorixpy.Var' object has no attribute 'Nope'"),
    (-1, "RHS", QuorixError, "Var has not yet been added to the model"),
    (-1, "X", QuorixError, "Var has not yet been added to the model"),
    (-2, "RHS", QuorixError, "Var was removed from the model"),
    (-(2**70), "RHS", QuorixError, "Var was removed from the model"),
    (0, "RHS", AttributeError, "'quorixpy.Var' object has no attribute 'RHS'"),
]


@pytest.mark.parametrize("index, name, kind, message", ELEMENT_CHECKS)
@pytest.mark.parametrize("operation", ["read", "write"])
def test_element_checks_come_in_order_before_any_element_call(
    platform, model, operation, index, name, kind, message
):
    element = Element(model._cmodel, index)
    with pytest.raises(kind) as raised:
        if operation == "read":
            pa._getattr(element, name)
        else:
            pa._setattr(element, name, object())
    assert str(raised.value) == message
    if kind is QuorixError:
        assert raised.value.errno == 0
    assert library_calls(platform, "attrelement") == 0


def test_pending_and_removed_elements_of_a_model(model, c):
    pending = model.addVar(name="later")
    with pytest.raises(QuorixError) as raised:
        pa._getattr(pending, "LB")
    assert (raised.value.errno, raised.value.message) == (0, "Var has not yet been added to the model")
    model.remove(c[0])
    with pytest.raises(QuorixError, match="^Constr was removed from the model$"):
        pa._setattr(c[0], "RHS", 1.0)


def test_read_only_element_attribute_is_refused_before_its_value(platform, x):
    with pytest.raises(AttributeError) as raised:
        pa._setattr(x[0], "X", "not a number")
    assert str(raised.value) == "Attribute 'X' cannot be set"
    assert library_calls(platform, "attrelement") == 0


def test_read_only_model_attribute_is_refused_by_the_library(platform, model):
    with pytest.raises(AttributeError) as raised:
        pa._setattr(model, "NumVars", 5, True)
    assert raised.value.args == (platform.getmerrormsg(model._cmodel),)
    assert platform.calls("QRXsetintattr") == 1


@pytest.mark.parametrize(
    "name, value, kind",
    [
        ("VType", 66, "character"),
        ("VType", b"B", "character"),
        ("BranchPriority", 1.0, "integer"),
        ("BranchPriority", np.int64(3), "integer"),
        ("BranchPriority", "3", "integer"),
        ("LB", "abc", "double"),
        ("LB", None, "double"),
        ("LB", [1.0], "double"),
        ("VarName", b"name", "string"),
        ("VarName", 5, "string"),
    ],
)
def test_setattr_refuses_values_of_the_wrong_type(platform, x, name, value, kind):
    with pytest.raises(AttributeError) as raised:
        pa._setattr(x[0], name, value)
    assert str(raised.value) == f"Attribute '{name}' takes {kind} value"
    assert library_calls(platform, "attrelement") == 0


@pytest.mark.parametrize(
    "name, value, error",
    [
        ("LB", "3.5", TypeError),  # passes the scalar test, is no number
        ("VType", "", IndexError),
        ("BranchPriority", 2**31, OverflowError),
        ("BranchPriority", -(2**31) - 1, OverflowError),
    ],
)
def test_setattr_conversion_failures_write_nothing(platform, model, x, name, value, error):
    before = stored(platform, model, name, 0)
    with pytest.raises(error):
        pa._setattr(x[0], name, value)
    assert stored(platform, model, name, 0) == before
    assert library_calls(platform, "attrelement") == 0


@pytest.mark.parametrize(
    "name, value, expected",
    [
        ("BranchPriority", True, 1),
        ("BranchPriority", -(2**31), -(2**31)),
        ("LB", True, 1.0),
        ("LB", 3, 3.0),
        ("LB", np.float32(2.5), 2.5),
        ("LB", np.int64(-7), -7.0),
        ("LB", np.array(1.5), 1.5),
        ("VType", "BIG", "B"),
    ],
)
def test_setattr_accepted_values(platform, model, x, name, value, expected):
    pa._setattr(x[0], name, value)
    assert stored(platform, model, name, 0) == expected


def test_element_index_beyond_32_bits_fails_at_the_call(platform, model):
    element = Element(model._cmodel, 2**31)
    with pytest.raises(OverflowError):
        pa._getattr(element, "LB")
    with pytest.raises(OverflowError):
        pa._setattr(element, "LB", 1.0)
    assert library_calls(platform, "attrelement") == 0


# ---- In-progress reads


def test_reads_while_optimizing_give_the_in_progress_message(platform, model, x):
    platform.set_optimizing(model._cmodel, True)
    for obj, name, is_model in [(x[0], "LB", False), (x[1], "VarName", False),
                                (model, "ObjCon", True), (model, "NumVars", True)]:
        with pytest.raises(AttributeError) as raised:
            pa._getattr(obj, name, is_model)
        assert str(raised.value) == (
            f"Attribute '{name}' cannot be queried while optimization is in progress"
        )
    with pytest.raises(AttributeError, match="^Attribute 'b'X'' cannot be queried while"):
        pa._getattr(x[0], b"X")


def test_in_progress_code_is_read_at_each_call(platform, monkeypatch, x):
    monkeypatch.setattr(QRX.Error, "OPTIMIZATION_IN_PROGRESS", 4242)
    platform.fail_next("QRXgetdblattrelement", 4242, "busy")
    with pytest.raises(AttributeError, match="cannot be queried while optimization"):
        pa._getattr(x[0], "LB")
    platform.fail_next("QRXgetdblattrelement", QRX.ERROR_OPTIMIZATION_IN_PROGRESS, "busy")
    with pytest.raises(AttributeError, match="^busy$"):
        pa._getattr(x[0], "LB")


def test_writes_report_the_in_progress_code_with_the_library_text(platform, x):
    platform.fail_next("QRXsetdblattrelement", QRX.Error.OPTIMIZATION_IN_PROGRESS, "busy")
    with pytest.raises(AttributeError) as raised:
        pa._setattr(x[0], "LB", 1.0)
    assert raised.value.args == ("busy",)


# ---- Infinity mapping

READ_MAPPING = [
    (1e100, INF),
    (2e100, INF),
    (-1e100, -INF),
    (-5e100, -INF),
    (1e101, 1e101),  # UNDEFINED, although beyond the bound
    (-1e101, -INF),
    (9.9e99, 9.9e99),
    (0.5, 0.5),
]


@pytest.mark.parametrize("library, python", READ_MAPPING)
def test_doubles_read_through_the_infinity_mapping(platform, model, x, mvar, library, python):
    platform.set_attr(model._cmodel, "UB", library, 1)
    platform.set_attr(model._cmodel, "ObjCon", library)
    assert pa._getattr(x[1], "UB") == python
    assert pa._getattr(model, "ObjCon", True) == python
    assert pa._gettypedattrlist(mvar, "UB", 2, [1]) == [python]


def test_nan_reads_unchanged(platform, model, x, mvar):
    platform.set_attr(model._cmodel, "Obj", math.nan, 0)
    assert math.isnan(pa._getattr(x[0], "Obj"))
    assert math.isnan(pa._gettypedattrlist(mvar, "Obj", 2, [0])[0])


def test_read_bounds_are_taken_from_qrx_at_each_call(platform, monkeypatch, model, x, mvar):
    for j, value in enumerate([55.0, 60.0, -50.0]):
        platform.set_attr(model._cmodel, "Obj", value, j)
    monkeypatch.setattr(QRX, "INFINITY", 50.0)
    monkeypatch.setattr(QRX, "UNDEFINED", 60.0)
    assert [pa._getattr(v, "Obj") for v in x] == [INF, 60.0, -INF]
    assert pa._gettypedattrlist(mvar, "Obj", 2, [0, 1, 2]) == [INF, 60.0, -INF]


WRITE_MAPPING = [
    (INF, 1e100),
    (-INF, -1e100),
    (np.inf, 1e100),
    (np.float64(-np.inf), -1e100),
    (np.array(np.inf), 1e100),
    (1e200, 1e200),
    (-1e200, -1e200),
]


@pytest.mark.parametrize("python, library", WRITE_MAPPING)
def test_doubles_written_through_the_infinity_mapping(platform, model, x, mvar, python, library):
    pa._setattr(x[0], "UB", python)
    pa._setattr(model, "ObjCon", python, True)
    pa._settypedattrlist(mvar, "UB", 2, [1, 2], [python, python])
    assert stored(platform, model, "UB", 0) == library
    assert stored(platform, model, "ObjCon") == library
    assert [stored(platform, model, "UB", j) for j in (1, 2)] == [library, library]


def test_nan_is_written_unchanged(platform, model, x, mvar):
    pa._setattr(x[0], "Obj", math.nan)
    pa._settypedattrlist(mvar, "Obj", 2, [1], [np.nan])
    assert math.isnan(stored(platform, model, "Obj", 0))
    assert math.isnan(stored(platform, model, "Obj", 1))


def test_write_bound_is_taken_from_qrx_at_each_call(platform, monkeypatch, model, x, mvar):
    monkeypatch.setattr(QRX, "INFINITY", 1e50)
    pa._setattr(x[0], "UB", INF)
    pa._settypedattrlist(mvar, "LB", 2, [1], [-INF])
    assert stored(platform, model, "UB", 0) == 1e50
    assert stored(platform, model, "LB", 1) == -1e50


# ---- Strings the library hands out


def test_null_string_reads_as_empty(platform, model, x, mvar):
    platform.set_attr(model._cmodel, "VarName", None, 1)
    platform.set_attr(model._cmodel, "ModelName", None)
    assert pa._getattr(x[1], "VarName") == ""
    assert pa._getattr(model, "ModelName", True) == ""
    assert pa._gettypedattrlist(mvar, "VarName", 3, [0, 1, 2]) == ["x0", "", "x2"]


def test_string_list_texts_are_all_copied_before_any_is_decoded(monkeypatch, x, mvar):
    # `_bytestostring` is a module global that may reach the library and change its texts
    names = ["a first name long enough to live on the heap", "a second one, just as long"]
    pa._settypedattrlist(mvar, "VarName", 3, [0, 1], names)
    decode = pa._bytestostring

    def renaming(text):
        pa._setattr(x[1], "VarName", "renamed while the list was being decoded " * 4)
        return decode(text)

    monkeypatch.setattr(pa, "_bytestostring", renaming)
    assert pa._gettypedattrlist(mvar, "VarName", 3, [0, 1]) == names


def test_invalid_utf8_is_a_decode_error(platform, model, x, mvar):
    platform.set_attr(model._cmodel, "VarName", b"bad \xff", 0)
    with pytest.raises(UnicodeDecodeError):
        pa._getattr(x[0], "VarName")
    with pytest.raises(UnicodeDecodeError):
        pa._gettypedattrlist(mvar, "VarName", 3, [1, 0])


def test_characters_with_the_high_bit_cannot_be_read(platform, model, x, mvar):
    platform.add_attribute("Mark", 0, 1, 1)
    platform.set_attr(model._cmodel, "Mark", b"\xc8", 0)
    with pytest.raises(ValueError):
        pa._getattr(x[0], "Mark")
    with pytest.raises(ValueError):
        pa._gettypedattrlist(mvar, "Mark", 0, [0])


# ---- Library failures


def failing_calls(model, x, mvar):
    """One call per library function that can fail an attribute operation: function, call,
    expected exception type."""
    return [
        ("QRXgetcharattrelement", lambda: pa._getattr(x[0], "VType"), AttributeError),
        ("QRXgetstrattrelement", lambda: pa._getattr(x[0], "VarName"), AttributeError),
        ("QRXgetintattr", lambda: pa._getattr(model, "NumVars", True), AttributeError),
        ("QRXgetdblattr", lambda: pa._getattr(model, "ObjCon", True), AttributeError),
        ("QRXsetstrattrelement", lambda: pa._setattr(x[0], "VarName", "n"), AttributeError),
        ("QRXsetdblattr", lambda: pa._setattr(model, "ObjCon", 1.0, True), AttributeError),
        ("QRXprefetchattr", lambda: pa._prefetchattr(mvar, "LB"), AttributeError),
        ("QRXsetdblattrlist", lambda: pa._settypedattrlist(mvar, "LB", 2, [0], [1.0]),
         AttributeError),
        ("QRXsetstrattrlist", lambda: pa._settypedattrlist(mvar, "VarName", 3, [0], ["a"]),
         AttributeError),
        ("QRXgetdblattrlist", lambda: pa._gettypedattrlist(mvar, "LB", 2, [0, 1]), QuorixError),
        ("QRXgetstrattrlist", lambda: pa._gettypedattrlist(mvar, "VarName", 3, [0]),
         QuorixError),
    ]


def test_library_failures_raise_with_the_library_text(platform, model, x, mvar):
    for function, call, kind in failing_calls(model, x, mvar):
        platform.fail_next(function, 777, f"{function} failed")
        with pytest.raises(kind) as raised:
            call()
        if kind is QuorixError:
            assert (raised.value.errno, raised.value.message) == (777, f"{function} failed")
        else:
            assert raised.value.args == (f"{function} failed",), function


def test_library_refusals_of_indices_leave_values_alone(platform, model, mvar):
    with pytest.raises(QuorixError) as raised:
        pa._gettypedattrlist(mvar, "LB", 2, [0, 99])
    assert raised.value.errno == QRX.ERROR_INDEX_OUT_OF_RANGE
    assert raised.value.message == platform.getmerrormsg(model._cmodel)
    with pytest.raises(AttributeError):
        pa._settypedattrlist(mvar, "LB", 2, [0, 99], [5.0, 5.0])
    assert pa._gettypedattrlist(mvar, "LB", 2, [0, 1, 2]) == [0.0, 0.0, 0.0]


# ---- Typed lists


LIST_READS = ["QRXgetcharattrlist", "QRXgetintattrlist", "QRXgetdblattrlist", "QRXgetstrattrlist"]


@pytest.mark.parametrize(
    "handle, name, attrtype, values",
    [
        ("mvar", "VType", 0, ["B", "I"]),
        ("mvar", "BranchPriority", 1, [5, -6]),
        ("mvar", "Obj", 2, [0.25, -8.0]),
        ("mvar", "VarName", 3, ["z", "\u00e9t\u00e9"]),
        ("mconstr", "Sense", 0, ["=", ">"]),
        ("mconstr", "Lazy", 1, [1, 3]),
        ("mconstr", "RHS", 2, [1.5, 2.5]),
        ("mconstr", "ConstrName", 3, ["first", "second"]),
    ],
)
def test_lists_write_and_read_by_index_order(
    platform, model, request, handle, name, attrtype, values
):
    obj = request.getfixturevalue(handle)
    indices = [1, 0]
    assert pa._settypedattrlist(obj, name, attrtype, indices, values) is None
    assert [stored(platform, model, name, i) for i in indices] == values
    result = pa._gettypedattrlist(obj, name, attrtype, indices)
    assert result == values
    assert all(type(v) is type(values[0]) for v in result)
    assert platform.last_call(LIST_READS[attrtype])["ind"] == indices


def test_empty_lists_still_call_the_library(platform, mvar):
    assert pa._gettypedattrlist(mvar, "LB", 2, []) == []
    assert pa._settypedattrlist(mvar, "LB", 2, (), 5.0) is None
    assert platform.last_call("QRXgetdblattrlist")["len"] == 0
    assert platform.last_call("QRXsetdblattrlist")["len"] == 0


@pytest.mark.parametrize(
    "indices, expected",
    [
        ((2, 0), [2, 0]),
        (np.array([2, 1], dtype=np.int64), [2, 1]),
        ([0.9, 2.7], [0, 2]),  # the integer conversion truncates
        ([True, np.int32(2)], [1, 2]),
    ],
)
def test_index_sequences_convert_by_integer_conversion(platform, mvar, indices, expected):
    assert pa._gettypedattrlist(mvar, "Obj", 2, indices) == [float(j) for j in expected]
    assert platform.last_call("QRXgetdblattrlist")["ind"] == expected


@pytest.mark.parametrize(
    "indices, error",
    [
        (["1"], TypeError),
        ([None], TypeError),
        ([2**31], OverflowError),
        ([-(2**31) - 1], OverflowError),
        (5, TypeError),
    ],
)
def test_bad_indices_fail_before_the_library(platform, mvar, indices, error):
    with pytest.raises(error):
        pa._gettypedattrlist(mvar, "LB", 2, indices)
    with pytest.raises(error):
        pa._settypedattrlist(mvar, "LB", 2, indices, [1.0])
    assert library_calls(platform, "attrlist") == 0


def test_a_list_that_shrinks_while_converting_raises_index_error(platform, mvar):
    indices = []

    class Shrinking:
        def __int__(self):
            indices.clear()
            return 0

    indices.extend([Shrinking(), 1, 2])
    with pytest.raises(IndexError):
        pa._gettypedattrlist(mvar, "LB", 2, indices)
    assert library_calls(platform, "attrlist") == 0


def test_lists_longer_than_a_32_bit_count_are_refused_before_allocating(platform, mvar):
    class Huge:
        def __len__(self):
            return 2**31

        def __getitem__(self, i):
            raise AssertionError("indexed")

    with pytest.raises(OverflowError):
        pa._gettypedattrlist(mvar, "LB", 2, Huge())
    with pytest.raises(OverflowError):
        pa._settypedattrlist(mvar, "LB", 2, Huge(), Huge())
    assert library_calls(platform, "attrlist") == 0


def test_values_beyond_the_indices_are_ignored(platform, model, mvar):
    pa._settypedattrlist(mvar, "Obj", 2, [0], [4.0, "never read"])
    pa._settypedattrlist(mvar, "VType", 0, [0], ["B", 7])
    pa._settypedattrlist(mvar, "VarName", 3, [0], ["first", "second"])
    assert platform.last_call("QRXsetdblattrlist")["len"] == 1
    assert stored(platform, model, "Obj", 0) == 4.0
    assert stored(platform, model, "VType", 0) == "B"
    assert stored(platform, model, "VarName", 1) == "x1"


def test_string_values_come_from_any_iterable(platform, model, mvar):
    pa._settypedattrlist(mvar, "VarName", 3, [0, 1, 2], "abc")
    assert [stored(platform, model, "VarName", j) for j in range(3)] == ["a", "b", "c"]
    pa._settypedattrlist(mvar, "VarName", 3, [2, 0], (n for n in ["p", "q", "unused"]))
    assert [stored(platform, model, "VarName", j) for j in range(3)] == ["q", "b", "p"]
    pa._settypedattrlist(mvar, "VarName", 3, [1], [b"raw"])
    assert stored(platform, model, "VarName", 1) == "raw"


@pytest.mark.parametrize(
    "name, attrtype, newval, error",
    [
        ("Obj", 2, 5.0, TypeError),  # a scalar is no sequence
        ("Obj", 2, [1.0], IndexError),
        ("Obj", 2, [1.0, "2"], TypeError),
        ("BranchPriority", 1, [2.5, 2**31], OverflowError),
        ("BranchPriority", 1, [1, "2"], TypeError),
        ("VType", 0, ["B", "IB"], ValueError),
        ("VType", 0, ["B", ""], ValueError),
        ("VType", 0, ["B", b"IB"], TypeError),
        ("VType", 0, ["B", 73], TypeError),
        ("VarName", 3, ["only one"], IndexError),
        ("VarName", 3, 5, TypeError),
        ("VarName", 3, ["a", None], AttributeError),  # _stringtobytes of None
    ],
)
def test_list_value_failures_write_nothing(platform, model, mvar, name, attrtype, newval, error):
    before = [stored(platform, model, name, j) for j in range(2)]
    with pytest.raises(error):
        pa._settypedattrlist(mvar, name, attrtype, [0, 1], newval)
    assert [stored(platform, model, name, j) for j in range(2)] == before
    assert library_calls(platform, "attrlist") == 0
    # the library and the handle are usable as before
    second = pa._gettypedattrlist(mvar, name, attrtype, [1])
    pa._settypedattrlist(mvar, name, attrtype, [0], second)
    assert stored(platform, model, name, 0) == before[1]


def test_character_lists_take_str_bytes_and_bytearray(platform, model, mvar):
    pa._settypedattrlist(mvar, "VType", 0, [0, 1, 2], ["B", b"I", bytearray(b"S")])
    assert platform.last_call("QRXsetcharattrlist")["values"] == b"BIS"
    assert pa._gettypedattrlist(mvar, "VType", 0, [0, 1, 2]) == ["B", "I", "S"]


def test_list_type_code_is_compared_by_equality(mvar):
    assert pa._gettypedattrlist(mvar, "Obj", 2.0, [1]) == [1.0]
    assert pa._gettypedattrlist(mvar, "Obj", np.int32(2), [2]) == [2.0]


# ---- Mended faults


NUL_NAMES = ["L\0B", b"L\0B"]
NAMED_CALLS = {
    "_getattrinfo": lambda obj, name: pa._getattrinfo(obj, name),
    "_getattr": lambda obj, name: pa._getattr(obj, name, True),
    "_setattr": lambda obj, name: pa._setattr(obj, name, 1.0, True),
    "_gettypedattrlist": lambda obj, name: pa._gettypedattrlist(obj, name, 2, [0]),
    "_settypedattrlist": lambda obj, name: pa._settypedattrlist(obj, name, 2, [0], [1.0]),
    "_prefetchattr": lambda obj, name: pa._prefetchattr(obj, name, True),
}


@pytest.mark.parametrize("call", NAMED_CALLS.values(), ids=NAMED_CALLS)
@pytest.mark.parametrize("name", NUL_NAMES)
def test_names_with_a_nul_are_refused_before_the_library(platform, mvar, call, name):
    before = library_calls(platform, "attr")
    with pytest.raises(ValueError, match="attribute name .* contains a NUL character"):
        call(mvar, name)
    assert library_calls(platform, "attr") == before


def test_string_values_with_a_nul_are_refused(platform, model, x, mvar):
    with pytest.raises(ValueError, match="^Attribute 'VarName' takes strings without NUL"):
        pa._setattr(x[0], "VarName", "cut\0short")
    with pytest.raises(ValueError, match="^Attribute 'ModelName' takes strings without NUL"):
        pa._setattr(model, "ModelName", "cut\0short", True)
    with pytest.raises(ValueError, match="^Attribute 'VarName' takes strings without NUL"):
        pa._settypedattrlist(mvar, "VarName", 3, [0, 1], ["fine", b"cut\0short"])
    assert [stored(platform, model, "VarName", j) for j in range(2)] == ["x0", "x1"]
    assert stored(platform, model, "ModelName") == "fixture"
    assert library_calls(platform, "setstrattr") == 0


@pytest.fixture
def mark(platform):
    """A writable character attribute of variables that takes any byte."""
    platform.add_attribute("Mark", 0, 1, 1)
    return "Mark"


def test_characters_above_255_are_refused(platform, model, x, mvar, mark):
    with pytest.raises(ValueError, match="^Attribute 'Mark' takes characters of code 0 to 255"):
        pa._setattr(x[0], mark, "\u0100")
    with pytest.raises(ValueError, match="^Attribute 'Mark' takes characters of code 0 to 255"):
        pa._settypedattrlist(mvar, mark, 0, [0, 1], ["A", "\u20ac"])
    assert library_calls(platform, "setcharattr") == 0


@pytest.mark.parametrize("code", [0, 65, 200, 255])
def test_character_codes_up_to_255_pass_as_that_byte(platform, model, x, mvar, mark, code):
    pa._setattr(x[0], mark, chr(code) + "ignored")
    pa._settypedattrlist(mvar, mark, 0, [1], [chr(code)])
    assert platform.last_call("QRXsetcharattrlist")["values"] == bytes([code])
    assert stored(platform, model, mark, 0) == stored(platform, model, mark, 1) == chr(code)


@pytest.mark.parametrize(
    "attrtype, objclass, is_model, access",
    [(7, 1, False, "element-level"), (7, 0, True, "model-level"), (0, 0, True, "model-level")],
)
def test_attributes_of_unhandled_type_codes_raise(platform, model, x, attrtype, objclass,
                                                  is_model, access):
    platform.add_attribute("Odd", attrtype, objclass, 1)
    obj = model if is_model else x[0]
    message = f"^Attribute 'Odd' of type code {attrtype} has no {access} access$"
    with pytest.raises(AttributeError, match=message):
        pa._getattr(obj, "Odd", is_model)
    with pytest.raises(AttributeError, match=message):
        pa._setattr(obj, "Odd", "A", is_model)
    assert library_calls(platform, "attrelement") == 0


@pytest.mark.parametrize("attrtype", [7, -1, None, "2"])
def test_list_calls_with_unhandled_type_codes_raise(platform, mvar, attrtype):
    message = f"^Attribute 'LB' of type code {attrtype} has no list access$"
    with pytest.raises(AttributeError, match=message):
        pa._gettypedattrlist(mvar, "LB", attrtype, [0, 1])
    with pytest.raises(AttributeError, match=message):
        pa._settypedattrlist(mvar, "LB", attrtype, [0, 1], [1.0, 2.0])
    assert library_calls(platform, "attrlist") == 0


# ---- Prefetch


def test_prefetch_of_another_class_names_the_handle(platform, mvar, mconstr):
    with pytest.raises(AttributeError) as raised:
        pa._prefetchattr(mvar, "RHS")
    assert str(raised.value) == "'quorixpy.MVar' object has no attribute 'RHS'"
    with pytest.raises(AttributeError) as raised:
        pa._prefetchattr(mconstr, "LB")
    assert str(raised.value) == "'quorixpy.MConstr' object has no attribute 'LB'"
    with pytest.raises(AttributeError, match="^'quorixpy.MVar' object has no attribute 'Nope'$"):
        pa._prefetchattr(mvar, "Nope", True)
    assert platform.calls("QRXprefetchattr") == 0


@pytest.mark.parametrize("obj, name, is_model", [("mvar", "X", False), ("mconstr", "Pi", 0),
                                                  ("model", "LB", True), ("mvar", "RHS", 1)])
def test_prefetch_reaches_the_library(platform, request, obj, name, is_model):
    assert pa._prefetchattr(request.getfixturevalue(obj), name, is_model) is None
    assert platform.calls("QRXprefetchattr") == 1
    assert platform.last_call("QRXprefetchattr")["attrname"] == name


# ---- Attribute-name lists

VARIABLE_ATTRIBUTES = {"LB", "UB", "Obj", "Start", "X", "RC", "VType", "VarName",
                       "BranchPriority", "VBasis"}


def test_attrlist_keeps_one_object_class(model):
    names = pa._attrlist(model._cmodel, 1)
    assert set(names) == VARIABLE_ATTRIBUTES and len(names) == len(VARIABLE_ATTRIBUTES)
    assert set(pa._attrlist(model._cmodel, 5)) == {"GenConstrName", "GenConstrType", "FuncPieces"}
    assert pa._attrlist(model._cmodel, 99) == []
    assert pa._attrlist(cmodel=model._cmodel, type=np.int64(1)) == names


@pytest.mark.parametrize("count", [0, -3])
def test_attrlist_of_no_attributes(platform, model, count):
    platform.fail_next("QRXgetnumattributes", count)
    assert pa._attrlist(model._cmodel, 1) == []


@pytest.mark.parametrize("function", ["QRXgetattrname", "QRXgetattrinfo"])
def test_attrlist_skips_attributes_the_library_does_not_describe(
    platform, qrxlib, model, function
):
    found = ctypes.c_char_p()
    assert qrxlib.QRXgetattrname(qrxlib.raw(model._cmodel), 0, ctypes.byref(found)) == 0
    first = found.value.decode()
    objclass = pa._getattrinfo(model, first)[1]
    expected = [name for name in pa._attrlist(model._cmodel, objclass) if name != first]
    platform.fail_next(function, 5, "refused")
    assert pa._attrlist(model._cmodel, objclass) == expected


def test_attrlist_refuses_objects_that_are_no_capsule(model):
    with pytest.raises(ValueError):
        pa._attrlist(model, 1)



class Disposing:
    """Python code that disposes the model and notes how many library calls were made by then."""

    def __init__(self, platform, model):
        self.platform, self.model, self.seen = platform, model, []

    def __call__(self):
        self.model.dispose()
        self.seen.append(library_calls(self.platform, "attr"))


def disposing_decoder(disposing):
    decode = pa._bytestostring

    def decoder(name):
        disposing()
        return decode(name)

    return decoder


class DisposingClass(int):
    """An object class whose comparison runs `disposing`."""

    def __new__(cls, value, disposing):
        made = super().__new__(cls, value)
        made.disposing = disposing
        return made

    def __eq__(self, other):
        self.disposing()
        return int(self) == other

    __hash__ = int.__hash__


@pytest.mark.parametrize("acting", ["_bytestostring", "type"])
def test_attrlist_asks_the_library_before_python_code_can_free_the_model(
    platform, monkeypatch, model, acting
):
    cmodel = model._cmodel
    expected = pa._attrlist(cmodel, 1)
    disposing = Disposing(platform, model)
    kind = 1
    if acting == "type":
        kind = DisposingClass(1, disposing)
    else:
        monkeypatch.setattr(pa, "_bytestostring", disposing_decoder(disposing))
    assert pa._attrlist(cmodel, kind) == expected
    assert not platform.is_live(cmodel)
    assert set(disposing.seen) == {library_calls(platform, "attr")}
