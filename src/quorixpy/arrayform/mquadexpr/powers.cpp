// MQuadExpr's power, which leaves the quadratic class; its reflected power, comparisons and
// signs are the shared workers of workers.hpp.
#include "mquadexpr.hpp"

namespace arrayform::mquadexpr {

Ref op_pow(const Args& a) {
    return by_nonlinear<&Names::from_mquadexpr, qx::power>(a[0], a[1]);
}

}  // namespace arrayform::mquadexpr
