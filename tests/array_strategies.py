"""Hypothesis strategies for comparing the matrix classes with NumPy: shapes (0-d and zero-size
included), NumPy keys of every kind for a shape, operand shapes that broadcast, and small whole
numbers as values, so that sums of coefficients compare exactly."""
import numpy as np
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

# A fixed, modest budget: the suite also runs under the sanitizers, and a derandomized run
# checks the same examples every time.
PROPERTY = settings(
    max_examples=30,
    deadline=None,
    derandomize=True,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture],
)

MAX_SIDE = 3
BLOCK = MAX_SIDE ** 3  # elements of the largest shape: operands take their objects block by block
shapes = hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=MAX_SIDE)
numbers = st.integers(-3, 3).map(float)
nonzero_numbers = numbers.filter(bool)


def size_of(shape):
    return int(np.prod(shape, dtype=np.int64))


def pool_array(pool, shape, start=0):
    """An object array of `shape` holding the objects of `pool` from `start` in row-major
    order."""
    arr = np.empty(size_of(shape), dtype=object)
    arr[:] = pool[start:start + arr.size]
    return arr.reshape(shape)


def broadcast_pairs(max_dims=3):
    """(left shape, right shape) that broadcast against each other."""
    return hnp.mutually_broadcastable_shapes(
        num_shapes=2, min_dims=0, max_dims=max_dims, min_side=0, max_side=MAX_SIDE
    ).map(lambda b: b.input_shapes)


@st.composite
def _mixed_key(draw, shape):
    """A tuple over some leading axes of ints, stepped slices and integer lists of one common
    length, with None inserted somewhere and an Ellipsis after them now and then."""
    count = draw(st.integers(0, len(shape)))
    list_length = draw(st.integers(0, 2))
    parts = []
    for side in shape[:count]:
        kinds = [st.slices(side)]
        if side:
            index = st.integers(-side, side - 1)
            kinds += [index, index.map(np.int64),
                      st.lists(index, min_size=list_length, max_size=list_length)]
        parts.append(draw(st.one_of(kinds)))
    if draw(st.booleans()):
        parts.insert(draw(st.integers(0, len(parts))), None)
    if draw(st.booleans()):
        parts.append(Ellipsis)
    return tuple(parts)


@st.composite
def _mask_key(draw, shape):
    """A boolean mask over the leading axes (all of them for a 0-d shape; a list now and then
    for one axis), or such a mask as the second item of a tuple after a slice."""
    leading = draw(st.integers(min(1, len(shape)), len(shape)))
    if leading >= 2 and draw(st.booleans()):
        return (slice(None), draw(hnp.arrays(np.bool_, shape[1:leading])))
    mask = draw(hnp.arrays(np.bool_, shape[:leading]))
    return mask.tolist() if leading == 1 and draw(st.booleans()) else mask


def keys(shape):
    """Keys that NumPy accepts for an array of `shape`."""
    kinds = [
        hnp.basic_indices(shape, min_dims=0, allow_newaxis=True, allow_ellipsis=True),
        _mixed_key(shape),
        _mask_key(shape),
    ]
    if shape and all(shape):
        kinds.append(hnp.integer_array_indices(
            shape, result_shape=hnp.array_shapes(min_dims=0, max_dims=2, max_side=MAX_SIDE)))
    return st.one_of(kinds)


def broadcasting_to(shape):
    """Shapes of values that broadcast to `shape` without changing it."""
    return hnp.broadcastable_shapes(shape, max_dims=len(shape), min_side=0).filter(
        lambda value: np.broadcast_shapes(shape, value) == shape)


def sum_axes(shape):
    """The axes to sum an array of `shape` over: None, or one counted from either end."""
    return st.sampled_from([None] + [a for n in range(len(shape)) for a in (n, n - len(shape))])


def shapes_and_keys():
    return shapes.flatmap(lambda shape: st.tuples(st.just(shape), keys(shape)))


@st.composite
def matmul_pairs(draw):
    """(left shape, right shape) of a matrix product of vectors and matrices."""
    m, k, n = (draw(st.integers(0, MAX_SIDE)) for _ in range(3))
    left = draw(st.sampled_from([(k,), (m, k)]))
    right = draw(st.sampled_from([(k,), (k, n)]))
    return left, right


@st.composite
def broadcasting_views(draw, shape):
    """Keys of basic views of an array of `shape` whose shape broadcasts to it: axes reversed,
    cut to their first element or dropped in front by an integer."""
    dropped = draw(st.integers(0, len(shape))) if all(shape) else 0
    key = [draw(st.integers(0, side - 1)) for side in shape[:dropped]]
    for side in shape[dropped:]:
        kinds = [slice(None), slice(None, None, -1)] + ([slice(0, 1)] if side else [])
        key.append(draw(st.sampled_from(kinds)))
    return tuple(key)


@st.composite
def number_arrays(draw, shape, elements=numbers):
    """Arrays of whole numbers of `shape`: float64 or int64, contiguous, reversed or strided."""
    dtype = draw(st.sampled_from([np.float64, np.int64]))
    if dtype is np.int64:
        elements = elements.map(int)
    layout = draw(st.sampled_from(["contiguous", "reversed", "strided"]))
    if layout == "strided" and shape:
        wide = draw(hnp.arrays(dtype, shape[:-1] + (2 * shape[-1],), elements=elements))
        return wide[..., ::2]
    arr = draw(hnp.arrays(dtype, shape, elements=elements))
    return arr[::-1] if layout == "reversed" and shape else arr


def number_operands(shape, elements=numbers):
    """A number, or an array of numbers of `shape`."""
    return number_arrays(shape, elements) | elements


@st.composite
def matrix_factors(draw, shape):
    """(array of numbers of `shape`, whether to give it as a sparse matrix), for a matrix
    product: a 2-d one is sparse now and then."""
    sparse = len(shape) == 2 and draw(st.booleans())
    return draw(number_arrays(shape)), sparse
