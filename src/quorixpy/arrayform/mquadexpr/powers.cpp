// MQuadExpr's powers, which leave the quadratic class in either direction; its comparisons and
// signs are the shared workers of workers.hpp.
#include "mquadexpr.hpp"

namespace arrayform::mquadexpr {

Ref op_pow(const Args& a) {
    return nonlinear_power(a[0], names.from_mquadexpr, a[1]);
}

Ref op_rpow(const Args& a) {
    return reflected_power(a[0], a[1], names.from_mquadexpr);
}

}  // namespace arrayform::mquadexpr
