"""Builds the same models in quorixpy and in the Python modeling layers users would pick
instead, in one run, and prints one table with every figure also as a ratio to quorixpy's.

    tools/devroot bench-peers [--quick] [--only CASE] [--timeout SECONDS]

The layers compared (each only where it imports): highspy and PuLP from Debian, and
PyOptInterface (on HiGHS), linopy and cvxpy from PyPI, all under the same CPython 3.14.

Cases:
  1. LP rows `A @ x + b <= c`, A 200,000 x 100,000 with 1,000,000 entries.
  2. Quadratic objective `x @ Q @ x + c @ x`, Q 100,000 x 100,000 with 1,000,000 entries.
  3. A sum of 1,000,000 terms `2 * x[i]` (each layer's sum helper).
  4. Reading one attribute of 1,000,000 variables into a NumPy array, and writing one.
  5. Elementwise `x + 2 * y <= 1` over (1000, 1000) variable arrays.

Each measurement runs in a fresh subprocess: its time, and its peak memory as the growth of
the process's resident high-water mark over the measured part. "build" is the layer's own
work; "library" the solver library's (HiGHS for the peers; for quorixpy the bundled stand-in
library, which builds models and does not optimize: its time is kept apart so that what is
compared is the modeling layer). Per-row ways that would take minutes are run on a slice and
scaled linearly; the table says so. Results also go to bench/results/ as markdown and PNG.
"""

import argparse
import ctypes
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np
import scipy.sparse as sp

RESULTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "results")
SYSTEM = "quorixpy"

LP_ROWS, LP_COLS, LP_NNZ = 200_000, 100_000, 1_000_000
QP_DIM, QP_NNZ = 100_000, 1_000_000
SUM_TERMS = 1_000_000
ATTR_VARS = 1_000_000
GRID = (1000, 1000)

CASES = {
    "1": "LP rows A @ x + b <= c (200k x 100k, 1M nnz)",
    "2": "quadratic objective x @ Q @ x + c @ x (100k, 1M nnz)",
    "3": "sum of 1M terms 2 * x[i]",
    "4r": "read one attribute of 1M variables",
    "4w": "write one attribute of 1M variables",
    "5": "x + 2 * y <= 1 over (1000, 1000)",
}


# ---- measuring inside a subprocess


class Probe:
    """Collects the timed phases of one measurement and the memory growth over them."""

    def __init__(self):
        self.phases = {}
        self.note = ""
        self.scale = 1.0
        self._start_rss = None

    def rss_mark(self):
        # Linux resets the resident high-water mark on request; elsewhere it stays the
        # process's peak so far, and the growth reads low.
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
        except OSError:
            pass
        self._start_rss = memory_kb("VmRSS")

    def time(self, phase, fn, *args):
        if self._start_rss is None:
            self.rss_mark()
        start = time.perf_counter()
        result = fn(*args)
        self.phases[phase] = self.phases.get(phase, 0.0) + time.perf_counter() - start
        return result

    def result(self):
        peak = max(memory_kb("VmHWM") - (self._start_rss or 0), 0)
        return {"phases": {k: v * self.scale for k, v in self.phases.items()},
                "peak_mb": peak / 1024.0 * self.scale, "note": self.note}


def memory_kb(field):
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def lp_data():
    """A with the same number of distinct columns in every row, so that every layer, the
    labelled-array one included, can take it."""
    rng = np.random.default_rng(1)
    per_row = LP_NNZ // LP_ROWS
    band = LP_COLS // per_row
    cols = rng.integers(0, band, (LP_ROWS, 1)) + band * np.arange(per_row)
    indptr = np.arange(0, LP_NNZ + 1, per_row, dtype=np.int32)
    A = sp.csr_matrix((rng.standard_normal(LP_NNZ), cols.ravel().astype(np.int32), indptr),
                      shape=(LP_ROWS, LP_COLS))
    return A, rng.standard_normal(LP_ROWS), np.abs(rng.standard_normal(LP_ROWS)) + 1.0


def qp_data():
    rng = np.random.default_rng(2)
    rows = rng.integers(0, QP_DIM, QP_NNZ, dtype=np.int32)
    cols = rng.integers(0, QP_DIM, QP_NNZ, dtype=np.int32)
    Q = sp.csr_matrix((rng.random(QP_NNZ), (rows, cols)), shape=(QP_DIM, QP_DIM))
    return Q, rng.standard_normal(QP_DIM)


# ---- quorixpy


