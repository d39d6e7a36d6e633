"""MLinExpr addition and subtraction: e + o, o + e, e += o, e - o, o - e and e -= o over the
operand kinds, both forms of e and broadcast shapes, against NumPy's object arithmetic on the
same scalar expressions; the compact form kept where it can be, one stacked matrix part."""
import tracemalloc

import numpy as np
import pytest
import scipy.sparse as sp

from quorixpy._arrayform import MLinExpr, MVar
from quorixpy._core import LinExpr

from helpers import outcome_in_child, recording_subclass, run_python
from mlinexpr_oracle import cells_of, cells_of_array, make_vars, oracle_of, scalars
from mlinexpr_samples import BROKEN_CSR, broken_csr


def size_of(shape):
    return int(np.prod(shape, dtype=int))


def compact_expr(shape, v, seed=0):
    """A compact expression of `shape`: one matrix part over four variables and a constant."""
    rng = np.random.default_rng(seed)
    m = size_of(shape)
    A = sp.csr_matrix(rng.integers(-2, 3, size=(m, 4)).astype(float))
    x = MVar(np.array(v[4 * seed:4 * seed + 4], dtype=object))
    b = rng.integers(-5, 6, size=shape).astype(float)
    return MLinExpr(matmulparts=[(A, x)] if m else [], b=b)


def expr(form, shape, v, seed=0):
    e = compact_expr(shape, v, seed)
    return e if form == "compact" else e._to_full()


# operand kind -> (the operand of that shape, what NumPy adds in its place)
def operand(kind, shape, v):
    values = np.arange(1.0, size_of(shape) + 1.0).reshape(shape)
    if kind in ("compact", "full"):
        o = expr(kind, shape, v, seed=1)
        return o, oracle_of(o)
    if kind == "MVar":
        x = MVar(np.array(v[20:20 + size_of(shape)], dtype=object).reshape(shape))
        return x, scalars(x)
    if kind == "ndarray":
        return values, values
    if kind == "int ndarray":
        return values.astype(np.int64), values
    if kind in ("csr_matrix", "csr_array", "coo_array"):
        return getattr(sp, kind)(values), values
    if kind == "Var":
        return v[30], v[30]
    if kind == "LinExpr":
        le = LinExpr([2.0, -1.0], [v[30], v[31]]) + 4.0
        return le, le.copy()
    if kind == "number":
        return 2.5, 2.5
    if kind == "numpy float":
        return np.float64(-1.5), -1.5
    raise AssertionError(kind)


SHAPES = [(), (3,), (1, 3), (2, 1), (2, 3)]
SHAPED_KINDS = ["compact", "full", "MVar", "ndarray", "int ndarray", "csr_matrix", "csr_array",
                "coo_array"]
SCALAR_KINDS = ["Var", "LinExpr", "number", "numpy float"]
SPARSE_KINDS = {"csr_matrix", "csr_array", "coo_array"}


def allows_compact(shape):
    return len(shape) < 3 and sum(d > 1 for d in shape) <= 1


def operand_cases():
    for kind in SCALAR_KINDS:
        yield kind, None
    for kind in SHAPED_KINDS:
        for shape in SHAPES:
            if kind in SPARSE_KINDS and len(shape) != 2:
                continue
            if kind == "compact" and not allows_compact(shape):
                continue
            yield kind, shape


OPERANDS = list(operand_cases())
SELVES = [(form, shape) for form in ["compact", "full"] for shape in SHAPES
          if form == "full" or allows_compact(shape)]


def broadcast(*shapes):
    try:
        return np.broadcast_shapes(*shapes)
    except ValueError:
        return None


def sum_stays_compact(form, kind, shape, result_shape):
    """The compact result of e + o: self compact and the operand compact or made compact."""
    if form != "compact" or kind == "full":
        return False
    if kind in SCALAR_KINDS:
        return True
    if kind == "MVar" and not allows_compact(shape):
        return False
    return allows_compact(result_shape)


