// MLinExpr comparisons into temporary constraints, the unary operators and the powers.
#include "mlinexpr.hpp"

namespace arrayform {

qx::Ref temp_constr(PyObject* lhs, Sense sense, PyObject* rhs) {
    // Every sense other than the two inequalities falls through to EQUAL. The constant is fetched
    // by name from QRX on each call and passed between the two sides, the order in which
    // TempConstr gets its arguments.
    PyObject* sense_name = sense == Sense::less_equal      ? names.LESS_EQUAL
                           : sense == Sense::greater_equal ? names.GREATER_EQUAL
                                                           : names.EQUAL;
    qx::Ref constant = qx::getattr(global(names.QRX).get(), sense_name);
    return qx::call(global(names.TempConstr).get(), lhs, constant.get(), rhs);
}

namespace mlinexpr {

Ref op_pos(const Args& a) {
    // The copy is made through the method name, so unary plus gives whatever the object's own
    // `copy` returns.
    return qx::call_method(a[0], names.copy);
}

namespace {

Ref power(PyObject* base, PyObject* exponent) {
    // None as the third argument means no modulus, which makes this the plain two-operand `**`.
    return Ref::own(PyNumber_Power(base, exponent, Py_None));
}

bool equals_two(PyObject* value) {
    return qx::is_true(Ref::own(PyObject_RichCompare(value, qx::real(2.0).get(), Py_EQ)).get());
}

// A one-element array holding 2; only numbers are compared, since comparing a modeling
// object builds a constraint.
bool holds_two(PyObject* array) {
    // The size test comes first because `item` without arguments needs exactly one element. Shapes
    // (), (1,) and (1, 1) pass, while [2, 2] fails and takes the nonlinear branch.
    if (ssize_of(qx::getattr(array, names.size).get()) != 1) return false;
    Ref kind = qx::getattr(qx::getattr(array, names.dtype).get(), names.kind);
    if (!qx::check(PySequence_Contains(qx::text("biufc").get(), kind.get()))) return false;
    return equals_two(qx::call_method(array, names.item).get());
}

// The elementwise square, of self broadcast to the exponent's shape first when it has more
// dimensions.
Ref square_to(PyObject* self, PyObject* exponent) {
    Ref self_shape = qx::getattr(self, names.shape);
    // A self of shape (3,) with an exponent of shape (1,) keeps its shape and is squared directly;
    // with an exponent of shape (1, 1) the result must be (1, 3), so self is reshaped by the
    // multiplication below.
    Ref shape = qx::call(global(names.broadcast_shapes).get(), self_shape.get(),
                         qx::getattr(exponent, names.shape).get());
    Ref base = Ref::borrow(self);
    if (!qx::check(PyObject_RichCompareBool(shape.get(), self_shape.get(), Py_EQ))) {
        // The exponent has one element here, so the ones change the number of dimensions and leave
        // the values alone.
        Ref ones = qx::call(qx::getattr(np().get(), names.ones).get(),
                            qx::getattr(exponent, names.shape).get());
        base = Ref::own(PyNumber_Multiply(self, ones.get()));
    }
    return Ref::own(PyNumber_Multiply(base.get(), base.get()));
}

Ref nonlinear_power(PyObject* self, PyObject* exponent) {
    // The base is converted first, so the `**` that runs is the one of the nonlinear expression,
    // and self stays unchanged.
    return power(nonlinear_of(self).get(), exponent);
}

// The first matching row decides. An exponent of 2 or 2.0 becomes a product of self with itself;
// other numbers, such as 3, and modeling objects as exponents go through the nonlinear form.
const qx::Case<Operation> pow_cases[] = {
    {kind::ndarray,
     [](PyObject* s, PyObject* o) {
         return holds_two(o) ? square_to(s, o) : nonlinear_power(s, o);
     }},
    {kind::scalar,
     [](PyObject* s, PyObject* o) {
         return equals_two(o) ? Ref::own(PyNumber_Multiply(s, s)) : nonlinear_power(s, o);
     }},
    {[](PyObject* o) { return kind::linear_or_quadratic(o) || kind::nlexpr(o); }, nonlinear_power},
};

// Python tries the left operand's own `**` first, so these are bases that may have declined it. A
// base outside the list gets NotImplemented.
bool base_of_power(PyObject* o) {
    return kind::ndarray(o) || kind::var(o) || kind::linexpr(o) ||
           PyObject_TypeCheck(o, quadexpr_type) || kind::nlexpr(o) || kind::scalar(o);
}

// The operands swap roles here: s is the exponent and o the base, so 2 ** e raises 2 to the
// nonlinear form of e.
const qx::Case<Operation> rpow_cases[] = {
    {base_of_power, [](PyObject* s, PyObject* o) { return power(o, nonlinear_of(s).get()); }},
};

}  // namespace

Ref op_pow(const Args& a) {
    // The result is dropped; the call makes sure NumPy is loaded, or its import error raised,
    // before the operand tests run.
    np();
    return dispatch(pow_cases, a[0], a[1]);
}

Ref op_rpow(const Args& a) {
    np();
    return dispatch(rpow_cases, a[0], a[1]);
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
    // The result is a constraint, not a truth value, so `==` on these expressions cannot serve as
    // an equality test.
    return temp_constr(a[0], Sense::equal, a[1]);
}

// Without this member Python would derive `!=` by negating the truth value of what `==` returns,
// so it is defined to raise instead.
Ref op_ne(const Args&) {
    raise_quorix_error(qx::integer(0).get(), "Inequality constraints not supported");
}

}  // namespace mlinexpr
}  // namespace arrayform
