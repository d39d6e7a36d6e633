"""The runtime's typed array views, through the probes of the test platform: every layout
NumPy makes reads in row-major order, writes land where NumPy indexing puts them, and arrays of
another element type, objects that are no NumPy array and, for writes, arrays of another shape
than the one asked for are refused."""
import array
import re
import sys

import numpy as np
import pytest

from helpers import emptying_list
from quorixpy import _platform

view_items = _platform.view_items
view_store = _platform.view_store


def packed(array):
    """The same values in a field of a packed structured array: unaligned items, odd strides."""
    field = np.zeros(np.shape(array), dtype=[("pad", "i1"), ("value", array.dtype)])["value"]
    field[...] = array
    return field


def grid(dtype):
    return (np.arange(24) * 3 - 20).astype(dtype).reshape(2, 3, 4)


LAYOUTS = {
    "contiguous": lambda a: a,
    "transposed": lambda a: a.T,
    "strided": lambda a: a[:, ::-2, 1::2],
    "zero-dimensional": lambda a: a[1, 2, 3, ...],
    "empty": lambda a: a[:, :0],
    "packed": packed,
    "packed and strided": lambda a: packed(a)[::-1, :, ::3],
}


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
@pytest.mark.parametrize(
    "kind, dtype", [("float64", np.float64), ("int32", np.int32), ("object", object)]
)
def test_every_layout_reads_in_row_major_order(kind, dtype, layout):
    array = layout(grid(dtype))
    expected = array.flatten().tolist()
    by_index, visited = view_items(kind, array)
    assert by_index == expected
    assert visited == list(enumerate(expected))


@pytest.mark.parametrize(
    "array",
    [
        np.array([0, -1, 2**31 - 1, -(2**31)], dtype=np.int32),
        np.array([0, -1, 2**40, -(2**62)], dtype=np.int64),
        np.arange(10, dtype=np.int64)[::-3],
        packed(np.array([5, -6, 7], dtype=np.int32)),
        packed(np.array([5, -6, 2**50], dtype=np.int64)),
    ],
    ids=["int32", "int64", "strided", "packed int32", "packed int64"],
)
def test_index_view_reads_int32_and_int64(array):
    assert view_items("index", array) == (array.tolist(), None)


def test_null_slots_read_as_none(null_slots):
    nulls = null_slots(2, 2)
    nulls[0, 1] = "kept"
    assert view_items("object", nulls)[0] == [None, "kept", None, None]
    assert view_items("object", nulls.T)[1] == [(0, None), (1, None), (2, "kept"), (3, None)]


EXPECTED = {"object": "an object array", "float64": "a float64 array", "int32": "an int32 array",
            "index": "an index array"}


@pytest.mark.parametrize(
    "kind, array",
    [
        ("object", np.zeros(3)),
        ("object", np.zeros(3, dtype=[("a", "O"), ("b", "O")])),
        ("float64", np.zeros(3, dtype=np.float32)),
        ("float64", np.zeros(3, dtype=">f8" if sys.byteorder == "little" else "<f8")),
        ("float64", np.zeros(3, dtype=np.int64)),
        ("int32", np.zeros(3, dtype=np.uint32)),
        ("int32", np.zeros(3, dtype=np.int64)),
        ("index", np.zeros(3, dtype=np.uint64)),
        ("index", np.zeros(3, dtype=np.int16)),
        ("index", np.zeros(3)),
    ],
)
def test_other_element_types_are_refused(kind, array):
    # Arrays come from Python code, which may hand back any dtype: a TypeError, not a fault.
    message = (f"expected {EXPECTED[kind]}, not an array of buffer format "
               f"'{memoryview(array).format}'")
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        view_items(kind, array)
    if kind != "index":
        with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
            view_store(kind, array, [0] * array.size)


def test_an_index_view_needs_one_dimension():
    with pytest.raises(ValueError,
                       match="^expected a one-dimensional index array, not one of 2 dimensions$"):
        view_items("index", np.zeros((2, 2), dtype=np.int32))


class Subclass(np.ndarray):
    pass


@pytest.mark.parametrize(
    "kind, obj, name",
    [
        ("float64", memoryview(np.zeros(3)), "memoryview"),
        ("float64", array.array("d", [1.0, 2.0]), "array.array"),
        ("int32", bytearray(8), "bytearray"),
    ],
    ids=["memoryview", "array.array", "bytearray"],
)
def test_only_numpy_arrays_are_viewed(kind, obj, name):
    # Buffers of the right layout are still no arrays: a caller that asked NumPy for one gets
    # a TypeError when Python code hands back something else.
    message = f"expected a numpy.ndarray, not {name}"
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        view_items(kind, obj)