def ident(case):
    return "-".join(str(c) for c in case)


@pytest.mark.parametrize("form, shape", SELVES, ids=map(ident, SELVES))
@pytest.mark.parametrize("kind, o_shape", OPERANDS, ids=map(ident, OPERANDS))
@pytest.mark.parametrize("reflected", [False, True], ids=["e+o", "o+e"])
def test_sum_equals_numpy(v, form, shape, kind, o_shape, reflected):
    e = expr(form, shape, v)
    before = cells_of(e)
    o, oracle_o = operand(kind, o_shape or (), v)
    result_shape = broadcast(shape, o_shape or ())
    if result_shape is None:
        with pytest.raises(ValueError):
            o + e if reflected else e + o
        return
    result = o + e if reflected else e + o
    expected = oracle_o + oracle_of(e) if reflected else oracle_of(e) + oracle_o
    assert type(result) is MLinExpr and result is not e and result is not o
    assert cells_of(result) == cells_of_array(expected)
    assert result._is_compact == sum_stays_compact(form, kind, o_shape, result_shape)
    assert cells_of(e) == before


@pytest.mark.parametrize("form, shape", SELVES, ids=map(ident, SELVES))
@pytest.mark.parametrize("kind, o_shape", OPERANDS, ids=map(ident, OPERANDS))
def test_in_place_sum_equals_numpy_and_keeps_the_object(v, form, shape, kind, o_shape):
    e = expr(form, shape, v)
    expected = oracle_of(e)
    o, oracle_o = operand(kind, o_shape or (), v)
    if broadcast(shape, o_shape or ()) != shape:
        before = cells_of(e)
        with pytest.raises(ValueError):
            e += o
        assert cells_of(e) == before
        return
    target = e
    target += o
    assert target is e
    assert cells_of(e) == cells_of_array(expected + oracle_o)
    turns_full = kind == "full" or (kind == "MVar" and not allows_compact(o_shape))
    assert e._is_compact == (form == "compact" and not turns_full)


@pytest.mark.parametrize("form, shape", SELVES, ids=map(ident, SELVES))
@pytest.mark.parametrize("kind, o_shape", OPERANDS, ids=map(ident, OPERANDS))
@pytest.mark.parametrize("operation", ["e-o", "o-e", "e-=o"])
def test_difference_equals_numpy(v, form, shape, kind, o_shape, operation):
    e = expr(form, shape, v)
    oracle_e = oracle_of(e)
    o, oracle_o = operand(kind, o_shape or (), v)
    result_shape = broadcast(shape, o_shape or ())
    fits = result_shape == shape if operation == "e-=o" else result_shape is not None
    if not fits:
        with pytest.raises(ValueError):
            if operation == "e-=o":
                e -= o
            else:
                o - e if operation == "o-e" else e - o
        return
    if operation == "e-=o":
        target = e
        target -= o
        assert target is e
        expected = oracle_e - oracle_o
    elif operation == "o-e":
        target = o - e
        expected = oracle_o - oracle_e
    else:
        target = e - o
        expected = oracle_e - oracle_o
    assert type(target) is MLinExpr
    assert cells_of(target) == cells_of_array(expected)


DECLINED = [[1.0, 2.0], None, "text", object(), {1: 2}]


@pytest.mark.parametrize("keep", [1, 0])
@pytest.mark.parametrize("other", DECLINED, ids=repr)
def test_operands_of_other_kinds_are_declined(v, keep_compact, keep, other):
    keep_compact(keep)
    e = compact_expr((3,), v)
    assert e.__add__(other) is NotImplemented
    with pytest.raises(TypeError):
        e + other
    with pytest.raises(TypeError):
        other + e
    # the full branch converts self for good even when it declines
    assert e._is_compact == (keep == 1)
    f = compact_expr((3,), v)
    assert f.__iadd__(other) is NotImplemented
    assert f.__sub__(other) is NotImplemented
    assert f._is_compact == (keep == 1)