def system_model(name):
    from quorixpy._env import Env
    from quorixpy._model import Model

    env = Env()
    return env, Model(name, env)


def system_variables(count, name="x"):
    """A model with `count` variables loaded in one call, and an MVar over them."""
    from quorixpy import _bulkload
    from quorixpy._arrayform import MVar
    from quorixpy._env import Env

    env = Env()
    model = _bulkload._load_model_memoryview(
        env=env, numvars=count, numconstrs=0, sense=b"", rhs=np.zeros(0),
        vbeg=np.zeros(count, dtype=np.uint64), vlen=np.zeros(count, dtype=np.int32),
        vind=np.zeros(0, dtype=np.int32), vval=np.zeros(0), ub=np.full(count, 10.0))
    vars_ = np.empty(count, dtype=object)
    vars_[:] = model.getVars()
    return env, model, MVar(vars_)


def stand_in_library():
    from quorixpy import _platform

    return ctypes.CDLL(os.path.join(os.path.dirname(_platform.__file__), "libquorix130.so"))


def raw_model(capsule):
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    return get(capsule, None)


def system_case1(probe):
    from quorixpy import _bulkload

    A, b, c = lp_data()
    env, model, x = system_variables(LP_COLS)
    tc = probe.time("build", lambda: A @ x + b <= c)
    matrix, xs, const = probe.time("build", tc._lhs._extract_Axb)
    colnos = probe.time("build", xs._idxarr)
    rhs = probe.time("build", lambda: np.asarray(c, dtype=float) - const)
    # The stand-in takes whole matrices only when it loads a model: the rows in CSC form, then
    # one load call. Its conversion is SciPy's, the call the stand-in's.
    csc = probe.time("ingest", lambda: sp.csr_matrix(
        (matrix.data, colnos[matrix.indices], matrix.indptr),
        shape=(matrix.shape[0], LP_COLS)).tocsc())
    vlen = np.diff(csc.indptr).astype(np.int32)
    args = dict(env=env, numvars=LP_COLS, numconstrs=LP_ROWS, sense=b"<" * LP_ROWS, rhs=rhs,
                vbeg=csc.indptr[:-1].astype(np.uint64), vlen=vlen,
                vind=csc.indices.astype(np.int32), vval=csc.data)
    loaded = probe.time("library", lambda: _bulkload._load_model_memoryview(check=False, **args))
    probe.note = ("ingest: SciPy's CSC form for the stand-in, which takes whole matrices only "
                  "in its one-call model load; library: that load")
    loaded.dispose()


def system_case1_model(probe):
    A, b, c = lp_data()
    env, model, x = system_variables(LP_COLS)
    tc = probe.time("build", lambda: A @ x + b <= c)
    probe.time("ingest", model.addConstr, tc)
    probe.note = ("m.addConstr: the stand-in Model's rows (it takes the compact rows out, makes "
                  "200k Constr objects) and its one QRXaddconstrs call, all as ingest")


def system_case2(probe):
    Q, c = qp_data()
    env, model, x = system_variables(QP_DIM)
    probe.time("build", lambda: x @ Q @ x + c @ x)


def system_case3_quicksum(probe):
    from quorixpy._helpers import quicksum

    env, model, _ = system_variables(SUM_TERMS)
    x = model.getVars()
    probe.time("build", lambda: quicksum(2 * x[i] for i in range(SUM_TERMS)))
    probe.note = "quicksum(2 * x[i] for i in ...): the terms made by the stand-in Var"


def system_case3_terms(probe):
    from quorixpy._helpers import quicksum

    env, model, _ = system_variables(SUM_TERMS)
    x = model.getVars()
    terms = [2 * v for v in x]
    probe.time("build", quicksum, terms)
    probe.note = "quicksum over the terms made beforehand: quicksum alone"


def system_case3(probe):
    env, model, x = system_variables(SUM_TERMS)
    probe.time("build", lambda: (2 * x).sum())
    probe.note = "MVar arithmetic and MLinExpr.sum (the package's quicksum lies outside)"


def system_case3_scaled(probe):
    env, model, x = system_variables(SUM_TERMS)
    probe.time("build", lambda: 2 * x.sum())
    probe.note = "2 * x.sum(): the sum first, one scaling of the result"


def system_case3_matmul(probe):
    env, model, x = system_variables(SUM_TERMS)
    weights = np.full(SUM_TERMS, 2.0)
    probe.time("build", lambda: weights @ x)
    probe.note = "a weight vector @ x: one compact row"


