"""The hostile values of the fuzz driver (tools/fuzz.py) and the pool of the package's own
objects that it calls methods on."""
import array
import ctypes
import math
import random
import sys
from decimal import Decimal
from fractions import Fraction

import numpy as np
import scipy.sparse as sp


class Hostile(Exception):
    """Raised by the hostile objects: an exception the code under test must let through."""


def refuse(what):
    raise Hostile(f"hostile {what}")


class RaisingIndex:
    def __index__(self):
        refuse("__index__")

    __int__ = __index__

    def __repr__(self):
        return "RaisingIndex()"


class RaisingFloat:
    def __float__(self):
        refuse("__float__")

    def __repr__(self):
        return "RaisingFloat()"


class RaisingBool:
    def __bool__(self):
        refuse("__bool__")

    def __eq__(self, other):
        refuse("__eq__")

    __hash__ = object.__hash__

    def __repr__(self):
        return "RaisingBool()"


class RaisingLen:
    def __len__(self):
        refuse("__len__")

    def __getitem__(self, i):
        return 1

    def __repr__(self):
        return "RaisingLen()"


class HugeLen:
    """Says it holds more items than memory can."""

    def __len__(self):
        return sys.maxsize

    def __getitem__(self, i):
        if i > 3:
            raise IndexError(i)
        return 1

    def __repr__(self):
        return "HugeLen()"


class LyingLen:
    """Says it holds five items and gives two."""

    def __len__(self):
        return 5

    def __getitem__(self, i):
        if i >= 2:
            raise IndexError(i)
        return 1.0

    def __iter__(self):
        return iter([1.0, 2.0])

    def __repr__(self):
        return "LyingLen()"


class RaisingIter:
    def __iter__(self):
        refuse("__iter__")

    def __len__(self):
        return 2

    def __getitem__(self, i):
        refuse("__getitem__")

    def __repr__(self):
        return "RaisingIter()"


class FailingIterator:
    """Iterates, then raises in the middle."""

    def __iter__(self):
        yield 1
        yield 2
        refuse("__next__")

    def __repr__(self):
        return "FailingIterator()"


class Emptying:
    """Empties the list holding it when converted, compared or hashed."""

    def __init__(self, holder, value=1):
        self.holder = holder
        self.value = value

    def _empty(self):
        self.holder.clear()

    def __index__(self):
        self._empty()
        return self.value

    def __float__(self):
        self._empty()
        return float(self.value)

    def __eq__(self, other):
        self._empty()
        return False

    def __hash__(self):
        self._empty()
        return 1

    def __repr__(self):
        return "Emptying()"


class Growing:
    """Appends to the list holding it when converted."""

    def __init__(self, holder):
        self.holder = holder

    def __index__(self):
        self.holder.extend([1] * 64)
        return 1

    def __float__(self):
        self.holder.extend([1.0] * 64)
        return 1.0

    def __repr__(self):
        return "Growing()"


class BadEncode(str):
    def encode(self, *args, **kwargs):
        refuse("encode")


class WrongEncode(str):
    def encode(self, *args, **kwargs):
        return 42


class RaisingAttributes:
    def __getattr__(self, name):
        refuse(f"attribute {name}")

    def __repr__(self):
        return "RaisingAttributes()"


class BadArray:
    def __array__(self, dtype=None, copy=None):
        refuse("__array__")

    def __repr__(self):
        return "BadArray()"


class WrongArray:
    def __array__(self, dtype=None, copy=None):
        return [1, 2]

    def __repr__(self):
        return "WrongArray()"


class ListSub(list):
    pass


class TupleSub(tuple):
    pass


class StrSub(str):
    pass


class IntSub(int):
    pass


class FloatSub(float):
    pass


class DictSub(dict):
    pass


class ArraySub(np.ndarray):
    pass


def emptying_list(*values):
    items = []
    items.extend([Emptying(items, v) for v in values[:1]] + list(values[1:]))
    return items


def growing_list():
    items = [1, 2]
    items.insert(0, Growing(items))
    return items


def self_containing():
    items = [1]
    items.append(items)
    return items


