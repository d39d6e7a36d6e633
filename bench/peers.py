"""Builds the same models in quorixpy and in the Python modeling layers users would pick
instead, in one run, checks what reached each model, and prints one table with every figure
also as a ratio to quorixpy's, under two accountings.

    tools/devroot bench-peers [--samples N] [--only CASE] [--timeout SECONDS]

The layers compared (each only where it imports): highspy and PuLP from Debian, and
PyOptInterface (on HiGHS), linopy and cvxpy from PyPI, all under the same CPython 3.14.

Cases (the same work on every side):
  1. LP rows `A @ x + b <= c`, A 200,000 x 100,000 with 1,000,000 entries, over variables
     bounded by [0, 10], added to a model.
  2. Quadratic objective `x @ Q @ x + c @ x`, Q 100,000 x 100,000 with 1,000,000 entries,
     handed to the model as its objective.
  3. A sum of 1,000,000 terms `2 * x[i]` (each layer's sum helper), handed to the model as
     its objective.
  4. Reading one attribute of 1,000,000 variables into a NumPy array, and writing one.
  5. Elementwise `x + 2 * y <= 1` over (1000, 1000) variable arrays of one model, added to it.

Every measurement runs in a fresh subprocess, `--samples` times (5 by default; the rounds are
interleaved, so that the load of the shared machine spreads over every row): its phases, and
its peak memory as the growth of the process's resident high-water mark over the measured
part. After the measured part the child reads back what reached the model (rows, nonzeros,
bounds, objective terms) and fails loudly when it differs from the case's data.

Two phases are timed: "layer", the modeling layer's own work, and "library", the solver
library's: HiGHS's calls for the peers (timed call by call where the layer calls highspy; not
separable where a layer calls HiGHS from compiled code, which the table says), the bundled
stand-in for quorixpy (the stand-in package's Model and library, which build models and do
not optimize). The table gives the median and the range of each, two ratios to quorixpy's
first way in the case, as ratios of medians: "layer" (layer against layer) and "end to end"
(layer plus library step on each side; quorixpy's with a library of the stand-in's speed).
Per-row ways that would take minutes run on a slice and are scaled linearly; the table says
so. Results also go to bench/results/ as markdown and PNG.
"""

import argparse
import ctypes
import ctypes.util
import json
import os
import resource
import statistics
import subprocess
import sys
import time

import numpy as np
import scipy.sparse as sp

RESULTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "results")
SYSTEM = "quorixpy"

LP_ROWS, LP_COLS, LP_NNZ = 200_000, 100_000, 1_000_000
LP_UB = 10.0
QP_DIM, QP_NNZ = 100_000, 1_000_000
SUM_TERMS = 1_000_000
ATTR_VARS = 1_000_000
GRID = (1000, 1000)

CASES = {
    "1": "LP rows A @ x + b <= c (200k x 100k, 1M nnz) into a model",
    "2": "quadratic objective x @ Q @ x + c @ x (100k, 1M nnz) into a model",
    "3": "sum of 1M terms 2 * x[i] as a model's objective",
    "4r": "read one attribute of 1M variables",
    "4w": "write one attribute of 1M variables",
    "5": "x + 2 * y <= 1 over (1000, 1000) into a model",
}


# ---- measuring inside a subprocess


class CheckFailed(Exception):
    """What reached a model differs from the case's data."""


class Probe:
    """Collects the timed phases of one measurement and the memory growth over them. Time
    spent in wrapped library calls (`library_calls`) inside a timed phase counts as library;
    outside one they are not timed."""

    def __init__(self):
        self.phases = {}
        self.note = ""
        self.scale = 1.0
        self.inseparable = False  # the layer calls the library from compiled code
        self._start_rss = None
        self._timing = False
        self._depth = 0

    def rss_mark(self):
        # Linux resets the resident high-water mark on request; elsewhere it stays the
        # process's peak so far, and the growth reads low.
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
        except OSError:
            pass
        self._start_rss = memory_kb("VmRSS")

    def _add(self, phase, seconds):
        self.phases[phase] = self.phases.get(phase, 0.0) + seconds

    def time(self, phase, fn, *args):
        if self._start_rss is None:
            self.rss_mark()
        library_before = self.phases.get("library", 0.0)
        self._timing = True
        start = time.perf_counter()
        try:
            return fn(*args)
        finally:
            elapsed = time.perf_counter() - start
            self._timing = False
            self._add(phase, elapsed - (self.phases.get("library", 0.0) - library_before))

    def library_calls(self, cls, names):
        """Wraps the methods `names` of `cls` so that their time counts as library time; a call
        made inside another wrapped call counts once."""
        for name in names:
            original = getattr(cls, name, None)
            if original is not None:
                setattr(cls, name, self._timed(original))

    def _timed(self, original):
        def call(*args, **kwargs):
            if self._depth or not self._timing:
                return original(*args, **kwargs)
            self._depth += 1
            start = time.perf_counter()
            try:
                return original(*args, **kwargs)
            finally:
                self._add("library", time.perf_counter() - start)
                self._depth -= 1

        return call

    def result(self):
        peak = max(memory_kb("VmHWM") - (self._start_rss or 0), 0)
        return {"phases": {k: v * self.scale for k, v in self.phases.items()},
                "peak_mb": peak / 1024.0 * self.scale, "note": self.note,
                "inseparable": self.inseparable}


def memory_kb(field):
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


# ---- the checks of what reached a model


def expect(what, got, want):
    if got != want:
        raise CheckFailed(f"{what}: {got} where the case has {want}")


def expect_values(what, got, want):
    got = np.asarray(got, dtype=np.float64).ravel()
    want = np.broadcast_to(np.asarray(want, dtype=np.float64), got.shape)
    if got.size == 0 or not np.allclose(got, want, rtol=1e-9, atol=1e-9):
        raise CheckFailed(f"{what}: {got[:4]}... where the case has {want[:4]}...")


