"""The stand-in solver library: safety against what callers can hand it, the attribute
catalogue, pending additions, bulk loading, the Job Exchange and the test control."""
import ctypes
import os
import re

import pytest

from quorixpy._qrx import QRX

HEADER = os.path.join(
    os.path.dirname(__file__), "..", "..", "standins", "libquorix130", "include", "quorix130.h"
)

byref = ctypes.byref


def new_env(lib):
    handle = ctypes.c_void_p()
    assert lib.QRXloadenv(byref(handle), None) == 0
    return handle.value


def new_model(lib, env):
    handle = ctypes.c_void_p()
    assert lib.QRXnewmodel(env, byref(handle), b"m") == 0
    return handle.value


def freed_model(lib):
    env = new_env(lib)
    model = new_model(lib, env)
    assert lib.QRXfreemodel(model) == 0
    lib.QRXfreeenv(env)
    return model


def read(lib, function, handle, *args):
    """Calls a getter whose last argument is an out-pointer and gives the value it wrote."""
    out = lib.SIGNATURES[function][1][-1]._type_()
    code = getattr(lib, function)(handle, *args, byref(out))
    assert code == 0, function
    return out.value


@pytest.fixture
def m(qrxlib, cmodel):
    """The raw handle of `cmodel`."""
    return qrxlib.raw(cmodel)


def test_every_function_of_the_header_is_known(platform, qrxlib):
    with open(HEADER) as f:
        declared = set(re.findall(r"\b(QRX\w+)\(", f.read()))
    known = dict(platform.functions())
    assert set(known) == declared == set(qrxlib.SIGNATURES)
    without_result = {"QRXgeterrormsg", "QRXgetmerrormsg", "QRXfreeenv", "QRXfree"}
    assert {name for name, can_fail in known.items() if not can_fail} == without_result


# ---- Handles

C = ctypes.c_int
MODEL_CALLS = {
    "QRXfreemodel": lambda lib, m: lib.QRXfreemodel(m),
    "QRXaddvar": lambda lib, m: lib.QRXaddvar(m, 0.0, 0.0, 1.0, b"C", b"x"),
    "QRXaddconstr": lambda lib, m: lib.QRXaddconstr(m, 0, None, None, b"<", 1.0, None),
    "QRXaddconstrs": lambda lib, m: lib.QRXaddconstrs(m, 0, 0, None, None, None, None, None,
                                                      None),
    "QRXaddqconstr": lambda lib, m: lib.QRXaddqconstr(m, 1.0, b"<", None),
    "QRXaddgenconstr": lambda lib, m: lib.QRXaddgenconstr(m, 18, None),
    "QRXdelvars": lambda lib, m: lib.QRXdelvars(m, 0, None),
    "QRXupdatemodel": lambda lib, m: lib.QRXupdatemodel(m),
    "QRXgetattrinfo": lambda lib, m: lib.QRXgetattrinfo(m, b"LB", None, None, None),
    "QRXgetattrname": lambda lib, m: lib.QRXgetattrname(m, 0, byref(ctypes.c_char_p())),
    "QRXprefetchattr": lambda lib, m: lib.QRXprefetchattr(m, b"LB"),
    "QRXgetintattr": lambda lib, m: lib.QRXgetintattr(m, b"NumVars", byref(C())),
    "QRXsetstrattr": lambda lib, m: lib.QRXsetstrattr(m, b"ModelName", b"n"),
    "QRXgetdblattrelement": lambda lib, m: lib.QRXgetdblattrelement(
        m, b"LB", 0, byref(ctypes.c_double())
    ),
    "QRXsetcharattrelement": lambda lib, m: lib.QRXsetcharattrelement(m, b"VType", 0, b"I"),
    "QRXgetstrattrlist": lambda lib, m: lib.QRXgetstrattrlist(m, b"VarName", 0, None, None),
    "QRXsetdblattrlist": lambda lib, m: lib.QRXsetdblattrlist(m, b"LB", 0, None, None),
    "QRXaddqpterms": lambda lib, m: lib.QRXaddqpterms(m, 0, None, None, None),
}


@pytest.mark.parametrize("function", MODEL_CALLS)
def test_model_calls_refuse_null_and_freed_handles(qrxlib, function):
    call = MODEL_CALLS[function]
    assert call(qrxlib, None) == QRX.ERROR_NULL_ARGUMENT
    assert call(qrxlib, freed_model(qrxlib)) == QRX.ERROR_INVALID_ARGUMENT


def test_calls_without_a_code_answer_dead_handles_with_nothing(qrxlib):
    model = freed_model(qrxlib)
    for handle in (None, model):
        assert qrxlib.QRXgetnumattributes(handle) == 0
        assert qrxlib.QRXgetenv(handle) is None
        assert qrxlib.QRXgetbatchenv(handle) is None
        assert qrxlib.QRXgetnumbatchattributes(handle) == 0
        qrxlib.QRXfreeenv(handle)
        assert qrxlib.QRXfreebatch(handle) != 0
        assert qrxlib.QRXabortbatch(handle) != 0


def test_error_texts_of_dead_handles_are_fixed_texts(qrxlib):
    env = new_env(qrxlib)
    qrxlib.QRXfreeenv(env)
    assert qrxlib.QRXgeterrormsg(None) == b"No environment"
    assert qrxlib.QRXgeterrormsg(env) == b"Invalid environment handle"
    assert qrxlib.QRXgetmerrormsg(None) == b"No model"
    assert qrxlib.QRXgetmerrormsg(freed_model(qrxlib)) == b"Invalid model handle"


def test_env_calls_refuse_dead_environments(qrxlib):
    env = new_env(qrxlib)
    qrxlib.QRXfreeenv(env)
    out = ctypes.c_void_p()
    for handle, code in ((None, QRX.ERROR_NULL_ARGUMENT), (env, QRX.ERROR_INVALID_ARGUMENT)):
        assert qrxlib.QRXnewmodel(handle, byref(out), b"m") == code
        assert qrxlib.QRXgetbatch(handle, b"id", byref(out)) == code
        assert qrxlib.QRXgetbatchattrname(handle, 0, byref(ctypes.c_char_p())) == code
        assert out.value is None


def test_missing_out_pointers_are_refused_with_the_text_on_the_environment(qrxlib):
    env = new_env(qrxlib)
    assert qrxlib.QRXloadenv(None, None) == QRX.ERROR_NULL_ARGUMENT
    assert qrxlib.QRXnewmodel(env, None, b"m") == QRX.ERROR_NULL_ARGUMENT
    assert qrxlib.QRXgeterrormsg(env) == b"No place given for the model"
    qrxlib.QRXfreeenv(env)


