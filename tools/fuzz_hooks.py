"""Hooks of the fuzz driver (tools/fuzz.py --hooks): Python code that native code runs, or
whose results it trusts, made to act while a call runs.

The calls are those of --acting (fresh objects of the package, now also Batches and constraint
handles; acting objects of tools/fuzz_acting.py), with arguments that fit their parameters by
name (attribute names, shapes, request IDs, operands of every class). Once a call is described,
`HookStage.arm` adds one kind of hook, sometimes two:
- per-call lookups: the callables that the native modules look up at each use (NumPy's and
  scipy.sparse's functions, the functions in the modules' own namespaces) replaced for the call
  by wrappers; the k-th call from outside NumPy and SciPy returns a result of another size,
  dtype, dimension count, writeability or kind, or first runs an action on the call's objects;
- a `__setattr__` override (the object's class swapped for a subclass) or a dict subclass as
  instance dictionary, on the call's fresh Batch and matrix objects, whose k-th use disposes of
  the object (and may open a Batch that takes the freed handle's address), stores and then
  refuses, refuses, puts a copy in place of the instance dictionary (the replaced one kept
  where the interpreter's own `__setattr__` stores: that store does not hold it), or acts on a
  field;
- keys whose `__eq__` and `__hash__` act: a field of the object under such a key, the
  callable's `__kwdefaults__` under keys that rebind it, dictionaries of them as arguments, and
  attribute names as such keys;
- a `sys.setprofile` hook that, as the k-th Python function of the call starts, rebinds a field
  of the call's objects to another shape or acts otherwise;
- the call made from a frame whose `__builtins__` is a mappingproxy.
How many lookup calls and Python calls a callable's calls make, by the kinds of their arguments,
is learned from its earlier calls, so that the k-th falls within the call; what fired is told
as a `fired:` line of the case.
Beyond the call's exception, a fault is a batch handle freed that was not live, a Batch holding
a freed handle or two Batches one, a signature showing a keyword default that the function does
not hold, or a MemoryError after seconds of work (work without bound). `failed_load` makes a
module's first import fail in a fresh interpreter after members were captured, and calls every
captured member.
"""
import base64
import builtins
import collections.abc
import ctypes
import gc
import importlib
import itertools
import json
import numbers
import os
import pickle
import random
import subprocess
import sys
import time
import types

import numpy as np
import scipy
import scipy.sparse as sp

import fuzz_acting
import fuzz_values
from fuzz_values import Hostile

# What the native modules look up on NumPy and scipy.sparse at each use to call it; the types
# they test instances against or give as dtypes stay as they are.
LIBRARY_LOOKUPS = {
    "numpy": ("all", "any", "arange", "argmax", "array", "asanyarray", "asarray", "broadcast",
              "broadcast_arrays", "broadcast_to", "concatenate", "copyto", "empty",
              "empty_like", "fromiter", "hstack", "isfinite", "issubdtype", "max",
              "may_share_memory", "nditer", "ones", "printoptions", "prod", "require",
              "reshape", "tile", "vectorize", "vstack", "zeros"),
    "scipy.sparse": ("block_diag", "coo_matrix", "csc_matrix", "csr_matrix", "eye", "hstack",
                     "issparse", "kron", "spdiags"),
}
# Calls from the libraries' own code pass through unchanged and uncounted.
LIBRARY_CODE = tuple(os.path.dirname(m.__file__) + os.sep for m in (np, scipy))

# The attribute names that the attribute methods of each class take.
ATTRIBUTE_NAMES = {
    "MVar": ("LB", "UB", "Obj", "Start", "VType", "VarName", "BranchPriority", "X", "VBasis"),
    "MConstr": ("RHS", "Sense", "ConstrName", "Lazy", "Pi", "Slack"),
    "MQConstr": ("QCRHS", "QCSense", "QCName"),
    "MGenConstr": ("GenConstrName", "GenConstrType", "FuncPieces"),
    "Batch": ("BatchID", "BatchStatus", "BatchErrorCode", "BatchErrorMessage", "BatchRuntime",
              "BatchPriority"),
}
ALL_NAMES = tuple(sorted({name for names in ATTRIBUTE_NAMES.values() for name in names}))
SHAPES = [(3,), (1, 3), (3, 1), (2, 3), (2, 1, 3)]
NEW_REQUEST = object()
ANY_CLASS = object()
# The mapping methods an instance dictionary's hook runs on; most often the store, which
# native code makes through the mapping protocol.
DICT_HOOKS = ("__setitem__", "__setitem__", "__setitem__", "__getitem__", "__delitem__", "get",
              "pop", "setdefault", "__contains__")
# A call whose MemoryError comes after this much work ran without a bound.
UNBOUNDED_SECONDS = 2.0


# ---- lies: results of another size, dtype, dimension count, writeability or kind

def family(result):
    """The kind of a result, for the lies that fit it."""
    if isinstance(result, np.ndarray):
        return "array"
    if isinstance(result, (sp.spmatrix, sp.sparray)):
        return "sparse"
    if isinstance(result, (bool, np.bool_)):
        return "flag"
    if isinstance(result, numbers.Integral):
        return "count"
    if isinstance(result, numbers.Real):
        return "real"
    if type(result) in (tuple, list):
        return "sequence"
    return "other"


def grown(extra):
    def make(a):
        shape = (a.shape[0] + extra, *a.shape[1:]) if a.ndim else (1 + extra,)
        out = np.zeros(shape, dtype=a.dtype)
        if a.ndim:
            out[:a.shape[0]] = a
        return out
    return make


def shrunk(a):
    return a[:-1].copy() if a.ndim else np.empty(0, dtype=a.dtype)