class HighspyView:
    """What a highspy model holds, through highspy."""

    def __init__(self, h):
        self.h = h

    def rows(self):
        return self.h.getNumRow()

    def nnz(self):
        return self.h.getNumNz()

    def hessian_nnz(self):
        return self.h.getHessianNumNz()

    def columns(self):
        n = self.h.getNumCol()
        _, _, cost, _, upper, _ = self.h.getCols(n, np.arange(n, dtype=np.int32))
        return np.asarray(cost), np.asarray(upper)

    def row_upper(self):
        m = self.h.getNumRow()
        return np.asarray(self.h.getRows(m, np.arange(m, dtype=np.int32))[3])


class RawHighsView(HighspyView):
    """What a HiGHS model of another binding holds, through HiGHS's C interface."""

    def __init__(self, capsule):
        get = ctypes.pythonapi.PyCapsule_GetPointer
        get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
        name = ctypes.pythonapi.PyCapsule_GetName
        name.restype, name.argtypes = ctypes.c_char_p, [ctypes.py_object]
        self.ptr = ctypes.c_void_p(get(capsule, name(capsule)))
        self.lib = ctypes.CDLL(highs_library())
        if self.lib.Highs_getSizeofHighsInt(self.ptr) != 4:
            raise RuntimeError("HiGHS built with 64-bit indices")

    def _count(self, function):
        getattr(self.lib, function).argtypes = [ctypes.c_void_p]
        return getattr(self.lib, function)(self.ptr)

    def rows(self):
        return self._count("Highs_getNumRow")

    def nnz(self):
        return self._count("Highs_getNumNz")

    def hessian_nnz(self):
        return self._count("Highs_getHessianNumNz")

    def _range(self, function, count, *arrays):
        got, nz = ctypes.c_int(), ctypes.c_int()
        nnz = max(self.nnz(), 1)
        matrix = (np.empty(count, np.int32), np.empty(nnz, np.int32), np.empty(nnz))
        pointers = [a.ctypes.data_as(ctypes.c_void_p) for a in arrays + matrix]
        status = getattr(self.lib, function)(
            self.ptr, 0, count - 1, ctypes.byref(got), *pointers[:len(arrays)], ctypes.byref(nz),
            *pointers[len(arrays):])
        if status != 0 or got.value != count:
            raise RuntimeError(f"{function} gave status {status}")

    def columns(self):
        n = self._count("Highs_getNumCol")
        cost, lower, upper = np.empty(n), np.empty(n), np.empty(n)
        self._range("Highs_getColsByRange", n, cost, lower, upper)
        return cost, upper

    def row_upper(self):
        m = self.rows()
        lower, upper = np.empty(m), np.empty(m)
        self._range("Highs_getRowsByRange", m, lower, upper)
        return upper


def highs_library():
    for name in ("libhighs.so.1", "libhighs.so"):
        path = os.path.join("/usr/lib/x86_64-linux-gnu", name)
        if os.path.exists(path):
            return path
    return ctypes.util.find_library("highs")


def check_rows(view, rows, nnz, row_upper, col_upper=None):
    expect("rows", view.rows(), rows)
    expect("nonzeros", view.nnz(), nnz)
    expect_values("row upper bounds", view.row_upper(), row_upper)
    if col_upper is not None:
        expect_values("column upper bounds", view.columns()[1], col_upper)


def check_objective(view, hessian_nnz, cost):
    expect("Hessian entries", view.hessian_nnz(), hessian_nnz)
    expect_values("objective costs", view.columns()[0], cost)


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


def hessian_entries(Q):
    """The entries the HiGHS side of case 2 must hold: one triangle of Q + Q', and a diagonal
    entry for every column without one (HiGHS keeps each column's diagonal first)."""
    H = sp.tril(Q + Q.T)
    return H.nnz + np.count_nonzero(H.diagonal() == 0)


# ---- quorixpy


def system_variables(count):
    """A model with `count` variables bounded by [0, 10] loaded in one call, and an MVar over
    them."""
    from quorixpy import _bulkload
    from quorixpy._arrayform import MVar
    from quorixpy._env import Env

    env = Env()
    model = _bulkload._load_model_memoryview(
        env=env, numvars=count, numconstrs=0, sense=b"", rhs=np.zeros(0),
        vbeg=np.zeros(count, dtype=np.uint64), vlen=np.zeros(count, dtype=np.int32),
        vind=np.zeros(0, dtype=np.int32), vval=np.zeros(0), ub=np.full(count, LP_UB))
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


def system_count(model, name):
    from quorixpy import _platform

    return _platform.get_attr(model._cmodel, name)


def system_values(model, kind, name):
    """One attribute of every variable ("var") or linear constraint of a model, by the array."""
    from quorixpy._arrayform import MConstr, MVar

    if kind == "var":
        elements = np.empty(system_count(model, "NumVars"), dtype=object)
        elements[:] = model.getVars()
        return MVar(elements).getAttr(name)
    elements = np.empty(system_count(model, "NumConstrs"), dtype=object)
    elements[:] = model.getConstrs()
    return MConstr(elements).getAttr(name)


def check_system_rows(model, rows, nnz, rhs):
    expect("rows", system_count(model, "NumConstrs"), rows)
    expect("nonzeros", system_count(model, "NumNZs"), nnz)
    expect_values("right-hand sides", system_values(model, "constr", "RHS"), rhs)
    expect_values("variable upper bounds", system_values(model, "var", "UB"), LP_UB)


