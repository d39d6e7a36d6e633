// MLinExpr's powers: squares, which are quadratic, and every other power through the nonlinear
// expression; its comparisons and signs are the shared workers of workers.hpp.
#include "mlinexpr.hpp"

namespace arrayform::mlinexpr {
namespace {

Ref nonlinear_power(PyObject* self, PyObject* exponent) {
    Ref base = qx::call_method(global(names.MNLExpr).get(), names.from_mlinexpr, self);
    return Ref::own(PyNumber_Power(base.get(), exponent, Py_None));
}

Ref array_power(PyObject* self, PyObject* exponent) {
    if (!holds_one_two(exponent)) return nonlinear_power(self, exponent);
    Ref mine = shape_of(self);
    Ref shape =
        qx::call(global(names.broadcast_shapes).get(), mine.get(), shape_of(exponent).get());
    if (qx::check(PyObject_RichCompareBool(shape.get(), mine.get(), Py_EQ))) return square(self);
    Ref ones = qx::call(qx::getattr(np().get(), names.ones).get(), shape_of(exponent).get());
    return square(Ref::own(PyNumber_Multiply(self, ones.get())).get());
}

Ref scalar_power(PyObject* self, PyObject* exponent) {
    return equals_two(exponent) ? square(self) : nonlinear_power(self, exponent);
}

bool is_modeling_exponent(PyObject* other) {
    return kind::var(other) || kind::linexpr(other) || kind::quadexpr(other) ||
           kind::nlexpr(other) || kind::mvar(other) || kind::mlinexpr(other) ||
           qx::is_instance(other, mquadexpr_class().get());
}

const qx::FormCase pow_cases[] = {
    qx::either_form(kind::ndarray, array_power),
    qx::either_form(kind::scalar, scalar_power),
    qx::either_form(is_modeling_exponent, nonlinear_power),
};

}  // namespace

Ref op_pow(const Args& a) {
    import_numpy();
    return qx::dispatch(pow_cases, a[0], a[1]);
}

Ref op_rpow(const Args& a) {
    return reflected_power(a[0], a[1], names.from_mlinexpr);
}

}  // namespace arrayform::mlinexpr
