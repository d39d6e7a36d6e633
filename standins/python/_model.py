"""The model (stand-in package module): variables, linear, quadratic and general constraints,
update, removal and disposal over the library's model handle."""
import itertools
import math
import operator
import sys

from quorixpy import _platform
from quorixpy._env import quorix
from quorixpy._qrx import QRX


def _core():
    # Imported at use: this module loads before `_core` does.
    from quorixpy import _core

    return _core


# Element kind: its index field, the model count that lists it, and its removal call.
_KINDS = {
    "Var": ("_colno", "NumVars", _platform.delvars),
    "Constr": ("_rowno", "NumConstrs", _platform.delconstrs),
    "QConstr": ("_qconstrno", "NumQConstrs", _platform.delqconstrs),
    "GenConstr": ("_genconstrno", "NumGenConstrs", _platform.delgenconstrs),
}


def _arrayform():
    from quorixpy import _arrayform

    return _arrayform


def _np():
    import numpy

    return numpy


def _reversed(sense):
    """The sense of a comparison read with its sides swapped."""
    return {QRX.LESS_EQUAL: QRX.GREATER_EQUAL, QRX.GREATER_EQUAL: QRX.LESS_EQUAL}.get(sense, sense)


def _is_matrix(obj):
    af = _arrayform()
    return isinstance(obj, (af.MVar, af.MLinExpr, af.MQuadExpr, af.MNLExpr))


def _element_names(name, shape):
    """One name per element in row-major order, each with its index as in x[0,1]; None for
    no name at all."""
    if not name:
        return None
    if not shape:
        return [name]
    dims = shape if isinstance(shape, tuple) else (shape,)
    count = math.prod(map(operator.index, dims))
    # All the names are asked for at once: a shape with more elements than memory can name
    # is refused before any name is made, not after an endless walk of its indices.
    if count > sys.maxsize:
        raise MemoryError(f"cannot name {count} elements")
    names = [None] * max(count, 0)
    for i, index in enumerate(_np().ndindex(dims)):
        names[i] = f"{name}[{','.join(map(str, index))}]"
    return names


def _bound(value):
    """A bound as the library takes it: float infinities become the library's infinity."""
    value = float(value)
    if value == math.inf:
        return QRX.INFINITY
    if value == -math.inf:
        return -QRX.INFINITY
    return value


