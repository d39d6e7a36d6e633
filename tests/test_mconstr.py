"""Matrix constraint handles MConstr, MQConstr and MGenConstr: construction, indexing, text
form, attribute routing and array-wide attribute access."""
import dataclasses
import inspect
import math

import numpy as np
import pytest

import quorixpy._arrayform as af
import quorixpy._propaccess as pa
from helpers import (UNDERSCORE_MISSES, check_underscore_miss, outcome_in_child,
                     recording_subclass, run_python)
from quorixpy._arrayform import MConstr, MGenConstr, MQConstr
from quorixpy._exception import QuorixError
from quorixpy._qrx import QRX


@dataclasses.dataclass
class Kind:
    cls: type
    element: str  # class name of the elements
    array: str  # the handle's array attribute
    index: str  # the elements' index attribute
    count: str  # the handle's count method, None for none
    typeenum: int
    text: str  # a string attribute of the elements
    double: str  # a settable double attribute (added for general constraints)
    prefix: str  # of the names that `add` gives

    def add(self, model, core, x, i):
        """Adds element i to the model."""
        if self.element == "Constr":
            return model.addConstr(core.TempConstr(x[0], QRX.LESS_EQUAL, float(i)), f"c{i}")
        if self.element == "QConstr":
            return model.addQConstr(core.TempConstr(x[0] * x[1], QRX.LESS_EQUAL, float(i)), f"q{i}")
        return model.addGenConstrNL(x[0], None, f"g{i}")

    def __str__(self):
        return self.cls.__name__


KINDS = [
    Kind(MConstr, "Constr", "_constrarr", "_rowno", "_numrows", 2, "ConstrName", "RHS", "c"),
    Kind(MQConstr, "QConstr", "_qconstrarr", "_qconstrno", "_numqconstrs", 4, "QCName", "QCRHS",
         "q"),
    Kind(MGenConstr, "GenConstr", "_constrarr", "_genconstrno", None, 5, "GenConstrName",
         "GenWeight", "g"),
]
BY_NAME = {str(k): k for k in KINDS}


@pytest.fixture(params=KINDS, ids=str)
def kind(request, platform):
    """One kind of handle; tests that parametrize it themselves pass the class name."""
    kind = BY_NAME[request.param] if isinstance(request.param, str) else request.param
    if kind.element == "GenConstr":
        platform.add_attribute("GenWeight", 2, 5, 1)  # general constraints have no double
    return kind


@pytest.fixture
def m(env, core):
    from quorixpy._model import Model

    model = Model("handles", env)
    model.x = [model.addVar(name=f"x{j}") for j in range(3)]
    model.update()
    yield model
    model.dispose()


@pytest.fixture
def make(m, core, kind):
    """make(shape, update=True): a handle of `kind` over new elements of `m` in row-major
    order of `shape` (named c0, c1, ... by kind)."""

    def make(shape, update=True):
        arr = np.empty(shape, dtype=object)
        for i, index in enumerate(np.ndindex(arr.shape)):
            arr[index] = kind.add(m, core, m.x, i)
        if update:
            m.update()
        return kind.cls(arr)

    return make


def array(handle):
    return handle.__dict__["_qconstrarr" if isinstance(handle, MQConstr) else "_constrarr"]


def elements(handle):
    return list(array(handle).flat)


# ---- the classes' surface


MEMBERS = {
    "MConstr": [
        ("__init__", "method", "constrarr"), ("__dir__", "method", ""), ("__repr__", "method", ""),
        ("__getitem__", "method", "obj"), ("__getattr__", "method", "name"),
        ("__setattr__", "method", "name, value"), ("item", "method", ""),
        ("_idxarr", "method", ""), ("_numrows", "method", ""), ("tolist", "method", ""),
        ("fromlist", "class", "constrlist"), ("getAttr", "method", "attrname"),
        ("setAttr", "method", "attrname, value"), ("prefetchAttr", "method", "attrname"),
        ("shape", "property", ""), ("size", "property", ""), ("ndim", "property", ""),
        ("_typename", "property", ""), ("_typeenum", "property", ""),
    ],
    "MGenConstr": [
        ("__init__", "method", "constrarr"), ("__dir__", "method", ""), ("__repr__", "method", ""),
        ("shape", "property", ""), ("size", "property", ""), ("ndim", "property", ""),
        ("item", "method", ""), ("tolist", "method", ""), ("fromlist", "class", "genconstrlist"),
        ("_typename", "property", ""), ("_typeenum", "property", ""),
        ("__getitem__", "method", "obj"), ("_idxarr", "method", ""),
        ("getAttr", "method", "attrname"), ("setAttr", "method", "attrname, value"),
        ("__getattr__", "method", "name"), ("__setattr__", "method", "name, value"),
    ],
}
MEMBERS["MQConstr"] = [
    {"__init__": ("__init__", "method", "qconstrarr"), "_numrows": ("_numqconstrs", "method", ""),
     "fromlist": ("fromlist", "class", "qconstrlist")}.get(row[0], row)
    for row in MEMBERS["MConstr"]
]


def described(member):
    for wrapper, kind in [(classmethod, "class"), (property, "property")]:
        if isinstance(member, wrapper):
            function = member.__func__ if kind == "class" else member.fget
            params = list(inspect.signature(function).parameters)[1:]
            return kind, ", ".join(params)
    return "method", ", ".join(list(inspect.signature(member).parameters)[1:])


@pytest.mark.parametrize("name", MEMBERS)
def test_members_in_order_kind_and_parameters(name):
    cls = getattr(af, name)
    skipped = {"__module__", "__doc__", "__dict__", "__weakref__"}
    members = [(n, *described(m)) for n, m in vars(cls).items() if n not in skipped]
    assert members == MEMBERS[name]


def test_no_operators_length_or_array_priority():
    for cls in (MConstr, MQConstr, MGenConstr):
        for name in ("__array_priority__", "__len__", "__iter__", "__eq__", "__setitem__",
                     "__add__", "__bool__"):
            assert name not in vars(cls), (cls, name)


CLASS_DOCS = {
    "MConstr": "Matrix constraint handle, acting as an array of Constr objects.\n"
    "    Usually you don't create such objects directly, but receive them as a\n"
    "    result of Model.addConstr(MLinExpr).\n    ",
    "MQConstr": "Matrix quadratic constraint handle, acting as an array of QConstr objects.\n"
    "    Usually you don't create such objects directly, but receive them as a\n"
    "    result of Model.addConstr(MQuadExpr ...).\n    ",
    "MGenConstr": None,
}

PROPERTY_DOCS = {
    ("MConstr", "shape"): "The shape of the matrix constraint, as a tuple of ints",
    ("MConstr", "size"): "The number of Constr objects encapsulated by this matrix\n"
    "        constraint",
    ("MConstr", "ndim"): "The number of dimensions of this matrix constraint",
    ("MQConstr", "shape"): "The shape of this matrix quadratic constraint, as a tuple of ints",
    ("MQConstr", "size"): "The number of QConstr objects encapsulated by this matrix quadratic\n"
    "        constraint",
    ("MQConstr", "ndim"): "The number of dimensions of this matrix quadratic constraint",
    ("MGenConstr", "shape"): "The shape of the matrix general constraint, as a tuple of ints ",
    ("MGenConstr", "size"): "The number of GenConstr objects encapsulated by this matrix "
    "general\n        constraint",
    ("MGenConstr", "ndim"): "The number of dimensions of this matrix general constraint",
    ("MGenConstr", "item"): "If this matrix general constraint contains exactly one GenConstr\n"
    "        object, return the object",
}