def hostile_objects():
    return [
        RaisingIndex(), RaisingFloat(), RaisingBool(), RaisingLen(), HugeLen(), LyingLen(),
        RaisingIter(), FailingIterator(), BadEncode("LB"), WrongEncode("x"),
        RaisingAttributes(), BadArray(), WrongArray(), emptying_list(0, 1, 2),
        emptying_list(1.0, 2.0), growing_list(), self_containing(), [RaisingIndex(), 1],
        [1.0, RaisingFloat()], ListSub([1, 2]), TupleSub((0, 1)), StrSub("UB"), IntSub(2),
        FloatSub(1.5), DictSub(a=1), {RaisingBool(): 1}, np.arange(3).view(ArraySub),
    ]


NUMBERS = [
    0, 1, -1, 2, 3, -2, 2**31 - 1, -2**31, 2**31, -2**31 - 1, 2**32, 2**63 - 1, -2**63, 2**63,
    -2**63 - 1, 2**64, 10**40, 0.0, -0.0, 0.5, -1.5, math.nan, math.inf, -math.inf, 1e100, 1e101,
    1e308, 5e-324, 1j, complex(math.nan, 1), Decimal("nan"), Decimal("1.5"), Fraction(1, 3),
    np.int64(2), np.int32(-1), np.uint64(2**64 - 1), np.int8(3), np.float64(math.nan),
    np.float32(1.5), np.bool_(True), np.complex128(1j), np.longdouble(2),
]

TEXTS = [
    "", "x", "X", "a\0b", "\ud800", "\udcff", "\u00e9\u4e2d", "C", "B", "I", "<", ">", "=",
    "LB", "UB", "Obj", "X", "VarName", "ConstrName", "NumVars", "ModelName", "BatchID", "RHS",
    "Sense", "QCName", "GenConstrName", "nosuchattr", "x" * 300, b"", b"\xff\xfe", b"a\0",
    b"LB", bytearray(b"UB"), memoryview(b"abcd"), np.str_("LB"), np.bytes_(b"x"),
]

OTHERS = [
    None, True, False, Ellipsis, NotImplemented, object(), type, int, float, str, list,
    ValueError, slice(None), slice(0, 3, 2), slice(None, None, -1), slice(-5, 10**20),
    slice(RaisingIndex()), range(3), range(0), (), [], {}, set(), frozenset({1}),
    lambda *a, **k: None, print, iter([1, 2]), (i for i in range(2)), {"a": 1, 2: "b"},
]

DTYPES = ["?", "i1", "u1", "i2", "u2", "i4", "u4", "i8", "u8", "f2", "f4", "f8", "g", "c8",
          "c16", "O", "U3", "S3", "V4", "M8[s]", "m8[s]", ">f8", ">i4", [("a", "i4"), ("b", "O")]]
SHAPES = [(), (0,), (1,), (3,), (2, 3), (0, 2), (3, 1), (1, 1, 2)]


def arrays():
    found = []
    for dtype in DTYPES:
        for shape in SHAPES:
            found.append(np.zeros(shape, dtype=dtype))
    doubles = np.arange(24.0).reshape(4, 6)
    found += [
        doubles[::2, ::3], doubles.T, doubles[:, 1], np.asfortranarray(doubles),
        np.arange(6, dtype="i4")[::-1], np.broadcast_to(np.arange(3.0), (4, 3)),
        np.frombuffer(bytearray(8 * 6 + 1), dtype="f8", offset=1, count=6),
        np.frombuffer(bytearray(4 * 6 + 1), dtype="i4", offset=1, count=6),
        np.frombuffer(bytes(8 * 4), dtype="f8"), np.array([math.nan, math.inf, -math.inf]),
        np.array([2**31, -2**31 - 1, 2**62]), np.array([-1, 0, 5]), np.array([[1, 2], [3, 4]]),
        np.empty((2, 0, 3)), np.array([1.0, 2.0]).reshape(2, 1, 1),
        np.array([None, 1, "x", 2.5], dtype=object), np.array(["LB", "UB"]),
    ]
    readonly = np.arange(6.0)
    readonly.setflags(write=False)
    found.append(readonly)
    nulls = np._core.multiarray._reconstruct(np.ndarray, (3,), np.dtype(object))
    nulls[1] = 1.0
    found += [nulls, np._core.multiarray._reconstruct(np.ndarray, (2, 2), np.dtype(object))]
    field = np.zeros(3, dtype=[("pad", "i1"), ("obj", "O")])["obj"]
    field[...] = [1.0, None, "x"]
    found.append(field)
    return found


