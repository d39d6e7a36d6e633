// MLinExpr's unary plus; its comparisons and negation are the shared workers of workers.hpp.
#include "mlinexpr.hpp"

namespace arrayform::mlinexpr {

Ref op_pos(const Args& a) {
    return qx::call_method(a[0], names.copy);
}

}  // namespace arrayform::mlinexpr