@pytest.mark.parametrize("name", CLASS_DOCS)
def test_class_docstrings(name):
    assert getattr(af, name).__doc__ == CLASS_DOCS[name]


@pytest.mark.parametrize("key", PROPERTY_DOCS, ids="-".join)
def test_short_docstrings(key):
    name, member = key
    assert vars(getattr(af, name))[member].__doc__ == PROPERTY_DOCS[key]


UNDOCUMENTED = ["__init__", "__dir__", "__repr__", "__getitem__", "__getattr__", "__setattr__",
                "_idxarr", "_numrows", "_numqconstrs", "prefetchAttr", "_typename", "_typeenum"]


@pytest.mark.parametrize("name", MEMBERS)
def test_undocumented_members(name):
    cls = getattr(af, name)
    for member in UNDOCUMENTED + ([] if name == "MGenConstr" else ["item"]):
        if member in vars(cls):
            value = vars(cls)[member]
            assert getattr(value, "fget", value).__doc__ is None, member


def sections(doc):
    """The sections of a sectioned docstring: heading -> its lines joined by blanks."""
    assert doc.startswith("\n") and doc.endswith("\n        ")
    found, heading = {}, None
    for line in doc.splitlines()[1:]:
        if line.startswith("        ") and not line.startswith("          ") and line.endswith(":"):
            heading = line.strip()[:-1]
            found[heading] = []
        elif line.strip():
            assert line.startswith("          ") and heading, line
            found[heading].append(line.strip())
    return {h: " ".join(lines) for h, lines in found.items()}


HEADINGS = ["ROUTINE", "PURPOSE", "ARGUMENTS", "RETURN VALUE", "EXAMPLE"]

SECTIONS = {
    ("MConstr", "tolist"): {
        "PURPOSE": "Convert this matrix constraint into a list of individual Constr objects.",
        "RETURN VALUE": "List of Constr objects.",
        "EXAMPLE": "mc = model.addConstr(A @ x <= b) constrlist = mc.tolist()",
    },
    ("MQConstr", "tolist"): {
        "PURPOSE": "Convert this matrix quadratic constraint into a list of individual QConstr "
        "objects.",
        "RETURN VALUE": "List of QConstr objects.",
        "EXAMPLE": "mqc = model.addConstr(x * y == 0) qconstrlist = mqc.tolist()",
    },
    ("MGenConstr", "tolist"): {
        "PURPOSE": "Convert this matrix general constraint into a list of individual GenConstr "
        "objects.",
        "RETURN VALUE": "List of GenConstr objects.",
        "EXAMPLE": "mgc = model.addGenConstrIndicator(z, True, A @ x <= b) "
        "genconstrlist = mgc.tolist()",
    },
    ("MConstr", "fromlist"): {
        "ROUTINE": "fromlist(constrlist)",
        "PURPOSE": "Convert a list of constraints into an MConstr object. The shape is inferred "
        "from the contents of the list - a list of Constr objects produces a 1-D MConstr object, "
        "a list of lists of Constr objects produces a 2-D MConstr, etc.",
        "ARGUMENTS": "constrlist (list of Constr): The constraint objects to populate the "
        "returned MConstr.",
        "RETURN VALUE": "MConstr object corresponding to the input constraints.",
        "EXAMPLE": "constrs = model.getConstrs() mc = MConstr.fromlist(constrs)  # 1-D MConstr",
    },
    ("MQConstr", "fromlist"): {
        "ROUTINE": "fromlist(qconstrlist)",
        "PURPOSE": "Convert a list of quadratic constraints into an MQConstr object. The shape "
        "is inferred from the contents of the list - a list of QConstr objects produces a 1-D "
        "MQConstr object, a list of lists of QConstr objects produces a 2-D MQConstr, etc.",
        "ARGUMENTS": "qconstrlist (list of QConstr): The quadratic constraint objects to "
        "populate the returned MQConstr.",
        "RETURN VALUE": "MQConstr object corresponding to the input quadratic constraints.",
        "EXAMPLE": "qconstrs = model.getQConstrs() mqc = MQConstr.fromlist(qconstrs)  "
        "# 1-D MQConstr",
    },
    ("MGenConstr", "fromlist"): {
        "ROUTINE": "fromlist(genconstrlist)",
        "PURPOSE": "Convert a list of general constraints into an MGenConstr object. The shape "
        "is inferred from the contents of the list - a list of GenConstr objects produces a 1-D "
        "MGenConstr object, a list of lists of GenConstr objects produces a 2-D MGenConstr, etc.",
        "ARGUMENTS": "genconstrlist (list of GenConstr): The general constraint objects to "
        "populate the returned MGenConstr.",
        "RETURN VALUE": "MGenConstr object corresponding to the input general constraints.",
        "EXAMPLE": "gc0, gc1, gc2, gc3 = model.getGenConstrs() "
        "mgc_1d = MGenConstr.fromlist([gc0, gc1, gc2, gc3])  # 1-D MGenConstr "
        "mgc_2d = MGenConstr.fromlist([[gc0, gc1], [gc2, gc3]])  # 2-D MGenConstr",
    },
}
for (_name, _member), _texts in SECTIONS.items():
    if _member == "tolist":
        _texts.update({"ROUTINE": "tolist()", "ARGUMENTS": "None."})


@pytest.mark.parametrize("key", SECTIONS, ids="-".join)
def test_list_conversion_docstrings(key):
    name, member = key
    found = sections(vars(getattr(af, name))[member].__doc__)
    assert list(found) == HEADINGS
    assert found == SECTIONS[key]


NOUNS = {"MConstr": "constraint", "MQConstr": "quadratic constraint",
         "MGenConstr": "general constraint"}


@pytest.mark.parametrize("name", MEMBERS)
def test_attribute_method_docstrings(name):
    get = sections(vars(getattr(af, name))["getAttr"].__doc__)
    put = sections(vars(getattr(af, name))["setAttr"].__doc__)
    assert list(get) == list(put) == [*HEADINGS, "NOTES"]
    assert get["PURPOSE"] == f"Request the values of a {NOUNS[name]} attribute."
    assert get["RETURN VALUE"] == "NumPy ndarray of values."
    assert put["PURPOSE"] == f"Change the values of a {NOUNS[name]} attribute."
    assert put["RETURN VALUE"] == "None."
    assert "help(QRX.attr)" in get["NOTES"] and "help(QRX.attr)" in put["NOTES"]
    assert "Model.update()" in put["NOTES"]
    spread = "broadcast" if name == "MQConstr" else "promoted"
    assert f"A scalar is {spread} to the appropriate shape." in put["ARGUMENTS"]


# ---- construction


def test_constructor_shares_the_array_and_takes_the_first_elements_model(make, kind):
    h = make((2, 2))
    arr = array(h)
    fresh = kind.cls(arr)
    assert list(vars(fresh)) == ["_cmodel", kind.array]
    assert vars(fresh)[kind.array] is arr and fresh._cmodel is arr[0, 0]._cmodel
    arr[1, 1]._cmodel = None  # first in row-major order of the reversed view
    assert kind.cls(arr[::-1, ::-1])._cmodel is None
    assert kind.cls(arr[::-1])._cmodel is fresh._cmodel