def test_models_outlive_their_environment(qrxlib):
    env = new_env(qrxlib)
    model = new_model(qrxlib, env)
    assert qrxlib.QRXgetenv(model) == env
    qrxlib.QRXfreeenv(env)
    assert qrxlib.QRXgetenv(model) is None
    assert qrxlib.QRXaddvar(model, 0.0, 0.0, 1.0, b"C", None) == 0
    assert qrxlib.QRXfreemodel(model) == 0


# ---- Indices and arrays


@pytest.mark.parametrize("index", [-2, -1, 3, 2**31 - 1])
def test_element_indices_out_of_range_are_refused(qrxlib, m, index):
    value = ctypes.c_double(7.0)
    assert qrxlib.QRXgetdblattrelement(m, b"LB", index, byref(value)) == (
        QRX.ERROR_INDEX_OUT_OF_RANGE
    )
    assert value.value == 7.0
    assert qrxlib.QRXsetdblattrelement(m, b"LB", index, 1.0) == QRX.ERROR_INDEX_OUT_OF_RANGE
    assert b"out of range" in qrxlib.QRXgetmerrormsg(m)
    indices = qrxlib.ints([0, index])
    assert qrxlib.QRXsetdblattrlist(m, b"LB", 2, indices, qrxlib.doubles([5.0, 5.0])) == (
        QRX.ERROR_INDEX_OUT_OF_RANGE
    )
    assert read(qrxlib, "QRXgetdblattrelement", m, b"LB", 0) == 0.0  # nothing written
    assert qrxlib.QRXdelvars(m, 1, qrxlib.ints([index])) == QRX.ERROR_INDEX_OUT_OF_RANGE


@pytest.mark.parametrize(
    "call, code",
    [
        (lambda lib, m: lib.QRXgetdblattrlist(m, b"LB", -1, None, None), "INVALID_ARGUMENT"),
        (lambda lib, m: lib.QRXgetdblattrlist(m, b"LB", 1, None, lib.doubles([0])), "NULL_ARGUMENT"),
        (lambda lib, m: lib.QRXgetdblattrlist(m, b"LB", 1, lib.ints([0]), None), "NULL_ARGUMENT"),
        (lambda lib, m: lib.QRXsetstrattrlist(m, b"VarName", 1, lib.ints([0]), None), "NULL_ARGUMENT"),
        (lambda lib, m: lib.QRXaddconstr(m, 1, None, lib.doubles([1]), b"<", 0, None), "NULL_ARGUMENT"),
        (lambda lib, m: lib.QRXaddconstr(m, -1, None, None, b"<", 0, None), "INVALID_ARGUMENT"),
        (lambda lib, m: lib.QRXaddconstr(m, 1, lib.ints([3]), lib.doubles([1]), b"<", 0, None),
         "INDEX_OUT_OF_RANGE"),
        (lambda lib, m: lib.QRXaddconstrs(m, 1, 0, None, None, None, b"<", lib.doubles([0]), None),
         "NULL_ARGUMENT"),
        (lambda lib, m: lib.QRXaddconstrs(m, 1, -1, lib.ints([0]), None, None, b"<",
                                          lib.doubles([0]), None), "INVALID_ARGUMENT"),
        (lambda lib, m: lib.QRXdelconstrs(m, 1, None), "NULL_ARGUMENT"),
        (lambda lib, m: lib.QRXdelgenconstrs(m, -3, None), "INVALID_ARGUMENT"),
    ],
)
def test_counts_and_arrays_are_checked(qrxlib, m, call, code):
    assert call(qrxlib, m) == getattr(QRX, "ERROR_" + code)


def test_empty_lists_need_no_arrays(qrxlib, m):
    assert qrxlib.QRXgetdblattrlist(m, b"LB", 0, None, None) == 0
    assert qrxlib.QRXsetstrattrlist(m, b"VarName", 0, None, None) == 0
    assert qrxlib.QRXdelvars(m, 0, None) == 0


def test_list_reads_give_one_value_per_index_in_order(qrxlib, m):
    values = (ctypes.c_char_p * 4)()
    assert qrxlib.QRXgetstrattrlist(m, b"VarName", 4, qrxlib.ints([2, 0, 2, 1]), values) == 0
    assert list(values) == [b"x2", b"x0", b"x2", b"x1"]
    chars = (ctypes.c_char * 2)()
    assert qrxlib.QRXgetcharattrlist(m, b"Sense", 2, qrxlib.ints([1, 0]), chars) == 0
    assert chars.raw == b"><"


# ---- Rows in bulk

ROWS = {"cbeg": [0, 2, 2], "cind": [0, 2, 1], "cval": [1.0, 2.0, -1.0], "sense": b"<=>",
        "rhs": [4.0, 0.0, -1.0]}


def add_rows(lib, m, names=None, **changed):
    rows = dict(ROWS, **changed)
    return lib.QRXaddconstrs(m, len(rows["cbeg"]), len(rows["cind"]), lib.ints(rows["cbeg"]),
                             lib.ints(rows["cind"]), lib.doubles(rows["cval"]),
                             lib.chars(rows["sense"]), lib.doubles(rows["rhs"]), names)


def test_rows_in_bulk_wait_for_the_update(platform, qrxlib, cmodel, m):
    assert qrxlib.QRXaddvar(m, 0.0, 0.0, 1.0, b"C", b"y") == 0  # pending column 3
    names = (ctypes.c_char_p * 3)(b"r0", None, "r\u00e9".encode())
    assert add_rows(qrxlib, m, names, cind=[0, 3, 1]) == 0
    assert platform.pending(cmodel)["constrs"] == 3
    assert platform.last_call("QRXaddconstrs")["cind"] == [0, 3, 1]
    assert qrxlib.QRXupdatemodel(m) == 0
    terms = [platform.constr_terms(cmodel, row) for row in (2, 3, 4)]
    assert terms == [[(0, 1.0), (3, 2.0)], [], [(1, -1.0)]]
    assert [platform.get_attr(cmodel, "Sense", row) for row in (2, 3, 4)] == list("<=>")
    assert [platform.get_attr(cmodel, "RHS", row) for row in (2, 3, 4)] == [4.0, 0.0, -1.0]
    assert [platform.get_attr(cmodel, "ConstrName", row) for row in (2, 3, 4)] == ["r0", "", "r\u00e9"]


