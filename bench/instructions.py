"""Counts the instructions of every bench/ case under callgrind, per element or per call, and
prints one table; with a second build, the same cases on it too, and new/old per case.

    tools/devroot bench --instructions [--compare REV] [--only BENCH] [--scale F] [--repeat N]

A case is a measured statement of a bench file, built here from that file's own set-up
helpers; the baselines (NumPy's, SciPy's, the stand-ins' own) are left out, as they do not
change with the package. Each bench file's cases run in a child interpreter under
`valgrind --tool=callgrind --collect-atstart=no`, with PYTHONHASHSEED=0 and one BLAS thread,
so that a count repeats exactly from run to run, and with glibc's copies and fills made by
vector loops at every size (CHILD_ENV). The probe (instructions_probe.cpp, compiled
into build/instructions/) collects from just before a case's call to just after its result is
released, with the cyclic collector off as timeit has it: set-up, imports and the warm-up call
count for nothing. A case is called once to warm up and then counted `--repeat` times (an
in-place case on a fresh copy each time, made before the count starts); its figure is the
least count, less the least count of an empty call, divided by its units.

The sizes are the bench files' own where a case costs a few instructions an element, so that
its fixed part (SciPy's checks, a call's set-up) weighs as it does there, and a tenth or so
elsewhere (there the count per element hardly depends on the size); `--scale` multiplies them. With `--compare-python`, the children run
the same cases, from these bench files, on the other build's interpreter. The table goes to
bench/results/ as markdown.
"""

import argparse
import ctypes
import gc
import glob
import json
import math
import operator
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time
from typing import Callable, NamedTuple

BENCH = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(BENCH, "results")
PROBE_SOURCE = os.path.join(BENCH, "instructions_probe.cpp")
PROBE = os.path.join(os.path.dirname(BENCH), "build", "instructions", "probe.so")


class Case(NamedTuple):
    """A case with `fresh` is called on a new operand from `fresh()` each time, made before the
    count starts and dropped after it ends: an in-place operation on a fresh copy."""
    label: str
    unit: str
    units: int
    call: Callable[..., object]
    fresh: Callable[[], object] | None = None


def counted(case):
    """The call to count for one counting of `case`."""
    if case.fresh is None:
        return case.call
    operand = case.fresh()
    return lambda: case.call(operand)


def size(base, scale):
    return max(1, round(base * scale))


# ---- the cases, one generator per bench file; each builds its operands with that file's
# helpers and yields its cases in the file's order


def bench_attrlist(scale):
    from bench_attrlist import Handle, model_with_variables
    from quorixpy import _propaccess
    from quorixpy._env import Env

    n = size(100_000, scale)
    env = Env()
    handle = Handle(model_with_variables(env, n))
    indices, values = list(range(n)), [0.5 * j for j in range(n)]
    yield Case("_settypedattrlist(Obj, 2, ...)", "variable", n,
               lambda: _propaccess._settypedattrlist(handle, "Obj", 2, indices, values))
    yield Case("_gettypedattrlist(Obj, 2, ...)", "variable", n,
               lambda: _propaccess._gettypedattrlist(handle, "Obj", 2, indices))


def bench_buildaid(scale):
    from quorixpy._buildaid import _nd_indexed_names

    n = size(100_000, scale)
    side = math.isqrt(n)
    for label, shape in (("vector", (n,)), ("column", (n, 1)), ("square", (side, side))):
        yield Case(f'_nd_indexed_names("x", {label})', "name", math.prod(shape),
                   lambda shape=shape: _nd_indexed_names("x", shape))


def bench_bulkload(scale):
    from bench_bulkload import model_arrays
    from quorixpy import _bulkload
    from quorixpy._env import Env

    env = Env()
    arrays = model_arrays(columns=size(100_000, scale), rows=size(10_000, scale))
    columns, entries = arrays["numvars"], arrays["vind"].size
    yield Case("_load_model_check_args", "column", columns,
               lambda: _bulkload._load_model_check_args(objsense=1, objcon=0.0, modelname=None,
                                                        **arrays))
    for check in (True, False):
        made = []
        # Kept past the count and disposed of after, as the bench file's clock has it.
        yield Case(f"_load_model_memoryview(check={check})", "matrix entry", entries,
                   lambda: made.append(_bulkload._load_model_memoryview(env=env, **arrays,
                                                                        check=check)))
        for model in made:
            model.dispose()


