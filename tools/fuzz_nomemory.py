"""Allocation failure (tools/fuzz.py --nomemory): the calls of the pool with their allocations
made to fail.

Each callable runs in a child process of its own. Its calls take the arguments of --hooks
(fresh objects of the package, values that fit their parameters by name, the pool's values),
and operands of the shapes the fresh objects have: the first calls fit the parameters, one for
each kind of operand they take; the bulk loads get well-formed arguments first. The arguments
of a call come from its seed alone: every attempt makes them afresh, before any allocation is
failed, and starts from an emptied free list (a collection) and a reset test control. A call
is made twice unhindered; then, for the interpreter's allocators (_testcapi.set_nomemory) and
for C++ operator new (the hook of standins/nomemory), with the k-th allocation failed and with
every allocation from the k-th on failed, for k = 1, 2, ... until the call with every
allocation from the k-th on failed ends as the unhindered call does. After each attempt that
fails, the same call is made again on the same objects, unhindered.

A fault is a crash or sanitizer report whose innermost native frame outside the C and C++
runtimes and the interpreter is the package's (a fatal error included; the debug interpreter's
checks of a callable's result and of a deallocator name whose code it was); a SystemError that
the package's code gave (the callable that the interpreter names, else the innermost Python
frame); an exception other than MemoryError (or the library's out-of-memory QuorixError) where
the unhindered call ends otherwise: an allocation failure replaced; a call that succeeds with
an allocation failed but gives another result; a failed call that leaves its arguments
otherwise than they were made; a call after a failed one that ends otherwise (state left
broken); a library handle left live; and under the debug interpreter, memory or references to
the package's objects that grow with each repetition of a failed call. What the unhindered
calls do not do alike (their results or arguments differ) is not compared.

Told apart as outside faults: a replacement whose text the package does not write (NumPy and
the interpreter replace a MemoryError with their own exceptions), a SystemError from an
exception that the interpreter could not raise, the interpreter's repr guard left set, and an
object array where the unhindered call gave none (a NumPy operator that did not defer to the
package's operand, its look-up of the operand's override having failed).
When the library refused a call for want of memory, what the package makes of it is its rule
for a failed library call, not a replaced MemoryError, and a result that differs comes from a
library call whose code the package leaves untested: told apart too.

Results and arguments are compared by value: arrays by dtype, shape and bytes (object arrays
element by element), containers item by item, everything else by its repr with addresses
left out (the package's expressions show their terms there, the compact and the full form of
one expression alike).
"""
import ctypes
import faulthandler
import gc
import itertools
import random
import re
import signal
import sys
import warnings
from decimal import Decimal
from fractions import Fraction

import numpy as np
import scipy.sparse as sp

# tools/fuzz.py runs as __main__ and loads this module for --nomemory: its definitions are
# reached by name here.
import fuzz
import fuzz_acting
import fuzz_hooks

OUT_OF_MEMORY = 10001  # the library's code
# An attempt at most per allocation this far: calls that make more are swept this far.
MOST_ALLOCATIONS = 3000
# Repetitions of a failed call under the debug interpreter: the first fills caches, the
# others are measured.
LEAK_RUNS = 3

DEBUG_INTERPRETER = hasattr(sys, "gettotalrefcount")
LIBRARY_FILE = re.compile(r"/(numpy|scipy)/")
ADDRESS = re.compile(r"0x[0-9a-fA-F]+")
# The mark of a compact expression in its repr: a compact and a full form of one expression
# show the same terms.
COMPACT_MARK = re.compile(r"^(<M\w+ \([^)]*\)) +>")
# The interpreter's refusal of a binary operator whose operands' methods gave NotImplemented:
# the package's operator answered.
OPERANDS_REFUSED = re.compile(r"^unsupported operand type\(s\) for ")
# What a message shows of the values in it: quoted texts, reprs, bracketed groups and numbers.
FORMATTED = re.compile(r"'[^']*'|\"[^\"]*\"|<[^<>]*>|\([^()]*\)|\[[^\[\]]*\]|"
                       r"\d+(\.\d*)?(e[+-]?\d+)?")
