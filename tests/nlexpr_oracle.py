"""Nonlinear matrix expressions read as plain data: each expression tree as a nested tuple
(operator, children...), with constants as floats and variables as "x<column>", so that results
compare with expectations built by NumPy on object arrays of the same forms."""
import numpy as np

from quorixpy._core import NLExpr

from mlinexpr_oracle import mvar


def form(tree):
    """The tree as a nested tuple."""
    if tree._op == "constant":
        return tree._value
    if tree._op == "variable":
        return f"x{tree._value._colno}"
    return (tree._op, *(form(child) for child in tree._children))


def forms(expr):
    """(shape, forms of the elements in row-major order) of an MNLExpr."""
    return expr.shape, [form(nle._root) for nle in expr._nlearr.flat]


def nl(*shape, start=0):
    """The nonlinear expression of a fresh MVar: element i is the variable x<start + i>."""
    return mvar(*shape, start=start).nl


def names(*shape, start=0):
    """The forms that `nl(*shape, start=start)` holds, as an object array of its shape."""
    n = int(np.prod(shape))
    return object_array([f"x{start + i}" for i in range(n)], shape)


def object_array(items, shape):
    """An object array of `shape` holding the items (tuples stay single elements)."""
    arr = np.empty(len(items), dtype=object)
    for i, item in enumerate(items):
        arr[i] = item
    return arr.reshape(shape)


def nlexprs(trees):
    """An object array of new NLExpr objects around the trees of an object array."""
    return object_array([NLExpr(t) for t in trees.flat], trees.shape)


def combined(op, left, right):
    """(shape, forms) of op applied to the broadcast pairs of two object arrays of forms."""
    lb, rb = np.broadcast_arrays(left, right)
    return lb.shape, [(op, a, b) for a, b in zip(lb.flat, rb.flat)]