@pytest.mark.parametrize(
    "changed, code",
    [
        ({"cbeg": [0, 3, 2]}, "INVALID_ARGUMENT"),  # a row ending before it starts
        ({"cbeg": [-1, 2, 2]}, "INVALID_ARGUMENT"),
        ({"cbeg": [0, 2, 4]}, "INVALID_ARGUMENT"),  # past the entries
        ({"cind": [0, 3, 1]}, "INDEX_OUT_OF_RANGE"),
        ({"cind": [0, -1, 1]}, "INDEX_OUT_OF_RANGE"),
        ({"sense": b"<x>"}, "INVALID_ARGUMENT"),
    ],
)
def test_rows_in_bulk_are_checked_before_any_is_added(platform, qrxlib, cmodel, m, changed, code):
    assert add_rows(qrxlib, m, **changed) == getattr(QRX, "ERROR_" + code)
    assert platform.pending(cmodel)["constrs"] == 0


# ---- Pending additions and removals


def test_additions_wait_for_the_update(platform, qrxlib, cmodel, m):
    assert qrxlib.QRXaddvar(m, 0.0, 0.0, 1.0, b"B", b"y") == 0
    assert qrxlib.QRXaddconstr(m, 2, qrxlib.ints([0, 3]), qrxlib.doubles([1, 2]), b"=", 1, None) == 0
    assert read(qrxlib, "QRXgetintattr", m, b"NumVars") == 3
    assert read(qrxlib, "QRXgetintattr", m, b"NumConstrs") == 2
    value = ctypes.c_char()
    assert qrxlib.QRXgetcharattrelement(m, b"VType", 3, byref(value)) == (
        QRX.ERROR_INDEX_OUT_OF_RANGE
    )
    assert platform.pending(cmodel)["vars"] == 1
    assert qrxlib.QRXupdatemodel(m) == 0
    assert read(qrxlib, "QRXgetintattr", m, b"NumVars") == 4
    assert read(qrxlib, "QRXgetcharattrelement", m, b"VType", 3) == b"B"
    assert platform.constr_terms(cmodel, 2) == [(0, 1.0), (3, 2.0)]


def test_removals_wait_for_the_update_then_renumber(platform, qrxlib, cmodel, m):
    assert qrxlib.QRXaddqpterms(m, 2, qrxlib.ints([0, 1]), qrxlib.ints([1, 2]), qrxlib.doubles([3, 4])) == 0
    assert qrxlib.QRXdelvars(m, 2, qrxlib.ints([0, 0])) == 0
    assert qrxlib.QRXdelconstrs(m, 1, qrxlib.ints([1])) == 0
    assert read(qrxlib, "QRXgetstrattrelement", m, b"VarName", 0) == b"x0"
    assert platform.pending(cmodel)["removed_vars"] == 1
    assert qrxlib.QRXupdatemodel(m) == 0
    assert read(qrxlib, "QRXgetintattr", m, b"NumVars") == 2
    assert read(qrxlib, "QRXgetstrattrelement", m, b"VarName", 0) == b"x1"
    assert read(qrxlib, "QRXgetintattr", m, b"NumConstrs") == 1
    assert platform.constr_terms(cmodel, 0) == [(0, 1.0)]  # c0 lost x0; x1 moved to 0
    assert platform.qp_terms(cmodel) == [(0, 1, 4.0)]


# ---- Catalogue

CATALOGUE = [
    ("LB", 2, 1, 1),
    ("UB", 2, 1, 1),
    ("Obj", 2, 1, 1),
    ("VType", 0, 1, 1),
    ("VarName", 3, 1, 1),
    ("BranchPriority", 1, 1, 1),
    ("X", 2, 1, 0),
    ("RHS", 2, 2, 1),
    ("Sense", 0, 2, 1),
    ("ConstrName", 3, 2, 1),
    ("Pi", 2, 2, 0),
    ("Slack", 2, 2, 0),
    ("QCRHS", 2, 4, 1),
    ("QCName", 3, 4, 1),
    ("QCPi", 2, 4, 0),
    ("GenConstrName", 3, 5, 1),
    ("GenConstrType", 1, 5, 0),
    ("NumVars", 1, 0, 0),
    ("NumConstrs", 1, 0, 0),
    ("NumQConstrs", 1, 0, 0),
    ("NumGenConstrs", 1, 0, 0),
    ("ModelName", 3, 0, 1),
    ("ObjVal", 2, 0, 0),
]


@pytest.mark.parametrize("name, attrtype, objclass, settable", CATALOGUE)
def test_attribute_information_regardless_of_case(qrxlib, m, name, attrtype, objclass, settable):
    for spelling in (name, name.lower(), name.upper()):
        info = [ctypes.c_int(-9) for _ in range(3)]
        assert qrxlib.QRXgetattrinfo(m, spelling.encode(), *map(byref, info)) == 0
        assert [i.value for i in info] == [attrtype, objclass, settable]


def test_attribute_information_of_unknown_names_and_null_outputs(qrxlib, m):
    assert qrxlib.QRXgetattrinfo(m, b"NoSuchAttr", None, None, None) == (
        QRX.ERROR_UNKNOWN_ATTRIBUTE
    )
    assert qrxlib.QRXgetmerrormsg(m) == b"Unknown attribute 'NoSuchAttr'"
    assert qrxlib.QRXgetattrinfo(m, None, None, None, None) == QRX.ERROR_NULL_ARGUMENT
    objclass = ctypes.c_int()
    assert qrxlib.QRXgetattrinfo(m, b"pi", None, byref(objclass), None) == 0
    assert objclass.value == 2


def test_attribute_names_list_the_catalogue(qrxlib, m):
    count = qrxlib.QRXgetnumattributes(m)
    names = [read(qrxlib, "QRXgetattrname", m, i) for i in range(count)]
    assert len(set(names)) == count
    assert {name.encode() for name, *_ in CATALOGUE} <= set(names)
    name = ctypes.c_char_p()
    for i in (-1, count):
        assert qrxlib.QRXgetattrname(m, i, byref(name)) == QRX.ERROR_INDEX_OUT_OF_RANGE
    assert qrxlib.QRXprefetchattr(m, b"x") == 0
    assert qrxlib.QRXprefetchattr(m, b"Nope") == QRX.ERROR_UNKNOWN_ATTRIBUTE


def test_values_of_the_fixture_model(qrxlib, m):
    assert read(qrxlib, "QRXgetstrattr", m, b"ModelName") == b"fixture"
    counts = [b"NumVars", b"NumConstrs", b"NumQConstrs", b"NumGenConstrs", b"NumNZs"]
    assert [read(qrxlib, "QRXgetintattr", m, n) for n in counts] == [3, 2, 1, 1, 4]
    assert read(qrxlib, "QRXgetdblattrelement", m, b"Obj", 2) == 2.0
    assert read(qrxlib, "QRXgetdblattrelement", m, b"UB", 1) == 10.0
    assert read(qrxlib, "QRXgetdblattrelement", m, b"Start", 0) == QRX.UNDEFINED
    assert read(qrxlib, "QRXgetdblattrelement", m, b"RHS", 1) == 1.0
    assert read(qrxlib, "QRXgetstrattrelement", m, b"ConstrName", 1) == b"c1"
    assert read(qrxlib, "QRXgetstrattrelement", m, b"QCName", 0) == b"q0"
    assert read(qrxlib, "QRXgetintattrelement", m, b"GenConstrType", 0) == 18