def emptied(a):
    return a[:0].copy() if a.ndim else np.empty(0, dtype=a.dtype)


def zero_d(a):
    return np.array(a.flat[0] if a.size else 0, dtype=a.dtype)


def fortran(a):
    return np.asfortranarray(a) if a.ndim > 1 else strided(a)


def strided(a):
    return np.repeat(a, 2, axis=0)[::2] if a.ndim else a


def read_only(a):
    out = a.copy()
    out.setflags(write=False)
    return out


def flipped_byte_order(a):
    return a.astype(a.dtype.newbyteorder()) if a.dtype.kind in "biufc" else a.astype(">f8")


class HugeIndex:
    """A count whose __index__ gives 2**62."""

    def __index__(self):
        return 2**62

    def __repr__(self):
        return "HugeIndex()"


def wide_indices(m):
    m = m.copy()
    for name in ("indices", "indptr", "row", "col"):
        if hasattr(m, name):
            setattr(m, name, getattr(m, name).astype("i8"))
    return m


# The lies of each family of results, as (name, make[, weight]): for arrays, half are of
# another size, which a raw read or write of the asked-for count overruns.
LIES = {
    "array": [
        ("one cell more", grown(1), 4), ("64 cells more", grown(64), 3),
        ("one cell fewer", shrunk, 4), ("no cells", emptied, 3),
        ("dtype float32", lambda a: a.astype("f4")), ("dtype int64", lambda a: a.astype("i8")),
        ("dtype int32", lambda a: a.astype("i4")), ("dtype object", lambda a: a.astype(object)),
        ("dtype bool", lambda a: a.astype("?")), ("the other byte order", flipped_byte_order),
        ("one more dimension", lambda a: a[np.newaxis].copy()),
        ("0-d", zero_d), ("read-only", read_only), ("strided", strided),
        ("Fortran order", fortran), ("a list", lambda a: a.tolist()),
        ("an ndarray subclass", lambda a: a.view(fuzz_values.ArraySub)), ("None", lambda a: None),
    ],
    "sparse": [
        ("CSC", lambda m: m.tocsc()), ("COO", lambda m: m.tocoo()), ("CSR", lambda m: m.tocsr()),
        ("dense", lambda m: m.toarray()), ("int64 indices", wide_indices),
        ("transposed", lambda m: m.T), ("float32", lambda m: m.astype("f4")),
        ("one row more", lambda m: sp.vstack([m, sp.csr_matrix((1, m.shape[1]))],
                                             format=m.format)),
        ("None", lambda m: None),
    ],
    "flag": [("negated", lambda v: not v),
             ("raising on bool", lambda v: fuzz_values.RaisingBool())],
    "count": [("2**62", lambda v: 2**62), ("numpy.int64(2**62)", lambda v: np.int64(2**62)),
              ("2**31", lambda v: 2**31), ("-1", lambda v: -1), ("0", lambda v: 0),
              ("2**64 - 1", lambda v: np.uint64(2**64 - 1)), ("a float", lambda v: v + 0.5),
              ("HugeIndex()", lambda v: HugeIndex())],
    "real": [("nan", lambda v: np.nan), ("inf", lambda v: np.inf), ("-1.0", lambda v: -1.0)],
    "sequence": [("one item fewer", lambda s: s[:-1]), ("one item more", lambda s: s + s[-1:]),
                 ("a list", lambda s: list(s)),
                 ("first item one cell fewer", lambda s: type(s)([shrunk(np.asarray(s[0])),
                                                                   *s[1:]]))],
    "other": [("None", lambda v: None), ("an empty list", lambda v: [])],
}


class Lie:
    """A lying result: the kind that fits the result, chosen by `pick` among its family's."""

    def __init__(self, rng):
        self.pick = rng.random()
        self.told = None  # the lie told, once told

    def kind(self, name):
        options = LIES[name]
        weights = list(itertools.accumulate(option[2] if len(option) > 2 else 1
                                            for option in options))
        chosen = next(i for i, w in enumerate(weights) if self.pick * weights[-1] < w)
        return options[chosen][:2]

    def __call__(self, result):
        name, make = self.kind(family(result))
        try:
            lie = make(result)
        except Exception:  # a result that this lie cannot be made of: it stays true
            self.told = f"the true result ({name} cannot be made of it)"
            return result
        self.told = f"returns {name}"
        return lie

    def __repr__(self):
        return self.told or f"a lie that fits the result (pick {self.pick:.3f})"


# ---- per-call lookups

class Wrapper:
    """What a per-call lookup names during a call: its callable, called through the Lookup;
    attributes, isinstance and issubclass are the callable's."""

    def __init__(self, lookup):
        self._lookup = lookup

    def __call__(self, *args, **kwargs):
        lookup = self._lookup
        if not lookup.live or sys._getframe(1).f_code.co_filename.startswith(LIBRARY_CODE):
            return lookup.original(*args, **kwargs)
        return lookup.counted(args, kwargs)

    def __getattr__(self, name):
        return getattr(self._lookup.original, name)

    def __instancecheck__(self, obj):
        return isinstance(obj, self._lookup.original)

    def __subclasscheck__(self, cls):
        return issubclass(cls, self._lookup.original)

    def __repr__(self):
        return f"<per-call {self._lookup.where}>"