def system_attr_read(probe):
    env, model, x = system_variables(ATTR_VARS)
    probe.time("build", x.getAttr, "UB")
    lib = stand_in_library()
    ind = np.arange(ATTR_VARS, dtype=np.int32)
    out = np.empty(ATTR_VARS)
    lib.QRXgetdblattrlist.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int,
                                      ctypes.c_void_p, ctypes.c_void_p]
    handle = raw_model(model._cmodel)
    library = probe.time("library", lambda: lib.QRXgetdblattrlist(
        handle, b"UB", ATTR_VARS, ind.ctypes.data, out.ctypes.data))
    assert library == 0
    probe.phases["build"] -= probe.phases["library"]


def system_attr_write(probe):
    env, model, x = system_variables(ATTR_VARS)
    values = np.linspace(1.0, 2.0, ATTR_VARS)
    probe.time("build", x.setAttr, "UB", values)
    lib = stand_in_library()
    ind = np.arange(ATTR_VARS, dtype=np.int32)
    lib.QRXsetdblattrlist.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int,
                                      ctypes.c_void_p, ctypes.c_void_p]
    handle = raw_model(model._cmodel)
    assert probe.time("library", lambda: lib.QRXsetdblattrlist(
        handle, b"UB", ATTR_VARS, ind.ctypes.data, values.ctypes.data)) == 0
    probe.phases["build"] -= probe.phases["library"]


def literal_route(probe, write):
    """getAttr / setAttr with the list functions replaced by plain wrappers."""
    import quorixpy._arrayform as af
    import quorixpy._propaccess as pa

    af._gettypedattrlist = lambda *args: pa._gettypedattrlist(*args)
    af._settypedattrlist = lambda *args: pa._settypedattrlist(*args)
    (system_attr_write if write else system_attr_read)(probe)
    probe.note = "the list route (list functions replaced): the route before the fast path"


def fromiter_baseline(probe, write):
    values = np.linspace(1.0, 2.0, ATTR_VARS).tolist()
    probe.time("build", np.fromiter, values, np.float64, ATTR_VARS)
    probe.note = "numpy.fromiter over 1M floats: the target is within 3x of it"


def system_case5(probe):
    env, model, x = system_variables(GRID[0] * GRID[1])
    _, _, y = system_variables(GRID[0] * GRID[1])
    x, y = x.reshape(GRID), y.reshape(GRID)
    probe.time("build", lambda: x + 2 * y <= 1)


# ---- highspy


def highs(n=0):
    import highspy

    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    if n:
        h.addVars(n, np.zeros(n), np.full(n, 10.0))
    return h


def highspy_case1_matrix(probe):
    A, b, c = lp_data()
    h = highs(LP_COLS)
    upper = probe.time("build", lambda: c - b)
    probe.time("library", lambda: h.addRows(LP_ROWS, np.full(LP_ROWS, -np.inf), upper, A.nnz,
                                            A.indptr[:-1], A.indices, A.data))
    probe.note = "addRows with the CSR arrays (no expressions)"


def highspy_case1_rows(probe):
    A, b, c = lp_data()
    h = highs()
    x = [h.addVariable(0, 10) for _ in range(LP_COLS)]
    rows = 2000
    probe.scale = LP_ROWS / rows

    def build():
        for i in range(rows):
            lo, hi = A.indptr[i], A.indptr[i + 1]
            h.addConstr(h.qsum(v * x[j] for j, v in zip(A.indices[lo:hi].tolist(),
                                                         A.data[lo:hi].tolist())) + b[i] <= c[i])

    probe.time("build", build)
    probe.note = f"addConstr per row; {rows} rows timed, scaled x{probe.scale:.0f}"


def highspy_case2(probe):
    Q, c = qp_data()
    h = highs(QP_DIM)
    # HiGHS takes the lower triangle of the Hessian of 0.5 x'Hx, H = Q + Q'.
    hessian = probe.time("build", lambda: sp.tril(Q + Q.T).tocsc())
    probe.time("library", lambda: h.passHessian(QP_DIM, hessian.nnz, 1, hessian.indptr[:-1],
                                                hessian.indices, hessian.data))
    probe.time("library", lambda: h.changeColsCost(QP_DIM, np.arange(QP_DIM, dtype=np.int32), c))
    probe.note = "passHessian with CSC arrays (no expressions)"


