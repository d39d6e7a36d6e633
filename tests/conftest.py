"""Fixtures shared by the suite: the test platform, environments, models with solution values,
and the solver library through ctypes."""
import ctypes
import os

import pytest


def pytest_addoption(parser):
    parser.addoption(
        "--refleaks", action="store_true",
        help="run each test repeatedly and fail those that leak (a debug interpreter only)",
    )


def pytest_configure(config):
    if config.getoption("refleaks"):
        import refleaks

        refleaks.configure(config)


@pytest.fixture(autouse=True)
def platform():
    """The test control of the stand-in library (quorixpy._platform), reset around each test."""
    from quorixpy import _platform

    _platform.reset()
    yield _platform
    _platform.reset()


@pytest.fixture
def var_pool():
    """Forty new variables outside any model, with column numbers 0 to 39."""
    from mlinexpr_oracle import make_vars

    return make_vars(40)


@pytest.fixture
def keep_compact(monkeypatch):
    """Sets MLinExpr._keep_compact for one test."""
    from quorixpy._arrayform import MLinExpr

    return lambda value: monkeypatch.setattr(MLinExpr, "_keep_compact", value)


@pytest.fixture
def keep_quad_compact(monkeypatch):
    """Sets MQuadExpr._keep_compact for one test."""
    from quorixpy._arrayform import MQuadExpr

    return lambda value: monkeypatch.setattr(MQuadExpr, "_keep_compact", value)


@pytest.fixture
def env():
    from quorixpy._env import Env

    e = Env()
    assert e._cenv is not None
    yield e
    e.dispose()


@pytest.fixture
def cmodel(platform, env):
    """A raw model handle (capsule), updated: variables x0..x2 (objective 0, 1, 2, bounds 0 to
    10), constraints c0: x0 + x1 <= 4 and c1: x1 - x2 >= 1, quadratic constraint q0 (<= 2) and
    general constraint g0."""
    code, m = platform.newmodel(env._cenv, "fixture")
    assert code == 0
    for j in range(3):
        assert platform.addvar(m, float(j), 0.0, 10.0, "C", f"x{j}") == 0
    assert platform.addconstr(m, [0, 1], [1.0, 1.0], "<", 4.0, "c0") == 0
    assert platform.addconstr(m, [1, 2], [1.0, -1.0], ">", 1.0, "c1") == 0
    assert platform.addqconstr(m, 2.0, "<", "q0") == 0
    assert platform.addgenconstr(m, 18, "g0") == 0
    assert platform.updatemodel(m) == 0
    yield m
    platform.freemodel(m)


@pytest.fixture
def core():
    """The package module `_core`."""
    from quorixpy import _core

    return _core


@pytest.fixture
def model(env, core):
    """A Model with the variables and linear constraints of `cmodel`, updated."""
    from quorixpy._model import Model
    from quorixpy._qrx import QRX

    m = Model("fixture", env)
    x = [m.addVar(0.0, 10.0, float(j), "C", f"x{j}") for j in range(3)]
    m.addConstr(core.TempConstr(x[0] + x[1], QRX.LESS_EQUAL, 4.0), "c0")
    m.addConstr(core.TempConstr(x[1] - x[2], QRX.GREATER_EQUAL, 1.0), "c1")
    m.update()
    yield m
    m.dispose()


@pytest.fixture
def solution():
    """The solution values that `solved` sets, by attribute name."""
    return {
        "X": [1.0, 3.0, 2.0],
        "RC": [0.0, 0.0, -1.0],
        "Pi": [1.0, -1.0],
        "Slack": [0.0, 0.0],
        "ObjVal": 7.0,
    }


@pytest.fixture
def solved(platform, model, solution):
    """`model` with the solution values of `solution` written through the test control."""
    for name, values in solution.items():
        if isinstance(values, list):
            for i, value in enumerate(values):
                platform.set_attr(model._cmodel, name, value, i)
        else:
            platform.set_attr(model._cmodel, name, values)
    return model


