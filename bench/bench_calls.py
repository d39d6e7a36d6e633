"""Times calls of native methods of the shared runtime against a Python-level method of the same
signature doing the same work and against a builtin method, measured in the same run, and
prints the ratios.

The native methods are binding probes placed in a class: each returns its bound arguments as
a tuple, and so does its Python twin. A call with only the positional arguments the signature
names takes the fast path; a keyword argument sends it through the general binder. The
builtin baseline is a method implemented in C by the interpreter, with no arguments.

The operators of the matrix classes on small operands, a call at a time, against NumPy's same
operator on a float64 array of the left operand's shape: `x` a (3, 3) MVar, `e` a compact
MLinExpr of shape (3,), `f` a full (3, 3) MLinExpr, `q` the full (3, 3) MQuadExpr `x * x` and
`n` the (3, 3) MNLExpr `x.nl`; each operator with a Python number, an exact ndarray of the left
operand's shape (`b` of (3,), `B` of (3, 3)) and the NumPy scalar `s = numpy.float64(2.0)`,
and `e @ A`, `f @ A` with a (3, 3) ndarray A.

    tools/devroot run python3.14 bench/bench_calls.py
"""

import timeit

import numpy as np

from bench_mlinexpr import variables
from quorixpy import _platform
from quorixpy._arrayform import MLinExpr, MVar

PROBES = {probe.__text_signature__: probe for probe in _platform.binding_probes}


class Native:
    one = PROBES["(a)"]
    four = PROBES["(a, b, c, d)"]


class Python:
    def one(self):
        return (self,)

    def four(self, b, c, d):
        return (self, b, c, d)


def small_operands():
    """The operands of the operator statements, and a, v: NumPy's float64 twins of x and e."""
    x = MVar(variables(9)._vararr.reshape(3, 3))
    A = np.arange(1.0, 10.0).reshape(3, 3)
    e, f, q = A @ variables(3), MLinExpr._from_mvar(x), x * x
    assert e._is_compact and not f._is_compact and not q._is_compact
    return dict(x=x, e=e, f=f, q=q, n=x.nl, A=A, b=np.full(3, 3.0), B=np.full((3, 3), 3.0),
                s=np.float64(2.0), a=np.ones((3, 3)), v=np.ones(3))


def operator_statements():
    """(statement, NumPy's statement on the left operand's twin) of each operator call."""
    all_three = [("<=", "3"), ("+", "1"), ("*", "2.0")]
    rows = [("x", "a", "B", all_three), ("e", "v", "b", all_three), ("f", "a", "B", all_three),
            ("q", "a", "B", [("+", "1")]), ("n", "a", "B", [("+", "1")])]
    statements = []
    for left, twin, array, operators in rows:
        for operator, number in operators:
            for right in (number, array, "s"):
                statements.append((f"{left} {operator} {right}", f"{twin} {operator} {right}"))
        if left in ("e", "f"):
            statements.append((f"{left} @ A", f"{twin} @ A"))
    return statements


def best_times(statements, namespace, repeat=15):
    """The best time per call of each statement, the rounds interleaved so that a busy spell
    of the machine weighs on all of them alike."""
    timers = [timeit.Timer(statement, globals=namespace) for statement in statements]
    numbers = []
    for timer in timers:
        number = 1
        while timer.timeit(number) < 0.05:
            number *= 2
        numbers.append(number)
    best = [float("inf")] * len(timers)
    for _ in range(repeat):
        for i, (timer, number) in enumerate(zip(timers, numbers)):
            best[i] = min(best[i], timer.timeit(number) / number)
    return dict(zip(statements, best))


def report(label, seconds, baseline_label, baseline):
    print(f"{label:<26} {seconds * 1e9:7.1f} ns   {baseline_label:<26} "
          f"{baseline * 1e9:7.1f} ns   ratio {seconds / baseline:5.2f}")


def main():
    namespace = {"native": Native(), "python": Python(), "text": "abc"}
    calls = [
        ("native.one()", "python.one()"),
        ("native.four(1, 2, 3)", "python.four(1, 2, 3)"),
        ("native.four(1, 2, d=3)", "python.four(1, 2, d=3)"),
    ]
    builtin = "text.isascii()"
    times = best_times([builtin] + [s for pair in calls for s in pair], namespace)
    for native, python in calls:
        report(native, times[native], python, times[python])
        report(native, times[native], builtin, times[builtin])

    operators = operator_statements()
    times = best_times([s for pair in operators for s in pair], small_operands(), repeat=5)
    for ours, numpy_twin in operators:
        report(ours, times[ours], f"numpy: {numpy_twin}", times[numpy_twin])


if __name__ == "__main__":
    main()
