"""MVar: construction, conversion, indexing and reshaping, attribute access."""
import warnings

import numpy as np
import pytest
import scipy.sparse as sp

from helpers import (UNDERSCORE_MISSES, check_underscore_miss, emptying_list, outcome_in_child,
                     recording_subclass)
import quorixpy._arrayform as af
import quorixpy._propaccess as pa
from quorixpy._arrayform import MLinExpr, MVar
from quorixpy._exception import QuorixError
from quorixpy._qrx import QRX
from quorixpy import _scalar
from quorixpy._scalar import _fields


@pytest.fixture
def m(env, core):
    from quorixpy._model import Model

    model = Model("mvar", env)
    yield model
    model.dispose()


@pytest.fixture
def x(m):
    """A 2 x 3 matrix variable x[i,j] with bounds 0 to 10, updated."""
    x = m.addMVar((2, 3), ub=10.0, name="x")
    m.update()
    return x


def vars_of(handle):
    return list(handle._vararr.flat)


def test_addmvar_broadcasts_its_arguments_and_names_by_index(m):
    x = m.addMVar((2, 2), lb=[-1.0, -2.0], vtype="I", name="x")
    m.update()
    assert x.LB.tolist() == [[-1.0, -2.0], [-1.0, -2.0]]
    assert x.UB.tolist() == [[np.inf] * 2] * 2
    assert x.VarName.tolist() == [["x[0,0]", "x[0,1]"], ["x[1,0]", "x[1,1]"]]
    assert (x.VType == "I").all()


# ---- construction and conversion


def test_constructor_keeps_a_writeable_object_array(x):
    arr = x._vararr
    y = MVar(arr)
    assert y._vararr is arr and y._cmodel is arr.flat[0]._cmodel


def test_constructor_copies_a_read_only_array_but_shares_the_variables(x):
    arr = x._vararr.copy()
    arr.setflags(write=False)
    y = MVar(arr)
    assert y._vararr is not arr and y._vararr.flags.writeable
    assert all(a is b for a, b in zip(vars_of(y), arr.flat))


def test_constructor_stores_nothing_when_the_first_element_has_no_model():
    y = MVar.__new__(MVar)
    with pytest.raises(AttributeError, match="'float' object has no attribute '_cmodel'"):
        y.__init__(np.array([1.0, 2.0]))
    assert vars(y) == {}


def test_constructor_stores_through_setattr_in_order(x):
    stored = []

    class Recording(MVar):
        def __setattr__(self, name, value):
            stored.append(name)
            super().__setattr__(name, value)

    Recording(x._vararr)
    assert stored == ["_vararr", "_cmodel"]


@pytest.fixture(params=["2.1.0", "1.22.4"], ids=["fromiter", "array"])
def numpy_path(request, monkeypatch):
    """Runs a test on both paths of `fromlist`; yields whether `fromiter` is expected."""
    fromiter_calls = []
    real_fromiter = np.fromiter

    def fromiter(*args, **kwargs):
        fromiter_calls.append(args)
        return real_fromiter(*args, **kwargs)

    monkeypatch.setattr(np, "__version__", request.param)
    monkeypatch.setattr(np, "fromiter", fromiter)
    yield fromiter_calls, request.param == "2.1.0"


def test_fromlist_of_a_flat_list_fills_in_list_order(x, numpy_path):
    fromiter_calls, fast = numpy_path
    variables = vars_of(x)
    y = MVar.fromlist(variables)
    assert y.shape == (6,) and all(a is b for a, b in zip(vars_of(y), variables))
    assert len(fromiter_calls) == (1 if fast else 0)


@pytest.mark.parametrize(
    "make, shape",
    [
        (lambda v: [[v[0], v[1]], [v[2], v[3]]], (2, 2)),
        (lambda v: (v[0], v[1]), (2,)),
        (lambda v: v[0], ()),
        (lambda v: [], (0,)),
    ],
    ids=["nested", "tuple", "single Var", "empty"],
)
def test_fromlist_shapes(x, numpy_path, make, shape):
    y = MVar.fromlist(make(vars_of(x)))
    assert y.shape == shape
    assert y._cmodel is (None if shape == (0,) else x._cmodel)


class Relabelled(list):
    """A list whose iteration yields other objects than those it stores."""

    def __init__(self, stored, shown):
        super().__init__(stored)
        self.shown = shown

    def __iter__(self):
        return iter(self.shown)


@pytest.mark.parametrize(
    "make, shown",
    [
        (lambda v: [v[0], 5], "5"),
        (lambda v: [[v[0], v[1]], [v[2]]], "[<quorixpy.Var x[0,0]>, <quorixpy.Var x[0,1]>]"),
        (lambda v: [[v[0]], ["a"]], "a"),
        (lambda v: Relabelled(v[:2], [v[0], 5]), "5"),
    ],
    ids=["number", "ragged list", "nested str", "list subclass"],
)
def test_fromlist_names_the_first_invalid_element(x, numpy_path, make, shown):
    message = f"MVar.fromlist expects a list of Vars, '{shown}' is not valid input"
    with pytest.raises(ValueError) as info:
        MVar.fromlist(make(vars_of(x)))
    assert str(info.value) == message


