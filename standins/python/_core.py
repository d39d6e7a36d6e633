"""Scalar modeling objects: variables and constraints of a model, linear, quadratic and
nonlinear expressions, comparison results and the containers tupledict and tuplelist.

Var, LinExpr and QuadExpr are native (quorixpy._scalar); the rest is defined here.
"""

from quorixpy._scalar import LinExpr, QuadExpr, Var, _is_matrix_operand
from quorixpy._exception import QuorixError
from quorixpy._env import Env, quorix
from quorixpy._common import _isscalar


def _status_text(index):
    if not isinstance(index, int):  # a test may store anything in the slot; compare nothing
        return repr(index)
    if index == -1:
        return "*awaiting model update*"
    if index < -1:
        return "*removed*"
    return str(index)


class _Element:
    """An element of a model other than a variable. Its public attributes are solver
    attributes, read and written through the attribute module."""

    __slots__ = ("_cmodel", "_model")
    _indexfield = None  # the slot holding the element index

    def __init__(self):
        self._cmodel = None
        self._model = None
        setattr(self, self._indexfield, -1)

    def __cindex__(self):
        return getattr(self, self._indexfield)

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(f"'{type(self).__name__}' object has no attribute '{name}'")
        from quorixpy._propaccess import _getattr

        return _getattr(self, name)

    def __setattr__(self, name, value):
        if name.startswith("_"):
            object.__setattr__(self, name, value)
        else:
            from quorixpy._propaccess import _setattr

            _setattr(self, name, value)

    def __repr__(self):
        return f"<quorixpy.{self._typename} {_status_text(self.__cindex__())}>"


class Constr(_Element):
    """A linear constraint of a model."""

    __slots__ = ("_rowno",)
    _indexfield = "_rowno"
    _typename = "Constr"
    _typeenum = 2


class QConstr(_Element):
    """A quadratic constraint of a model."""

    __slots__ = ("_qconstrno",)
    _indexfield = "_qconstrno"
    _typename = "QConstr"
    _typeenum = 4


class GenConstr(_Element):
    """A general constraint of a model."""

    __slots__ = ("_genconstrno",)
    _indexfield = "_genconstrno"
    _typename = "GenConstr"
    _typeenum = 5


class SOS(_Element):
    """A special ordered set constraint of a model."""

    __slots__ = ("_sosno",)
    _indexfield = "_sosno"
    _typename = "SOS"
    _typeenum = 3


class TempConstr:
    """The result of comparing modeling objects: lhs, a sense and rhs, for Model.addConstr."""

    __slots__ = ("_lhs", "_sense", "_rhs")

    def __init__(self, lhs, sense, rhs):
        self._lhs = lhs
        self._sense = sense
        self._rhs = rhs

    def __bool__(self):
        # `if x == y:` on modeling objects is a mistake, not a test
        raise TypeError("a constraint has no truth value")

    def __repr__(self):
        return f"<quorixpy.TempConstr: {self._lhs} {self._sense} {self._rhs}>"


class GenExpr:
    """Base class of general (nonlinear) expressions."""

    __slots__ = ()


def _is_number(value):
    if isinstance(value, (str, bytes)) or _is_matrix_operand(value):
        return False
    kind = type(value)
    return hasattr(kind, "__float__") or hasattr(kind, "__index__")


def _check_trees(trees):
    for tree in trees:
        if not isinstance(tree, _ExprTree):
            raise TypeError(f"an expression tree node needs trees, not '{type(tree).__name__}'")
    return tuple(trees)


# Operators written between their operands in the text form; other nodes are functions.
_INFIX = {"minus": "-", "multiply": "*", "divide": "/", "pow": "**"}
_COMPOUND = {"plus", "uminus", *_INFIX}
_BINARY = ("minus", "multiply", "divide", "pow", "signpow")
_UNARY = ("uminus", "square", "sqrt", "exp", "log", "log2", "log10", "logistic", "sin", "cos",
          "tan", "tanh")


class _ExprTree:
    """A node of a nonlinear expression tree: an operator (`_op`), its operand trees
    (`_children`) and, for the leaves "constant" and "variable", the number or the Var
    (`_value`). Nodes never change once made, so expressions share them freely."""

    __slots__ = ("_op", "_children", "_value")

    def __init__(self, op, children=(), value=None):
        object.__setattr__(self, "_op", op)
        object.__setattr__(self, "_children", _check_trees(children))
        object.__setattr__(self, "_value", value)

    def __setattr__(self, name, value):
        raise AttributeError("expression tree nodes cannot be changed")

    def __delattr__(self, name):
        raise AttributeError("expression tree nodes cannot be changed")

    @staticmethod
    def _from_constant(v):
        if not _is_number(v):
            raise TypeError(f"a constant expression needs a number, not '{type(v).__name__}'")
        return _ExprTree("constant", (), float(v))

    @staticmethod
    def _from_var(x):
        if not isinstance(x, Var):
            raise TypeError(f"a variable expression needs a Var, not '{type(x).__name__}'")
        return _ExprTree("variable", (), x)

    @staticmethod
    def _from_linexpr(le):
        return _ExprTree("plus", _ExprTree._linexpr_terms(le))

    @staticmethod
    def _from_plus(*trees):
        return _ExprTree("plus", trees)

    @staticmethod
    def _linexpr_terms(le):
        """The term trees of le as it is now: one per term, then the constant unless 0."""
        if not isinstance(le, LinExpr):
            raise TypeError(f"linear terms need a LinExpr, not '{type(le).__name__}'")
        terms = [_term_tree(le.getCoeff(i), le.getVar(i)) for i in range(le.size())]
        constant = le.getConstant()
        if constant != 0.0:
            terms.append(_ExprTree._from_constant(constant))
        return terms

    @staticmethod
    def _quadexpr_terms(qe):
        """The term trees of qe as it is now: those of its linear part, then one per
        quadratic term."""
        if not isinstance(qe, QuadExpr):
            raise TypeError(f"quadratic terms need a QuadExpr, not '{type(qe).__name__}'")
        terms = _ExprTree._linexpr_terms(qe.getLinExpr())
        for i in range(qe.size()):
            pair = _ExprTree._from_multiply(_ExprTree._from_var(qe.getVar1(i)),
                                            _ExprTree._from_var(qe.getVar2(i)))
            terms.append(_scaled_tree(qe.getCoeff(i), pair))
        return terms

    def __str__(self):
        if self._op == "constant":
            return repr(self._value)
        if self._op == "variable":
            return str(self._value)
        parts = [child._operand_text() for child in self._children]
        if self._op == "plus":
            return " + ".join(parts) if parts else "0.0"
        if self._op == "uminus":
            return "-" + parts[0]
        if self._op in _INFIX:
            return f"{parts[0]} {_INFIX[self._op]} {parts[1]}"
        return f"{self._op}({', '.join(str(child) for child in self._children)})"

    def __repr__(self):
        return f"<quorixpy._ExprTree: {self}>"

    def _operand_text(self):
        node = self
        while node._op == "plus" and len(node._children) == 1:  # a sum of one term is the term
            node = node._children[0]
        return f"({node})" if node._op in _COMPOUND else str(node)


