"""Sample matrix linear expressions for the tests: full ones of distinct numbered cells, with
a separate object array of equal LinExpr objects for NumPy, ones with matrix parts, compact or
turned full, and a LinExpr that holds part of its value in its pending part."""
import numpy as np
import scipy.sparse as sp

from quorixpy._arrayform import MLinExpr
from quorixpy._core import LinExpr
from quorixpy._scalar import _fields

from mlinexpr_oracle import mvar


def numbered(shape, variables):
    """A full expression whose cell k (row-major) is (k + 1) variables[k] + 10 k, and a
    separate object array of equal LinExpr objects on which NumPy does the same operation."""
    n = int(np.prod(shape))
    cells = np.empty(n, dtype=object)
    oracle = np.empty(n, dtype=object)
    for k in range(n):
        cells[k] = LinExpr(float(k + 1), variables[k]) + 10.0 * k
        oracle[k] = cells[k].copy()
    return MLinExpr(cells.reshape(shape)), oracle.reshape(shape)


def compact(shape=(3,), seed=0, parts=1, columns=3, variables=None, start=0):
    """A compact expression b + A1 x1 + ... of any shape (the constructor does not test it), of
    integer constants and coefficients drawn from `seed`: `parts` matrix parts (none where the
    shape holds no element) of `columns` columns, each over variables of its own, new ones or
    those of `variables` from `start` on."""
    rng = np.random.default_rng(seed)
    b = rng.integers(-3, 4, size=shape).astype(float)
    matmulparts = []
    for k in range(parts if b.size else 0):
        A = sp.csr_matrix(rng.integers(-2, 3, size=(b.size, columns)).astype(float))
        matmulparts.append((A, mvar(columns, start=start + k * columns, variables=variables)))
    return MLinExpr(matmulparts=matmulparts, b=b)


def expr(form, shape=(3,), seed=0, **layout):
    """`compact(shape, seed, **layout)`, turned full where `form` is "full"."""
    e = compact(shape, seed, **layout)
    return e if form == "compact" else e._to_full()


def mentions(le, var):
    return any(le.getVar(i) is var for i in range(le.size()))


def linexpr_long(variables):
    """A LinExpr whose value partly sits in its pending part."""
    le = LinExpr()
    le += LinExpr([1.0] * 16, [variables[0]] * 16)
    assert _fields(le)[3] is not None
    return le


# Broken structures of a 2 x 2 CSR matrix of one stored entry a row: arrays assigned after the
# matrix was made, which SciPy does not check. The first five break the row offsets.
BROKEN_CSR = {
    "few-offsets": {"indptr": [0, 1]},
    "offsets-descend": {"indptr": [0, 2, 1]},
    "offset-past-entries": {"indptr": [0, 1, 5]},
    "negative-first-offset": {"indptr": [-1, 1, 2]},
    "few-indices": {"indices": [0]},
    "column-out-of-range": {"indices": [0, 7]},
    "negative-column": {"indices": [0, -1]},
}
OFFSET_FAULTS = list(BROKEN_CSR)[:5]


def broken_csr_source(fault, index_type="int32"):
    """Python source that binds `A` to the matrix broken as BROKEN_CSR[fault] says (numpy as
    np and scipy.sparse as sp imported)."""
    return (f"A = sp.csr_matrix((np.array([1.0, 2.0]), np.array([0, 1], dtype=np.{index_type}), "
            f"np.array([0, 1, 2], dtype=np.{index_type})), shape=(2, 2))\n"
            f"for name, values in {BROKEN_CSR[fault]!r}.items():\n"
            f"    setattr(A, name, np.array(values, dtype=np.{index_type}))\n")


def broken_csr(fault, index_type="int32"):
    namespace = {"np": np, "sp": sp}
    exec(broken_csr_source(fault, index_type), namespace)
    return namespace["A"]