def system_case1(probe):
    from quorixpy import _bulkload

    A, b, c = lp_data()
    env, model, x = system_variables(LP_COLS)
    tc = probe.time("layer", lambda: A @ x + b <= c)
    matrix, xs, const = probe.time("layer", tc._lhs._extract_Axb)
    colnos = probe.time("layer", xs._idxarr)
    rhs = probe.time("layer", lambda: np.asarray(c, dtype=float) - const)
    # The stand-in takes whole matrices only when it loads a model: the rows in CSC form, then
    # one load call of the same model (bounds included) with its checks on.
    csc = probe.time("library", lambda: sp.csr_matrix(
        (matrix.data, colnos[matrix.indices], matrix.indptr),
        shape=(matrix.shape[0], LP_COLS)).tocsc())
    vlen = np.diff(csc.indptr).astype(np.int32)
    args = dict(env=env, numvars=LP_COLS, numconstrs=LP_ROWS, sense=b"<" * LP_ROWS, rhs=rhs,
                vbeg=csc.indptr[:-1].astype(np.uint64), vlen=vlen,
                vind=csc.indices.astype(np.int32), vval=csc.data, ub=np.full(LP_COLS, LP_UB))
    loaded = probe.time("library", lambda: _bulkload._load_model_memoryview(**args))
    probe.note = ("library: SciPy's CSC form for the stand-in (it takes whole matrices only in "
                  "its one-call model load), then that load, checks on")
    check_system_rows(loaded, LP_ROWS, A.nnz, c - b)
    loaded.dispose()


def system_case1_model(probe):
    A, b, c = lp_data()
    env, model, x = system_variables(LP_COLS)
    tc = probe.time("layer", lambda: A @ x + b <= c)
    probe.time("library", model.addConstr, tc)
    probe.time("library", model.update)
    probe.note = ("library: the stand-in Model's addConstr (it takes the compact rows out, "
                  "makes 200k Constr objects, one QRXaddconstrs call) and update")
    check_system_rows(model, LP_ROWS, A.nnz, c - b)


def system_objective(probe, model, x, expr):
    """Hands a linear expression of one element (an MLinExpr or a LinExpr) over as the
    objective: a compact one taken apart in one piece, any other through the stand-in Model's
    walk of its terms; then the coefficients by the array."""
    if getattr(expr, "_is_compact", False):
        A, xs, _ = probe.time("layer", expr._extract_Axb)
        columns = probe.time("layer", lambda: xs._idxarr()[A.indices])
        data = A.data
    else:
        cells = getattr(expr, "_learr", None)
        if cells is None:
            cells = np.empty(1, dtype=object)
            cells[0] = expr
        _, columns, data, _ = probe.time("library", model._full_rows, cells)
    obj = probe.time("library", lambda: np.bincount(columns, weights=data, minlength=x.size))
    probe.time("library", x.setAttr, "Obj", obj)


def system_case2(probe):
    from quorixpy import _bulkload

    Q, c = qp_data()
    env, model, x = system_variables(QP_DIM)
    q = probe.time("layer", lambda: x @ Q @ x + c @ x)

    def quadratic_terms():
        left, coo, right = q._extract_xQy()
        return left._idxarr()[coo.row], right._idxarr()[coo.col], coo.data

    qrow, qcol, qval = probe.time("layer", quadratic_terms)
    probe.time("library", lambda: _bulkload._add_qp_terms_memoryview(
        model=model, numqnz=qval.size, qrow=qrow.astype(np.int32), qcol=qcol.astype(np.int32),
        qval=np.ascontiguousarray(qval, dtype=np.float64)))
    system_objective(probe, model, x, q._ndle)
    probe.time("library", model.update)
    probe.note = ("layer: the expression, its terms taken out; library: one "
                  "_add_qp_terms_memoryview call, the linear part by setAttr('Obj'), update")
    expect("quadratic terms", system_count(model, "NumQNZs"), Q.nnz)
    expect_values("objective costs", x.getAttr("Obj"), c)


def system_case3_objective(probe, build, note):
    env, model, x = system_variables(SUM_TERMS)
    expr = build(probe, model, x)
    system_objective(probe, model, x, expr)
    compact = getattr(expr, "_is_compact", False)
    probe.note = note + ("; its one row taken out, then setAttr('Obj')" if compact else
                         "; library: the stand-in Model's walk of the terms, setAttr('Obj')")
    expect_values("objective costs", x.getAttr("Obj"), 2.0)


def system_case3_quicksum(probe):
    from quorixpy._helpers import quicksum

    def build(probe, model, x):
        variables = model.getVars()
        return probe.time("layer", lambda: quicksum(2 * variables[i] for i in range(SUM_TERMS)))

    system_case3_objective(probe, build, "quicksum(2 * x[i] for i in ...)")


def system_case3_terms(probe):
    from quorixpy._helpers import quicksum

    def build(probe, model, x):
        terms = [2 * v for v in model.getVars()]
        return probe.time("layer", quicksum, terms)

    system_case3_objective(probe, build, "quicksum over the terms made beforehand")


def system_case3_array(probe, build, note):
    system_case3_objective(probe, lambda probe, model, x: probe.time("layer", build, x), note)


def system_case3(probe):
    system_case3_array(probe, lambda x: (2 * x).sum(), "MVar arithmetic and MLinExpr.sum")


def system_case3_scaled(probe):
    system_case3_array(probe, lambda x: 2 * x.sum(),
                       "2 * x.sum(): the sum first, one scaling of the result")


def system_case3_matmul(probe):
    weights = np.full(SUM_TERMS, 2.0)
    system_case3_array(probe, lambda x: weights @ x, "a weight vector @ x: one compact row")


def system_attr_read(probe):
    env, model, x = system_variables(ATTR_VARS)
    got = probe.time("layer", x.getAttr, "UB")
    lib = stand_in_library()
    ind = np.arange(ATTR_VARS, dtype=np.int32)
    out = np.empty(ATTR_VARS)
    lib.QRXgetdblattrlist.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int,
                                      ctypes.c_void_p, ctypes.c_void_p]
    handle = raw_model(model._cmodel)
    # The library's share: the same list call made again alone, taken out of getAttr's time.
    library = probe.time("library", lambda: lib.QRXgetdblattrlist(
        handle, b"UB", ATTR_VARS, ind.ctypes.data, out.ctypes.data))
    expect("library code", library, 0)
    probe.phases["layer"] -= probe.phases["library"]
    expect_values("upper bounds read", got, LP_UB)