@pytest.mark.parametrize("kind", ["ndarray", "compact", "number"])
@pytest.mark.parametrize("operation", ["e+o", "o+e", "e+=o"])
def test_without_keep_compact_sums_are_full_and_convert_self(v, keep_compact, kind, operation):
    e = compact_expr((3,), v)
    o, oracle_o = operand(kind, (3,), v)
    expected = oracle_of(e) + oracle_o
    keep_compact(0)
    if operation == "e+=o":
        e += o
        result = e
    else:
        result = e + o if operation == "e+o" else o + e
    e_is_self = not (operation == "o+e" and kind == "compact")  # else o's operator runs
    assert not result._is_compact and e._is_compact != e_is_self
    assert cells_of(result) == cells_of_array(expected)


def test_isub_negates_before_anything_changes(v):
    e = compact_expr((2,), v)
    before = cells_of(e)
    with pytest.raises(TypeError):
        e -= [1.0, 2.0]
    assert cells_of(e) == before and e._is_compact


def test_a_number_text_goes_through_the_constants(v):
    # The compact branch of + converts the text with float(); the in-place addition hands it
    # to NumPy's addition, which refuses a text.
    e = compact_expr((2,), v)
    assert cells_of(e + "2.5") == cells_of(e + 2.5)
    with pytest.raises(TypeError):
        e += "2.5"
    full = compact_expr((2,), v)._to_full()
    with pytest.raises(TypeError):
        full + "2.5"


# ---- the compact road

def road(v, m=5, n=4, seed=0):
    rng = np.random.default_rng(seed)
    A = sp.random(m, n, density=0.5, format="csr", random_state=seed) + sp.eye(m, n)
    x = MVar(np.array(v[:n], dtype=object))
    b = rng.normal(size=m)
    return A.tocsr(), x, b


@pytest.mark.parametrize("reflected", [False, True])
def test_matrix_product_plus_constant_stays_one_compact_part(v, platform, reflected):
    A, x, b = road(v)
    calls_before = sum(platform.calls(name) for name, _ in platform.functions())
    Ax = A @ x
    e = b + Ax if reflected else Ax + b
    assert e._is_compact and len(e._matmulparts) == 1
    matrix, xx, constant = e._extract_Axb()
    assert isinstance(matrix, sp.csr_matrix) and matrix.dtype == np.float64
    assert (matrix != A).nnz == 0 and matrix is not Ax._matmulparts[0][0]
    assert list(xx._vararr) == list(x._vararr) and xx._vararr is not x._vararr
    assert np.array_equal(constant, b) and constant is not b
    assert np.array_equal(Ax._const, np.zeros(5))
    assert sum(platform.calls(name) for name, _ in platform.functions()) == calls_before


def test_joining_merges_parts_and_repeats_a_single_row(v):
    e = compact_expr((3,), v)
    e._add_matmul_part(sp.csr_matrix(np.ones((3, 2))), MVar(np.array(v[10:12], dtype=object)))
    scalar = compact_expr((), v, seed=2)
    expected = oracle_of(e) + oracle_of(scalar)
    result = e + scalar
    assert len(result._matmulparts) == 1
    A, x, _ = result._extract_Axb()
    assert A.shape == (3, 6 + 4)
    assert np.array_equal(A.toarray()[:, 6:], np.repeat(scalar._matmulparts[0][0].toarray(), 3, 0))
    assert list(x._vararr[6:]) == list(scalar._matmulparts[0][1]._vararr)
    assert cells_of(result) == cells_of_array(expected)


def test_sum_of_an_expression_with_itself_lists_each_variable_twice(v):
    e = compact_expr((3,), v)
    twice = e + e
    A, x, b = twice._extract_Axb()
    assert x.shape == (8,) and np.array_equal(b, 2 * e._const)
    assert cells_of(twice) == cells_of_array(2.0 * oracle_of(e))