def highspy_case3(probe):
    h = highs()
    terms = 100_000
    x = [h.addVariable() for _ in range(terms)]
    probe.scale = SUM_TERMS / terms
    probe.time("build", lambda: h.qsum(2 * x[i] for i in range(terms)))
    probe.note = f"qsum; {terms} terms timed, scaled x{probe.scale:.0f}"


def highspy_attr_read(probe):
    h = highs(ATTR_VARS)
    probe.time("library", lambda: np.asarray(h.getLp().col_upper_))
    probe.note = "getLp().col_upper_"


def highspy_attr_write(probe):
    h = highs(ATTR_VARS)
    values = np.linspace(1.0, 2.0, ATTR_VARS)
    idx = np.arange(ATTR_VARS, dtype=np.int32)
    probe.time("library", lambda: h.changeColsBounds(ATTR_VARS, idx, np.zeros(ATTR_VARS), values))
    probe.note = "changeColsBounds with arrays"


def highspy_case5(probe):
    h = highs()
    rows = 20_000
    x = [h.addVariable() for _ in range(rows)]
    y = [h.addVariable() for _ in range(rows)]
    probe.scale = GRID[0] * GRID[1] / rows
    probe.time("build", lambda: [h.addConstr(x[i] + 2 * y[i] <= 1) for i in range(rows)])
    probe.note = f"addConstr per element; {rows} timed, scaled x{probe.scale:.0f}"


# ---- PuLP


def pulp_case1_rows(probe):
    import pulp

    A, b, c = lp_data()
    prob = pulp.LpProblem("lp", pulp.LpMinimize)
    x = [pulp.LpVariable(f"x{j}", 0, 10) for j in range(LP_COLS)]
    rows = 2000
    probe.scale = LP_ROWS / rows

    def build():
        for i in range(rows):
            lo, hi = A.indptr[i], A.indptr[i + 1]
            prob.addConstraint(pulp.lpSum(v * x[j] for j, v in zip(A.indices[lo:hi].tolist(),
                                                                   A.data[lo:hi].tolist()))
                               + b[i] <= c[i])

    probe.time("build", build)
    probe.note = f"lpSum per row (no solver library reached); {rows} rows, x{probe.scale:.0f}"


def pulp_case3(probe):
    import pulp

    terms = 100_000
    x = [pulp.LpVariable(f"x{i}") for i in range(terms)]
    probe.scale = SUM_TERMS / terms
    probe.time("build", lambda: pulp.lpSum(2 * x[i] for i in range(terms)))
    probe.note = f"lpSum; {terms} terms timed, scaled x{probe.scale:.0f}"


def pulp_attr_read(probe):
    import pulp

    x = [pulp.LpVariable(f"x{i}", 0, 10) for i in range(ATTR_VARS)]
    probe.time("build", lambda: np.fromiter((v.upBound for v in x), np.float64, ATTR_VARS))
    probe.note = "upBound of each variable (no solver library)"


def pulp_attr_write(probe):
    import pulp

    x = [pulp.LpVariable(f"x{i}", 0, 10) for i in range(ATTR_VARS)]
    values = np.linspace(1.0, 2.0, ATTR_VARS)

    def write():
        for v, u in zip(x, values.tolist()):
            v.upBound = u

    probe.time("build", write)
    probe.note = "upBound of each variable (no solver library)"


def pulp_case5(probe):
    import pulp

    rows = 20_000
    prob = pulp.LpProblem("grid", pulp.LpMinimize)
    x = [pulp.LpVariable(f"x{i}") for i in range(rows)]
    y = [pulp.LpVariable(f"y{i}") for i in range(rows)]
    probe.scale = GRID[0] * GRID[1] / rows
    probe.time("build", lambda: [prob.addConstraint(x[i] + 2 * y[i] <= 1) for i in range(rows)])
    probe.note = f"per element; {rows} timed, scaled x{probe.scale:.0f}"


# ---- PyOptInterface (HiGHS)


def poi_model():
    from pyoptinterface import highs as poi_highs

    try:
        return poi_highs.Model()
    except Exception:
        for path in ("/usr/lib/x86_64-linux-gnu/libhighs.so.1", "/usr/lib/x86_64-linux-gnu/libhighs.so"):
            if os.path.exists(path) and poi_highs.load_library(path):
                break
        return poi_highs.Model()


