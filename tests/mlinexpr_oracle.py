"""Matrix linear expressions compared cell by cell: each cell as (constant, {variable: coefficient})
with the terms of one variable summed and zero coefficients dropped, against the same operation
done by NumPy on object arrays of the scalar objects."""
import numpy as np

from quorixpy._arrayform import MVar
from quorixpy._core import LinExpr, Var


def make_vars(n):
    """Variables outside any model, told apart by their column numbers."""
    result = []
    for i in range(n):
        v = Var()
        v._colno = i
        result.append(v)
    return result


def mvar(*shape, start=0, variables=None):
    """An MVar of `shape` over variables[start:] in row-major order; by default over new
    variables whose column numbers are their positions, start on."""
    n = int(np.prod(shape))
    if variables is None:
        variables = make_vars(start + n)
    return MVar(np.array(variables[start:start + n], dtype=object).reshape(shape))


def terms_of(obj):
    """(constant, {id(variable): coefficient}) of a number, Var or LinExpr."""
    if isinstance(obj, Var):
        return (0.0, {id(obj): 1.0})
    if isinstance(obj, LinExpr):
        coeffs = {}
        for i in range(obj.size()):
            key = id(obj.getVar(i))
            coeffs[key] = coeffs.get(key, 0.0) + obj.getCoeff(i)
        return (obj.getConstant(), {k: c for k, c in coeffs.items() if c != 0.0})
    return (float(obj), {})


def cells_of(expr):
    """(shape, cells in row-major order) of an MLinExpr, read from a full copy if compact."""
    full = expr._to_full() if expr._is_compact else expr
    return full.shape, [terms_of(le) for le in full._learr.flat]


def cells_of_array(values):
    """The same for NumPy's result on scalar objects (an object array or a single object)."""
    arr = np.empty(np.shape(values), dtype=object)
    arr[...] = values
    return arr.shape, [terms_of(v) for v in arr.flat]


def oracle_of(e):
    """The cells of an MLinExpr as an object array of separate LinExpr objects, for the NumPy
    side."""
    full = e._to_full() if e._is_compact else e
    out = np.empty(full.shape, dtype=object)
    for index in np.ndindex(full.shape):
        out[index] = full._learr[index].copy()
    return out


def state_of(e):
    """Every state field of an MLinExpr, by value: the cells' terms, or the constants and
    each part's matrix arrays and variables."""
    if not e._is_compact:
        return "full", [terms_of(le) if isinstance(le, LinExpr) else le for le in e._learr.flat]
    parts = [(A.data.tolist(), A.indices.tolist(), A.indptr.tolist(), list(x._vararr.flat))
             for A, x in e._matmulparts]
    return "compact", e._const.tolist(), parts


def ids(array):
    """The identities of the cells of an array (or of a single object)."""
    return {id(le) for le in np.asarray(array, dtype=object).flat}


def scalars(mvar):
    """The variables of an MVar as an object array, for the NumPy side of a comparison."""
    if mvar.size == 0:  # nested empty lists lose the trailing dimensions
        return np.empty(mvar.shape, dtype=object)
    return np.array(mvar.tolist(), dtype=object)