def test_numpy_array_subclasses_are_viewed():
    cells = np.arange(4.0).view(Subclass)
    assert view_items("float64", cells)[0] == [0.0, 1.0, 2.0, 3.0]
    view_store("float64", cells, [5.0] * 4)
    assert cells.tolist() == [5.0] * 4


@pytest.mark.parametrize(
    "shape, asked, message",
    [
        ((4,), (3,), "an array of size 4 where size 3 was expected"),
        ((2, 2), (4,), "an array of shape (2, 2) where shape (4,) was expected"),
        ((4,), (1, 4), "an array of shape (4,) where shape (1, 4) was expected"),
        ((), (1,), "an array of shape () where shape (1,) was expected"),
        ((0,), (0, 3), "an array of shape (0,) where shape (0, 3) was expected"),
        ((2,), 3, "an array of size 2 where size 3 was expected"),
        ((3,), [2**62, 4], "an array of shape (3,) where shape (4611686018427387904, 4) was "
                           "expected"),
    ],
)
@pytest.mark.parametrize("kind", ["object", "float64", "int32"])
def test_a_writable_view_is_made_only_for_the_shape_asked_for(kind, shape, asked, message):
    target = np.zeros(shape, dtype={"object": object, "float64": np.float64,
                                    "int32": np.int32}[kind])
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        view_store(kind, target, [0] * target.size, asked)
    assert target.tolist() == np.zeros(shape).astype(target.dtype).tolist()


@pytest.mark.parametrize("kind", ["object", "float64", "int32", "index"])
def test_objects_without_a_buffer_raise_typeerror(kind):
    with pytest.raises(TypeError):
        view_items(kind, [1.0, 2.0])


@pytest.mark.parametrize(
    "kind, dtype, values",
    [
        ("float64", np.float64, [0.5 * k for k in range(12)]),
        ("int32", np.int32, [k - 3 for k in range(12)]),
        ("object", object, [f"v{k}" for k in range(12)]),
    ],
)
@pytest.mark.parametrize(
    "select",
    [lambda a: a, lambda a: a.T, lambda a: a[::-1, ::-2], lambda a: packed(a)[:, ::-1]],
    ids=["contiguous", "transposed", "strided", "packed"],
)
def test_writes_land_where_indexing_puts_them(kind, dtype, values, select):
    base = np.zeros((4, 3), dtype=dtype)
    target = select(base)
    view_store(kind, target, values[: target.size])
    assert target.flatten().tolist() == values[: target.size]


def test_a_shape_whose_entry_empties_it_is_read_as_it_was_then():
    # The entry is held while its __index__ drops the list's reference to it; the entries
    # gone by then are not read.
    target = np.zeros(2)
    view_store("float64", target, [1.0, 2.0], emptying_list(2, 7))
    assert target.tolist() == [1.0, 2.0]


def test_object_writes_own_the_new_element_and_release_the_old(null_slots):
    old, new = object(), object()
    cells = np.array([old, old], dtype=object)
    before_old, before_new = sys.getrefcount(old), sys.getrefcount(new)
    view_store("object", cells, [new, new])
    assert cells.tolist() == [new, new]
    assert sys.getrefcount(old) == before_old - 2 and sys.getrefcount(new) == before_new + 2
    nulls = null_slots(2)
    view_store("object", nulls, [old, new])
    assert nulls.tolist() == [old, new]


def test_a_writable_view_of_a_read_only_array_is_refused():
    frozen = np.zeros(3)
    frozen.setflags(write=False)
    with pytest.raises((BufferError, ValueError)):
        view_store("float64", frozen, [1.0, 2.0, 3.0])
    assert view_items("float64", frozen)[0] == [0.0, 0.0, 0.0]


@pytest.mark.parametrize(
    "use",
    [
        lambda a: view_items("float64", a),
        lambda a: view_store("float64", a, [1.0] * 4),
        lambda a: view_items("object", a),
        lambda a: view_store("float64", a, [1.0]),
        lambda a: view_store("float64", a, [1.0] * 2, (2,)),
    ],
    ids=["read", "written", "refused layout", "failed write", "refused shape"],
)
def test_the_buffer_is_released_with_the_view(use):
    # A buffer still held would keep a reference to its array.
    array = np.zeros(4)
    before = sys.getrefcount(array)
    try:
        use(array)
    except (TypeError, ValueError):
        pass
    assert sys.getrefcount(array) == before
