"""Nonlinear functions of modeling objects (stand-in namespace): each wraps its argument in a
node of the expression tree and gives an NLExpr, or an MNLExpr for a matrix object."""

from quorixpy._helpers import (cos, exp, log, log2, log10, logistic, signpow, sin, sqrt, square,
                               tan, tanh)

__all__ = ["cos", "exp", "log", "log2", "log10", "logistic", "signpow", "sin", "sqrt", "square",
           "tan", "tanh"]
