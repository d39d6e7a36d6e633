// MLinExpr's powers: squares, which are quadratic, and every other power through the nonlinear
// expression; its comparisons and signs are the shared workers of workers.hpp.
#include "mlinexpr.hpp"

namespace arrayform::mlinexpr {
namespace {

Ref power_through_nonlinear(PyObject* self, PyObject* exponent) {
    return nonlinear_power(self, names.from_mlinexpr, exponent);
}

Ref array_power(PyObject* self, PyObject* exponent) {
    if (!holds_one_two(exponent)) return power_through_nonlinear(self, exponent);
    Ref mine = shape_of(self);
    Ref shape = broadcast_shapes(mine.get(), shape_of(exponent).get());
    if (qx::check(PyObject_RichCompareBool(shape.get(), mine.get(), Py_EQ))) return square(self);
    Ref ones = qx::call(qx::getattr(np().get(), names.ones).get(), shape_of(exponent).get());
    return square(qx::multiply(self, ones.get()).get());
}

Ref scalar_power(PyObject* self, PyObject* exponent) {
    return equals_two(exponent) ? square(self) : power_through_nonlinear(self, exponent);
}

const qx::FormCase pow_cases[] = {
    qx::either_form(kind::ndarray, array_power),
    qx::either_form(kind::scalar, scalar_power),
    qx::either_form(kind::expression, power_through_nonlinear),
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