# The frames of a native stack that tell nothing of whose code failed: the C and C++ runtimes,
# the sanitizers', the allocation-failure hook's, ctypes' and the interpreter's (a venv's
# interpreter too).
PLAIN_FRAME = re.compile(r"/libstdc\+\+|/libgcc_s|/libffi|/libnomemory|/libm\.so|/bin/python\b")
# What the interpreter says of a callable that returned NULL without an exception, or a
# result with one: the callable's repr comes first.
NULL_RESULT = re.compile(r"^(.*) returned (NULL without setting an exception|a result with an "
                         r"exception set)")
NAMED_TYPE = re.compile(r"(?:of|class) '([\w.]+)'|of ([\w.]+) object")
BUILTIN = re.compile(r"^<built-in function (\w+)>$")
# The debug interpreter's fatal errors on what a callable did: the error it reports names the
# callable, or the class whose deallocator it is.
UNSET_RESULT = re.compile(r"^Fatal Python error: _Py_CheckFunctionResult: .*\n(?:.*\n){0,3}?"
                          r"SystemError: (.*)$", re.M)
# A failed assertion of C code (the debug interpreter's among them).
ASSERTION = re.compile(r"^(\S+: )?\S+:\d+: .*Assertion .* failed.*$", re.M)
CLEARING_DEALLOCATOR = re.compile(r"^Fatal Python error: _Py_Dealloc: Deallocator of type "
                                  r"'([^']+)' cleared the current exception", re.M)


# ---- failing allocations

class Arming:
    """The two ways of failing allocations: the interpreter's (_testcapi) and C++ operator
    new's (the preloaded hook). Each fails the allocations numbered start + 1 to stop, or all
    from start + 1 on when stop is 0."""

    def __init__(self):
        import _testcapi

        hook = ctypes.CDLL(None)
        if not hasattr(hook, "nomemory_set"):
            raise SystemExit("fuzz: --nomemory needs the allocation-failure hook preloaded "
                             "(tools/devroot fuzz --nomemory)")
        hook.nomemory_set.argtypes = [ctypes.c_longlong, ctypes.c_longlong]
        hook.nomemory_set.restype = None
        hook.nomemory_remove.restype = None
        self.ways = {"Python": (_testcapi.set_nomemory, _testcapi.remove_mem_hooks),
                     "C++": (hook.nomemory_set, hook.nomemory_remove)}

    def call(self, way, start, stop, function, args, kwargs):
        fail, restore = self.ways[way]
        fail(start, stop)
        try:
            return function(*args, **kwargs)
        finally:
            restore()


def failing(way, k, alone):
    """The text of an arming, for the case."""
    if alone:
        return f"{way} allocation {k} failed"
    return f"{way} allocations from {k} on failed"


# ---- comparing outcomes

def shown(value):
    try:
        text = repr(value)
    except BaseException as error:  # a hostile repr: its kind of failure is what shows
        text = f"<{type(value).__qualname__}: repr raised {type(error).__name__}>"
    return COMPACT_MARK.sub(r"\1>", ADDRESS.sub("0x", text))


def fingerprint(value, depth=0):
    """What a value holds, comparable between objects made afresh alike."""
    if depth > 3:
        return "..."
    try:
        return held(value, depth)
    except BaseException as error:  # a hostile object: its kind of failure is what shows
        return (type(value).__qualname__, f"<raised {type(error).__name__}>")


def held(value, depth):
    if isinstance(value, np.ndarray):
        if value.dtype == object:
            return ("ndarray", value.shape, [fingerprint(v, depth + 1) for v in value.flat])
        return ("ndarray", value.dtype.str, value.shape, value.tobytes())
    if isinstance(value, (sp.spmatrix, sp.sparray)):
        return ("sparse", type(value).__name__, shown(value))
    if type(value) in (list, tuple):
        return (type(value).__name__, [fingerprint(v, depth + 1) for v in value])
    if type(value) is dict:
        items = sorted(((shown(k), fingerprint(v, depth + 1)) for k, v in value.items()),
                       key=lambda item: item[0])
        return ("dict", items)
    if type(value).__module__ == "quorixpy._arrayform":
        return (type(value).__qualname__, shown(value), Cells(full_cells(value)))
    return (type(value).__qualname__, shown(value))


