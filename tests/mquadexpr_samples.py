"""Sample matrix quadratic expressions for the tests: full and compact ones with quadratic,
linear and constant terms, the NumPy side of an operand, operands whose products leave the
quadratic class, and the recording subclass with the operands of the variant tables."""
import numpy as np
import scipy.sparse as sp

from quorixpy._arrayform import MLinExpr, MQuadExpr, MVar

from helpers import recording_subclass
from mlinexpr_oracle import make_vars, mvar, scalars
from mquadexpr_oracle import cells_of, cells_of_array, oracle_of


def full(shape, seed=0):
    """A full expression with quadratic, linear and constant terms in every cell."""
    rng = np.random.default_rng(seed)
    x, y = mvar(*shape), mvar(*shape)
    q = x * y * 1.0 if x.size > 1 or len(shape) > 2 else (x * y)._to_full()
    q = q * rng.integers(1, 5, size=shape).astype(float) if q.size else q
    return q + 2.0 * x + rng.integers(-3, 4, size=shape).astype(float)


def compact(triples=1, shape=()):
    """A compact expression of one element holding `triples` triples and a linear part."""
    q = MQuadExpr.zeros(shape)
    for k in range(triples):
        x, y = mvar(2), mvar(3)
        q._add_quadpart(x, np.arange(6.0).reshape(2, 3) + k, y)
    q += 2.0 * mvar(*shape) + 3.0 if q.size else 0.0
    return q


def expr(form, shape, seed=0):
    """An expression with quadratic, linear and constant terms: compact (one element, two
    triples) or full."""
    rng = np.random.default_rng(seed)
    if form == "compact":
        q = MQuadExpr.zeros(shape)
        for k in range(2):
            q._add_quadpart(mvar(2), rng.integers(1, 4, size=(2, 2)).astype(float), mvar(2))
        q += 2.0 * mvar(*shape) + 1.0
        return q
    x, y = mvar(*shape), mvar(*shape)
    q = MQuadExpr._from_mvar_times_mvar(x, y, force_full=True)
    q *= rng.integers(1, 4, size=shape).astype(float)
    return q + 3.0 * x - 1.0


def snapshot(q):
    return q._is_compact, cells_of(q)


FORMS = ["compact", "full"]
SHAPE = {"compact": (1,), "full": (3,)}


def numpy_side(operand):
    if isinstance(operand, MVar):
        return scalars(operand)
    if isinstance(operand, MLinExpr):
        full = operand._to_full() if operand._is_compact else operand
        return full._learr
    if isinstance(operand, MQuadExpr):
        return oracle_of(operand)
    if sp.issparse(operand):
        return operand.toarray()
    return operand


def nonlinear_operands():
    from quorixpy._core import NLExpr, _ExprTree
    v = make_vars(1)[0]
    return {"Var": v, "LinExpr": 2.0 * v + 1.0, "QuadExpr": v * v,
            "NLExpr": NLExpr(_ExprTree._from_sin(_ExprTree._from_var(v))),
            "MVar": mvar(3), "MLinExpr": 2.0 * mvar(3), "MQuadExpr": expr("full", (3,), seed=4)}


# ---- the recording subclass and the operands of the variant tables

Recording, calls = recording_subclass(MQuadExpr)
VARIANT_SHAPE = {"compact": (1, 1), "full": (2, 3)}


def recording(form):
    """An expression of the recording subclass with nothing recorded yet: compact of shape
    (1, 1) holding one triple, or full of shape (2, 3)."""
    q = expr("compact" if form == "compact" else "full", VARIANT_SHAPE[form])
    if form == "compact":
        q._concat_quadparts()
        r = Recording(quadparts=q._quadparts, ndle=q._ndle)
    else:
        r = Recording(qearr=q._qearr, ndle=q._ndle)
    calls.clear()
    return r


OPERANDS = {
    "number": lambda s: 2.0,
    "array": lambda s: np.full(s, 2.0),
    "larger array": lambda s: np.full((2, 3), 2.0),
    "sparse": lambda s: sp.csr_matrix(np.full(s, 2.0)),
    "MLinExpr": lambda s: 2.0 * mvar(*s) + 1.0,
    "QuadExpr": lambda s: make_vars(1)[0] * make_vars(1)[0],
    "compact MQuadExpr": lambda s: expr("compact", (1, 1)),
    "full MQuadExpr": lambda s: expr("full", (1, 1)),
    "right factor": lambda s: np.full((s[1], 1), 2.0),
    "right sparse factor": lambda s: sp.csr_matrix(np.full((s[1], 1), 2.0)),
    "wide right factor": lambda s: np.full((s[1], 3), 2.0),
    "left factor": lambda s: np.full((1, s[0]), 2.0),
    "left sparse factor": lambda s: sp.csr_matrix(np.full((1, s[0]), 2.0)),
    "tall left factor": lambda s: np.full((3, s[0]), 2.0),
}


# What a compact expression calls on itself to become full, and to copy its one triple.
TO_FULL = ["_to_full", "_extract_quadexpr", "_concat_quadparts"]
CONVERT = ["_convert_to_full", *TO_FULL]
PARTS = ["_copy_quadparts", "_concat_quadparts"]


def check_variant_calls(operator, kind, form, expected, keep_quad_compact):
    """`operator` applied to a recording expression of `form` and an operand of `kind` calls
    exactly the methods `expected` on the expression, and gives NumPy's cells."""
    q = recording("full" if form == "full" else "compact")
    operand = OPERANDS[kind](q.shape)
    if form == "compact, class keeping none":
        keep_quad_compact(0)
    expected_cells = cells_of_array(operator(oracle_of(q), numpy_side(operand)))
    calls.clear()
    result = operator(q, operand)
    assert calls == expected
    assert cells_of(result) == expected_cells