class QrxLib:
    """The stand-in solver library through ctypes, for calls with arguments that the Python
    layers never make (null arrays, freed handles, unterminated character arrays)."""

    P, I, D, S, C = ctypes.c_void_p, ctypes.c_int, ctypes.c_double, ctypes.c_char_p, ctypes.c_char
    PI, PD, PS, PC = (ctypes.POINTER(t) for t in (I, D, S, C))
    PP = ctypes.POINTER(P)
    SIGNATURES = {
        "QRXgeterrormsg": (S, [P]),
        "QRXgetmerrormsg": (S, [P]),
        "QRXloadenv": (I, [PP, S]),
        "QRXfreeenv": (None, [P]),
        "QRXnewmodel": (I, [P, PP, S]),
        "QRXfreemodel": (I, [P]),
        "QRXgetenv": (P, [P]),
        "QRXaddvar": (I, [P, D, D, D, C, S]),
        "QRXaddconstr": (I, [P, I, PI, PD, C, D, S]),
        "QRXaddconstrs": (I, [P, I, I, PI, PI, PD, PC, PD, PS]),
        "QRXaddqconstr": (I, [P, D, C, S]),
        "QRXaddgenconstr": (I, [P, I, S]),
        "QRXdelvars": (I, [P, I, PI]),
        "QRXdelconstrs": (I, [P, I, PI]),
        "QRXdelqconstrs": (I, [P, I, PI]),
        "QRXdelgenconstrs": (I, [P, I, PI]),
        "QRXupdatemodel": (I, [P]),
        "QRXgetattrinfo": (I, [P, S, PI, PI, PI]),
        "QRXgetnumattributes": (I, [P]),
        "QRXgetattrname": (I, [P, I, PS]),
        "QRXprefetchattr": (I, [P, S]),
        "QRXgetintattr": (I, [P, S, PI]),
        "QRXgetdblattr": (I, [P, S, PD]),
        "QRXgetstrattr": (I, [P, S, PS]),
        "QRXsetintattr": (I, [P, S, I]),
        "QRXsetdblattr": (I, [P, S, D]),
        "QRXsetstrattr": (I, [P, S, S]),
        "QRXgetcharattrelement": (I, [P, S, I, PC]),
        "QRXgetintattrelement": (I, [P, S, I, PI]),
        "QRXgetdblattrelement": (I, [P, S, I, PD]),
        "QRXgetstrattrelement": (I, [P, S, I, PS]),
        "QRXsetcharattrelement": (I, [P, S, I, C]),
        "QRXsetintattrelement": (I, [P, S, I, I]),
        "QRXsetdblattrelement": (I, [P, S, I, D]),
        "QRXsetstrattrelement": (I, [P, S, I, S]),
        "QRXgetcharattrlist": (I, [P, S, I, PI, PC]),
        "QRXgetintattrlist": (I, [P, S, I, PI, PI]),
        "QRXgetdblattrlist": (I, [P, S, I, PI, PD]),
        "QRXgetstrattrlist": (I, [P, S, I, PI, PS]),
        "QRXsetcharattrlist": (I, [P, S, I, PI, PC]),
        "QRXsetintattrlist": (I, [P, S, I, PI, PI]),
        "QRXsetdblattrlist": (I, [P, S, I, PI, PD]),
        "QRXsetstrattrlist": (I, [P, S, I, PI, PS]),
        "QRXXloadmodel": (
            I,
            [P, PP, S, I, I, I, D, PD, PC, PD, ctypes.POINTER(ctypes.c_uint64), PI, PI, PD, PD,
             PD, PC, PS, PS],
        ),
        "QRXaddqpterms": (I, [P, I, PI, PI, PD]),
        "QRXgetbatch": (I, [P, S, PP]),
        "QRXgetbatchenv": (P, [P]),
        "QRXgetbatchattrflags": (I, [P, S, PI]),
        "QRXgetbatchintattr": (I, [P, S, PI]),
        "QRXgetbatchstrattr": (I, [P, S, PS]),
        "QRXgetnumbatchattributes": (I, [P]),
        "QRXgetbatchattrname": (I, [P, I, PS]),
        "QRXabortbatch": (I, [P]),
        "QRXretrybatch": (I, [P]),
        "QRXdiscardbatch": (I, [P]),
        "QRXupdatebatch": (I, [P]),
        "QRXfreebatch": (I, [P]),
        "QRXgetbatchjsonsolution": (I, [P, PP]),
        "QRXwritebatchjsonsolution": (I, [P, S]),
        "QRXfree": (None, [P]),
    }

    def __init__(self):
        from quorixpy import _platform

        path = os.path.join(os.path.dirname(_platform.__file__), "libquorix130.so")
        self.dll = ctypes.CDLL(path)
        for name, (restype, argtypes) in self.SIGNATURES.items():
            function = getattr(self.dll, name)
            function.restype = restype
            function.argtypes = argtypes
        api = ctypes.pythonapi
        api.PyCapsule_New.restype = ctypes.py_object
        api.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        api.PyCapsule_GetPointer.restype = ctypes.c_void_p
        api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]

    def __getattr__(self, name):
        return getattr(self.dll, name)

    @staticmethod
    def capsule(address):
        """A handle capsule over a raw handle, as the system's `_wrapptr` makes one."""
        return ctypes.pythonapi.PyCapsule_New(address, None, None) if address else None

    @staticmethod
    def raw(capsule):
        """The raw handle in a handle capsule (None for None)."""
        return ctypes.pythonapi.PyCapsule_GetPointer(capsule, None) if capsule else None

    @classmethod
    def ints(cls, values):
        return (cls.I * len(values))(*values)

    @classmethod
    def doubles(cls, values):
        return (cls.D * len(values))(*values)

    @classmethod
    def chars(cls, text):
        """A character array of exactly these bytes, without a terminating NUL."""
        return (cls.C * len(text))(*text)


@pytest.fixture(scope="session")
def qrxlib():
    return QrxLib()


@pytest.fixture
def unaligned():
    """Copies an array into the object field of a packed structured array: the same elements,
    whose pointers lie at addresses that are not multiples of the pointer size."""

    def packed(array):
        import numpy as np

        field = np.zeros(np.shape(array), dtype=[("pad", "i1"), ("obj", "O")])["obj"]
        field[...] = array
        return field

    return packed


@pytest.fixture
def null_slots():
    """An object array of the given shape whose slots hold null pointers, as unpickling leaves
    them (NumPy's indexing reads such a slot as None); assign to some slots to fill them."""

    def make(*shape):
        import numpy as np

        return np._core.multiarray._reconstruct(np.ndarray, shape, np.dtype(object))

    return make
