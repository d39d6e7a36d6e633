"""Times calls of native methods of the shared runtime against a Python-level method of the same
signature doing the same work and against a builtin method, measured in the same run, and
prints the ratios.

The native methods are binding probes placed in a class: each returns its bound arguments as
a tuple, and so does its Python twin. A call with only the positional arguments the signature
names takes the fast path; a keyword argument sends it through the general binder. The
builtin baseline is a method implemented in C by the interpreter, with no arguments.

    tools/devroot run python3.14 bench/bench_calls.py
"""

import timeit

from quorixpy import _platform

PROBES = {probe.__text_signature__: probe for probe in _platform.binding_probes}


class Native:
    one = PROBES["(a)"]
    four = PROBES["(a, b, c, d)"]


class Python:
    def one(self):
        return (self,)

    def four(self, b, c, d):
        return (self, b, c, d)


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

if __name__ == "__main__":
    main()
