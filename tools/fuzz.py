"""Hostile calls to every function and method of the package's native modules and stand-ins.

Each callable found in the modules (functions, classes, and their methods, class and static
methods, attributes to get, set and delete) is called with arguments that hypothesis draws from
hostile values: wrong types, extreme numbers, odd texts, objects whose conversions raise or
change what is being read, subclasses, arrays of every kind, broken sparse matrices, buffers.
With --acting, self and the arguments are mostly fresh objects of the package and acting
objects that change the call's other objects while it runs (tools/fuzz_acting.py). With
--hooks, those calls also get per-call lookups, __setattr__ overrides, instance dictionaries,
keys, a profile hook and builtins that act, and first imports of modules are made to fail
(tools/fuzz_hooks.py). With --nomemory, each call is made with its allocations failed, the
interpreter's and C++ operator new's, one alone and all from one on, for each in turn, each
callable in a child of its own, a child per core at once (tools/fuzz_nomemory.py).

The calls of a pass run in a child process per core, each over its share of the callables, and
in a fresh one after a child ends abnormally, so that a crash names its callable and the run
goes on with the next one. A fault is a crash or sanitizer
report of the package's code (a frame of its modules in the report), a hang, a SystemError, or
an exception without a message; these are collected and fail the run. A crash with no frame of
the package (NumPy's or SciPy's own, on the deliberately broken sparse matrices) is listed
apart as an outside fault. Run it under the sanitizers: `tools/devroot fuzz [--minutes N]`.
Without them, the broken sparse matrices stay out of the pool (what SciPy writes past their
arrays crashes later calls anywhere), and a crash is told apart by faulthandler's C stack and
innermost Python frame.
"""
import argparse
import ctypes
import faulthandler
import inspect
import json
import numbers
import os
import random
import re
import select
import signal
import sys
import tempfile
import time
import types
import warnings

import hypothesis
from hypothesis import HealthCheck, Phase, settings, strategies as st

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fuzz_acting  # noqa: E402
import fuzz_hooks  # noqa: E402
import fuzz_values  # noqa: E402

NATIVE = ["_common", "_exception", "_propaccess", "_arrayform", "_buildaid", "_helpers",
          "_bulkload", "_batch"]
STANDINS = ["_platform", "_scalar", "_core", "_qrx", "_env", "_model"]
MODULES = ["quorixpy." + name for name in NATIVE + STANDINS] + ["quorixpy"]

# Names that are no code of the package.
SKIPPED_MEMBERS = {"__dict__", "__weakref__", "__doc__", "__module__", "__qualname__",
                   "__slots__", "__annotations__", "__firstlineno__", "__static_attributes__"}

# A call that runs longer than HANG_SECONDS is a hang: the traceback is dumped and the child
# ends. Calls slower than SLOW_SECONDS are listed.
HANG_SECONDS = 60
SLOW_SECONDS = 1
# A child whose case file has not changed for this long hangs where faulthandler cannot end it
# (a lock held in native code): the parent kills it.
SILENT_SECONDS = HANG_SECONDS + 30
# The pool's objects are made afresh after this many callables: calls dispose of them.
RENEW_EVERY = 20
# Calls per pass of a first import made to fail: each starts an interpreter.
FAILED_LOAD_EXAMPLES = 2
# Whether AddressSanitizer runs in this process (preloaded by `tools/devroot fuzz`).
SANITIZED = hasattr(ctypes.CDLL(None), "__asan_init")


# Callables whose work grows with an int argument by design (an int index set n expands to n
# keys): they get no int above this.
SIZED = {"quorixpy._buildaid._listify": 1 << 12, "quorixpy._buildaid._listify.__init__": 1 << 12,
         "quorixpy._buildaid._nd_indexed_names": 1 << 12}


def within(value, limit):
    # NumPy's integers too: a numpy.uint64 is as big a size as a Python int.
    if isinstance(value, numbers.Integral) and not isinstance(value, bool) and abs(
            int(value)) > limit:
        return 3
    if isinstance(value, tuple) and type(value) is tuple:
        return tuple(within(v, limit) for v in value)
    return value


class Target:
    """One thing to call: `call(draw)` draws the arguments and makes the call."""

    def __init__(self, name, kind, obj, owner=None):
        self.name = name
        # function, class, method, static, get, set, delete; with --hooks also signature (its
        # __signature__ read) and load (obj names a module whose first import is made to fail)
        self.kind = kind
        self.obj = obj
        self.owner = owner
        self.arity = arity(obj) if kind in ("function", "class", "method", "static") else None


