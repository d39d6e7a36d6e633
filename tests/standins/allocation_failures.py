"""Calls of the stand-in library with its C++ allocations made to fail, in a process of its own
(test_library_memory.py starts it with the allocation-failure hook preloaded): what a C++
exception across the C interface or a broken handle does to a process must not end the suite.

Each case is a call on objects made afresh for every attempt. The call is made with the k-th
operator new failed, and with every one from the k-th on failed, for every k until the call
makes fewer than k allocations. An attempt may give the call's own code or the library's
out-of-memory code: with its own code, what the library holds afterwards is what the call
makes when nothing fails; with the out-of-memory code, it is what it held before, and the
failure's text is where the call leaves its texts. Prints, as JSON, each case's problems.
"""
import ctypes
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from conftest import QrxLib  # noqa: E402

from quorixpy import _platform  # noqa: E402

OUT_OF_MEMORY = 10001
LONG = b"a text longer than any that a string holds in place"
byref = ctypes.byref
lib = QrxLib()
hook = ctypes.CDLL(None)


def out():
    return ctypes.c_void_p()


class Objects:
    """What one attempt works on: an environment, and when asked for a model with three
    variables and two rows (with pending additions, removals and quadratic terms), a batch
    handle on the request "job", and the unopened request LONG; `free` frees them and what
    the call made."""

    def __init__(self, model=False, pending=False, batch=False, request=False):
        self.env = out()
        assert lib.QRXloadenv(byref(self.env), None) == 0
        self.made = []  # handles the call made, with their free function
        self.result = None  # what the call gives besides its code
        self.model = self.batch = None
        if model:
            self.model = self.new_model()
            if pending:
                self.add_pending()
        if batch:
            _platform.add_batch("job", 5, '{"x": 1}')
            self.batch = out()
            assert lib.QRXgetbatch(self.env, b"job", byref(self.batch)) == 0
        if request:
            _platform.add_batch(LONG.decode(), 5)

    def new_model(self):
        m = out()
        assert lib.QRXnewmodel(self.env, byref(m), b"m") == 0
        for j in range(3):
            assert lib.QRXaddvar(m, float(j), 0.0, 10.0, b"C", b"x%d" % j) == 0
        assert lib.QRXaddconstr(m, 2, lib.ints([0, 1]), lib.doubles([1.0, 2.0]), b"<", 4.0,
                                b"c0") == 0
        assert lib.QRXaddconstr(m, 1, lib.ints([2]), lib.doubles([3.0]), b">", 1.0, b"c1") == 0
        assert lib.QRXupdatemodel(m) == 0
        return m

    def add_pending(self):
        m = self.model
        assert lib.QRXaddvar(m, 0.0, 0.0, 1.0, b"B", LONG) == 0
        assert lib.QRXaddconstr(m, 2, lib.ints([0, 3]), lib.doubles([1.0, 1.0]), b"=", 1.0,
                                LONG) == 0
        assert lib.QRXdelvars(m, 1, lib.ints([1])) == 0
        assert lib.QRXdelconstrs(m, 1, lib.ints([0])) == 0
        assert lib.QRXaddqpterms(m, 2, lib.ints([0, 2]), lib.ints([3, 2]),
                                 lib.doubles([1.0, 2.0])) == 0
        assert lib.QRXsetdblattrelement(m, b"Start", 2, 5.0) == 0

    def keep(self, handle, free):
        """A handle that the call made, freed with the objects."""
        if handle.value:
            self.made.append((handle, free))

    def free(self):
        for handle, free in self.made:
            free(handle)
        if self.batch is not None:
            lib.QRXfreebatch(self.batch)
        if self.model is not None:
            lib.QRXfreemodel(self.model)
        lib.QRXfreeenv(self.env)
        _platform.reset()


ELEMENT_ATTRIBUTES = {
    "NumVars": ("LB", "UB", "Obj", "VType", "VarName", "Start", "BranchPriority"),
    "NumConstrs": ("RHS", "Sense", "ConstrName", "Lazy"),
    "NumQConstrs": ("QCRHS", "QCSense", "QCName"),
    "NumGenConstrs": ("GenConstrName", "GenConstrType", "FuncPieces"),
}