def test_constructor_stores_through_setattr_in_order(make, kind):
    stored = []

    class Recording(kind.cls):
        def __setattr__(self, name, value):
            stored.append(name)
            super().__setattr__(name, value)

    Recording(array(make(2)))
    assert stored == ["_cmodel", kind.array]


@pytest.mark.parametrize(
    "arr, error",
    [([1, 2], AssertionError), (np.array([1.0]), AttributeError)],
    ids=["not an ndarray", "element without a model"],
)
def test_constructor_refusals_store_nothing(kind, arr, error):
    h = kind.cls.__new__(kind.cls)
    with pytest.raises(error) as info:
        h.__init__(arr)
    assert vars(h) == {}
    if error is AssertionError:
        assert info.value.args == ()


def test_without_assertions_the_array_is_not_tested():
    proc = run_python(
        """
        from quorixpy._arrayform import MConstr, MGenConstr, MQConstr
        for cls in (MConstr, MQConstr, MGenConstr):
            h = cls.__new__(cls)
            try:
                h.__init__([1, 2])
            except AttributeError as e:
                assert "'list' object has no attribute 'size'" in str(e), e
            else:
                raise SystemExit("no error")
        """,
        "-O",
    )
    assert proc.returncode == 0, proc.stderr + proc.stdout


def test_empty_handle_has_no_model(kind):
    empty = kind.cls(np.empty((3, 0), dtype=object))
    assert empty._cmodel is None and (empty.shape, empty.size, empty.ndim) == ((3, 0), 0, 2)
    assert empty and kind.cls.fromlist([])  # no length: true in every truth test


# ---- list conversion


@pytest.mark.parametrize(
    "make_list, shape",
    [
        (lambda e: e, (4,)),
        (lambda e: [e[:2], e[2:]], (2, 2)),
        (lambda e: tuple(e[:3]), (3,)),
        (lambda e: e[1], ()),
        (lambda e: [], (0,)),
    ],
    ids=["flat", "nested", "tuple", "single", "empty"],
)
def test_fromlist_shapes(make, kind, make_list, shape):
    source = elements(make(4))
    h = kind.cls.fromlist(make_list(source))
    assert type(h) is kind.cls and h.shape == shape
    assert np.array_equal(array(h), np.array(make_list(source), dtype=object))
    assert h._cmodel is (None if shape == (0,) else source[0]._cmodel)


def test_fromlist_builds_the_class_it_is_called_on_and_takes_subclass_elements(make, kind, core):
    element_class = getattr(core, kind.element)
    sub_element = type("Sub", (element_class,), {})()

    class Sub(kind.cls):
        pass

    h = Sub.fromlist([elements(make(1))[0], sub_element])
    assert type(h) is Sub and h.shape == (2,)


@pytest.mark.parametrize(
    "make_list, shown",
    [
        (lambda e, x: [e[0], x[0], 5], "x0"),
        (lambda e, x: [[e[0]], ["a"]], "a"),
        (lambda e, x: [[e[0], e[1]], [e[0]]], "[{0}, {1}]"),
    ],
    ids=["variable", "nested str", "ragged"],
)
def test_fromlist_names_the_first_invalid_element(make, kind, m, make_list, shown):
    e = elements(make(2))
    wanted = {"Constr": "Constrs", "QConstr": "QConstrs", "GenConstr": "GenConstrs"}[kind.element]
    shown = shown.format(*(str(c) for c in e))
    with pytest.raises(ValueError) as info:
        kind.cls.fromlist(make_list(e, m.x))
    expected = f"{kind.cls.__name__}.fromlist expects a list of {wanted}, '{shown}' is not valid input"
    assert str(info.value) == expected


def test_tolist_and_item_give_the_elements_themselves(make, kind):
    h = make((2, 2))
    e = elements(h)
    assert h.tolist() == [e[:2], e[2:]] and h.tolist()[1][0] is e[2]
    assert h[0, 1].tolist() is e[1] and h[0, 1].item() is e[1]
    assert h[1:, :1].item() is e[2]
    assert kind.cls.fromlist([]).tolist() == []
    for many in (h, h[0], kind.cls.fromlist([])):
        with pytest.raises(ValueError):
            many.item()


# ---- indexing


KEYS = [
    0, -1, slice(None, None, -1), (Ellipsis, 0), (1, slice(None, None, -2)), None,
    ([1, 0], [2, 2]), np.array([[True, False, True], [False, True, False]]), (0, [2, 0]),
    (slice(5, 9),),
]


@pytest.mark.parametrize("key", KEYS, ids=repr)
def test_indexing_agrees_with_numpy_and_shares_the_elements(make, kind, key):
    h = make((2, 3))
    arr = array(h)
    expected = arr[key]
    sub = h[key]
    assert type(sub) is kind.cls
    got = array(sub)
    assert got.shape == np.shape(expected)
    assert all(a is b for a, b in zip(got.flat, np.asarray(expected).flat))
    assert np.shares_memory(got, arr) == np.shares_memory(expected, arr)
    assert sub._cmodel is (h._cmodel if got.size else None)


def test_single_elements_give_zero_dimensional_handles_of_the_modules_class(make, kind):
    h = make((2, 3))

    class Sub(kind.cls):
        pass

    single = Sub(array(h))[1, 2]
    assert type(single) is kind.cls and single.shape == () and single.item() is array(h)[1, 2]
    again = single[()]
    assert again is not single and again.shape == () and again.item() is single.item()
    assert list(single) == []  # item access with 0 fails at once
    rows = list(h)
    assert [type(r) for r in rows] == [kind.cls] * 2 and [r.shape for r in rows] == [(3,)] * 2
    with pytest.raises(TypeError):
        len(h)


def test_elements_are_read_in_place_from_unaligned_and_strided_arrays(platform, make, kind,
                                                                      unaligned):
    h = make((2, 3))
    packed = kind.cls(unaligned(array(h)))
    assert packed._idxarr().tolist() == [[0, 1, 2], [3, 4, 5]]
    assert packed[:, ::2].getAttr(kind.text).tolist() == [
        [f"{kind.prefix}{i}" for i in (0, 2)], [f"{kind.prefix}{i}" for i in (3, 5)]]
    packed[1].setAttr(kind.double, [7.0, 8.0, 9.0])
    assert h.getAttr(kind.double).tolist()[1] == [7.0, 8.0, 9.0]


def test_basic_indexing_sees_the_parents_cells(make, kind):
    h = make(3)
    tail = h[1:]
    array(h)[2] = array(h)[0]
    assert tail.tolist()[1] is array(h)[0]


@pytest.mark.parametrize("key", [(5,), "a", 1.5, (0, 0)], ids=repr)
def test_indexing_errors_are_numpys(make, key):
    with pytest.raises(IndexError):
        make(2)[key]


# ---- element indices and counts


def test_idxarr_reads_the_indices_anew_in_row_major_order_of_any_view(make, kind, m):
    h = make((2, 3))
    m.remove(array(h)[0, 1])
    idx = h._idxarr()
    assert idx.dtype == np.int32 and idx.tolist() == [[0, -2, 2], [3, 4, 5]]
    assert kind.cls(array(h).T)._idxarr().tolist() == [[0, 3], [-2, 4], [2, 5]]
    assert h[:, ::-2]._idxarr().tolist() == [[2, 0], [5, 3]]
    assert h[1, 1]._idxarr().shape == () and h[1, 1]._idxarr() == 4
    m.update()
    assert h._idxarr().tolist() == [[0, -2, 1], [2, 3, 4]]
    empty = kind.cls.fromlist([])._idxarr()
    assert empty.dtype == np.int32 and empty.shape == (0,)