def sparse_matrices():
    """Sparse matrices of every format, and those among them whose index arrays are broken:
    SciPy's own code reads and writes past its arrays on those."""
    found = []
    dense = np.array([[1.0, 0.0, 2.0], [0.0, 3.0, 0.0]])
    for fmt in ("csr", "csc", "coo", "lil", "dok", "dia", "bsr"):
        found.append(sp.coo_matrix(dense).asformat(fmt))
    found += [sp.csr_array(dense), sp.coo_array(dense), sp.csr_matrix((0, 0)),
              sp.csr_matrix((3, 0)), sp.csr_matrix(np.zeros((2, 3), dtype="i8"))]
    out_of_range = sp.csr_matrix(dense)
    out_of_range.indices[0] = 100
    negative = sp.csc_matrix(dense)
    negative.indices[-1] = -7
    unsorted = sp.csr_matrix(dense)
    unsorted.indices[:2] = unsorted.indices[:2][::-1].copy()
    bad_rows = sp.coo_matrix(dense)
    bad_rows.row[0] = 50
    bad_pointers = sp.csr_matrix(dense)
    bad_pointers.indptr[1] = 7
    wide = sp.csr_matrix(dense)
    wide.indices = wide.indices.astype("i8")
    wide.indptr = wide.indptr.astype("i8")
    found += [out_of_range, negative, unsorted, bad_rows, bad_pointers, wide]
    return found, [out_of_range, negative, bad_rows, bad_pointers]


def buffers():
    return [
        array.array("i", [0, 1, 2]), array.array("d", [1.0, 2.0]), array.array("q", [1]),
        array.array("b", [1, 2]), array.array("u", "ab"), memoryview(b"abcdefgh").cast("d"),
        memoryview(b"abcdefgh").cast("i"), memoryview(b"abcdefgh").cast("B", (2, 4)),
        memoryview(bytearray(16))[::2], memoryview(bytearray(8)).cast("l"),
        (ctypes.c_int * 3)(1, 2, 3), (ctypes.c_double * 2)(1.0, 2.0), bytearray(7), b"\0" * 9,
    ]


def named_capsule():
    new = ctypes.pythonapi.PyCapsule_New
    new.restype = ctypes.py_object
    new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    return [new(16, None, None), new(16, b"named", None)]


def show(value):
    """A repr that cannot fail and stays short."""
    if isinstance(value, (np.ndarray, sp.spmatrix, sp.sparray)):
        # Never their repr: the pool's broken sparse matrices can crash SciPy's own code.
        return f"<{type(value).__name__} {getattr(value, 'dtype', '')} {value.shape}>"
    try:
        text = repr(value)
    except BaseException as error:
        text = f"<{type(value).__name__}: repr raised {type(error).__name__}>"
    return text if len(text) < 300 else text[:300] + "..."


def object_array(items):
    """The items as the elements of an object array, whatever they are: NumPy's own
    conversion would look into them."""
    out = np.empty(len(items), dtype=object)
    for i, item in enumerate(items):
        out[i] = item
    return out


def pick(objects, i):
    return objects[i % len(objects)] if objects else None


def package_class(obj):
    return getattr(type(obj), "__module__", "").startswith("quorixpy")


