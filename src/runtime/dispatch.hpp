// Operators that choose their branch by the kind of an operand: the test order is data, a
// constant array of cases searched front to back, the first case whose test holds deciding.
#pragma once

#include "ref.hpp"

#include <span>

namespace qx {

template <class Handler>
struct Case {
    bool (*test)(PyObject* operand);
    Handler handler;
};

// The handler of the first case whose test holds for `operand`; null when none does. A
// test that fails with an exception ends the search with that exception.
template <class Handler>
const Handler* first_match(std::span<const Case<Handler>> cases, PyObject* operand) {
    for (const Case<Handler>& c : cases) {
        if (c.test(operand)) return &c.handler;
    }
    return nullptr;
}

// What an operator returns for an operand kind it does not handle, so that the interpreter
// tries the other operand's reflected operator.
inline Ref not_implemented() {
    return Ref::borrow(Py_NotImplemented);
}

}  // namespace qx