def poi_case1_matrix(probe):
    import pyoptinterface as poi

    A, b, c = lp_data()
    model = poi_model()
    x = model.add_m_variables(LP_COLS, lb=0, ub=10)
    A = sp.csr_array(A)
    probe.time("build", lambda: model.add_m_linear_constraints(A, x, poi.Leq, c - b))
    probe.note = "add_m_linear_constraints (into HiGHS)"


def poi_case1_rows(probe):
    import pyoptinterface as poi

    A, b, c = lp_data()
    model = poi_model()
    x = [model.add_variable(lb=0, ub=10) for _ in range(LP_COLS)]
    rows = 20_000
    probe.scale = LP_ROWS / rows

    def build():
        for i in range(rows):
            lo, hi = A.indptr[i], A.indptr[i + 1]
            expr = poi.quicksum(v * x[j] for j, v in zip(A.indices[lo:hi].tolist(),
                                                         A.data[lo:hi].tolist()))
            model.add_linear_constraint(expr + float(b[i]), poi.Leq, float(c[i]))

    probe.time("build", build)
    probe.note = f"add_linear_constraint per row (into HiGHS); {rows} rows, x{probe.scale:.0f}"


def poi_case2(probe):
    import pyoptinterface as poi

    Q, c = qp_data()
    model = poi_model()
    x = [model.add_variable() for _ in range(QP_DIM)]
    coo = Q.tocoo()

    def build():
        index = [v.index for v in x]
        affine = poi.ScalarAffineFunction(c.tolist(), index)
        return poi.ScalarQuadraticFunction(coo.data.tolist(), [index[i] for i in coo.row.tolist()],
                                           [index[j] for j in coo.col.tolist()], affine)

    f = probe.time("build", build)
    probe.time("library", lambda: model.set_objective(f, poi.ObjectiveSense.Minimize))
    probe.note = "ScalarQuadraticFunction from the COO lists"


def poi_case3(probe):
    import pyoptinterface as poi

    model = poi_model()
    terms = 100_000
    x = [model.add_variable() for _ in range(terms)]
    probe.scale = SUM_TERMS / terms
    probe.time("build", lambda: poi.quicksum(2 * x[i] for i in range(terms)))
    probe.note = f"quicksum; {terms} terms timed, scaled x{probe.scale:.0f}"


def poi_attr(probe, write):
    import pyoptinterface as poi

    model = poi_model()
    count = 100_000
    x = [model.add_variable(lb=0, ub=10) for _ in range(count)]
    probe.scale = ATTR_VARS / count
    ub = poi.VariableAttribute.UpperBound
    if write:
        values = np.linspace(1.0, 2.0, count).tolist()
        probe.time("build", lambda: [model.set_variable_attribute(v, ub, u)
                                     for v, u in zip(x, values)])
    else:
        probe.time("build", lambda: np.fromiter(
            (model.get_variable_attribute(v, ub) for v in x), np.float64, count))
    probe.note = f"per variable; {count} timed, scaled x{probe.scale:.0f}"


def poi_case5(probe):
    import pyoptinterface as poi

    model = poi_model()
    rows = 20_000
    x = [model.add_variable() for _ in range(rows)]
    y = [model.add_variable() for _ in range(rows)]
    probe.scale = GRID[0] * GRID[1] / rows
    probe.time("build", lambda: [model.add_linear_constraint(x[i] + 2 * y[i], poi.Leq, 1.0)
                                 for i in range(rows)])
    probe.note = f"per element (into HiGHS); {rows} timed, scaled x{probe.scale:.0f}"


# ---- linopy


def linopy_case1(probe):
    import linopy
    import xarray as xr

    A, b, c = lp_data()
    m = linopy.Model()
    x = m.add_variables(lower=0, upper=10, coords=[np.arange(LP_COLS)], name="x")
    per_row = LP_NNZ // LP_ROWS
    dense = A.nnz == LP_ROWS * per_row

    def build():
        cols = xr.DataArray(A.indices.reshape(LP_ROWS, per_row), dims=("row", "k"))
        vals = xr.DataArray(A.data.reshape(LP_ROWS, per_row), dims=("row", "k"))
        lhs = (vals * x.isel(dim_0=cols)).sum("k") + xr.DataArray(b, dims="row")
        return m.add_constraints(lhs <= xr.DataArray(c, dims="row"), name="rows")

    if not dense:
        raise RuntimeError("rows of unequal length")
    probe.time("build", build)
    probe.time("library", m.to_highspy)
    probe.note = "labelled arrays (k entries per row), then to_highspy()"


