// MLinExpr comparisons into temporary constraints, and the unary operators.
#include "mlinexpr.hpp"

namespace arrayform {

qx::Ref temp_constr(PyObject* lhs, Sense sense, PyObject* rhs) {
    PyObject* sense_name = sense == Sense::less_equal      ? names.LESS_EQUAL
                           : sense == Sense::greater_equal ? names.GREATER_EQUAL
                                                           : names.EQUAL;
    qx::Ref constant = qx::getattr(global(names.QRX).get(), sense_name);
    return qx::call(global(names.TempConstr).get(), lhs, constant.get(), rhs);
}

namespace mlinexpr {

Ref op_pos(const Args& a) {
    return qx::call_method(a[0], names.copy);
}

Ref op_neg(const Args& a) {
    return Ref::own(PyNumber_Multiply(a[0], qx::real(-1.0).get()));
}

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

}  // namespace mlinexpr
}  // namespace arrayform
