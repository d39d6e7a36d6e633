"""Helpers shared by test modules."""
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import scipy.sparse as sp


def run_python(code, *flags):
    """Runs code in a fresh interpreter and returns the completed process."""
    return subprocess.run(
        [sys.executable, *flags, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=60,
    )


class Emptying:
    """An item that empties the list holding it when converted to an index or a float, then
    gives `value`: a caller that reads the list's size once and indexes it afterwards reads
    past its end."""

    def __init__(self, holder, value=0):
        self.holder = holder
        self.value = value

    def __index__(self):
        self.holder.clear()
        return int(self.value)

    def __float__(self):
        self.holder.clear()
        return float(self.value)


def emptying_list(first, *rest):
    """A list whose first item, converted, empties the list: [Emptying(first), *rest]."""
    items = []
    items.extend([Emptying(items, first), *rest])
    return items


# Every SciPy sparse class in its matrix and its array form, and NumPy's matrix class: the
# numeric matrices that the products meet beside plain arrays.
MATRIX_KINDS = ["numpy.matrix"] + [f"{name}_{form}" for name in
                                   ("csr", "csc", "coo", "bsr", "dia", "lil", "dok")
                                   for form in ("matrix", "array")]


def numeric_matrix(kind, values):
    """A two-dimensional float array as a matrix of one of MATRIX_KINDS."""
    if kind != "numpy.matrix":
        return getattr(sp, kind)(values)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PendingDeprecationWarning)
        return np.matrix(values)


def recording_subclass(cls):
    """A subclass of `cls` and the list `calls`: each method of `cls` whose name begins with a
    single underscore (plain and static methods) appends its name to `calls` when called
    through the subclass, then does what the method of `cls` does. Class methods and
    properties are left as they are."""
    calls = []

    def recorded(name, function):
        def method(*args, **kwargs):
            calls.append(name)
            return function(*args, **kwargs)
        return method

    namespace = {}
    for name, member in vars(cls).items():
        if not name.startswith("_") or name.startswith("__"):
            continue
        if isinstance(member, staticmethod):
            namespace[name] = staticmethod(recorded(name, member.__func__))
        elif callable(member) and not isinstance(member, classmethod):
            namespace[name] = recorded(name, member)
    return type("Recording" + cls.__name__, (cls,), namespace), calls


# Prelude of the child interpreters that meet arrays lying about themselves: `lying(array,
# shape=..., ndim=...)` is a view of the array whose attributes say what they are told, in
# every view taken of it too, while the buffer holds what it holds; `variables(*shape)`,
# `constants(n)` and `quadratics(n)` are object arrays of new variables, of constant LinExpr
# and of empty QuadExpr objects.
LYING_ARRAYS = """
import numpy as np

from quorixpy._arrayform import MLinExpr, MNLExpr, MQuadExpr, MVar
from quorixpy._core import LinExpr, NLExpr, QuadExpr, Var


class Lying(np.ndarray):
    told = {}

    def __array_finalize__(self, obj):
        self.told = getattr(obj, "told", {})

    shape = property(lambda self: self.told.get("shape", np.ndarray.shape.__get__(self)))
    ndim = property(lambda self: self.told.get("ndim", np.ndarray.ndim.__get__(self)))


def lying(array, **told):
    view = np.asarray(array).view(Lying)
    view.told = told
    return view


def variables(*shape):
    return np.array([Var() for _ in range(int(np.prod(shape)))], dtype=object).reshape(shape)


def constants(n):
    return np.array([LinExpr(float(k)) for k in range(n)], dtype=object)


def quadratics(n):
    cells = np.empty(n, dtype=object)
    for k in range(n):
        cells[k] = QuadExpr()
    return cells
"""


def outcome_in_child(code, *flags):
    """What `code` gives in a fresh interpreter after LYING_ARRAYS: its output followed by
    "ok", or by the type and message of the exception it raises. The interpreter must end
    normally; a crash, or a sanitizer's report of a bad read or write, fails the caller."""
    body = textwrap.indent(textwrap.dedent(code).strip(), "    ")
    script = (f"{LYING_ARRAYS}\ntry:\n{body}\nexcept Exception as error:\n"
              f"    print(type(error).__name__ + ':', error)\nelse:\n    print('ok')\n")
    proc = run_python(script, *flags)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.strip()


def normalized(values):
    """NumPy's object product with its cells normalized, as a full product normalizes."""
    cells = np.empty(np.shape(values), dtype=object)
    cells[...] = values
    for cell in cells.flat:
        cell._normalize()
    return cells


# How Python code meets an underscore name that a handle's `__getattr__` refuses: by attribute
# syntax and `getattr`, where the interpreter names the attribute and the object on the error,
# and by a direct call of the method, where nothing does.
UNDERSCORE_MISSES = {
    "attribute": (lambda obj: obj._absent, True),
    "getattr": (lambda obj: getattr(obj, "_absent"), True),
    "direct call": (lambda obj: type(obj).__getattr__(obj, "_absent"), False),
}


def check_underscore_miss(obj, miss, class_name):
    """The miss raises AttributeError itself with the message as its one argument; a lookup
    with a default, `hasattr` and NumPy's probes for the array protocols take it for absent."""
    route, named = miss
    handled = KeyError("handled")
    try:
        raise handled
    except KeyError:
        try:
            route(obj)
        except AttributeError as error:
            raised = error
    assert type(raised) is AttributeError
    assert raised.args == (f"'quorixpy.{class_name}' object has no attribute '_absent'",)
    assert (raised.name, raised.obj) == (("_absent", obj) if named else (None, None))
    assert raised.__context__ is handled
    assert getattr(obj, "_absent", 5) == 5 and not hasattr(obj, "_absent")
    assert getattr(obj, "__array_struct__", None) is None