def arity(obj):
    """(positional minimum, positional maximum, keyword names, positional names) from the
    signature; a guess of up to four positional arguments when there is none."""
    try:
        signature = inspect.signature(obj)
    except (TypeError, ValueError):
        return 0, 4, (), ()
    low = high = 0
    keywords = []
    positional = []
    for p in signature.parameters.values():
        if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD):
            high += 1
            positional.append(p.name)
            if p.default is p.empty:
                low += 1
        if p.kind == p.VAR_POSITIONAL:
            high += 3
        if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY):
            keywords.append(p.name)
    return low, high, tuple(keywords), tuple(positional)


def load_modules(report):
    import importlib

    modules = []
    for name in MODULES:
        try:
            modules.append(importlib.import_module(name))
        except ImportError as error:
            report(f"not loaded: {name} ({error})")
    return modules


def own(value, module):
    return getattr(value, "__module__", None) == module.__name__


def discover(modules, hooks=False):
    """The targets of the modules; with `hooks`, also the signatures of the native callables
    with defaults and the first imports that fuzz_hooks can make fail."""
    targets = []
    for module in modules:
        for name, value in sorted(vars(module).items()):
            if name.startswith("__") or not callable(value) or not own(value, module):
                continue
            qualified = f"{module.__name__}.{name}"
            if isinstance(value, type):
                targets.append(Target(qualified, "class", value))
                targets.extend(members(qualified, value))
            else:
                targets.append(Target(qualified, "function", value))
    if hooks:
        targets += [Target(f"{t.name}.__signature__", "signature", t.obj) for t in targets
                    if t.kind in ("function", "method", "static") and with_defaults(t.obj)]
        loaded = {module.__name__ for module in modules}
        targets += [Target(f"{name}:failed-load", "load", name) for name in fuzz_hooks.BREAKERS
                    if name in loaded]
    return targets


def with_defaults(function):
    """Whether the callable is a native function (whose __signature__ shows the defaults it
    holds) with defaults."""
    native = isinstance(getattr(type(function), "__signature__", None), types.GetSetDescriptorType)
    return native and bool(getattr(function, "__defaults__", None) or
                           getattr(function, "__kwdefaults__", None))


def read_signature(function):
    return function.__signature__


def members(qualified, cls):
    found = []
    for name, member in sorted(vars(cls).items()):
        if name in SKIPPED_MEMBERS:
            continue
        where = f"{qualified}.{name}"
        bound = getattr(cls, name, None)
        if isinstance(member, (property, types.GetSetDescriptorType, types.MemberDescriptorType)):
            found.extend(Target(f"{where}:{kind}", kind, member, cls) for kind in
                         ("get", "set", "delete"))
        elif isinstance(member, (classmethod, staticmethod, types.ClassMethodDescriptorType)) or (
            isinstance(bound, (types.BuiltinMethodType, types.MethodType))
            and getattr(bound, "__self__", None) is cls
        ) or name == "__new__":
            found.append(Target(where, "static", bound))
        elif callable(member):
            found.append(Target(where, "method", member, cls))
    return found


class Faults:
    """The faults found, the first case of each; and those of code outside the package, which
    the run lists apart."""

    def __init__(self):
        self.seen = {}
        self.outside = {}

    def add(self, target, error, case):
        try:
            message = str(error).strip()
        except Exception as inner:  # the message itself cannot be made
            message = f"<str() raised {type(inner).__name__}>"
        self.record(target, type(error).__name__, message, case)

    def record(self, target, kind, message, case, outside=False):
        key = (target.name, kind, message.splitlines()[0] if message else "")
        found = self.outside if outside else self.seen
        if key not in found:
            found[key] = case

    def judge(self, target, error, case):
        if isinstance(error, SystemError) or not isinstance(error, Exception):
            self.add(target, error, case)
            return
        # Bare assertions are the package's invariant checks; a failed allocation has no text;
        # a QuorixError's text is the library's last error text, which may be empty.
        if isinstance(error, (MemoryError, AssertionError, fuzz_values.Hostile)) or (
            type(error).__name__ == "QuorixError"
        ):
            return
        try:
            clear = str(error).strip() != ""
        except Exception:  # a message was given, and a hostile object in it cannot show itself
            clear = bool(error.args)
        if not clear and not raised_elsewhere(error):
            self.add(target, error, case)