def test_a_sum_without_elements_holds_no_part(v):
    one = compact_expr((1,), v)
    empty = MLinExpr.zeros(0)
    for result in (one + empty, empty + one):
        assert result.shape == (0,) and result._is_compact and result._matmulparts == []


@pytest.mark.parametrize("left, right, shape", [
    ((2, 1), (0,), (2, 0)),
    ((0,), (2, 1), (2, 0)),
    ((1, 0), (3, 1), (3, 0)),
    ((3, 1), (1, 0), (3, 0)),
])
def test_an_empty_sum_of_operands_with_several_elements_holds_no_part(v, left, right, shape):
    a, b = compact_expr(left, v), compact_expr(right, v, seed=1)
    before = cells_of(a), cells_of(b)
    for result in (a + b, a - b, b + a):
        assert result.shape == shape and result._is_compact and result._matmulparts == []
    assert (cells_of(a), cells_of(b)) == before
    x = MVar(np.array(v[:size_of(left)], dtype=object).reshape(left))
    y = MVar(np.array(v[10:10 + size_of(right)], dtype=object).reshape(right))
    assert (x + y).shape == (x - y).shape == shape


@pytest.mark.parametrize("operand", ["Var", "LinExpr", "one element"])
def test_in_place_sum_into_an_empty_expression_adds_no_part(v, operand):
    e = MLinExpr.zeros(0)
    o = {"Var": v[0], "LinExpr": LinExpr(2.0, v[1]) + 1.0,
         "one element": compact_expr((1,), v)}[operand]
    e += o
    assert e.shape == (0,) and e._is_compact and e._matmulparts == []


def test_compact_in_place_additions_append_parts_and_keep_handed_out_constants(v):
    e = MLinExpr.zeros(2)
    _, _, constant = e._extract_Axb()
    x = MVar(np.array(v[:2], dtype=object))
    operand = MLinExpr._from_mvar(x)
    e += operand
    e += v[5]
    e += LinExpr([3.0, 4.0], [v[6], v[7]]) + 5.0
    e += LinExpr() + 2.0
    e += 1.5
    assert e._is_compact and len(e._matmulparts) == 3
    assert e._const is constant and np.array_equal(constant, [8.5, 8.5])
    A_x, x_copy = e._matmulparts[0]
    assert A_x is not operand._matmulparts[0][0] and x_copy is not x
    assert list(x_copy._vararr) == list(x._vararr)
    assert np.array_equal(e._matmulparts[1][0].toarray(), [[1.0], [1.0]])
    assert np.array_equal(e._matmulparts[2][0].toarray(), [[3.0, 4.0], [3.0, 4.0]])
    assert len(operand._matmulparts) == 1


def test_in_place_sum_of_a_full_operand_turns_self_full(v):
    e = compact_expr((3,), v)
    f = compact_expr((3,), v, seed=1)._to_full()
    expected = oracle_of(e) + oracle_of(f)
    before = cells_of(f)
    e += f
    assert not e._is_compact and cells_of(e) == cells_of_array(expected)
    assert cells_of(f) == before


@pytest.mark.parametrize("form", ["compact", "full"])
def test_in_place_sum_with_itself_doubles(v, form):
    e = expr(form, (3,), v)
    expected = 2.0 * oracle_of(e)
    e += e
    assert cells_of(e) == cells_of_array(expected)


def test_full_in_place_sum_of_zero_touches_nothing(v):
    e = compact_expr((2,), v)._to_full()
    cells = list(e._learr)
    for zero in (0, 0.0, False):
        assert e._iadd_full_scalar(zero) is e
    assert all(a is b for a, b in zip(cells, e._learr))
    e._iadd_full_scalar(float("nan"))
    assert all(np.isnan(le.getConstant()) for le in e._learr)


@pytest.mark.parametrize("values, error", [
    (np.ones((3, 3)), ValueError),
    (np.array([1j, 2j, 3j]), TypeError),
    (np.array(["a", "b", "c"]), TypeError),
])
def test_full_constants_refused_before_anything_changes(v, values, error):
    e = compact_expr((3,), v)._to_full()
    before = cells_of(e)
    with pytest.raises(error):
        e._iadd_full_ndarray(values)
    assert cells_of(e) == before


