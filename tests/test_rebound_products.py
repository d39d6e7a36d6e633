"""Full matrix products of MLinExpr and MQuadExpr whose expression is rebound while they run: a
profile hook gives the expression the state of one of another shape at the k-th call of a
Python function, for every k the product has. The product is then the one of either state, or
the ValueError of a shape mismatch; never a SystemError."""
import re
import sys

import numpy as np
import pytest
import scipy.sparse as sp

from quorixpy._arrayform import MLinExpr, MQuadExpr, MVar
from quorixpy._core import LinExpr, QuadExpr

import mlinexpr_oracle
import mquadexpr_oracle
from mlinexpr_oracle import make_vars, mvar
from mlinexpr_samples import expr

VARIABLES = make_vars(40)


def quadratic(shape, seed, form="full"):
    """x * y scaled, plus b + A x; compact (of one element) or full."""
    x = mvar(*shape, start=seed, variables=VARIABLES)
    y = mvar(*shape, start=seed + 10, variables=VARIABLES)
    q = MQuadExpr._from_mvar_times_mvar(x, y, force_full=form == "full")
    q *= float(seed + 2)
    q += expr(form, shape, seed, variables=VARIABLES, start=seed)
    return q


# Every read of `_learr` is a Python call that the hook sees. MQuadExpr needs none: the product
# of its linear part calls SciPy's issparse between the shape test and the walk; and reading its
# `_qearr` through Python code would let the hook rebind it between that read and the read of
# `_ndle`, which the invariants of the class refuse with a bare AssertionError.
class WatchedLinear(MLinExpr):
    _learr = property(lambda self: vars(self)["_learr"],
                      lambda self, value: vars(self).__setitem__("_learr", value))


# Cells of subclasses of the core's types, whose products are NumPy's object products.
class LinExprCell(LinExpr):
    pass


class QuadExprCell(QuadExpr):
    pass


CLASSES = {
    # class: (builder, class of the expression rebound, its cell field and cell class, cells)
    "MLinExpr": (lambda shape, seed, form="full": expr(form, shape, seed, variables=VARIABLES,
                                                      start=seed),
                 WatchedLinear, "_learr", LinExprCell, mlinexpr_oracle.cells_of),
    "MQuadExpr": (quadratic, MQuadExpr, "_qearr", QuadExprCell, mquadexpr_oracle.cells_of),
}

OPERANDS = {
    "ndarray": lambda shape: np.arange(1.0, np.prod(shape) + 1).reshape(shape),
    "sparse": lambda shape: sp.csr_matrix(np.arange(1.0, np.prod(shape) + 1).reshape(shape)),
    "MVar": lambda shape: mvar(*shape, start=30, variables=VARIABLES),
    "MLinExpr": lambda shape: expr("full", shape, 20, variables=VARIABLES, start=20),
}

# (form, side): the expression's shape, the operand's, and those of the two states rebound:
# one whose product has another outer length, one whose inner length differs. A compact
# expression meets a product that turns it into the full form in place first.
SHAPES = {
    ("full", "left"): ((3, 2), (2, 4), {"outer": (5, 2), "inner": (3, 3)}),
    ("full", "right"): ((2, 3), (4, 2), {"outer": (2, 5), "inner": (3, 3)}),
    ("compact", "left"): ((1,), (1, 4), {"outer": (2, 1), "inner": (3,)}),
    ("compact", "right"): ((1,), (4, 1), {"outer": (1, 2), "inner": (3,)}),
}

# Cells of subclasses take NumPy's product, whatever the numeric operand's kind: the sparse one
# meets them in its dense array.
CASES = [(cls, form, side, kind, rebound, cells)
         for cls in CLASSES
         for form in ("full", "compact")
         for side in ("left", "right")
         for kind in (["ndarray", "sparse"] if cls == "MQuadExpr" else OPERANDS)
         for rebound in ("outer", "inner")
         for cells in (["core"] if kind == "sparse" else ["core", "subclass"])]

# The messages of the shape test, of the walk and of NumPy's object product.
SHAPE_MISMATCH = re.compile(r"Mismatching inner dimensions \d+ vs\. \d+$"
                            r"|Mismatching product shape \([\d, ]*\) vs\. \([\d, ]*\)$"
                            r"|matmul: Input operand \d has a mismatch in its core dimension")


def outcome(cells_of, compute):
    """The cells of what compute() returns, or the type and message of its error."""
    try:
        return repr(cells_of(compute()))
    except Exception as error:
        return type(error), str(error)


def outcomes_with_rebinding(cls, field, compute, make, state, cells_of):
    """The outcome of compute(e) for each k, e an expression of cls holding the state of make()
    that the profile hook gives `state` at the k-th call of a Python function, if e is in the
    full form then (the calls before a compact e turns full are skipped)."""

    def run(k):
        e = cls.__new__(cls)
        vars(e).update(vars(make()))
        calls, first_full = 0, None

        def hook(frame, event, arg):
            nonlocal calls, first_full
            if event != "call":
                return
            calls += 1
            if first_full is None and vars(e).get(field) is not None:
                first_full = calls
            if calls == k and first_full is not None:
                vars(e).update(state)

        sys.setprofile(hook)
        try:
            result = outcome(cells_of, lambda: compute(e))
        finally:
            sys.setprofile(None)
        return result, calls, first_full

    _, calls, first_full = run(0)
    assert first_full is not None, "the expression never turned full"
    return [run(k)[0] for k in range(first_full, calls + 1)]


@pytest.mark.parametrize("cls, form, side, kind, rebound, cells", CASES,
                         ids=["-".join(case) for case in CASES])
def test_a_product_is_of_either_state_or_refused_as_a_shape_mismatch(
        keep_compact, cls, form, side, kind, rebound, cells):
    build, rebound_cls, field, cell_cls, cells_of = CLASSES[cls]
    shape, operand_shape, rebound_shapes = SHAPES[form, side]
    if cls == "MLinExpr" and form == "compact":
        keep_compact(0)  # the operator turns the expression full in place

    def fresh(e):
        """A copy of e, its cells of cell_cls where asked for and e is full."""
        e = e.copy()
        if cells == "subclass" and not e._is_compact:
            flat = getattr(e, field).reshape(-1)
            copies = np.empty(len(flat), dtype=object)
            for k, cell in enumerate(flat):
                copies[k] = cell_cls(cell)
            setattr(e, field, copies.reshape(e.shape))
        return e

    original = build(shape, 0, form)
    other = build(rebound_shapes[rebound], 7)
    operand = OPERANDS[kind](operand_shape)

    def compute(e):
        return e @ operand if side == "left" else operand @ e

    products = {outcome(cells_of, lambda: compute(fresh(e))) for e in (original, other)}
    outcomes = outcomes_with_rebinding(rebound_cls, field, compute, lambda: fresh(original),
                                       dict(vars(fresh(other))), cells_of)
    refusals = [value for value in outcomes if value not in products]
    for value in refusals:
        assert value[0] is ValueError and SHAPE_MISMATCH.match(value[1]), value
    # A state of another inner length may give the refusal of its own product.
    if rebound == "outer":
        assert refusals, "no call of the product fell between its shape test and its walk"