def test_static_constructors_take_no_instance_and_give_mvar_itself(x):
    class Sub(MVar):
        pass

    sub = Sub(x._vararr)
    v = vars_of(x)[0]
    assert type(sub.fromlist([v])) is MVar and sub.fromlist([v]).shape == (1,)
    zero = sub.fromvar(v)
    assert type(zero) is MVar and zero.shape == () and zero.item() is v
    assert type(sub.copy()) is MVar and type(sub[0]) is MVar


def test_copy_shares_the_array_until_rebound(x):
    y = x.copy()
    assert y._vararr is x._vararr
    y._vararr = y._vararr[:1]
    assert x.shape == (2, 3)


def test_tolist(x):
    assert x.tolist() == [vars_of(x)[:3], vars_of(x)[3:]]
    assert x[0, 1].tolist() is vars_of(x)[1]
    assert MVar.fromlist([]).tolist() == []


def test_shape_queries(x):
    assert (x.shape, x.ndim, x.size) == ((2, 3), 2, 6)
    zero = x[1, 2]
    assert (zero.shape, zero.ndim, zero.size) == ((), 0, 1)
    assert (x._typename, x._typeenum) == ("MVar", 1)


DOCUMENTED = ["copy", "tolist", "fromlist", "fromvar", "transpose", "T", "reshape", "item",
              "diagonal", "getAttr", "setAttr"]


@pytest.mark.parametrize("name", DOCUMENTED)
def test_docstrings_have_every_section_in_order(name):
    member = vars(MVar)[name]
    lines = [line.strip() for line in member.__doc__.splitlines()]
    headings = [line[:-1] for line in lines if line.endswith(":") and line[:-1].isupper()]
    first = "PROPERTY" if isinstance(member, property) else "ROUTINE"
    assert headings in (
        [first, "PURPOSE", "ARGUMENTS", "RETURN VALUE", "EXAMPLE"],
        [first, "PURPOSE", "ARGUMENTS", "RETURN VALUE", "EXAMPLE", "NOTES"],
    )


def test_idxarr_follows_row_major_order_of_any_view(x, m):
    m.remove(x._vararr[0, 0])
    assert x._idxarr().dtype == np.int32
    assert x._idxarr().tolist() == [[-2, 1, 2], [3, 4, 5]]
    assert x.T._idxarr().tolist() == [[-2, 3], [1, 4], [2, 5]]
    assert x[:, ::-2]._idxarr().tolist() == [[2, -2], [5, 3]]
    assert x[1, 1]._idxarr().shape == () and x[1, 1]._idxarr() == 4
    assert MVar.fromlist([])._idxarr().dtype == np.int32


@pytest.mark.parametrize(
    "use", [MVar._idxarr, lambda h: h.getAttr("LB")], ids=["_idxarr", "getAttr"]
)
def test_variables_are_read_only_from_an_object_array(x, monkeypatch, use):
    # The variables are read from the memory of NumPy's object array; an array of another
    # type (here from a replaced numpy.asarray) must be refused, not read as objects.
    monkeypatch.setattr(np, "asarray", lambda a, dtype=None: np.zeros(np.shape(a)))
    with pytest.raises(TypeError,
                       match="^expected an object array, not an array of buffer format 'd'$"):
        use(x)


READS_EVERY_VARIABLE = {
    "_idxarr": lambda h: h._idxarr().tolist(),
    "getAttr": lambda h: h.getAttr("UB").tolist(),
    "setAttr": lambda h: (h.setAttr("LB", 1.5), h.LB.tolist()),
    "repr": repr,
}
# A prefetch names no element, so it reads no variable but the first.
READS_THE_ARRAY = {**READS_EVERY_VARIABLE, "prefetchAttr": lambda h: h.prefetchAttr("LB")}


@pytest.mark.parametrize("use", READS_EVERY_VARIABLE.values(), ids=READS_EVERY_VARIABLE.keys())
def test_null_slots_of_the_array_are_none(x, null_slots, use):
    # The first slot gives the handle its model; the null slot behind it must be met as the
    # None that NumPy's indexing gives, not handed on as a null pointer.
    first = vars_of(x)[0]
    nulls = null_slots(2)
    nulls[0] = first
    with pytest.raises(AttributeError) as with_none:
        use(MVar(np.array([first, None], dtype=object)))
    with pytest.raises(AttributeError) as with_null:
        use(MVar(nulls))
    assert str(with_null.value) == str(with_none.value)


@pytest.mark.parametrize(
    "key", [(), (slice(None), slice(None, None, -2))], ids=["whole", "strided"]
)
@pytest.mark.parametrize("use", READS_THE_ARRAY.values(), ids=READS_THE_ARRAY.keys())
def test_handles_over_an_unaligned_object_field(x, unaligned, key, use):
    packed = unaligned(x._vararr)[key]
    handle = MVar(packed)
    assert not handle._vararr.flags.aligned and vars_of(handle) == vars_of(x[key])
    assert use(handle) == use(x[key])


NUMBER_DTYPES = {"float": np.float64, "int64": np.int64, "big-endian": ">f8"}
NOT_A_VAR = r"LinExpr variables must be Var objects, not '(float|int)'"
NO_SEQUENCE = "LinExpr coefficients must be a sequence"