def test_idxarr_and_repr_of_elements_without_an_index(make, kind):
    h = make(2)
    array(h)[1] = object()
    for use in (kind.cls._idxarr, repr):
        with pytest.raises(AttributeError, match=f"'object' object has no attribute '{kind.index}'"):
            use(h)


@pytest.mark.parametrize("name", ["MConstr", "MQConstr"])
def test_count_is_the_models_and_none_without_a_model(platform, m, core, name):
    kind = BY_NAME[name]
    h = kind.cls.fromlist([kind.add(m, core, m.x, i) for i in range(2)])
    count = getattr(h, kind.count)
    assert count() == 0  # the library counts after the update
    m.update()
    assert count() == 2 and type(count()) is int
    platform.fail_next("QRXgetintattr", QRX.ERROR_INVALID_ARGUMENT)
    assert count() == 0
    assert getattr(kind.cls.fromlist([]), kind.count)() is None


# ---- text form


@pytest.mark.parametrize(
    "pending, removed, suffix",
    [
        (False, False, ""),
        (True, False, " *awaiting model update*"),
        (False, True, " (some removed)"),
        (True, True, " *awaiting model update* (some removed)"),
    ],
)
def test_repr_marks_pending_and_removed_elements(make, kind, m, core, pending, removed, suffix):
    h = make((2, 3))
    if removed:
        m.remove(array(h)[1, 0])
    if pending:
        array(h)[0, 2] = kind.add(m, core, m.x, 9)
    assert repr(h) == f"<{kind.cls.__name__} (2, 3){suffix}>"


def test_repr_compares_indices_with_the_count_by_greater_than(platform, make, kind):
    h = make(2)
    first, second = elements(h)
    setattr(second, kind.index, 2)  # equal to the count: not flagged
    assert repr(h) == f"<{kind.cls.__name__} (2,)>"
    setattr(second, kind.index, 3)
    pending = "" if kind.count is None else " *awaiting model update*"
    assert repr(h) == f"<{kind.cls.__name__} (2,){pending}>"
    setattr(second, kind.index, 1)
    platform.fail_next("QRXgetintattr", QRX.ERROR_INVALID_ARGUMENT)  # the count reads as 0
    assert repr(h) == f"<{kind.cls.__name__} (2,){pending}>"


def test_repr_without_a_model_shows_no_status(kind, core, platform):
    name = kind.cls.__name__
    free = kind.cls.fromlist([getattr(core, kind.element)()])  # pending, without a model
    assert repr(free) == f"<{name} (1,)>"
    assert repr(kind.cls.fromlist([])) == f"<{name} (0,)>"
    assert platform.calls("QRXgetintattr") == 0


def test_repr_of_zero_dimensional_handles(make, kind):
    assert repr(make(2)[1]) == f"<{kind.cls.__name__} ()>"


# ---- names


def test_dir_lists_members_instance_names_and_attributes_of_the_kind(make, kind, monkeypatch):
    h = make(2)
    h._extra = 1
    names = dir(h)
    assert names == sorted(set(names))
    assert {"getAttr", "shape", kind.array, "_cmodel", "_extra", kind.text} <= set(names)
    assert "LB" not in names
    asked = []
    monkeypatch.setattr(af, "_attrlist", lambda cmodel, type: asked.append((cmodel, type)) or ["Z"])
    assert "Z" in dir(kind.cls.fromlist([]))
    assert asked == [(None, kind.typeenum)]


def recording(cls):
    """A subclass of `cls` whose getAttr and setAttr record their calls."""

    class Recording(cls):
        def getAttr(self, attrname):
            return ("get", attrname)

        def setAttr(self, attrname, value):
            self._log = ("set", attrname, value)

    return Recording


def test_public_names_go_to_the_attribute_methods(make, kind):
    r = recording(kind.cls)(array(make(2)))
    assert r.RHS == ("get", "RHS") and r.prefetch == ("get", "prefetch")
    for name in ["QCRHS", "shape", "size", "getAttr", ""]:
        setattr(r, name, 3)
        assert r._log == ("set", name, 3)
    assert r.shape == (2,)


def test_underscore_names_stay_with_the_object(make, kind):
    h = make(2)
    with pytest.raises(AttributeError) as info:
        h._foo
    assert str(info.value) == f"'quorixpy.{kind.cls.__name__}' object has no attribute '_foo'"
    h._foo = 1
    assert h._foo == 1 and vars(h)["_foo"] == 1
    h._typeenum = 7
    h._typename = "x"
    assert (h._typeenum, h._typename) == (kind.typeenum, kind.cls.__name__)
    with pytest.raises(AttributeError, match="^'quorixpy.Recording' object has no attribute"):
        recording(kind.cls)(array(h)).__array_interface__


@pytest.mark.parametrize("miss", UNDERSCORE_MISSES.values(), ids=UNDERSCORE_MISSES.keys())
def test_an_underscore_miss_is_the_interpreters_attribute_error(make, kind, miss):
    h = make(2)
    check_underscore_miss(h, miss, kind.cls.__name__)
    check_underscore_miss(recording(kind.cls)(array(h)), miss, "Recording")


def test_the_empty_name_has_no_first_character(make, kind):
    with pytest.raises(IndexError):
        hasattr(make(1), "")


# A name that is no str but a sequence whose first item is "_" takes the underscore branch; its
# message is built by joining texts, which a list or tuple cannot join. Run in a child, where
# formatting such a name as a text reads past the object.
@pytest.mark.parametrize("name, shown", [('("_",)', "tuple"), ('["_", "x"]', "list")])
@pytest.mark.parametrize("cls", ["MConstr", "MQConstr", "MGenConstr"])
def test_an_underscore_name_that_is_no_str_is_refused_as_joining_it_would(cls, name, shown):
    code = f"""
import quorixpy._arrayform as af
handle = af.{cls}(np.empty(0, dtype=object))
af.{cls}.__getattr__(handle, {name})
"""
    assert outcome_in_child(code) == (
        f'TypeError: can only concatenate str (not "{shown}") to str')


def test_rebinding_the_array_replaces_it(make, kind):
    h = make(3)
    setattr(h, kind.array, array(h)[:1])
    assert h.shape == (1,) and len(h.tolist()) == 1


def without_array(handle):
    h = type(handle)(array(handle))
    setattr(h, "_qconstrarr" if isinstance(h, MQConstr) else "_constrarr", None)
    return h


@pytest.mark.parametrize("handle", [lambda h: type(h).__new__(type(h)), without_array],
                         ids=["constructor stored nothing", "array rebound to None"])
@pytest.mark.parametrize(
    "use",
    [repr, lambda h: h.RHS, lambda h: h.getAttr("X"), lambda h: h.setAttr("X", 1.0)],
    ids=["repr", "attribute", "getAttr", "setAttr"],
)
def test_a_handle_without_a_usable_array_raises_attribute_error(make, handle, use):
    with pytest.raises(AttributeError):
        use(handle(make(2)))


# ---- attribute reads


