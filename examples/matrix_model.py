"""A production-planning model built entirely through the matrix API.

    tools/devroot example

The bundled solver library is a stand-in: it builds and stores models and answers attribute
queries, but it does not optimize. The example therefore shows what building costs and what
the library holds afterwards, not a solution.

Model: produce x[j] units of each of 20,000 products (bounds from capacity), subject to
  - 5,000 resource rows  A @ x <= capacity        (sparse, about 8 entries per row)
  - 1,000 balance rows   B @ x == demand           (sparse equalities)
  - a quadratic cost     x @ Q @ x + c @ x          (Q sparse, 60,000 entries)
  - a nonlinear link     t == x[:100] ** 3          (general constraints)
then bulk attribute writes and reads, and a second model loaded in one call.
"""

import time

import numpy as np
import scipy.sparse as sp

from quorixpy import _bulkload
from quorixpy._env import Env
from quorixpy._model import Model

PRODUCTS, RESOURCES, BALANCES = 20_000, 5_000, 1_000


class Steps:
    """Times each building step and prints it with what it made."""

    def __init__(self):
        self.total = 0.0

    def run(self, label, build):
        start = time.perf_counter()
        result = build()
        seconds = time.perf_counter() - start
        self.total += seconds
        print(f"  {label:<52} {seconds * 1e3:9.1f} ms")
        return result


def stored(model, name):
    from quorixpy import _platform

    code, value = _platform.getintattr(model._cmodel, name)
    return value if code == 0 else f"unavailable (code {code})"


def report(model, title):
    print(f"{title}:")
    for name in ("NumVars", "NumConstrs", "NumNZs", "NumGenConstrs", "NumQNZs"):
        print(f"  {name:<14} {stored(model, name)}")


def data():
    rng = np.random.default_rng(42)
    A = sp.random_array((RESOURCES, PRODUCTS), density=8 / PRODUCTS, rng=rng, format="csr")
    B = sp.random_array((BALANCES, PRODUCTS), density=4 / PRODUCTS, rng=rng, format="csr")
    Q = sp.random_array((PRODUCTS, PRODUCTS), density=60_000 / PRODUCTS**2, rng=rng,
                        format="csr")
    return dict(
        A=A, capacity=rng.uniform(50.0, 100.0, RESOURCES),
        B=B, demand=rng.uniform(1.0, 5.0, BALANCES),
        Q=Q, cost=rng.uniform(1.0, 3.0, PRODUCTS),
        upper=rng.uniform(5.0, 20.0, PRODUCTS),
    )


def build_plan(env, d):
    steps = Steps()
    m = Model("plan", env)
    x = steps.run(f"addMVar: {PRODUCTS} products with bounds",
                  lambda: m.addMVar(PRODUCTS, lb=0.0, ub=d["upper"], name="x"))
    t = steps.run("addMVar: 100 cubes for the nonlinear link", lambda: m.addMVar(100, name="t"))
    steps.run("update", m.update)
    resources = steps.run(f"addConstr(A @ x <= capacity): {RESOURCES} rows, {d['A'].nnz} nnz",
                          lambda: m.addConstr(d["A"] @ x <= d["capacity"], name="res"))
    balances = steps.run(f"addConstr(B @ x == demand): {BALANCES} rows, {d['B'].nnz} nnz",
                         lambda: m.addConstr(d["B"] @ x == d["demand"], name="bal"))
    objective = steps.run(f"x @ Q @ x + c @ x: Q with {d['Q'].nnz} entries",
                          lambda: x @ d["Q"] @ x + d["cost"] @ x)
    coo = d["Q"].tocoo()
    steps.run("quadratic terms into the library (one bulk call)",
              lambda: _bulkload._add_qp_terms_memoryview(
                  model=m, numqnz=coo.nnz, qrow=x._idxarr()[coo.row],
                  qcol=x._idxarr()[coo.col], qval=coo.data))
    steps.run("setAttr('Obj', c): linear costs in one write", lambda: x.setAttr("Obj", d["cost"]))
    links = steps.run("addConstr(t == x[:100] ** 3): nonlinear link",
                      lambda: m.addConstr(t == x[:100] ** 3, name="cube"))
    steps.run("update", m.update)
    steps.run("setAttr('Start', ...): a start for every product",
              lambda: x.setAttr("Start", d["upper"] / 2))
    upper = steps.run("getAttr('UB'): all upper bounds into an array", lambda: x.getAttr("UB"))
    rhs = steps.run("getAttr('RHS') of the resource rows", lambda: resources.getAttr("RHS"))
    print(f"  building took {steps.total * 1e3:.1f} ms in all")
    print(f"  x {x.shape}, resource rows {resources.shape}, balance rows {balances.shape}, "
          f"nonlinear links {links.shape}")
    print(f"  objective: {type(objective).__name__} of shape {objective.shape}")
    print(f"  read back: UB matches the data: {np.array_equal(upper, d['upper'])}, "
          f"RHS matches the capacities: {np.allclose(rhs, d['capacity'])}")
    report(m, "the library holds (model 'plan')")
    return m


def load_transport(env):
    """A second model, a transport problem of 300 x 400 routes, loaded in one call."""
    sources, sinks = 300, 400
    routes = sources * sinks
    rng = np.random.default_rng(7)
    column = np.arange(routes)
    rows = np.stack([column // sinks, sources + column % sinks], axis=1).ravel()
    steps = Steps()
    m = steps.run(f"_bulkload: {routes} routes, {sources + sinks} rows in one call",
                  lambda: _bulkload._load_model_memoryview(
                      env=env, numvars=routes, numconstrs=sources + sinks,
                      sense=b"<" * sources + b">" * sinks,
                      rhs=np.concatenate([rng.uniform(100, 200, sources),
                                          rng.uniform(50, 100, sinks)]),
                      vbeg=np.arange(0, 2 * routes, 2, dtype=np.uint64),
                      vlen=np.full(routes, 2, dtype=np.int32),
                      vind=rows.astype(np.int32), vval=np.ones(2 * routes),
                      obj=rng.uniform(1.0, 10.0, routes), modelname=b"transport"))
    report(m, "the library holds (model 'transport')")
    return m


def main():
    print("quorixpy matrix API example (the bundled library is a stand-in: it builds models "
          "and does not optimize)")
    env = Env()
    plan = build_plan(env, data())
    transport = load_transport(env)
    plan.dispose()
    transport.dispose()
    env.dispose()


if __name__ == "__main__":
    main()