def bench_calls(scale):
    from bench_calls import Native, operator_statements, small_operands

    native = Native()
    yield Case("native.one()", "call", 1, lambda: native.one())
    yield Case("native.four(1, 2, 3)", "call", 1, lambda: native.four(1, 2, 3))
    yield Case("native.four(1, 2, d=3)", "call", 1, lambda: native.four(1, 2, d=3))
    operands = small_operands()
    for statement, _ in operator_statements():
        yield Case(statement, "call", 1, eval(f"lambda: {statement}", operands))


def bench_helpers(scale):
    import numpy as np
    from bench_helpers import make_vars
    from quorixpy._arrayform import MVar
    from quorixpy._helpers import quicksum, sin

    n = size(100_000, scale)
    variables = make_vars(n)
    terms = [2 * v for v in variables]
    yield Case("quicksum(terms)", "term", n, lambda: quicksum(terms))
    arr = np.empty(size(10_000, scale), dtype=object)
    arr[:] = variables[:arr.size]
    x = MVar(arr)
    yield Case("sin(x)", "element", arr.size, lambda: sin(x))


def bench_kernels(scale):
    import numpy as np
    import scipy.sparse as sp
    from bench_kernels import DENSITY, SIZE
    from quorixpy import _common

    rng = np.random.default_rng(0)
    n = size(SIZE, scale)
    matrix = sp.random(n, n, density=DENSITY, format="csr", random_state=rng)
    csc = matrix.tocsc()
    x_objects = rng.random(n).astype(object)
    yield Case("_sparse_left_matmul_kernel(A, x)", "stored entry", matrix.nnz,
               lambda: _common._sparse_left_matmul_kernel(matrix, x_objects,
                                                          f_multiply=operator.mul, f_sum=sum))
    yield Case("_sparse_right_matmul_kernel(x, A)", "stored entry", matrix.nnz,
               lambda: _common._sparse_right_matmul_kernel(x_objects, csc,
                                                           f_multiply=operator.mul, f_sum=sum))
    side = n // 5
    dense_objects = matrix[:side, :side].toarray().astype(object)
    yield Case("_dense_matmul_kernel(D, x)", "element of D", side * side,
               lambda: _common._dense_matmul_kernel(dense_objects, x_objects[:side],
                                                    operator.mul, sum))
    shapes = ((3, 1, 5), (4, 1), (5,))
    yield Case("_broadcast_shapes((3,1,5), (4,1), (5,))", "call", 1,
               lambda: _common._broadcast_shapes(*shapes))


def bench_mconstr(scale):
    import numpy as np
    from bench_mconstr import constraints

    rows = size(20_000, scale)
    env, model, c = constraints(rows)
    yield Case('c.getAttr("Pi")', "row", rows, lambda: c.getAttr("Pi"))
    yield Case('c.getAttr("RHS")', "row", rows, lambda: c.getAttr("RHS"))
    rhs = np.linspace(1.0, 2.0, rows)
    yield Case('c.setAttr("RHS", array)', "row", rows, lambda: c.setAttr("RHS", rhs))
    yield Case("c._idxarr()", "row", rows, c._idxarr)
    model.dispose()