def linopy_case2(probe):
    import linopy
    import xarray as xr

    Q, c = qp_data()
    m = linopy.Model()
    x = m.add_variables(coords=[np.arange(QP_DIM)], name="x")
    coo = Q.tocoo()

    def build():
        # The factors align on a labelled term dimension; the dim_0 labels each one gathers
        # differ between them and are dropped before the product.
        term = {"t": np.arange(coo.nnz)}
        rows = xr.DataArray(coo.row, dims="t", coords=term)
        cols = xr.DataArray(coo.col, dims="t", coords=term)
        left = xr.DataArray(coo.data, dims="t", coords=term) * x.isel(dim_0=rows)
        right = 1 * x.isel(dim_0=cols)
        quad = (left.drop_vars("dim_0") * right.drop_vars("dim_0")).sum()
        m.add_objective(quad + (xr.DataArray(c, dims="dim_0") * x).sum())
        return quad

    quad = probe.time("build", build)
    assert quad.nterm == coo.nnz, f"{quad.nterm} quadratic terms for {coo.nnz} entries"
    probe.time("library", m.to_highspy)
    probe.note = "products of indexed variables, then to_highspy()"


def linopy_case3(probe):
    import linopy

    m = linopy.Model()
    x = m.add_variables(coords=[np.arange(SUM_TERMS)], name="x")
    probe.time("build", lambda: (2 * x).sum())
    probe.note = "(2 * x).sum() over labelled arrays"


def linopy_attr(probe, write):
    import linopy

    m = linopy.Model()
    x = m.add_variables(lower=0, upper=10, coords=[np.arange(ATTR_VARS)], name="x")
    if write:
        values = np.linspace(1.0, 2.0, ATTR_VARS)
        probe.time("build", lambda: setattr(x, "upper", values))
    else:
        probe.time("build", lambda: np.asarray(x.upper.values))
    probe.note = "its own arrays (no solver library)"


def linopy_case5(probe):
    import linopy

    m = linopy.Model()
    coords = [np.arange(GRID[0]), np.arange(GRID[1])]
    x = m.add_variables(coords=coords, name="x")
    y = m.add_variables(coords=coords, name="y")
    probe.time("build", lambda: m.add_constraints(x + 2 * y <= 1, name="grid"))


# ---- cvxpy


def cvxpy_case1(probe):
    import cvxpy as cp

    A, b, c = lp_data()
    x = cp.Variable(LP_COLS, bounds=[0, 10])
    cons = probe.time("build", lambda: A @ x + b <= c)
    prob = cp.Problem(cp.Minimize(0), [cons])
    probe.time("build", lambda: prob.get_problem_data(cp.HIGHS))
    probe.note = "expression, then get_problem_data(HIGHS) (HiGHS's matrices, not the library)"


def cvxpy_case2(probe):
    import cvxpy as cp

    Q, c = qp_data()
    x = cp.Variable(QP_DIM)
    objective = probe.time("build", lambda: cp.quad_form(x, Q, assume_PSD=True) + c @ x)
    prob = cp.Problem(cp.Minimize(objective))
    probe.time("build", lambda: prob.get_problem_data(cp.HIGHS))
    probe.note = "quad_form (assume_PSD), then get_problem_data(HIGHS)"


def cvxpy_case3(probe):
    import cvxpy as cp

    x = cp.Variable(SUM_TERMS)
    probe.time("build", lambda: cp.sum(2 * x))
    probe.note = "cp.sum(2 * x): one vectorized atom"


def cvxpy_case5(probe):
    import cvxpy as cp

    x, y = cp.Variable(GRID), cp.Variable(GRID)
    cons = probe.time("build", lambda: x + 2 * y <= 1)
    prob = cp.Problem(cp.Minimize(0), [cons])
    probe.time("build", lambda: prob.get_problem_data(cp.HIGHS))
    probe.note = "expression, then get_problem_data(HIGHS)"


# ---- the table of measurements: case, layer, way, function, the module it needs