class Sweep:
    """The calls of the recordable lookups, counted across them in the order the call makes
    them: the `fire_at`-th runs the deed (a Lie of its result, or an action first), and
    `report` tells which call it was."""

    def __init__(self, report):
        self.report = report
        self.reset()

    def reset(self):
        self.calls = 0
        self.fire_at = 0
        self.deed = None

    def take(self):
        self.calls += 1
        if self.calls != self.fire_at:
            return None
        deed, self.deed = self.deed, None
        return deed

    def __repr__(self):
        return f"per-call lookups on their call #{self.fire_at}: {self.deed!r}"


class Lookup:
    """`module.name`, looked up at each use: during a call, a Wrapper in its place counts the
    calls from outside NumPy and SciPy, and its own `fire_at`-th (or the sweep's) runs the deed
    (a Lie of the result, or an action of tools/fuzz_acting.py first)."""

    def __init__(self, module_name, name, sweep):
        self.module = sys.modules[module_name]
        self.name = name
        self.where = f"{module_name}.{name}"
        self.original = getattr(self.module, name)
        self.wrapper = Wrapper(self)
        # Whether every call may wrap it to learn its use: a library's function, which native
        # code never compares with what it bound (the types and the modules' namespaces it
        # may), so that the wrapper changes no path.
        self.recordable = module_name in LIBRARY_LOOKUPS and not isinstance(self.original, type)
        self.sweep = sweep if self.recordable else None
        self.live = False
        self.reset()

    def reset(self):
        self.calls = 0
        self.fire_at = 0
        self.deed = None

    def install(self):
        setattr(self.module, self.name, self.wrapper)

    def restore(self):
        setattr(self.module, self.name, self.original)

    def counted(self, args, kwargs):
        self.calls += 1
        deed = None
        if self.calls == self.fire_at:
            deed, self.deed = self.deed, None
        swept = self.sweep.take() if self.sweep is not None else None
        deed = swept or deed
        try:
            if isinstance(deed, Lie):
                return deed(self.original(*args, **kwargs))
            if deed is not None:
                deed()
            return self.original(*args, **kwargs)
        finally:
            if swept is not None:
                self.sweep.report(f"{self.where} on its call #{self.calls}: {swept!r}")

    def __repr__(self):
        return f"{self.where} on call #{self.fire_at}: {self.deed!r}"


def lookups(native_modules, sweep):
    """The per-call lookups: those of LIBRARY_LOOKUPS, and the functions in the native modules'
    namespaces (their own and those they import), which they look up there at each use."""
    found = [Lookup(module, name, sweep) for module, names in LIBRARY_LOOKUPS.items()
             for name in names if callable(getattr(sys.modules[module], name, None))]
    for module_name in native_modules:
        module = sys.modules.get(module_name)
        for name, value in sorted(vars(module).items() if module else ()):
            if name.startswith("__") or not callable(value) or isinstance(
                    value, (type, types.ModuleType)):
                continue
            found.append(Lookup(module_name, name, sweep))
    return {lookup.where: lookup for lookup in found}


# ---- hooks on the call's objects: __setattr__ overrides, instance dictionaries, keys

TRIGGERS = {}  # id of the object or dictionary whose hook a Trigger arms


class Trigger(fuzz_acting.Plan):
    """A Plan whose use is reported by `fires`, so that its hook can run the deed before or
    after its own work."""

    def fires(self, hook):
        if not self.live or hook != self.hook:
            return False
        self.uses += 1
        if self.uses != self.fire_at:
            return False
        self.live = False
        return True


def around(carrier, hook, work):
    """Runs `work` (a store or a read of the carrier), with the deed of the carrier's trigger
    before or after it when this use fires it."""
    trigger = TRIGGERS.get(id(carrier))
    if trigger is None or not trigger.fires(hook):
        return work()
    deed = trigger.action
    if not deed.after:
        deed()
    result = work()
    if deed.after:
        deed()
    return result


SUBCLASSES = {}


def acting_subclass(base):
    """A subclass whose __setattr__ and __delattr__ run the object's trigger."""
    if base not in SUBCLASSES:
        def __setattr__(self, name, value):
            return around(self, "__setattr__", lambda: base.__setattr__(self, name, value))

        def __delattr__(self, name):
            return around(self, "__delattr__", lambda: base.__delattr__(self, name))

        SUBCLASSES[base] = type(f"Acting{base.__name__}", (base,), {
            "__setattr__": __setattr__, "__delattr__": __delattr__, "__module__": base.__module__})
    return SUBCLASSES[base]


class ActingDict(dict):
    """An instance dictionary whose item methods run its trigger: native code that stores or
    reads a field through the mapping protocol runs it."""

    def __setitem__(self, key, value):
        return around(self, "__setitem__", lambda: dict.__setitem__(self, key, value))

    def __getitem__(self, key):
        return around(self, "__getitem__", lambda: dict.__getitem__(self, key))

    def __delitem__(self, key):
        return around(self, "__delitem__", lambda: dict.__delitem__(self, key))

    def get(self, key, default=None):
        return around(self, "get", lambda: dict.get(self, key, default))

    def pop(self, key, *default):
        return around(self, "pop", lambda: dict.pop(self, key, *default))

    def setdefault(self, key, default=None):
        return around(self, "setdefault", lambda: dict.setdefault(self, key, default))

    def __contains__(self, key):
        return around(self, "__contains__", lambda: dict.__contains__(self, key))


class ActingKey(str):
    """A text whose comparisons and hash run its plan first: as a key of a dictionary, the
    dictionary's lookups of the equal text run it."""

    ACTING_HOOKS = ("__eq__", "__eq__", "__hash__")  # a lookup compares; a store hashes

    def __eq__(self, other):
        fuzz_acting.touch(self, "__eq__")
        return str.__eq__(self, other)

    def __ne__(self, other):
        return not self.__eq__(other)

    def __hash__(self):
        fuzz_acting.touch(self, "__hash__")
        return str.__hash__(self)

    def __repr__(self):
        return f"ActingKey({str.__repr__(self)}, {vars(self).get('_plan')!r})"