class Cells(list):
    """What the cells of a full expression show, one by one, for cut_between_cells; empty for
    an expression without cells. Any two compare equal: a compact and a full form of one
    expression compare by the terms they show."""

    __hash__ = None

    def __init__(self, cells):
        super().__init__([] if cells is None else [shown(c) for c in cells.flat])

    def __eq__(self, other):
        return isinstance(other, Cells)

    def __ne__(self, other):
        return not self == other


def full_cells(value):
    """The array of cells of a full-form matrix expression of the package, else None."""
    for name in ("_learr", "_qearr", "_nlearr"):
        cells = getattr(value, name, None)
        if isinstance(cells, np.ndarray) and cells.dtype == object:
            return cells
    return None


def cut_between_cells(before, after, clean):
    """Whether the fingerprint `after` (what a failed call left) differs from `before` only
    where an in-place operation over a full expression stopped between two cells: the leading
    cells as the unhindered call left them (`clean`), the others as they were. Each cell is an
    outside object changed in place by its own method, one after the other, which the
    package cannot take back."""
    if before == after:
        return True
    if not (type(before) is type(after) is type(clean) and isinstance(before, (tuple, list))
            and len(before) == len(after) == len(clean)):
        return False
    if isinstance(before, tuple) and isinstance(before[-1], Cells):
        b, a, c = (list(f[-1]) for f in (before, after, clean))
        if before[0] != after[0] or not b or not len(b) == len(a) == len(c):
            return False
        reached = next((i for i in range(len(a)) if a[i] != c[i]), len(a))
        return a[reached:] == b[reached:]
    return all(cut_between_cells(b, a, c) for b, a, c in zip(before, after, clean))


class Outcome:
    """How a call ended (its exception or its result) and what its arguments held after (and
    before, when that was asked for). It keeps no object of the call: a traceback holds the
    call's objects, and with them the library handles that are counted after it."""

    def __init__(self, result, error, before, args, kwargs, unraisable=(), library_ran_out=False):
        self.unraisable = list(unraisable)
        self.library_ran_out = library_ran_out
        self.error_type = type(error) if error is not None else None
        self.object_array = isinstance(result, np.ndarray) and result.dtype == object
        if error is None:
            self.end = ("returned", fingerprint(result))
        else:
            self.text = message(error)
            self.end = ("raised", type(error).__name__, ADDRESS.sub("0x", self.text))
            self.chain = chain(error)
            self.python_file = innermost_python_file(error)
            # What the package makes of a library call refused for want of memory is its rule
            # for a failed library call (an AttributeError for an attribute read).
            self.out_of_memory = out_of_memory(error) or library_ran_out
        self.before = before
        self.arguments = fingerprint([*args, *kwargs.values()])

    def __eq__(self, other):
        return self.end == other.end and self.arguments == other.arguments

    def failed(self):
        return self.error_type is not None

    def ends_alike(self, other):
        return self.end == other.end

    def brief(self):
        return " ".join(str(part) for part in self.end)[:400]


def message(error):
    try:
        return str(error)
    except BaseException:  # a hostile object in the message
        return "<no message>"


def chain(error):
    """The exception, where it was raised, and the exceptions it was raised in."""
    parts = []
    while error is not None and len(parts) < 4:
        tb = error.__traceback__
        while tb is not None and tb.tb_next is not None:
            tb = tb.tb_next
        at = f" at {tb.tb_frame.f_code.co_filename}:{tb.tb_lineno}" if tb is not None else ""
        parts.append(f"{type(error).__name__}: {ADDRESS.sub('0x', message(error))[:300]}{at}")
        error = error.__cause__ or error.__context__
    return "; in handling ".join(parts)


def out_of_memory(error):
    """Whether the error is what a failed allocation gives."""
    if isinstance(error, MemoryError):
        return True
    errno = getattr(error, "errno", None)
    return type(error).__name__ == "QuorixError" and type(errno) is int and errno == OUT_OF_MEMORY