def test_full_constants_broadcast_into_views(v):
    e = MLinExpr._zeros_full((2, 3))
    view = e[0:1]
    view += np.array([1, 2, 3])
    e += np.ones((2, 1))
    assert [le.getConstant() for le in e._learr.flat] == [2.0, 3.0, 4.0, 1.0, 1.0, 1.0]


# ---- faults

@pytest.mark.parametrize("form", ["compact", "full"])
def test_adding_a_shifted_view_of_itself_reads_the_old_cells(v, form):
    e = expr(form, (4,), v)
    oracle = oracle_of(e)
    e[1:] += e[:-1]
    oracle[1:] += oracle[:-1]
    assert cells_of(e) == cells_of_array(oracle)


# Many cells, so that the search for shared cells goes past its first table size.
@pytest.mark.parametrize("form", ["compact", "full"])
@pytest.mark.parametrize("key", [slice(None, None, -1), slice(0, 1), np.arange(40) % 7],
                         ids=["reversed", "one cell", "seven cells repeated"])
def test_adding_cells_of_itself_among_many_reads_the_old_cells(v, form, key):
    e = expr(form, (40,), v)
    oracle = oracle_of(e)
    e += e[key]
    oracle += oracle[key]
    assert cells_of(e) == cells_of_array(oracle)


@pytest.mark.parametrize("flags", [(), ("-O",)], ids=["asserts", "no asserts"])
def test_a_part_whose_rows_fit_no_element_count_is_refused_unchanged(flags):
    result = run_python("""
        import numpy as np, scipy.sparse as sp
        from quorixpy._arrayform import MLinExpr, MVar
        from quorixpy._core import Var
        x = MVar(np.array([Var(), Var()], dtype=object))
        bad = MLinExpr(matmulparts=[(sp.csr_matrix(np.ones((2, 2))), x)], b=np.zeros(3))
        e = MLinExpr.zeros(3)
        try:
            e += bad
        except ValueError as error:
            print("refused", e._const.tolist(), len(e._matmulparts))
    """, *flags)
    assert result.stdout.strip() == "refused [0.0, 0.0, 0.0] 0", result.stderr


def test_in_place_sum_of_a_linexpr_builds_no_dense_block(v):
    m, k = 20000, 50
    variables = make_vars(k)
    le = LinExpr(list(np.arange(1.0, k + 1.0)), variables)
    e = MLinExpr.zeros(m)
    tracemalloc.start()
    try:
        e += le
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    A = e._matmulparts[0][0]
    stored = A.data.nbytes + A.indices.nbytes + A.indptr.nbytes
    assert A.nnz == m * k and peak < 1.3 * stored
    assert np.array_equal(A[[0, m - 1]].toarray(), np.tile(np.arange(1.0, k + 1.0), (2, 1)))


def test_zero_coefficients_of_a_linexpr_are_not_stored(v):
    e = MLinExpr.zeros(2)
    e += LinExpr([0.0, 2.0, 0.0], v[:3])
    A, x, _ = e._extract_Axb()
    assert A.nnz == 2 and x.shape == (3,)
    assert np.array_equal(A.toarray(), [[0.0, 2.0, 0.0], [0.0, 2.0, 0.0]])


def test_joining_refuses_a_part_that_points_past_its_variables(v):
    x = MVar(np.array(v[:2], dtype=object))
    A = sp.csr_matrix((np.ones(2), np.array([0, 5]), np.array([0, 1, 2])), shape=(2, 2))
    bad = MLinExpr(matmulparts=[(A, x)], b=np.zeros(2))
    with pytest.raises(ValueError, match="out of range"):
        compact_expr((2,), v) + bad


