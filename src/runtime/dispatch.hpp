// Operators that choose their branch by the kind of an operand: the test order is data, a
// constant array of cases searched front to back, the first case whose test holds deciding.
#pragma once

#include "ref.hpp"

#include <span>

namespace qx {

// What an operator returns for an operand kind it does not handle, so that the interpreter
// tries the other operand's reflected operator.
inline Ref not_implemented() {
    return Ref::borrow(Py_NotImplemented);
}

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

// The operators of the matrix expressions choose by the operand's kind and by the form of
// self (compact or full): one row per kind, with the branch each form takes. A null branch
// leaves the row out of that form's order, its test not run: where the two forms test kinds in
// different orders, each form's rows for a kind sit at that form's place.
using Branch = Ref (*)(PyObject* self, PyObject* operand);

struct FormCase {
    bool (*test)(PyObject* operand);
    Branch compact;
    Branch full;
};

// A row whose kind both forms handle alike.
constexpr FormCase either_form(bool (*test)(PyObject*), Branch branch) {
    return {test, branch, branch};
}

// Rows of one form's order only.
constexpr FormCase in_compact_form(bool (*test)(PyObject*), Branch branch) {
    return {test, branch, nullptr};
}
constexpr FormCase in_full_form(bool (*test)(PyObject*), Branch branch) {
    return {test, nullptr, branch};
}

// The branch of self's form in the first row of that form whose test takes `operand`, applied;
// the interpreter's NotImplemented when no row takes it.
inline Ref dispatch_in_form(std::span<const FormCase> cases, bool compact, PyObject* self,
                            PyObject* operand) {
    for (const FormCase& c : cases) {
        Branch branch = compact ? c.compact : c.full;
        if (branch && c.test(operand)) return branch(self, operand);
    }
    return not_implemented();
}

// A table of rows that treat both forms alike (either_form).
inline Ref dispatch(std::span<const FormCase> cases, PyObject* self, PyObject* operand) {
    return dispatch_in_form(cases, false, self, operand);
}

// A row tried before self's form is settled: its branch takes self as it is.
using BranchCase = Case<Branch>;

// The step that settles self's form before the rows that depend on it: true for the compact
// form. It may turn self into the full form, in place.
using SettleForm = bool (*)(PyObject* self);

// The whole order of an operator whose rows depend on self's form: the first row of `before`
// that takes `operand`; failing that, the form settled and then the rows of `after`.
inline Ref dispatch(std::span<const BranchCase> before, SettleForm settle_form,
                    std::span<const FormCase> after, PyObject* self, PyObject* operand) {
    if (const Branch* branch = first_match(before, operand)) return (*branch)(self, operand);
    return dispatch_in_form(after, settle_form(self), self, operand);
}

}  // namespace qx
