// MVar powers: squares, which are quadratic, and every other power through the nonlinear
// expression; its comparisons are the shared workers of workers.hpp.
#include "mvar.hpp"

namespace arrayform::mvar {
// Squares stay quadratic (the exponent array's extra dimensions in front); every other power
// is nonlinear.
Ref op_pow(const Args& a) {
    PyObject *self = a[0], *other = a[1];
    import_numpy();
    if (kind::ndarray(other)) {
        if (!holds_one_two(other)) return nonlinear_power(self, names.from_mvar, other);
        Ref shape = broadcast_shapes(qx::getattr(self, names.shape).get(),
                                     qx::getattr(other, names.shape).get());
        return square(qx::call_method(self, names.reshape, shape.get()).get());
    }
    if (kind::scalar(other)) {
        return equals_two(other) ? square(self) : nonlinear_power(self, names.from_mvar, other);
    }
    if (kind::scalar_expression(other) || kind::linear_or_quadratic_matrix(other)) {
        return nonlinear_power(self, names.from_mvar, other);
    }
    return qx::not_implemented();
}

Ref op_rpow(const Args& a) {
    return reflected_power(a[0], a[1], names.from_mvar);
}

}  // namespace arrayform::mvar