def _node_constructor(op, parameters):
    def constructor(*trees):
        if len(trees) != len(parameters):
            raise TypeError(f"_from_{op}() takes {len(parameters)} trees ({len(trees)} given)")
        return _ExprTree(op, trees)

    constructor.__name__ = f"_from_{op}"
    constructor.__qualname__ = f"_ExprTree._from_{op}"
    constructor.__text_signature__ = f"({', '.join(parameters)})"
    return staticmethod(constructor)


for _op in _BINARY:
    setattr(_ExprTree, f"_from_{_op}", _node_constructor(_op, ("left", "right")))
for _op in _UNARY:
    setattr(_ExprTree, f"_from_{_op}", _node_constructor(_op, ("tree",)))
del _op


def _scaled_tree(coeff, tree):
    if coeff == 1.0:
        return tree
    return _ExprTree._from_multiply(_ExprTree._from_constant(coeff), tree)


def _term_tree(coeff, var):
    return _scaled_tree(coeff, _ExprTree._from_var(var))


class NLExpr(GenExpr):
    """A nonlinear expression: the expression tree in `_root`."""

    __slots__ = ("_root",)

    def __init__(self, tree):
        if not isinstance(tree, _ExprTree):
            raise TypeError(f"NLExpr needs an expression tree, not '{type(tree).__name__}'")
        self._root = tree

    def copy(self):
        """An independent copy (trees never change, so the copy shares the tree)."""
        return NLExpr(self._root)

    @classmethod
    def _from_constant(cls, v):
        return cls(_ExprTree._from_constant(v))

    @classmethod
    def _from_var(cls, x):
        return cls(_ExprTree._from_var(x))

    @classmethod
    def _from_plus(cls, *nlexprs):
        """The sum of the expressions as they are now (later changes of them do not reach it)."""
        return cls(_ExprTree._from_plus(*(NLExpr._coerce_to_exprtree(e) for e in nlexprs)))

    @staticmethod
    def _coerce_to_exprtree(x):
        """The tree of a number, Var, LinExpr, QuadExpr or NLExpr."""
        if isinstance(x, NLExpr):
            return x._root
        if isinstance(x, Var):
            return _ExprTree._from_var(x)
        if isinstance(x, LinExpr):
            return _ExprTree._from_linexpr(x)
        if isinstance(x, QuadExpr):
            return _ExprTree._from_plus(*_ExprTree._quadexpr_terms(x))
        return _ExprTree._from_constant(x)

    def _combine(self, other, constructor, reflected):
        if not (isinstance(other, (NLExpr, Var, LinExpr, QuadExpr)) or _is_number(other)):
            return NotImplemented  # matrix objects answer through their reflected operators
        tree = NLExpr._coerce_to_exprtree(other)
        if reflected:
            return NLExpr(constructor(tree, self._root))
        return NLExpr(constructor(self._root, tree))

    def __add__(self, other):
        return self._combine(other, _ExprTree._from_plus, False)

    def __radd__(self, other):
        return self._combine(other, _ExprTree._from_plus, True)

    def __sub__(self, other):
        return self._combine(other, _ExprTree._from_minus, False)

    def __rsub__(self, other):
        return self._combine(other, _ExprTree._from_minus, True)

    def __mul__(self, other):
        return self._combine(other, _ExprTree._from_multiply, False)

    def __rmul__(self, other):
        return self._combine(other, _ExprTree._from_multiply, True)

    def __truediv__(self, other):
        return self._combine(other, _ExprTree._from_divide, False)

    def __rtruediv__(self, other):
        return self._combine(other, _ExprTree._from_divide, True)

    def __pow__(self, other, modulo=None):
        if modulo is not None:
            return NotImplemented
        return self._combine(other, _ExprTree._from_pow, False)

    def __rpow__(self, other):
        return self._combine(other, _ExprTree._from_pow, True)

    def __neg__(self):
        return NLExpr(_ExprTree._from_uminus(self._root))

    def __str__(self):
        return str(self._root)

    def __repr__(self):
        return f"<quorixpy.NLExpr: {self._root}>"


class tupledict(dict):
    """A dict (insertion order kept) built from a dict or an iterable of (key, value) pairs."""

    __slots__ = ()


class tuplelist(list):
    """A list of keys."""

    __slots__ = ()