class Model:
    """An optimization model. It owns its library handle `_cmodel` and knows every element it
    made; an element's index is -1 until the next `update()` and -2 once removed."""

    _typename = "Model"

    def __init__(self, name="", env=None, *, cmodel=None):
        # A handle given is the model's from the first step: what fails after it leaves the
        # handle to the model, which frees it.
        self._cmodel = cmodel
        self._elements = dict.fromkeys(_KINDS)  # kind -> list, made on first use
        self._pending = {}  # id of a pending Var -> its position in the library
        self._removed = []  # removed elements that an update dropped from the lists
        if env is None:
            env = quorix._getdefaultenv()
        self._env = env
        if cmodel is None:
            # The new handle moves to the model in steps that allocate nothing (the attribute
            # is there): unpacking the pair may fail and drop it.
            made = _platform.newmodel(env._cenv, name)
            if made[0]:
                raise _core().QuorixError(made[0], env)
            self._cmodel = made[1]

    def _check(self, code):
        if code:
            raise _core().QuorixError(code, self)

    def _element(self, kind, index):
        obj = getattr(_core(), kind)()
        obj._cmodel = self._cmodel
        obj._model = self
        setattr(obj, _KINDS[kind][0], index)
        return obj

    def _list(self, kind):
        """The elements of a kind in library order; those of a loaded model are made here."""
        objs = self._elements[kind]
        if objs is None:
            code, count = _platform.getintattr(self._cmodel, _KINDS[kind][1])
            self._check(code)
            objs = self._elements[kind] = [self._element(kind, i) for i in range(count)]
        return objs

    def _add(self, kind):
        objs = self._list(kind)
        obj = self._element(kind, -1)
        if kind == "Var":
            self._pending[id(obj)] = len(objs)
        objs.append(obj)
        return obj

    def _add_array(self, kind, shape):
        """An object array of the given shape of new pending constraints of a kind, made
        natively: a matrix constraint of many rows costs no Python call per row."""
        from quorixpy import _scalar

        array = _np().empty(shape, dtype=object)
        fields = {"_cmodel": self._cmodel, "_model": self, _KINDS[kind][0]: -1}
        _scalar._new_elements(getattr(_core(), kind), array, fields)
        self._list(kind).extend(array.ravel().tolist())
        return array

    @staticmethod
    def _kind(obj):
        core = _core()
        for kind in _KINDS:
            if isinstance(obj, getattr(core, kind)):
                return kind
        raise TypeError(f"{obj!r} is no element of a model")

    def _owns(self, obj):
        """Whether `obj` is an element that this model made."""
        return getattr(obj, "_model", None) is self

    def addVar(self, lb=0.0, ub=float("inf"), obj=0.0, vtype="C", name=""):
        self._check(_platform.addvar(self._cmodel, obj, _bound(lb), _bound(ub), vtype, name))
        return self._add("Var")

    def addMVar(self, shape, lb=0.0, ub=float("inf"), obj=0.0, vtype="C", name=""):
        """An MVar of new variables of the given shape (an int or a tuple). `lb`, `ub`, `obj`
        and `vtype` are one value for all variables or arrays that broadcast to the shape; a
        name is given to each variable with its index, as in x[0,1]."""
        import numpy as np
        from quorixpy._arrayform import MVar

        shape = (shape,) if isinstance(shape, int) else tuple(shape)
        lb, ub, obj, vtype = (
            np.broadcast_to(np.asarray(value, dtype=object), shape) for value in (lb, ub, obj, vtype)
        )
        vararr = np.empty(shape, dtype=object)
        for index in np.ndindex(shape):
            label = f"{name}[{','.join(map(str, index))}]" if name and index else name
            vararr[index] = self.addVar(lb[index], ub[index], obj[index], vtype[index], label)
        return MVar(vararr)

    def _linear(self, side):
        """The (coefficient, variable) terms and the constant of one side of a constraint."""
        core = _core()
        if isinstance(side, core.Var):
            return [(1.0, side)], 0.0
        if isinstance(side, core.LinExpr):
            terms = [(side.getCoeff(i), side.getVar(i)) for i in range(side.size())]
            return terms, side.getConstant()
        try:
            return [], float(side)
        except (TypeError, ValueError):
            raise TypeError(f"{side!r} is no linear expression") from None

    def _column(self, var):
        """The variable's position in the library, pending variables included."""
        if not self._owns(var) or var._colno < -1:
            raise _core().QuorixError(QRX.ERROR_NOT_IN_MODEL, "Variable not in model")
        return var._colno if var._colno >= 0 else self._pending[id(var)]

    def _columns(self, mvar):
        """The library positions of the variables of an MVar, row-major, as an int32 array."""
        np = _np()
        variables = mvar._vararr.ravel()
        try:
            models = set(map(operator.attrgetter("_model"), variables))
        except AttributeError:  # a variable that no model made
            models = None
        colno = np.ravel(mvar._idxarr()).astype(np.int32)
        if models is None or models - {self} or (colno < -1).any():
            raise _core().QuorixError(QRX.ERROR_NOT_IN_MODEL, "Variable not in model")
        for k in np.flatnonzero(colno == -1):
            colno[k] = self._pending[id(variables[k])]
        return colno

    def _full_rows(self, learr):
        """The rows of an array of LinExpr in row-major order: CSR arrays and constants."""
        np = _np()
        indptr, indices, data, constants = [0], [], [], []
        for le in learr.flat:
            for i in range(le.size()):
                indices.append(self._column(le.getVar(i)))
                data.append(le.getCoeff(i))
            indptr.append(len(indices))
            constants.append(le.getConstant())
        return (np.array(indptr, dtype=np.int32), np.array(indices, dtype=np.int32),
                np.array(data, dtype=np.float64), np.array(constants).reshape(learr.shape))

    def _rows(self, expr):
        """The rows of an MLinExpr: CSR arrays over library columns, and its constants."""
        np = _np()
        if not expr._is_compact:
            return self._full_rows(expr._learr)
        A, x, b = expr._extract_Axb()
        if A is None:
            return np.zeros(b.size + 1, np.int32), np.zeros(0, np.int32), np.zeros(0), b
        indptr = np.asarray(A.indptr, dtype=np.int32)
        return indptr, self._columns(x)[A.indices], np.asarray(A.data, dtype=np.float64), b

    def _matrix_side(self, lhs, rhs):
        """lhs - rhs as an MLinExpr and the numbers it is compared with. Numbers that keep the
        shape of lhs stay on the right, so that a compact lhs is taken apart as it is."""
        af, core, np = _arrayform(), _core(), _np()
        if not isinstance(rhs, (core.Var, core.LinExpr, af.MVar, af.MLinExpr)):
            numbers = np.asarray(rhs, dtype=np.float64)
            if np.broadcast_shapes(lhs.shape, numbers.shape) == lhs.shape:
                expr = lhs if isinstance(lhs, af.MLinExpr) else af.MLinExpr._from_mvar(lhs)
                return expr, numbers
        return lhs - rhs, np.zeros(())

    def _addMConstr(self, lhs, sense, rhs, name):
        """Linear constraints lhs (sense) rhs, one row per element, added in one library call."""
        np = _np()
        expr, numbers = self._matrix_side(lhs, rhs)
        shape = expr.shape
        indptr, indices, data, constants = self._rows(expr)
        rows = (np.broadcast_to(numbers, shape) - constants).ravel()
        count = rows.size
        self._check(_platform.addconstrs(
            self._cmodel, indptr[:count], indices, data, sense * count, rows,
            _element_names(name, shape)))
        return _arrayform().MConstr(self._add_array("Constr", shape))

    def _addMQConstr(self, expr, sense, name):
        """Quadratic constraints expr (sense) 0, one per element; the library keeps each
        element's sense, right-hand side (its constant moved over) and name."""
        np = _np()
        shape = expr.shape
        rhs = -np.broadcast_to(np.asarray(expr._getConstant(), dtype=np.float64), shape)
        names = _element_names(name, shape) or itertools.repeat("")
        for value, label in zip(rhs.flat, names):
            self._check(_platform.addqconstr(self._cmodel, float(value), sense, label))
        return _arrayform().MQConstr(self._add_array("QConstr", shape))

    def addConstr(self, tempconstr, name=""):
        """A linear constraint from scalar sides; from matrix sides an MConstr of their shape
        (an MQConstr when a side is quadratic), either side holding the matrix object; y == f(x)
        with a nonlinear matrix expression goes to addGenConstrNL."""
        af, core = _arrayform(), _core()
        lhs, sense, rhs = tempconstr._lhs, tempconstr._sense, tempconstr._rhs
        if isinstance(lhs, af.MNLExpr):
            lhs, rhs = rhs, lhs
        if isinstance(rhs, af.MNLExpr):
            if sense != QRX.EQUAL:
                raise core.QuorixError(QRX.ERROR_INVALID_ARGUMENT,
                                       "Nonlinear constraints must take the form y=f(x)")
            return rhs._addAsConstr(self, lhs, name)
        if _is_matrix(rhs) and not _is_matrix(lhs):
            lhs, sense, rhs = rhs, _reversed(sense), lhs
        if _is_matrix(lhs):
            if any(isinstance(side, (af.MQuadExpr, core.QuadExpr)) for side in (lhs, rhs)):
                return self._addMQConstr(lhs - rhs, sense, name)
            return self._addMConstr(lhs, sense, rhs, name)
        terms, constant = self._linear(lhs)
        rterms, rconstant = self._linear(rhs)
        terms += [(-coeff, var) for coeff, var in rterms]
        ind = [self._column(var) for _, var in terms]
        val = [coeff for coeff, _ in terms]
        self._check(_platform.addconstr(self._cmodel, ind, val, sense, rconstant - constant, name))
        return self._add("Constr")

    def _constant(self, side):
        """The constant of one side of a quadratic constraint."""
        if isinstance(side, _core().QuadExpr):
            return side.getLinExpr().getConstant()
        return self._linear(side)[1]

    def addQConstr(self, tempconstr, name=""):
        """Records a quadratic constraint: the library keeps its sense, right-hand side (the
        constants of both sides moved to the right) and name, not its terms."""
        rhs = self._constant(tempconstr._rhs) - self._constant(tempconstr._lhs)
        self._check(_platform.addqconstr(self._cmodel, rhs, tempconstr._sense, name))
        return self._add("QConstr")

    def addGenConstrNL(self, resvar, expr, name=""):
        """Records the nonlinear constraint `resvar` = `expr` as one general constraint; for a
        nonlinear matrix expression one per element of the shape that `resvar` and `expr`
        broadcast to, returned as an MGenConstr."""
        af = _arrayform()
        if not isinstance(expr, af.MNLExpr):
            self._check(_platform.addgenconstr(self._cmodel, QRX.GENCONSTR_NL, name))
            return self._add("GenConstr")
        np = _np()
        resvars = resvar._vararr if isinstance(resvar, af.MVar) else np.asarray(resvar, object)
        shape = np.broadcast_shapes(resvars.shape, expr.shape)
        for var in np.broadcast_to(resvars, shape).flat:
            self._column(var)
        names = _element_names(name, shape) or itertools.repeat("")
        for label in itertools.islice(names, math.prod(shape)):
            self._check(_platform.addgenconstr(self._cmodel, QRX.GENCONSTR_NL, label))
        return af.MGenConstr(self._add_array("GenConstr", shape))

    def update(self):
        """Commits pending additions and removals; elements get their new indices."""
        self._check(_platform.updatemodel(self._cmodel))
        for kind, objs in self._elements.items():
            if objs is None:
                continue
            field = _KINDS[kind][0]
            kept = []
            for obj in objs:
                if getattr(obj, field) < -1:
                    self._removed.append(obj)
                else:
                    setattr(obj, field, len(kept))
                    kept.append(obj)
            self._elements[kind] = kept
        self._pending.clear()

    def remove(self, obj):
        """Marks an element for removal at the next update."""
        kind = self._kind(obj)
        field, _, remove = _KINDS[kind]
        if not self._owns(obj):
            raise _core().QuorixError(QRX.ERROR_NOT_IN_MODEL, f"{kind} not in model")
        index = getattr(obj, field)
        if index == -1:
            raise _core().QuorixError(
                QRX.ERROR_NOT_IN_MODEL, f"{kind} has not yet been added to the model"
            )
        if index < -1:
            return
        self._check(remove(self._cmodel, [index]))
        setattr(obj, field, -2)

    def getVars(self):
        return [v for v in self._list("Var") if v._colno >= 0]

    def getConstrs(self):
        return [c for c in self._list("Constr") if c._rowno >= 0]

    def dispose(self):
        """Frees the model; the model and every element it made lose the handle."""
        if self._cmodel is None:
            return
        self._check(_platform.freemodel(self._cmodel))
        # A model whose construction failed after taking its handle may lack the lists.
        for objs in getattr(self, "_elements", {}).values():
            for obj in objs or ():
                obj._cmodel = None
        for obj in getattr(self, "_removed", ()):
            obj._cmodel = None
        self._cmodel = None

    def __del__(self):
        if getattr(self, "_cmodel", None) is not None:
            self.dispose()
