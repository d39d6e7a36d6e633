"""Native function objects of the shared runtime against Python functions of the same
signature: argument binding and its errors, and what a function object offers."""
import copy
import ctypes
import gc
import importlib
import inspect
import pickle
import re
import weakref

import pytest

from helpers import run_python
from quorixpy import _common, _platform
from quorixpy._exception import QuorixError

PROBES = {probe.__text_signature__: probe for probe in _platform.binding_probes}


def python_twin(native):
    """A Python function of the native's signature and qualified name that returns its bound
    arguments in signature order."""
    names = list(inspect.signature(native).parameters)
    namespace = {}
    exec(f"def twin{native.__text_signature__}: return ({''.join(n + ', ' for n in names)})",
         namespace)
    twin = namespace["twin"]
    twin.__code__ = twin.__code__.replace(co_name=native.__name__,
                                          co_qualname=native.__qualname__)
    twin.__name__, twin.__qualname__ = native.__name__, native.__qualname__
    return twin


def outcome(function, args, kwargs):
    try:
        return function(*args, **kwargs)
    except TypeError as error:
        return f"TypeError: {error}"


CALLS = [
    ((), {}), ((1,), {}), ((1, 2), {}), ((1, 2, 3), {}), ((1, 2, 3, 4, 5), {}),
    ((), {"a": 1}), ((1,), {"a": 2}), ((1,), {"b": 2}), ((1,), {"c": 3}), ((1,), {"bogus": 2}),
    ((1,), {"b": 2, "c": 3}), ((1, 2), {"b": 2, "c": 3}), ((1, 2, 3), {"c": 3, "d": 5}),
    ((1, 2, 3, 4, 5), {"bogus": 1}), ((1, 2, 3, 4, 5), {"a": 1}), ((1, 2, 3, 4, 5), {"c": 1}),
    ((1, 2, 3, 4, 5), {"b": 1, "c": 2}), ((1,), {"args": 2, "kwargs": 3}),
    ((), {"self": 1, "x": 2}), ((1, 2), {"y": 3, "z": 4}), ((1,), {"yy": 3}),
    ((), {"numvars": 1}), ((), {"numvars": 1, "sense": 2}), ((1,), {"numvars": 1, "sense": 2}),
    ((1, 2), {"numvars": 1}), ((), {"numvar": 1, "sense": 2}), ((), {"cheque": 1}),
    ((1, 2, 3), {"d": 4, "e": 5}), ((1, 2, 3, 4), {}), ((1, 2, 3, 4), {"a": 1}),
    ((1, 2, 3, 4), {"e": 5}), ((1, 2, 3), {"d": 4}), ((1, 2, 3), {"a": 4}),
    ((1,), {"env": 2, "numvars": 3}), ((1, 2), {"check": 6, "rhs": 5, "numvars": 4, "env": 3}),
    ((1, 2, 3), {"order": "F", "e": 5}),
]


@pytest.mark.parametrize("signature", PROBES)
@pytest.mark.parametrize("args, kwargs", CALLS)
def test_probes_bind_like_python_functions(signature, args, kwargs):
    probe = PROBES[signature]
    assert outcome(probe, args, kwargs) == outcome(python_twin(probe), args, kwargs)


@pytest.mark.parametrize("signature", PROBES)
def test_probe_signatures_read_like_python_ones(signature):
    probe = PROBES[signature]
    assert inspect.signature(probe) == inspect.signature(python_twin(probe))


@pytest.mark.parametrize("signature", PROBES)
def test_defaults_read_like_python_ones(signature):
    probe, twin = PROBES[signature], python_twin(PROBES[signature])
    assert (probe.__defaults__, probe.__kwdefaults__) == (twin.__defaults__, twin.__kwdefaults__)


def test_defaults_given_by_the_module_body_are_the_objects_given():
    probe = PROBES["(a, b=ValueError, *, c=int.real, d=2)"]
    assert probe.__defaults__[0] is ValueError
    assert probe.__kwdefaults__["c"] is int.real
    assert inspect.signature(probe).parameters["c"].default is int.real
    assert probe(1) == (1, ValueError, int.real, 2)


def test_class_members_take_defaults_given_by_the_module_body():
    method = _platform.BindingProbe.probe
    assert inspect.signature(method).parameters["a"].default is ValueError
    instance = _platform.BindingProbe()
    assert instance.probe() == (instance, ValueError)