@pytest.mark.parametrize("dtype", NUMBER_DTYPES.values(), ids=NUMBER_DTYPES.keys())
@pytest.mark.parametrize("use, error, message", [
    (lambda h: -h, TypeError, NO_SEQUENCE),
    (lambda h: h + 1, TypeError, NO_SEQUENCE),
    (MLinExpr._from_mvar_full, TypeError, NO_SEQUENCE),
    (lambda h: h @ np.ones(3), TypeError, NOT_A_VAR),
    (lambda h: np.ones((2, 2)) @ h, TypeError, NOT_A_VAR),
    (lambda h: sp.csr_matrix(np.ones((2, 2))) @ h, TypeError, NOT_A_VAR),
    (lambda h: h[0, 0] * h[0, 1], AttributeError, "object has no attribute '_cmodel'"),
], ids=["-x", "x + 1", "_from_mvar_full", "x @ a", "a @ x", "csr @ x", "one-element x * y"])
def test_a_vararr_of_numbers_fails_where_a_variable_is_needed(x, dtype, use, error, message):
    # The cells are the objects NumPy hands out: numbers, not the layout of another dtype.
    x._vararr = np.ones(x.shape, dtype)
    with pytest.raises(error, match=message):
        use(x)


@pytest.mark.parametrize("dtype", NUMBER_DTYPES.values(), ids=NUMBER_DTYPES.keys())
def test_products_with_a_vararr_of_numbers_store_the_numbers(x, dtype):
    y = MVar(x._vararr.copy())
    x._vararr = np.arange(6, dtype=dtype).reshape(x.shape)
    left, right = _fields((x * y)._qearr[1, 2]), _fields((y * x)._qearr[1, 2])
    assert left[1:4] == ([1.0], [5], [vars_of(y)[5]])
    assert right[1:4] == ([1.0], [vars_of(y)[5]], [5])


@pytest.mark.parametrize(
    "pending, removed, head",
    [
        (False, False, "<MVar (3,)>"),
        (True, False, "<MVar (3,) *awaiting update*>"),
        (False, True, "<MVar (3,) (some removed)>"),
        (True, True, "<MVar (3,) *awaiting update* (some removed)>"),
    ],
)
def test_repr_marks_pending_and_removed_variables(m, pending, removed, head):
    y = m.addMVar(2, name="y")
    m.update()
    if removed:
        m.remove(y._vararr[0])
    z = MVar.fromlist([*vars_of(y), m.addVar(name="z")])
    if not pending:
        m.update()
    text = repr(z)
    assert text.split("\n")[0] == head
    assert text.split("\n", 1)[1] == repr(z._vararr).rsplit(",", 1)[0] + ")"


def test_repr_of_empty_and_zero_dimensional_handles(x):
    assert repr(MVar.fromlist([])) == "<MVar (0,)>\narray([])"
    assert repr(x[0, 2]) == "<MVar ()>\narray(<quorixpy.Var x[0,2]>)"


def test_repr_cuts_the_array_text_by_its_characters():
    # A text whose slicing gives no text: formatting the slice as text read it as one.
    code = """
class Text(str):
    def __getitem__(self, key):
        return 5


class Shown(np.ndarray):
    def __repr__(self):
        return Text("array([a, b], dtype=object)")


print(repr(MVar(variables(2).view(Shown))))
"""
    assert outcome_in_child(code) == "<MVar (2,) *awaiting update*>\narray([a, b])\nok"


def test_dir_lists_members_instance_names_and_variable_attributes(x, monkeypatch):
    x._extra = 1
    names = dir(x)
    assert names == sorted(set(names))
    assert {"getAttr", "shape", "_vararr", "_cmodel", "_extra", "LB", "VarName"} <= set(names)
    assert "RHS" not in names
    asked = []
    monkeypatch.setattr(af, "_attrlist", lambda cmodel, type: asked.append((cmodel, type)) or [])
    dir(MVar.fromlist([]))
    assert asked == [(None, 1)]


# ---- attribute routing


class Recording(MVar):
    def getAttr(self, attrname):
        return ("get", attrname)

    def setAttr(self, attrname, value):
        self._log = ("set", attrname, value)


def test_public_names_go_to_the_solver_attributes(x):
    r = Recording(x._vararr)
    assert r.foo == ("get", "foo")
    assert getattr(r, "") == ("get", "")
    for name in ["UB", "shape", "getAttr"]:
        setattr(r, name, 3)
        assert r._log == ("set", name, 3)
    assert r.shape == (2, 3)


def test_underscore_names_stay_with_the_object(x):
    with pytest.raises(AttributeError) as info:
        x._foo
    assert str(info.value) == "'quorixpy.MVar' object has no attribute '_foo'"
    x._foo = 1
    assert x._foo == 1 and vars(x)["_foo"] == 1
    with pytest.raises(AttributeError, match="^'quorixpy.Recording' object has no attribute"):
        Recording(x._vararr).__array_interface__


@pytest.mark.parametrize("miss", UNDERSCORE_MISSES.values(), ids=UNDERSCORE_MISSES.keys())
def test_an_underscore_miss_is_the_interpreters_attribute_error(x, miss):
    check_underscore_miss(x, miss, "MVar")
    check_underscore_miss(Recording(x._vararr), miss, "Recording")


def without_array(x):
    y = x.copy()
    y._vararr = None
    return y