def system_attr_write(probe):
    env, model, x = system_variables(ATTR_VARS)
    values = np.linspace(1.0, 2.0, ATTR_VARS)
    probe.time("layer", x.setAttr, "UB", values)
    expect_values("upper bounds written", system_values(model, "var", "UB"), values)
    lib = stand_in_library()
    ind = np.arange(ATTR_VARS, dtype=np.int32)
    lib.QRXsetdblattrlist.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int,
                                      ctypes.c_void_p, ctypes.c_void_p]
    handle = raw_model(model._cmodel)
    expect("library code", probe.time("library", lambda: lib.QRXsetdblattrlist(
        handle, b"UB", ATTR_VARS, ind.ctypes.data, values.ctypes.data)), 0)
    probe.phases["layer"] -= probe.phases["library"]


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
    got = probe.time("layer", np.fromiter, values, np.float64, ATTR_VARS)
    probe.note = "numpy.fromiter over 1M floats, no model: the target is within 3x of it"
    expect_values("values", got, np.linspace(1.0, 2.0, ATTR_VARS))


def system_case5(probe):
    count = GRID[0] * GRID[1]
    env, model, both = system_variables(2 * count)
    x, y = both[:count].reshape(GRID), both[count:].reshape(GRID)
    tc = probe.time("layer", lambda: x + 2 * y <= 1)
    probe.time("library", model.addConstr, tc)
    probe.time("library", model.update)
    probe.note = "library: the stand-in Model's addConstr (1M Constr objects) and update"
    expect("rows", system_count(model, "NumConstrs"), count)
    expect("nonzeros", system_count(model, "NumNZs"), 2 * count)
    expect_values("right-hand sides", system_values(model, "constr", "RHS"), 1.0)


# ---- highspy

# HiGHS's own calls: their time is the library's, whichever layer makes them through highspy.
HIGHS_CALLS = ["addVar", "addVars", "addCol", "addCols", "addRow", "addRows", "changeColCost",
               "changeColsCost", "changeColBounds", "changeColsBounds", "changeColsIntegrality",
               "changeObjectiveSense", "changeObjectiveOffset", "passModel", "passHessian",
               "getModel", "getLp", "getCols"]


def highs_calls_timed(probe):
    import highspy

    probe.library_calls(highspy._Highs, HIGHS_CALLS)


def highs(probe, n=0):
    import highspy

    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    if n:
        h.addVars(n, np.zeros(n), np.full(n, LP_UB))
    highs_calls_timed(probe)
    return h


def highspy_case1_matrix(probe):
    A, b, c = lp_data()
    h = highs(probe, LP_COLS)
    upper = probe.time("layer", lambda: c - b)
    probe.time("layer", lambda: h.addRows(LP_ROWS, np.full(LP_ROWS, -np.inf), upper, A.nnz,
                                          A.indptr[:-1], A.indices, A.data))
    probe.note = "addRows with the CSR arrays (no expressions)"
    check_rows(HighspyView(h), LP_ROWS, A.nnz, c - b, LP_UB)


def highspy_case1_rows(probe):
    A, b, c = lp_data()
    h = highs(probe)
    x = [h.addVariable(0, LP_UB) for _ in range(LP_COLS)]
    rows = 2000
    probe.scale = LP_ROWS / rows

    def build():
        for i in range(rows):
            lo, hi = A.indptr[i], A.indptr[i + 1]
            h.addConstr(h.qsum(v * x[j] for j, v in zip(A.indices[lo:hi].tolist(),
                                                         A.data[lo:hi].tolist())) + b[i] <= c[i])

    probe.time("layer", build)
    probe.note = f"addConstr per row; {rows} rows timed, scaled x{probe.scale:.0f}"
    check_rows(HighspyView(h), rows, A[:rows].nnz, (c - b)[:rows], LP_UB)


def highspy_case2(probe):
    Q, c = qp_data()
    h = highs(probe, QP_DIM)
    # HiGHS takes the lower triangle of the Hessian of 0.5 x'Hx, H = Q + Q'.
    hessian = probe.time("layer", lambda: sp.tril(Q + Q.T).tocsc())
    probe.time("layer", lambda: h.passHessian(QP_DIM, hessian.nnz, 1, hessian.indptr[:-1],
                                              hessian.indices, hessian.data))
    probe.time("layer", lambda: h.changeColsCost(QP_DIM, np.arange(QP_DIM, dtype=np.int32), c))
    probe.note = "passHessian with CSC arrays (no expressions), changeColsCost"
    check_objective(HighspyView(h), hessian_entries(Q), c)


def highspy_case3(probe):
    h = highs(probe)
    terms = 100_000
    x = [h.addVariable() for _ in range(terms)]
    probe.scale = SUM_TERMS / terms
    expr = probe.time("layer", lambda: h.qsum(2 * x[i] for i in range(terms)))
    probe.time("layer", h.setObjective, expr)
    probe.note = f"qsum, setObjective; {terms} terms timed, scaled x{probe.scale:.0f}"
    check_objective(HighspyView(h), 0, 2.0)


def highspy_attr_read(probe):
    h = highs(probe, ATTR_VARS)
    # getLp's copy and its list beat getCols, whose arrays come four times slower.
    got = probe.time("layer", lambda: np.fromiter(h.getLp().col_upper_, np.float64, ATTR_VARS))
    probe.note = "getLp().col_upper_ into numpy.fromiter (its fastest read of all columns)"
    expect_values("upper bounds read", got, LP_UB)