def test_written_values_read_back_unchanged(qrxlib, m):
    assert qrxlib.QRXsetdblattrelement(m, b"ub", 0, 1e200) == 0
    assert qrxlib.QRXsetdblattrelement(m, b"LB", 0, float("-inf")) == 0
    assert qrxlib.QRXsetcharattrelement(m, b"VTYPE", 1, b"N") == 0
    assert qrxlib.QRXsetintattrelement(m, b"BranchPriority", 2, -4) == 0
    assert qrxlib.QRXsetstrattrelement(m, b"VarName", 2, "zé".encode()) == 0
    assert qrxlib.QRXsetintattr(m, b"ModelSense", -1) == 0
    assert qrxlib.QRXsetdblattr(m, b"ObjCon", 2.5) == 0
    assert qrxlib.QRXsetintattrlist(m, b"Lazy", 2, qrxlib.ints([1, 0]), qrxlib.ints([7, 8])) == 0
    assert read(qrxlib, "QRXgetdblattrelement", m, b"UB", 0) == 1e200
    assert read(qrxlib, "QRXgetdblattrelement", m, b"LB", 0) == float("-inf")
    assert read(qrxlib, "QRXgetcharattrelement", m, b"VType", 1) == b"N"
    assert read(qrxlib, "QRXgetintattrelement", m, b"BranchPriority", 2) == -4
    assert read(qrxlib, "QRXgetstrattrelement", m, b"VarName", 2) == "zé".encode()
    assert read(qrxlib, "QRXgetintattr", m, b"ModelSense") == -1
    assert read(qrxlib, "QRXgetdblattr", m, b"ObjCon") == 2.5
    values = (ctypes.c_int * 2)()
    assert qrxlib.QRXgetintattrlist(m, b"Lazy", 2, qrxlib.ints([0, 1]), values) == 0
    assert list(values) == [8, 7]


@pytest.mark.parametrize(
    "call, code",
    [
        (lambda lib, m: lib.QRXgetintattrelement(m, b"LB", 0, byref(C())), "INVALID_ARGUMENT"),
        (lambda lib, m: lib.QRXgetdblattr(m, b"LB", byref(ctypes.c_double())), "INVALID_ARGUMENT"),
        (lambda lib, m: lib.QRXgetintattrelement(m, b"NumVars", 0, byref(C())),
         "INVALID_ARGUMENT"),
        (lambda lib, m: lib.QRXsetdblattrelement(m, b"X", 0, 1.0), "NOT_SETTABLE"),
        (lambda lib, m: lib.QRXsetdblattrlist(m, b"Pi", 1, lib.ints([0]), lib.doubles([1])),
         "NOT_SETTABLE"),
        (lambda lib, m: lib.QRXsetintattr(m, b"NumVars", 5), "NOT_SETTABLE"),
        (lambda lib, m: lib.QRXsetcharattrelement(m, b"VType", 0, b"Q"), "INVALID_ARGUMENT"),
        (lambda lib, m: lib.QRXsetcharattrelement(m, b"Sense", 0, b"\0"), "INVALID_ARGUMENT"),
        (lambda lib, m: lib.QRXsetstrattrelement(m, b"VarName", 0, None), "NULL_ARGUMENT"),
        (lambda lib, m: lib.QRXgetdblattrelement(m, b"X", 0, byref(ctypes.c_double())),
         "DATA_NOT_AVAILABLE"),
        (lambda lib, m: lib.QRXgetdblattr(m, b"ObjVal", byref(ctypes.c_double())),
         "DATA_NOT_AVAILABLE"),
        (lambda lib, m: lib.QRXgetdblattrlist(m, b"Slack", 1, lib.ints([0]), lib.doubles([0])),
         "DATA_NOT_AVAILABLE"),
        (lambda lib, m: lib.QRXgetdblattrelement(m, b"Nope", 0, byref(ctypes.c_double())),
         "UNKNOWN_ATTRIBUTE"),
        (lambda lib, m: lib.QRXgetdblattrelement(m, b"LB", 0, None), "NULL_ARGUMENT"),
        (lambda lib, m: lib.QRXaddvar(m, 0, 0, 1, b"Z", None), "INVALID_ARGUMENT"),
        (lambda lib, m: lib.QRXaddqconstr(m, 0, b"!", None), "INVALID_ARGUMENT"),
        (lambda lib, m: lib.QRXaddgenconstr(m, -1, None), "INVALID_ARGUMENT"),
    ],
)
def test_refused_attribute_calls_leave_a_text_on_the_model(qrxlib, m, call, code):
    qrxlib.QRXsetstrattr(m, b"ModelName", None)  # leaves a text of its own
    before = qrxlib.QRXgetmerrormsg(m)
    assert call(qrxlib, m) == getattr(QRX, "ERROR_" + code)
    assert qrxlib.QRXgetmerrormsg(m) not in (before, b"")


# ---- Test control: stored values


def test_control_writes_read_only_values(platform, qrxlib, cmodel, m):
    platform.set_attr(cmodel, "X", 2.5, 1)
    platform.set_attr(cmodel, "objval", 9.0)
    platform.set_attr(cmodel, "QCPi", -1.0, 0)
    assert read(qrxlib, "QRXgetdblattrelement", m, b"X", 1) == 2.5
    assert read(qrxlib, "QRXgetdblattr", m, b"ObjVal") == 9.0
    assert read(qrxlib, "QRXgetdblattrelement", m, b"QCPi", 0) == -1.0
    assert platform.get_attr(cmodel, "X", 1) == 2.5
    assert platform.get_attr(cmodel, "X", 0) is platform.UNSET
    platform.set_attr(cmodel, "X", platform.UNSET, 1)
    value = ctypes.c_double()
    assert qrxlib.QRXgetdblattrelement(m, b"X", 1, byref(value)) == QRX.ERROR_DATA_NOT_AVAILABLE


def test_control_reads_values_as_stored(platform, cmodel):
    assert platform.get_attr(cmodel, "UB", 0) == 10.0
    assert platform.get_attr(cmodel, "VType", 0) == "C"
    assert platform.get_attr(cmodel, "NumVars") == 3
    assert platform.get_attr(cmodel, "ModelName") == "fixture"