@pytest.mark.parametrize(
    "handle",
    [lambda x: MVar.__new__(MVar), without_array],
    ids=["constructor stored nothing", "_vararr rebound to None"],
)
@pytest.mark.parametrize(
    "use",
    [repr, lambda h: h.LB, lambda h: h.getAttr("LB"), lambda h: h.setAttr("LB", 1.0)],
    ids=["repr", "attribute", "getAttr", "setAttr"],
)
def test_a_handle_without_a_usable_array_raises_attribute_error(x, handle, use):
    # A failing `shape` falls back to `__getattr__("shape")`, so getAttr must not read the
    # shape before it has asked about the name.
    with pytest.raises(AttributeError):
        use(handle(x))


# ---- indexing and reshaping


def test_basic_indexing_shares_memory_and_variables(x):
    arr = x._vararr
    assert x[0].shape == (3,) and np.shares_memory(x[0]._vararr, arr)
    assert x[..., 0].shape == (2,) and np.shares_memory(x[..., 0]._vararr, arr)
    single = x[0, 1]
    assert single.shape == () and single.item() is arr[0, 1]
    assert single._cmodel is x._cmodel
    fancy = x[:, [0, 2]]
    assert fancy.shape == (2, 2) and not np.shares_memory(fancy._vararr, arr)
    assert fancy._vararr[1, 1] is arr[1, 2]
    row = x[1]
    assert row[..., 0].shape == () and np.shares_memory(row[..., 0]._vararr, arr)


def test_zero_dimensional_indexing_and_iteration(x):
    zero = x[0, 0]
    again = zero[()]
    assert again is not zero and again.shape == () and again.item() is zero.item()
    with pytest.raises(IndexError):
        zero[0]
    assert list(zero) == []


def test_iteration_goes_along_the_first_axis(x):
    rows = list(x)
    assert [r.shape for r in rows] == [(3,), (3,)]
    assert [v.item() for v in rows[1]] == vars_of(x)[3:]
    with pytest.raises(TypeError):
        len(x)


@pytest.mark.parametrize("index, error", [((5, 0), IndexError), ("a", IndexError), (1.5, IndexError)])
def test_indexing_errors_are_numpys(x, index, error):
    with pytest.raises(error):
        x[index]


def test_item_needs_exactly_one_element(x):
    assert x[:1, 2:].item() is x._vararr[0, 2]
    for handle in [x[0], MVar.fromlist([])]:
        with pytest.raises(ValueError):
            handle.item()


def test_transpose(m):
    col = m.addMVar((4, 1))
    assert col.transpose().shape == (1, 4) and col.T.shape == (1, 4)
    vec = m.addMVar(3)
    assert vec.T.shape == (3,) and vec.T is not vec
    assert np.shares_memory(col.T.T._vararr, col._vararr) and col.T.T.shape == (4, 1)


@pytest.mark.parametrize("order", ["C", "F"])
def test_reshape_reads_a_list_shape_as_given(m, order):
    x = m.addMVar((2, 3))
    shape = emptying_list(3, 2)
    assert x.reshape(shape, order=order).shape == (3, 2)
    assert x.reshape(emptying_list(-1)).shape == (6,)


def test_reshape_orders_and_shape_forms(m):
    x = m.addMVar((2, 2))
    v = vars_of(x)
    assert vars_of(x.reshape(-1)) == v
    assert vars_of(x.reshape(-1, order="F")) == [v[0], v[2], v[1], v[3]]
    assert x.reshape(4, 1).shape == x.reshape((4, 1)).shape == (4, 1)
    assert np.shares_memory(x.reshape(4)._vararr, x._vararr)
    assert vars_of(x.T.reshape(4)) == [v[0], v[2], v[1], v[3]]
    with pytest.raises(TypeError):
        x.reshape(4, "F")  # a shape entry, not the order
    with pytest.raises(ValueError):
        x.reshape(3)
    with pytest.raises(ValueError):
        x.reshape(4, order="X")


def test_diagonal_holds_its_own_copy_of_the_variables(m):
    x = m.addMVar((3, 3))
    d = x.diagonal()
    assert d.shape == (3,) and d._vararr.flags.writeable
    assert not np.shares_memory(d._vararr, x._vararr)
    assert vars_of(d) == [x._vararr[i, i] for i in range(3)]
    assert vars_of(x.diagonal(1)) == [x._vararr[0, 1], x._vararr[1, 2]]
    assert vars_of(x.diagonal(-2)) == [x._vararr[2, 0]]
    assert vars_of(x[:, ::-1].diagonal()) == [x._vararr[i, 2 - i] for i in range(3)]
    far = x.diagonal(5)
    assert far.shape == (0,) and far._cmodel is None
    assert x.reshape(1, 3, 3).diagonal(0, 1, 2).shape == (1, 3)
    with pytest.raises(ValueError):
        x[0].diagonal()


def test_squeeze(m):
    x = m.addMVar((1, 3, 1))
    assert x._squeeze().shape == (3,)
    assert x._squeeze(axis=2).shape == (1, 3)
    with pytest.raises(ValueError):
        x._squeeze(axis=1)


# ---- attributes


