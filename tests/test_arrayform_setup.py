"""Loading of the matrix module and the surface of its classes."""
import inspect

import pytest

import quorixpy._arrayform as af
import quorixpy._common
import quorixpy._core
import quorixpy._exception
import quorixpy._propaccess
import quorixpy._qrx
from helpers import run_python

CLASSES = ["MVar", "MLinExpr", "MQuadExpr", "MConstr", "MQConstr", "MGenConstr", "MNLExpr"]
FUNCTIONS = ["_copy_learr", "_copy_learr_qearr", "_apply_array_manipulation_routine", "vstack",
             "hstack", "concatenate"]

IMPORTED = {
    "collections.abc": ["Iterable"],
    "quorixpy._propaccess": [
        "_attrlist",
        "_getattrinfo",
        "_gettypedattrlist",
        "_prefetchattr",
        "_settypedattrlist",
    ],
    "quorixpy._core": [
        "Constr",
        "GenConstr",
        "QConstr",
        "TempConstr",
        "Var",
        "GenExpr",
        "NLExpr",
        "_ExprTree",
    ],
    "quorixpy._exception": ["QuorixError"],
    "quorixpy._qrx": ["QRX"],
    "quorixpy._common": [
        "_all_refs_match",
        "_axis_to_axeslist",
        "_broadcast_shapes",
        "_isscalar",
        "_isstr",
        "_matmul_shape",
        "_dense_matmul_kernel",
        "_sparse_right_matmul_kernel",
        "_sparse_left_matmul_kernel",
    ],
}


def test_globals_are_bound_in_load_order():
    names = [n for n in vars(af) if not (n.startswith("__") and n.endswith("__"))]
    imported = [n for group in IMPORTED.values() for n in group]
    assert names == ["itertools", *imported, *CLASSES[:-1], *FUNCTIONS, CLASSES[-1]]
    assert list(vars(af))[-1] == "__test__" and af.__test__ == {}
    assert af.__doc__ is None


@pytest.mark.parametrize("module", IMPORTED)
def test_imported_names_are_the_modules_own(module):
    source = __import__(module, fromlist=["_"])
    for name in IMPORTED[module]:
        assert getattr(af, name) is getattr(source, name), name


def test_nothing_numeric_at_load():
    proc = run_python(
        """
        import sys
        import quorixpy._arrayform as af
        assert "numpy" not in sys.modules and "scipy" not in sys.modules
        assert not hasattr(af, "np") and not hasattr(af, "sp")
        """
    )
    assert proc.returncode == 0, proc.stderr


CLASS_TABLE = [
    ("MVar", {"__array_priority__": 100, "__pandas_priority__": 5000}),
    ("MLinExpr", {"__array_priority__": 100, "_keep_compact": 1, "__pandas_priority__": 5000}),
    ("MQuadExpr", {"__array_priority__": 100, "_keep_compact": 1, "__pandas_priority__": 5000}),
    ("MConstr", {}),
    ("MQConstr", {}),
    ("MGenConstr", {}),
    ("MNLExpr", {"__array_priority__": 100, "__pandas_priority__": 5000}),
]


@pytest.mark.parametrize("name, attributes", CLASS_TABLE, ids=[c[0] for c in CLASS_TABLE])
def test_class_identity_bases_and_attributes(name, attributes):
    cls = getattr(af, name)
    base = quorixpy._core.GenExpr if name == "MNLExpr" else object
    assert cls.__bases__ == (base,)
    assert type(cls) is type(base)
    assert (cls.__module__, cls.__qualname__, cls.__name__) == ("quorixpy._arrayform", name, name)
    head = ["__module__", *(["__doc__"] if cls.__doc__ else []), *attributes]
    assert list(vars(cls))[: len(head)] == head
    for attribute, value in attributes.items():
        assert type(vars(cls)[attribute]) is int and vars(cls)[attribute] == value


@pytest.mark.parametrize("name", CLASSES)
def test_class_docstrings(name):
    doc = getattr(af, name).__doc__
    if name == "MGenConstr":
        assert doc is None
        return
    noun = {"MConstr": "constraint", "MQConstr": "quadratic constraint"}.get(name)
    if noun:
        assert doc.startswith(f"Matrix {noun} handle, acting as an array of ")
    else:
        assert doc.startswith("\n    Matrix ") and " handle, acting as an array of " in doc
    assert doc.endswith(".\n    ")


@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_open(name):
    cls = getattr(af, name)
    assert "__slots__" not in vars(cls)
    cls.added_by_test = 1
    try:
        sub = type("Sub", (cls,), {})
        assert sub.added_by_test == 1
    finally:
        del cls.added_by_test
    obj = cls.__new__(cls)
    assert vars(obj) == {}


def test_class_attribute_change_is_seen_at_once(monkeypatch):
    monkeypatch.setattr(af.MLinExpr, "_keep_compact", 0)
    assert af.MLinExpr._keep_compact == 0
    assert type("Sub", (af.MLinExpr,), {})._keep_compact == 0