MEASUREMENTS = [
    ("1", SYSTEM, "matrix", system_case1, "quorixpy"),
    ("1", SYSTEM, "Model.addConstr", system_case1_model, "quorixpy"),
    ("1", "highspy", "matrix", highspy_case1_matrix, "highspy"),
    ("1", "highspy", "per row", highspy_case1_rows, "highspy"),
    ("1", "PuLP", "per row", pulp_case1_rows, "pulp"),
    ("1", "PyOptInterface", "matrix", poi_case1_matrix, "pyoptinterface"),
    ("1", "PyOptInterface", "per row", poi_case1_rows, "pyoptinterface"),
    ("1", "linopy", "matrix", linopy_case1, "linopy"),
    ("1", "cvxpy", "matrix", cvxpy_case1, "cvxpy"),
    ("2", SYSTEM, "matrix", system_case2, "quorixpy"),
    ("2", "highspy", "matrix", highspy_case2, "highspy"),
    ("2", "PyOptInterface", "lists", poi_case2, "pyoptinterface"),
    ("2", "linopy", "arrays", linopy_case2, "linopy"),
    ("2", "cvxpy", "matrix", cvxpy_case2, "cvxpy"),
    ("3", SYSTEM, "quicksum", system_case3_quicksum, "quorixpy"),
    ("3", SYSTEM, "quicksum of terms", system_case3_terms, "quorixpy"),
    ("3", SYSTEM, "MVar", system_case3, "quorixpy"),
    ("3", SYSTEM, "scaled sum", system_case3_scaled, "quorixpy"),
    ("3", SYSTEM, "weights @ x", system_case3_matmul, "quorixpy"),
    ("3", "highspy", "qsum", highspy_case3, "highspy"),
    ("3", "PuLP", "lpSum", pulp_case3, "pulp"),
    ("3", "PyOptInterface", "quicksum", poi_case3, "pyoptinterface"),
    ("3", "linopy", "sum", linopy_case3, "linopy"),
    ("3", "cvxpy", "sum", cvxpy_case3, "cvxpy"),
    ("4r", SYSTEM, "getAttr", system_attr_read, "quorixpy"),
    ("4r", SYSTEM, "list route", lambda p: literal_route(p, False), "quorixpy"),
    ("4r", "numpy", "fromiter", lambda p: fromiter_baseline(p, False), "numpy"),
    ("4r", "highspy", "getLp", highspy_attr_read, "highspy"),
    ("4r", "PuLP", "per variable", pulp_attr_read, "pulp"),
    ("4r", "PyOptInterface", "per variable", lambda p: poi_attr(p, False), "pyoptinterface"),
    ("4r", "linopy", "arrays", lambda p: linopy_attr(p, False), "linopy"),
    ("4w", SYSTEM, "setAttr", system_attr_write, "quorixpy"),
    ("4w", SYSTEM, "list route", lambda p: literal_route(p, True), "quorixpy"),
    ("4w", "numpy", "fromiter", lambda p: fromiter_baseline(p, True), "numpy"),
    ("4w", "highspy", "changeColsBounds", highspy_attr_write, "highspy"),
    ("4w", "PuLP", "per variable", pulp_attr_write, "pulp"),
    ("4w", "PyOptInterface", "per variable", lambda p: poi_attr(p, True), "pyoptinterface"),
    ("4w", "linopy", "arrays", lambda p: linopy_attr(p, True), "linopy"),
    ("5", SYSTEM, "MVar", system_case5, "quorixpy"),
    ("5", "highspy", "per element", highspy_case5, "highspy"),
    ("5", "PuLP", "per element", pulp_case5, "pulp"),
    ("5", "PyOptInterface", "per element", poi_case5, "pyoptinterface"),
    ("5", "linopy", "arrays", linopy_case5, "linopy"),
    ("5", "cvxpy", "arrays", cvxpy_case5, "cvxpy"),
]


def run_one(index):
    """The child's side: one measurement, its result as JSON on stdout's last line."""
    case, layer, way, fn, module = MEASUREMENTS[index]
    probe = Probe()
    try:
        __import__(module)
    except Exception as error:
        print(json.dumps({"skip": f"{module} does not import: {error}"}))
        return
    fn(probe)
    print(json.dumps(probe.result()))


def measure(index, timeout):
    try:
        done = subprocess.run([sys.executable, __file__, "--child", str(index)],
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"error": f"over {timeout:.0f} s"}
    lines = done.stdout.strip().splitlines()
    if done.returncode != 0 or not lines:
        tail = (done.stderr.strip().splitlines() or ["no output"])[-1]
        return {"error": tail[:160]}
    return json.loads(lines[-1])


def versions():
    found = {"python": sys.version.split()[0]}
    for module in ["numpy", "scipy", "highspy", "pulp", "pyoptinterface", "linopy", "cvxpy"]:
        try:
            imported = __import__(module)
        except Exception as error:
            found[module] = f"not available ({type(error).__name__})"
            continue
        version = getattr(imported, "__version__", None)
        if version is None:
            from importlib.metadata import version as dist_version
            try:
                version = dist_version(module)
            except Exception:
                version = "?"
        found[module] = version
    return found