TYPES = [
    ("MConstr", "RHS", np.float64, 0.0),
    ("MConstr", "Sense", np.dtype("U1"), "<"),
    ("MConstr", "ConstrName", np.dtype(object), "c0"),
    ("MConstr", "Lazy", np.int32, 0),
    ("MQConstr", "QCRHS", np.float64, 0.0),
    ("MQConstr", "QCSense", np.dtype("U1"), "<"),
    ("MQConstr", "QCName", np.dtype(object), "q0"),
    ("MGenConstr", "GenConstrName", np.dtype(object), "g0"),
    ("MGenConstr", "GenConstrType", np.int32, QRX.GENCONSTR_NL),
]


@pytest.mark.parametrize("kind, name, dtype, value", TYPES,
                         indirect=["kind"], ids=[f"{t[0]}-{t[1]}" for t in TYPES])
def test_getattr_types_and_shape(make, kind, name, dtype, value):
    values = make((2, 2)).getAttr(name)
    assert values.dtype == dtype and values.shape == (2, 2)
    first = values.tolist()[0][0]
    assert first == value and type(first) is type(value)


def test_getattr_reads_with_one_list_call_in_row_major_order(platform, make, kind):
    h = make((2, 3))
    for i, value in enumerate([1.0, 1e100, -2e100, 4.0, 5.0, 6.0]):
        platform.set_attr(h._cmodel, kind.double, value, i)
    before = platform.calls("QRXgetdblattrlist")
    view = kind.cls(array(h).T)
    assert view.getAttr(kind.double).tolist() == [[1.0, 4.0], [math.inf, 5.0], [-math.inf, 6.0]]
    assert platform.calls("QRXgetdblattrlist") == before + 1
    assert platform.last_call("QRXgetdblattrlist")["ind"] == [0, 3, 1, 4, 2, 5]
    assert getattr(h[1, 1], kind.double) == 5.0 and getattr(h[1, 1], kind.double).shape == ()


@pytest.mark.parametrize("call", ["getAttr", "setAttr"])
def test_an_attribute_of_an_unknown_type_is_refused_by_the_attribute_layer(platform, make, kind,
                                                                            call):
    platform.add_attribute("Odd", 7, kind.typeenum, 1)
    h = make(2)
    args = ("Odd", 1.0) if call == "setAttr" else ("Odd",)
    with pytest.raises(AttributeError, match="^Attribute 'Odd' of type code 7 has no list access$"):
        getattr(h, call)(*args)


def test_getattr_converts_whatever_the_list_read_gives(make, kind, monkeypatch):
    h = make((2, 2))
    given = [1, 2.5, True, np.float32(4.0)]
    monkeypatch.setattr(af, "_gettypedattrlist", lambda obj, name, attrtype, indices: given)
    values = h.getAttr(kind.double)
    assert values.dtype == np.float64 and values.tolist() == [[1.0, 2.5], [1.0, 4.0]]
    given = [1.0, 2.0]
    with pytest.raises(ValueError, match="cannot reshape"):
        h.getAttr(kind.double)


def test_getattr_tests_each_value_again_after_reading_the_shape(make, kind, monkeypatch):
    # The list read gives floats; reading the shape puts integers in their place.
    given = [1.5, 2.5]
    monkeypatch.setattr(af, "_gettypedattrlist", lambda obj, name, attrtype, indices: given)

    class Shifting(kind.cls):
        @property
        def shape(self):
            given[:] = [1, 2]
            return (2,)

    values = Shifting(array(make(2))).getAttr(kind.double)
    assert values.dtype == np.float64 and values.tolist() == [1.0, 2.0]


# The handle's shape reaches NumPy from Python code (here a list whose first entry empties it
# when converted): NumPy's shape conversion gets it as a tuple, which it cannot read past. In a
# child, where such a read is the failure.
@pytest.mark.parametrize("route, values", [
    ("", [1.0, 1.0, 1.0]),
    ("af._gettypedattrlist = lambda *args: [1.0, 2.0, 3.0]", [1.0, 2.0, 3.0]),
], ids=["own list read", "list function"])
def test_getattr_shapes_the_values_by_a_list_shape_as_given(route, values):
    code = f"""
import sys
sys.path.insert(0, "tests")
from helpers import emptying_list
import quorixpy._arrayform as af
from quorixpy._env import Env
from quorixpy._model import Model
env = Env()
m = Model("shapes", env)
x = m.addMVar(3)
c = m.addConstr(x <= 1.0)
m.update()
c._constrarr = lying(c._constrarr, shape=emptying_list(3, 1))
{route}
print(c.getAttr("RHS").tolist())
m.dispose()
env.dispose()
"""
    assert outcome_in_child(code) == f"{[[v] for v in values]}\nok"


def test_getattr_gives_a_new_array_each_time(platform, make, kind):
    h = make((2, 3))
    first, second = h.getAttr(kind.double), h.getAttr(kind.double)
    assert first.flags.c_contiguous and first.flags.writeable
    assert not np.shares_memory(first, second)


def test_solution_values_read_through_attribute_syntax(platform, m, core):
    c = MConstr.fromlist([BY_NAME["MConstr"].add(m, core, m.x, i) for i in range(3)])
    m.update()
    with pytest.raises(QuorixError) as info:
        c.Pi
    assert info.value.errno == QRX.ERROR_DATA_NOT_AVAILABLE
    for i, value in enumerate([0.5, -1.0, 2.0]):
        platform.set_attr(m._cmodel, "Pi", value, i)
    assert c.Pi.tolist() == [0.5, -1.0, 2.0]


def wrong_class_texts(kind):
    get = {"MConstr": "Constr", "MQConstr": "MQConstr", "MGenConstr": "GenConstr"}
    put = {"MConstr": "Constr", "MQConstr": "MQConstr", "MGenConstr": "MGenConstr"}
    name = kind.cls.__name__
    return (f"'quorixpy.{get[name]}' object has no attribute 'LB'",
            f"'quorixpy.{put[name]}' object has no attribute 'LB'")


def test_attributes_of_other_objects_get_the_wrong_class_texts(platform, make, kind):
    h = make(2)
    get_text, set_text = wrong_class_texts(kind)
    with pytest.raises(AttributeError) as info:
        h.getAttr("LB")
    assert str(info.value) == get_text
    with pytest.raises(AttributeError) as info:
        h.setAttr("LB", 1.0)
    assert str(info.value) == set_text
    with pytest.raises(AttributeError) as info:
        h.getAttr("Nope")
    assert str(info.value) == f"'quorixpy.{kind.cls.__name__}' object has no attribute 'Nope'"


def test_the_class_test_uses_the_kinds_number_not_the_property(make, kind):
    class Relabelled(kind.cls):
        _typeenum = 1

    h = Relabelled(array(make(2)))
    assert h.getAttr(kind.text).tolist() == [f"{kind.prefix}0", f"{kind.prefix}1"]
    with pytest.raises(AttributeError, match=wrong_class_texts(kind)[0]):
        h.getAttr("LB")


# ---- attribute writes


@pytest.fixture
def written(monkeypatch):
    """The value lists that setAttr hands to the attribute layer (which still writes them)."""
    calls = []
    real = af._settypedattrlist

    def recording(obj, attrname, attrtype, indlist, newval):
        calls.append((attrname, list(indlist), newval))
        return real(obj, attrname, attrtype, indlist, newval)

    monkeypatch.setattr(af, "_settypedattrlist", recording)
    return calls


