"""Matrix quadratic expressions compared cell by cell: each cell as (constant, {variable:
coefficient}, {unordered variable pair: coefficient}) with equal terms summed and zero
coefficients dropped, against the same operation done by NumPy on object arrays of the scalar
objects."""
import numpy as np

from quorixpy._core import LinExpr, QuadExpr, Var

from mlinexpr_oracle import terms_of as linear_terms_of


def pair(v, w):
    return tuple(sorted((id(v), id(w))))


def terms_of(obj):
    """(constant, linear terms, quadratic terms) of a number, Var, LinExpr or QuadExpr."""
    if not isinstance(obj, QuadExpr):
        constant, linear = linear_terms_of(obj)
        return (constant, linear, {})
    obj = QuadExpr(obj)
    obj._flatten()
    constant, linear = linear_terms_of(obj.getLinExpr())
    quadratic = {}
    for i in range(obj.size()):
        key = pair(obj.getVar1(i), obj.getVar2(i))
        quadratic[key] = quadratic.get(key, 0.0) + obj.getCoeff(i)
    return (constant, linear, {k: c for k, c in quadratic.items() if c != 0.0})


def cells_of(q):
    """(shape, cells in row-major order) of an MQuadExpr, read from a full copy if compact."""
    full = q._to_full() if q._is_compact else q
    linear = full._ndle._to_full() if full._ndle._is_compact else full._ndle
    cells = []
    for qe, le in zip(full._qearr.flat, linear._learr.flat):
        _, no_linear, quadratic = terms_of(qe)
        assert not no_linear  # the quadratic cells hold quadratic terms only
        constant, terms = linear_terms_of(le)
        cells.append((constant, terms, quadratic))
    return full.shape, cells


def cells_of_array(values):
    """The same for NumPy's result on scalar objects (an object array or a single object)."""
    arr = np.empty(np.shape(values), dtype=object)
    arr[...] = values
    return arr.shape, [terms_of(v) for v in arr.flat]


def oracle_of(q):
    """The cells of an MQuadExpr as an object array of new QuadExpr, for the NumPy side."""
    full = q._to_full() if q._is_compact else q
    linear = full._ndle._to_full() if full._ndle._is_compact else full._ndle
    out = np.empty(full.shape, dtype=object)
    for index in np.ndindex(full.shape):
        out[index] = full._qearr[index] + linear._learr[index]
    return out
