"""The in-place changes of LinExpr and QuadExpr with the interpreter's allocations failing: a
change that runs out of memory leaves the expression as it was, every list, the constant and
the pending part, and the same change made again gives what it gives unhindered. Each change
is swept in a process of its own: a collection before every attempt empties the free lists, and
in the suite's heap each takes long."""
import gc
import operator
import subprocess
import sys

import _testcapi
import pytest

from quorixpy._core import LinExpr, QuadExpr, Var
from quorixpy._scalar import _fields

X, Y = Var(), Var()


def short_lin():
    return 2.0 * X + 3.0 * Y + 1.0


def long_lin():
    # Long enough that += records it as the pending part.
    return LinExpr([float(k) for k in range(1, 21)], [X, Y] * 10)


def pending_lin():
    le = short_lin()
    le += long_lin()
    return le


def short_quad():
    return X * Y + 2.0 * X + 1.0


def long_quad():
    qe = QuadExpr()
    for k in range(20):
        qe += k * X * Y
    return qe


def pending_quad():
    qe = short_quad()
    qe += long_quad()
    qe.getLinExpr().__iadd__(long_lin())
    return qe


def held(value):
    """What an expression or a field holds, comparable between expressions made alike: numbers by value, the
    variables by identity (their == makes a constraint)."""
    if isinstance(value, (list, tuple)):
        return type(value).__name__, [held(v) for v in value]
    if isinstance(value, (LinExpr, QuadExpr)):
        return type(value).__name__, held(_fields(value))
    if value is None or isinstance(value, float):
        return value
    return "object", id(value)


def itself(change):
    return lambda expr, other: change(expr, expr)


CHANGES = {
    "LinExpr += LinExpr": (short_lin, short_lin, operator.iadd),
    "LinExpr -= LinExpr": (short_lin, short_lin, operator.isub),
    "LinExpr += Var": (short_lin, lambda: X, operator.iadd),
    "LinExpr.add(LinExpr)": (short_lin, short_lin, LinExpr.add),
    "LinExpr += itself": (short_lin, short_lin, itself(operator.iadd)),
    "LinExpr with a pending part += a long LinExpr": (pending_lin, long_lin, operator.iadd),
    "LinExpr._flatten()": (pending_lin, short_lin, lambda expr, other: expr._flatten()),
    "QuadExpr += QuadExpr": (short_quad, short_quad, operator.iadd),
    "QuadExpr -= QuadExpr": (short_quad, short_quad, operator.isub),
    "QuadExpr += LinExpr": (short_quad, short_lin, operator.iadd),
    "QuadExpr.add(QuadExpr)": (short_quad, short_quad, QuadExpr.add),
    "QuadExpr.add(itself)": (short_quad, short_quad, itself(QuadExpr.add)),
    "QuadExpr with pending parts += a long QuadExpr": (pending_quad, long_quad, operator.iadd),
    "QuadExpr._flatten()": (pending_quad, short_quad, lambda expr, other: expr._flatten()),
}


def armed(k, stop, change, expr, other):
    """Whether the change succeeded with the interpreter's allocations k to stop failed (all
    from k on for stop 0)."""
    gc.collect()
    _testcapi.set_nomemory(k - 1, stop)
    try:
        change(expr, other)
    except MemoryError:
        return False
    finally:
        _testcapi.remove_mem_hooks()
    return True


def sweep(name):
    make, other, change = CHANGES[name]
    clean = make()
    change(clean, other())
    failures = 0
    for k in range(1, 1000):
        for stop in (k, 0):
            expr, operand = make(), other()
            before = held(expr)
            succeeded = armed(k, stop, change, expr, operand)
            if not succeeded:
                failures += 1
                assert held(expr) == before, (k, stop)
                change(expr, operand)
            assert held(expr) == held(clean), (k, stop)
        if succeeded:  # with every allocation from the k-th on failed
            break
    assert failures


@pytest.mark.parametrize("name", CHANGES)
def test_a_change_that_runs_out_of_memory_leaves_the_expression_as_it_was(name):
    run = subprocess.run([sys.executable, __file__, name], capture_output=True, text=True,
                         timeout=600)
    assert run.returncode == 0, run.stderr[-4000:]


if __name__ == "__main__":
    sweep(sys.argv[1])