@pytest.mark.parametrize(
    "name, dtype, value",
    [
        ("LB", np.float64, 0.0),
        ("UB", np.float64, 10.0),
        ("VType", np.dtype("U1"), "C"),
        ("VarName", np.dtype(object), "x[0,0]"),
        ("BranchPriority", np.int32, 0),
    ],
)
def test_getattr_types(x, name, dtype, value):
    values = x.getAttr(name)
    assert values.dtype == dtype and values.shape == (2, 3)
    first = values.tolist()[0][0]
    assert first == value and type(first) is type(value)


def test_getattr_maps_infinities_and_reads_in_row_major_order(platform, x):
    for i, value in enumerate([1.0, 1e100, -2e100, 4.0, 5.0, 6.0]):
        platform.set_attr(x._cmodel, "X", value, i)
    assert x.X.tolist() == [[1.0, np.inf, -np.inf], [4.0, 5.0, 6.0]]
    assert x.T.getAttr("X").tolist() == [[1.0, 4.0], [np.inf, 5.0], [-np.inf, 6.0]]
    assert x[1, 1].X.shape == () and x[1, 1].X == 5.0


@pytest.mark.parametrize(
    "name, value, expected",
    [
        ("LB", True, 1.0),
        ("LB", np.float32(2.5), 2.5),
        ("LB", 3, 3.0),
        ("UB", np.inf, np.inf),
        ("BranchPriority", 3, 3),
        ("BranchPriority", 2.7, 2),
        ("VarName", "same", "same"),
        ("VType", "B", "B"),
        ("LB", np.array([4.0]), 4.0),
        ("LB", [5.5], 5.5),
        ("VarName", ("one",), "one"),
        ("LB", {6.0}, 6.0),
    ],
)
def test_setattr_with_one_value_for_all(x, name, value, expected):
    x.setAttr(name, value)
    assert (x.getAttr(name) == expected).all()


def test_setattr_holds_the_one_item_of_an_iterable_while_it_reads_the_shape():
    # The shape property reaches the list of items that setAttr made (through the collector)
    # and empties it, so the list holds its item no longer. In a child, where a read of the
    # item after that is the failure.
    code = """
import gc
from quorixpy._env import Env
from quorixpy._model import Model

class Bound(float):
    pass

class Emptying(MVar):
    @property
    def shape(self):
        for o in gc.get_objects():
            if type(o) is list and len(o) == 1 and type(o[0]) is Bound:
                o.clear()
        return MVar.shape.__get__(self)

env = Env()
m = Model("items", env)
x = m.addMVar(3)
m.update()
Emptying(x._vararr).setAttr("LB", (Bound(2.5) for _ in range(1)))
print(x.LB.tolist())
m.dispose()
env.dispose()
"""
    assert outcome_in_child(code) == "[2.5, 2.5, 2.5]\nok"


def test_getattr_shapes_the_values_by_a_list_shape_as_given():
    # NumPy's shape conversion reads a list past its end when an entry empties it: the handle's
    # shape reaches it as a tuple. In a child, where such a read is the failure.
    code = """
import sys
sys.path.insert(0, "tests")
from helpers import emptying_list
from quorixpy._env import Env
from quorixpy._model import Model

env = Env()
m = Model("shapes", env)
x = m.addMVar(3, lb=2.0)
m.update()
x._vararr = lying(x._vararr, shape=emptying_list(3, 1))
print(x.getAttr("LB").tolist())
m.dispose()
env.dispose()
"""
    assert outcome_in_child(code) == "[[2.0], [2.0], [2.0]]\nok"


def test_setattr_with_an_array_or_a_list_of_matching_shape(x, m):
    values = np.arange(6.0).reshape(2, 3)
    x.setAttr("LB", values)
    assert (x.LB == values).all()
    x.T.setAttr("UB", values.T + 10)
    assert (x.UB == values + 10).all()
    row = x[1]
    row.VarName = ["a", "b", "c"]
    assert x.VarName[1].tolist() == ["a", "b", "c"]
    zero = x[0, 0]
    zero.setAttr("LB", [9.0])
    assert x.LB[0, 0] == 9.0


SET_LISTS = ["QRXsetcharattrlist", "QRXsetintattrlist", "QRXsetdblattrlist", "QRXsetstrattrlist"]


@pytest.mark.parametrize(
    "handle, name, value, error, message",
    [
        (lambda x: x, "LB", np.array(["a"]), TypeError, "^Cannot cast array data from dtype"),
        (lambda x: x, "LB", np.array([["7"]]), TypeError, "^Cannot cast array data from dtype"),
        (lambda x: x, "LB", np.zeros(3), AttributeError, "^Shape mismatch$"),
        (lambda x: x, "LB", np.zeros((1, 3)), AttributeError, "^Shape mismatch$"),
        (lambda x: x, "LB", [[1.0] * 3] * 2, AttributeError, "^Shape mismatch$"),
        (lambda x: x[0], "LB", [1.0, 2.0], AttributeError, "^Shape mismatch$"),
        (lambda x: x, "LB", None, AttributeError, "^Use scalar or ndarray to set attribute$"),
        (lambda x: x, "X", 1.0, AttributeError, "^Attribute 'X' cannot be set$"),
        (lambda x: x, "RHS", 1.0, AttributeError, "^'quorixpy.Var' object has no attribute 'RHS'$"),
        (lambda x: x, "Nope", 1.0, AttributeError, "^'quorixpy.MVar' object has no attribute 'Nope'$"),
        (lambda x: x, "VType", 5, TypeError, None),
    ],
)
def test_setattr_refusals_write_nothing(platform, x, handle, name, value, error, message):
    with pytest.raises(error, match=message):
        handle(x).setAttr(name, value)
    assert sum(platform.calls(f) for f in SET_LISTS) == 0