class Deed:
    """What a hook does when it fires, to `owner` (the object whose class, dictionary or key it
    is, or the function whose defaults): dispose (the owner's dispose(), re-entered), reopen
    (that, then a new Batch that may take the freed handle's address), refuse (raise; after the
    hook's store when `after`), replace (a copy in place of the owner's instance dictionary;
    the replaced one kept for the call where the interpreter's own store writes it),
    kwdefaults (a copy in place of the function's __kwdefaults__) or act (an action of
    tools/fuzz_acting.py); `collect` adds gc.collect()."""

    def __init__(self, rng, what, owner, path, after=False, action=None, stage=None):
        self.what = what
        self.owner = owner
        self.path = path
        self.after = after
        self.action = action  # for act: the action; for kwdefaults: the dictionary to copy
        self.stage = stage
        self.collect = what != "act" and rng.random() < 0.25

    def __call__(self):
        if self.what in ("dispose", "reopen"):
            self.owner.dispose()
            if self.what == "reopen":
                self.stage.keep(self.stage.scene.new_batch())
        elif self.what == "refuse":
            raise Hostile("hostile hook")
        elif self.what == "replace":
            replaced = own_dict(self.owner)
            object.__setattr__(self.owner, "__dict__", dict(replaced))
            if stores_through_the_interpreter(self.owner):
                # The interpreter's own store does not hold the dictionary it writes, in Python
                # code as in native: freeing it under the store is the interpreter's fault.
                self.stage.decoys.append(replaced)
        elif self.what == "kwdefaults":
            self.owner.__kwdefaults__ = dict(self.action)
            # What takes the freed dictionary's memory holds the same keys: a read through a
            # pointer to the freed one finds STALE, not the function's default.
            self.stage.decoys += [dict.fromkeys(self.action, STALE) for _ in range(8)]
        else:
            self.action()
        if self.collect:
            gc.collect()

    def __repr__(self):
        when = ", after its work" if self.after else ""
        if self.what == "act":
            return f"{self.action!r}{when}"
        shown = {"dispose": f"{self.path}.dispose()",
                 "reopen": f"{self.path}.dispose(), then a new Batch",
                 "refuse": "raise", "replace": f"a copy in place of vars({self.path})",
                 "kwdefaults": f"a copy in place of {self.path}.__kwdefaults__"}[self.what]
        return f"{shown}{when}{', gc' if self.collect else ''}"


def stores_through_the_interpreter(owner):
    """Whether the owner's fields are stored by the interpreter's own __setattr__, past an
    acting subclass's (object itself ends every MRO, so one is always found)."""
    own = next(vars(cls)["__setattr__"] for cls in type(owner).__mro__
               if "__setattr__" in vars(cls) and cls not in SUBCLASSES.values())
    return own is object.__setattr__


def in_sparse(place):
    return any(f".{name}" in place.path for name in fuzz_acting.SPARSE_FIELDS)


class Stale:
    def __repr__(self):
        return "STALE"


STALE = Stale()


def own_dict(obj):
    return object.__getattribute__(obj, "__dict__")


# ---- the profile hook and the frame the call is made from

def other_shape(rng, value):
    """The value with another shape: fewer or more cells, another dimension count."""
    if isinstance(value, np.ndarray) and value.ndim:
        return rng.choice([value.reshape(-1)[:1], value[:0], value[..., :1], value.T,
                           np.concatenate([value, value]), value[np.newaxis]])
    if type(value) in (list, tuple):
        return value[:1] if len(value) > 1 else value + value
    return fuzz_acting.retyped(rng, value)


def reshaping(rng, place, others):
    """An action that rebinds the place (a field of the call's objects) to its value with
    another shape: what a walk read before Python code ran no longer fits it."""
    action = fuzz_acting.Action(rng, place, others)
    action.what = "rebind"
    action.value = other_shape(rng, fuzz_acting.safe_get(place))
    return action


class Profile:
    """A sys.setprofile hook: counts the Python functions that the call runs (not the driver's
    frames) and runs its action as the `fire_at`-th starts."""

    def __init__(self, quiet):
        self.quiet = quiet
        self.events = 0
        self.fire_at = 0
        self.action = None

    def __call__(self, frame, event, arg):
        if event != "call" or frame.f_code in self.quiet:
            return
        self.events += 1
        if self.events == self.fire_at and self.action is not None:
            action, self.action = self.action, None
            action()

    def __repr__(self):
        return f"sys.setprofile hook on Python call #{self.fire_at}: {self.action!r}"


PROXY_CALL = compile("result = function(*args, **kwargs)", __file__, "exec")


def call_under_proxy(function, args, kwargs):
    """The call made from a frame whose builtins are a mappingproxy, not a dict."""
    space = {"__builtins__": types.MappingProxyType(vars(builtins)), "function": function,
             "args": args, "kwargs": kwargs}
    exec(PROXY_CALL, space)
    return space["result"]


# ---- handles

def capsule_address(capsule):
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    return get(capsule, None)