def bench_mlinexpr(scale):
    import numpy as np
    from bench_mlinexpr import product_and_extract, sparse_matrix, variables

    rows = size(200_000, scale)
    A, x = sparse_matrix(rows, rows // 2, 5), variables(rows // 2)
    yield Case("A @ x, _extract_Axb() (sparse)", "stored entry", A.nnz,
               lambda: product_and_extract(A, x))
    D, y = np.random.default_rng(1).standard_normal((size(200, scale), 1_000)), variables(1_000)
    yield Case("A @ x, _extract_Axb() (dense)", "element", D.size,
               lambda: product_and_extract(D, y))
    e = sparse_matrix(rows // 10, rows // 2, 5) @ x
    yield Case("_to_full() (sparse expression)", "row", rows // 10, e._to_full)
    small, x_small = sparse_matrix(200, 100, 5), variables(100)
    yield Case("A @ x (200 x 100)", "call", 1, lambda: small @ x_small)


def bench_mlinexpr_sum(scale):
    import numpy as np
    from quorixpy._arrayform import MLinExpr, MVar
    from quorixpy._core import Var
    from quorixpy._helpers import quicksum

    side = size(300, scale ** 0.5)
    variables = np.empty(side * side, dtype=object)
    for j in range(variables.size):
        variables[j] = Var()
        variables[j]._colno = j
    x = MVar(variables.reshape(side, side))
    e = MLinExpr._from_mvar(x, True)
    yield Case("MLinExpr.sum()", "element", x.size, e.sum)
    yield Case("MLinExpr.sum(axis=0)", "element", x.size, lambda: e.sum(0))
    yield Case("MVar.sum()", "element", x.size, x.sum)
    yield Case("quicksum(x)", "element", x.size, lambda: quicksum(x))


def bench_mnlexpr(scale):
    from bench_mnlexpr import sine, sparse_matrix, variables
    from bench_road import added_in_place

    n = size(10_000, scale)
    x = variables(n)
    sin, _ = sine()
    yield Case("sin(x) + x ** 3", "variable", n, lambda: sin(x) + x ** 3)
    c = 2.0
    yield Case("s += c (s = sin(x))", "element", n, lambda s: added_in_place(s, c),
               fresh=lambda: sin(x))
    n = size(2_000, scale)
    e = variables(n).nl
    for per_row in (5, 10):
        A = sparse_matrix(n, per_row * n)
        yield Case(f"A @ e ({per_row} entries a row)", "stored entry", A.nnz, lambda A=A: A @ e)


def bench_mquadexpr(scale):
    import numpy as np
    import scipy.sparse as sp
    from bench_mquadexpr import loose_vars, model_vars
    from bench_multiplication import scaled_in_place
    from quorixpy._arrayform import MQuadExpr, MVar

    n = size(100_000, scale)
    model, x, _ = model_vars(n)
    rng = np.random.default_rng(0)
    rows, cols = rng.integers(0, n, size=(2, 10 * n))
    Q = sp.csr_matrix((rng.random(10 * n), (rows, cols)), shape=(n, n))
    c, d = np.ones(n), 5.0
    yield Case("x @ Q @ x + c @ x + d", "stored entry", Q.nnz, lambda: x @ Q @ x + c @ x + d)
    yield Case("_from_quadfun(x, Q, x, c, x, d)", "stored entry", Q.nnz,
               lambda: MQuadExpr._from_quadfun(x, Q, x, c, x, d))
    q = x @ Q @ x + c @ x + d
    yield Case("compact getValue()", "stored entry", Q.nnz, q.getValue)
    yield Case("q._ndle.getValue() (the linear part)", "variable", n, q._ndle.getValue)
    yield Case("compact q.copy()", "stored entry", Q.nnz, q.copy)
    for label, call in [("compact 2 * q", lambda: 2 * q), ("compact q * 0.5", lambda: q * 0.5),
                        ("compact -q", lambda: -q)]:
        yield Case(label, "stored entry", Q.nnz, call)
    yield Case("compact q *= 0.5", "stored entry", Q.nnz,
               lambda copy: scaled_in_place(copy, 0.5), fresh=q.copy)
    model.dispose()
    m = size(100_000, scale)
    x, y = MVar(loose_vars(m)), MVar(loose_vars(m))
    yield Case("x * y", "element", m, lambda: x * y)
    q = x * y
    yield Case("q.sum()", "element", m, q.sum)


def bench_multiplication(scale):
    import warnings

    import numpy as np
    from bench_multiplication import scaled_in_place
    from bench_mlinexpr import sparse_matrix, variables
    from quorixpy._arrayform import MLinExpr, MVar

    rows = size(200_000, scale)
    A, x = sparse_matrix(rows, rows // 2, 5), variables(rows // 2)
    e = A @ x
    b = np.random.default_rng(2).uniform(0.5, 2.0, rows)
    S = sparse_matrix(rows // 10, rows, 5)
    yield Case("compact 2 * e", "stored entry", A.nnz, lambda: 2 * e)
    yield Case("compact e * 2.0", "stored entry", A.nnz, lambda: e * 2.0)
    yield Case("compact e / 2.0", "stored entry", A.nnz, lambda: e / 2.0)
    yield Case("compact e *= 2.0", "stored entry", A.nnz,
               lambda copy: scaled_in_place(copy, 2.0), fresh=e.copy)
    yield Case("compact e * b", "stored entry", A.nnz, lambda: e * b)
    yield Case("compact e *= b", "stored entry", A.nnz, lambda: scaled_in_place(e, b))
    yield Case("compact S @ e", "stored entry of S", S.nnz, lambda: S @ e)
    n = size(300, scale ** 0.5)
    xf = MVar(variables(n * n)._vararr.reshape(n, n))
    ef = MLinExpr._from_mvar(xf)
    B = np.random.default_rng(4).uniform(0.5, 2.0, (n, n))
    yield Case("full e * 2.0", "element", n * n, lambda: ef * 2.0)
    yield Case("full e * B", "element", n * n, lambda: ef * B)
    n = size(10_000, scale)
    xv = variables(n)
    ev = 2.0 * xv + 1.0
    ev._convert_to_full()
    q = xv * xv
    w = np.random.default_rng(5).uniform(0.5, 2.0, n)
    warnings.simplefilter("ignore", RuntimeWarning)  # the advice to collect numeric terms first
    yield Case("full w @ (x * x)", "element", n, lambda: w @ q)
    yield Case("full w @ e", "element", n, lambda: w @ ev)
    yield Case("full e @ x", "element", n, lambda: ev @ xv)


def bench_mvar(scale):
    import numpy as np
    from bench_mvar import attribute_miss
    from quorixpy import _platform
    from quorixpy._arrayform import MVar
    from quorixpy._model import Model

    n = size(100_000, scale)
    model = Model("bench")
    x = model.addMVar(n)
    model.update()
    variables = x.tolist()
    for j in range(n):
        _platform.set_attr(model._cmodel, "X", j * 0.5, j)
    bounds = np.linspace(1.0, 2.0, n)
    yield Case("MVar.fromlist(list of Var)", "variable", n, lambda: MVar.fromlist(variables))
    yield Case("x._idxarr()", "variable", n, x._idxarr)
    yield Case('x.getAttr("X")', "variable", n, lambda: x.getAttr("X"))
    yield Case('x.setAttr("UB", array)', "variable", n, lambda: x.setAttr("UB", bounds))
    yield Case('getattr(x, "__array_struct__", None)', "call", 1, lambda: attribute_miss(x))
    model.dispose()


def bench_quadfun(scale):
    import numpy as np
    import scipy.sparse as sp
    from bench_mquadexpr import loose_vars
    from bench_quadfun import full_form
    from quorixpy._arrayform import MVar

    for n in (size(2_000, scale), size(10_000, scale)):
        x, y = MVar(loose_vars(n)), MVar(loose_vars(6).reshape(2, 3))
        call, terms = full_form(x, np.random.default_rng(0).random((n, 2)), y)
        yield Case(f"_from_quadfun_full, dense Q ({n}, 2)", "stored term", terms, call)
    for n in (size(100, scale ** 0.5), size(200, scale ** 0.5)):
        x, y = MVar(loose_vars(n)), MVar(loose_vars(n))
        Q = sp.random(n, n, density=0.01, format="csr", random_state=1)
        call, terms = full_form(x, Q, y)
        yield Case(f"_from_quadfun_full, sparse square Q ({n}, {n})", "stored term", terms,
                   call)


def bench_road(scale):
    import numpy as np
    from bench_mlinexpr import sparse_matrix, variables
    from bench_road import added_in_place, road, stacked_blocks
    from quorixpy._arrayform import MVar

    rows = size(200_000, scale)
    cols = rows // 2
    A, x = sparse_matrix(rows, cols, 5), variables(cols)
    rng = np.random.default_rng(2)
    b, c = rng.standard_normal(rows), rng.standard_normal(rows)
    yield Case("A @ x + b <= c, _extract_Axb()", "stored entry", A.nnz,
               lambda: road(A, x, b, c))
    side = size(10_000, scale)
    blocks = [sparse_matrix(side, side, 5) for _ in range(20)]
    xs = [variables(side) for _ in range(20)]
    yield Case("e += A_k @ x_k (20 blocks), _extract_Axb()", "stored entry",
               sum(block.nnz for block in blocks), lambda: stacked_blocks(blocks, xs))
    del blocks, xs
    e, e2 = A @ x + b, A @ x
    for label, call in [("2 * e", lambda: 2 * e), ("e + b", lambda: e + b), ("-e", lambda: -e),
                        ("e1 + e2", lambda: e + e2)]:
        yield Case(f"compact {label}", "stored entry", A.nnz, call)
    n = size(300, scale ** 0.5)
    xm = MVar(variables(n * n)._vararr.reshape(n, n))
    ym = MVar(variables(n * n)._vararr.reshape(n, n))
    yield Case("full x + y", "element", n * n, lambda: xm + ym)
    full = xm + ym
    yield Case("full e * 2.0", "element", n * n, lambda: full * 2.0)
    yield Case("full e + 1.0", "element", n * n, lambda: full + 1.0)
    other = 2.0 * xm
    yield Case("full e += f", "element", n * n, lambda copy: added_in_place(copy, other),
               fresh=full.copy)
    Q = sparse_matrix(cols, cols, 10)
    yield Case("x @ Q @ x (compact)", "stored entry", Q.nnz, lambda: x @ Q @ x)


def bench_road_model(scale):
    import numpy as np
    from bench_mlinexpr import sparse_matrix
    from quorixpy import _platform
    from quorixpy._model import Model

    rows = size(20_000, scale)
    A = sparse_matrix(rows, rows // 2, 5)
    rng = np.random.default_rng(3)
    b, c = rng.standard_normal(rows), rng.standard_normal(rows)
    m = Model("road")
    x = m.addMVar(rows // 2)
    m.update()
    yield Case("m.addConstr(A @ x + b <= c)", "stored entry", A.nnz,
               lambda: m.addConstr(A @ x + b <= c))
    m.dispose()
    m = Model("pi")
    x = m.addMVar(rows // 2)
    constr = m.addConstr(A @ x + b <= c)
    m.update()
    for row, value in enumerate(rng.standard_normal(rows).tolist()):
        _platform.set_attr(m._cmodel, "Pi", value, row)
    yield Case("c.Pi", "row", rows, lambda: constr.Pi)
    m.dispose()


GROUPS = {group.__name__: group for group in (
    bench_attrlist, bench_buildaid, bench_bulkload, bench_calls, bench_helpers, bench_kernels,
    bench_mconstr, bench_mlinexpr, bench_mlinexpr_sum, bench_mnlexpr, bench_mquadexpr,
    bench_multiplication, bench_mvar, bench_quadfun, bench_road, bench_road_model)}


# ---- the child: runs under callgrind, counts one group's cases


def counter(probe_path):
    probe = ctypes.PyDLL(probe_path)
    probe.count_call.argtypes = [ctypes.py_object, ctypes.c_char_p]
    probe.count_call.restype = ctypes.c_int

    def count(call, name):
        gc.collect()
        was_enabled = gc.isenabled()
        gc.disable()
        try:
            probe.count_call(call, name.encode())
        finally:
            if was_enabled:
                gc.enable()

    return count


def run_child(args):
    """Writes the group's cases to `args.out` as they go, each marked done or with its error,
    so that the parent can tell which case a crash cut short."""
    count = counter(args.probe)
    entries = []

    def save():
        with open(args.out, "w") as f:
            json.dump(entries, f)

    def empty():
        return None

    for r in range(args.repeat):
        count(empty, f"empty/{r}")
    cases = GROUPS[args.child](args.scale)
    while True:
        entry = dict(label="(set-up)", state="running")
        entries.append(entry)
        save()
        try:
            case = next(cases)
        except StopIteration:
            entries.pop()
            break
        except Exception as error:
            entry["state"] = f"{type(error).__name__}: {error}"
            break
        entry.update(label=case.label, unit=case.unit, units=case.units)
        save()
        try:
            counted(case)()
            for r in range(args.repeat):
                count(counted(case), f"{len(entries) - 1}/{r}")
            entry["state"] = "done"
        except Exception as error:
            entry["state"] = f"{type(error).__name__}: {error}"
    save()


# ---- the parent: builds the probe, runs the children, prints and writes the table


def build_probe():
    if os.path.exists(PROBE) and os.path.getmtime(PROBE) >= os.path.getmtime(PROBE_SOURCE):
        return PROBE
    os.makedirs(os.path.dirname(PROBE), exist_ok=True)
    subprocess.run(["g++", "-std=c++20", "-O2", "-shared", "-fPIC",
                    "-I" + sysconfig.get_paths()["include"], PROBE_SOURCE, "-o", PROBE],
                   check=True)
    return PROBE


DUMP_NAME = re.compile(r"^desc: Trigger: Client Request: (.+)$", re.M)
DUMP_COUNT = re.compile(r"^summary: (\d+)$", re.M)


def read_dumps(folder):
    """The count of every named dump in `folder`, by name."""
    counts = {}
    for path in glob.glob(os.path.join(folder, "callgrind.*")):
        with open(path) as f:
            text = f.read()
        name, total = DUMP_NAME.search(text), DUMP_COUNT.search(text)
        if name and total:
            counts[name.group(1)] = int(total.group(1))
    return counts


# String hashes fixed and one BLAS thread, so that a count repeats from run to run. Copies and
# fills by vector loops at every size: callgrind counts each byte that `rep movsb` or
# `rep stosb` moves as an instruction, and glibc takes those for middle sizes only, so that a
# count per element would jump tenfold with the size.
CHILD_ENV = dict(PYTHONHASHSEED="0", OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1",
                 GLIBC_TUNABLES=":".join([f"glibc.cpu.x86_rep_movsb_threshold={2**64 - 1}",
                                          f"glibc.cpu.x86_rep_stosb_threshold={2**64 - 1}",
                                          f"glibc.cpu.x86_non_temporal_threshold={2**60 - 1}"]))


class Figure(NamedTuple):
    label: str
    unit: str = ""
    units: int = 0
    per_unit: float | None = None
    problem: str | None = None


def run_under_callgrind(python, group, probe, args, folder):
    """The child's exit status and what it wrote of its cases."""
    out = os.path.join(folder, "cases.json")
    env = dict(os.environ, **CHILD_ENV)
    command = ["valgrind", "--tool=callgrind", "--collect-atstart=no",
               f"--callgrind-out-file={folder}/callgrind.%p", f"--log-file={folder}/valgrind.log",
               python, os.path.abspath(__file__), "--child", group, "--out", out,
               "--probe", probe, "--scale", str(args.scale), "--repeat", str(args.repeat)]
    with open(os.path.join(folder, "child.log"), "w") as log:
        status = subprocess.run(command, env=env, cwd=BENCH, stdout=log,
                                stderr=subprocess.STDOUT).returncode
    try:
        with open(out) as f:
            entries = json.load(f)
    except (OSError, ValueError):
        entries = []
    if status != 0:
        for name in ("child.log", "valgrind.log"):
            with open(os.path.join(folder, name)) as f:
                print(f"{group}, {name}:\n{f.read()[-3000:]}", file=sys.stderr)
    return status, entries


def measure(python, group, probe, args):
    """The figures of one group's cases on the build of `python`."""
    folder = tempfile.mkdtemp(prefix=f"instructions-{group}-")
    try:
        status, entries = run_under_callgrind(python, group, probe, args, folder)
        counts = read_dumps(folder)
    finally:
        shutil.rmtree(folder)
    empty = [counts.get(f"empty/{r}") for r in range(args.repeat)]
    crash = f"the child exited with status {status}"
    if None in empty:
        return [Figure(label="(set-up)", problem=crash)]
    if status != 0 and (not entries or entries[-1]["state"] == "done"):
        entries.append(dict(label="(after the last case)", state="running"))
    figures = []
    for k, entry in enumerate(entries):
        state = entry["state"]
        meta = dict(label=entry["label"], unit=entry.get("unit", ""), units=entry.get("units", 0))
        if state == "done":
            least = min(counts[f"{k}/{r}"] for r in range(args.repeat))
            figures.append(Figure(**meta, per_unit=(least - min(empty)) / entry["units"]))
        else:
            figures.append(Figure(**meta, problem=crash if state == "running" else state))
    return figures


def fmt_count(value):
    return f"{value:,.{0 if value >= 100 else 1 if value >= 10 else 2}f}"


def cell(text):
    return " ".join(text.replace("|", "/").split())


def old_cells(f, old):
    """The old count and new/old of the new figure `f`; a case the old build has not counted
    shows why (its own error, or the error that cut its bench file short)."""
    o = old.get(f.label) or next((o for o in old.values() if o.label.startswith("(")), None)
    if o is None:
        return "no such case", ""
    if o.problem is not None:
        return f"**{cell(o.problem)}**", ""
    if f.problem is not None:
        return fmt_count(o.per_unit), ""
    return fmt_count(o.per_unit), f"{f.per_unit / o.per_unit:.3f}"


def command_line(names, args):
    command = "tools/devroot bench --instructions"
    if len(names) > 1:
        command += f" --compare {names[1]}"
    for group in args.only or []:
        command += f" --only {group}"
    for option in ("scale", "repeat"):
        if getattr(args, option) != PARSER.get_default(option):
            command += f" --{option} {getattr(args, option)}"
    return command


def markdown(groups, names, figures, args):
    compare = len(names) > 1
    out = [f"| bench | case | n | unit | count per unit: {names[0]} |"
           + (f" old: {names[1]} | new/old |" if compare else ""),
           "|---|---|---:|---|---:|" + ("---:|---:|" if compare else "")]
    for group in groups:
        old = {f.label: f for f in figures[group][1]} if compare else {}
        for f in figures[group][0]:
            count = fmt_count(f.per_unit) if f.problem is None else f"**{cell(f.problem)}**"
            row = f"| {group} | {cell(f.label)} | {f.units:,} | {f.unit} | {count} |"
            if compare:
                row += " {} | {} |".format(*old_cells(f, old))
            out.append(row)
    out += ["", f"Command: `{command_line(names, args)}`.",
            "Instructions counted by callgrind in the case's call and the release of its "
            f"result, the least of {args.repeat} counts after one warm-up call, less an empty "
            "call's, per unit; n: the case's units (the bench files' sizes, or about a tenth of "
            f"them where a unit costs more, times {args.scale:g}). PYTHONHASHSEED=0, one BLAS thread, glibc's "
            "copies and fills by vector loops at every size."]
    return "\n".join(out)


PARSER = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
PARSER.add_argument("--only", action="append", choices=sorted(GROUPS), help="bench file")
PARSER.add_argument("--scale", type=float, default=1.0, help="factor of the cases' sizes")
PARSER.add_argument("--repeat", type=int, default=3, help="counts per case")
PARSER.add_argument("--name", default="new", help="the name of this build in the table")
PARSER.add_argument("--compare-python", help="the interpreter of the build to compare with")
PARSER.add_argument("--compare-name", default="old", help="the name of that build")
PARSER.add_argument("--child", choices=sorted(GROUPS), help=argparse.SUPPRESS)
PARSER.add_argument("--out", help=argparse.SUPPRESS)
PARSER.add_argument("--probe", help=argparse.SUPPRESS)


def main():
    args = PARSER.parse_args()
    if args.child:
        return run_child(args)
    builds = [(args.name, sys.executable)]
    if args.compare_python:
        builds.append((args.compare_name, args.compare_python))
    names = [name for name, _ in builds]
    groups = [g for g in GROUPS if not args.only or g in args.only]
    probe = build_probe()
    figures = {group: [] for group in groups}
    for group in groups:
        for name, python in builds:
            start = time.monotonic()
            figures[group].append(measure(python, group, probe, args))
            problems = sum(f.problem is not None for f in figures[group][-1])
            print(f"{group} on {name}: {len(figures[group][-1])} cases"
                  + (f", {problems} failed" if problems else "")
                  + f", {time.monotonic() - start:.0f} s", flush=True)
    table = markdown(groups, names, figures, args)
    print()
    print(table)
    os.makedirs(RESULTS, exist_ok=True)
    path = os.path.join(RESULTS, "instructions-" + "-vs-".join(names) + ".md")
    with open(path, "w") as f:
        f.write(table + "\n")
    print(f"\ntable: {path}")
    return 1 if any(f.problem for g in groups for f in figures[g][0]) else 0


if __name__ == "__main__":
    sys.exit(main())
