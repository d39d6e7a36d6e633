"""MQuadExpr as a whole: sums over axes against NumPy, the values of both forms, and clearing."""
import numpy as np
import pytest

from quorixpy._arrayform import MQuadExpr, MVar
from quorixpy._core import LinExpr
from quorixpy._exception import QuorixError

from mquadexpr_oracle import cells_of, cells_of_array, oracle_of
from mquadexpr_samples import compact, full


@pytest.mark.parametrize("shape, axis", [
    ((2, 2), None), ((2, 3), 0), ((2, 3), 1), ((2, 3), -1), ((2, 3), (0, 1)), ((2, 3), (0, 0)),
    ((2, 3), ()), ((), None), ((0,), None), ((2, 0), 1),
])
def test_sums_against_numpy(shape, axis):
    q = full(shape) if 0 not in shape else MQuadExpr._zeros_full(shape)
    before = cells_of(q)
    r = q.sum(axis)
    numpy_axis = 0 if axis == (0, 0) else axis  # NumPy refuses a repeated axis
    expected = (oracle_of(q).sum(axis=numpy_axis) if q.size
                else np.zeros(np.zeros(shape).sum(axis=numpy_axis).shape))
    assert not r._is_compact and cells_of(r) == cells_of_array(expected)
    r[...] = 0.0
    assert cells_of(q) == before


@pytest.mark.parametrize("axis, text", [(2, "2"), ((0, 2), "(0, 2)"), (-3, "-3")])
def test_sums_over_axes_that_do_not_exist(axis, text):
    q = full((2, 3))
    with pytest.raises(QuorixError) as info:
        q.sum(axis)
    assert (info.value.errno, info.value.message) == (-1, "Invalid axis specifications: " + text)
    with pytest.raises(TypeError):
        q.sum(axis=[0])


def test_sum_of_a_compact_expression_is_full():
    q = compact(2, shape=(1,))
    r = q.sum()
    assert not q._is_compact and not r._is_compact and r.shape == ()


def test_values_of_both_forms(solved):
    x = MVar(np.array(solved.getVars(), dtype=object))
    values = x.X
    Q = np.arange(9.0).reshape(3, 3)
    q = MQuadExpr._from_quadfun(x, Q, x, np.ones(3), x, 2.0)
    expected = values @ Q @ values + values.sum() + 2.0
    assert q._is_compact and np.allclose(q.getValue(), expected)
    assert np.allclose(q._to_full().getValue(), expected)
    p = x * x + 1.0
    assert np.allclose(p.getValue(), values * values + 1.0)


@pytest.mark.parametrize("make", [lambda: compact(2, shape=(1, 1)), lambda: full((2, 3)),
                                  lambda: MQuadExpr._zeros_full((0, 3))],
                         ids=["compact", "full", "empty"])
def test_clear_keeps_form_shape_and_cells(make):
    q = make()
    cells = [] if q._is_compact else list(q._qearr.flat)
    form = q._is_compact
    assert q.clear() is None
    assert q._is_compact == form and all(c == (0.0, {}, {}) for c in cells_of(q)[1])
    assert not np.any(q._getConstant())
    if form:
        assert q._quadparts == []
    else:
        assert list(q._qearr.flat) == cells


def test_clear_of_a_view_clears_the_shared_cells():
    q = full((3,))
    q[0:2].clear()
    assert cells_of(q)[1][:2] == [(0.0, {}, {})] * 2 and cells_of(q)[1][2] != (0.0, {}, {})
    with pytest.raises(TypeError, match="Cannot convert"):
        MQuadExpr._clear_quad_array(np.array([LinExpr()], dtype=object))