@pytest.mark.parametrize(
    "name, message",
    [
        ("RHS", "'quorixpy.Var' object has no attribute 'RHS'"),
        ("Nope", "'quorixpy.MVar' object has no attribute 'Nope'"),
    ],
)
def test_getattr_of_a_name_that_is_no_variable_attribute(x, name, message):
    with pytest.raises(AttributeError) as info:
        x.getAttr(name)
    assert str(info.value) == message


def test_library_refusals_reach_the_caller(platform, x, m):
    with pytest.raises(QuorixError) as info:
        x.X
    assert info.value.errno == QRX.ERROR_DATA_NOT_AVAILABLE
    platform.fail_next("QRXsetdblattrlist", QRX.ERROR_INVALID_ARGUMENT, "refused")
    with pytest.raises(AttributeError, match="^refused$"):
        x.UB = 1.0
    pending = MVar.fromlist([m.addVar()])
    with pytest.raises(QuorixError):
        pending.getAttr("LB")


def test_empty_handle_makes_no_library_call(platform, x):
    empty = x[:0]
    assert empty.shape == (0, 3) and empty._cmodel is None
    values = empty.getAttr("Nope")
    assert values.dtype == np.float64 and values.shape == (0, 3)
    assert empty.setAttr("Nope", 1.0) is None and empty.prefetchAttr("Nope") is None
    assert platform.calls("QRXgetattrinfo") == 0 and platform.calls("QRXprefetchattr") == 0


def test_prefetch(platform, x):
    assert x.prefetchAttr("LB") is None
    assert platform.last_call("QRXprefetchattr")["attrname"] == "LB"
    with pytest.raises(AttributeError) as info:
        x.prefetchAttr("RHS")
    assert str(info.value) == "'quorixpy.MVar' object has no attribute 'RHS'"


# ---- faults mended: data of pending or removed columns, mixed models, handles without a model


def test_indexed_data_picks_by_column_number(x):
    data = np.arange(10.0) * 10
    picked = x.T._indexed_data(data, np.float64)
    assert picked.dtype == np.float64 and picked.tolist() == [[0, 30], [10, 40], [20, 50]]
    assert x._indexed_data(list(range(6)), None).dtype == object


@pytest.mark.parametrize(
    "remove, message",
    [(False, "Var has not yet been added to the model"), (True, "Var was removed from the model")],
)
def test_indexed_data_refuses_columns_not_in_the_model(x, m, remove, message):
    if remove:
        m.remove(x._vararr[1, 2])
        y = x
    else:
        y = MVar.fromlist([*vars_of(x), m.addVar()])
    with pytest.raises(QuorixError) as info:
        y._indexed_data(np.arange(10.0), np.float64)
    assert (info.value.errno, info.value.message) == (0, message)


@pytest.fixture
def mixed(env, x, core):
    """A handle over a variable of `x`'s model and one of another model."""
    from quorixpy._model import Model

    other = Model("other", env)
    w = other.addVar()
    other.update()
    yield MVar.fromlist([vars_of(x)[0], w])
    other.dispose()


@pytest.mark.parametrize(
    "call",
    [
        lambda h: h.getAttr("LB"),
        lambda h: h.setAttr("LB", 1.0),
    ],
    ids=["getAttr", "setAttr"],
)
def test_variables_of_several_models_are_refused(platform, x, mixed, call):
    with pytest.raises(QuorixError) as info:
        call(mixed)
    assert info.value.errno == QRX.ERROR_INVALID_ARGUMENT
    assert info.value.message == "Not all variables of the MVar belong to its model"
    assert x.LB[0, 0] == 0.0


def test_prefetch_of_variables_of_several_models_names_no_element(platform, mixed):
    assert mixed.prefetchAttr("LB") is None
    assert platform.calls("QRXprefetchattr") == 1
    assert platform.last_call("QRXprefetchattr")["attrname"] == "LB"


@pytest.mark.parametrize("call", ["getAttr", "setAttr"])
def test_a_handle_without_a_model_goes_to_the_library(platform, core, call):
    free = MVar.fromlist([core.Var(), core.Var()])
    assert free._cmodel is None
    with pytest.raises(AttributeError, match="'quorixpy.MVar' object has no attribute 'LB'"):
        free.getAttr("LB") if call == "getAttr" else free.setAttr("LB", 1.0)
    assert platform.calls("QRXgetattrinfo") == 1


# ---- the list calls: the module's own functions against replaced ones


@pytest.fixture
def literal(monkeypatch):
    """Replaces both list functions by wrappers of the real ones, recording each call."""
    calls = []
    real_get, real_set = af._gettypedattrlist, af._settypedattrlist

    def get(obj, attrname, attrtype, inputlist):
        calls.append(("get", attrname, inputlist))
        return real_get(obj, attrname, attrtype, inputlist)

    def put(obj, attrname, attrtype, indlist, newval):
        calls.append(("set", attrname, indlist, newval))
        return real_set(obj, attrname, attrtype, indlist, newval)

    monkeypatch.setattr(af, "_gettypedattrlist", get)
    monkeypatch.setattr(af, "_settypedattrlist", put)
    return calls