@pytest.mark.parametrize("name", ["MConstr", "MQConstr", "MGenConstr"])
def test_constraint_handles_hash_by_identity(name):
    cls = getattr(af, name)
    obj = cls.__new__(cls)
    assert hash(obj) == object.__hash__(obj)
    assert obj in {obj}


@pytest.mark.parametrize("name", [
    "MVar",
    "MLinExpr",
    "MQuadExpr",
    "MNLExpr",
])
def test_expression_handles_are_unhashable(name):
    cls = getattr(af, name)
    with pytest.raises(TypeError, match="unhashable"):
        hash(cls.__new__(cls))


def kind_of(member):
    for wrapper, kind in [
        (staticmethod, "static"),
        (classmethod, "class"),
        (property, "property"),
    ]:
        if isinstance(member, wrapper):
            return kind
    return "method"


MVAR_MEMBERS = [
    ("__init__", "method"),
    ("__dir__", "method"),
    ("__repr__", "method"),
    ("copy", "method"),
    ("tolist", "method"),
    ("fromlist", "static"),
    ("fromvar", "static"),
    ("nl", "property"),
    ("transpose", "method"),
    ("T", "property"),
    ("reshape", "method"),
    ("__getitem__", "method"),
    ("item", "method"),
    ("_typename", "property"),
    ("_typeenum", "property"),
    ("__getattr__", "method"),
    ("__setattr__", "method"),
    ("__mul__", "method"),
    ("__pow__", "method"),
    ("__rpow__", "method"),
    ("__matmul__", "method"),
    ("__add__", "method"),
    ("__radd__", "method"),
    ("__sub__", "method"),
    ("__rsub__", "method"),
    ("__rmul__", "method"),
    ("__rmatmul__", "method"),
    ("__neg__", "method"),
    ("__pos__", "method"),
    ("__truediv__", "method"),
    ("__rtruediv__", "method"),
    ("_squeeze", "method"),
    ("_toexpr", "method"),
    ("_idxarr", "method"),
    ("sum", "method"),
    ("diagonal", "method"),
    ("_indexed_data", "method"),
    ("getAttr", "method"),
    ("setAttr", "method"),
    ("prefetchAttr", "method"),
    ("shape", "property"),
    ("ndim", "property"),
    ("size", "property"),
    ("__le__", "method"),
    ("__ge__", "method"),
    ("__eq__", "method"),
    ("__ne__", "method"),
]

NOT_MEMBERS = {"__module__", "__doc__", "__array_priority__", "_keep_compact",
               "__pandas_priority__", "__dict__", "__weakref__", "__hash__"}


def test_mvar_members_in_order_and_kind():
    members = [(n, kind_of(m)) for n, m in vars(af.MVar).items() if n not in NOT_MEMBERS]
    assert members == MVAR_MEMBERS


MNLEXPR_MEMBERS = [
    ("__init__", "method"), ("__repr__", "method"), ("_coerce_to_exprtree_array", "static"),
    ("_from_ndarray", "class"), ("_from_mvar", "class"), ("_from_mlinexpr", "class"),
    ("_from_mquadexpr", "class"), ("_addAsConstr", "method"), ("shape", "property"),
    ("size", "property"), ("ndim", "property"), ("__getitem__", "method"),
    ("__setitem__", "method"), ("item", "method"), ("_dispatch_unary_op", "method"),
    ("_idispatch_unary_op", "method"), ("_dispatch_binary_op", "method"),
    ("_rdispatch_binary_op", "method"), ("_idispatch_binary_op", "method"),
    *[(name, "method") for name in (
        "__eq__", "__ne__", "__le__", "__ge__", "__neg__", "__add__", "__radd__", "__iadd__",
        "__sub__", "__rsub__", "__isub__", "__mul__", "__rmul__", "__imul__", "__pow__",
        "__rpow__", "__ipow__", "__truediv__", "__rtruediv__", "__itruediv__")],
    ("_sum_terms", "static"), ("_multiply_term_sparse_right", "static"),
    ("_multiply_term_sparse_left", "static"), ("__matmul__", "method"),
    ("__rmatmul__", "method"), ("sum", "method"),
]


def test_mnlexpr_members_in_order_and_kind():
    members = [(n, kind_of(m)) for n, m in vars(af.MNLExpr).items() if n not in NOT_MEMBERS]
    assert members == MNLEXPR_MEMBERS
    assert len(members) == 45
    documented = [n for n, m in vars(af.MNLExpr).items()
                  if n not in NOT_MEMBERS and getattr(m, "__doc__", None)]
    assert documented == ["sum"]


@pytest.mark.parametrize("name", CLASSES)
def test_member_functions_carry_class_qualified_names(name):
    cls = getattr(af, name)
    for member_name, member in vars(cls).items():
        if member_name in NOT_MEMBERS:
            continue
        function = member.fget if isinstance(member, property) else getattr(member, "__func__", member)
        assert function.__qualname__ == f"{name}.{member_name}"
        assert function.__module__ == "quorixpy._arrayform"
        if isinstance(member, (staticmethod, classmethod)):
            assert (member.__qualname__, member.__doc__) == (function.__qualname__, function.__doc__)