def ended_alike(outcome, clean, repeatable):
    """Whether the call ended as the unhindered one: by what it gave or raised, or when the
    unhindered calls differ, by whether and what kind of exception it raised."""
    if repeatable:
        return outcome.ends_alike(clean)
    return outcome.error_type is clean.error_type


# ---- whose fault

def repr_guard():
    """The list in which the interpreter keeps the containers whose repr it is making, its
    guard against recursion, or None: the package never uses it. Removing an entry may fail to
    allocate, and the container then shows as "(...)" or "[...]" from then on."""
    get_dict = ctypes.pythonapi.PyThreadState_GetDict
    get_dict.restype = ctypes.c_void_p
    get_dict.argtypes = []
    address = get_dict()
    if not address:
        return None
    return ctypes.cast(address, ctypes.py_object).value.get("Py_Repr")


def innermost_python_file(error):
    tb = error.__traceback__
    while tb is not None and tb.tb_next is not None:
        tb = tb.tb_next
    return tb.tb_frame.f_code.co_filename if tb is not None else ""


class Owners:
    """The package's callables and classes, to tell whose code a SystemError came from."""

    def __init__(self, modules):
        self.types = set()
        self.classes = {}
        self.functions = set()
        self.files = [m.__file__ for m in modules if getattr(m, "__file__", None)]
        self.texts = None  # the files' contents, read when first needed: its messages are there
        for module in modules:
            for name, value in vars(module).items():
                if getattr(value, "__module__", None) != module.__name__:
                    continue
                if isinstance(value, type):
                    self.classes[value.__name__] = value
                    self.types.update({value.__name__, value.__qualname__,
                                       f"{module.__name__}.{value.__name__}"})
                elif callable(value):
                    self.functions.add(name)

    def package_error(self, outcome):
        """Whether the package's code gave the error: the callable that the interpreter names
        as returning NULL without an exception is the package's, or else the innermost Python
        frame is no file of NumPy's or SciPy's."""
        named = self.named_callable(outcome.text)
        if named is None:
            return LIBRARY_FILE.search(outcome.python_file) is None
        return named

    def named_callable(self, text):
        """Whether the callable that the interpreter's text names as returning NULL without an
        exception (or a result with one) is the package's; None for another text."""
        named = NULL_RESULT.match(text)
        if named is None:
            return None
        culprit = named[1]
        of_type = NAMED_TYPE.search(culprit)
        if of_type is not None:
            return (of_type[1] or of_type[2]) in self.types
        builtin = BUILTIN.match(culprit)
        return builtin is not None and builtin[1] in self.functions

    def own_deallocator(self, name):
        """Whether the package's class of that name has a deallocator of its own: the others
        have the interpreter's, as classes written in Python have."""
        cls = self.classes.get(name)
        return cls is not None and deallocator(cls) != deallocator(PlainClass)

    def wrote(self, message):
        """Whether the package may have written the message: every piece of it between the
        values it shows is in one of the package's files, or its operator refused the operands.
        NumPy and the interpreter replace a MemoryError with exceptions of their own texts."""
        if OPERANDS_REFUSED.match(message):
            return True
        text, previous = message, None
        while text != previous:  # bracketed groups from the inside out
            previous, text = text, FORMATTED.sub("\0", text)
        pieces = [piece.strip(" \n:,.;") for piece in text.split("\0")]
        if self.texts is None:
            self.texts = []
            for path in self.files:
                with open(path, "rb") as file:
                    self.texts.append(file.read())
        return all(any(piece.encode() in blob for blob in self.texts)
                   for piece in pieces if len(piece) >= 6)


def frames_of(log):
    """The native frames of the crash's stack outside the runtimes and the interpreter, or None
    where the log shows no stack."""
    frames = fuzz.first_stack(log) or fuzz.handler_stack(log)
    if not frames:
        return None
    return [f for f in frames if not (fuzz.RUNTIME_FRAME.search(f) or PLAIN_FRAME.search(f)
                                      or fuzz.INTERPRETER_FRAME.search(f))]


class PlainClass:
    pass