class Ledger:
    """The library's batch handles across a call: each free must free a live handle, and no
    Batch may hold a freed one, nor two Batches one."""

    def __init__(self, platform):
        self.platform = platform
        self.before = None

    def counts(self):
        return (self.platform.calls("QRXfreebatch"), self.platform.calls("QRXgetbatch"),
                self.platform.live_handles()["batches"])

    def open(self):
        self.before = self.counts()

    def faults(self, batches):
        (frees0, opened0, live0), (frees, opened, live) = self.before, self.counts()
        found = []
        # A reset of the test control during the call starts the counts afresh: no verdict.
        freed = live0 + opened - opened0 - live  # at most, when every open succeeded
        if frees >= frees0 and opened >= opened0 and frees - frees0 > freed:
            found.append("a batch handle was freed that was not live")
        holders = {}
        for batch in batches:
            capsule = dict.get(own_dict(batch), "_cbatch")
            if type(capsule).__name__ != "PyCapsule":
                continue
            try:
                live, address = self.platform.is_live(capsule), capsule_address(capsule)
                freed = self.platform.is_freed(capsule)
            except Exception:  # a capsule of another kind: not a batch handle
                continue
            if freed:
                found.append("a Batch holds a freed batch handle")
            elif live and holders.setdefault(address, batch) is not batch:
                found.append("two Batches hold one batch handle")
        return found


# ---- the stage

class HookScene(fuzz_acting.Scene):
    """The scene, with Batches on requests of their own and constraint handles."""

    REQUESTS = itertools.count()

    def __init__(self, classes, variables, makers, model, env, platform):
        super().__init__(classes, variables, makers)
        self.model = model
        self.env = env
        self.platform = platform

    def new_request(self):
        from quorixpy._qrx import QRX

        request = f"hooks-{next(self.REQUESTS)}"
        self.platform.add_batch(request, QRX.BATCH_COMPLETED, '{"x": 1}')
        return request

    def new_batch(self):
        from quorixpy._batch import Batch

        return Batch(self.new_request(), self.env)

    def new_mconstr(self):
        constrs = self.model.addConstr(fuzz_acting.matrix() @ self.fresh_mvar("x") <= np.ones(3))
        self.model.update()
        return constrs


MAKERS = {**fuzz_acting.MAKERS, "batch": lambda s: s.new_batch(),
          "mconstr": lambda s: s.new_mconstr()}