SET_FORMS = [
    ("int", (2, 3), 5, [5.0] * 6),
    ("bool", (2,), True, [1.0] * 2),
    ("0-d array", (2, 3), np.array(5), [5.0] * 6),
    ("(1, 1) array", (2, 3), np.array([[5]]), [5.0] * 6),
    ("matching array", (3, 1), np.array([[1.0], [2.0], [3.0]]), list(np.arange(1.0, 4.0))),
    ("list of the length", (3,), [1, 2, 3], [1, 2, 3]),
    ("one-element list", (2, 2), [7], [7] * 4),
    ("one-element tuple", (3,), (7,), (7,) * 3),
    ("iterator", (2,), lambda: iter([1, 2]), [1, 2]),
]


@pytest.mark.parametrize("form, shape, value, expected", SET_FORMS, ids=[f[0] for f in SET_FORMS])
def test_setattr_spreads_each_value_form_over_the_elements(make, kind, written, form, shape,
                                                           value, expected):
    h = make(shape)
    assert h.setAttr(kind.double, value() if callable(value) else value) is None
    ((name, indices, values),) = written
    assert values == expected and type(values) is type(expected)
    assert all(type(v) is type(e) for v, e in zip(values, expected))
    assert name == kind.double and indices == list(range(h.size))
    assert h.getAttr(kind.double).ravel().tolist() == [float(v) for v in expected]


def test_setattr_hands_strings_over_unconverted_once_per_element(make, kind, written):
    h = make((2, 2))
    text = "same"
    h.setAttr(kind.text, text)
    assert written[0][2] == [text] * 4 and all(v is text for v in written[0][2])
    assert (h.getAttr(kind.text) == "same").all()
    h.setAttr(kind.text, ["a"])
    assert (h.getAttr(kind.text) == "a").all()


def test_setattr_writes_arrays_in_row_major_order_of_the_handle(make, kind):
    h = make((2, 3))
    values = np.arange(6.0).reshape(2, 3)
    view = kind.cls(array(h).T)
    view.setAttr(kind.double, values.T)
    assert h.getAttr(kind.double).tolist() == values.tolist()


SET_LISTS = ["QRXsetcharattrlist", "QRXsetintattrlist", "QRXsetdblattrlist", "QRXsetstrattrlist"]


@pytest.mark.parametrize(
    "shape, value, error, message",
    [
        ((3, 1), np.zeros(3), AttributeError, "^Shape mismatch$"),
        ((2, 3), np.zeros((3, 2)), AttributeError, "^Shape mismatch$"),
        ((1, 3), [1.0, 2.0, 3.0], AttributeError, "^Shape mismatch$"),
        ((2, 3), [[1.0] * 3] * 2, AttributeError, "^Shape mismatch$"),
        ((3,), [1.0, 2.0], AttributeError, "^Shape mismatch$"),
        ((2,), None, AttributeError, "^Use scalar or ndarray to set attribute$"),
        ((2,), object(), AttributeError, "^Use scalar or ndarray to set attribute$"),
        ((2,), np.array(["a"]), TypeError, "^Cannot cast array data from dtype"),
        ((2,), {7.0}, TypeError, None),
        ((2,), lambda: (v for v in [7.0]), TypeError, None),
    ],
    ids=["(3,) on (3, 1)", "transposed", "list on 2-D", "nested rows", "short list", "None",
         "object", "non-numeric one-element array", "one-element set", "one-value generator"],
)
def test_setattr_refuses_values_of_other_forms_and_writes_nothing(platform, make, kind, shape,
                                                                  value, error, message):
    h = make(shape)
    with pytest.raises(error, match=message):
        h.setAttr(kind.double, value() if callable(value) else value)
    assert sum(platform.calls(f) for f in SET_LISTS) == 0


def test_setattr_tests_class_then_settable_then_value(platform, make, kind):
    h = make(2)
    platform.add_attribute("Fixed", 2, kind.typeenum, 0)
    with pytest.raises(AttributeError, match="^Attribute 'Fixed' cannot be set$"):
        h.setAttr("Fixed", None)
    with pytest.raises(AttributeError, match=wrong_class_texts(kind)[1]):
        h.setAttr("LB", None)
    assert sum(platform.calls(f) for f in SET_LISTS) == 0


def test_each_call_asks_the_library_again(platform, make, kind):
    h = make(2)
    h.getAttr(kind.double)
    h.setAttr(kind.double, 1.0)
    assert platform.calls("QRXgetattrinfo") == 2
    assert platform.calls("QRXgetdblattrlist") == platform.calls("QRXsetdblattrlist") == 1


def test_library_refusal_of_a_write_reaches_the_caller(platform, make, kind):
    h = make(2)
    platform.fail_next("QRXsetdblattrlist", QRX.ERROR_INVALID_ARGUMENT, "refused")
    with pytest.raises(AttributeError, match="^refused$"):
        setattr(h, kind.double, 1.0)


# ---- prefetch


@pytest.mark.parametrize("name", ["MConstr", "MQConstr"])
def test_prefetch(platform, m, core, name):
    kind = BY_NAME[name]
    h = kind.cls.fromlist([kind.add(m, core, m.x, 0)])
    m.update()
    assert h.prefetchAttr(kind.text) is None
    assert platform.last_call("QRXprefetchattr")["attrname"] == kind.text
    with pytest.raises(AttributeError) as info:
        h.prefetchAttr("LB")
    assert str(info.value) == f"'quorixpy.{name}' object has no attribute 'LB'"
    platform.fail_next("QRXprefetchattr", QRX.ERROR_INVALID_ARGUMENT, "no prefetch")
    with pytest.raises(AttributeError, match="^no prefetch$"):
        h.prefetchAttr(kind.text)


def test_general_constraints_take_prefetch_for_an_attribute_name(platform, m):
    g = MGenConstr.fromlist([m.addGenConstrNL(m.x[0], None)])
    m.update()
    with pytest.raises(AttributeError) as info:
        g.prefetchAttr
    assert str(info.value) == "'quorixpy.MGenConstr' object has no attribute 'prefetchAttr'"
    assert platform.calls("QRXprefetchattr") == 0


# ---- empty handles


@pytest.mark.parametrize("shape", [(0,), (3, 0)])
def test_empty_handle_answers_every_name_without_the_library(platform, kind, shape):
    empty = kind.cls(np.empty(shape, dtype=object))
    values = empty.getAttr("Nope")
    assert values.dtype == np.float64 and values.shape == shape
    assert empty.Anything.shape == shape
    assert empty.setAttr("Nope", object()) is None
    empty.Nope = None
    if hasattr(kind.cls, "prefetchAttr"):
        assert empty.prefetchAttr("Nope") is None
    assert platform.calls("QRXgetattrinfo") == 0 and platform.calls("QRXprefetchattr") == 0


# ---- general constraints must be in the model


@pytest.mark.parametrize(
    "pending, removed, message",
    [
        (True, False, "GenConstr has not yet been added to the model"),
        (False, True, "GenConstr was removed from the model"),
        (True, True, "GenConstr has not yet been added to the model"),
    ],
)
@pytest.mark.parametrize("call", ["getAttr", "setAttr"])
def test_general_constraints_not_in_the_model_are_refused(platform, m, pending, removed,
                                                          message, call):
    g = [m.addGenConstrNL(m.x[0], None) for _ in range(2)]
    m.update()
    if removed:
        m.remove(g[1])
    if pending:
        g.append(m.addGenConstrNL(m.x[0], None))
    h = MGenConstr.fromlist(g)
    with pytest.raises(QuorixError) as info:
        h.getAttr("GenConstrName") if call == "getAttr" else h.setAttr("GenConstrName", "n")
    assert (info.value.errno, info.value.message) == (QRX.Error.NOT_IN_MODEL, message)
    assert platform.calls("QRXgetstrattrlist") == platform.calls("QRXsetstrattrlist") == 0