@pytest.mark.parametrize("index_type", ["int32", "int64"])
@pytest.mark.parametrize("fault", BROKEN_CSR)
def test_joining_refuses_a_broken_part_with_value_error(v, fault, index_type):
    x = MVar(np.array(v[:2], dtype=object))
    bad = MLinExpr(matmulparts=[(broken_csr(fault, index_type), x)], b=np.zeros(2))
    with pytest.raises(ValueError):
        compact_expr((2,), v) + bad


def test_joining_refuses_index_arrays_it_cannot_read_with_value_error(v):
    A = sp.csr_matrix(np.eye(2))
    A.indices, A.indptr = A.indices.astype(np.int16), A.indptr.astype(np.int16)
    bad = MLinExpr(matmulparts=[(A, MVar(np.array(v[:2], dtype=object)))], b=np.zeros(2))
    with pytest.raises(ValueError, match="unexpected array types"):
        compact_expr((2,), v) + bad


@pytest.mark.parametrize("index_type", [np.int32, np.int64])
def test_joining_reads_arrays_that_are_not_plain_memory(v, index_type):
    e = compact_expr((3,), v)
    A, x, b = e._extract_Axb()
    strided = sp.csr_matrix(A.shape)
    for name in ("data", "indices", "indptr"):
        values = getattr(A, name)
        values = values.astype(index_type) if name != "data" else values
        setattr(strided, name, np.repeat(values, 2)[::2])
    other = MLinExpr(matmulparts=[(strided, x)], b=b.copy())
    assert cells_of(e + other) == cells_of_array(oracle_of(e) + oracle_of(other))


@pytest.mark.parametrize("index_type", [np.int32, np.int64])
def test_joining_reads_either_index_width(v, index_type):
    e = compact_expr((3,), v)
    A, x, b = e._extract_Axb()
    wide = sp.csr_matrix((A.data, A.indices.astype(index_type), A.indptr.astype(index_type)),
                         shape=A.shape)
    wide.indices, wide.indptr = wide.indices.astype(index_type), wide.indptr.astype(index_type)
    other = MLinExpr(matmulparts=[(wide, x)], b=b.copy())
    expected = oracle_of(e) + oracle_of(other)
    result = e + other
    assert len(result._matmulparts) == 1
    assert cells_of(result) == cells_of_array(expected)


# ---- the variants are looked up on the expression

Recording, calls = recording_subclass(MLinExpr)
VARIANT_SHAPE = {"compact": (1, 3), "full": (2, 3)}


def recording(form, v):
    """An expression of the recording subclass with nothing recorded yet: compact of shape
    (1, 3) with one matrix part, or full of shape (2, 3)."""
    form = "full" if form == "full" else "compact"
    e = expr(form, VARIANT_SHAPE[form], v)
    r = Recording(matmulparts=e._matmulparts, b=e._const) if e._is_compact else Recording(e._learr)
    calls.clear()
    return r


SUM_OPERATORS = {"+=": lambda e, o: e.__iadd__(o), "+": lambda e, o: e + o,
                 "-": lambda e, o: e - o}

SUM_OPERANDS = {
    "number": lambda s, v: 2.0,
    "array": lambda s, v: np.full(s, 2.0),
    "larger array": lambda s, v: np.full((2, 3), 2.0),
    "sparse": lambda s, v: sp.csr_matrix(np.full(s, 2.0)),
    "Var": lambda s, v: v[30],
    "LinExpr": lambda s, v: 2.0 * v[31] + 1.0,
    "MVar": lambda s, v: MVar(np.array(v[20:26], dtype=object).reshape(2, 3)[:s[0]]),
    "compact MLinExpr": lambda s, v: compact_expr(s, v, seed=2),
    "full MLinExpr": lambda s, v: compact_expr(s, v, seed=2)._to_full(),
}

TO_FULL = ["_to_full", "_concat_matmulparts"]