def seeded(x):
    x.setAttr("LB", np.array([[1.0, 1e101, -np.inf], [4.0, np.nan, 6.0]]))
    x.setAttr("BranchPriority", np.array([[1, -2, 3], [4, 5, 2**31 - 1]]))
    x.setAttr("VarName", np.array([["a", "b", "c"], ["d", "e", "f"]]))
    return x


READ_VIEWS = [lambda x: x, lambda x: x.T, lambda x: x[:, ::-2], lambda x: x[1], lambda x: x[0, 1]]


@pytest.mark.parametrize("name", ["LB", "BranchPriority", "VType", "VarName"])
@pytest.mark.parametrize("view", READ_VIEWS)
def test_getattr_reads_the_same_through_either_route(x, monkeypatch, name, view):
    handle = view(seeded(x))
    own = handle.getAttr(name)
    monkeypatch.setattr(af, "_gettypedattrlist", lambda *args: pa._gettypedattrlist(*args))
    listed = handle.getAttr(name)
    assert own.dtype == listed.dtype and own.shape == listed.shape
    np.testing.assert_array_equal(own, listed)


WRITE_VALUES = [
    ("LB", np.array([[1.0, np.inf, -np.inf], [np.nan, -0.0, 1e300]])),
    ("LB", np.arange(6, dtype=np.int64).reshape(2, 3) - 2**62),
    ("LB", np.arange(6, dtype=np.float32).reshape(3, 2).T),
    ("LB", np.array([[True, False, True]] * 2)),
    ("LB", np.array([[1 + 0j] * 3] * 2)),
    ("LB", np.array([[1.5, "2", 3]] * 2, dtype=object)),
    ("LB", np.ma.masked_array(np.ones((2, 3)))),
    ("LB", 2.5),
    ("LB", [7.0]),
    ("BranchPriority", np.array([[1, -2, 3], [2**31 - 1, -(2**31), 0]])),
    ("BranchPriority", np.array([[1, 2, 3], [4, 5, 2**31]])),
    ("BranchPriority", np.array([[1.9, -2.9, 3.0]] * 2)),
    ("BranchPriority", np.arange(6, dtype=np.uint64).reshape(2, 3)),
    ("BranchPriority", 2.7),
    ("VType", np.array([["B", "I", "C"]] * 2)),
    ("VarName", np.array([["p", "q", "r"]] * 2)),
]


def outcome(handle, name, value):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", np.exceptions.ComplexWarning)
            handle.setAttr(name, value)
    except Exception as error:
        return type(error), str(error)
    return handle.getAttr(name).tolist()


@pytest.mark.parametrize("name, value", WRITE_VALUES)
def test_setattr_writes_the_same_through_either_route(m, monkeypatch, name, value):
    first, second = (m.addMVar((2, 3), name=n) for n in "uv")
    m.update()
    own = outcome(first, name, value)
    monkeypatch.setattr(af, "_settypedattrlist", lambda *args: pa._settypedattrlist(*args))
    listed = outcome(second, name, value)
    assert repr(own) == repr(listed)


@pytest.mark.parametrize("call", [lambda h: h.getAttr("LB"), lambda h: h.setAttr("LB", np.ones(3))])
@pytest.mark.parametrize("function", ["QRXgetdblattrlist", "QRXsetdblattrlist"])
def test_library_refusals_read_the_same_through_either_route(platform, m, monkeypatch, call,
                                                             function):
    x = m.addMVar(3)
    m.update()
    raised = []
    for route in ("own", "replaced"):
        if route == "replaced":
            monkeypatch.setattr(af, "_gettypedattrlist", lambda *a: pa._gettypedattrlist(*a))
            monkeypatch.setattr(af, "_settypedattrlist", lambda *a: pa._settypedattrlist(*a))
        platform.fail_next(function, 777, f"{function} refused")
        try:
            call(x)
        except Exception as error:
            raised.append((type(error), error.args))
        else:
            raised.append(None)
        platform.reset()
    assert raised[0] == raised[1]


def test_own_route_makes_one_library_call_with_the_column_numbers(platform, x):
    before = platform.calls("QRXgetdblattrlist")
    x.T.getAttr("UB")
    assert platform.calls("QRXgetdblattrlist") == before + 1
    assert platform.last_call("QRXgetdblattrlist")["ind"] == [0, 3, 1, 4, 2, 5]
    x.T.setAttr("UB", np.arange(6.0).reshape(3, 2))
    assert platform.calls("QRXsetdblattrlist") == 1
    assert x.UB.tolist() == [[0.0, 2.0, 4.0], [1.0, 3.0, 5.0]]


def test_replaced_list_functions_get_lists(x, literal):
    x.getAttr("LB")
    x.setAttr("UB", np.arange(6.0).reshape(2, 3))
    (_, get_name, indices), (_, set_name, indlist, newval) = literal
    assert (get_name, set_name) == ("LB", "UB")
    assert indices == indlist == [0, 1, 2, 3, 4, 5] and type(indices) is list
    assert type(newval) is list and [type(v) for v in newval] == [np.float64] * 6