def deallocator(cls):
    """The address of the class's deallocator (tp_dealloc, after tp_name, tp_basicsize and
    tp_itemsize in the variable-size object head)."""
    offset = object.__basicsize__ + 4 * ctypes.sizeof(ctypes.c_void_p)
    return ctypes.c_void_p.from_address(id(cls) + offset).value


OWNERS = []  # the Owners of the package's loaded modules, made when first needed


def owners():
    if not OWNERS:
        OWNERS.append(Owners([m for name, m in sorted(sys.modules.items())
                              if name == "quorixpy" or name.startswith("quorixpy.")]))
    return OWNERS[0]


class Crash(fuzz.Crash):
    """A crash is the package's when the innermost native frame outside the runtimes and the
    interpreter is: a failed allocation makes NumPy crash in its own code, and the interpreter
    ends with a fatal error on what its callers did. The debug interpreter's checks of what a
    callable did name it: a callable that returned NULL without an exception, a deallocator
    that cleared the exception being raised."""

    def __init__(self, status, log, killed):
        super().__init__(status, log, killed)
        if self.hang:
            return
        assertion = ASSERTION.search(log)
        if assertion is not None:  # what failed, where the fatal error says only "Aborted"
            self.summary = assertion[0]
        unset = UNSET_RESULT.search(log)
        cleared = CLEARING_DEALLOCATOR.search(log)
        if unset is not None:
            self.outside = not owners().named_callable(unset[1])
        elif cleared is not None:
            self.outside = not owners().own_deallocator(cleared[1])
        else:
            # A stack of the interpreter's frames alone is its own: an object whose instance
            # dictionary the interpreter failed to make clears, when released, the exception
            # being raised, a plain class's too, and the eval loop then reads a freed one; the
            # debug interpreter names the deallocator.
            frames = frames_of(log)
            self.outside = frames is not None and not (
                frames and fuzz.PACKAGE_FRAME.search(frames[0]))


# ---- leaks under the debug interpreter

def watched_objects(modules):
    """The package's modules, what they define and the members of its classes, leaving out
    immortal objects."""
    found = {}
    for module in modules:
        for value in [module, *vars(module).values()]:
            if not sys._is_immortal(value):
                found.setdefault(id(value), value)
            if isinstance(value, type) and getattr(value, "__module__", "").startswith("quorixpy"):
                for member in vars(value).values():
                    if not sys._is_immortal(member):
                        found.setdefault(id(member), member)
    return list(found.values())


def sample(watched):
    sys._clear_internal_caches()
    while gc.collect():
        pass
    return [sys.getallocatedblocks(), *(sys.getrefcount(obj) for obj in watched)]


# ---- the calls

def operands():
    """Operands for the parameters that take one, made afresh each time: arrays and sparse
    matrices of the fresh objects' shapes, numbers of every kind."""
    return {
        "matrix": [lambda: np.ones(3), lambda: np.arange(6.0).reshape(2, 3), lambda: np.eye(3),
                   lambda: np.ones((3, 1)), fuzz_acting.matrix,
                   lambda: sp.csr_matrix(np.arange(6.0).reshape(2, 3))],
        "number": [lambda: 2, lambda: 2.5, lambda: np.float64(1.5), lambda: np.int64(3),
                   lambda: Decimal("1.5"), lambda: Fraction(1, 3), lambda: "1.5",
                   lambda: 10**40],
    }


# The parameters that take an operand of each kind.
OPERAND_PARAMETERS = {
    "matrix": ("other", "A", "spmat", "ndle", "left", "right", "Q", "c", "obj"),
    "number": ("other", "value", "rhs", "lb", "ub", "obj", "expr", "fromobj"),
}


def operand_kinds(target):
    """The kinds of operand that the target's parameters take, or [None]."""
    _, _, keywords, positional = target.arity or (0, 0, (), ())
    names = {*keywords, *positional}
    return [kind for kind, taking in OPERAND_PARAMETERS.items() if names & set(taking)] or [None]


def load_model_arguments(scene, with_env=True):
    arguments = dict(
        numvars=2, numconstrs=1, sense=b"<", rhs=np.array([1.0]),
        vbeg=np.array([0, 1], dtype=np.uint64), vlen=np.array([1, 1], dtype=np.int32),
        vind=np.array([0, 0], dtype=np.int32), vval=np.array([1.0, 2.0]), modelname=b"loaded",
        obj=np.array([1.0, 0.0]), lb=np.zeros(2), ub=np.full(2, 4.0), vtype=b"CI")
    if with_env:
        arguments["env"] = scene.env
    return [], arguments