SUM_VARIANTS = [
    ("+=", "Var", "compact", ["_iadd_compact_var", "_add_matmul_part"]),
    ("+=", "LinExpr", "compact", ["_iadd_compact_linexpr", "_add_matmul_part"]),
    ("+=", "MVar", "compact",
     ["_iadd_compact_mlinexpr", "_iadd_compact_mlinexpr_compact", "_add_matmul_part"]),
    ("+=", "compact MLinExpr", "compact",
     ["_iadd_compact_mlinexpr", "_iadd_compact_mlinexpr_compact", "_add_matmul_part"]),
    ("+=", "full MLinExpr", "compact", ["_iadd_compact_mlinexpr", *TO_FULL]),
    ("+=", "number", "compact", []),
    ("+=", "number", "full", ["_convert_to_full", "_iadd_full_scalar"]),
    ("+=", "array", "full", ["_convert_to_full", "_iadd_full_ndarray"]),
    ("+=", "sparse", "full", ["_convert_to_full", "_iadd_full_ndarray"]),
    ("+=", "LinExpr", "full", ["_convert_to_full", "_iadd_full_mlinexpr"]),
    ("+=", "compact MLinExpr", "full", ["_convert_to_full", "_iadd_full_mlinexpr"]),
    ("+=", "number", "compact, class keeping none",
     ["_convert_to_full", *TO_FULL, "_iadd_full_scalar"]),
    ("+", "array", "compact",
     ["_add_compact_mlinexpr", "_add_compact_mlinexpr_compact", "_concat_matmulparts"]),
    ("+", "sparse", "compact",
     ["_add_compact_mlinexpr", "_add_compact_mlinexpr_compact", "_concat_matmulparts"]),
    ("+", "larger array", "compact", ["_add_compact_mlinexpr", *TO_FULL]),
    ("+", "MVar", "compact",
     ["_add_compact_mlinexpr", "_add_compact_mlinexpr_compact", "_concat_matmulparts"]),
    ("+", "full MLinExpr", "compact", ["_add_compact_mlinexpr", *TO_FULL]),
    ("+", "number", "compact", ["_copy_compact", "_concat_matmulparts"]),
    ("+", "number", "full", ["_convert_to_full", "_copy_full", "_convert_to_full"]),
    ("+", "array", "full", ["_convert_to_full", "_add_full_ndarray"]),
    ("+", "sparse", "full", ["_convert_to_full", "_add_full_ndarray"]),
    ("+", "compact MLinExpr", "full", ["_convert_to_full", "_add_full_mlinexpr"]),
    ("+", "MVar", "full", ["_convert_to_full", "_add_full_mlinexpr"]),
    ("+", "compact MLinExpr", "compact, class keeping none",
     ["_convert_to_full", *TO_FULL, "_add_full_mlinexpr"]),
    ("-", "MVar", "full", ["_convert_to_full", "_add_full_mlinexpr"]),
]


@pytest.mark.parametrize("op, kind, form, expected", SUM_VARIANTS,
                         ids=[" ".join(row[:3]) for row in SUM_VARIANTS])
def test_sums_call_the_variants_of_the_object(v, keep_compact, op, kind, form, expected):
    e = recording(form, v)
    operand = SUM_OPERANDS[kind](e.shape, v)
    if form == "compact, class keeping none":
        keep_compact(0)
    calls.clear()
    SUM_OPERATORS[op](e, operand)
    assert calls == expected


# ---- elements that are no expressions


@pytest.mark.parametrize("operation", [
    lambda e, x: e.__iadd__(x),
    lambda e, x: x + e,
    lambda e, x: e.__iadd__(MLinExpr(np.zeros(2))),
    lambda e, x: e.__iadd__(e),
], ids=["e += x", "x + e", "e += numbers", "e += e"])
def test_an_expression_of_numbers_refuses_them_as_expressions(v, operation):
    e, x = MLinExpr(np.zeros(2)), MVar(np.array(v[:2], dtype=object))
    with pytest.raises(TypeError, match="^Cannot convert float to quorixpy._scalar.LinExpr$"):
        operation(e, x)