# ---- the handle's own methods are looked up on it

RecordingCalls, calls = recording_subclass(MVar)

HANDLE_CALLS = [
    ("x + number", lambda r: r + 1.0, ["_toexpr"]),
    ("number + x", lambda r: 1.0 + r, ["_toexpr"]),
    ("x - MVar", lambda r: r - MVar(r._vararr), ["_toexpr"]),
    ("x / number", lambda r: r / 2.0, ["_toexpr"]),
    ("x * number", lambda r: r * 2.0, ["_toexpr"]),
    ("number * x", lambda r: 2.0 * r, ["_toexpr"]),
    ("-x", lambda r: -r, ["_toexpr"]),
    ("x * array", lambda r: r * np.ones(3), ["_toexpr"]),
    ("x * larger array", lambda r: r * np.ones((2, 3)), []),
    ("x * LinExpr", lambda r: r * (2.0 * r._vararr[0]), ["_toexpr"]),
    ("x * MVar", lambda r: r * MVar(r._vararr), []),
    ("x @ MVar", lambda r: r @ MVar(r._vararr), ["_toexpr"]),
    ("x @ array", lambda r: r @ np.ones(3), []),
    ("repr", repr, ["_idxarr"]),
    ("getAttr", lambda r: r.getAttr("LB"), ["_idxarr"]),
    ("attribute", lambda r: r.UB, ["_idxarr"]),
    ("setAttr", lambda r: r.setAttr("UB", 5.0), ["_idxarr"]),
    ("_indexed_data", lambda r: r._indexed_data(np.arange(6.0), np.float64),
     ["_indexed_data", "_idxarr"]),
]


@pytest.mark.parametrize("call, expected", [row[1:] for row in HANDLE_CALLS],
                         ids=[row[0] for row in HANDLE_CALLS])
def test_handles_call_their_own_methods(x, call, expected):
    r = RecordingCalls(x._vararr[1])
    calls.clear()
    call(r)
    assert calls == expected


class Reversed(MVar):
    """A handle whose column numbers are its variables' in reverse order, in the form `make`
    gives the reversed int32 array."""
    make = staticmethod(np.asarray)

    def _idxarr(self):
        return self.make(super()._idxarr()[::-1])


class Indexes(np.ndarray):
    """Column numbers that the handles give to the list functions as they are, as a list."""


@pytest.mark.parametrize("make", [np.asarray, lambda idx: idx.view(Indexes)],
                         ids=["int32 view", "ndarray subclass"])
def test_attribute_access_follows_the_column_numbers_of_the_handle(x, monkeypatch, make):
    monkeypatch.setattr(Reversed, "make", staticmethod(make))
    x.setAttr("UB", np.arange(6.0).reshape(2, 3))
    r = Reversed(x._vararr[1])
    assert r.UB.tolist() == [5.0, 4.0, 3.0]
    r.setAttr("LB", np.array([1.0, 2.0, 3.0]))
    assert x.LB[1].tolist() == [3.0, 2.0, 1.0]


def test_an_idxarr_that_the_class_is_given_is_obeyed(x, monkeypatch):
    x.setAttr("UB", np.arange(6.0).reshape(2, 3))
    own = MVar._idxarr
    monkeypatch.setattr(MVar, "_idxarr", lambda self: own(self)[..., ::-1])
    assert x.UB.tolist() == [[2.0, 1.0, 0.0], [5.0, 4.0, 3.0]]
    x.setAttr("LB", np.arange(1.0, 7.0).reshape(2, 3))
    monkeypatch.undo()
    assert x.LB.tolist() == [[3.0, 2.0, 1.0], [6.0, 5.0, 4.0]]


# A handle reads its variables' models and column numbers itself where each is a Var itself
# with its model set; any other variable is read the way `_idxarr` and the model check read it,
# through the attribute lookup.


class FirstColumn(_scalar.Var):
    """A variable that stands for column 0 of its model."""

    @property
    def _colno(self):
        return 0


def test_a_variable_of_a_subclass_is_read_through_the_attribute_lookup(x):
    x.setAttr("UB", np.arange(6.0).reshape(2, 3))
    first = FirstColumn()
    first._cmodel = x._cmodel
    r = MVar.fromlist([*vars_of(x)[:2], first])
    assert r.UB.tolist() == [0.0, 1.0, 0.0]
    r.setAttr("LB", np.array([7.0, 8.0, 9.0]))
    assert x.LB[0].tolist() == [9.0, 8.0, 0.0]


@pytest.mark.parametrize("call", ["getAttr", "setAttr"])
def test_a_variable_without_a_model_is_read_through_the_attribute_lookup(x, call):
    free = _scalar.Var()
    del free._cmodel
    r = MVar.fromlist([*vars_of(x)[:2], free])
    with pytest.raises(AttributeError, match="object has no attribute '_cmodel'$"):
        r.getAttr("UB") if call == "getAttr" else r.setAttr("UB", 1.0)
    assert x.UB.tolist() == [[10.0] * 3] * 2


def test_indexed_data_follows_the_column_numbers_of_the_handle(x):
    r = Reversed(x._vararr[1])
    assert r._indexed_data(np.arange(10.0, 16.0), np.float64).tolist() == [15.0, 14.0, 13.0]