def model_state(m):
    """What a model holds once updated (what waited for the update included), read through the
    test control."""
    capsule = lib.capsule(m.value)
    state = {"pending": _platform.pending(capsule)}
    assert lib.QRXupdatemodel(m) == 0
    state["qp"] = _platform.qp_terms(capsule)
    for name in ("ModelName", "ModelSense", "ObjCon"):
        state[name] = _platform.get_attr(capsule, name)
    for count_name, names in ELEMENT_ATTRIBUTES.items():
        count = _platform.get_attr(capsule, count_name)
        state[count_name] = {name: [repr(_platform.get_attr(capsule, name, i))
                                    for i in range(count)] for name in names}
    state["rows"] = [_platform.constr_terms(capsule, i)
                     for i in range(_platform.get_attr(capsule, "NumConstrs"))]
    return state


def own_model(o):
    return model_state(o.model) if o.model is not None else None


def made_models(o):
    return [model_state(handle) for handle, free in o.made if free is lib.QRXfreemodel]


def request_state(o):
    info = _platform.batch_info(LONG.decode())
    return info["handles"], info["opened"]


def batch_state(o):
    status = ctypes.c_int()
    code = lib.QRXgetbatchintattr(o.batch, b"BatchStatus", byref(status))
    return {"info": _platform.batch_info("job"), "cached status": (code, status.value),
            "texts": _platform.outstanding_texts(), "result": o.result}


def model_text(o):
    return lib.QRXgetmerrormsg(o.model)


def env_text(o):
    return lib.QRXgeterrormsg(o.env)


def batch_text(o):
    return lib.QRXgeterrormsg(lib.QRXgetbatchenv(o.batch))


class Case:
    """A call (objects -> code, or None for a function without one), the objects it needs
    (keywords of Objects), what of the library's state it may change besides its handles, and
    where it leaves its error texts."""

    def __init__(self, call, state=own_model, text=model_text, **needs):
        self.call = call
        self.state = state
        self.text = text
        self.needs = {"model": True, **needs}

    def observe(self, objects):
        """The library's handles and what the case looks at."""
        state = self.state(objects) if self.state is not None else None
        return {"live": _platform.live_handles(), "state": state}


def load_env(o):
    env = out()
    code = lib.QRXloadenv(byref(env), LONG)
    o.keep(env, lib.QRXfreeenv)
    return code


def new_model(o):
    m = out()
    code = lib.QRXnewmodel(o.env, byref(m), LONG)
    o.keep(m, lib.QRXfreemodel)
    return code


def load_model(o):
    m = out()
    code = lib.QRXXloadmodel(
        o.env, byref(m), LONG, 2, 2, 1, 0.5, lib.doubles([1.0, 2.0]), lib.chars(b"<>"),
        lib.doubles([1.0, 2.0]), (ctypes.c_uint64 * 2)(0, 2), lib.ints([2, 1]),
        lib.ints([0, 1, 1]), lib.doubles([1.0, 2.0, 3.0]), None, None, lib.chars(b"CI"),
        (ctypes.c_char_p * 2)(LONG, b"y"), (ctypes.c_char_p * 2)(b"r0", LONG))
    o.keep(m, lib.QRXfreemodel)
    return code


def open_batch(o):
    b = out()
    code = lib.QRXgetbatch(o.env, LONG, byref(b))
    o.keep(b, lib.QRXfreebatch)
    return code


def solution_text(o):
    text = out()
    code = lib.QRXgetbatchjsonsolution(o.batch, byref(text))
    o.result = ctypes.string_at(text.value) if text.value else None
    lib.QRXfree(text)
    return code


def free_batch(o):
    code = lib.QRXfreebatch(o.batch)
    if code == 0:
        o.batch = None
    return code


def free_model(o):
    code = lib.QRXfreemodel(o.model)
    if code == 0:
        o.model = None
    return code


def free_env(o):
    lib.QRXfreeenv(o.env)
    o.env = out()


def on_model(function, *args):
    return lambda o: getattr(lib, function)(o.model, *args)