def highspy_attr_write(probe):
    h = highs(probe, ATTR_VARS)
    values = np.linspace(1.0, 2.0, ATTR_VARS)
    idx = np.arange(ATTR_VARS, dtype=np.int32)
    probe.time("layer", lambda: h.changeColsBounds(ATTR_VARS, idx, np.zeros(ATTR_VARS), values))
    probe.note = "changeColsBounds with arrays"
    expect_values("upper bounds written", HighspyView(h).columns()[1], values)


def highspy_case5(probe):
    h = highs(probe)
    rows = 20_000
    x = [h.addVariable() for _ in range(rows)]
    y = [h.addVariable() for _ in range(rows)]
    probe.scale = GRID[0] * GRID[1] / rows
    probe.time("layer", lambda: [h.addConstr(x[i] + 2 * y[i] <= 1) for i in range(rows)])
    probe.note = f"addConstr per element; {rows} timed, scaled x{probe.scale:.0f}"
    check_rows(HighspyView(h), rows, 2 * rows, 1.0)


# ---- PuLP: no solver library is reached before a solve


def pulp_case1_rows(probe):
    import pulp

    A, b, c = lp_data()
    prob = pulp.LpProblem("lp", pulp.LpMinimize)
    x = [pulp.LpVariable(f"x{j}", 0, LP_UB) for j in range(LP_COLS)]
    rows = 2000
    probe.scale = LP_ROWS / rows

    def build():
        for i in range(rows):
            lo, hi = A.indptr[i], A.indptr[i + 1]
            prob.addConstraint(pulp.lpSum(v * x[j] for j, v in zip(A.indices[lo:hi].tolist(),
                                                                   A.data[lo:hi].tolist()))
                               + b[i] <= c[i])

    probe.time("layer", build)
    probe.note = f"lpSum per row (no solver library reached); {rows} rows, x{probe.scale:.0f}"
    constraints = list(prob.constraints.values())
    expect("rows", len(constraints), rows)
    expect("nonzeros", sum(len(con) for con in constraints), A[:rows].nnz)
    expect_values("row upper bounds", [-con.constant for con in constraints], (c - b)[:rows])
    expect_values("column upper bounds", [v.upBound for v in x], LP_UB)


def pulp_case3(probe):
    import pulp

    terms = 100_000
    prob = pulp.LpProblem("sum", pulp.LpMinimize)
    x = [pulp.LpVariable(f"x{i}") for i in range(terms)]
    probe.scale = SUM_TERMS / terms
    expr = probe.time("layer", lambda: pulp.lpSum(2 * x[i] for i in range(terms)))
    probe.time("layer", prob.setObjective, expr)
    probe.note = f"lpSum, setObjective; {terms} terms timed, scaled x{probe.scale:.0f}"
    expect("objective terms", len(prob.objective), terms)
    expect_values("objective costs", list(prob.objective.values()), 2.0)


def pulp_attr_read(probe):
    import pulp

    x = [pulp.LpVariable(f"x{i}", 0, LP_UB) for i in range(ATTR_VARS)]
    got = probe.time("layer", lambda: np.fromiter((v.upBound for v in x), np.float64, ATTR_VARS))
    probe.note = "upBound of each variable (no solver library)"
    expect_values("upper bounds read", got, LP_UB)


def pulp_attr_write(probe):
    import pulp

    x = [pulp.LpVariable(f"x{i}", 0, LP_UB) for i in range(ATTR_VARS)]
    values = np.linspace(1.0, 2.0, ATTR_VARS)

    def write():
        for v, u in zip(x, values.tolist()):
            v.upBound = u

    probe.time("layer", write)
    probe.note = "upBound of each variable (no solver library)"
    expect_values("upper bounds written", [v.upBound for v in x], values)


def pulp_case5(probe):
    import pulp

    rows = 20_000
    prob = pulp.LpProblem("grid", pulp.LpMinimize)
    x = [pulp.LpVariable(f"x{i}") for i in range(rows)]
    y = [pulp.LpVariable(f"y{i}") for i in range(rows)]
    probe.scale = GRID[0] * GRID[1] / rows
    probe.time("layer", lambda: [prob.addConstraint(x[i] + 2 * y[i] <= 1) for i in range(rows)])
    probe.note = f"per element; {rows} timed, scaled x{probe.scale:.0f}"
    constraints = list(prob.constraints.values())
    expect("rows", len(constraints), rows)
    expect("nonzeros", sum(len(con) for con in constraints), 2 * rows)
    expect_values("row upper bounds", [-con.constant for con in constraints], 1.0)


# ---- PyOptInterface (HiGHS): its compiled code calls HiGHS, which cannot be timed apart


def poi_model():
    from pyoptinterface import highs as poi_highs

    try:
        return poi_highs.Model()
    except Exception:
        path = highs_library()
        if path:
            poi_highs.load_library(path)
        return poi_highs.Model()


def poi_view(model):
    return RawHighsView(model.get_raw_model())


def poi_case1_matrix(probe):
    import pyoptinterface as poi

    A, b, c = lp_data()
    model = poi_model()
    x = model.add_m_variables(LP_COLS, lb=0, ub=LP_UB)
    A = sp.csr_array(A)
    probe.time("layer", lambda: model.add_m_linear_constraints(A, x, poi.Leq, c - b))
    probe.inseparable = True
    probe.note = "add_m_linear_constraints (into HiGHS)"
    check_rows(poi_view(model), LP_ROWS, A.nnz, c - b, LP_UB)