def raised_elsewhere(error):
    """Whether Python code outside the package raised the error (NumPy's or SciPy's own,
    passing through): native code leaves no frame of its own, so its errors end here."""
    tb = error.__traceback__
    while tb is not None and tb.tb_next is not None:
        tb = tb.tb_next
    filename = tb.tb_frame.f_code.co_filename if tb is not None else __file__
    return filename != __file__ and f"{os.sep}quorixpy{os.sep}" not in filename


class CaseFile:
    """The call being made, written before it is made: what a crash leaves to read."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)

    def write(self, text):
        data = text.encode("utf-8", "backslashreplace")
        os.ftruncate(self.fd, 0)
        os.pwrite(self.fd, data, 0)


def describe(target, args, kwargs):
    parts = [fuzz_values.show(a) for a in args]
    parts += [f"{k}={fuzz_values.show(v)}" for k, v in kwargs.items()]
    return f"{target.name}({', '.join(parts)})"


class Driver:
    """Makes the calls. With a stage (fuzz_acting.Stage), self and the arguments are mostly
    fresh objects of the package and acting objects, armed once the call's objects are
    drawn."""

    def __init__(self, pool, case_file, faults, stage=None):
        self.pool = pool
        self.stage = stage
        self.case_file = case_file
        self.faults = faults
        self.cases = 0
        self.slow = []
        self.case = ""  # the call being made, and what fired in it so far
        if stage is not None:
            stage.report = self.told

    def told(self, text):
        """A hook that fired names what it did, on record before the call goes on."""
        self.case += f"\n    fired: {text}"
        self.case_file.write(self.case)

    def arguments(self, rng, target):
        low, high, keywords, positional = target.arity
        count = (rng.randint(max(0, low - 1), high + 1) if self.stage is None
                 else self.stage.count(rng, low, high))
        names = [*positional, *[None] * count]
        args = [self.value(rng, names[i]) for i in range(count)]
        kwargs = {}
        if keywords and rng.random() < 0.25:
            for name in rng.sample(keywords, min(len(keywords), rng.randint(1, 2))):
                kwargs[name] = self.value(rng, name)
        return args, kwargs

    def value(self, rng, name=None):
        """A value for the parameter `name` (None: a value for any)."""
        if self.stage is None or self.stage.scene is None or rng.random() < 0.3:
            return self.pool.value(rng)
        return self.stage.argument(rng, name)

    def subject(self, rng, cls):
        fresh = self.stage.fresh(rng, cls) if self.stage is not None else None
        if fresh is not None and rng.random() < 0.9:
            return fresh
        instances = self.pool.instances_of(cls)
        if instances and rng.random() < 0.9:
            return rng.choice(instances)
        return self.pool.value(rng)

    def call(self, seed, target):
        rng = random.Random(seed)
        if target.kind == "load":
            return self.failed_load(rng, target)
        return self.invoke(rng, target, *self.draw(rng, target))

    def draw(self, rng, target):
        """The function to call for the target and the arguments drawn for it."""
        kind = target.kind
        if kind == "signature":
            return read_signature, [target.obj], {}
        if kind in ("function", "class", "static"):
            return target.obj, *self.sized(target, *self.arguments(rng, target))
        if kind == "method" and self.stage is not None:
            # Self first: the stage makes arguments of its kind, those it works with.
            subject = self.subject(rng, target.owner)
            args, kwargs = self.arguments(rng, target)
            return target.obj, *self.sized(target, [subject, *args[1:]], kwargs)
        if kind == "method":
            args, kwargs = self.arguments(rng, target)
            args = [self.subject(rng, target.owner), *args[1:]]
            return target.obj, *self.sized(target, args, kwargs)
        subject = self.subject(rng, target.owner)
        if kind == "get":
            return target.obj.__get__, [subject, type(subject)], {}
        if kind == "set":
            return target.obj.__set__, [subject, self.value(rng)], {}
        return target.obj.__delete__, [subject], {}

    @staticmethod
    def sized(target, args, kwargs):
        limit = SIZED.get(target.name)
        if limit is not None:
            args = [within(a, limit) for a in args]
            kwargs = {k: within(v, limit) for k, v in kwargs.items()}
        return args, kwargs

    def invoke(self, rng, target, function, args, kwargs):
        if self.stage is not None:
            try:
                return self.invoke_acting(rng, target, function, args, kwargs)
            finally:
                self.stage.disarm()
        case = self.describe(target, args, kwargs)
        self.pool.harvest(self.make(target, function, args, kwargs, case))

    def invoke_acting(self, rng, target, function, args, kwargs):
        """The call with its acting objects armed; what it returns is not kept, so that each
        call depends on its seed alone. The objects are described before they are changed:
        their reprs could not be made on what the changes break."""
        case = self.describe(target, args, kwargs)
        first = "self" if target.kind in ("method", "get", "set", "delete") else "arg0"
        names = [first] + [f"arg{i}" for i in range(1, len(args))]
        notes = self.stage.arm(rng, [*zip(names, args), *kwargs.items()])
        case += "".join(f"\n    acting: {note}" for note in notes)
        self.make(target, function, args, kwargs, case)

    def describe(self, target, args, kwargs):
        # The description reprs the arguments, which may fail badly itself: what is being
        # described is on record first.
        self.case_file.write(f"{target.name}, describing arguments of the types "
                             f"{[type(a).__name__ for a in [*args, *kwargs.values()]]}")
        return describe(target, args, kwargs)

    def make(self, target, function, args, kwargs, case):
        """Makes the call described by `case` and returns its result."""
        self.case = case
        self.case_file.write(case)
        self.cases += 1
        apart = self.pool.holds_broken((args, kwargs))
        # A call made apart has a watchdog of its own; this one is the last resort.
        faulthandler.dump_traceback_later(HANG_SECONDS + (10 if apart else 0), exit=True)
        if self.stage is not None:
            self.stage.live()
        started = time.monotonic()
        try:
            if apart:
                result = self.attempt_apart(target, function, args, kwargs)
            else:
                result = self.attempt(target, function, args, kwargs)
        finally:
            faulthandler.cancel_dump_traceback_later()
        took = time.monotonic() - started
        if took > SLOW_SECONDS:
            self.slow.append((took, case))
        return result

    def attempt(self, target, function, args, kwargs):
        call = function if self.stage is None else self.stage.through(function)
        result = error = None
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                result = call(*args, **kwargs)
        except BaseException as raised:  # every outcome is judged, none may end the run
            error = raised
            self.faults.judge(target, error, self.case)
        if self.stage is not None:
            for kind, message in self.stage.verdict(error, result):
                self.faults.record(target, kind, message, self.case)
        return result

    def attempt_apart(self, target, function, args, kwargs):
        """The call in a process of its own, for a broken sparse matrix among the arguments:
        SciPy's code writes past its arrays, and what it breaks there must not outlive the
        call. The faults found come back on a pipe; when that process crashes, this one ends
        the same way, its report in the same log."""
        read, write = os.pipe()
        with warnings.catch_warnings():
            # The only other thread is faulthandler's watchdog, which that process never uses.
            warnings.simplefilter("ignore", DeprecationWarning)
            pid = os.fork()
        if pid == 0:
            status = 3
            try:
                os.close(read)
                die_with_parent()
                signal.signal(signal.SIGALRM, signal.SIG_DFL)
                signal.alarm(HANG_SECONDS)
                self.faults.seen.clear()
                self.attempt(target, function, args, kwargs)
                with os.fdopen(write, "w") as out:
                    json.dump([[list(key), found] for key, found in self.faults.seen.items()],
                              out)
                status = 0
            finally:
                os._exit(status)
        os.close(write)
        with os.fdopen(read) as pipe:
            data = pipe.read()
        _, status = os.waitpid(pid, 0)
        if status != 0:
            end_as(status)
        for key, found in json.loads(data):
            self.faults.seen.setdefault(tuple(key), found)
        return None

    def failed_load(self, rng, target):
        """A first import made to fail in a fresh interpreter, then the captured members called
        (fuzz_hooks.failed_load). The faults of its calls come back in its output; when it
        crashes or hangs, this process ends the same way, its report in the same log."""
        seed = rng.randrange(1 << 32)
        case = f"{target.name}(seed={seed})\n    acting: {fuzz_hooks.breaking(target.obj)}"
        self.case_file.write(case)
        self.cases += 1
        started = time.monotonic()
        returncode, calls = fuzz_hooks.failed_load(target.obj, seed, HANG_SECONDS, not SANITIZED,
                                                   die_with_parent)
        took = time.monotonic() - started
        if took > SLOW_SECONDS:
            self.slow.append((took, case))
        for called, error, finished in calls:
            if finished and error is not None:
                self.faults.judge(target, error, f"{case}\n    calling: {called}")
        if returncode == 0:
            return
        self.case_file.write(f"{case}\n    calling: {calls[-1][0] if calls else '(none yet)'}")
        if returncode is None:  # a hang: ended as the hang limit ends one
            end_as(signal.SIGALRM)
        end_as(-returncode if returncode < 0 else returncode << 8)

    def run(self, target, seed, examples):
        """`examples` calls of the target, each made from a seed that hypothesis draws."""
        if self.stage is not None:
            self.stage.begin(target)
        if target.kind == "load":
            examples = min(examples, FAILED_LOAD_EXAMPLES)

        @hypothesis.seed(seed)
        @settings(max_examples=examples, database=None, deadline=None,
                  phases=[Phase.generate], suppress_health_check=list(HealthCheck))
        @hypothesis.given(st.integers(0, 2**64 - 1))
        def calls(case_seed):
            self.call(case_seed, target)

        try:
            calls()
        except hypothesis.errors.HypothesisException as error:
            print(f"fuzz: {target.name}: hypothesis stopped: {type(error).__name__}", flush=True)


# The frames of a sanitizer report, and whose they are: the package's (its installed modules,
# or its sources when symbolized), the sanitizers' and the C library's, the interpreter's, and
# the interpreter running Python code.
FRAME = re.compile(r"^\s*#(\d+) (.*)$", re.M)
PACKAGE_FRAME = re.compile(r"/quorixpy/|/src/quorixpy/|/src/runtime/|/standins/")
RUNTIME_FRAME = re.compile(r"/libsanitizer/|/lib(asan|ubsan)\.so|/sysdeps/|/libc\.so|/libc-")
INTERPRETER_FRAME = re.compile(
    r"\.\./(Python|Objects|Include|Modules|Parser)/|/bin/python3|^python3[.\d]*\b|/libpython3")
EVAL_FRAME = re.compile(r" in _PyEval_EvalFrame")
REPORT_LINE = re.compile(r"^(SUMMARY: .*|.*CHECK failed.*|.*: runtime error: .*|"
                         r"Fatal Python error: .*|Timeout \(.*\)!)$", re.M)


# faulthandler's report, in a run without the sanitizers: its C stack (its own frames and the
# signal's first, then the frame that faulted) and the innermost Python frame.
HANDLER_STACK = "Current thread's C stack trace (most recent call first):\n"
HANDLER_FRAME = re.compile(r'^  Binary file "([^"]*)"(.*)$')
PYTHON_FRAME = re.compile(r'^Current thread [^\n]*\n  File "([^"]*)"', re.M)
LIBRARY_FILE = re.compile(r"/(numpy|scipy)/")


def first_stack(log):
    """The frames of the report's first stack, innermost first."""
    frames = []
    for number, text in FRAME.findall(log):
        if int(number) != len(frames):
            if frames:
                break
            continue
        frames.append(text)
    return frames