def qp_arrays():
    return 2, np.array([0, 1], dtype=np.int32), np.array([1, 0], dtype=np.int32), np.ones(2)


# Well-formed calls of callables whose parameters no drawing fills: made first, as a call of
# their own, for each callable named.
WELL_FORMED = {
    "quorixpy._bulkload._load_model_memoryview": load_model_arguments,
    "quorixpy._bulkload._load_model_check_args": lambda s: load_model_arguments(s, False),
    "quorixpy._bulkload._add_qp_terms_memoryview": lambda s: (
        [], dict(zip(("numqnz", "qrow", "qcol", "qval"), qp_arrays()), model=s.model)),
    "quorixpy._bulkload._add_qp_terms_check_args": lambda s: (list(qp_arrays()), {}),
}


class Stage(fuzz_hooks.HookStage):
    """The arguments of --hooks, without hooks, and operands of the fresh objects' shapes."""

    def __init__(self, native_modules):
        super().__init__(native_modules)
        self.operands = operands()

    def renew(self, pool):
        super().renew(pool)
        # What lives now is left out of the collections that each attempt starts with.
        gc.collect()
        gc.freeze()

    def argument(self, rng, name=None, kind=None):
        """An argument for the parameter `name`: an operand of `kind` where it takes one, else
        at times an operand of a kind that it takes."""
        kinds = [k for k, names in OPERAND_PARAMETERS.items() if name in names]
        if kind in kinds:
            return rng.choice(self.operands[kind])()
        if kinds and rng.random() < 0.5:
            return rng.choice(self.operands[rng.choice(kinds)])()
        return super().argument(rng, name)