def poi_case1_rows(probe):
    import pyoptinterface as poi

    A, b, c = lp_data()
    model = poi_model()
    x = [model.add_variable(lb=0, ub=LP_UB) for _ in range(LP_COLS)]
    rows = 20_000
    probe.scale = LP_ROWS / rows

    def build():
        for i in range(rows):
            lo, hi = A.indptr[i], A.indptr[i + 1]
            expr = poi.quicksum(v * x[j] for j, v in zip(A.indices[lo:hi].tolist(),
                                                         A.data[lo:hi].tolist()))
            model.add_linear_constraint(expr + float(b[i]), poi.Leq, float(c[i]))

    probe.time("layer", build)
    probe.inseparable = True
    probe.note = f"add_linear_constraint per row (into HiGHS); {rows} rows, x{probe.scale:.0f}"
    check_rows(poi_view(model), rows, A[:rows].nnz, (c - b)[:rows], LP_UB)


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

    f = probe.time("layer", build)
    probe.time("library", lambda: model.set_objective(f, poi.ObjectiveSense.Minimize))
    probe.note = ("ScalarQuadraticFunction from the COO lists; library: set_objective, "
                  "PyOptInterface's own conversion inside it")
    check_objective(poi_view(model), hessian_entries(Q), c)


def poi_case3(probe):
    import pyoptinterface as poi

    model = poi_model()
    terms = 100_000
    x = [model.add_variable() for _ in range(terms)]
    probe.scale = SUM_TERMS / terms
    expr = probe.time("layer", lambda: poi.quicksum(2 * x[i] for i in range(terms)))
    probe.time("library", lambda: model.set_objective(expr, poi.ObjectiveSense.Minimize))
    probe.note = (f"quicksum; library: set_objective (its conversion inside); {terms} terms "
                  f"timed, scaled x{probe.scale:.0f}")
    check_objective(poi_view(model), 0, 2.0)


def poi_attr(probe, write):
    import pyoptinterface as poi

    model = poi_model()
    count = 100_000
    x = [model.add_variable(lb=0, ub=LP_UB) for _ in range(count)]
    probe.scale = ATTR_VARS / count
    ub = poi.VariableAttribute.UpperBound
    values = np.linspace(1.0, 2.0, count)
    if write:
        probe.time("layer", lambda: [model.set_variable_attribute(v, ub, u)
                                     for v, u in zip(x, values.tolist())])
        expect_values("upper bounds written", poi_view(model).columns()[1], values)
    else:
        got = probe.time("layer", lambda: np.fromiter(
            (model.get_variable_attribute(v, ub) for v in x), np.float64, count))
        expect_values("upper bounds read", got, LP_UB)
    probe.inseparable = True
    probe.note = f"per variable; {count} timed, scaled x{probe.scale:.0f}"


def poi_case5(probe):
    import pyoptinterface as poi

    model = poi_model()
    rows = 20_000
    x = [model.add_variable() for _ in range(rows)]
    y = [model.add_variable() for _ in range(rows)]
    probe.scale = GRID[0] * GRID[1] / rows
    probe.time("layer", lambda: [model.add_linear_constraint(x[i] + 2 * y[i], poi.Leq, 1.0)
                                 for i in range(rows)])
    probe.inseparable = True
    probe.note = f"per element (into HiGHS); {rows} timed, scaled x{probe.scale:.0f}"
    check_rows(poi_view(model), rows, 2 * rows, 1.0)


# ---- linopy: to_highspy builds its matrices and calls highspy, whose calls are timed apart


def linopy_to_highs(probe, m):
    highs_calls_timed(probe)
    h = probe.time("layer", lambda: m.to_highspy(set_names=False))
    return HighspyView(h)


def linopy_case1(probe):
    import linopy
    import xarray as xr

    A, b, c = lp_data()
    m = linopy.Model()
    x = m.add_variables(lower=0, upper=LP_UB, coords=[np.arange(LP_COLS)], name="x")
    per_row = LP_NNZ // LP_ROWS
    if A.nnz != LP_ROWS * per_row:
        raise RuntimeError("rows of unequal length")

    def build():
        cols = xr.DataArray(A.indices.reshape(LP_ROWS, per_row), dims=("row", "k"))
        vals = xr.DataArray(A.data.reshape(LP_ROWS, per_row), dims=("row", "k"))
        lhs = (vals * x.isel(dim_0=cols)).sum("k") + xr.DataArray(b, dims="row")
        return m.add_constraints(lhs <= xr.DataArray(c, dims="row"), name="rows")

    probe.time("layer", build)
    view = linopy_to_highs(probe, m)
    probe.note = "labelled arrays (k entries per row), then to_highspy()"
    check_rows(view, LP_ROWS, A.nnz, c - b, LP_UB)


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

    quad = probe.time("layer", build)
    view = linopy_to_highs(probe, m)
    probe.note = "products of indexed variables, then to_highspy()"
    expect("quadratic terms", quad.nterm, coo.nnz)
    check_objective(view, hessian_entries(Q), c)


def linopy_case3(probe):
    import linopy

    m = linopy.Model()
    x = m.add_variables(coords=[np.arange(SUM_TERMS)], name="x")
    expr = probe.time("layer", lambda: (2 * x).sum())
    probe.time("layer", m.add_objective, expr)
    view = linopy_to_highs(probe, m)
    probe.note = "(2 * x).sum() over labelled arrays, add_objective, then to_highspy()"
    expect("objective terms", expr.nterm, SUM_TERMS)
    check_objective(view, 0, 2.0)


def linopy_attr(probe, write):
    import linopy

    m = linopy.Model()
    x = m.add_variables(lower=0, upper=LP_UB, coords=[np.arange(ATTR_VARS)], name="x")
    values = np.linspace(1.0, 2.0, ATTR_VARS)
    if write:
        probe.time("layer", lambda: setattr(x, "upper", values))
        expect_values("upper bounds written", m.variables["x"].upper.values, values)
    else:
        got = probe.time("layer", lambda: np.asarray(x.upper.values))
        expect_values("upper bounds read", got, LP_UB)
    probe.note = "its own arrays (no solver library)"


def linopy_case5(probe):
    import linopy

    m = linopy.Model()
    coords = [np.arange(GRID[0]), np.arange(GRID[1])]
    x = m.add_variables(coords=coords, name="x")
    y = m.add_variables(coords=coords, name="y")
    probe.time("layer", lambda: m.add_constraints(x + 2 * y <= 1, name="grid"))
    view = linopy_to_highs(probe, m)
    probe.note = "labelled arrays, then to_highspy()"
    count = GRID[0] * GRID[1]
    check_rows(view, count, 2 * count, 1.0)


