// MVar powers: squares, which are quadratic, and every other power through the nonlinear
// expression; its reflected power and comparisons are the shared workers of workers.hpp.
#include "mvar.hpp"

namespace arrayform::mvar {
namespace {

constexpr qx::Branch power_through_nonlinear = by_nonlinear<&Names::from_mvar, qx::power>;

// The square of an exponent array of one 2 has the array's extra dimensions in front.
Ref array_power(PyObject* self, PyObject* exponent) {
    if (!holds_one_two(exponent)) return power_through_nonlinear(self, exponent);
    Ref shape = broadcast_shapes(qx::getattr(self, names.shape).get(),
                                 qx::getattr(exponent, names.shape).get());
    return square(qx::call_method(self, names.reshape, shape.get()).get());
}

}  // namespace

// Squares stay quadratic; every other power is nonlinear.
Ref op_pow(const Args& a) {
    return power<&Names::from_mvar, array_power>(a);
}

}  // namespace arrayform::mvar
