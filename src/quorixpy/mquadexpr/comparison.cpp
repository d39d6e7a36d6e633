// MQuadExpr comparisons into temporary constraints, the unary operators, and powers, which
// leave the quadratic class in either direction.
#include "mquadexpr.hpp"

namespace arrayform::mquadexpr {

// The expression itself and the right-hand side go to the constraint as they are.
Ref op_le(const Args& a) {
    return temp_constr(a[0], Sense::less_equal, a[1]);
}

Ref op_ge(const Args& a) {
    return temp_constr(a[0], Sense::greater_equal, a[1]);
}

Ref op_eq(const Args& a) {
    return temp_constr(a[0], Sense::equal, a[1]);
}

Ref op_ne(const Args&) {
    raise_quorix_error(qx::integer(0).get(), "Inequality constraints not supported");
}

Ref op_pos(const Args& a) {
    return qx::call_method(a[0], names.copy);
}

Ref op_neg(const Args& a) {
    return Ref::own(PyNumber_Multiply(a[0], qx::real(-1.0).get()));
}

Ref op_pow(const Args& a) {
    return Ref::own(PyNumber_Power(nonlinear(a[0]).get(), a[1], Py_None));
}

Ref op_rpow(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    Ref numpy_module = np();
    bool base = kind::ndarray(other) || kind::var(other) || kind::linexpr(other) ||
                kind::quadexpr(other) || kind::nlexpr(other) || kind::scalar(other);
    if (!base) return qx::not_implemented();
    return Ref::own(PyNumber_Power(other, nonlinear(self).get(), Py_None));
}

}  // namespace arrayform::mquadexpr