class HookStage(fuzz_acting.Stage):
    """The acting stage with the hooks of this module, learned per callable."""

    MAKERS = MAKERS

    def __init__(self, native_modules):
        super().__init__()
        self.native_modules = native_modules
        self.lookups = {}
        self.installed = []  # the lookups wrapped for the call
        self.sweep = Sweep(self.fired)
        self.report = None  # where what fired is told, once it fired: set by the driver
        # callable name -> {"calls": {kinds of arguments: lookup calls}, "events": {kinds of
        # arguments: Python calls}}, the most seen in a call
        self.learned = {}
        self.current = None
        self.restores = []
        self.decoys = []  # dictionaries kept until the call's verdict
        self.kwdefaults = None  # the keyword defaults that a signature must show, once planted
        self.profile = None
        self.proxy = False
        self.took = 0.0
        self.ledger = None
        self.roots = []
        self.quiet = set()

    def renew(self, pool):
        super().renew(pool)
        self.lookups = lookups(self.native_modules, self.sweep)
        platform = sys.modules.get("quorixpy._platform")
        self.ledger = Ledger(platform) if platform is not None else None

    def new_scene(self, pool, model, classes, variables):
        env = next((obj for obj in pool.made if type(obj).__name__ == "Env"), None)
        return HookScene(classes, variables, self.MAKERS, model, env,
                         sys.modules.get("quorixpy._platform"))

    def begin(self, target):
        self.current = target

    def fired(self, text):
        if self.report is not None:
            self.report(text)

    def learning(self):
        return self.learned.setdefault(self.current.name, {"calls": {}, "events": {}})

    # -- arguments

    def fitting(self, name):
        """Values for the parameter `name` that the callable's work needs to go deep: attribute
        names, shapes, a new request's ID (NEW_REQUEST), the environment; for an operand, a
        fresh object of any class alike (ANY_CLASS), however many kinds make it."""
        owner = self.current.owner.__name__ if self.current.owner is not None else None
        if name == "attrname" or name == "name" and owner in ATTRIBUTE_NAMES:
            return list(ATTRIBUTE_NAMES.get(owner, ALL_NAMES))
        return {"shape": SHAPES, "batchID": [NEW_REQUEST], "env": [self.scene.env],
                "prefix": ["x", "v"], "name": ["x"], "other": [ANY_CLASS]}.get(name, [])

    @staticmethod
    def count(rng, low, high):
        """Mostly a count the call takes: the hooks act in the work, not in its refusals."""
        if rng.random() < 0.8:
            return rng.randint(low, high)
        return fuzz_acting.Stage.count(rng, low, high)

    @staticmethod
    def plantings(rng):
        """Seldom one: a planted object breaks the call before the hooks act."""
        return rng.choice([0, 0, 0, 1])

    def argument(self, rng, name=None):
        fitting = self.fitting(name) if self.current is not None else []
        if fitting and rng.random() < 0.6:
            value = rng.choice(fitting)
            if value is ANY_CLASS:
                classes = sorted(set(self.kinds.values()), key=lambda cls: cls.__name__)
                return self.fresh(rng, rng.choice(classes)) if classes else None
            if value is NEW_REQUEST:
                try:
                    value = self.scene.new_request()
                except Exception:  # the test control refused: an ID of no request
                    value = "no such request"
            return self.keep(ActingKey(value) if type(value) is str and rng.random() < 0.3
                             else value)
        return super().argument(rng, name)

    def acting(self, rng):
        roll = rng.random()
        if roll < 0.1:
            return self.keep(ActingKey(rng.choice(ALL_NAMES)))
        if roll < 0.18:
            keys = rng.sample(["x", "LB", "a", "_cbatch"], rng.randint(1, 3))
            return self.keep({ActingKey(key): self.fresh(rng) for key in keys})
        if roll < 0.24:
            return rng.choice(SHAPES)
        return super().acting(rng)

    # -- arming

    def arm(self, rng, roots):
        notes = super().arm(rng, roots)
        self.roots = roots
        mine = [(name, value) for name, value in roots if id(value) in self.made]
        if self.scene is None:
            return notes
        found = fuzz_acting.places(mine)
        fields = [p for p in found if p.path.count(".") == 1] or found
        others = [self.fresh(rng), *self.scene.variables["x"]._vararr[:1]]

        def action():
            place = self.target(rng, None, fields if rng.random() < 0.6 else found)
            return fuzz_acting.Action(rng, place, others)

        self.installed = [lookup for lookup in self.lookups.values() if lookup.recordable]
        for lookup in self.installed:
            lookup.install()
        act = action if found else None
        for name, value in mine:
            if type(value) is dict:
                notes += self.arm_keys(rng, name, value, act)
        owners = [(name, value) for name, value in mine
                  if fuzz_values.package_class(value) and hasattr(value, "__dict__")]
        kwdefaults = getattr(self.current.obj, "__kwdefaults__", None)
        # One kind of hook a call, sometimes two: each one that acts early ends the work that
        # the others would act in.
        weights = {"lookups": 4, "profile": 2 if found else 0, "proxy": 0.7,
                   "class": 1.5 if owners else 0, "dict": 1 if owners else 0,
                   "key": 1 if owners else 0,
                   "kwdefaults": (0 if type(kwdefaults) is not dict or not kwdefaults else
                                  8 if self.current.kind == "signature" else 1.5)}
        kinds = sorted(kind for kind, weight in weights.items() if weight)
        chosen = set(rng.choices(kinds, [weights[k] for k in kinds], k=rng.choice([1, 1, 1, 2])))
        self.profile = None
        self.proxy = "proxy" in chosen
        for kind in sorted(chosen):
            if kind == "lookups":
                notes += self.arm_lookups(rng, act)
            elif kind == "class":
                notes.append(self.swap_class(rng, *rng.choice(owners), act))
            elif kind == "dict":
                notes.append(self.swap_dict(rng, *rng.choice(owners), act))
            elif kind == "key":
                notes.append(self.plant_field_key(rng, *rng.choice(owners), act))
            elif kind == "kwdefaults":
                notes.append(self.plant_kwdefaults(rng, self.current.obj, kwdefaults))
            elif kind == "profile":
                self.profile = Profile(self.quiet)
                self.profile.fire_at = rng.randint(
                    1, self.learning()["events"].get(self.kinds_of()) or 8)
                self.profile.action = (reshaping(rng, rng.choice(fields), others)
                                       if rng.random() < 0.7 else action())
                notes.append(repr(self.profile))
            else:
                notes.append("called from a frame whose __builtins__ is a mappingproxy")
        return notes

    def arm_lookups(self, rng, action):
        """The sweep armed at one of the lookup calls that calls of these kinds of arguments
        were seen to make (of the first few, before any was seen), or else a lookup that is
        wrapped only when armed (a type, a name in a module's namespace) at its first or
        second call."""
        deed = action() if action is not None and rng.random() < 0.3 else Lie(rng)
        if rng.random() < 0.8:
            self.sweep.fire_at = rng.randint(1, self.learning()["calls"].get(self.kinds_of()) or 8)
            self.sweep.deed = deed
            return [repr(self.sweep)]
        lookup = self.lookups[rng.choice(sorted(where for where, lookup in self.lookups.items()
                                                if not lookup.recordable))]
        lookup.fire_at = rng.randint(1, 2)
        lookup.deed = deed
        lookup.install()
        self.installed.append(lookup)
        return [repr(lookup)]

    def kinds_of(self):
        """The call's kinds of arguments: what the lookup calls it makes depend on."""
        return tuple(type(value).__name__ for _, value in self.roots)

    def deed(self, rng, owner, path, action, around_work):
        """A deed on the owner: for a Batch mostly re-entered disposal; for every object a
        refusal, a replaced instance dictionary or an action; after the hook's own work (its
        store or read) sometimes, when `around_work`."""
        whats = ["refuse", "replace"] + (["act", "act"] if action is not None else [])
        if callable(getattr(type(owner), "dispose", None)):
            whats += ["dispose", "dispose", "reopen"]
        what = rng.choice(whats)
        after = around_work and (what == "refuse" and rng.random() < 0.7 or rng.random() < 0.5)
        return Deed(rng, what, owner, path, after, action() if what == "act" else None, self)

    def trigger(self, rng, carrier, hooks, deed):
        """The carrier's hooks armed with the deed, live with the call's plans."""
        trigger = Trigger(rng, hooks, deed)
        TRIGGERS[id(carrier)] = trigger
        self.armed.append(trigger)
        return trigger

    def swap_class(self, rng, path, owner, action):
        """The owner's class swapped for its acting subclass (a __setattr__ override)."""
        subclass = acting_subclass(type(owner))
        try:
            object.__setattr__(owner, "__class__", subclass)
        except TypeError as error:  # a layout that the subclass does not share
            return f"{path}.__class__ = {subclass.__name__} refused ({error})"
        trigger = self.trigger(rng, owner, ("__setattr__", "__setattr__", "__delattr__"),
                               self.deed(rng, owner, path, action, True))
        return f"{path}.__class__ = {subclass.__name__}, {trigger!r}"

    def swap_dict(self, rng, path, owner, action):
        """An ActingDict with the owner's fields as its instance dictionary."""
        replacement = ActingDict(own_dict(owner))
        try:
            object.__setattr__(owner, "__dict__", replacement)
        except TypeError as error:  # an object whose dictionary cannot be replaced
            return f"{path}.__dict__ = ActingDict refused ({error})"
        trigger = self.trigger(rng, replacement, DICT_HOOKS,
                               self.deed(rng, owner, path, action, True))
        return f"{path}.__dict__ = ActingDict, {trigger!r}"

    def plant_field_key(self, rng, path, owner, action):
        """One of the owner's fields under an ActingKey of its name."""
        fields = own_dict(owner)
        names = sorted(name for name in dict.keys(fields) if type(name) is str)
        if not names:
            return f"{path}: no field to key"
        name = rng.choice(names)
        value = dict.pop(fields, name)
        key = ActingKey(name)
        dict.__setitem__(fields, key, value)
        key._plan = fuzz_acting.Plan(rng, ("__eq__",), self.deed(rng, owner, path, action, False))
        self.armed.append(key._plan)
        return f"{path} field {name!r} under {key!r}"

    def plant_kwdefaults(self, rng, function, original):
        """The function's keyword defaults under ActingKeys that put a copy in place of the
        dictionary being read, at the first comparison: a lookup compares each key once."""
        planted = {ActingKey(k) if rng.random() < 0.8 else k: v for k, v in original.items()}
        function.__kwdefaults__ = planted
        self.restores.append(lambda: setattr(function, "__kwdefaults__", original))
        self.kwdefaults = original
        shown = []
        for key in planted:
            if isinstance(key, ActingKey):
                key._plan = fuzz_acting.Plan(rng, ("__eq__",), Deed(
                    rng, "kwdefaults", function, "function", action=original, stage=self))
                key._plan.fire_at = 1
                self.armed.append(key._plan)
                shown.append(repr(key))
        return f"function.__kwdefaults__ keyed by {'; '.join(shown) or 'plain keys'}"

    def arm_keys(self, rng, name, mapping, action):
        """The ActingKeys of a dictionary given as an argument, armed with actions."""
        notes = []
        for key in mapping:
            if isinstance(key, ActingKey) and action is not None:
                key._plan = fuzz_acting.Plan(rng, ActingKey.ACTING_HOOKS, action())
                self.armed.append(key._plan)
                notes.append(f"{name} key {key!r}")
        return notes

    @staticmethod
    def target(rng, holder, found):
        """A place outside the sparse matrices' parts: SciPy's own code trusts them, and a
        change there crashes SciPy (the work of --acting)."""
        kept = [place for place in found if not in_sparse(place)] or found
        if holder is not None and not in_sparse(holder) and rng.random() < 0.3:
            return holder
        return rng.choice(kept)

    # -- the call

    def live(self):
        super().live()
        for lookup in self.installed:
            lookup.live = True
        if self.ledger is not None:
            self.ledger.open()

    def through(self, function):
        profile, proxy = self.profile, self.proxy

        def call(*args, **kwargs):
            started = time.monotonic()
            if profile is not None:
                sys.setprofile(profile)
            try:
                if proxy:
                    return call_under_proxy(function, args, kwargs)
                return function(*args, **kwargs)
            finally:
                sys.setprofile(None)
                self.took = time.monotonic() - started

        self.quiet.update((call.__code__, call_under_proxy.__code__, PROXY_CALL))
        return call

    def verdict(self, error, result):
        for plan in self.armed:
            plan.live = False
        for lookup in self.installed:
            lookup.live = False
        found = []
        if isinstance(error, MemoryError) and self.took > UNBOUNDED_SECONDS:
            found.append(("MemoryError", "work without bound before the allocation failed"))
        parameters = getattr(result, "parameters", None) if self.kwdefaults else None
        if isinstance(parameters, collections.abc.Mapping) and any(
                getattr(parameters.get(name), "default", None) is not value
                for name, value in self.kwdefaults.items()):
            found.append(("signature", "a keyword default that the function does not hold"))
        if self.ledger is not None and self.ledger.before is not None:
            batch_class = getattr(sys.modules.get("quorixpy._batch"), "Batch", None)
            batches = [value for value in [*self.made.values(), *(v for _, v in self.roots)]
                       if batch_class is not None and isinstance(value, batch_class)]
            found += [("handle", text) for text in self.ledger.faults(batches)]
        return found

    def disarm(self):
        learned = self.learning() if self.current is not None else None
        if learned is not None and self.sweep.calls:
            kinds = self.kinds_of()
            learned["calls"][kinds] = max(learned["calls"].get(kinds, 0), self.sweep.calls)
        self.sweep.reset()
        for lookup in self.installed:
            lookup.restore()
            lookup.live = False
            lookup.reset()
        self.installed = []
        if learned is not None and self.profile is not None:
            events = learned["events"]
            events[self.kinds_of()] = max(events.get(self.kinds_of(), 0), self.profile.events)
        for restore in self.restores:
            restore()
        self.restores = []
        self.decoys = []
        self.kwdefaults = None
        TRIGGERS.clear()
        # A plan's action holds the call's objects, which hold the acting object holding the
        # plan: without the action, they go now rather than in a later call's collection,
        # where a Batch's disposal would count in that call's handles.
        for plan in self.armed:
            plan.action = None
        self.profile = None
        self.proxy = False
        self.roots = []
        if self.ledger is not None:
            self.ledger.before = None
        super().disarm()


