"""Matrix-modeling package for the Quorix optimization solver (stand-in package namespace).

Public names are taken from their modules on first use, so that importing the package loads
no extension module, NumPy or SciPy before they are needed.
"""

import importlib

_PUBLIC_NAMES = {
    "QuorixError": "_exception",
    "QRX": "_qrx",
    "Model": "_model",
    "Batch": "_batch",
    **dict.fromkeys(
        (
            "Env", "Var", "LinExpr", "QuadExpr", "NLExpr", "GenExpr", "Constr", "QConstr",
            "GenConstr", "SOS", "TempConstr", "tupledict", "tuplelist",
        ),
        "_core",
    ),
    **dict.fromkeys(
        ("MVar", "MLinExpr", "MQuadExpr", "MNLExpr", "MConstr", "MQConstr", "MGenConstr",
         "vstack", "hstack", "concatenate"),
        "_arrayform",
    ),
    "quicksum": "_helpers",
    "multidict": "_helpers",
}
_SUBMODULES = ("nlfunc",)

__all__ = sorted(_PUBLIC_NAMES)


def __getattr__(name):
    if name in _SUBMODULES:
        return importlib.import_module(f"quorixpy.{name}")
    module = _PUBLIC_NAMES.get(name)
    if module is None:
        raise AttributeError(f"module 'quorixpy' has no attribute '{name}'")
    value = getattr(importlib.import_module(f"quorixpy.{module}"), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_PUBLIC_NAMES) | set(_SUBMODULES))