def test_general_constraints_report_class_and_value_errors_before_membership(m):
    h = MGenConstr.fromlist([m.addGenConstrNL(m.x[0], None)])
    with pytest.raises(AttributeError, match="'quorixpy.GenConstr' object has no attribute 'LB'"):
        h.getAttr("LB")
    with pytest.raises(AttributeError, match="^Use scalar or ndarray to set attribute$"):
        h.setAttr("GenConstrName", None)


# ---- faults mended


@pytest.mark.parametrize("name", ["MConstr", "MQConstr"])
@pytest.mark.parametrize("state", ["pending", "removed"])
def test_indexes_not_in_the_model_are_refused_by_the_library(platform, m, core, name, state):
    # Linear and quadratic handles do not test membership: the library's range check refuses
    # the index, and its refusal reaches the caller, for reads and writes alike.
    kind = BY_NAME[name]
    elements_ = [kind.add(m, core, m.x, i) for i in range(2)]
    m.update()
    if state == "removed":
        m.remove(elements_[0])
    else:
        elements_.append(kind.add(m, core, m.x, 2))
    h = kind.cls.fromlist(elements_)
    with pytest.raises(QuorixError) as info:
        h.getAttr(kind.double)
    assert info.value.errno == QRX.ERROR_INDEX_OUT_OF_RANGE
    assert info.value.message.startswith(f"Index {-2 if state == 'removed' else -1} out of range")
    with pytest.raises(AttributeError, match="out of range"):
        h.setAttr(kind.double, 9.0)
    assert platform.get_attr(m._cmodel, kind.double, 1) == 1.0  # nothing written


@pytest.mark.parametrize("call", ["getAttr", "setAttr"])
def test_a_handle_whose_first_element_has_no_model_goes_to_the_library(platform, m, core, kind,
                                                                        call):
    # Not an empty handle: neither the empty result nor the silent return applies.
    free = getattr(core, kind.element)()
    h = kind.cls.fromlist([free, kind.add(m, core, m.x, 0)])
    m.update()
    assert h._cmodel is None
    with pytest.raises(AttributeError) as info:
        h.getAttr(kind.text) if call == "getAttr" else h.setAttr(kind.text, "n")
    assert str(info.value) == f"'quorixpy.{kind.cls.__name__}' object has no attribute '{kind.text}'"
    assert platform.calls("QRXgetattrinfo") == 1


@pytest.fixture
def mixed(env, make, kind, core):
    """A handle over an element of `m` and one of another model with the same index."""
    from quorixpy._model import Model

    other = Model("other", env)
    ox = [other.addVar() for _ in range(2)]
    foreign = kind.add(other, core, ox, 5)
    other.update()
    mine = elements(make(1))[0]
    yield kind.cls.fromlist([mine, foreign])
    other.dispose()


@pytest.mark.parametrize("method", ["getAttr", "setAttr"])
def test_elements_of_several_models_are_refused(platform, m, kind, mixed, method):
    args = (kind.text, "n") if method == "setAttr" else (kind.text,)
    with pytest.raises(QuorixError) as info:
        getattr(mixed, method)(*args)
    assert info.value.errno == QRX.ERROR_INVALID_ARGUMENT
    assert info.value.message == (
        f"Not all constraints of the {kind.cls.__name__} belong to its model")
    assert platform.get_attr(m._cmodel, kind.text, 0) == f"{kind.prefix}0"
    assert sum(platform.calls(f) for f in SET_LISTS) == 0
    assert platform.calls("QRXgetstrattrlist") == 0


@pytest.mark.parametrize("kind", ["MConstr", "MQConstr"], indirect=True)
def test_prefetch_of_elements_of_several_models_names_no_element(platform, kind, mixed):
    assert mixed.prefetchAttr(kind.text) is None
    assert platform.calls("QRXprefetchattr") == 1


# ---- the list calls: the module's own functions against replaced ones


def through_replaced_lists(monkeypatch):
    monkeypatch.setattr(af, "_gettypedattrlist", lambda *args: pa._gettypedattrlist(*args))
    monkeypatch.setattr(af, "_settypedattrlist", lambda *args: pa._settypedattrlist(*args))


HANDLE_VALUES = [
    lambda shape: np.arange(6.0).reshape(shape) - 2.5,
    lambda shape: np.array([np.inf, -np.inf, np.nan, 1e300, -0.0, 2.0]).reshape(shape),
    lambda shape: np.arange(6, dtype=np.int32).reshape(shape[::-1]).T,
    lambda shape: np.ones(shape, dtype=object),
    lambda shape: 4.5,
]


@pytest.mark.parametrize("values", HANDLE_VALUES)
def test_attribute_lists_read_and_write_the_same_through_either_route(make, kind, monkeypatch,
                                                                       values):
    routes = []
    for replaced in (False, True):
        if replaced:
            through_replaced_lists(monkeypatch)
        h = make((2, 3))
        h.setAttr(kind.double, values((2, 3)))
        h.setAttr(kind.text, np.array([["a", "b", "c"], ["d", "e", "f"]]))
        t = kind.cls(array(h).T)
        routes.append([(r.dtype, r.tolist()) for r in
                       (h.getAttr(kind.double), t.getAttr(kind.double), t.getAttr(kind.text))])
    assert repr(routes[0]) == repr(routes[1])


def test_list_refusals_raise_the_same_through_either_route(platform, make, kind, monkeypatch):
    raised = []
    for replaced in (False, True):
        if replaced:
            through_replaced_lists(monkeypatch)
        h = make(2)
        for function, call in [("QRXgetdblattrlist", lambda: h.getAttr(kind.double)),
                               ("QRXsetdblattrlist", lambda: h.setAttr(kind.double, np.ones(2)))]:
            platform.fail_next(function, 777, f"{function} refused")
            with pytest.raises(Exception) as info:
                call()
            raised.append((info.type, info.value.args))
    assert raised[:2] == raised[2:]


def test_replaced_list_functions_are_called_with_lists(make, kind, monkeypatch):
    calls = []
    monkeypatch.setattr(af, "_gettypedattrlist", lambda *args: calls.append(args) or [0.0] * 4)
    monkeypatch.setattr(af, "_settypedattrlist", lambda *args: calls.append(args))
    h = make((2, 2))
    kind.cls(array(h).T).getAttr(kind.double)
    h.setAttr(kind.double, np.arange(4.0).reshape(2, 2))
    (_, _, _, indices), (_, _, _, indlist, newval) = calls
    assert type(indices) is list and indices == [0, 2, 1, 3] and indlist == [0, 1, 2, 3]
    assert type(newval) is list and newval == [0.0, 1.0, 2.0, 3.0]
    assert all(type(v) is np.float64 for v in newval)


NAMED_LIST_CALLS = {
    "getAttr": lambda h, name: h.getAttr(name),
    "setAttr": lambda h, name: h.setAttr(name, np.ones(2)),
}


