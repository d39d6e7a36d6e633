"""MVar: matrix products with numeric matrices on either side, and its linear expression."""
import numpy as np
import pytest
import scipy.sparse as sp

from quorixpy._arrayform import MLinExpr, MVar

from mlinexpr_oracle import cells_of, cells_of_array, mvar, scalars


@pytest.fixture
def recorded(monkeypatch):
    """Records the keyword calls of the two product factories instead of running them."""
    calls = []

    def factory(name):
        def record(cls, **kwargs):
            calls.append((name, kwargs))
            return name

        return classmethod(record)

    for name in ("_from_matmul_left", "_from_matmul_right"):
        monkeypatch.setattr(MLinExpr, name, factory(name))
    return calls


@pytest.mark.parametrize("other", [np.ones((3, 2)), sp.csr_matrix(np.ones((3, 2))),
                                   sp.coo_array(np.ones((3, 2))), np.array(2.0)])
def test_matmul_hands_numeric_matrices_to_the_factories(recorded, other):
    x = mvar(3)
    assert (x @ other, x.__rmatmul__(other)) == ("_from_matmul_left", "_from_matmul_right")
    assert recorded == [("_from_matmul_left", {"x": x, "A": other}),
                        ("_from_matmul_right", {"A": other, "x": x})]


def test_array_on_the_left_defers_to_the_reflected_product(recorded):
    x, A = mvar(3), np.ones((2, 3))
    assert A @ x == "_from_matmul_right"
    assert recorded[0][1]["A"] is A


@pytest.mark.parametrize("scalar", [2.0, 3, "2.5", np.float64(1.0)])
def test_matmul_with_a_number_is_refused(scalar):
    x = mvar(3)
    for product in (lambda: x @ scalar, lambda: x.__rmatmul__(scalar)):
        with pytest.raises(ValueError, match="^Input operand does not have enough dimensions$"):
            product()


@pytest.mark.parametrize("other", ["text", [1.0, 2.0, 3.0], None, object()])
def test_matmul_declines_other_operands(other):
    x = mvar(3)
    assert x.__matmul__(other) is NotImplemented
    assert x.__rmatmul__(other) is NotImplemented
    with pytest.raises(TypeError, match="MVar"):
        x @ other


def test_matmul_of_a_zero_dimensional_variable_is_a_shape_error():
    with pytest.raises(ValueError, match="not enough dimensions"):
        mvar() @ np.ones(1)


@pytest.mark.parametrize("a_shape, x_shape", [((4, 3), (3,)), ((2, 3), (3, 2)), ((3,), (3,))])
def test_products_equal_numpy(a_shape, x_shape):
    A = np.arange(np.prod(a_shape), dtype=float).reshape(a_shape) - 2.0
    x = mvar(*x_shape)
    assert cells_of(A @ x) == cells_of_array(A @ scalars(x))
    assert cells_of(sp.csr_matrix(np.atleast_2d(A)) @ x) == cells_of_array(
        np.atleast_2d(A) @ scalars(x))
    xt = MVar(x._vararr.T)
    At = A.T
    assert cells_of(xt @ At) == cells_of_array(scalars(xt) @ At)


def test_products_leave_the_variables_alone():
    x = mvar(2, 2)
    arr = x._vararr.copy()
    np.ones((3, 2)) @ x
    x @ sp.csr_matrix(np.ones((2, 3)))
    assert x._vararr.shape == (2, 2) and all(a is b for a, b in zip(x._vararr.flat, arr.flat))
