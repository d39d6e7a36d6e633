// MVar signs; its sums and differences go through the expression (through_expression).
#include "mvar.hpp"

namespace arrayform::mvar {

Ref op_neg(const Args& a) {
    return qx::multiply(a[0], qx::integer(-1).get());
}

Ref op_pos(const Args& a) {
    return Ref::borrow(a[0]);
}

}  // namespace arrayform::mvar