def test_control_null_and_invalid_texts(platform, qrxlib, cmodel, m):
    platform.set_attr(cmodel, "VarName", None, 0)
    platform.set_attr(cmodel, "VarName", b"\xff\xfe", 1)
    platform.set_attr(cmodel, "ModelName", None)
    text = ctypes.c_char_p(b"unchanged")
    assert qrxlib.QRXgetstrattrelement(m, b"VarName", 0, byref(text)) == 0
    assert text.value is None
    assert read(qrxlib, "QRXgetstrattrelement", m, b"VarName", 1) == b"\xff\xfe"
    assert read(qrxlib, "QRXgetstrattr", m, b"ModelName") is None
    values = (ctypes.c_char_p * 3)()
    assert qrxlib.QRXgetstrattrlist(m, b"VarName", 3, qrxlib.ints([0, 1, 2]), values) == 0
    assert list(values) == [None, b"\xff\xfe", b"x2"]
    assert platform.get_attr(cmodel, "VarName", 0) is None
    assert platform.get_attr(cmodel, "VarName", 1) == b"\xff\xfe"


@pytest.mark.parametrize(
    "args",
    [
        ("Nope", 1.0, 0),
        ("X", 1.0, None),  # an element attribute at model level
        ("ObjVal", 1.0, 0),
        ("X", 1.0, 3),  # no such element
        ("NumVars", 4, None),  # computed
        ("X", "text", 0),
        ("VType", "ab", 0),
        ("BranchPriority", 2**40, 0),
    ],
)
def test_control_refuses_what_the_model_cannot_hold(platform, cmodel, args):
    with pytest.raises((ValueError, TypeError, OverflowError)):
        platform.set_attr(cmodel, *args)


def test_control_refuses_dead_models(platform, qrxlib):
    dead = qrxlib.capsule(freed_model(qrxlib))
    for call in (
        lambda: platform.set_attr(dead, "ObjVal", 1.0),
        lambda: platform.get_attr(dead, "ObjVal"),
        lambda: platform.pending(dead),
        lambda: platform.set_optimizing(None, True),
    ):
        with pytest.raises(ValueError, match="not a live model handle"):
            call()


def test_optimization_in_progress_refuses_single_reads_only(platform, qrxlib, cmodel, m):
    platform.set_optimizing(cmodel, True)
    value = ctypes.c_double()
    in_progress = QRX.Error.OPTIMIZATION_IN_PROGRESS
    assert qrxlib.QRXgetdblattrelement(m, b"LB", 0, byref(value)) == in_progress
    assert qrxlib.QRXgetintattr(m, b"NumVars", byref(C())) == in_progress
    assert qrxlib.QRXgetstrattrelement(m, b"VarName", 0, byref(ctypes.c_char_p())) == in_progress
    assert qrxlib.QRXgetmerrormsg(m) == b"Optimization in progress"
    values = qrxlib.doubles([0.0])
    assert qrxlib.QRXgetdblattrlist(m, b"LB", 1, qrxlib.ints([0]), values) == 0
    assert qrxlib.QRXgetattrinfo(m, b"LB", None, None, None) == 0
    platform.set_optimizing(cmodel, False)
    assert qrxlib.QRXgetdblattrelement(m, b"LB", 0, byref(value)) == 0


def test_added_attributes_last_until_reset(platform, qrxlib, cmodel, m):
    platform.add_attribute("Odd", 7, 1, True)
    platform.add_attribute("ModelChar", 0, 0, False)
    info = [ctypes.c_int() for _ in range(3)]
    assert qrxlib.QRXgetattrinfo(m, b"odd", *map(byref, info)) == 0
    assert [i.value for i in info] == [7, 1, 1]
    assert qrxlib.QRXgetattrinfo(m, b"ModelChar", *map(byref, info)) == 0
    assert [i.value for i in info] == [0, 0, 0]
    assert qrxlib.QRXgetdblattrelement(m, b"Odd", 0, byref(ctypes.c_double())) == (
        QRX.ERROR_INVALID_ARGUMENT
    )
    names = [read(qrxlib, "QRXgetattrname", m, i) for i in range(qrxlib.QRXgetnumattributes(m))]
    assert names[-2:] == [b"Odd", b"ModelChar"]
    with pytest.raises(ValueError):
        platform.add_attribute("lb", 2, 1, True)
    with pytest.raises(ValueError):
        platform.set_attr(cmodel, "Odd", 1, 0)
    platform.reset()
    assert qrxlib.QRXgetattrinfo(m, b"Odd", None, None, None) == QRX.ERROR_UNKNOWN_ATTRIBUTE


# ---- Test control: faults and call records


def new_model_code(lib, env):
    """The code of QRXnewmodel; a model it makes is freed again."""
    handle = ctypes.c_void_p()
    code = lib.QRXnewmodel(env, byref(handle), None)
    if handle.value:
        lib.QRXfreemodel(handle)
    return code


@pytest.mark.parametrize(
    "function, call, where",
    [
        ("QRXaddvar", lambda lib, m, e: lib.QRXaddvar(m, 0, 0, 1, b"C", None), "model"),
        ("QRXgetdblattrlist", lambda lib, m, e: lib.QRXgetdblattrlist(m, b"LB", 0, None, None),
         "model"),
        ("QRXupdatemodel", lambda lib, m, e: lib.QRXupdatemodel(m), "model"),
        ("QRXnewmodel", lambda lib, m, e: new_model_code(lib, e), "env"),
        ("QRXgetattrinfo", lambda lib, m, e: lib.QRXgetattrinfo(m, b"LB", None, None, None),
         "model"),
    ],
)
def test_fault_makes_the_next_call_fail_with_its_text(platform, qrxlib, env, m, function, call,
                                                      where):
    e = qrxlib.raw(env._cenv)
    platform.fail_next(function, 10031, "injected failure")
    assert call(qrxlib, m, e) == 10031
    text = qrxlib.QRXgetmerrormsg(m) if where == "model" else qrxlib.QRXgeterrormsg(e)
    assert text == b"injected failure"
    assert call(qrxlib, m, e) == 0


def test_fault_counts_and_disarming(platform, qrxlib, m):
    platform.fail_next("QRXprefetchattr", 7, "twice", times=2)
    assert [qrxlib.QRXprefetchattr(m, b"LB") for _ in range(3)] == [7, 7, 0]
    platform.fail_next("QRXprefetchattr", 7, "never", times=0)
    assert qrxlib.QRXprefetchattr(m, b"LB") == 0
    platform.fail_next("QRXprefetchattr", 7)
    platform.reset()
    assert qrxlib.QRXprefetchattr(m, b"LB") == 0


def test_faults_of_calls_without_a_code(platform, qrxlib, env, m):
    platform.fail_next("QRXgetnumattributes", -3)
    platform.fail_next("QRXgetenv", 1)
    platform.fail_next("QRXloadenv", 10001)
    assert qrxlib.QRXgetnumattributes(m) == -3
    assert qrxlib.QRXgetenv(m) is None
    handle = ctypes.c_void_p()
    assert qrxlib.QRXloadenv(byref(handle), None) == 10001
    assert handle.value is None