CASES = {
    "QRXloadenv": Case(load_env, None, None, model=False),
    "QRXfreeenv": Case(free_env, None, None, model=False),
    "QRXnewmodel": Case(new_model, made_models, env_text, model=False),
    "QRXfreemodel": Case(free_model, None),
    "QRXaddvar": Case(on_model("QRXaddvar", 1.0, 0.0, 2.0, b"I", LONG)),
    "QRXaddconstr": Case(on_model("QRXaddconstr", 3, lib.ints([0, 1, 2]),
                                  lib.doubles([1.0, 2.0, 3.0]), b"=", 2.0, LONG)),
    "QRXaddconstrs": Case(on_model(
        "QRXaddconstrs", 3, 4, lib.ints([0, 1, 3]), lib.ints([0, 1, 2, 0]),
        lib.doubles([1.0, 2.0, 3.0, 4.0]), lib.chars(b"<>="), lib.doubles([1.0, 2.0, 3.0]),
        (ctypes.c_char_p * 3)(LONG, None, b"r"))),
    "QRXaddqconstr": Case(on_model("QRXaddqconstr", 1.0, b"<", LONG)),
    "QRXaddgenconstr": Case(on_model("QRXaddgenconstr", 18, LONG)),
    "QRXaddqpterms": Case(on_model("QRXaddqpterms", 3, lib.ints([0, 1, 2]), lib.ints([2, 1, 0]),
                                   lib.doubles([1.0, 2.0, 3.0]))),
    "QRXupdatemodel": Case(lambda o: lib.QRXupdatemodel(o.model), pending=True),
    "QRXsetstrattr": Case(on_model("QRXsetstrattr", b"ModelName", LONG)),
    "QRXsetstrattrelement": Case(on_model("QRXsetstrattrelement", b"VarName", 1, LONG)),
    "QRXsetintattrelement": Case(on_model("QRXsetintattrelement", b"BranchPriority", 1, 7)),
    "QRXsetstrattrlist": Case(on_model("QRXsetstrattrlist", b"ConstrName", 2, lib.ints([1, 0]),
                                       (ctypes.c_char_p * 2)(LONG, b"c"))),
    "QRXsetdblattrlist": Case(on_model("QRXsetdblattrlist", b"Start", 3, lib.ints([2, 0, 1]),
                                       lib.doubles([1.0, 2.0, 3.0]))),
    "QRXgetintattr refused": Case(on_model("QRXgetintattr", LONG, byref(ctypes.c_int()))),
    "QRXXloadmodel": Case(load_model, made_models, env_text, model=False),
    "QRXgetbatch": Case(open_batch, request_state, env_text, model=False, request=True),
    "QRXgetbatch refused": Case(lambda o: lib.QRXgetbatch(o.env, LONG, byref(out())), None,
                                env_text, model=False),
    "QRXfreebatch": Case(free_batch, None, None, model=False, batch=True),
    "QRXabortbatch": Case(lambda o: lib.QRXabortbatch(o.batch), batch_state, batch_text,
                          model=False, batch=True),
    "QRXgetbatchjsonsolution": Case(solution_text, batch_state, batch_text, model=False,
                                    batch=True),
}


def attempt(case, start=None, stop=0):
    """One call of the case, with operator new failing from allocation start + 1 to stop
    unless start is None: (code, what the library holds, the error text of a failure, whether
    an allocation was failed, how many failures for want of memory the library counted)."""
    objects = Objects(**case.needs)
    counted = _platform.out_of_memory_failures()
    if start is not None:
        hook.nomemory_set(start, stop)
    try:
        code = case.call(objects)
    finally:
        hook.nomemory_remove()
    failed = start is not None and hook.nomemory_count() > start
    counted = _platform.out_of_memory_failures() - counted
    text = case.text(objects) if case.text is not None and code else None
    state = case.observe(objects)
    objects.free()
    return code, state, text, failed, counted


def problems(case):
    """What went wrong in the attempts of a case, as texts."""
    objects = Objects(**case.needs)
    unchanged = case.observe(objects)
    objects.free()
    clean = attempt(case)[:3]
    for start in range(10000):
        for stop in (start + 1, 0):
            code, state, text, failed, counted = attempt(case, start, stop)
            where = f"allocation {start + 1}{' on' if stop == 0 else ''} failed"
            if code == OUT_OF_MEMORY:
                if state != unchanged:
                    yield f"{where}: the out-of-memory code, with {state} instead of {unchanged}"
                if case.text is not None and text != b"Out of memory":
                    yield f"{where}: the out-of-memory code with the text {text!r}"
                if counted != 1:
                    yield f"{where}: the out-of-memory code, counted {counted} times"
            elif (code, state, text) != clean:
                yield f"{where}: {(code, state, text)} instead of {clean}"
        if not failed:
            return
    yield "every attempt failed an allocation"


def main(names):
    for name in names:
        print(json.dumps({name: list(problems(CASES[name]))}), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:] or list(CASES))