# ---- a module's first import made to fail after members were captured

def capture(module_name, captured):
    """The callables the module holds now (its functions and classes, and their members)."""
    module = sys.modules[module_name]
    for name, value in list(vars(module).items()):
        if name.startswith("__") or not callable(value) or getattr(
                value, "__module__", None) != module_name:
            continue
        captured.append((f"{module_name}.{name}", value, None))
        if isinstance(value, type):
            for member in sorted(vars(value)):
                if member not in ("__dict__", "__weakref__", "__doc__", "__module__"):
                    captured.append((f"{module_name}.{name}.{member}", value, member))


def break_by_subclass(module_name, captured):
    """quorixpy._core.GenExpr replaced by a class whose __init_subclass__ captures, then raises.

    The module subclasses GenExpr after its other classes and its functions."""
    import quorixpy._core as core

    class Capturing:
        def __init_subclass__(cls, **kwargs):
            capture(module_name, captured)
            raise Hostile("hostile __init_subclass__")

    core.GenExpr = Capturing


def break_by_constant(module_name, captured):
    """quorixpy._qrx.QRX replaced by a class whose MINIMIZE captures, then raises.

    The module reads QRX.MINIMIZE after its first functions."""
    import quorixpy._model  # noqa: F401  (loaded first, with the true QRX)
    import quorixpy._qrx as qrx

    true = qrx.QRX

    class Constants(type):
        def __getattr__(cls, name):
            return getattr(true, name)

        @property
        def MINIMIZE(cls):
            capture(module_name, captured)
            raise Hostile("hostile MINIMIZE")

    qrx.QRX = Constants("QRX", (), {})