def test_fault_after_the_work_keeps_what_the_call_made(platform, qrxlib, env):
    e = qrxlib.raw(env._cenv)
    before = platform.live_handles()
    platform.fail_next("QRXnewmodel", 10031, "failed late", after=True)
    handle = ctypes.c_void_p()
    assert qrxlib.QRXnewmodel(e, byref(handle), b"late") == 10031
    assert qrxlib.QRXgeterrormsg(e) == b"failed late"
    assert platform.is_live(qrxlib.capsule(handle.value))
    assert platform.live_handles() == {**before, "models": before["models"] + 1}
    assert qrxlib.QRXfreemodel(handle) == 0
    assert platform.live_handles() == before
    assert qrxlib.QRXnewmodel(e, byref(handle), None) == 0  # the fault was used up
    assert qrxlib.QRXfreemodel(handle) == 0


def test_live_handles_count_each_kind(platform, qrxlib, env, cmodel):
    live = platform.live_handles()
    assert live["envs"] >= 1 and live["models"] >= 1 and live["batches"] == 0
    platform.add_batch("7", QRX.BATCH_CREATED)
    batch = ctypes.c_void_p()
    assert qrxlib.QRXgetbatch(qrxlib.raw(env._cenv), b"7", byref(batch)) == 0
    assert platform.live_handles() == {**live, "envs": live["envs"] + 1, "batches": 1}
    assert qrxlib.QRXfreebatch(batch) == 0
    assert platform.live_handles() == live


def test_a_batch_whose_free_a_fault_refused_is_freed_by_the_reset(platform, qrxlib, env):
    live = platform.live_handles()
    platform.add_batch("7", QRX.BATCH_CREATED)
    batch = ctypes.c_void_p()
    assert qrxlib.QRXgetbatch(qrxlib.raw(env._cenv), b"7", byref(batch)) == 0
    platform.fail_next("QRXfreebatch", QRX.ERROR_INVALID_ARGUMENT)
    assert qrxlib.QRXfreebatch(batch) == QRX.ERROR_INVALID_ARGUMENT
    assert platform.live_handles()["batches"] == 1
    platform.reset()
    assert platform.live_handles() == live


@pytest.mark.parametrize("function", ["QRXnosuch", "QRXfree", "QRXgeterrormsg"])
def test_faults_need_a_function_that_can_fail(platform, function):
    with pytest.raises(ValueError):
        platform.fail_next(function, 1)


def test_calls_are_counted_and_the_last_one_recorded(platform, qrxlib, m):
    assert platform.last_call("QRXgetdblattrlist") is None
    values = qrxlib.doubles([0, 0])
    for _ in range(3):
        qrxlib.QRXgetdblattrlist(m, b"lb", 2, qrxlib.ints([2, 0]), values)
    qrxlib.QRXgetdblattrlist(m, b"UB", -5, None, values)
    assert platform.calls("QRXgetdblattrlist") == 4
    assert platform.last_call("QRXgetdblattrlist") == {
        "attrname": "UB",
        "len": -5,
        "ind": False,
        "values": True,
    }
    qrxlib.QRXsetcharattrlist(m, b"VType", 2, qrxlib.ints([0, 1]), qrxlib.chars(b"IB"))
    assert platform.last_call("QRXsetcharattrlist")["values"] == b"IB"
    qrxlib.QRXgetstrattr(m, None, None)
    assert platform.last_call("QRXgetstrattr") == {"attrname": None}
    with pytest.raises(ValueError):
        platform.calls("QRXnosuch")
    platform.reset()
    assert platform.calls("QRXgetdblattrlist") == 0


# ---- Bulk loading


def load(lib, env, **overrides):
    """QRXXloadmodel of a model with three variables and two constraints:
    c0: 1 x0 + 2 x2 <= 4, c1: 3 x1 + 4 x2 = 5; keyword arguments replace single arguments."""
    args = dict(
        Pname=b"loaded",
        numvars=3,
        numconstrs=2,
        objsense=-1,
        objcon=1.5,
        obj=lib.doubles([1, 2, 3]),
        sense=lib.chars(b"<="),
        rhs=lib.doubles([4, 5]),
        vbeg=(ctypes.c_uint64 * 3)(0, 1, 2),
        vlen=lib.ints([1, 1, 2]),
        vind=lib.ints([0, 1, 0, 1]),
        vval=lib.doubles([1, 3, 2, 4]),
        lb=lib.doubles([-1, -2, -3]),
        ub=lib.doubles([1, 2, 3]),
        vtype=lib.chars(b"CIB"),
        varnames=None,
        constrnames=None,
    )
    args.update(overrides)
    handle = ctypes.c_void_p()
    code = lib.QRXXloadmodel(env, byref(handle), *args.values())
    return code, handle.value


def test_loaded_models_hold_the_arrays(platform, qrxlib, env):
    code, model = load(qrxlib, qrxlib.raw(env._cenv))
    assert code == 0
    cm = qrxlib.capsule(model)
    assert platform.pending(cm)["vars"] == 0  # loaded elements need no update
    assert [platform.get_attr(cm, a, 2) for a in ("Obj", "LB", "UB", "VType")] == [3.0, -3.0, 3.0, "B"]
    assert [platform.get_attr(cm, a, 1) for a in ("RHS", "Sense", "ConstrName")] == [5.0, "=", ""]
    assert [platform.get_attr(cm, a) for a in ("ModelName", "ModelSense", "ObjCon", "NumNZs")] == [
        "loaded", -1, 1.5, 4
    ]
    assert platform.constr_terms(cm, 0) == [(0, 1.0), (2, 2.0)]
    assert platform.constr_terms(cm, 1) == [(1, 3.0), (2, 4.0)]
    assert platform.last_call("QRXXloadmodel")["sense"] == b"<="
    assert qrxlib.QRXfreemodel(model) == 0


def test_loading_without_optional_arrays_gives_defaults(platform, qrxlib, env):
    code, model = load(qrxlib, qrxlib.raw(env._cenv), Pname=None, obj=None, lb=None, ub=None,
                       vtype=None)
    assert code == 0
    cm = qrxlib.capsule(model)
    assert [platform.get_attr(cm, a, 0) for a in ("Obj", "LB", "UB", "VType")] == [
        0.0, 0.0, QRX.INFINITY, "C"
    ]
    assert platform.get_attr(cm, "ModelName") == ""
    record = platform.last_call("QRXXloadmodel")
    assert (record["obj"], record["vtype"], record["varnames"]) == (False, False, False)
    assert qrxlib.QRXfreemodel(model) == 0