@pytest.mark.parametrize("call", NAMED_LIST_CALLS.values(), ids=NAMED_LIST_CALLS)
def test_own_list_calls_refuse_a_nul_in_the_name_that_a_replaced_getattrinfo_passes(
        platform, make, kind, monkeypatch, call):
    h = make(2)
    monkeypatch.setattr(af, "_getattrinfo", lambda obj, name: (2, kind.typeenum, 1))
    with pytest.raises(ValueError, match="attribute name .* contains a NUL character"):
        call(h, kind.double + "\0junk")
    assert platform.calls("QRXgetdblattrlist") == platform.calls("QRXsetdblattrlist") == 0


# ---- the handle's own methods are looked up on it

RECORDING = {cls: recording_subclass(cls) for cls in (MConstr, MQConstr, MGenConstr)}

# "count" stands for the kind's count method, where it has one.
HANDLE_CALLS = [
    ("repr", lambda h, kind: repr(h), ["count", "_idxarr"]),
    ("getAttr", lambda h, kind: h.getAttr(kind.double), ["_idxarr"]),
    ("getAttr of a string", lambda h, kind: h.getAttr(kind.text), ["_idxarr"]),
    ("attribute", lambda h, kind: getattr(h, kind.double), ["_idxarr"]),
    ("setAttr", lambda h, kind: h.setAttr(kind.double, 1.0), ["_idxarr"]),
]


@pytest.mark.parametrize("call, expected", [row[1:] for row in HANDLE_CALLS],
                         ids=[row[0] for row in HANDLE_CALLS])
def test_handles_call_their_own_methods(make, kind, call, expected):
    cls, calls = RECORDING[kind.cls]
    h = cls(array(make((2, 2))))
    calls.clear()
    call(h, kind)
    assert calls == [kind.count if name == "count" else name
                     for name in expected if name != "count" or kind.count]


def reversed_indexes(kind, make_indexes):
    class Reversed(kind.cls):
        def _idxarr(self):
            return make_indexes(super()._idxarr()[::-1])
    return Reversed


class Indexes(np.ndarray):
    """Indexes that the handles give to the list functions as they are, as a list."""


@pytest.mark.parametrize("make_indexes", [np.asarray, lambda idx: idx.view(Indexes)],
                         ids=["int32 view", "ndarray subclass"])
def test_attribute_access_follows_the_indexes_of_the_handle(make, kind, make_indexes):
    h = make(3)
    h.setAttr(kind.double, np.array([1.0, 2.0, 3.0]))
    r = reversed_indexes(kind, make_indexes)(array(h))
    assert r.getAttr(kind.double).tolist() == [3.0, 2.0, 1.0]
    assert r.getAttr(kind.text).tolist() == [f"{kind.prefix}{i}" for i in (2, 1, 0)]
    r.setAttr(kind.double, np.array([4.0, 5.0, 6.0]))
    assert h.getAttr(kind.double).tolist() == [6.0, 5.0, 4.0]


# ---- elements that the handles do not read themselves
#
# A handle reads its elements' models and indexes itself where each element is of the element
# class itself with both in their slots; any other element is read the way `_idxarr` and the
# model check read it, through the attribute lookup.


def copy_of(element, cls=None, **index):
    """A new object of `element`'s class (or of `cls`, a subclass of it) for the same model,
    with the slots `index` of the element's class set."""
    copy = object.__new__(cls or type(element))
    copy._cmodel, copy._model = element._cmodel, element._model
    for name, value in index.items():
        vars(type(element))[name].__set__(copy, value)
    return copy


def first_row_class(element, kind):
    """A subclass of the element's class whose elements stand for row 0 of their model."""
    return type("FirstRow", (type(element),), {"__slots__": (), kind.index: property(lambda e: 0)})


STAND_INS = [
    ("an index of a NumPy integer",
     lambda e, kind: copy_of(e, **{kind.index: np.int64(1)}), [1.0, 2.0, 3.0]),
    ("an index of a bool", lambda e, kind: copy_of(e, **{kind.index: True}), [1.0, 2.0, 3.0]),
    ("a subclass with an index of its own",
     lambda e, kind: copy_of(e, first_row_class(e, kind), **{kind.index: 1}), [1.0, 1.0, 3.0]),
    ("an unset index", lambda e, kind: copy_of(e),
     (AttributeError, "^'{element}' object has no attribute '{index}'$")),
    ("an index beyond 32 bits", lambda e, kind: copy_of(e, **{kind.index: 2**40}),
     (OverflowError, "^Python integer 1099511627776 out of bounds for int32$")),
]


@pytest.mark.parametrize("stand_in, outcome", [row[1:] for row in STAND_INS],
                         ids=[row[0] for row in STAND_INS])
def test_an_element_of_another_kind_is_read_through_the_attribute_lookup(make, kind, stand_in,
                                                                          outcome):
    h = make(3)
    h.setAttr(kind.double, np.array([1.0, 2.0, 3.0]))
    cells = elements(h)
    cells[1] = stand_in(cells[1], kind)
    r = kind.cls(np.array(cells, dtype=object))
    if isinstance(outcome, list):
        assert r.getAttr(kind.double).tolist() == outcome
        return
    error, message = outcome
    message = message.format(element=kind.element, index=kind.index)
    for call in (lambda: r.getAttr(kind.double), lambda: r.setAttr(kind.double, 9.0)):
        with pytest.raises(error, match=message):
            call()
    assert h.getAttr(kind.double).tolist() == [1.0, 2.0, 3.0]


def test_the_models_are_compared_before_an_index_is_read(kind, mixed):
    mine, foreign = elements(mixed)
    r = kind.cls.fromlist([copy_of(mine, **{kind.index: 2**40}), foreign])
    for call in (lambda: r.getAttr(kind.double), lambda: r.setAttr(kind.double, 9.0)):
        with pytest.raises(QuorixError, match="belong to its model"):
            call()


def test_an_index_attribute_that_the_class_is_given_is_obeyed(make, kind, monkeypatch):
    h = make(3)
    h.setAttr(kind.double, np.array([1.0, 2.0, 3.0]))
    cls = type(elements(h)[0])
    monkeypatch.setattr(cls, kind.index, property(lambda e: 2))
    assert h.getAttr(kind.double).tolist() == [3.0, 3.0, 3.0]


def test_an_idxarr_that_the_class_is_given_is_obeyed(make, kind, monkeypatch):
    h = make(3)
    h.setAttr(kind.double, np.array([1.0, 2.0, 3.0]))
    own = kind.cls._idxarr
    monkeypatch.setattr(kind.cls, "_idxarr", lambda self: own(self)[::-1])
    assert h.getAttr(kind.double).tolist() == [3.0, 2.0, 1.0]
    h.setAttr(kind.double, np.array([4.0, 5.0, 6.0]))
    monkeypatch.undo()
    assert h.getAttr(kind.double).tolist() == [6.0, 5.0, 4.0]


@pytest.mark.parametrize("index, message", [(-1, "has not yet been added to the model"),
                                            (-2, "was removed from the model")])
def test_membership_of_general_constraints_is_read_from_the_handle(m, index, message):
    class Pending(MGenConstr):
        def _idxarr(self):
            idx = super()._idxarr()
            idx[-1] = index
            return idx

    h = Pending(np.array([m.addGenConstrNL(m.x[0], None) for _ in range(2)]))
    m.update()
    for call in (lambda: h.getAttr("GenConstrName"), lambda: h.setAttr("GenConstrName", "n")):
        with pytest.raises(QuorixError) as info:
            call()
        assert (info.value.errno, info.value.message) == (QRX.Error.NOT_IN_MODEL,
                                                          "GenConstr " + message)