def break_by_profile(module_name, captured):
    """A profile hook that captures, then raises, in the Python code the module runs to load.

    The module runs that code (compiled under its own name) between its functions."""
    import quorixpy._arrayform  # noqa: F401  (a dependency, loaded whole)

    def hook(frame, event, arg):
        if frame.f_code.co_filename == f"<{module_name}>":
            sys.setprofile(None)
            capture(module_name, captured)
            raise Hostile("hostile profile hook")

    sys.setprofile(hook)


# How each module's first import is made to fail once it holds members; "captures" is
# `capture` of the module's members.
BREAKERS = {"quorixpy._arrayform": break_by_subclass, "quorixpy._bulkload": break_by_constant,
            "quorixpy._buildaid": break_by_profile}


def breaking(module_name):
    """How the module's first import is made to fail, in a line."""
    return BREAKERS[module_name].__doc__.splitlines()[0]
ARGUMENTS = [(), (3,), ((2, 3),), ([1.0, 2.0],), (np.ones(3),), ("x",), (None,),
             (np.ones(2), np.ones(2)), ("LB", 1.0)]
REPORT = "fuzz-load: "


def failed_load_child(module_name, seed):
    """In the fresh interpreter: breaks the module's first import, then calls every captured
    member (a class's methods on an instance made by object.__new__) with arguments drawn by
    the seed. Prints each call before it is made and its exception after."""
    captured = []
    BREAKERS[module_name](module_name, captured)
    report({"calling": f"import {module_name}"})
    try:
        importlib.import_module(module_name)
        error = None
    except BaseException as raised:  # the hostile exception, or what the failed load made of it
        error = raised
    finally:
        sys.setprofile(None)
    report({"error": encoded(error)})
    rng = random.Random(seed)
    for name, value, member in captured:
        for args in [(), *rng.sample(ARGUMENTS[1:], 2)]:
            shown = f"{name}({', '.join(fuzz_values.show(a) for a in args)})"
            report({"calling": shown})
            report({"error": encoded(call_captured(value, member, args))})


def call_captured(value, member, args):
    try:
        if member is None:
            value(*args)
        elif isinstance(vars(value)[member], (staticmethod, classmethod)) or member == "__new__":
            getattr(value, member)(*args)
        else:
            getattr(object.__new__(value), member)(*args)
    except BaseException as error:  # every outcome goes back to the driver to be judged
        return error
    return None


def report(item):
    sys.stdout.write(REPORT + json.dumps(item) + "\n")
    sys.stdout.flush()


def encoded(error):
    if error is None:
        return None
    try:
        data = pickle.dumps(error)
        pickle.loads(data)
    except Exception:  # an exception that does not pickle: its type and text
        data = pickle.dumps(RuntimeError(f"{type(error).__name__}: {fuzz_values.show(error)}"))
    return base64.b64encode(data).decode("ascii")


def failed_load(module_name, seed, timeout, handler, preexec):
    """Runs failed_load_child in a fresh interpreter (stderr to this process's, faulthandler on
    when `handler`, `preexec` run in it first): its return code (None on timeout) and the calls
    it made, as (description, exception or None, finished)."""
    tools = os.path.dirname(os.path.abspath(__file__))
    code = (f"import sys; sys.path.insert(0, {tools!r}); import fuzz_hooks; "
            f"fuzz_hooks.failed_load_child({module_name!r}, {seed})")
    command = [sys.executable, *(["-X", "faulthandler"] if handler else []), "-c", code]
    try:
        done = subprocess.run(command, stdout=subprocess.PIPE, text=True, timeout=timeout,
                              preexec_fn=preexec)
        returncode, out = done.returncode, done.stdout
    except subprocess.TimeoutExpired as expired:
        returncode, out = None, (expired.stdout or b"").decode(errors="replace")
    calls = []
    for line in out.splitlines():
        if not line.startswith(REPORT):
            continue
        item = json.loads(line[len(REPORT):])
        if "calling" in item:
            calls.append([item["calling"], None, False])
        elif "error" in item and calls:
            error = item["error"]
            calls[-1][1:] = [pickle.loads(base64.b64decode(error)) if error else None, True]
    return returncode, calls