def test_loading_an_empty_model(qrxlib, env):
    code, model = load(qrxlib, qrxlib.raw(env._cenv), numvars=0, numconstrs=0, obj=None,
                       sense=None, rhs=None, vbeg=None, vlen=None, vind=None, vval=None, lb=None,
                       ub=None, vtype=None)
    assert code == 0
    assert read(qrxlib, "QRXgetintattr", model, b"NumVars") == 0
    assert qrxlib.QRXfreemodel(model) == 0


@pytest.mark.parametrize(
    "overrides, code",
    [
        (lambda lib: dict(numvars=-1), "INVALID_ARGUMENT"),
        (lambda lib: dict(numconstrs=-1), "INVALID_ARGUMENT"),
        (lambda lib: dict(objsense=0), "INVALID_ARGUMENT"),
        (lambda lib: dict(sense=None), "NULL_ARGUMENT"),
        (lambda lib: dict(rhs=None), "NULL_ARGUMENT"),
        (lambda lib: dict(vbeg=None), "NULL_ARGUMENT"),
        (lambda lib: dict(vlen=None), "NULL_ARGUMENT"),
        (lambda lib: dict(vind=None), "NULL_ARGUMENT"),
        (lambda lib: dict(vval=None), "NULL_ARGUMENT"),
        (lambda lib: dict(sense=lib.chars(b"<!")), "INVALID_ARGUMENT"),
        (lambda lib: dict(vtype=lib.chars(b"CIX")), "INVALID_ARGUMENT"),
        (lambda lib: dict(vind=lib.ints([0, 1, 0, 2])), "INDEX_OUT_OF_RANGE"),
        (lambda lib: dict(vind=lib.ints([0, -1, 0, 1])), "INDEX_OUT_OF_RANGE"),
        (lambda lib: dict(vlen=lib.ints([1, -1, 2])), "INVALID_ARGUMENT"),
        (lambda lib: dict(vbeg=(ctypes.c_uint64 * 3)(0, 2**63, 2)), "INVALID_ARGUMENT"),
    ],
)
def test_loading_refuses_bad_arrays_with_the_text_on_the_environment(qrxlib, env, overrides,
                                                                     code):
    e = qrxlib.raw(env._cenv)
    result, model = load(qrxlib, e, **overrides(qrxlib))
    assert result == getattr(QRX, "ERROR_" + code)
    assert model is None
    assert qrxlib.QRXgeterrormsg(e) != b""


def test_loading_needs_a_place_for_the_model(qrxlib, env):
    e = qrxlib.raw(env._cenv)
    args = [b"m", 0, 0, 1, 0.0] + [None] * 12
    assert qrxlib.QRXXloadmodel(e, None, *args) == QRX.ERROR_NULL_ARGUMENT


def test_quadratic_terms_wait_for_the_update(platform, qrxlib, cmodel, m):
    assert qrxlib.QRXaddvar(m, 0, 0, 1, b"C", None) == 0
    rows, cols = qrxlib.ints([0, 3]), qrxlib.ints([1, 3])
    assert qrxlib.QRXaddqpterms(m, 2, rows, cols, qrxlib.doubles([2.0, -1.0])) == 0
    assert read(qrxlib, "QRXgetintattr", m, b"NumQNZs") == 0
    assert platform.pending(cmodel)["qpterms"] == 2
    assert qrxlib.QRXupdatemodel(m) == 0
    assert platform.qp_terms(cmodel) == [(0, 1, 2.0), (3, 3, -1.0)]
    assert read(qrxlib, "QRXgetintattr", m, b"NumQNZs") == 2


@pytest.mark.parametrize(
    "args, code",
    [
        ((1, [4], [0], [1.0]), "INDEX_OUT_OF_RANGE"),
        ((2, [0, 1], [1, -1], [1.0, 1.0]), "INDEX_OUT_OF_RANGE"),
        ((1, None, [0], [1.0]), "NULL_ARGUMENT"),
        ((1, [0], [0], None), "NULL_ARGUMENT"),
        ((-1, None, None, None), "INVALID_ARGUMENT"),
    ],
)
def test_quadratic_terms_are_checked_before_any_is_added(platform, qrxlib, cmodel, m, args, code):
    numqnz, *arrays = args
    arrays = [None if a is None else (qrxlib.ints(a) if i < 2 else qrxlib.doubles(a))
              for i, a in enumerate(arrays)]
    assert qrxlib.QRXaddqpterms(m, numqnz, *arrays) == getattr(QRX, "ERROR_" + code)
    assert qrxlib.QRXgetmerrormsg(m) != b""
    assert platform.pending(cmodel)["qpterms"] == 0


# ---- Job Exchange


def open_batch(lib, env, batchid=b"job-1"):
    handle = ctypes.c_void_p()
    code = lib.QRXgetbatch(lib.raw(env._cenv), batchid, byref(handle))
    return code, handle.value


@pytest.fixture
def batch(platform, qrxlib, env):
    """A raw handle on the completed request "job-1", seeded with a solution."""
    platform.add_batch("job-1", QRX.BATCH_COMPLETED, '{"x": 1}', {"BatchErrorMessage": "none"})
    code, handle = open_batch(qrxlib, env)
    assert code == 0
    yield handle
    qrxlib.QRXfreebatch(handle)


def test_opening_an_unknown_request_fails_on_the_environment(qrxlib, env):
    code, handle = open_batch(qrxlib, env, b"nope")
    assert (code, handle) == (QRX.ERROR_JOB_REJECTED, None)
    assert qrxlib.QRXgeterrormsg(qrxlib.raw(env._cenv)) == b"Unknown batch request 'nope'"


@pytest.mark.parametrize(
    "name, flags",
    [("BatchID", 0x13), ("batchstatus", 0x11), ("BATCHERRORCODE", 0x11),
     ("BatchErrorMessage", 0x13), ("BatchRuntime", 0x12), ("batchpriority", 0x01)],
)
def test_batch_attribute_flags(qrxlib, batch, name, flags):
    out = ctypes.c_int()
    assert qrxlib.QRXgetbatchattrflags(batch, name.encode(), byref(out)) == 0
    assert out.value == flags


