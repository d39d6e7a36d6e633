"""The runtime's typed array views, through the probes of the test platform: every layout
NumPy makes reads in row-major order, writes land where NumPy indexing puts them, and arrays of
another element type are refused."""
import sys

import numpy as np
import pytest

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


@pytest.mark.parametrize(
    "kind, array, message",
    [
        ("object", np.zeros(3), "unexpected layout of an object array"),
        ("object", np.zeros(3, dtype=[("a", "O"), ("b", "O")]),
         "unexpected layout of an object array"),
        ("float64", np.zeros(3, dtype=np.float32), "unexpected layout of a float64 array"),
        ("float64", np.zeros(3, dtype=">f8" if sys.byteorder == "little" else "<f8"),
         "unexpected layout of a float64 array"),
        ("float64", np.zeros(3, dtype=np.int64), "unexpected layout of a float64 array"),
        ("int32", np.zeros(3, dtype=np.uint32), "unexpected layout of an int32 array"),
        ("int32", np.zeros(3, dtype=np.int64), "unexpected layout of an int32 array"),
        ("index", np.zeros((2, 2), dtype=np.int32), "unexpected layout of an index array"),
        ("index", np.zeros(3, dtype=np.uint64), "unexpected layout of an index array"),
        ("index", np.zeros(3, dtype=np.int16), "unexpected layout of an index array"),
        ("index", np.zeros(3), "unexpected layout of an index array"),
    ],
)
def test_other_element_types_are_refused(kind, array, message):
    with pytest.raises(SystemError, match=f"^{message}$"):
        view_items(kind, array)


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
    ],
    ids=["read", "written", "refused layout", "failed write"],
)
def test_the_buffer_is_released_with_the_view(use):
    # A buffer still held would keep a reference to its array.
    array = np.zeros(4)
    before = sys.getrefcount(array)
    try:
        use(array)
    except (SystemError, ValueError):
        pass
    assert sys.getrefcount(array) == before