def handler_stack(log):
    """The frames of faulthandler's C stack from the one that faulted, innermost first."""
    _, found, rest = log.partition(HANDLER_STACK)
    frames = []
    for line in rest.splitlines() if found else []:
        match = HANDLER_FRAME.match(line)
        if match is None:
            break
        frames.append(f"{match[1]}{match[2]}")
    signal_frame = next((i for i, f in enumerate(frames) if RUNTIME_FRAME.search(f)), None)
    return [] if signal_frame is None else frames[signal_frame + 1:]


def outside_fault(frames, python_file=None):
    """Whether the fault lies in another library's code, reached through Python code with no
    frame of the package in between (SciPy's own, on the broken sparse matrices): a fault in
    the package's code, in what it calls directly, or in the interpreter is the package's.
    Without the frames' names (faulthandler's stack), the Python code is the innermost Python
    frame's, `python_file`: one of NumPy's or SciPy's files."""
    frames = [f for f in frames if not RUNTIME_FRAME.search(f)]
    if not frames or PACKAGE_FRAME.search(frames[0]) or INTERPRETER_FRAME.search(frames[0]):
        return False
    for frame in frames:
        if PACKAGE_FRAME.search(frame):
            return False
        if EVAL_FRAME.search(frame):
            return True
        if python_file is not None and INTERPRETER_FRAME.search(frame):
            return LIBRARY_FILE.search(python_file) is not None
    return False