def test_batch_attribute_reads(qrxlib, batch):
    env = qrxlib.QRXgetbatchenv(batch)
    assert read(qrxlib, "QRXgetbatchstrattr", batch, b"batchid") == b"job-1"
    assert read(qrxlib, "QRXgetbatchintattr", batch, b"BatchStatus") == QRX.BATCH_COMPLETED
    assert read(qrxlib, "QRXgetbatchstrattr", batch, b"batcherrormessage") == b"none"
    assert qrxlib.QRXgetbatchintattr(batch, b"BatchRuntime", byref(C())) == (
        QRX.ERROR_INVALID_ARGUMENT
    )
    assert qrxlib.QRXgetbatchattrflags(batch, b"nope", byref(C())) == QRX.ERROR_UNKNOWN_ATTRIBUTE
    assert qrxlib.QRXgeterrormsg(env) == b"Unknown batch attribute 'nope'"
    count = qrxlib.QRXgetnumbatchattributes(env)
    names = [read(qrxlib, "QRXgetbatchattrname", env, i) for i in range(count)]
    assert names[:4] == [b"BatchID", b"BatchStatus", b"BatchErrorCode", b"BatchErrorMessage"]
    assert qrxlib.QRXgetbatchattrname(env, count, byref(ctypes.c_char_p())) == (
        QRX.ERROR_INDEX_OUT_OF_RANGE
    )


def test_batch_handles_see_changes_after_an_update(platform, qrxlib, batch):
    platform.set_batch("job-1", {"BatchErrorCode": 42, "BatchErrorMessage": None})
    assert read(qrxlib, "QRXgetbatchintattr", batch, b"BatchErrorCode") == 0
    assert qrxlib.QRXupdatebatch(batch) == 0
    assert read(qrxlib, "QRXgetbatchintattr", batch, b"BatchErrorCode") == 42
    assert read(qrxlib, "QRXgetbatchstrattr", batch, b"BatchErrorMessage") is None
    assert platform.batch_info("job-1")["updated"] == 1


def test_batch_actions_follow_the_request_status(platform, qrxlib, env):
    platform.add_batch("job-2", QRX.BATCH_SUBMITTED)
    code, handle = open_batch(qrxlib, env, b"job-2")
    assert qrxlib.QRXretrybatch(handle) == QRX.ERROR_INVALID_ARGUMENT
    assert qrxlib.QRXabortbatch(handle) == 0
    assert read(qrxlib, "QRXgetbatchintattr", handle, b"BatchStatus") == QRX.BATCH_ABORTED
    assert qrxlib.QRXabortbatch(handle) == QRX.ERROR_INVALID_ARGUMENT
    assert qrxlib.QRXretrybatch(handle) == 0
    assert platform.batch_info("job-2")["attributes"]["BatchStatus"] == QRX.BATCH_SUBMITTED
    assert qrxlib.QRXdiscardbatch(handle) == 0
    for action in (qrxlib.QRXdiscardbatch, qrxlib.QRXupdatebatch, qrxlib.QRXabortbatch):
        assert action(handle) == QRX.ERROR_DATA_NOT_AVAILABLE
    assert open_batch(qrxlib, env, b"job-2")[0] == QRX.ERROR_DATA_NOT_AVAILABLE
    info = platform.batch_info("job-2")
    assert (info["aborted"], info["retried"], info["discarded"], info["handles"]) == (1, 1, 1, 1)
    assert qrxlib.QRXfreebatch(handle) == 0
    assert platform.batch_info("job-2")["freed"] == 1


def test_solution_texts_are_handed_out_for_release(platform, qrxlib, batch):
    text = ctypes.c_void_p()
    assert qrxlib.QRXgetbatchjsonsolution(batch, byref(text)) == 0
    assert ctypes.string_at(text.value) == b'{"x": 1}'
    assert platform.outstanding_texts() == 1
    qrxlib.QRXfree(text.value)
    qrxlib.QRXfree(None)
    assert (platform.outstanding_texts(), platform.free_calls()) == (0, 2)
    assert qrxlib.QRXgetbatchjsonsolution(batch, None) == QRX.ERROR_NULL_ARGUMENT


def test_no_solution_without_a_completed_request(platform, qrxlib, env):
    platform.add_batch("running", QRX.BATCH_SUBMITTED, "{}")
    platform.add_batch("empty", QRX.BATCH_COMPLETED)
    for batchid in (b"running", b"empty"):
        code, handle = open_batch(qrxlib, env, batchid)
        text = ctypes.c_void_p()
        assert qrxlib.QRXgetbatchjsonsolution(handle, byref(text)) == QRX.ERROR_DATA_NOT_AVAILABLE
        assert text.value is None
        assert qrxlib.QRXwritebatchjsonsolution(handle, b"/dev/null") == (
            QRX.ERROR_DATA_NOT_AVAILABLE
        )
        qrxlib.QRXfreebatch(handle)
    assert platform.outstanding_texts() == 0


def test_solutions_are_written_to_the_named_file(qrxlib, batch, tmp_path):
    path = tmp_path / "solution.json"
    assert qrxlib.QRXwritebatchjsonsolution(batch, str(path).encode()) == 0
    assert path.read_bytes() == b'{"x": 1}'
    assert qrxlib.QRXwritebatchjsonsolution(batch, str(tmp_path).encode()) == QRX.ERROR_FILE_WRITE
    assert qrxlib.QRXwritebatchjsonsolution(batch, None) == QRX.ERROR_NULL_ARGUMENT


def test_freeing_a_batch_frees_its_environment(platform, qrxlib, env):
    platform.add_batch("job-3", QRX.BATCH_CREATED)
    code, handle = open_batch(qrxlib, env, b"job-3")
    batch_env = qrxlib.QRXgetbatchenv(handle)
    qrxlib.QRXfreeenv(batch_env)  # not the caller's to free
    assert platform.is_live(qrxlib.capsule(batch_env))
    assert qrxlib.QRXfreebatch(handle) == 0
    assert not platform.is_live(qrxlib.capsule(batch_env))
    assert not platform.is_live(qrxlib.capsule(handle))
    assert qrxlib.QRXfreebatch(handle) == QRX.ERROR_INVALID_ARGUMENT
    assert qrxlib.QRXgeterrormsg(batch_env) == b"Invalid environment handle"


def test_batch_faults_leave_their_text_on_the_batch_environment(platform, qrxlib, batch):
    platform.fail_next("QRXfreebatch", 10005, "still here")
    assert qrxlib.QRXfreebatch(batch) == 10005
    assert qrxlib.QRXgeterrormsg(qrxlib.QRXgetbatchenv(batch)) == b"still here"
    assert platform.batch_info("job-1")["freed"] == 0


@pytest.mark.parametrize(
    "call",
    [
        lambda p: p.add_batch("job-1", 1),
        lambda p: p.add_batch("new", 1, None, {"BatchID": "other"}),
        lambda p: p.add_batch("new", 1, None, {"Nope": 1}),
        lambda p: p.add_batch("new", 1, None, {"BatchErrorCode": "text"}),
        lambda p: p.set_batch("missing", {}),
        lambda p: p.batch_info("missing"),
    ],
)
def test_seeding_refuses_what_a_request_cannot_hold(platform, batch, call):
    with pytest.raises(ValueError):
        call(platform)
