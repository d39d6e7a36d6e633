// MQuadExpr's powers, which leave the quadratic class in either direction; its comparisons and
// signs are the shared workers of workers.hpp.
#include "mquadexpr.hpp"

namespace arrayform::mquadexpr {

Ref op_pow(const Args& a) {
    return Ref::own(PyNumber_Power(nonlinear(a[0]).get(), a[1], Py_None));
}

Ref op_rpow(const Args& a) {
    return reflected_power(a[0], a[1], names.from_mquadexpr);
}

}  // namespace arrayform::mquadexpr