# ---- cvxpy: its problem data, then its HiGHS interface up to the solve (the copy timed apart)


class Handed(Exception):
    """Stops cvxpy's HiGHS interface where the model has reached HiGHS, before the solve."""


def cvxpy_to_highs(probe, prob):
    import cvxpy as cp
    import highspy

    data, chain, _ = probe.time("layer", prob.get_problem_data, cp.HIGHS)
    highs_calls_timed(probe)

    def stop(h):
        raise Handed(h)

    highspy.Highs.run = stop
    try:
        probe.time("layer", chain.solver.solve_via_data, data, False, False, {})
    except Handed as handed:
        return HighspyView(handed.args[0])
    raise RuntimeError("cvxpy's HiGHS interface reached no solve")


def cvxpy_case1(probe):
    import cvxpy as cp

    A, b, c = lp_data()
    x = cp.Variable(LP_COLS, bounds=[0, LP_UB])
    cons = probe.time("layer", lambda: A @ x + b <= c)
    view = cvxpy_to_highs(probe, cp.Problem(cp.Minimize(0), [cons]))
    probe.note = "expression, get_problem_data(HIGHS), its HiGHS interface up to the solve"
    check_rows(view, LP_ROWS, A.nnz, c - b, LP_UB)


def cvxpy_case2(probe):
    import cvxpy as cp

    Q, c = qp_data()
    x = cp.Variable(QP_DIM)
    # quad_form takes a symmetric matrix: given Q itself, its HiGHS interface keeps one
    # triangle of 2 Q, another objective.
    objective = probe.time("layer", lambda: cp.quad_form(x, (Q + Q.T) / 2, assume_PSD=True)
                           + c @ x)
    view = cvxpy_to_highs(probe, cp.Problem(cp.Minimize(objective)))
    probe.note = ("quad_form of (Q + Q') / 2 (assume_PSD), get_problem_data(HIGHS), its HiGHS "
                  "interface")
    check_objective(view, hessian_entries(Q), c)


def cvxpy_case3(probe):
    import cvxpy as cp

    x = cp.Variable(SUM_TERMS)
    objective = probe.time("layer", lambda: cp.sum(2 * x))
    view = cvxpy_to_highs(probe, cp.Problem(cp.Minimize(objective)))
    probe.note = ("cp.sum(2 * x), its coefficients made by get_problem_data(HIGHS), its HiGHS "
                  "interface")
    check_objective(view, 0, 2.0)


def cvxpy_case5(probe):
    import cvxpy as cp

    x, y = cp.Variable(GRID), cp.Variable(GRID)
    cons = probe.time("layer", lambda: x + 2 * y <= 1)
    view = cvxpy_to_highs(probe, cp.Problem(cp.Minimize(0), [cons]))
    probe.note = "expression, get_problem_data(HIGHS), its HiGHS interface up to the solve"
    count = GRID[0] * GRID[1]
    check_rows(view, count, 2 * count, 1.0)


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
    """The child's side: one sample, its result as JSON on stdout's last line."""
    case, layer, way, fn, module = MEASUREMENTS[index]
    probe = Probe()
    try:
        __import__(module)
    except Exception as error:
        print(json.dumps({"skip": f"{module} does not import: {error}"}))
        return 0
    try:
        fn(probe)
    except CheckFailed as failed:
        print(json.dumps({"failed": str(failed)}))
        return 3
    print(json.dumps(probe.result()))
    return 0


def sample(index, timeout):
    try:
        done = subprocess.run([sys.executable, __file__, "--child", str(index)],
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"error": f"over {timeout:.0f} s"}
    lines = done.stdout.strip().splitlines()
    try:
        return json.loads(lines[-1])
    except (IndexError, ValueError):
        tail = (done.stderr.strip().splitlines() or ["no output"])[-1]
        return {"error": tail[:160]}


class Figures:
    """The samples of one measurement: per sample its layer and end-to-end times."""

    def __init__(self):
        self.layer, self.end_to_end, self.library, self.peaks = [], [], [], []
        self.note, self.inseparable, self.problem, self.fatal = "", False, None, False

    def add(self, r):
        if "failed" in r:
            self.problem, self.fatal = f"CHECK FAILED: {r['failed']}", True
        elif "error" in r:
            self.problem, self.fatal = f"FAILED: {r['error']}", True
        elif "skip" in r:
            self.problem = r["skip"]
        if self.problem is not None:
            return
        layer, library = r["phases"].get("layer", 0.0), r["phases"].get("library")
        self.layer.append(layer)
        self.end_to_end.append(layer + (library or 0.0))
        if library is not None:
            self.library.append(library)
        self.peaks.append(r["peak_mb"])
        self.note, self.inseparable = r["note"], r["inseparable"]

    def median(self, name):
        values = getattr(self, name)
        return statistics.median(values) if values else None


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


def fmt_spread(values):
    if not values:
        return ""
    return (f"{statistics.median(values) * 1e3:,.1f} "
            f"({min(values) * 1e3:,.1f}-{max(values) * 1e3:,.1f})")