@pytest.mark.parametrize(
    "signature, defaults, kwdefaults",
    [
        ("(a, b, c, d)", (3, 4), None),
        ("(a, b, c, d)", (), None),
        ("(a)", (1,), {"a": 2}),
        ("(self, x, y=None, z='C')", None, None),
        ("(self, x, y=None, z='C')", ("x", "y", "z"), None),
        ("(a, b=2, *args, c, d=4, **kwargs)", (), {"c": 0}),
        ("(a, *, b, c=3)", (5,), {"b": 1}),
        ("(a, b=ValueError, *, c=int.real, d=2)", None, {}),
    ],
)
def test_changed_defaults_bind_and_read_like_python_ones(monkeypatch, signature, defaults,
                                                         kwdefaults):
    probe = PROBES[signature]
    twin = python_twin(probe)
    for function in probe, twin:
        monkeypatch.setattr(function, "__defaults__", defaults)
        monkeypatch.setattr(function, "__kwdefaults__", kwdefaults)
    assert inspect.signature(probe) == inspect.signature(twin)
    for args, kwargs in CALLS:
        assert outcome(probe, args, kwargs) == outcome(twin, args, kwargs)


# A function, the keyword default that a read looks up, and the read.
KEYWORD_DEFAULT_READS = {
    "signature": ("_bulkload._load_model_memoryview", "check",
                  "inspect.signature(f).parameters['check'].default"),
    "call": ("PROBES['(a, *, b, c=3)']", "c", "f(1, b=2)[2]"),
}