class Driver(fuzz.Driver):
    """Sweeps each call through its allocations (see the module's text)."""

    def __init__(self, pool, case_file, faults, stage):
        super().__init__(pool, case_file, faults, stage)
        self.arming = Arming()
        self.platform = sys.modules.get("quorixpy._platform")
        self.owners = Owners([m for m in pool.modules.values()])
        self.watched = watched_objects(pool.modules.values()) if DEBUG_INTERPRETER else []
        self.before = None  # what the fresh arguments of the call being swept hold
        self.fitting = None  # while drawing a call whose arguments fit: (the kind of operand,)
        # A hang ends the child by an alarm, with the traceback: the watchdog thread of
        # faulthandler.dump_traceback_later frees memory as it ends, while an allocator is
        # being swapped for the failing one.
        faulthandler.register(signal.SIGALRM, chain=True)
        self.unraisable = []  # what the interpreter could not raise during the call
        sys.unraisablehook = lambda report: self.unraisable.append(report.err_msg or "")

    def run(self, target, seed, examples):
        """A well-formed call where the target has one; calls whose arguments fit its
        parameters, one for each kind of operand that they take; then calls drawn as for
        --hooks: `examples` in all, the calls that fit counting as one."""
        self.stage.begin(target)
        well_formed = WELL_FORMED.get(target.name)
        if well_formed is not None:
            self.sweep(target, lambda: (target.obj, *well_formed(self.stage.scene)))
            examples -= 1
        if examples > 0:
            for kind in operand_kinds(target):
                self.call(seed, target, (kind,))
        if examples > 1:
            super().run(target, seed, examples - 1)

    def call(self, seed, target, fitting=None):
        def draw():
            self.fitting = fitting
            try:
                return self.draw(random.Random(seed), target)
            finally:
                self.fitting = None

        self.sweep(target, draw)

    def arguments(self, rng, target):
        """Positional arguments within the signature's counts, and keywords for parameters
        that no positional argument fills: calls that the binding refuses are the other modes'
        work."""
        low, high, keywords, positional = target.arity
        count = rng.randint(low, high)
        names = [*positional, *[None] * count]
        args = [self.value(rng, names[i]) for i in range(count)]
        free = [name for name in keywords if name not in positional[:count]]
        kwargs = {}
        if free and rng.random() < 0.25:
            for name in rng.sample(free, min(len(free), rng.randint(1, 2))):
                kwargs[name] = self.value(rng, name)
        return args, kwargs

    def value(self, rng, name=None):
        if self.fitting is not None and self.stage.scene is not None:
            return self.stage.argument(rng, name, *self.fitting)
        return super().value(rng, name)

    # -- one call, swept

    def fresh(self, draw):
        """The call's function and arguments made afresh, on a reset test control."""
        self.stage.disarm()
        if self.platform is not None:
            from quorixpy._qrx import QRX

            self.platform.reset()
            self.platform.add_batch("1", QRX.BATCH_COMPLETED, '{"x": 1}')  # the pool's request
        fuzz_hooks.HookScene.REQUESTS = itertools.count()
        return draw()

    def sweep(self, target, draw):
        self.case = fuzz.describe(target, *self.fresh(draw)[1:])
        first, handles = self.attempt(draw)
        second, _ = self.attempt(draw)
        repeatable = first == second
        # What fresh arguments hold, where they are made alike.
        self.before = first.before if first.before == second.before else None
        for way in self.arming.ways:
            for k in range(1, MOST_ALLOCATIONS + 1):
                for alone in (True, False):
                    outcome = self.armed(target, draw, way, k, alone, first, repeatable, handles)
                if ended_alike(outcome, first, repeatable):
                    break

    def attempt(self, draw):
        """One unhindered call on fresh arguments: its outcome and the handles it left live."""
        live = self.live()
        outcome = self.make_call(self.fresh(draw), before=True)
        return outcome, self.left_live(live)

    def make_call(self, call, arming=None, before=False):
        """Makes the call (function, args, kwargs), with the allocations of `arming` (way, k,
        stop, alone) failed: its outcome, with what the arguments held before when asked."""
        function, args, kwargs = call
        where = f"\n    {failing(arming[0], arming[1], arming[3])}" if arming else ""
        self.case_file.write(self.case + where)
        self.cases += 1
        before = fingerprint([*args, *kwargs.values()]) if before else None
        library_failures = self.library_failures()
        gc.collect()  # empties the free lists: the allocations are the allocator's
        result = error = None
        self.unraisable.clear()
        signal.alarm(fuzz.HANG_SECONDS)
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                if arming is None:
                    result = function(*args, **kwargs)
                else:
                    way, k, stop, _ = arming
                    result = self.arming.call(way, k - 1, stop, function, args, kwargs)
        except BaseException as raised:  # every outcome is judged, none may end the run
            error = raised
        finally:
            signal.alarm(0)
        ran_out = self.library_failures() > library_failures
        return Outcome(result, error, before, args, kwargs, self.unraisable, ran_out)

    def armed(self, target, draw, way, k, alone, clean, repeatable, clean_handles):
        """The call with the k-th allocation failed (alone) or every one from the k-th on,
        judged against the unhindered call `clean`."""
        arming = (way, k, k if alone else 0, alone)
        where = failing(way, k, alone)
        live = self.live()
        call = self.fresh(draw)
        outcome = self.make_call(call, arming)
        self.judge_repr_guard(target, where)
        if outcome.failed():
            cut = self.judge_failure(target, outcome, clean, repeatable, where)
            if repeatable:
                self.judge_retry(target, call, clean, where, owned=not cut)
        elif repeatable and outcome != clean:
            # The package leaves the codes of a few library calls untested (the attribute
            # names that dir lists): what a call that the library refused gives is told apart.
            # So is an object array where the unhindered call gave none: a NumPy operator that
            # failed to look up the package operand's override clears the error and goes on
            # element by element instead of deferring to the operand.
            elementwise = outcome.object_array and not clean.object_array
            self.fault(target, "differs", "a call that succeeded with an allocation failed "
                       "ended otherwise", f"{where}: {self.difference(outcome, clean)}",
                       owned=not (outcome.library_ran_out or elementwise))
        del call
        left = self.left_live(live)
        if any(left[kind] > max(clean_handles[kind], 0) for kind in left):
            self.fault(target, "handle", "a library handle left live",
                       f"{where}: {left} live after the call, {clean_handles} unhindered")
        if DEBUG_INTERPRETER and outcome.failed():
            self.judge_leaks(target, draw, arming, where)
        return outcome

    def judge_failure(self, target, outcome, clean, repeatable, where):
        if issubclass(outcome.error_type, SystemError):
            # An exception that the interpreter reported as unraisable while the call went on
            # (a deallocation that failed to allocate takes the pending exception for its own)
            # leaves the call without one: the interpreter's doing.
            owned = self.owners.package_error(outcome) and not outcome.unraisable
            dropped = "".join(f"; unraisable: {text}" for text in outcome.unraisable)
            self.fault(target, "SystemError", outcome.text.splitlines()[0] or "(no message)",
                       f"{where}: {outcome.chain}{dropped}", owned)
        elif not outcome.out_of_memory and repeatable and not outcome.ends_alike(clean):
            owned = (LIBRARY_FILE.search(outcome.python_file) is None
                     and self.owners.wrote(outcome.text))
            self.fault(target, f"{outcome.error_type.__name__} for MemoryError",
                       "an allocation failure replaced by another exception",
                       f"{where}: {outcome.chain}; unhindered: {clean.brief()}", owned)
        if outcome.out_of_memory and self.before is not None and outcome.arguments != self.before:
            # Told apart: a failure inside the k-th cell's own in-place method.
            cut = cut_between_cells(self.before, outcome.arguments, clean.arguments)
            self.fault(target, "arguments changed", "a failed call left its arguments changed",
                       f"{where}: they hold {shown(outcome.arguments)[:400]} instead of "
                       f"{shown(self.before)[:400]}", owned=not cut)
            return cut
        return False

    def judge_repr_guard(self, target, where):
        """A container left in the interpreter's repr guard is the interpreter's doing: told
        apart, and taken out for the calls that follow."""
        guard = repr_guard()
        if guard:
            kinds = sorted({type(item).__name__ for item in guard})
            guard.clear()
            self.fault(target, "broken", "the interpreter's repr guard left set",
                       f"{where}: it holds a {', a '.join(kinds)}", owned=False)

    def judge_retry(self, target, call, clean, where, owned=True):
        """The failed call again on its own objects, unhindered; `owned` false where the failed
        call left them changed, as told apart."""
        again = self.make_call(call)
        if again != clean:
            self.fault(target, "broken", "a call after a failed one ends otherwise",
                       f"after {where}: {self.difference(again, clean)}", owned)

    def judge_leaks(self, target, draw, arming, where):
        growth = []
        before = sample(self.watched)
        for run in range(LEAK_RUNS):
            self.make_call(self.fresh(draw), arming)
            after = sample(self.watched)
            if run:
                growth.append([a - b for a, b in zip(after, before)])
            before = after
        grown = [i for i in range(len(before)) if all(g[i] > 0 for g in growth)]
        if grown:
            what = ["allocated blocks" if i == 0 else shown(self.watched[i - 1]) for i in grown]
            self.fault(target, "leak", "a failed call leaks",
                       f"{where}: each repetition grows {', '.join(what)}")

    # -- bookkeeping

    def library_failures(self):
        """How often the library failed for want of memory so far."""
        return self.platform.out_of_memory_failures() if self.platform is not None else 0

    def live(self):
        return self.platform.live_handles() if self.platform is not None else {}

    def left_live(self, before):
        """The handles live beyond `before` once the call's objects are gone."""
        after = self.live()
        if any(after[kind] > before[kind] for kind in after):
            gc.collect()
            after = self.live()
        return {kind: after[kind] - before[kind] for kind in after}

    @staticmethod
    def difference(outcome, clean):
        if not outcome.ends_alike(clean):
            return f"{outcome.brief()} instead of {clean.brief()}"
        return f"the arguments hold {shown(outcome.arguments)[:400]} instead of " \
               f"{shown(clean.arguments)[:400]}"

    def fault(self, target, kind, headline, detail, owned=True):
        self.faults.record(target, kind, headline, f"{self.case}\n    {detail}", not owned)