class ColumnsOnce(tuple):
    """A matrix shape whose column count reads as it is once, and as `later` from then on."""

    def __new__(cls, shape, later=-1):
        self = super().__new__(cls, shape)
        self.later, self.reads = later, 0
        return self

    def __getitem__(self, index):
        if index == 1:
            self.reads += 1
            if self.reads > 1:
                return self.later
        return tuple.__getitem__(self, index)


def empty_csr(rows, shape):
    A = sp.csr_matrix((np.zeros(0), np.zeros(0, np.int32), np.zeros(rows + 1, np.int32)),
                      shape=(rows, 3))
    A._shape = shape
    return A


def joined_with(A, v):
    e = MLinExpr.zeros(2)
    e._matmulparts = [(A, MVar(np.array(v[:1], dtype=object)))]
    return e + compact_expr((2,), v)


@pytest.mark.parametrize("use", [
    # The left product checks the matrix for its typed transpose, then reads the shape again.
    lambda v: MVar(np.array(v[:1], dtype=object)) @ empty_csr(1, ColumnsOnce((1, 3))),
    lambda v: joined_with(empty_csr(2, (2, -1)), v),
], ids=["left product", "joining"])
def test_a_matrix_part_of_a_negative_column_count_is_refused(v, use):
    with pytest.raises(ValueError, match="^a sparse matrix of -1 columns$"):
        use(v)


def test_a_left_product_whose_column_count_grows_past_32_bits_after_the_check_goes_to_scipy(v):
    # The typed transpose would size its row offsets from the count it reads; SciPy takes the
    # shape as the tuple holds it.
    A = sp.csr_matrix(np.array([[1.0, 0.0, 2.0]]))
    A._shape = ColumnsOnce((1, 3), later=1 << 40)
    (stored, _), = (MVar(np.array(v[:1], dtype=object)) @ A)._matmulparts
    assert stored.shape == (3, 1) and stored.toarray().tolist() == [[1.0], [0.0], [2.0]]


# ---- arrays that lie about their size


@pytest.mark.parametrize("code, outcome", [
    ("e = MLinExpr(lying(constants(2), shape=(1,)))\ne += np.ones(1)",
     "ValueError: an array of size 1 where size 2 was expected"),
    ("e = MLinExpr(lying(constants(2), shape=(1,)))\ne += MLinExpr(constants(1))",
     "ValueError: an array of size 1 where size 2 was expected"),
    ("e = MLinExpr(lying(constants(2), shape=(4096,)))\ne += e",
     "ValueError: an array of size 4096 where size 2 was expected"),
], ids=["numbers", "expressions", "itself"])
def test_in_place_sums_take_their_sizes_from_the_buffers(code, outcome):
    assert outcome_in_child(code) == outcome


# ---- arrays rewritten after their check


def test_compact_sum_stacks_the_row_offsets_it_checked():
    # Reading the second block's dtype rewrites a row offset of the first block after its
    # check: the stacking follows the checked offsets and stays within the arrays it sized.
    outcome = outcome_in_child("""
import scipy.sparse as sp
A1 = sp.csr_matrix(np.array([[1.0, 2.0], [3.0, 0.0]]))
A2 = sp.csr_matrix(np.array([[1.0], [2.0]]))
armed = []


class Rewriting(np.ndarray):
    @property
    def dtype(self):
        if armed:
            A1.indptr[2] = 1 << 20
        return np.ndarray.dtype.__get__(self)


A2.data = np.asarray(A2.data).view(Rewriting)
e1 = MLinExpr(matmulparts=[(A1, MVar(variables(2)))], b=np.zeros(2))
e2 = MLinExpr(matmulparts=[(A2, MVar(variables(1)))], b=np.zeros(2))
armed.append(True)
(A, _), = (e1 + e2)._matmulparts
print(A.toarray().tolist())
""")
    assert outcome == "[[1.0, 2.0, 1.0], [3.0, 0.0, 2.0]]\nok"