@pytest.mark.parametrize("read", KEYWORD_DEFAULT_READS.values(), ids=KEYWORD_DEFAULT_READS.keys())
def test_keyword_defaults_are_held_while_a_key_rebinds_them(read):
    """The lookup of the default meets a key whose `__eq__` gives the function other keyword
    defaults, which drops the dict being looked in."""
    function, name, expression = read
    proc = run_python(
        f"""
        import gc, inspect
        from quorixpy import _bulkload, _platform
        PROBES = {{probe.__text_signature__: probe for probe in _platform.binding_probes}}
        f = {function}

        class Rebinding:
            def __hash__(self):
                return hash({name!r})

            def __eq__(self, other):
                f.__kwdefaults__ = {{{name!r}: "STALE"}}
                gc.collect()
                stale = [{{{name!r}: "STALE"}} for _ in range(100)]
                return True

        f.__kwdefaults__ = {{Rebinding(): "held"}}
        print({expression})
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "held"


@pytest.mark.parametrize(
    "name, value", [("__defaults__", [1]), ("__defaults__", {}), ("__kwdefaults__", (1,))]
)
def test_defaults_of_the_wrong_type_are_refused_like_python_ones(name, value):
    probe = PROBES["(self, x, y=None, z='C')"]
    with pytest.raises(TypeError) as native:
        setattr(probe, name, value)
    with pytest.raises(TypeError) as python:
        setattr(python_twin(probe), name, value)
    assert str(native.value) == str(python.value)
    assert probe.__defaults__ == (None, "C")


def test_deleted_defaults_read_as_none(monkeypatch):
    probe = PROBES["(a, b=2, *args, c, d=4, **kwargs)"]
    monkeypatch.delattr(probe, "__defaults__")
    monkeypatch.delattr(probe, "__kwdefaults__")
    assert (probe.__defaults__, probe.__kwdefaults__) == (None, None)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'b'"):
        probe(1, c=3)


@pytest.mark.parametrize(
    "native, args, kwargs",
    [
        (_common._isstr, (1, 2), {"bogus": 1}),
        (_common._matmul_shape, (1, 2, 3, 4), {"do_raise": 1}),
        (_common._matmul_shape, ((1,), (1,)), {"do_rise": True}),
        (_common._dense_matmul_kernel, (1, 2, 3, 4, 5), {"f_sum": 1}),
        (_common._broadcast_shapes, (), {"shape": 1}),
        (QuorixError.__init__, (None, 1, 2, 3), {"argument": 1}),
        (QuorixError.__init__, (None,), {"erno": 1}),
    ],
)
def test_binding_errors_of_module_functions_and_methods(native, args, kwargs):
    expected = outcome(python_twin(native), args, kwargs)
    assert expected.startswith("TypeError")
    assert outcome(native, args, kwargs) == expected


def vectorcall(function, args, kwnames):
    """PyObject_Vectorcall as a C caller makes it, keyword names unchecked."""
    api = ctypes.pythonapi
    api.PyObject_Vectorcall.restype = ctypes.py_object
    api.PyObject_Vectorcall.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object),
                                        ctypes.c_size_t, ctypes.py_object]
    argv = (ctypes.py_object * len(args))(*args)
    return api.PyObject_Vectorcall(function, argv, len(args) - len(kwnames), kwnames)


@pytest.mark.parametrize("signature", PROBES)
@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2, 3), {}), ((1, 2), {"c": 3})])
def test_probes_bind_like_python_functions_as_methods(signature, args, kwargs):
    probe = PROBES[signature]
    holder = type("Holder", (), {"native": probe, "python": python_twin(probe)})()
    assert outcome(holder.native, args, kwargs) == outcome(holder.python, args, kwargs)


@pytest.mark.parametrize("signature", ["()", "(a)", "(a, b, c, d)", "(*args, **kwargs)"])
def test_an_empty_tuple_of_keyword_names(signature):
    probe = PROBES[signature]
    args = (1, 2, 3, 4)[: len(inspect.signature(probe).parameters)]
    assert vectorcall(probe, args, ()) == vectorcall(python_twin(probe), args, ())


@pytest.mark.parametrize("signature", ["(a)", "(*args, **kwargs)"])
def test_keyword_names_that_are_not_strings(signature):
    probe = PROBES[signature]
    with pytest.raises(TypeError) as native:
        vectorcall(probe, (1, 2), (7,))
    with pytest.raises(TypeError) as python:
        vectorcall(python_twin(probe), (1, 2), (7,))
    assert str(native.value) == str(python.value)


def test_messages_take_any_qualified_name(monkeypatch):
    probe = PROBES["(a)"]
    monkeypatch.setattr(probe, "__qualname__", "odd\ud800name")
    with pytest.raises(TypeError, match="^odd\ud800name\\(\\) takes 1 positional argument"):
        probe(1, 2)


@pytest.mark.parametrize(
    "function",
    [_common._isscalar, QuorixError.__init__, QuorixError._get_message],
    ids=["module function", "method", "property getter"],
)
def test_function_objects_pickle_and_copy_by_reference(function):
    assert pickle.loads(pickle.dumps(function)) is function
    assert copy.copy(function) is function
    assert copy.deepcopy([function])[0] is function


def test_function_objects_take_weak_references():
    error = QuorixError(1, "x")
    method = weakref.WeakMethod(error._get_message)
    assert method()() == "x"
    ref = weakref.ref(_common._isstr)
    assert ref() is _common._isstr


def test_the_collector_sees_module_and_type_of_a_function(monkeypatch):
    holder = []
    probe = PROBES["(a)"]
    monkeypatch.setattr(probe, "__module__", holder)
    referents = gc.get_referents(probe)
    assert any(r is holder for r in referents)
    assert any(r is type(probe) for r in referents)


@pytest.mark.parametrize("field", ["__name__", "__qualname__"])
def test_a_cycle_through_the_name_of_a_function_is_collected(field):
    # The name may be an instance of a str subclass that leads back to the function.
    proc = run_python(
        f"""
        import gc, weakref
        from quorixpy import _common
        function = _common._isstr
        del _common._isstr

        class Name(str):
            pass

        name = Name("named")
        name.function = function
        setattr(function, {field!r}, name)
        ref = weakref.ref(function)
        del function, name
        gc.collect()
        print(ref() is None)
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "True"


HEADINGS = ["ROUTINE", "PROPERTY", "PURPOSE", "ARGUMENTS", "RETURN VALUE", "EXAMPLE", "NOTES"]


def sectioned_docs():
    """The documentation texts in the sectioned layout of every class member of the native
    modules, by qualified name."""
    docs = {}
    for name in ["_arrayform", "_batch", "_common", "_exception", "_propaccess"]:
        module = importlib.import_module(f"quorixpy.{name}")
        for cls in vars(module).values():
            if not isinstance(cls, type) or cls.__module__ != module.__name__:
                continue
            for member_name, member in vars(cls).items():
                doc = getattr(member, "__doc__", None)
                if isinstance(doc, str) and re.match(r"\n {8}(ROUTINE|PROPERTY):\n", doc):
                    docs[f"{cls.__name__}.{member_name}"] = doc
    return docs


SECTIONED_DOCS = sectioned_docs()


def test_sectioned_docs_are_found():
    assert {"MVar.copy", "MVar.T", "Batch.dispose"} <= SECTIONED_DOCS.keys()


@pytest.mark.parametrize("name", SECTIONED_DOCS)
def test_sectioned_docs_follow_the_layout(name):
    doc = SECTIONED_DOCS[name]
    assert doc.startswith("\n") and doc.endswith("\n" + " " * 8)
    sections = doc[1:-9].split("\n\n" + " " * 8)
    headings = [section.split(":\n", 1)[0].strip() for section in sections]
    assert headings == sorted(set(headings), key=HEADINGS.index)
    assert headings[0] in ("ROUTINE", "PROPERTY") and "PURPOSE" in headings
    for section in sections:
        for line in section.split("\n")[1:]:
            assert line.startswith(" " * 10) and line == line.rstrip()


def test_a_sectioned_doc_in_full():
    from quorixpy._batch import Batch

    assert Batch.close.__doc__ == (
        "\n"
        "        ROUTINE:\n"
        "          close()\n"
        "\n"
        "        PURPOSE:\n"
        "          A synonym of Batch.dispose().\n"
        "\n"
        "        ARGUMENTS:\n"
        "          None.\n"
        "\n"
        "        RETURN VALUE:\n"
        "          None.\n"
        "\n"
        "        EXAMPLE:\n"
        "          batch = qx.Batch(batchID, env)\n"
        "          batch.close()\n"
        "        "
    )