def rows_of(results):
    """Table rows: the medians of quorixpy's first way in each case are the bases of the two
    ratios."""
    base = {}
    for (case, layer, _, _, _), fig in results:
        if layer == SYSTEM and case not in base and fig.problem is None:
            base[case] = fig
    rows = []
    for (case, layer, way, _, _), fig in results:
        if fig.problem is not None:
            rows.append(dict(case=case, layer=layer, way=way, problem=fig.problem))
            continue
        layer_base = base[case].median("layer") if case in base else None
        e2e_base = base[case].median("end_to_end") if case in base else None
        if layer == SYSTEM:
            library = fmt_spread(fig.library) + " (stand-in)" if fig.library else "none"
        elif fig.inseparable:
            library = "in layer"
        else:
            library = fmt_spread(fig.library) if fig.library else "none reached"
        rows.append(dict(
            case=case, layer=layer, way=way, base=base.get(case) is fig,
            layer_ms=fmt_spread(fig.layer), library=library,
            e2e_ms=fmt_spread(fig.end_to_end),
            layer_ratio=fig.median("layer") / layer_base if layer_base else None,
            e2e_ratio=fig.median("end_to_end") / e2e_base if e2e_base else None,
            peak=statistics.median(fig.peaks), note=fig.note, samples=len(fig.layer)))
    return rows


def fmt_ratio(ratio):
    if ratio is None:
        return ""
    return f"{ratio:,.2f}" if ratio >= 0.1 else f"{ratio:.2g}"


def markdown(rows, found, samples):
    out = ["| case | layer | way | layer ms | library ms | end to end ms | ratio: layer | "
           "ratio: end to end | peak MB | note |",
           "|---|---|---|---:|---:|---:|---:|---:|---:|---|"]
    for r in rows:
        if "problem" in r:
            out.append(f"| {r['case']} | {r['layer']} | {r['way']} | | | | | | | "
                       f"**{r['problem']}** |")
            continue
        out.append(f"| {r['case']} | {r['layer']} | {r['way']} | {r['layer_ms']} | "
                   f"{r['library']} | {r['e2e_ms']} | {fmt_ratio(r['layer_ratio'])} | "
                   f"{fmt_ratio(r['e2e_ratio'])} | {r['peak']:,.0f} | {r['note']} |")
    out.append("")
    out.append("Cases: " + "; ".join(f"{k}: {v}" for k, v in CASES.items()) + ".")
    out.append("Versions: " + ", ".join(f"{k} {v}" for k, v in found.items()) + ".")
    out.append(
        f"Times: median (min-max) of {samples} samples, each in a fresh subprocess. 'layer': "
        "the modeling layer's own work; 'library': the solver library's (HiGHS's calls made "
        "through highspy, timed call by call; 'in layer' where compiled code calls HiGHS and it "
        "cannot be taken out; 'none reached' where the layer reaches no library before a "
        "solve); for quorixpy the stand-in package Model and library bundled with it, which "
        "build models and do not optimize. Ratios: medians over the medians of quorixpy's "
        "first way in the case (> 1: quorixpy is faster); 'layer' compares the layers' own "
        "work, 'end to end' layer plus library step on each side, quorixpy's with a library "
        "of the stand-in's speed. Peak MB: median growth of the resident high-water mark over "
        "the measured part.")
    return "\n".join(out)


def picture(rows, path):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except Exception as error:
        print(f"no picture: matplotlib does not import ({error})")
        return
    shown = [r for r in rows if "problem" not in r and not r["base"]]
    labels = [f"{r['case']} {r['layer']} ({r['way']})" for r in shown]
    fig, axes = plt.subplots(1, 2, sharey=True, figsize=(13, 0.3 * len(shown) + 1.8))
    for ax, key, title in ((axes[0], "layer_ratio", "layer against layer"),
                           (axes[1], "e2e_ratio", "end to end (quorixpy: stand-in library)")):
        values = [r[key] or float("nan") for r in shown]
        # quorixpy's other ways in grey; a peer in blue where quorixpy is ahead, red behind.
        colors = ["tab:gray" if r["layer"] == SYSTEM else "tab:blue" if v >= 1 else "tab:red"
                  for r, v in zip(shown, values)]
        ax.barh(range(len(shown)), values, color=colors)
        ax.set_xscale("log")
        ax.axvline(1.0, color="black", linewidth=0.8)
        ax.set_title(title, fontsize=10)
        ax.set_xlabel("time relative to quorixpy (log; > 1: quorixpy is faster)", fontsize=8)
    axes[0].set_yticks(range(len(shown)), labels, fontsize=8)
    axes[0].invert_yaxis()
    fig.suptitle("Model building, side by side (ratios of medians)")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    print(f"picture: {path}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--child", type=int)
    parser.add_argument("--only", action="append", help="case key (1, 2, 3, 4r, 4w, 5)")
    parser.add_argument("--samples", type=int, default=5)
    parser.add_argument("--timeout", type=float, default=600.0)
    args = parser.parse_args()
    if args.child is not None:
        return run_one(args.child)
    found = versions()
    print("versions: " + ", ".join(f"{k} {v}" for k, v in found.items()))
    chosen = [i for i, entry in enumerate(MEASUREMENTS) if not args.only or entry[0] in args.only]
    figures = {i: Figures() for i in chosen}
    # Rounds over every measurement, so that the machine's changing load reaches each alike.
    for round_ in range(args.samples):
        for i in chosen:
            if figures[i].problem is not None:
                continue
            r = sample(i, args.timeout)
            figures[i].add(r)
            entry = MEASUREMENTS[i]
            summary = figures[i].problem or ", ".join(
                f"{k} {v * 1e3:,.1f} ms" for k, v in r["phases"].items())
            print(f"  {round_ + 1}/{args.samples} case {entry[0]:<3} {entry[1]:<15} "
                  f"{entry[2]:<18} {summary}", flush=True)
    rows = rows_of([(MEASUREMENTS[i], figures[i]) for i in chosen])
    table = markdown(rows, found, args.samples)
    print()
    print(table)
    os.makedirs(RESULTS, exist_ok=True)
    with open(os.path.join(RESULTS, "peers.md"), "w") as f:
        f.write(table + "\n")
    picture(rows, os.path.join(RESULTS, "peers.png"))
    failed = [(MEASUREMENTS[i], figures[i]) for i in chosen if figures[i].fatal]
    for (case, layer, way, _, _), fig in failed:
        print(f"case {case} {layer} ({way}): {fig.problem}", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
