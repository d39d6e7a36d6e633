// MLinExpr's powers: squares, which are quadratic, and every other power through the nonlinear
// expression; its reflected power, comparisons and signs are the shared workers of
// workers.hpp.
#include "mlinexpr.hpp"

namespace arrayform::mlinexpr {
namespace {

constexpr qx::Branch power_through_nonlinear = by_nonlinear<&Names::from_mlinexpr, qx::power>;

Ref array_power(PyObject* self, PyObject* exponent) {
    if (!holds_one_two(exponent)) return power_through_nonlinear(self, exponent);
    Ref mine = shape_of(self);
    Ref shape = broadcast_shapes(mine.get(), shape_of(exponent).get());
    if (equal(shape.get(), mine.get())) return square(self);
    Ref ones = qx::call(np_attr(names.ones).get(), numpy_shape_of(exponent).get());
    return square(qx::multiply(self, ones.get()).get());
}

}  // namespace

Ref op_pow(const Args& a) {
    return power<&Names::from_mlinexpr, array_power>(a);
}

}  // namespace arrayform::mlinexpr