def crash_outside(log):
    """Whether the crash that the log reports lies in another library's code."""
    frames = first_stack(log)
    if frames:
        return outside_fault(frames)
    python_frame = PYTHON_FRAME.search(log)
    return outside_fault(handler_stack(log), python_frame[1] if python_frame else "")


class Crash:
    """How a child ended while calling a target: a fault of the package's code, a hang, or an
    outside fault."""

    def __init__(self, status, log, killed):
        if os.WIFSIGNALED(status):
            self.ending = f"signal {signal.Signals(os.WTERMSIG(status)).name}"
        else:
            self.ending = f"exit status {os.WEXITSTATUS(status)}"
        lines = REPORT_LINE.findall(log)
        if killed:
            lines = [f"no call ended in {SILENT_SECONDS} s: killed"]
        self.summary = lines[0] if lines else self.ending
        self.hang = killed or self.summary.startswith("Timeout") or self.ending == "signal SIGALRM"
        self.outside = not self.hang and crash_outside(log)


class Child:
    """A forked process that calls the targets order[first:last] and reports each target done
    on a pipe: a line of JSON with the calls made, the faults and the slow calls found. Its
    stderr (sanitizer reports, tracebacks) goes to a log file."""

    def __init__(self, pool, case_file, log_path, stage, driver=None):
        self.pool = pool
        self.stage = stage
        self.case_file = case_file
        self.log_path = log_path
        self.driver = driver or Driver

    def start(self, order, first, last, seed, examples):
        read, write = os.pipe()
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            os.close(read)
            status = 0
            try:
                die_with_parent()
                log = os.open(self.log_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
                os.dup2(log, 2)
                if not SANITIZED:  # the sanitizers' reports name the frames otherwise
                    faulthandler.enable()
                out = os.fdopen(write, "w", buffering=1)
                self.work(out, order, first, last, seed, examples)
            except BaseException:  # the parent learns of it from the status: nothing may escape
                import traceback

                traceback.print_exc()
                status = 3
            finally:
                sys.stdout.flush()
                sys.stderr.flush()
                os._exit(status)
        os.close(write)
        return pid, read

    def work(self, out, order, first, last, seed, examples):
        faults = Faults()
        driver = self.driver(self.pool, self.case_file, faults, self.stage)
        for done in range(first, last):
            if done == first or done % RENEW_EVERY == 0:
                self.pool.renew()
                if self.stage is not None:
                    self.stage.renew(self.pool)
            found, found_outside = len(faults.seen), len(faults.outside)
            driver.run(order[done], seed, examples)
            out.write(json.dumps({
                "done": done, "cases": driver.cases,
                "faults": [[list(key), case] for key, case in list(faults.seen.items())[found:]],
                "outside": [[list(key), case]
                            for key, case in list(faults.outside.items())[found_outside:]],
                "slow": driver.slow}) + "\n")
            driver.cases = 0
            driver.slow = []
        self.pool.release()


class Run:
    """The parent's record of a run: children started, calls made, faults and crashes. A child
    calls up to `per_child` targets (all that are left when None); `crash` classes how a child
    ended."""

    def __init__(self, child, case_path, crash_dir, per_child=None, crash=None, label=""):
        self.child = child
        self.label = label  # the start of its crash reports' names
        self.case_path = case_path
        self.crash_dir = crash_dir
        self.per_child = per_child
        self.crash = crash or Crash
        self.cases = 0
        self.slow = []
        self.faults = {}
        self.outside = {}
        self.children = 0
        self.crashes = 0

    def one_pass(self, order, seed, examples, deadline=None):
        """Calls the targets in `order`, or those that the time until `deadline` allows: a
        child that calls one target at a time stops there."""
        first = 0
        while first < len(order):
            if deadline is not None and time.monotonic() >= deadline:
                return False
            began = first
            last = len(order) if self.per_child is None else min(len(order), first + self.per_child)
            first, ending = self.batch(order, first, last, seed, examples)
            if ending is None:
                continue
            note = ""
            if first > began:
                # Earlier calls of the child may have broken its heap (SciPy writes past the
                # broken sparse matrices): the target's batch alone in a fresh child tells.
                after, again = self.batch(order, first, first + 1, seed, examples)
                if after > first:
                    note = ", did not recur alone in a fresh child"
                else:
                    ending = again
            self.crashed(order[first], ending, note)
            first += 1
        return True

    def batch(self, order, first, last, seed, examples):
        """Runs order[first:last] in a child: the index it stopped at, and when that is not
        `last`, how it ended (status, log, the call being made, whether it was killed)."""
        pid, reports = self.child.start(order, first, last, seed, examples)
        self.children += 1
        killed = False
        for line in self.lines(reports):
            if line is None:
                killed = True
                os.kill(pid, signal.SIGKILL)
                continue
            report = json.loads(line)
            first = report["done"] + 1
            self.cases += report["cases"]
            self.slow += [tuple(item) for item in report["slow"]]
            for key, case in report["faults"]:
                self.faults.setdefault(tuple(key), case)
            for key, case in report["outside"]:
                self.outside.setdefault(tuple(key), case)
        os.close(reports)
        _, status = os.waitpid(pid, 0)
        if first == last:
            return first, None
        if status == 0:
            raise RuntimeError(f"a child ended early at {order[first].name}")
        self.cases += 1
        return first, (status, read_text(self.child.log_path), read_text(self.case_path), killed)

    def lines(self, fd):
        """The child's report lines until it ends; None when the case file, written at every
        call, has stood still for SILENT_SECONDS: a hang that faulthandler did not end."""
        pending = b""
        while True:
            ready, _, _ = select.select([fd], [], [], 5)
            if not ready:
                if time.time() - os.stat(self.case_path).st_mtime > SILENT_SECONDS:
                    yield None
                continue
            data = os.read(fd, 1 << 16)
            if not data:
                return
            *complete, pending = (pending + data).split(b"\n")
            yield from complete

    def crashed(self, target, ending, note):
        status, log, case, killed = ending
        crash = self.crash(status, log, killed)
        kind = "hang" if crash.hang else "crash"
        found = self.outside if crash.outside else self.faults
        key = (target.name, f"{kind} ({crash.ending})", crash.summary)
        if key in found:
            return
        self.crashes += 1
        saved = os.path.join(self.crash_dir, f"{self.label}{self.crashes}.log")
        with open(saved, "w") as out:
            out.write(f"{case}\n\n{log}")
        found[key] = f"{case}\n    (report: {saved}{note})"
        print(f"fuzz: {kind} in {target.name} ({crash.ending}{note}), "
              f"{'outside the package, ' if crash.outside else ''}report in {saved}", flush=True)


    def summary(self):
        """What the parent reports, as JSON values."""
        return {"cases": self.cases, "children": self.children, "slow": self.slow,
                "faults": [[list(k), case] for k, case in self.faults.items()],
                "outside": [[list(k), case] for k, case in self.outside.items()]}


def in_lanes(lanes, work):
    """The results of work(lane) for each lane, run in a process per lane at once (in this
    process for one lane); each result is made of JSON values."""
    if lanes == 1:
        return [work(0)]
    started = []
    for lane in range(lanes):
        read, write = os.pipe()
        sys.stdout.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            os.close(read)
            status = 0
            try:
                die_with_parent()
                with os.fdopen(write, "w") as out:
                    json.dump(work(lane), out)
            except BaseException:  # the parent learns of it from the status
                import traceback

                traceback.print_exc()
                status = 3
            finally:
                sys.stdout.flush()
                os._exit(status)
        os.close(write)
        started.append((pid, read))
    results = []
    for pid, read in started:
        with os.fdopen(read) as source:
            text = source.read()
        _, status = os.waitpid(pid, 0)
        if status != 0:
            raise RuntimeError(f"a lane of the run ended with status {status}")
        results.append(json.loads(text))
    return results


def die_with_parent():
    """The kernel kills this process when its parent ends: no child outlives the run."""
    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def end_as(status):
    """Ends this process the way its child ended (status of waitpid)."""
    sys.stdout.flush()
    sys.stderr.flush()
    if os.WIFSIGNALED(status):
        number = os.WTERMSIG(status)
        signal.signal(number, signal.SIG_DFL)
        os.kill(os.getpid(), number)
    os._exit(os.WEXITSTATUS(status) if os.WIFEXITED(status) else 1)


def read_text(path):
    with open(path, errors="backslashreplace") as text:
        return text.read()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=0, help="first seed (default 0)")
    parser.add_argument("--examples", type=int, default=40, help="calls per callable and pass")
    parser.add_argument("--minutes", type=float, default=0,
                        help="run passes with seeds seed, seed+1, ... for this long (a pass "
                             "whose children call one callable each stops when it is over)")
    parser.add_argument("--only", default="", help="only callables whose name contains this")
    parser.add_argument("--list", action="store_true", help="list the callables and stop")
    parser.add_argument("--acting", action="store_true",
                        help="calls on fresh objects with acting objects (tools/fuzz_acting.py)")
    parser.add_argument("--hooks", action="store_true",
                        help="those calls with per-call lookups, hooks, keys and builtins that "
                             "act, and first imports made to fail (tools/fuzz_hooks.py)")
    parser.add_argument("--nomemory", action="store_true",
                        help="each call with its allocations failed, one alone and all from one "
                             "on, for each in turn (tools/fuzz_nomemory.py)")
    parser.add_argument("--case-file", default=os.path.abspath(".devroot/fuzz-case.txt"))
    options = parser.parse_args(argv)

    def report(text):
        print(f"fuzz: {text}", flush=True)

    modules = load_modules(report)
    targets = [t for t in discover(modules, options.hooks) if options.only in t.name]
    if options.list:
        for t in targets:
            print(t.kind, t.name)
        return 0
    workspace = os.path.dirname(options.case_file)
    crash_dir = os.path.join(workspace, "fuzz-crashes")
    os.makedirs(crash_dir, exist_ok=True)
    for old in os.listdir(crash_dir):
        os.unlink(os.path.join(crash_dir, old))
    case_stem, case_ext = os.path.splitext(os.path.abspath(options.case_file))
    os.chdir(tempfile.mkdtemp(prefix="fuzz-"))  # what the calls write lands there
    sys.setrecursionlimit(2000)
    # What SciPy writes past the broken sparse matrices would be taken for the failed
    # allocations' doing.
    pool = fuzz_values.Pool(modules, with_broken=SANITIZED and not options.nomemory)
    native = ["quorixpy." + name for name in NATIVE]
    if options.nomemory:
        import fuzz_nomemory  # it builds on this module, which it loads under its own name

        stage, driver, per_child, crash = (fuzz_nomemory.Stage(native), fuzz_nomemory.Driver, 1,
                                           fuzz_nomemory.Crash)
    else:
        if options.hooks:
            stage = fuzz_hooks.HookStage(native)
        else:
            stage = fuzz_acting.Stage() if options.acting else None
        driver, per_child, crash = Driver, None, Crash
    # A lane per core. With --nomemory each child calls one callable, so the lanes change
    # nothing of what a call meets; otherwise a lane's child calls its share of the pass's
    # callables in turn, and what a run calls depends on its seed and its number of cores.
    lanes = len(os.sched_getaffinity(0))
    deadline = time.monotonic() + options.minutes * 60
    started = time.monotonic()

    def lane_work(lane):
        """The passes over this lane's share of the callables: what the run found."""
        # The first lane's files have the names of a run without lanes.
        suffix, label = (f"-{lane + 1}", f"{lane + 1}-") if lane else ("", "")
        case_path = f"{case_stem}{suffix}{case_ext}"
        log_path = os.path.join(workspace, f"fuzz-child{suffix}.log")
        child = Child(pool, CaseFile(case_path), log_path, stage, driver)
        run = Run(child, case_path, crash_dir, per_child, crash, label)
        seed = options.seed
        passes = cut = 0
        while True:
            order = list(targets)
            random.Random(seed).shuffle(order)
            if run.one_pass(order[lane::lanes], seed, options.examples,
                            deadline if options.minutes else None):
                passes += 1
            else:
                cut = 1
            seed += 1
            if time.monotonic() >= deadline:
                break
        return {"passes": passes, "cut": cut, **run.summary()}

    found = {"FAULT": {}, "OUTSIDE FAULT": {}}
    cases = children = 0
    slow = []
    results = in_lanes(lanes, lane_work)
    for result in results:
        cases += result["cases"]
        children += result["children"]
        slow += result["slow"]
        for title, name in (("FAULT", "faults"), ("OUTSIDE FAULT", "outside")):
            for key, case in result[name]:
                found[title].setdefault(tuple(key), case)
    report(f"{len(targets)} callables in {len(modules)} modules, {cases} calls in "
           f"{min(r['passes'] for r in results)} passes"
           f"{' and part of one' if any(r['cut'] for r in results) else ''} from seed "
           f"{options.seed} in {children} "
           f"child processes{f' ({lanes} at once)' if lanes > 1 else ''}, "
           f"{time.monotonic() - started:.0f} s, {len(found['FAULT'])} faults, "
           f"{len(found['OUTSIDE FAULT'])} outside faults")
    for took, case in sorted(slow, reverse=True)[:10]:
        report(f"slow call, {took:.1f} s: {case}")
    for title, faults in found.items():
        for (name, error, message), case in sorted(faults.items()):
            report(f"{title} {error} in {name}: {message or '(no message)'}\n    {case}")
    return 1 if found["FAULT"] else 0


if __name__ == "__main__":
    sys.exit(main())