SIGNATURES = [
    (lambda: af.MVar.reshape, "(self, *shape, order='C')"),
    (lambda: af.MVar.diagonal, "(self, offset=0, axis1=0, axis2=1)"),
    (lambda: af.MVar._squeeze, "(self, axis=None)"),
    (lambda: af.MVar.fromlist, "(varlist)"),
    (lambda: af.MVar.__setattr__, "(self, name, value)"),
    (lambda: af.MVar._indexed_data, "(self, a, dtype)"),
]


@pytest.mark.parametrize("member, expected", SIGNATURES, ids=[s[1] for s in SIGNATURES])
def test_signatures(member, expected):
    assert str(inspect.signature(member())) == expected


def test_properties_are_read_only():
    for name in ["shape", "ndim", "size", "T", "_typename", "_typeenum"]:
        prop = vars(af.MVar)[name]
        assert prop.fset is None and prop.fdel is None, name


MAKE_TYPE = """
    import ctypes, sys, traceback, warnings

    class Slot(ctypes.Structure):
        _fields_ = [("slot", ctypes.c_int), ("pfunc", ctypes.c_void_p)]

    class Spec(ctypes.Structure):
        _fields_ = [("name", ctypes.c_char_p), ("basicsize", ctypes.c_int),
                    ("itemsize", ctypes.c_int), ("flags", ctypes.c_uint),
                    ("slots", ctypes.POINTER(Slot))]

    def make_type(name, basicsize, itemsize):
        spec = Spec(name.encode(), basicsize, itemsize, 0, (Slot * 1)((0, None)))
        from_spec = ctypes.pythonapi.PyType_FromSpec
        from_spec.restype, from_spec.argtypes = ctypes.py_object, [ctypes.POINTER(Spec)]
        return from_spec(ctypes.byref(spec))

    def load():
        try:
            with warnings.catch_warnings(record=True) as caught:
                import quorixpy._arrayform
        except BaseException:
            traceback.print_exc(limit=0)
            return
        for w in caught:
            print(f"{w.category.__name__}: {w.message}", file=sys.stderr)
        print("loaded")
"""

CHANGED = "size changed, may indicate binary incompatibility."
SIZE_CASES = {
    "expected sizes": ("LinExpr", 48, 0, [], None),
    "item size counts at least a pointer": ("LinExpr", 40, 8, [], None),
    "larger type warns": (
        "LinExpr",
        64,
        0,
        [],
        f"RuntimeWarning: quorixpy._core.LinExpr {CHANGED} Expected 48, found 64",
    ),
    "larger type with warnings as errors": (
        "LinExpr",
        64,
        0,
        ["-W", "error::RuntimeWarning"],
        f"RuntimeWarning: quorixpy._core.LinExpr {CHANGED} Expected 48, found 64",
    ),
    "smaller type fails": (
        "QuadExpr",
        48,
        0,
        [],
        f"ValueError: quorixpy._core.QuadExpr {CHANGED} Expected 56, found 48",
    ),
}


@pytest.mark.parametrize("case", SIZE_CASES.values(), ids=SIZE_CASES.keys())
def test_native_type_sizes(case):
    name, basicsize, itemsize, flags, message = case
    proc = run_python(
        MAKE_TYPE
        + f"""
    import quorixpy._core as core
    core.{name} = make_type("quorixpy._core.{name}", {basicsize}, {itemsize})
    load()
    """,
        *flags,
    )
    assert proc.returncode == 0, proc.stderr
    loads = message is None or (message.startswith("RuntimeWarning") and not flags)
    assert ("loaded" in proc.stdout) == loads, proc.stderr
    if message is None:
        assert proc.stderr == ""
    else:
        assert message in proc.stderr


LOAD_FAILURES = {
    "type that is not a type": (
        "core.LinExpr = len",
        "TypeError: quorixpy._core.LinExpr is not a type object",
    ),
    "missing name": (
        "del core.NLExpr",
        "ImportError: cannot import name 'NLExpr' from 'quorixpy._core' (",
    ),
    "missing export": (
        "import quorixpy._common as c; c.__native_exports__ = {}",
        "ImportError: quorixpy._common does not export expected C function _ptr",
    ),
}


@pytest.mark.parametrize("case", LOAD_FAILURES.values(), ids=LOAD_FAILURES.keys())
def test_load_failures(case):
    damage, message = case
    proc = run_python(MAKE_TYPE + f"\n    import quorixpy._core as core\n    {damage}\n    load()\n")
    assert proc.returncode == 0, proc.stderr
    assert "loaded" not in proc.stdout
    assert message in proc.stderr


def test_loaded_submodule_stands_in_for_a_missing_name():
    proc = run_python(
        """
        import sys, types
        import quorixpy._core as core
        del core._ExprTree
        stand_in = sys.modules["quorixpy._core._ExprTree"] = types.ModuleType("stand-in")
        import quorixpy._arrayform as af
        assert af._ExprTree is stand_in
        """
    )
    assert proc.returncode == 0, proc.stderr