def fmt_time(seconds):
    return "" if seconds is None else f"{seconds * 1e3:,.1f}"


def rows_of(results):
    """Table rows: the build time of the system's first way in each case is the base of the
    ratios."""
    base = {}
    for (case, layer, way, _, _), r in results:
        if layer == SYSTEM and case not in base and "phases" in r:
            base[case] = r["phases"].get("build", 0.0)
    rows = []
    for (case, layer, way, _, _), r in results:
        if "phases" not in r:
            rows.append((case, layer, way, None, None, None, None, None,
                         r.get("skip") or r.get("error")))
            continue
        build = r["phases"].get("build", 0.0)
        library = r["phases"].get("library")
        ingest = r["phases"].get("ingest")
        # The system's stand-in library time is kept out; a peer's HiGHS time is part of it.
        compared = build if layer == SYSTEM else build + (library or 0.0)
        ratio = compared / base[case] if base.get(case) else None
        rows.append((case, layer, way, build, ingest, library, ratio, r["peak_mb"], r["note"]))
    return rows


def markdown(rows, found):
    out = ["| case | layer | way | build ms | ingest ms | library ms | ratio to quorixpy | "
           "peak MB | note |",
           "|---|---|---|---:|---:|---:|---:|---:|---|"]
    for case, layer, way, build, ingest, library, ratio, peak, note in rows:
        ratio_text = "" if ratio is None else f"{ratio:,.2f}"
        peak_text = "" if peak is None else f"{peak:,.0f}"
        out.append(f"| {case} | {layer} | {way} | {fmt_time(build)} | {fmt_time(ingest)} | "
                   f"{fmt_time(library)} | "
                   f"{ratio_text} | {peak_text} | {note or ''} |")
    out.append("")
    out.append("Cases: " + "; ".join(f"{k}: {v}" for k, v in CASES.items()) + ".")
    out.append("Versions: " + ", ".join(f"{k} {v}" for k, v in found.items()) + ".")
    out.append("Ratio: the layer's build time plus, for the peers, HiGHS's time, over the build "
               "time of quorixpy's first way in the case; quorixpy's 'ingest' (the stand-in's input format) and 'library' "
               "(the bundled stand-in's own time) are kept out of the ratio. Peak MB: growth "
               "of the resident high-water mark over the measured part.")
    return "\n".join(out)


def picture(rows, path):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except Exception as error:
        print(f"no picture: matplotlib does not import ({error})")
        return
    shown = [r for r in rows if r[6] is not None and r[1] != SYSTEM]
    labels = [f"{r[0]} {r[1]} ({r[2]})" for r in shown]
    fig, ax = plt.subplots(figsize=(10, 0.32 * len(shown) + 1.5))
    ax.barh(range(len(shown)), [r[6] for r in shown], color="tab:blue")
    ax.set_yticks(range(len(shown)), labels, fontsize=8)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ax.axvline(1.0, color="black", linewidth=0.8)
    ax.set_xlabel("time relative to quorixpy (log scale; > 1: quorixpy is faster)")
    ax.set_title("Model building, side by side")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    print(f"picture: {path}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--child", type=int)
    parser.add_argument("--only", action="append", help="case key (1, 2, 3, 4r, 4w, 5)")
    parser.add_argument("--timeout", type=float, default=600.0)
    args = parser.parse_args()
    if args.child is not None:
        return run_one(args.child)
    found = versions()
    print("versions: " + ", ".join(f"{k} {v}" for k, v in found.items()))
    results = []
    for index, entry in enumerate(MEASUREMENTS):
        if args.only and entry[0] not in args.only:
            continue
        r = measure(index, args.timeout)
        results.append((entry, r))
        summary = r.get("skip") or r.get("error") or (
            ", ".join(f"{k} {v * 1e3:,.1f} ms" for k, v in r["phases"].items()))
        print(f"  case {entry[0]:<3} {entry[1]:<15} {entry[2]:<16} {summary}", flush=True)
    rows = rows_of(results)
    table = markdown(rows, found)
    print()
    print(table)
    os.makedirs(RESULTS, exist_ok=True)
    with open(os.path.join(RESULTS, "peers.md"), "w") as f:
        f.write(table + "\n")
    picture(rows, os.path.join(RESULTS, "peers.png"))


if __name__ == "__main__":
    main()