class Pool:
    """Values to draw from: the fixed hostile ones and the package's own objects, both those
    made here and those that earlier calls returned. The broken sparse matrices are among them
    when `with_broken` (under the sanitizers)."""

    LIMIT = 6  # harvested objects kept per class

    def __init__(self, modules, with_broken=True):
        self.modules = {m.__name__: m for m in modules}
        matrices, broken = sparse_matrices()
        if not with_broken:
            matrices = [m for m in matrices if all(m is not b for b in broken)]
            broken = []
        self.fixed = (NUMBERS + TEXTS + OTHERS + hostile_objects() + arrays() + matrices
                      + buffers() + named_capsule())
        self.broken = {id(m) for m in broken}
        self.harvested = {}
        self.made = []
        self.random = random.Random(0)

    def value(self, rng, depth=0):
        """One value: mostly a fixed hostile one or an object of the package, sometimes a
        container of such values."""
        roll = rng.random()
        if roll < 0.45:
            return rng.choice(self.fixed)
        if roll < 0.8 or depth >= 2:
            return pick(self.made, rng.randrange(1 << 16)) if rng.random() < 0.7 else pick(
                self.harvested_list(), rng.randrange(1 << 16))
        children = [self.value(rng, depth + 1) for _ in range(rng.randrange(5))]
        shape = rng.randrange(4)
        if shape == 0:
            return children
        if shape == 1:
            return tuple(children)
        if shape == 2:
            return dict(zip(["LB", "x", 0, 1, None], children))
        return object_array(children)

    def holds_broken(self, value, depth=0):
        """Whether a broken sparse matrix is the value or in one of the containers that
        `value` makes (walked as the plain containers they are, never through a hostile
        object's methods)."""
        if id(value) in self.broken:
            return True
        if depth > 3:
            return False
        if type(value) in (list, tuple):
            items = value
        elif type(value) is dict:
            items = value.values()
        elif type(value) is np.ndarray and value.dtype == object:
            items = value.flat
        else:
            return False
        return any(self.holds_broken(item, depth + 1) for item in items)

    def harvested_list(self):
        return [obj for objs in self.harvested.values() for obj in objs]

    def instances_of(self, cls):
        found = [obj for obj in self.made if isinstance(obj, cls)]
        found += [obj for obj in self.harvested.get(cls, []) if isinstance(obj, cls)]
        return found

    def harvest(self, result):
        if not package_class(result):
            return
        kept = self.harvested.setdefault(type(result), [])
        if len(kept) < self.LIMIT:
            kept.append(result)
        else:
            kept[self.random.randrange(self.LIMIT)] = result

    def renew(self):
        """Makes the package's objects afresh: earlier calls may have disposed of them."""
        self.release()
        try:
            self.made = self.make()
        except Exception as error:  # a broken stand-in leaves only what was harvested
            print(f"fuzz: could not make the pool's objects: {error!r}", flush=True)
            self.made = []

    def release(self):
        platform = self.modules.get("quorixpy._platform")
        if platform is not None:
            platform.reset()
        for obj in self.made:
            if type(obj).__name__ not in ("Model", "Env"):
                continue
            try:
                obj.dispose()
            except Exception:  # an earlier call may have broken it: any error will do
                pass
        self.made = []

    def make(self):
        from quorixpy._env import Env
        from quorixpy._model import Model
        from quorixpy._qrx import QRX

        platform = self.modules["quorixpy._platform"]
        env = Env()
        model = Model("fuzz", env)
        x = [model.addVar(0.0, 10.0, float(j), "C", f"x{j}") for j in range(3)]
        model.update()
        made = [env, model, *x, env._cenv, model._cmodel, x[0] + 2 * x[1] + 1.0,
                x[0] * x[1] + x[2], QRX]
        try:
            made.append(model.addConstr(x[0] + x[1] <= 4.0, "c0"))
            model.update()
        except Exception:
            pass
        mvar = model.addMVar((2, 3), name="m")
        model.update()
        made += [mvar, mvar[0], mvar[:, :1], model.addMVar(())]
        for attempt in (lambda: mvar @ np.ones(3), lambda: 2.0 * mvar + 1.0,
                        lambda: mvar * mvar, lambda: mvar <= 1.0):
            try:
                made.append(attempt())
            except Exception:
                pass
        platform.add_batch("1", QRX.BATCH_COMPLETED, '{"x": 1}')
        batch_module = self.modules.get("quorixpy._batch")
        if batch_module is not None:
            try:
                made.append(batch_module.Batch("1", env))
            except Exception:
                pass
        dead = Model("dead", env)
        dead_handle = dead._cmodel
        dead.dispose()
        made += [dead, dead_handle]
        return made
