"""Times the full path of quadratic forms from matrices against baselines measured in the same
run, and prints the ratios:

- MQuadExpr._from_quadfun_full(x, Q, y, ndle) with x of shape (n,), a dense Q (n, 2) and y
  (2, 3), for n = 10,000 and 50,000; against x @ Q @ y through the operators, which build the
  same cells from the compact product;
- the cost per stored term of that path at both sizes, and the same for a sparse square Q
  (densified first, so that every cell holds n * n terms); the ratio of the larger size to the
  smaller is 1 where the cost is linear in the terms.

    tools/devroot run python3.14 bench/bench_quadfun.py [n_small] [n_large]
"""

import sys

import numpy as np
import scipy.sparse as sp

from bench_kernels import best_time
from bench_mquadexpr import loose_vars, report
from quorixpy._arrayform import MLinExpr, MQuadExpr, MVar


def stored_terms(q):
    return sum(qe.size() for qe in q._qearr.flat)


def full_form(x, Q, y):
    """The call and the number of terms its result stores."""
    ndle = MLinExpr.zeros(x.shape[:-1] + Q.shape[1:-1] + y.shape[1:])

    def call():
        return MQuadExpr._from_quadfun_full(x, Q, y, ndle)

    return call, stored_terms(call())


def narrow(n):
    rng = np.random.default_rng(0)
    x, y = MVar(loose_vars(n)), MVar(loose_vars(6).reshape(2, 3))
    Q = rng.random((n, 2))
    call, terms = full_form(x, Q, y)
    seconds = best_time(call, repeat=3)
    print(f"x ({n},), Q ({n}, 2), y (2, 3): {terms} stored terms")
    report("_from_quadfun_full", seconds, "x @ Q @ y (operators)",
           best_time(lambda: x @ Q @ y, repeat=3))
    return seconds / terms


def square(n):
    x, y = MVar(loose_vars(n)), MVar(loose_vars(n))
    Q = sp.random(n, n, density=0.01, format="csr", random_state=1)
    call, terms = full_form(x, Q, y)
    print(f"x ({n},), sparse Q ({n}, {n}), y ({n},): {terms} stored terms")
    return best_time(call, repeat=3) / terms


def per_term(label, small, large, n_small, n_large):
    print(f"{label:<30} {small * 1e9:8.1f} ns/term at {n_small}, {large * 1e9:8.1f} ns/term "
          f"at {n_large}   ratio {large / small:6.2f}")


def main():
    n_small = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    n_large = int(sys.argv[2]) if len(sys.argv) > 2 else 50_000
    small, large = narrow(n_small), narrow(n_large)
    per_term("dense Q (n, 2)", small, large, n_small, n_large)
    per_term("sparse square Q", square(200), square(400), 200, 400)


if __name__ == "__main__":
    main()
